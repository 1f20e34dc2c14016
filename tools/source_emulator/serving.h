// What every dialect of source_emulator does alike when it answers with
// object bytes: the single byte range of a request, the Content-Range of a
// partial answer, a body read from the file as it is sent and shaped by the
// switches (no length, a wrong length, a cut, a rate), and the per-object
// request history behind fail-first and change-after.
//
// Thread-safe: ObjectHistory locks; the rest are plain functions.
#ifndef TARN_TOOLS_SOURCE_EMULATOR_SERVING_H_
#define TARN_TOOLS_SOURCE_EMULATOR_SERVING_H_

#include <httplib.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "file_store.h"
#include "switches.h"

namespace source_emulator {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

enum class RangeOutcome { kNone, kRange, kUnsatisfiable };

// A single "bytes=A-B", "bytes=A-" or "bytes=-N" against an object of `size`
// bytes; an end beyond the object is cut to its last byte. Several ranges or
// another unit count as no range (the whole object).
RangeOutcome ParseRange(const std::string& header, int64_t size, ByteRange* out);

// "bytes A-B/SIZE" for r; with `wrong`, the same length one byte further
// (or one byte earlier at the end of the object, or a size one larger for a
// whole-object range).
std::string ContentRangeValue(const ByteRange& r, int64_t size, bool wrong);

// Gives res the `length` bytes of `file` from offset `start` (inverted when
// `replaced`), read as they are sent and shaped by sw: no-length,
// length-delta, drop-after and rate.
void SetObjectBody(httplib::Response& res, const std::shared_ptr<OpenFile>& file, int64_t start,
                   int64_t length, bool replaced, const Switches& sw, const std::string& contentType);

// Pads an error body to sw.errorBodyBytes by inserting filler at `at`.
void PadErrorBody(std::string* body, size_t at, const Switches& sw);

// Requests per object over the emulator's life.
class ObjectHistory {
 public:
  // Counts one request of `object`; its number, 1 for the first.
  long Count(const std::string& object);
  // When `object` was replaced: the time of the first call for it (at least
  // one second after `mtime`, so that its Last-Modified changes).
  std::time_t ReplacedAt(const std::string& object, std::time_t mtime);

 private:
  std::mutex mu_;
  std::map<std::string, long> requests_;           // guarded by mu_
  std::map<std::string, std::time_t> replacedAt_;  // guarded by mu_
};

}  // namespace source_emulator

#endif  // TARN_TOOLS_SOURCE_EMULATOR_SERVING_H_
