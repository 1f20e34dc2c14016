// Starts source_emulator as a child process on 127.0.0.1 with an ephemeral
// port, for tests and benchmarks; stops it on destruction.
//
// Thread-compatible: one owner per process handle.
#ifndef TARN_TOOLS_SOURCE_EMULATOR_LAUNCHER_H_
#define TARN_TOOLS_SOURCE_EMULATOR_LAUNCHER_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace source_emulator {

class SourceEmulatorProcess {
 public:
  // Serves root; flags are passed as they are, --port=0 and --root are
  // added. Waits up to 10 s for the emulator to report its address. Null on
  // failure, with the reason in *error.
  static std::unique_ptr<SourceEmulatorProcess> Start(const std::string& root,
                                                      const std::vector<std::string>& flags,
                                                      std::string* error);
  ~SourceEmulatorProcess();
  SourceEmulatorProcess(const SourceEmulatorProcess&) = delete;
  SourceEmulatorProcess& operator=(const SourceEmulatorProcess&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return pid_; }

 private:
  SourceEmulatorProcess() = default;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace source_emulator

#endif  // TARN_TOOLS_SOURCE_EMULATOR_LAUNCHER_H_
