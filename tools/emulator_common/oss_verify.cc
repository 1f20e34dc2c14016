// The OSS emulator's signature checks, versions 1 and 4 (see oss_verify.h).
#include "emulator_common/oss_verify.h"

#include <algorithm>
#include <utility>

#include "emulator_common/s3_sigv4_verify.h"
#include "emulator_common/sigv4_family.h"

namespace tools_common {
namespace {

// Checks requests signed by version 1 or version 4 of the OSS scheme and offers the signing steps
// to callers. VerifyOss picks the version from the start of the Authorization header; the chosen
// verifier parses key and signature, looks up the secret, checks the date against the caller's
// clock, rebuilds the signed text from the request and compares signatures last. The verifiers use
// the same public canonical and string-to-sign functions as a signing client, so a change to one
// of them shifts both sides.
constexpr std::string_view kV1Scheme = "OSS ";
constexpr std::string_view kV4Algorithm = "OSS4-HMAC-SHA256";
constexpr std::string_view kV4Service = "oss";
constexpr std::string_view kV4Terminator = "aliyun_v4_request";

// Within this file the table matters to version 1 alone, which signs just these query parameters
// and leaves out the others; version 4 signs the whole query.
constexpr std::string_view kSubresources[] = {
    "acl",       "append",     "cors",      "delete",         "lifecycle", "location",
    "logging",   "objectMeta", "partNumber", "position",      "referer",   "restore",
    "security-token", "symlink", "tagging", "uploadId",       "uploads",   "versionId",
    "website",   "x-oss-process",
};

VerifyOutcome VerifyV1(const SignedRequest& req, std::string_view bucket, const OssVerifyConfig& config,
                       int64_t now, std::string_view value) {
  value.remove_prefix(kV1Scheme.size());
  const size_t colon = value.find(':');
  // The first colon splits the value and neither side may be empty: "AK:" and ":sig" are refused,
  // while "AK:x:y" gives the signature "x:y".
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == value.size()) {
    return Refusal("AccessDenied", "the Authorization header is not \"OSS AK:Signature\"");
  }
  const std::string accessKey(value.substr(0, colon));
  const std::string_view signature = value.substr(colon + 1);
  const auto secret = config.credentials.find(accessKey);
  if (secret == config.credentials.end()) {
    return Refusal("InvalidAccessKeyId", "The OSS Access Key Id you provided does not exist in our records.");
  }

  const std::optional<std::string> date = FirstHeader(req, "date");
  // Date wins over x-oss-date when both are sent. OssV1StringToSign fills its date slot by the
  // same choice; if the two differed, the time checked against the clock would not be the time in
  // that slot.
  const std::optional<std::string> dateSlot = date ? date : FirstHeader(req, "x-oss-date");
  if (!dateSlot) return Refusal("AccessDenied", "the request has neither a Date nor an x-oss-date header");
  const std::optional<int64_t> signedAt = ParseHttpDate(*dateSlot);
  if (!signedAt) return Refusal("AccessDenied", "the request date is not an RFC 1123 GMT date");
  if (Skewed(*signedAt, now, config.maxSkewSeconds)) return TimeTooSkewed();

