// The read rules every source adapter follows, so that no answer of a source
// is ever written as object bytes unless it is exactly the bytes asked for,
// of the version the probe saw:
//   - a ranged read is answered 206 with a Content-Range equal to the range
//     asked for; a whole read is answered 200 with the declared length (when
//     declared) equal to the expected one;
//   - any status outside 2xx is an error, never content;
//   - the probe's ETag (or, without one, its Last-Modified) pins the version;
//     a later answer naming another one fails;
//   - a signed request never follows a 3xx: the status is the error.
//
// Thread-safe: pure functions.
#ifndef TARN_MIG_WORKER_SOURCES_READ_RULES_H_
#define TARN_MIG_WORKER_SOURCES_READ_RULES_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mig_worker/sources/signer.h"
#include "net/http_client.h"
#include "utils/clock.h"
#include "utils/status.h"

namespace tarn::mig_worker::sources {

// The version of a source object as its probe saw it.
struct ObjectVersion {
  std::string etag;          // as sent, quotes included; may be empty
  std::string lastModified;  // used only when there is no ETag

  // The header to send on reads so the store itself refuses another version:
  // {"If-Match", etag} when there is an ETag, else empty name.
  std::pair<std::string, std::string> Precondition() const;
};

// The version named by an answer's ETag and Last-Modified headers.
ObjectVersion VersionOf(const net::HeaderList& headers);

// "source object changed during migration" when the answer names another
// version than the pinned one (an answer that names none is accepted).
Status CheckVersion(const ObjectVersion& pinned, const net::HeaderList& answer);

// The shape of a read's answer. ranged: whether bytes first..last were asked
// for; expected: the bytes wanted (last - first + 1 for a range).
// Errors: "unexpected http status: %d" for a non-2xx or 3xx answer (3xx with
// the Location host and, when present, "x-amz-bucket-region"), "unexpected
// http status: %d for a range request" for a 200 to a ranged read,
// "unexpected Content-Range %q, asked for bytes %d-%d" for a wrong range,
// and the size texts of checkBodySize for a declared length that differs.
Status CheckReadAnswer(const net::Response& answer, bool ranged, int64_t first, int64_t last,
                       int64_t expected);

// What a 3xx answer says of where it points: ", redirect to %q" (the
// Location without its query) and ", bucket region %q" (S3's
// x-amz-bucket-region), each only when the answer carries it.
std::string RedirectText(const net::HeaderList& headers);

// "bytes=%d-%d".
std::string RangeHeader(int64_t first, int64_t last);

// How a probe that reads the object's start asks: rangeBytes 0 asks for the
// whole object (its listed size says it will be kept), else for bytes
// 0..rangeBytes-1. An answer that holds the whole object of at most
// keepLimit bytes is kept as the first whole read; keepLimit 0 keeps none.
struct ProbePlan {
  int64_t rangeBytes = 0;
  int64_t keepLimit = 0;
};

// What a probe GET's 2xx answer says of the object: its size and whether the
// answer's body is all of it. A 206 must carry "bytes 0-b/total" with b
// within what was asked and declare its length, b + 1; a 200
// (a store that ignores Range, or a probe that asked for everything) must
// declare its length. Anything else says nothing: nullopt.
struct ProbeShape {
  int64_t size = -1;
  bool whole = false;
};
std::optional<ProbeShape> ShapeOfProbeAnswer(const net::Response& head, const ProbePlan& plan);

// The headers of a probe GET's answer as a HEAD's would give them: no
// Content-Range, Content-Length the object's size, and a Content-MD5 only
// when the answer held the whole object (that of a part is not the object's).
net::HeaderList HeadHeadersOfProbe(const net::HeaderList& answer, const ProbeShape& shape);

// Signs req at the clock's time and sends it, never following a redirect.
// bodyLimit, onHeaders, sink and readBody are those of net::Request.
Result<net::Response> SendSigned(const Signer& signer, Clock& clock, net::Client& http,
                                 SignRequest req, int64_t bodyLimit,
                                 std::function<Status(const net::Response&)> onHeaders = nullptr,
                                 std::function<Status(std::string_view)> sink = nullptr,
                                 std::function<bool(const net::Response&)> readBody = nullptr);

// "<store> <what>: <the store's error text>", with RedirectText for a 3xx.
Status AnswerError(std::string_view store, std::string_view what, const net::Response& resp);

}  // namespace tarn::mig_worker::sources

#endif  // TARN_MIG_WORKER_SOURCES_READ_RULES_H_
