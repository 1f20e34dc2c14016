// Behaviour switches of source_emulator: how a response deviates from a
// well-behaved server. The same names serve as run flags ("--no-length",
// "--status=404") and as per-request tokens ("no-length", "status=404").
//
// Thread-safe: plain values.
#ifndef TARN_TOOLS_SOURCE_EMULATOR_SWITCHES_H_
#define TARN_TOOLS_SOURCE_EMULATOR_SWITCHES_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace source_emulator {

struct Switches {
  bool noLength = false;        // no Content-Length: chunked transfer
  bool ignoreRange = false;     // answer 200 with the whole object despite Range
  bool noMd5 = false;           // send no Content-Md5
  bool noLastModified = false;  // send no Last-Modified
  int status = 0;               // answer every request with this status and an error page
  long failFirst = 0;           // the first N requests of each object get faultStatus
  int faultStatus = 503;
  long delayMs = 0;             // wait before answering
  int64_t rate = 0;             // body bytes per second; 0 = no limit
  int64_t lengthDelta = 0;      // declared length = real length + delta
  int64_t dropAfter = -1;       // break the connection after this many body bytes
  bool wrongContentRange = false;  // a 206 names other bytes than those asked for and sent
  long changeAfter = -1;        // after N requests of an object it is served replaced; -1 = never
  int64_t errorBodyBytes = 0;   // error answers with a body are padded to this many bytes
  int redirect = 0;             // answer with this 3xx and a Location on another host
  bool explicitStandard = false;  // bucket dialects: send the storage class header for STANDARD too
  bool headOnlyMeta = false;      // bucket dialects: storage class and restore state on HEAD answers only
};

// Applies one "name" or "name=value" token. False (with a reason) for an
// unknown name or a bad value.
bool ApplySwitch(std::string_view token, Switches* s, std::string* error);
// Applies a comma-separated list of tokens; empty pieces are skipped.
bool ApplySwitchList(std::string_view list, Switches* s, std::string* error);

}  // namespace source_emulator

#endif  // TARN_TOOLS_SOURCE_EMULATOR_SWITCHES_H_