  const std::optional<std::string> resource = OssV1CanonicalResource(bucket, req.target);
  if (!resource) return Refusal("InvalidURI", "Couldn't parse the specified URI.", 400);
  const std::string stringToSign = OssV1StringToSign(req, *resource);
  if (!ConstantTimeEquals(signature, OssV1Signature(secret->second, stringToSign))) {
    VerifyOutcome o = SignatureMismatch();
    // The rebuilt text goes back with the refusal, so a client's own text can be compared with it.
    o.stringToSign = stringToSign;
    return o;
  }
  return Accepted(accessKey);
}

// What ParseV4 takes from the header, checked for shape but not for meaning: VerifyV4 judges the
// service, terminator, date, region and header names. The signature and the names are copies, not
// views into the header.
struct V4Fields {
  CredentialScope credential;
  std::string signature;
  std::vector<std::string> additionalHeaders;
};

// "OSS4-HMAC-SHA256 Credential=AK/DATE/REGION/oss/aliyun_v4_request,
// AdditionalHeaders=a;b,Signature=HEX" (AdditionalHeaders may be left out;
// blanks after the commas are tolerated).
bool ParseV4(std::string_view value, V4Fields* f, std::string* error) {
  // VerifyOss has already matched the algorithm name and the blank after it; without that,
  // removing one character more than the name could run past the end of the view.
  value.remove_prefix(kV4Algorithm.size() + 1);
  std::vector<std::optional<std::string_view>> params;
  // The results are read by position, so the indexes 0, 1 and 2 below must follow the order of the
  // names in this list.
  if (!ParseAuthParams(value, {"Credential", "AdditionalHeaders", "Signature"}, &params, error)) return false;
  const std::optional<std::string_view>& credential = params[0];
  const std::optional<std::string_view>& additional = params[1];
  const std::optional<std::string_view>& signature = params[2];
  if (!credential || !signature) {
    *error = "the Authorization header lacks Credential or Signature";
    return false;
  }
  if (!ParseCredentialScope(*credential, &f->credential)) {
    *error = "the credential is not AK/DATE/REGION/oss/aliyun_v4_request";
    return false;
  }
  f->signature = *signature;
  // An empty value means no additional headers, the same as leaving the parameter out.
  // OssV4AuthorizationFor writes the parameter even when its list is empty.
  if (additional && !additional->empty()) {
    for (std::string_view name : SplitOn(*additional, ';')) f->additionalHeaders.emplace_back(name);
  }
  return true;
}

VerifyOutcome VerifyV4(const SignedRequest& req, std::string_view bucket, const OssVerifyConfig& config,
                       int64_t now, std::string_view value) {
  V4Fields f;
  std::string error;
  if (!ParseV4(value, &f, &error)) return Refusal("AccessDenied", error);
  const CredentialScope& c = f.credential;
  if (c.service != kV4Service || c.terminator != kV4Terminator) {
    return Refusal("AccessDenied", "the credential scope must end in /oss/aliyun_v4_request");
  }
  const auto secret = config.credentials.find(c.accessKey);
  if (secret == config.credentials.end()) {
    return Refusal("InvalidAccessKeyId", "The OSS Access Key Id you provided does not exist in our records.");
  }

  const std::optional<std::string> ossDate = FirstHeader(req, "x-oss-date");
  if (!ossDate) return Refusal("AccessDenied", "the request has no x-oss-date header");
  const std::optional<int64_t> signedAt = ParseCompactDate(*ossDate);
  if (!signedAt) return Refusal("AccessDenied", "x-oss-date is not in the form YYYYMMDDTHHMMSSZ");
  if (Skewed(*signedAt, now, config.maxSkewSeconds)) return TimeTooSkewed();
  // The signature is computed with the credential's date, so it must be the day of the request
  // time. With x-oss-date 20240102T000500Z, a credential dated 20240101 is refused even when the
  // time is within the skew.
  if (c.date != ossDate->substr(0, 8)) {
    return Refusal("AccessDenied", "the credential date is not the date of x-oss-date");
  }
  if (c.region != config.region) {
    return Refusal("AccessDenied", "the credential region is wrong; expecting '" + config.region + "'");
  }

  const std::optional<std::string> payload = FirstHeader(req, "x-oss-content-sha256");
  if (!payload) return Refusal("AccessDenied", "the request has no x-oss-content-sha256 header");
  // The header value is also the last line of the canonical request. A hash therefore ties the
  // body to the signature, while UNSIGNED-PAYLOAD leaves the body out of the signed text.
  if (*payload != "UNSIGNED-PAYLOAD" && *payload != HexEncode(Sha256(req.body))) {
    return Refusal("InvalidArgument",
                   "x-oss-content-sha256 is neither UNSIGNED-PAYLOAD nor the hash of the body", 400);
  }

  for (size_t i = 0; i < f.additionalHeaders.size(); ++i) {
    const std::string& name = f.additionalHeaders[i];
    // Comparing each name with the one before it by >= demands strictly rising order: "host;range"
    // passes, "range;host" and "host;host" do not. The canonical request writes this list in the
    // order given, so the order is part of what is signed.
    if (name.empty() || name != AsciiLower(name) || (i > 0 && f.additionalHeaders[i - 1] >= name)) {
      return Refusal("AccessDenied", "AdditionalHeaders must be lower-case names, sorted, without repeats");
    }
    if (HeaderValues(req, name).empty()) {
      return Refusal("AccessDenied", "the additional header " + name + " is not in the request");
    }
  }

  std::string canonical;
  if (!OssV4CanonicalRequest(req, bucket, f.additionalHeaders, &canonical, &error)) {
    return Refusal("InvalidURI", "Couldn't parse the specified URI.", 400);
  }
  const std::string scope = c.Scope();
  const std::string stringToSign = OssV4StringToSign(*ossDate, scope, canonical);
  if (!ConstantTimeEquals(f.signature, OssV4Signature(secret->second, c.date, c.region, stringToSign))) {
    VerifyOutcome o = SignatureMismatch();
    // Both texts are returned because the string to sign is built from the canonical request, and
    // the first difference is easier to find in the latter.
    o.canonicalRequest = canonical;
    o.stringToSign = stringToSign;
    return o;
  }
  return Accepted(c.accessKey);
}

}  // namespace

