// TOS4-HMAC-SHA256 check of the TOS emulator (see tos_verify.h).
#include "emulator_common/tos_verify.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <utility>

#include "emulator_common/s3_sigv4_verify.h"

namespace tools_common {
namespace {

constexpr std::string_view kAlgorithm = "TOS4-HMAC-SHA256";
constexpr std::string_view kService = "tos";
constexpr std::string_view kTerminator = "request";

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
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
std::optional<int64_t> ParseCompactDate(std::string_view s) {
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

// "TOS4-HMAC-SHA256 Credential=AK/DATE/REGION/tos/request,
// SignedHeaders=a;b, Signature=HEX" (blanks after the commas optional).
bool ParseAuthorization(std::string_view value, AuthorizationFields* f, std::string* error) {
  if (value.substr(0, kAlgorithm.size()) != kAlgorithm || value.size() == kAlgorithm.size() ||
      value[kAlgorithm.size()] != ' ') {
    *error = "the authorization type is not TOS4-HMAC-SHA256";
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
    *error = "the credential is not AK/DATE/REGION/tos/request";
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

// The payload hash the signature covers: x-tos-content-sha256 when sent,
// else the body's.
std::string PayloadHash(const SignedRequest& req) {
  return FirstHeader(req, "x-tos-content-sha256").value_or(HexEncode(Sha256(req.body)));
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ";") + name;
  return out;
}

}  // namespace

std::optional<std::string> TosCanonicalUri(std::string_view rawPath) {
  if (rawPath.empty() || rawPath[0] != '/') return std::nullopt;
  const std::optional<std::string> decoded = DecodePercent(rawPath);
  if (!decoded) return std::nullopt;
  return S3UriEncode(*decoded, true);
}

bool TosCanonicalRequest(const SignedRequest& req, const std::vector<std::string>& signedHeaders,
                         std::string_view payloadHash, std::string* out, std::string* error) {
  // Signature Version 4's canonical request of the same request with its
  // path in the form the store signs.
  const auto [rawPath, rawQuery] = SplitTarget(req.target);
  const std::optional<std::string> uri = TosCanonicalUri(rawPath);
  if (!uri) {
    *error = "the request path holds a malformed escape";
    return false;
  }
  SignedRequest normalised;
  normalised.method = req.method;
  normalised.headers = req.headers;
  normalised.target = *uri;
  if (!rawQuery.empty()) normalised.target += "?" + std::string(rawQuery);
  return S3CanonicalRequest(normalised, signedHeaders, payloadHash, out, error);
}

std::string TosStringToSign(std::string_view tosDate, std::string_view scope,
                            std::string_view canonicalRequest) {
  return std::string(kAlgorithm) + "\n" + std::string(tosDate) + "\n" + std::string(scope) + "\n" +
         HexEncode(Sha256(canonicalRequest));
}

std::string TosSignature(std::string_view secret, std::string_view date, std::string_view region,
                         std::string_view stringToSign) {
  std::string key = HmacSha256(secret, date);
  key = HmacSha256(key, region);
  key = HmacSha256(key, kService);
  key = HmacSha256(key, kTerminator);
  return HexEncode(HmacSha256(key, stringToSign));
}

std::string TosAuthorizationFor(const SignedRequest& req, const std::vector<std::string>& signedHeaders,
                                const std::string& accessKey, const std::string& secretKey,
                                const std::string& region) {
  const std::string tosDate = FirstHeader(req, "x-tos-date").value_or("");
  std::string canonical, error;
  if (tosDate.size() < 8 || !TosCanonicalRequest(req, signedHeaders, PayloadHash(req), &canonical, &error)) {
    return "";
  }
  const std::string date = tosDate.substr(0, 8);
  const std::string scope =
      date + "/" + region + "/" + std::string(kService) + "/" + std::string(kTerminator);
  return std::string(kAlgorithm) + " Credential=" + accessKey + "/" + scope +
         ", SignedHeaders=" + Joined(signedHeaders) +
         ", Signature=" + TosSignature(secretKey, date, region, TosStringToSign(tosDate, scope, canonical));
}

VerifyOutcome VerifyTos(const SignedRequest& req, const TosVerifyConfig& config, int64_t now) {
  const std::optional<std::string> authorization = FirstHeader(req, "authorization");
  if (!authorization) return Refusal("AccessDenied", "Access Denied (the request is not signed)");
  AuthorizationFields f;
  std::string error;
  if (!ParseAuthorization(*authorization, &f, &error)) return Refusal("AccessDenied", error);
  if (f.service != kService || f.terminator != kTerminator) {
    return Refusal("AccessDenied", "the credential scope must end in /tos/request");
  }
  const auto secret = config.credentials.find(f.accessKey);
  if (secret == config.credentials.end()) {
    return Refusal("InvalidAccessKeyId", "The access key Id you provided does not exist in our records.");
  }

  const std::optional<std::string> tosDate = FirstHeader(req, "x-tos-date");
  if (!tosDate) return Refusal("AccessDenied", "the request has no x-tos-date header");
  const std::optional<int64_t> signedAt = ParseCompactDate(*tosDate);
  if (!signedAt) return Refusal("AccessDenied", "x-tos-date is not in the form YYYYMMDDTHHMMSSZ");
  if (*signedAt > now + config.maxSkewSeconds || *signedAt < now - config.maxSkewSeconds) {
    return Refusal("RequestTimeTooSkewed",
                   "The difference between the request time and the current time is too large.");
  }
  if (f.date != tosDate->substr(0, 8)) {
    return Refusal("AccessDenied", "the credential date is not the date of x-tos-date");
  }
  if (f.region != config.region) {
    return Refusal("AccessDenied", "the credential region is wrong; expecting '" + config.region + "'");
  }

  const std::string payload = PayloadHash(req);
  if (payload != "UNSIGNED-PAYLOAD") {
    const bool hex = payload.size() == 64 && std::all_of(payload.begin(), payload.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
    if (!hex) return Refusal("AccessDenied", "x-tos-content-sha256 is neither a hash nor UNSIGNED-PAYLOAD");
    if (payload != HexEncode(Sha256(req.body))) {
      return Refusal("BadDigest",
                     "The provided 'x-tos-content-sha256' header does not match what was computed.", 400);
    }
  }

  // The signed header names: lower case, sorted, no repeats; host,
  // x-tos-date and every x-tos-* header of the request among them.
  for (size_t i = 0; i < f.signedHeaders.size(); ++i) {
    const std::string& name = f.signedHeaders[i];
    if (name.empty() || name != AsciiLower(name) || (i > 0 && f.signedHeaders[i - 1] >= name)) {
      return Refusal("AccessDenied", "SignedHeaders must be lower-case names, sorted, without repeats");
    }
  }
  auto isSigned = [&f](const std::string& name) {
    return std::binary_search(f.signedHeaders.begin(), f.signedHeaders.end(), name);
  };
  for (const char* required : {"host", "x-tos-date"}) {
    if (!isSigned(required)) {
      return Refusal("AccessDenied", "the " + std::string(required) + " header must be signed");
    }
  }
  for (const auto& [k, v] : req.headers) {
    const std::string name = AsciiLower(k);
    if (name.rfind("x-tos-", 0) == 0 && !isSigned(name)) {
      return Refusal("AccessDenied",
                     "There were headers present in the request which were not signed: " + name);
    }
  }

  const auto [rawPath, rawQuery] = SplitTarget(req.target);
  if (!TosCanonicalUri(rawPath) || !S3CanonicalQuery(rawQuery)) {
    return Refusal("InvalidURI", "Couldn't parse the specified URI.", 400);
  }
  std::string canonical;
  if (!TosCanonicalRequest(req, f.signedHeaders, payload, &canonical, &error)) {
    return Refusal("SignatureDoesNotMatch", error);
  }
  const std::string scope = f.date + "/" + f.region + "/" + f.service + "/" + f.terminator;
  const std::string stringToSign = TosStringToSign(*tosDate, scope, canonical);
  const std::string expected = TosSignature(secret->second, f.date, f.region, stringToSign);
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
