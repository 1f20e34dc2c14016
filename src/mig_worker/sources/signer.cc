// The signing families. Each family is one implementation driven by a
// variant record; the stores differ only in the records' data.
#include "mig_worker/sources/signer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <map>

#include "utils/crypto_util/crypto_util.h"
#include "utils/http_date.h"
#include "utils/strings.h"
#include "utils/url.h"

namespace tarn::mig_worker::sources {

namespace cu = tarn::crypto_util;

// ---- SignRequest ----

std::string SignRequest::Header(std::string_view name) const {
  // The first match wins, ignoring case. An absent header and one with an empty value both come
  // back as "", so the signers treat the two alike.
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

void SignRequest::SetHeader(std::string name, std::string value) {
  // Replaces the first header of that name in place, keeping its position but taking the new
  // spelling. This is what lets a request be signed again without piling up a second date or
  // Authorization header.
  for (auto& h : headers) {
    if (EqualFold(h.first, name)) {
      h.first = std::move(name);
      h.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string SignRequest::QueryString() const {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += UriEncode(k, true);
    // A parameter with an empty value is written without "=": {acl: "", partNumber: "3"} gives
    // "acl&partNumber=3". The request's own parameter order is kept; the signing code that needs a
    // sorted query sorts its own copy.
    if (!v.empty()) {
      out += '=';
      out += UriEncode(v, true);
    }
  }
  return out;
}

std::string SignRequest::URL() const {
  // The path goes in exactly as stored, so it must already be percent-encoded, while the query is
  // encoded here from raw names and values.
  std::string out = scheme + "://" + host + path;
  if (!query.empty()) out += "?" + QueryString();
  return out;
}

namespace {

std::string Sha256Hex(std::string_view data) { return cu::HexEncode(cu::Sha256(data)); }

// Digests the data and returns the hex text; only the n bytes EVP_Digest reports are encoded, not
// the whole md buffer.
std::string Sha1Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr);
  return cu::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

// Base64 with '+' and '/' swapped for '-' and '_', so the two characters do not clash with their
// meaning in a URL.
std::string UrlSafeBase64(std::string_view bytes) {
  std::string out = cu::Base64Encode(bytes);
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// Trimmed, inner runs of blanks collapsed to one space.
std::string NormalizeValue(std::string_view v) {
  v = TrimSpace(v);
  std::string out;
  out.reserve(v.size());
  // A run of blanks is only remembered here and written as one space when the next other character
  // arrives, so "a \t b" becomes "a b".
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Lower-cased names to values (repeats joined with ","), sorted by name.
using HeaderMap = std::map<std::string, std::string>;

void AddHeader(HeaderMap& m, std::string_view name, std::string value) {
  // Repeats are joined in the order they are added: X-Amz-Meta-A: 1 followed by x-amz-meta-a: 2
  // gives "x-amz-meta-a" the value "1,2". try_emplace gets a copy of value, so it is still usable
  // when the name was already there.
  auto [it, inserted] = m.try_emplace(ToLower(name), value);
  if (!inserted) it->second += "," + value;
}

std::string JoinHeaderLines(const HeaderMap& m) {
  std::string out;
  // Each line carries its own newline, so an empty map adds nothing at all to the text being
  // signed.
  for (const auto& [k, v] : m) out += k + ":" + v + "\n";
  return out;
}

std::string PathOrRoot(const std::string& path) { return path.empty() ? "/" : path; }

// ---- v4-style HMAC-SHA256 ----

class V4Signer final : public Signer {
 public:
  V4Signer(const detail::V4Variant& variant, Credentials creds, std::string region)
      : variant_(variant), creds_(std::move(creds)), region_(std::move(region)) {}

  Status Sign(SignRequest& req, int64_t nowUnix) const override {
    // The date header must be set before ComputeV4 runs, because ComputeV4 takes the time from the
    // request and not from nowUnix. Setting it on each call also refreshes a request that is
    // signed again.
    req.SetHeader(std::string(variant_.dateHeader), FormatISO8601Compact(nowUnix));
    // A content hash the caller has already put on the request is signed as it stands. Without one
    // the payload is declared unsigned, and the header is added before the signature is computed
    // so that it is among the headers being signed.
    std::string payload = req.Header(variant_.contentHashHeader);
    if (payload.empty()) {
      payload = "UNSIGNED-PAYLOAD";
      req.SetHeader(std::string(variant_.contentHashHeader), payload);
    }
    auto parts = detail::ComputeV4(variant_, creds_, region_, req, payload);
    if (!parts.ok()) return parts.status();
    // Set last, since the signature covers the other headers. If ComputeV4 fails, the request
    // keeps the date and hash headers set above but gets no new Authorization.
    req.SetHeader("Authorization", std::move(parts->authorization));
    return Status::OK();
  }

 private:
  // A reference, not a copy: the record must outlive the signer. The factories pass function-local
  // statics, which live until the program ends.
  const detail::V4Variant& variant_;
  const Credentials creds_;
  const std::string region_;
};

// ---- header HMAC-SHA1 ----

class HeaderSha1Signer final : public Signer {
 public:
  HeaderSha1Signer(const detail::HeaderSha1Variant& variant, Credentials creds)
      : variant_(variant), creds_(std::move(creds)) {}

  Status Sign(SignRequest& req, int64_t nowUnix) const override {
    // A store date header set by the caller takes the place of Date and is not refreshed here, so
    // whoever sets it is responsible for its being current. Otherwise Date is stamped with
    // nowUnix, and that has to happen before the string to sign is built from it.
    const bool storeDate =
        !variant_.storeDateHeader.empty() && !req.Header(variant_.storeDateHeader).empty();
    if (!storeDate) req.SetHeader("Date", FormatRFC1123(nowUnix));
    auto sts = detail::HeaderSha1StringToSign(variant_, req);
    if (!sts.ok()) return sts.status();
    // The HMAC's raw bytes are Base64-encoded here, unlike the v4 and COS signatures, which are
    // hex.
    const std::string sig = cu::Base64Encode(cu::HmacSha1(creds_.secretKey, *sts));
    req.SetHeader("Authorization",
                  std::string(variant_.scheme) + " " + creds_.accessKey + ":" + sig);
    return Status::OK();
  }

 private:
  const detail::HeaderSha1Variant& variant_;
  const Credentials creds_;
};

// ---- COS q-sign ----

struct CosCanonical {
  // The text whose SHA-1 goes into the signature.
  std::string httpString;
  // Names of the signed headers and query parameters, joined with ";". They are sent along in
  // Authorization and must be in the same order as the pairs in httpString.
  std::string headerList;
  std::string paramList;
};

// Encoded, lower-cased keys with encoded values, sorted by key.
void CosPairs(const std::vector<std::pair<std::string, std::string>>& in, std::string& joined,
              std::string& keys) {
  // Pairs are sorted after encoding and lower-casing, so the order is that of the final text. Both
  // outputs are built in one pass over the sorted pairs, which keeps the key list and the joined
  // pairs in step. Every pair keeps its "=", even with an empty value.
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(in.size());
  for (const auto& [k, v] : in) pairs.emplace_back(ToLower(UriEncode(k, true)), UriEncode(v, true));
  std::sort(pairs.begin(), pairs.end());
  for (const auto& [k, v] : pairs) {
    if (!joined.empty()) joined += '&';
    joined += k + "=" + v;
    if (!keys.empty()) keys += ';';
    keys += k;
  }
}

Result<CosCanonical> CosCanonicalize(const SignRequest& req,
                                     const std::vector<std::string>& headerNames) {
  // COS signs the decoded path, so "/a%20b" enters as "/a b"; a malformed escape fails the
  // signing.
  auto path = PercentDecode(PathOrRoot(req.path));
  if (!path.ok()) return Status::Errorf("signing the request path: %v", path.status());
  std::vector<std::pair<std::string, std::string>> headers;
  for (const std::string& name : headerNames) {
    std::string value = req.Header(name);
    // The host usually lives in req.host and not among the headers, so it is filled in from there.
    // Any other listed name that the request lacks is signed with an empty value.
    if (value.empty() && EqualFold(name, "host")) value = req.host;
    headers.emplace_back(name, value);
  }
  CosCanonical c;
  std::string params, hdrs;
  CosPairs(req.query, params, c.paramList);
  CosPairs(headers, hdrs, c.headerList);
  // For GET /a%20b on host h with no query and only host listed, this is "get\n/a b\n\nhost=h\n".
  // The empty parameter line stays, as the lines are told apart by position.
  c.httpString = ToLower(req.method) + "\n" + *path + "\n" + params + "\n" + hdrs + "\n";
  return c;
}

// Signs only the host header, together with the method, path and whole query. The signature is
// valid for a time window written into it, so the request may be sent later than it was signed, as
// long as the window is open.
class CosSigner final : public Signer {
 public:
  CosSigner(Credentials creds, int64_t keyTimeSeconds)
      : creds_(std::move(creds)), keyTimeSeconds_(keyTimeSeconds) {}

  // The window opens a little before the signing instant, so that a store
  // whose clock lags ours (or reads a coarser clock) still finds it open.
  static constexpr int64_t kClockLeewaySeconds = 60;

  Status Sign(SignRequest& req, int64_t nowUnix) const override {
    // The window as "start;end" in Unix seconds: with nowUnix 1000 and keyTimeSeconds_ 600 it is
    // "940;1600". The same text feeds the derived key, the string to sign and both time fields
    // below, and they must all agree.
    const std::string keyTime =
        Sprintf("%d;%d", nowUnix - kClockLeewaySeconds, nowUnix + keyTimeSeconds_);
    auto c = CosCanonicalize(req, {"host"});
    if (!c.ok()) return c.status();
    const std::string sig = detail::CosSignature(detail::CosSignKey(creds_.secretKey, keyTime),
                                                 keyTime, c->httpString);
    req.SetHeader("Authorization", "q-sign-algorithm=sha1&q-ak=" + creds_.accessKey +
                                       "&q-sign-time=" + keyTime + "&q-key-time=" + keyTime +
                                       "&q-header-list=" + c->headerList +
                                       "&q-url-param-list=" + c->paramList +
                                       "&q-signature=" + sig);
    return Status::OK();
  }

 private:
  const Credentials creds_;
  const int64_t keyTimeSeconds_;
};

// ---- Kodo ----

class KodoPrivateURLSigner final : public Signer {
 public:
  KodoPrivateURLSigner(Credentials creds, int64_t ttlSeconds)
      : creds_(std::move(creds)), ttlSeconds_(ttlSeconds) {}

  Status Sign(SignRequest& req, int64_t nowUnix) const override {
    // A second signing replaces the parameters of the first.
    std::erase_if(req.query, [](const auto& kv) { return kv.first == "e" || kv.first == "token"; });
    // The deadline in Unix seconds: nowUnix 1000 with a ttl of 3600 gives e=4600. It must be in
    // the query before URL() is called, since the signature covers the URL up to and including
    // "e".
    req.query.emplace_back("e", Sprintf("%d", nowUnix + ttlSeconds_));
    const std::string sign = detail::KodoSign(creds_.secretKey, req.URL());
    // Appended after signing, because the token cannot cover itself. Changing the host, path or
    // query after this point makes the token stop matching.
    req.query.emplace_back("token", creds_.accessKey + ":" + sign);
    return Status::OK();
  }

 private:
  const Credentials creds_;
  const int64_t ttlSeconds_;
};

// One signer for both header schemes; the scheme word and the function that builds the text are
// the only differences. The text holds no signing time, which is why nowUnix goes unused.
class KodoAuthSigner final : public Signer {
 public:
  using TextFn = std::string (*)(const SignRequest&, std::string_view);
  KodoAuthSigner(Credentials creds, std::string_view scheme, TextFn text)
      : creds_(std::move(creds)), scheme_(scheme), text_(text) {}

  Status Sign(SignRequest& req, int64_t /*nowUnix*/) const override {
    const std::string sign = detail::KodoSign(creds_.secretKey, text_(req, ""));
    req.SetHeader("Authorization", scheme_ + " " + creds_.accessKey + ":" + sign);
    return Status::OK();
  }

 private:
  const Credentials creds_;
  const std::string scheme_;
  const TextFn text_;
};

// "x-qiniu-meta-foo" → "X-Qiniu-Meta-Foo".
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  // True at the start and after each '-', so the first letter of every word is raised and the
  // others are lowered, whatever case the name came in. Non-letters pass unchanged.
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// The media type of a Content-Type value, without parameters, lower-cased.
std::string MediaType(std::string_view contentType) {
  // With no ';' find returns npos and substr takes the whole value. "Text/HTML; charset=utf-8"
  // becomes "text/html".
  return ToLower(TrimSpace(contentType.substr(0, contentType.find(';'))));
}

}  // namespace

namespace detail {

// ---- variant records ----

const V4Variant& S3Variant() {
  // The fields are positional, so their order must follow V4Variant. The path is signed as sent,
  // which means req.path must hold the very encoding that goes out on the wire.
  static const V4Variant v{"AWS4-HMAC-SHA256",
                           "AWS4",
                           "s3",
                           "aws4_request",
                           "x-amz-date",
                           "x-amz-content-sha256",
                           "",
                           V4Variant::CanonicalURI::kAsSent,
                           V4Variant::SignedHeaders::kHostAndAllSent,
                           false,
                           ", ",
                           "SignedHeaders",
                           false};
  return v;
}

const V4Variant& TosVariant() {
  // Differs from S3 in how the path is treated: it is decoded and encoded again, so two spellings
  // of the same path sign alike.
  static const V4Variant v{"TOS4-HMAC-SHA256",
                           "",
                           "tos",
                           "request",
                           "x-tos-date",
                           "x-tos-content-sha256",
                           "",
                           V4Variant::CanonicalURI::kDecodedReencoded,
                           V4Variant::SignedHeaders::kHostAndAllSent,
                           false,
                           ", ",
                           "SignedHeaders",
                           false};
  return v;
}

const V4Variant& OssV4Variant() {
  // Signs the bucket together with the key, and only the content and x-oss- headers. No header
  // names are gathered in that mode, so the AdditionalHeaders field is left out of Authorization.
  static const V4Variant v{"OSS4-HMAC-SHA256",
                           "aliyun_v4",
                           "oss",
                           "aliyun_v4_request",
                           "x-oss-date",
                           "x-oss-content-sha256",
                           "x-oss-",
                           V4Variant::CanonicalURI::kBucketAndKey,
                           V4Variant::SignedHeaders::kContentAndStore,
                           true,
                           ",",
                           "AdditionalHeaders",
                           true};
  return v;
}

Result<V4Parts> ComputeV4(const V4Variant& variant, const Credentials& creds,
                          std::string_view region, const SignRequest& req,
                          std::string_view payloadHash) {
  const std::string date = req.Header(variant.dateHeader);
  // The first eight characters are the day used in the scope and in the key: 20240102T030405Z
  // gives 20240102. A missing or too short date header stops here, so callers that use ComputeV4
  // directly must set it first.
  if (date.size() < 8) return Status::Errorf("no %s header to sign with", variant.dateHeader);
  const std::string stamp = date.substr(0, 8);
  // The same name goes into the scope and the key derivation below; the two must match for the
  // signature to verify.
  const std::string regionName = region.empty() ? "us-east-1" : std::string(region);

  std::string uri;
  if (variant.uri == V4Variant::CanonicalURI::kAsSent) {
    uri = PathOrRoot(req.path);
  } else {
    auto decoded = PercentDecode(PathOrRoot(req.path));
    if (!decoded.ok()) return Status::Errorf("signing the request path: %v", decoded.status());
    // The bucket goes in front of the decoded path before encoding: bucket "b" with path "/a%20b"
    // becomes "/b/a b" and then "/b/a%20b". An empty bucket leaves the path alone.
    if (variant.uri == V4Variant::CanonicalURI::kBucketAndKey && !req.bucket.empty()) {
      *decoded = "/" + req.bucket + *decoded;
    }
    uri = UriEncode(*decoded, false);
  }

  std::vector<std::pair<std::string, std::string>> params;
  params.reserve(req.query.size());
  // Encoded first and sorted after, since encoding can change how names compare. Equal names are
  // ordered by value.
  for (const auto& [k, v] : req.query) params.emplace_back(UriEncode(k, true), UriEncode(v, true));
  std::sort(params.begin(), params.end());
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query += '&';
    query += k;
    // Some stores sign a parameter without a value as "acl", others as "acl=".
    if (!v.empty() || !variant.bareEmptyQueryValue) query += "=" + v;
  }

  HeaderMap headers;
  std::string signedNames;
  if (variant.signedHeaders == V4Variant::SignedHeaders::kHostAndAllSent) {
    bool hasHost = false;
    for (const auto& [k, v] : req.headers) {
      // An Authorization left from an earlier signing must stay out, or signing again would cover
      // the old signature, which is about to be replaced.
      if (EqualFold(k, "authorization")) continue;
      hasHost = hasHost || EqualFold(k, "host");
      AddHeader(headers, k, NormalizeValue(v));
    }
    if (!hasHost) {
      if (req.host.empty()) return Status::Error("no host to sign");
      // An explicit Host header takes precedence; req.host only fills the gap. With neither,
      // signing fails.
      headers["host"] = req.host;
    }
    // Names come from the sorted map, so their order is that of the header lines, for example
    // "host;x-amz-content-sha256;x-amz-date".
    for (const auto& [k, v] : headers) signedNames += (signedNames.empty() ? "" : ";") + k;
  } else {
    for (const auto& [k, v] : req.headers) {
      const std::string lower = ToLower(k);
      if (lower == "content-type" || lower == "content-md5" ||
          StartsWith(lower, variant.storeHeaderPrefix)) {
        AddHeader(headers, lower, NormalizeValue(v));
      }
    }
  }

  V4Parts p;
  // The header lines end in a newline of their own, so the "\n" after them leaves a blank line
  // before the signed names. That line is part of the format and stays even when no header or name
  // is signed.
  p.canonicalRequest = ToUpper(req.method) + "\n" + uri + "\n" + query + "\n" +
                       JoinHeaderLines(headers) + "\n" + signedNames + "\n" +
                       std::string(payloadHash);
  const std::string scope = stamp + "/" + regionName + "/" + std::string(variant.service) + "/" +
                            std::string(variant.terminator);
  p.stringToSign = std::string(variant.algorithm) + "\n" + date + "\n" + scope + "\n" +
                   Sha256Hex(p.canonicalRequest);
  // The key is derived step by step, from the secret through day, region and service to the
  // terminator, each HMAC result being the key of the next. The intermediate values are raw bytes;
  // only the final signature is turned into hex.
  std::string key = cu::HmacSha256(std::string(variant.keyPrefix) + creds.secretKey, stamp);
  key = cu::HmacSha256(key, regionName);
  key = cu::HmacSha256(key, variant.service);
  key = cu::HmacSha256(key, variant.terminator);
  p.signature = cu::HexEncode(cu::HmacSha256(key, p.stringToSign));
  const std::string sep(variant.authSeparator);
  p.authorization = std::string(variant.algorithm) + " Credential=" + creds.accessKey + "/" + scope;
  if (!signedNames.empty() || !variant.namesOptional) {
    p.authorization += sep + std::string(variant.namesField) + "=" + signedNames;
  }
  p.authorization += sep + "Signature=" + p.signature;
  return p;
}

namespace {

// Query parameters that become part of the signed resource; others are left out of it. Names match
// exactly, case included, and the order of the list has no effect, as the chosen parameters are
// sorted later.
const std::vector<std::string_view> kKs3SubResources = {
    "acl",       "append",   "cors",       "delete",     "lifecycle", "location",
    "logging",   "notification", "partNumber", "policy", "position",  "restore",
    "tagging",   "uploadId", "uploads",    "versionId",  "versioning", "versions",
    "website"};

// A parameter of this store that belongs here but is not listed is sent unsigned, so a new kind of
// request may need its name added.
const std::vector<std::string_view> kOssSubResources = {
    "acl",          "append",       "bucketInfo", "callback",   "callback-var",
    "cname",        "comp",         "cors",       "delete",     "encryption",
    "endTime",      "img",          "inventory",  "inventoryId", "lifecycle",
    "live",         "location",     "logging",    "objectMeta", "partNumber",
    "policy",       "position",     "qos",        "referer",    "replication",
    "requestPayment", "restore",    "security-token", "startTime", "stat",
    "status",       "style",        "styleName",  "symlink",    "tagging",
    "uploadId",     "uploads",      "versionId",  "versioning", "versions",
    "vod",          "website",      "worm",       "x-oss-process"};

const std::vector<std::string_view> kObsSubResources = {
    "acl",        "append",    "attname",   "cors",        "delete",
    "lifecycle",  "location",  "logging",   "metadata",    "partNumber",
    "policy",     "position",  "restore",   "storageClass", "tagging",
    "uploadId",   "uploads",   "versionId", "versioning",  "versions",
    "website",    "x-obs-security-token"};

const std::vector<std::string_view> kFdsSubResources = {
    "acl", "metadata", "partNumber", "quota", "storageAccessToken", "uploadId", "uploads"};

}  // namespace

const HeaderSha1Variant& Ks3Variant() {
  // The record points at the list and does not copy it; both live as long as the program.
  static const HeaderSha1Variant v{"KSS", "x-kss-", "", false, &kKs3SubResources, true, false};
  return v;
}

const HeaderSha1Variant& OssV1Variant() {
  // All three switches are on: x-oss-date fills the date line, the path is signed decoded, and
  // "response-" parameters are signed besides the listed ones.
  static const HeaderSha1Variant v{"OSS", "x-oss-", "x-oss-date", true, &kOssSubResources, true,
                                   true};
  return v;
}

const HeaderSha1Variant& ObsVariant() {
  // When the caller sets x-obs-date, the signer leaves Date alone, and the x-obs-date value is
  // signed among the x-obs- headers.
  static const HeaderSha1Variant v{"OBS", "x-obs-", "x-obs-date", false, &kObsSubResources, true,
                                   false};
  return v;
}

const HeaderSha1Variant& FdsVariant() {
  static const HeaderSha1Variant v{"Galaxy-V2", "x-xiaomi-", "x-xiaomi-date", false,
                                   &kFdsSubResources, false, true};
  return v;
}

Result<std::string> HeaderSha1StringToSign(const HeaderSha1Variant& variant,
                                           const SignRequest& req) {
  std::string date;
  const std::string storeDate =
      variant.storeDateHeader.empty() ? "" : req.Header(variant.storeDateHeader);
  // When the store's own date header is present, the date line holds either its value or nothing,
  // depending on the variant; a Date header on the request is then ignored. An empty line is still
  // written, because the verifier counts lines.
  if (!storeDate.empty()) {
    if (variant.dateFillsSlot) date = storeDate;
  } else {
    date = req.Header("Date");
  }

  HeaderMap headers;
  for (const auto& [k, v] : req.headers) {
    const std::string lower = ToLower(k);
    // Only the store's own headers get lines of their own. Content-MD5, Content-Type and the date
    // have fixed places in the text.
    if (StartsWith(lower, variant.headerPrefix)) AddHeader(headers, lower, NormalizeValue(v));
  }

  std::string path = PathOrRoot(req.path);
  if (variant.decodedPath) {
    auto decoded = PercentDecode(path);
    if (!decoded.ok()) return Status::Errorf("signing the request path: %v", decoded.status());
    path = std::move(*decoded);
  }
  // Path "/k" in bucket "b" gives "/b/k". With no bucket set, the path alone is the resource.
  std::string resource = req.bucket.empty() ? path : "/" + req.bucket + path;

  std::vector<std::pair<std::string, std::string>> subs;
  for (const auto& kv : req.query) {
    const bool listed = std::find(variant.subResources->begin(), variant.subResources->end(),
                                  kv.first) != variant.subResources->end();
    if (listed || (variant.signsResponseOverrides && StartsWith(kv.first, "response-"))) {
      subs.push_back(kv);
    }
  }
  // Sorted by name, with values written raw and not encoded: "uploadId=7&partNumber=2&foo=1" adds
  // "?partNumber=2&uploadId=7", as foo is in none of the lists.
  std::sort(subs.begin(), subs.end());
  for (size_t i = 0; i < subs.size(); ++i) {
    resource += i == 0 ? "?" : "&";
    resource += subs[i].first;
    if (!subs[i].second.empty()) resource += "=" + subs[i].second;
  }

  // The resource follows the header lines directly, since each of those ends in its own newline.
  // Absent content headers leave empty lines.
  return ToUpper(req.method) + "\n" + req.Header("Content-MD5") + "\n" +
         req.Header("Content-Type") + "\n" + date + "\n" + JoinHeaderLines(headers) + resource;
}

std::string CosSignKey(std::string_view secretKey, std::string_view keyTime) {
  // The hex text itself, not the raw digest, is the key that CosSignature uses next.
  return cu::HexEncode(cu::HmacSha1(secretKey, keyTime));
}

Result<std::string> CosHttpString(const SignRequest& req,
                                  const std::vector<std::string>& headerNames) {
  // Goes through the same canonical form as CosSigner, so the text returned here is the one that
  // gets signed for the same header names.
  auto c = CosCanonicalize(req, headerNames);
  if (!c.ok()) return c.status();
  return std::move(c->httpString);
}

std::string CosSignature(std::string_view signKey, std::string_view keyTime,
                         std::string_view httpString) {
  // The request enters only as a SHA-1 digest. keyTime must be the same text that CosSignKey was
  // given.
  const std::string sts = "sha1\n" + std::string(keyTime) + "\n" + Sha1Hex(httpString) + "\n";
  return cu::HexEncode(cu::HmacSha1(signKey, sts));
}

std::string KodoSign(std::string_view secretKey, std::string_view text) {
  return UrlSafeBase64(cu::HmacSha1(secretKey, text));
}

std::string QBoxSigningText(const SignRequest& req, std::string_view body) {
  // Covers the path, query and, for a form post only, the body. The method, host and other headers
  // are not signed. The newline is there even when no body follows.
  std::string text = req.path;
  if (!req.query.empty()) text += "?" + req.QueryString();
  text += "\n";
  if (MediaType(req.Header("Content-Type")) == "application/x-www-form-urlencoded") text += body;
  return text;
}

std::string QiniuSigningText(const SignRequest& req, std::string_view body) {
  std::string text = ToUpper(req.method) + " " + req.path;
  if (!req.query.empty()) text += "?" + req.QueryString();
  // GET /x on host h with no query or content type gives "GET /x\nHost: h\n\n".
  text += "\nHost: " + req.host;
  const std::string contentType = req.Header("Content-Type");
  if (!contentType.empty()) text += "\nContent-Type: " + contentType;
  std::map<std::string, std::string> qiniu;
  for (const auto& [k, v] : req.headers) {
    const std::string name = CanonicalHeaderName(k);
    // The bare prefix "X-Qiniu-" is eight characters long, so a name needs at least one more to
    // count. On repeats the first value is kept, unlike AddHeader, which joins them. The map sorts
    // the lines by canonical name.
    if (StartsWith(name, "X-Qiniu-") && name.size() > 8) qiniu.try_emplace(name, v);
  }
  for (const auto& [k, v] : qiniu) text += "\n" + k + ": " + v;
  text += "\n\n";
  // Binary bodies are left out; a body with no content type at all is included.
  if (!body.empty() && MediaType(contentType) != "application/octet-stream") text += body;
  return text;
}

}  // namespace detail

// ---- factories ----

std::unique_ptr<Signer> NewS3Signer(Credentials creds, std::string region) {
  // An empty region is accepted and is signed as "us-east-1".
  return std::make_unique<V4Signer>(detail::S3Variant(), std::move(creds), std::move(region));
}

std::unique_ptr<Signer> NewTosSigner(Credentials creds, std::string region) {
  return std::make_unique<V4Signer>(detail::TosVariant(), std::move(creds), std::move(region));
}

std::unique_ptr<Signer> NewOssV4Signer(Credentials creds, std::string region) {
  // The scope wants the plain region name, so "oss-cn-hangzhou" becomes "cn-hangzhou"; a name
  // without the prefix is used unchanged.
  if (StartsWith(region, "oss-")) region.erase(0, 4);
  return std::make_unique<V4Signer>(detail::OssV4Variant(), std::move(creds), std::move(region));
}

std::unique_ptr<Signer> NewKs3Signer(Credentials creds) {
  return std::make_unique<HeaderSha1Signer>(detail::Ks3Variant(), std::move(creds));
}

std::unique_ptr<Signer> NewOssV1Signer(Credentials creds) {
  return std::make_unique<HeaderSha1Signer>(detail::OssV1Variant(), std::move(creds));
}

std::unique_ptr<Signer> NewObsSigner(Credentials creds) {
  return std::make_unique<HeaderSha1Signer>(detail::ObsVariant(), std::move(creds));
}

std::unique_ptr<Signer> NewFdsSigner(Credentials creds) {
  return std::make_unique<HeaderSha1Signer>(detail::FdsVariant(), std::move(creds));
}

std::unique_ptr<Signer> NewCosSigner(Credentials creds, int64_t keyTimeSeconds) {
  // keyTimeSeconds counts from the signing instant; the leeway before it comes on top.
  return std::make_unique<CosSigner>(std::move(creds), keyTimeSeconds);
}

std::unique_ptr<Signer> NewKodoPrivateURLSigner(Credentials creds, int64_t ttlSeconds) {
  return std::make_unique<KodoPrivateURLSigner>(std::move(creds), ttlSeconds);
}

std::unique_ptr<Signer> NewKodoQBoxSigner(Credentials creds) {
  // The text functions have no state, so a plain function pointer is enough to select the scheme.
  return std::make_unique<KodoAuthSigner>(std::move(creds), "QBox", &detail::QBoxSigningText);
}

std::unique_ptr<Signer> NewKodoQiniuSigner(Credentials creds) {
  return std::make_unique<KodoAuthSigner>(std::move(creds), "Qiniu", &detail::QiniuSigningText);
}

}  // namespace tarn::mig_worker::sources
