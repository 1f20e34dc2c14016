// Signature Version 4 check of the S3 emulator (see s3_sigv4_verify.h).
#include "emulator_common/s3_sigv4_verify.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <utility>

namespace tools_common {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kService = "s3";
constexpr std::string_view kTerminator = "aws4_request";

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

int UpperHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Trimmed, with inner runs of blanks collapsed to one space.
std::string CanonicalHeaderValue(std::string_view v) {
  v = TrimSpaces(v);
  std::string out;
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

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

// YYYYMMDDTHHMMSSZ -> Unix seconds.
std::optional<int64_t> ParseAmzDate(std::string_view s) {
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  for (size_t i = 0; i < 15; ++i) {
    if (i != 8 && !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  }
  const std::string t(s);
  std::tm tm{};
  const char* end = strptime(t.c_str(), "%Y%m%dT%H%M%SZ", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

struct AuthorizationFields {
  std::string accessKey, date, region, service, terminator;
  std::vector<std::string> signedHeaders;
  std::string signature;
};

// "AWS4-HMAC-SHA256 Credential=AK/DATE/REGION/SERVICE/aws4_request,
// SignedHeaders=a;b, Signature=HEX" (blanks after the commas optional).
bool ParseAuthorization(std::string_view value, AuthorizationFields* f, std::string* error) {
  if (value.substr(0, kAlgorithm.size()) != kAlgorithm || value.size() == kAlgorithm.size() ||
      value[kAlgorithm.size()] != ' ') {
    *error = "the authorization type is not AWS4-HMAC-SHA256";
    return false;
  }
  value.remove_prefix(kAlgorithm.size() + 1);
  std::optional<std::string_view> credential, signedHeaders, signature;
  for (std::string_view part : Split(value, ',')) {
    part = TrimSpaces(part);
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      *error = "the Authorization header is malformed";
      return false;
    }
    const std::string_view name = part.substr(0, eq);
    std::optional<std::string_view>* slot = name == "Credential"      ? &credential
                                            : name == "SignedHeaders" ? &signedHeaders
                                            : name == "Signature"     ? &signature
                                                                      : nullptr;
    if (slot == nullptr || slot->has_value()) {
      *error = "the Authorization header is malformed";
      return false;
    }
    *slot = part.substr(eq + 1);
  }
  if (!credential || !signedHeaders || !signature) {
    *error = "the Authorization header lacks Credential, SignedHeaders or Signature";
    return false;
  }
  const std::vector<std::string_view> scope = Split(*credential, '/');
  if (scope.size() != 5 || scope[0].empty()) {
    *error = "the credential is not AK/DATE/REGION/SERVICE/aws4_request";
    return false;
  }
  f->accessKey = scope[0];
  f->date = scope[1];
  f->region = scope[2];
  f->service = scope[3];
  f->terminator = scope[4];
  for (std::string_view name : Split(*signedHeaders, ';')) f->signedHeaders.emplace_back(name);
  f->signature = *signature;
  return true;
}

}  // namespace

std::string S3UriEncode(std::string_view bytes, bool keepSlash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (Unreserved(c) || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> S3CanonicalUri(std::string_view rawPath) {
  if (rawPath.empty() || rawPath[0] != '/') return std::nullopt;
  for (size_t i = 0; i < rawPath.size(); ++i) {
    const auto c = static_cast<unsigned char>(rawPath[i]);
    if (c == '%') {
      if (i + 2 >= rawPath.size()) return std::nullopt;
      const int hi = UpperHexValue(rawPath[i + 1]);
      const int lo = UpperHexValue(rawPath[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      const auto decoded = static_cast<unsigned char>(hi * 16 + lo);
      if (Unreserved(decoded) || decoded == '/') return std::nullopt;
      i += 2;
    } else if (!Unreserved(c) && c != '/') {
      return std::nullopt;
    }
  }
  return std::string(rawPath);
}

std::optional<std::string> S3CanonicalQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!rawQuery.empty()) {
    for (std::string_view item : Split(rawQuery, '&')) {
      if (item.empty()) continue;
      const size_t eq = item.find('=');
      auto name = DecodePercent(item.substr(0, eq));
      auto value = DecodePercent(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
      if (!name || !value) return std::nullopt;
      pairs.emplace_back(S3UriEncode(*name, false), S3UriEncode(*value, false));
    }
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

bool S3CanonicalRequest(const SignedRequest& req, const std::vector<std::string>& signedHeaders,
                        std::string_view payloadHash, std::string* out, std::string* error) {
  const auto [rawPath, rawQuery] = SplitTarget(req.target);
  const std::optional<std::string> uri = S3CanonicalUri(rawPath);
  if (!uri) {
    *error =
        "the request path is not in the form S3 signs (each byte other than A-Z a-z 0-9 - . _ ~ / "
        "as %XX with upper-case hex)";
    return false;
  }
  const std::optional<std::string> query = S3CanonicalQuery(rawQuery);
  if (!query) {
    *error = "the query holds a malformed escape";
    return false;
  }
  std::string headers;
  for (const std::string& name : signedHeaders) {
    const std::vector<std::string> values = HeaderValues(req, name);
    if (values.empty()) {
      *error = "the signed header " + name + " is not in the request";
      return false;
    }
    headers += name + ":";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) headers += ',';
      headers += CanonicalHeaderValue(values[i]);
    }
    headers += '\n';
  }
  std::string names;
  for (const std::string& name : signedHeaders) names += (names.empty() ? "" : ";") + name;
  *out = req.method + "\n" + *uri + "\n" + *query + "\n" + headers + "\n" + names + "\n" +
         std::string(payloadHash);
  return true;
}

std::string S3StringToSign(std::string_view amzDate, std::string_view scope,
                           std::string_view canonicalRequest) {
  return std::string(kAlgorithm) + "\n" + std::string(amzDate) + "\n" + std::string(scope) + "\n" +
         HexEncode(Sha256(canonicalRequest));
}

std::string S3Signature(std::string_view secret, std::string_view date, std::string_view region,
                        std::string_view service, std::string_view stringToSign) {
  std::string key = HmacSha256("AWS4" + std::string(secret), date);
  key = HmacSha256(key, region);
  key = HmacSha256(key, service);
  key = HmacSha256(key, kTerminator);
  return HexEncode(HmacSha256(key, stringToSign));
}

std::string S3AuthorizationFor(const SignedRequest& req, const std::vector<std::string>& signedHeaders,
                               const std::string& accessKey, const std::string& secretKey,
                               const std::string& region) {
  const std::string amzDate = FirstHeader(req, "x-amz-date").value_or("");
  const std::string payload = FirstHeader(req, "x-amz-content-sha256").value_or("");
  std::string canonical, error;
  if (amzDate.size() < 8 || !S3CanonicalRequest(req, signedHeaders, payload, &canonical, &error)) {
    return "";
  }
  const std::string date = amzDate.substr(0, 8);
  const std::string scope = date + "/" + region + "/" + std::string(kService) + "/" +
                            std::string(kTerminator);
  std::string names;
  for (const std::string& name : signedHeaders) names += (names.empty() ? "" : ";") + name;
  return std::string(kAlgorithm) + " Credential=" + accessKey + "/" + scope +
         ", SignedHeaders=" + names + ", Signature=" +
         S3Signature(secretKey, date, region, kService, S3StringToSign(amzDate, scope, canonical));
}

VerifyOutcome VerifyS3SigV4(const SignedRequest& req, const S3VerifyConfig& config, int64_t now) {
  const std::optional<std::string> authorization = FirstHeader(req, "authorization");
  if (!authorization) return Refusal("AccessDenied", "Access Denied (the request is not signed)");
  AuthorizationFields f;
  std::string error;
  if (!ParseAuthorization(*authorization, &f, &error)) return Refusal("AccessDenied", error);
  if (f.terminator != kTerminator || f.service != kService) {
    return Refusal("AccessDenied", "the credential scope must end in /s3/aws4_request");
  }
  const auto secret = config.credentials.find(f.accessKey);
  if (secret == config.credentials.end()) {
    return Refusal("InvalidAccessKeyId",
                   "The AWS Access Key Id you provided does not exist in our records.");
  }

  const std::optional<std::string> amzDate = FirstHeader(req, "x-amz-date");
  if (!amzDate) return Refusal("AccessDenied", "the request has no x-amz-date header");
  const std::optional<int64_t> signedAt = ParseAmzDate(*amzDate);
  if (!signedAt) return Refusal("AccessDenied", "x-amz-date is not in the form YYYYMMDDTHHMMSSZ");
  if (*signedAt > now + config.maxSkewSeconds || *signedAt < now - config.maxSkewSeconds) {
    return Refusal("RequestTimeTooSkewed",
                   "The difference between the request time and the current time is too large.");
  }
  if (f.date != amzDate->substr(0, 8)) {
    return Refusal("AccessDenied", "the credential date is not the date of x-amz-date");
  }
  if (f.region != config.region) {
    return Refusal("AccessDenied", "the credential region is wrong; expecting '" + config.region + "'");
  }

  const std::optional<std::string> payload = FirstHeader(req, "x-amz-content-sha256");
  if (!payload) return Refusal("AccessDenied", "the request has no x-amz-content-sha256 header");
  if (*payload != "UNSIGNED-PAYLOAD") {
    const bool hex = payload->size() == 64 &&
                     std::all_of(payload->begin(), payload->end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
    if (!hex) return Refusal("AccessDenied", "x-amz-content-sha256 is neither a hash nor UNSIGNED-PAYLOAD");
    if (*payload != HexEncode(Sha256(req.body))) {
      return Refusal("XAmzContentSHA256Mismatch",
                     "The provided 'x-amz-content-sha256' header does not match what was computed.",
                     400);
    }
  }

  // The signed header names: lower case, sorted, no repeats; host, the
  // payload hash and every x-amz-* header of the request among them.
  for (size_t i = 0; i < f.signedHeaders.size(); ++i) {
    const std::string& name = f.signedHeaders[i];
    if (name.empty() || name != AsciiLower(name) || (i > 0 && f.signedHeaders[i - 1] >= name)) {
      return Refusal("AccessDenied", "SignedHeaders must be lower-case names, sorted, without repeats");
    }
  }
  auto isSigned = [&f](const std::string& name) {
    return std::binary_search(f.signedHeaders.begin(), f.signedHeaders.end(), name);
  };
  for (const char* required : {"host", "x-amz-content-sha256"}) {
    if (!isSigned(required)) {
      return Refusal("AccessDenied", "the " + std::string(required) + " header must be signed");
    }
  }
  for (const auto& [k, v] : req.headers) {
    const std::string name = AsciiLower(k);
    if (name.rfind("x-amz-", 0) == 0 && !isSigned(name)) {
      return Refusal("AccessDenied",
                     "There were headers present in the request which were not signed: " + name);
    }
  }

  if (!S3CanonicalQuery(SplitTarget(req.target).second)) {
    return Refusal("InvalidURI", "Couldn't parse the specified URI.", 400);
  }
  std::string canonical;
  if (!S3CanonicalRequest(req, f.signedHeaders, *payload, &canonical, &error)) {
    return Refusal("SignatureDoesNotMatch", error);
  }
  const std::string scope = f.date + "/" + f.region + "/" + f.service + "/" + f.terminator;
  const std::string stringToSign = S3StringToSign(*amzDate, scope, canonical);
  const std::string expected = S3Signature(secret->second, f.date, f.region, f.service, stringToSign);
  if (!ConstantTimeEquals(f.signature, expected)) {
    VerifyOutcome o = Refusal("SignatureDoesNotMatch",
                              "The request signature we calculated does not match the signature "
                              "you provided. Check your key and signing method.");
    o.canonicalRequest = canonical;
    o.stringToSign = stringToSign;
    return o;
  }
  VerifyOutcome ok;
  ok.ok = true;
  ok.status = 200;
  ok.accessKey = f.accessKey;
  return ok;
}

}  // namespace tools_common