bool IsOssSignedSubresource(std::string_view name) {
  return IsListedSubresource(name, kSubresources);
}

// Builds the resource from the decoded path, unlike version 4, which encodes it again. Bucket "b"
// with "/a%20c?uploads&x=1" starts as "/b/a c", then uploads is appended and x dropped. An empty
// path counts as "/". The whole query is decoded before it is filtered, so a malformed escape
// gives nullopt even in a parameter that is not signed.
std::optional<std::string> OssV1CanonicalResource(std::string_view bucket, std::string_view rawTarget) {
  const auto [rawPath, rawQuery] = SplitTarget(rawTarget);
  const std::optional<std::string> path = DecodePercent(rawPath.empty() ? std::string_view("/") : rawPath);
  auto query = DecodedQuery(rawQuery);
  if (!path || !query) return std::nullopt;
  std::string resource;
  if (!bucket.empty()) resource = "/" + std::string(bucket);
  resource += *path;
  std::vector<std::pair<std::string, std::string>> signedParams;
  for (auto& p : *query) {
    if (IsOssSignedSubresource(p.first)) signedParams.push_back(std::move(p));
  }
  AppendSubresources(std::move(signedParams), &resource);
  return resource;
}

std::string OssV1StringToSign(const SignedRequest& req, std::string_view resource) {
  std::string out = req.method + "\n";
  out += FirstHeader(req, "content-md5").value_or("") + "\n";
  out += FirstHeader(req, "content-type").value_or("") + "\n";
  const std::optional<std::string> date = FirstHeader(req, "date");
  // Without a Date header, x-oss-date is signed twice: in this slot and again among the x-oss-*
  // lines below.
  out += (date ? *date : FirstHeader(req, "x-oss-date").value_or("")) + "\n";
  std::vector<std::pair<std::string, std::string>> oss;
  for (const auto& [k, v] : req.headers) {
    std::string name = AsciiLower(k);
    if (name.rfind("x-oss-", 0) != 0) continue;
    // The value met first stands for a repeated header, whatever the case of its name:
    // "X-Oss-Meta-A: 1" then "x-oss-meta-a: 2" gives the single line "x-oss-meta-a:1". Version 4
    // joins the values instead.
    const bool seen = std::any_of(oss.begin(), oss.end(), [&name](const auto& p) { return p.first == name; });
    if (!seen) oss.emplace_back(std::move(name), std::string(TrimBlanks(v)));
  }
  std::sort(oss.begin(), oss.end());
  for (const auto& [k, v] : oss) out += k + ":" + v + "\n";
  out += resource;
  return out;
}

std::string OssV1Signature(std::string_view secret, std::string_view stringToSign) {
  return Base64Encode(HmacSha1(secret, stringToSign));
}

// Decoding and then encoding again gives one spelling for equal paths: "/~a" and "/%7Ea" produce
// the same text, so the client's choice of escapes does not affect the signature. The bucket goes
// in front even though the request path need not carry it.
std::optional<std::string> OssV4CanonicalUri(std::string_view bucket, std::string_view rawPath) {
  const std::optional<std::string> path = DecodePercent(rawPath.empty() ? std::string_view("/") : rawPath);
  if (!path) return std::nullopt;
  std::string resource;
  if (!bucket.empty()) resource = "/" + std::string(bucket);
  resource += *path;
  return S3UriEncode(resource, true);
}

std::optional<std::string> OssV4CanonicalQuery(std::string_view rawQuery) {
  auto query = DecodedQuery(rawQuery);
  if (!query) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> encoded;
  // Names and values are encoded before they are handed over for sorting, so the order is that of
  // the encoded text.
  for (const auto& [k, v] : *query) encoded.emplace_back(S3UriEncode(k, false), S3UriEncode(v, false));
  return JoinSortedPairs(std::move(encoded), true);
}

