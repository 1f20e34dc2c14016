// The read rules of the source adapters.
#include "mig_worker/sources/read_rules.h"

#include "mig_worker/sources/data_source.h"
#include "mig_worker/sources/xml.h"
#include "utils/strings.h"

#include <array>
#include <charconv>

namespace tarn::mig_worker::sources {

// The numbers are the task's source kinds. A kind not listed falls to kConditional, so a new store
// that ignores or mishandles conditional GETs has to be added to the cases above.
Pinning PinningOfKind(int srcType) {
  switch (srcType) {
    case 4:  // Kodo
    case 8:  // LUM
      return Pinning::kCompareOnly;
    default:
      return Pinning::kConditional;
  }
}

// The ETag wins because Last-Modified counts in whole seconds and can miss two writes within one
// second. An empty name in the result means there is no header to send.
std::pair<std::string, std::string> ObjectVersion::Precondition() const {
  if (!etag.empty()) return {"If-Match", etag};
  if (!lastModified.empty()) return {"If-Unmodified-Since", lastModified};
  return {};
}

std::pair<std::string, std::string> ObjectVersion::PinFor(Pinning pinning) const {
  if (pinning == Pinning::kCompareOnly) return {};
  return Precondition();
}

// Searches the text rather than comparing it, so the mismatch is still found after callers have
// put words before it. An error that is reworded without kDigestMismatch is no longer recognised.
bool IsDigestMismatch(const Status& st) {
  return !st.ok() && st.message().find(kDigestMismatch) != std::string::npos;
}

// Works through a table, one byte per step. Because the value is inverted on entry and on exit,
// the two inversions between calls cancel: Crc64Ecma(Crc64Ecma(0, a), b) equals Crc64Ecma(0, ab),
// and empty bytes return crc unchanged.
uint64_t Crc64Ecma(uint64_t crc, std::string_view bytes) {
  // Built once, on the first call; C++ makes the initialisation of a local static thread-safe.
  // Each entry is its index pushed through eight bit steps: index 128 shifts down to 1 in seven
  // steps, and the eighth turns it into the polynomial itself.
  static const auto table = [] {
    std::array<uint64_t, 256> t{};
    for (uint64_t i = 0; i < 256; ++i) {
      uint64_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xC96C5795D7870F42ULL : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
  return ~crc;
}

DeclaredDigest DeclaredDigestOf(const net::HeaderList& answer) {
  DeclaredDigest d;
  d.contentMD5 = std::string(TrimSpace(answer.Get("Content-MD5")));
  for (const auto& [name, value] : answer.items()) {
    const std::string lower = ToLower(name);
    if (!StartsWith(lower, "x-") || !EndsWith(lower, "-hash-crc64ecma")) continue;
    const std::string_view text = TrimSpace(value);
    uint64_t n = 0;
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so longer text is refused at
    // once. Text of 20 digits can still be too large, such as 99999999999999999999, and from_chars
    // reports that below.
    bool digits = !text.empty() && text.size() <= 20;
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    // An unreadable value skips only this header; a later one that matches can still supply the
    // CRC-64.
    if (!digits) continue;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || ptr != text.data() + text.size()) continue;
    d.crc64Header = name;
    d.crc64 = n;
    break;
  }
  return d;
}

// Each digest is compared only when it can be, and no digest at all passes. A declared CRC-64 is
// skipped when crc64 is empty, so the caller has to compute it whenever declared.crc64 is set.
Status CheckWholeDigest(const DeclaredDigest& declared, std::string_view md5Base64,
                        std::optional<uint64_t> crc64) {
  if (!declared.contentMD5.empty() && declared.contentMD5 != md5Base64) {
    return Status::Errorf("%s: Content-MD5 %q declared, %q read", kDigestMismatch,
                          declared.contentMD5, md5Base64);
  }
  if (declared.crc64 && crc64 && *declared.crc64 != *crc64) {
    return Status::Errorf("%s: %s %d declared, %d read", kDigestMismatch, declared.crc64Header,
                          *declared.crc64, *crc64);
  }
  return Status::OK();
}

ObjectVersion VersionOf(const net::HeaderList& headers) {
  return ObjectVersion{headers.Get("ETag"), headers.Get("Last-Modified")};
}

// Compares a single validator, chosen by what the probe had. With a pinned ETag a differing
// Last-Modified is ignored, even when the answer carries no ETag. The comparison is exact, quotes
// included.
Status CheckVersion(const ObjectVersion& pinned, const net::HeaderList& answer) {
  const ObjectVersion got = VersionOf(answer);
  bool changed = false;
  if (!pinned.etag.empty()) {
    changed = !got.etag.empty() && got.etag != pinned.etag;
  } else if (!pinned.lastModified.empty()) {
    changed = !got.lastModified.empty() && got.lastModified != pinned.lastModified;
  }
  if (changed) return Status::Error("source object changed during migration");
  return Status::OK();
}

std::string RedirectText(const net::HeaderList& headers) {
  std::string text;
  if (const std::string to = headers.Get("Location"); !to.empty()) {
    text += Sprintf(", redirect to %q", net::RedactURL(to));
  }
  const std::string region = headers.Get("x-amz-bucket-region");
  if (!region.empty()) text += Sprintf(", bucket region %q", region);
  return text;
}

// Both ends are inclusive: 0 and 1023 ask for 1024 bytes.
std::string RangeHeader(int64_t first, int64_t last) {
  return Sprintf("bytes=%d-%d", first, last);
}

// With rangeBytes 1024, "bytes 0-1023/5000" and a declared length of 1024 give size 5000, not
// whole; "bytes 0-99/100" with length 100 gives size 100, whole.
std::optional<ProbeShape> ShapeOfProbeAnswer(const net::Response& head, const ProbePlan& plan) {
  if (head.status == 200) {
    if (head.declaredLength < 0) return std::nullopt;
    return ProbeShape{head.declaredLength, true};
  }
  // A 206 makes sense only if a range was asked for.
  if (head.status != 206 || plan.rangeBytes <= 0) return std::nullopt;
  // "bytes 0-b/total"
  const std::string cr(TrimSpace(head.headers.Get("Content-Range")));
  const std::string_view prefix = "bytes 0-";
  const size_t slash = cr.find('/');
  if (!StartsWith(cr, prefix) || slash == std::string::npos) return std::nullopt;
  // The prefix holds no slash, so once it has matched, slash lies at or beyond its end and the
  // subtraction cannot wrap.
  const std::string_view lastText = std::string_view(cr).substr(prefix.size(), slash - prefix.size());
  const std::string_view totalText = std::string_view(cr).substr(slash + 1);
  const std::optional<int64_t> last = ParseInt64(lastText);
  const std::optional<int64_t> total = ParseInt64(totalText);
  // A total of "*" is no number and ends here too, since the object's size would stay unknown.
  // Requiring total to exceed last rules out a range that runs past the object.
  if (!last || !total || lastText.empty() || totalText.empty() || lastText.front() == '+' ||
      totalText.front() == '+' || *last < 0 || *last >= plan.rangeBytes || *total <= *last) {
    return std::nullopt;
  }
  if (head.declaredLength != *last + 1) return std::nullopt;
  return ProbeShape{*total, *last + 1 == *total};
}

net::HeaderList HeadHeadersOfProbe(const net::HeaderList& answer, const ProbeShape& shape) {
  net::HeaderList out;
  for (const auto& [name, value] : answer.items()) {
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Content-Range")) continue;
    if (!shape.whole && EqualFold(name, "Content-MD5")) continue;
    out.Add(name, value);
  }
  // The answer's own length was dropped above because for a part it counts only the part: 1024
  // becomes 5000 when shape.size is 5000.
  out.Add("Content-Length", std::to_string(shape.size));
  return out;
}

// Judges the status first, then the range, then the declared length. An answer that declares no
// length passes, so the caller still has to count the bytes it received.
Status CheckReadAnswer(const net::Response& answer, bool ranged, int64_t first, int64_t last,
                       int64_t expected) {
  if (!answer.ok()) {
    std::string text = Sprintf("unexpected http status: %d", answer.status);
    if (answer.status >= 300 && answer.status <= 399) text += RedirectText(answer.headers);
    return Status::Error(text);
  }
  if (ranged) {
    if (answer.status != 206) {
      return Status::Errorf("unexpected http status: %d for a range request", answer.status);
    }
    // "bytes first-last/size" or "bytes first-last/*"
    const std::string cr(TrimSpace(answer.headers.Get("Content-Range")));
    // The closing slash matters: without it, a request for bytes 0-9 would accept "bytes
    // 0-99/500". The size test below refuses an answer with nothing after the slash.
    const std::string want = Sprintf("bytes %d-%d/", first, last);
    if (!StartsWith(cr, want) || cr.size() == want.size()) {
      return Status::Errorf("unexpected Content-Range %q, asked for bytes %d-%d", cr, first, last);
    }
  } else if (answer.status != 200) {
    return Status::Errorf("unexpected http status: %d for a whole-object request", answer.status);
  }
  if (answer.declaredLength >= 0 && answer.declaredLength != expected) {
    return checkBodySize(static_cast<int64_t>(answer.body.size()), expected,
                         answer.declaredLength);
  }
  return Status::OK();
}

// req is taken by value, so each call signs a copy of its own with a fresh time.
Result<net::Response> SendSigned(const Signer& signer, Clock& clock, net::Client& http,
                                 SignRequest req, int64_t bodyLimit,
                                 std::function<Status(const net::Response&)> onHeaders,
                                 std::function<Status(std::string_view)> sink,
                                 std::function<bool(const net::Response&)> readBody) {
  // Signing comes first because the signature has to be part of the request when its URL and
  // headers are copied into r.
  if (Status st = signer.Sign(req, clock.NowUnix()); !st.ok()) return st;
  net::Request r;
  r.method = req.method;
  r.url = req.URL();
  r.headers = std::move(req.headers);
  r.bodyLimit = bodyLimit;
  r.onHeaders = std::move(onHeaders);
  r.sink = std::move(sink);
  r.readBody = std::move(readBody);
  r.followRedirects = false;  // a signed request never follows a redirect
  return http.Do(r);
}

// The error text is read from resp.body, so the body has to have been collected in the response
// and not passed to a sink.
Status AnswerError(std::string_view store, std::string_view what, const net::Response& resp) {
  std::string text = ReadStoreError(resp.status, resp.body).Text();
  if (resp.status >= 300 && resp.status <= 399) text += RedirectText(resp.headers);
  return Status::Errorf("%s %s: %s", store, what, text);
}

}  // namespace tarn::mig_worker::sources
