// "KSS" signature check of the KS3 emulator (see ks3_verify.h).
#include "emulator_common/ks3_verify.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace tools_common {
namespace {

constexpr std::string_view kScheme = "KSS ";

constexpr std::string_view kSubresources[] = {
    "acl",          "append",     "cors",     "delete",    "lifecycle", "location",
    "logging",      "notification", "partNumber", "policy", "position",  "restore",
    "tagging",      "uploadId",   "uploads",  "versionId", "versioning", "versions",
    "website",
};

}  // namespace

bool IsKs3SignedSubresource(std::string_view name) {
  if (name.substr(0, 9) == "response-") return true;
  return std::find(std::begin(kSubresources), std::end(kSubresources), name) !=
         std::end(kSubresources);
}

std::optional<std::string> Ks3CanonicalResource(std::string_view bucket, std::string_view rawTarget) {
  auto [path, query] = SplitTarget(rawTarget);
  std::string resource;
  if (!bucket.empty()) resource = "/" + std::string(bucket);
  resource += path.empty() ? std::string_view("/") : path;

  std::vector<std::pair<std::string, std::string>> signedParams;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    auto name = DecodePercent(item.substr(0, eq));
    if (!name || !IsKs3SignedSubresource(*name)) continue;
    auto value = DecodePercent(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
    if (!value) return std::nullopt;
    signedParams.emplace_back(std::move(*name), std::move(*value));
  }
  std::sort(signedParams.begin(), signedParams.end());
  for (size_t i = 0; i < signedParams.size(); ++i) {
    resource += i == 0 ? '?' : '&';
    resource += signedParams[i].first;
    if (!signedParams[i].second.empty()) resource += "=" + signedParams[i].second;
  }
  return resource;
}

std::string Ks3StringToSign(const SignedRequest& req, std::string_view resource) {
  std::string out = req.method + "\n";
  out += FirstHeader(req, "content-md5").value_or("") + "\n";
  out += FirstHeader(req, "content-type").value_or("") + "\n";
  out += FirstHeader(req, "date").value_or("") + "\n";
  std::vector<std::pair<std::string, std::string>> kss;
  for (const auto& [k, v] : req.headers) {
    std::string name = AsciiLower(k);
    if (name.rfind("x-kss-", 0) != 0) continue;
    const bool seen = std::any_of(kss.begin(), kss.end(), [&name](const auto& p) { return p.first == name; });
    if (!seen) kss.emplace_back(std::move(name), v);
  }
  std::sort(kss.begin(), kss.end());
  for (const auto& [k, v] : kss) out += k + ":" + v + "\n";
  out += resource;
  return out;
}

std::string Ks3Signature(std::string_view secret, std::string_view stringToSign) {
  return Base64Encode(HmacSha1(secret, stringToSign));
}

VerifyOutcome VerifyKs3(const SignedRequest& req, std::string_view bucket,
                        const Ks3VerifyConfig& config, int64_t now) {
  const std::optional<std::string> authorization = FirstHeader(req, "authorization");
  if (!authorization) return Refusal("AccessDenied", "Access Denied (the request is not signed)");
  std::string_view value = *authorization;
  if (value.substr(0, kScheme.size()) != kScheme) {
    return Refusal("AccessDenied", "the Authorization header is not \"KSS AK:Signature\"");
  }
  value.remove_prefix(kScheme.size());
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == value.size()) {
    return Refusal("AccessDenied", "the Authorization header is not \"KSS AK:Signature\"");
  }
  const std::string accessKey(value.substr(0, colon));
  const std::string_view signature = value.substr(colon + 1);
  const auto secret = config.credentials.find(accessKey);
  if (secret == config.credentials.end()) {
    return Refusal("InvalidAccessKeyId", "The access key Id you provided does not exist in our records.");
  }

  const std::optional<std::string> date = FirstHeader(req, "date");
  if (!date) return Refusal("AccessDenied", "the request has no Date header");
  const std::optional<int64_t> signedAt = ParseHttpDate(*date);
  if (!signedAt) return Refusal("AccessDenied", "the Date header is not an RFC 1123 GMT date");
  if (*signedAt > now + config.maxSkewSeconds || *signedAt < now - config.maxSkewSeconds) {
    return Refusal("RequestTimeTooSkewed",
                   "The difference between the request time and the current time is too large.");
  }

  const std::optional<std::string> resource = Ks3CanonicalResource(bucket, req.target);
  if (!resource) return Refusal("SignatureDoesNotMatch", "a signed sub-resource holds a malformed escape");
  const std::string stringToSign = Ks3StringToSign(req, *resource);
  if (!ConstantTimeEquals(signature, Ks3Signature(secret->second, stringToSign))) {
    VerifyOutcome o = Refusal("SignatureDoesNotMatch",
                              "The request signature we calculated does not match the signature "
                              "you provided. Check your key and signing method.");
    o.stringToSign = stringToSign;
    return o;
  }
  VerifyOutcome ok;
  ok.ok = true;
  ok.status = 200;
  ok.accessKey = accessKey;
  return ok;
}

}  // namespace tools_common