// Writes the text that version 4 hashes and signs. On failure it sets error and leaves out
// untouched. additionalHeaders must hold lower-case names, since they are compared with
// lower-cased request headers, and should come sorted, since the list is written as given.
bool OssV4CanonicalRequest(const SignedRequest& req, std::string_view bucket,
                           const std::vector<std::string>& additionalHeaders, std::string* out,
                           std::string* error) {
  const auto [rawPath, rawQuery] = SplitTarget(req.target);
  const std::optional<std::string> uri = OssV4CanonicalUri(bucket, rawPath);
  const std::optional<std::string> query = OssV4CanonicalQuery(rawQuery);
  if (!uri || !query) {
    *error = "the path or the query holds a malformed escape";
    return false;
  }
  // The signed headers: content-type, content-md5, every x-oss-* header and
  // the additional ones; repeated values are joined with ','.
  std::vector<std::string> names;
  for (const auto& [k, v] : req.headers) {
    const std::string name = AsciiLower(k);
    const bool wanted = name == "content-type" || name == "content-md5" || name.rfind("x-oss-", 0) == 0 ||
                        std::find(additionalHeaders.begin(), additionalHeaders.end(), name) !=
                            additionalHeaders.end();
    // A name is kept once however often the header is sent; its values are gathered together
    // further down, so a second entry would repeat the whole line.
    if (wanted && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  // VerifyV4 has made this test already, but OssV4AuthorizationFor and outside callers come here
  // directly.
  for (const std::string& name : additionalHeaders) {
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      *error = "the additional header " + name + " is not in the request";
      return false;
    }
  }
  std::sort(names.begin(), names.end());
  // Each name gets one line, its trimmed values joined in order: values "1" and "2" of
  // x-oss-meta-a give "x-oss-meta-a:1,2". Every line ends in a newline, so the extra one added
  // after the block leaves an empty line before the additional names.
  std::string headers;
  for (const std::string& name : names) {
    headers += name + ":";
    const std::vector<std::string> values = HeaderValues(req, name);
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) headers += ',';
      headers += TrimBlanks(values[i]);
    }
    headers += '\n';
  }
  *out = req.method + "\n" + *uri + "\n" + *query + "\n" + headers + "\n" + JoinNames(additionalHeaders) + "\n" +
         FirstHeader(req, "x-oss-content-sha256").value_or("");
  return true;
}

std::string OssV4StringToSign(std::string_view ossDate, std::string_view scope,
                              std::string_view canonicalRequest) {
  return Hmac4StringToSign(kV4Algorithm, ossDate, scope, canonicalRequest);
}

// The date and region must be those of the credential scope inside stringToSign; VerifyV4 passes
// both from the parsed credential.
std::string OssV4Signature(std::string_view secret, std::string_view date, std::string_view region,
                           std::string_view stringToSign) {
  return Hmac4Signature("aliyun_v4", secret, date, region, kV4Service, kV4Terminator, stringToSign);
}

// Builds the Authorization value for a client. The request must already carry x-oss-date and
// x-oss-content-sha256: without the first the result is an empty string, and without the second
// the header is built but VerifyV4 refuses the request.
std::string OssV4AuthorizationFor(const SignedRequest& req, std::string_view bucket,
                                  const std::vector<std::string>& additionalHeaders,
                                  const std::string& accessKey, const std::string& secretKey,
                                  const std::string& region) {
  const std::string ossDate = FirstHeader(req, "x-oss-date").value_or("");
  std::string canonical, error;
  if (ossDate.size() < 8 || !OssV4CanonicalRequest(req, bucket, additionalHeaders, &canonical, &error)) {
    return "";
  }
  const std::string date = ossDate.substr(0, 8);
  const std::string scope =
      date + "/" + region + "/" + std::string(kV4Service) + "/" + std::string(kV4Terminator);
  return std::string(kV4Algorithm) + " Credential=" + accessKey + "/" + scope +
         ",AdditionalHeaders=" + JoinNames(additionalHeaders) + ",Signature=" +
         OssV4Signature(secretKey, date, region, OssV4StringToSign(ossDate, scope, canonical));
}

// The blank in each test keeps the versions apart: "OSS4-HMAC-SHA256 ..." does not start with "OSS
// ", because its fourth character is '4'. The verifiers get a view into the local authorization
// string, which outlives their calls.
VerifyOutcome VerifyOss(const SignedRequest& req, std::string_view bucket, const OssVerifyConfig& config,
                        int64_t now) {
  const std::optional<std::string> authorization = FirstHeader(req, "authorization");
  if (!authorization) return Refusal("AccessDenied", "Access Denied (the request is not signed)");
  const std::string_view value = *authorization;
  if (value.substr(0, kV1Scheme.size()) == kV1Scheme) return VerifyV1(req, bucket, config, now, value);
  if (value.size() > kV4Algorithm.size() && value.substr(0, kV4Algorithm.size()) == kV4Algorithm &&
      value[kV4Algorithm.size()] == ' ') {
    return VerifyV4(req, bucket, config, now, value);
  }
  return Refusal("AccessDenied", "the authorization type is neither OSS nor OSS4-HMAC-SHA256");
}

}  // namespace tools_common
