// A source dialect: the requests and answers of one kind of source store,
// served from the emulator's directory. Each dialect lives in its own file
// and is chosen by --dialect.
//
// Thread-safe: handlers run on the server's worker threads at once.
#ifndef TARN_TOOLS_SOURCE_EMULATOR_DIALECT_H_
#define TARN_TOOLS_SOURCE_EMULATOR_DIALECT_H_

#include <httplib.h>

#include <memory>
#include <string>

#include "file_store.h"
#include "switches.h"

namespace source_emulator {

class Dialect {
 public:
  virtual ~Dialect() = default;
  // Adds the dialect's routes to the server.
  virtual void Register(httplib::Server& server) = 0;
};

// Plain HTTP URLs: GET/HEAD of /path/to/file (see README.md).
std::unique_ptr<Dialect> NewHttpDialect(const FileStore& store, const Switches& runSwitches);

}  // namespace source_emulator

#endif  // TARN_TOOLS_SOURCE_EMULATOR_DIALECT_H_
