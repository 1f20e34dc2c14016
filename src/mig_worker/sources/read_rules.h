// The read rules every source adapter follows, so that no answer of a source
// is ever written as object bytes unless it is exactly the bytes asked for,
// of the version the probe saw:
//   - a ranged read is answered 206 with a Content-Range equal to the range
//     asked for; a whole read is answered 200 with the declared length (when
//     declared) equal to the expected one;
//   - any status outside 2xx is an error, never content;
//   - the probe's ETag (or, without one, its Last-Modified) pins the version;
//     a later answer naming another one fails. Where the store honours
//     conditions the read also asks it to refuse another version: If-Match
//     with an ETag, If-Unmodified-Since with only a Last-Modified (see
//     PinningOfKind);
//   - the bytes of a whole read must match every digest its own answer
//     declares (Content-MD5, a store's x-*-hash-crc64ecma); otherwise the
//     read fails with kDigestMismatch in its text;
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

// How a kind's reads hold on to the version the probe saw. Every kind
// compares each answer's validators with the probe's (CheckVersion);
// kConditional kinds also send a condition so the store refuses another
// version (412) instead of serving it.
enum class Pinning { kConditional, kCompareOnly };

// S3, KS3, OSS, COS, OBS, TOS, FDS and HTTP URLs: kConditional. LUM (the
// store does not act on conditions of a GET) and Kodo (reads go through a
// download domain, often a CDN whose validators are its own): kCompareOnly.
Pinning PinningOfKind(int srcType);

// The version of a source object as its probe saw it.
struct ObjectVersion {
  std::string etag;          // as sent, quotes included; may be empty
  std::string lastModified;  // used only when there is no ETag

  // The header to send on reads so the store itself refuses another version:
  // {"If-Match", etag} with an ETag, else {"If-Unmodified-Since",
  // lastModified} with a Last-Modified, else an empty name.
  std::pair<std::string, std::string> Precondition() const;
  // Precondition() for a kConditional kind, nothing for a kCompareOnly one.
  std::pair<std::string, std::string> PinFor(Pinning pinning) const;
  // Neither an ETag nor a Last-Modified: nothing can tell two versions apart.
  bool Unpinned() const { return etag.empty() && lastModified.empty(); }
};

// The version named by an answer's ETag and Last-Modified headers.
ObjectVersion VersionOf(const net::HeaderList& headers);

// "source object changed during migration" when the answer names another
// version than the pinned one (an answer that names none is accepted).
Status CheckVersion(const ObjectVersion& pinned, const net::HeaderList& answer);

// What a failed digest check's text carries.
inline constexpr std::string_view kDigestMismatch = "source object digest mismatch";
bool IsDigestMismatch(const Status& st);

// The CRC-64 that OSS, COS and TOS name crc64ecma (ECMA-182 polynomial,
// reflected, all ones in and out); crc continues an earlier value (0 to
// start).
uint64_t Crc64Ecma(uint64_t crc, std::string_view bytes);

// The digests of the whole object an answer declares: its Content-MD5 and a
// store's "x-<store>-hash-crc64ecma" (decimal). A header that cannot be read
// as a digest declares nothing.
struct DeclaredDigest {
  std::string contentMD5;  // Base64, as sent
  std::string crc64Header;
  std::optional<uint64_t> crc64;
};
DeclaredDigest DeclaredDigestOf(const net::HeaderList& answer);

// Checks the bytes of a whole read: md5Base64 is their Content-MD5 (as
// ziv::Body gives it), crc64 their CRC-64 when the answer declared one.
// Error: "source object digest mismatch: Content-MD5 %q declared, %q read"
// (or the same with the CRC-64 header).
Status CheckWholeDigest(const DeclaredDigest& declared, std::string_view md5Base64,
                        std::optional<uint64_t> crc64);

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
