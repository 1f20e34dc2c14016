// "OBS AK:Signature" check of the OBS emulator (see obs_verify.h).
#include "emulator_common/obs_verify.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tools_common {
namespace {

constexpr std::string_view kScheme = "OBS ";

constexpr std::string_view kSubresources[] = {
    "acl",        "append",  "attname",  "cors",       "delete",     "lifecycle",
    "location",   "logging", "metadata", "partNumber", "policy",     "position",
    "restore",    "storageClass", "tagging", "uploadId", "uploads",  "versionId",
    "versioning", "versions", "website", "x-obs-security-token",
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IsObsSignedSubresource(std::string_view name) {
  if (name.substr(0, 9) == "response-") return true;
  return std::find(std::begin(kSubresources), std::end(kSubresources), name) != std::end(kSubresources);
}

std::optional<std::string> ObsCanonicalResource(std::string_view bucket, std::string_view rawTarget) {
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
    if (!name || !IsObsSignedSubresource(*name)) continue;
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

std::string ObsStringToSign(const SignedRequest& req, std::string_view resource) {
  std::string out = req.method + "\n";
  out += FirstHeader(req, "content-md5").value_or("") + "\n";
  out += FirstHeader(req, "content-type").value_or("") + "\n";
  const bool obsDate = FirstHeader(req, "x-obs-date").has_value();
  out += (obsDate ? std::string() : FirstHeader(req, "date").value_or("")) + "\n";
  // x-obs-* headers: one line per name, repeated values joined in order.
  std::vector<std::pair<std::string, std::string>> obs;
  for (const auto& [k, v] : req.headers) {
    std::string name = AsciiLower(k);
    if (name.rfind("x-obs-", 0) != 0) continue;
    auto seen = std::find_if(obs.begin(), obs.end(), [&name](const auto& p) { return p.first == name; });
    if (seen == obs.end()) {
      obs.emplace_back(std::move(name), std::string(Trim(v)));
    } else {
      seen->second += "," + std::string(Trim(v));
    }
  }
  std::sort(obs.begin(), obs.end());
  for (const auto& [k, v] : obs) out += k + ":" + v + "\n";
  out += resource;
  return out;
}

std::string ObsSignature(std::string_view secret, std::string_view stringToSign) {
  return Base64Encode(HmacSha1(secret, stringToSign));
}

VerifyOutcome VerifyObs(const SignedRequest& req, std::string_view bucket, const ObsVerifyConfig& config,
                        int64_t now) {
  const std::optional<std::string> authorization = FirstHeader(req, "authorization");
  if (!authorization) return Refusal("AccessDenied", "Access Denied (the request is not signed)");
  std::string_view value = *authorization;
  if (value.substr(0, 3) == "AWS") {
    return Refusal("UnsupportedSignatureScheme",
                   "The S3-compatible signature (\"AWS AK:Signature\" or AWS4-HMAC-SHA256) is not "
                   "accepted by this store; sign with \"OBS AK:Signature\".");
  }
  if (value.substr(0, kScheme.size()) != kScheme) {
    return Refusal("AccessDenied", "the Authorization header is not \"OBS AK:Signature\"");
  }
  value.remove_prefix(kScheme.size());
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == value.size()) {
    return Refusal("AccessDenied", "the Authorization header is not \"OBS AK:Signature\"");
  }
  const std::string accessKey(value.substr(0, colon));
  const std::string_view signature = value.substr(colon + 1);
  const auto secret = config.credentials.find(accessKey);
  if (secret == config.credentials.end()) {
    return Refusal("InvalidAccessKeyId", "The access key Id you provided does not exist in our records.");
  }

  // The request time: x-obs-date when sent (Date is then not signed), else Date.
  std::optional<std::string> date = FirstHeader(req, "x-obs-date");
  const char* dateName = "x-obs-date";
  if (!date) {
    date = FirstHeader(req, "date");
    dateName = "Date";
  }
  if (!date) return Refusal("AccessDenied", "the request has neither an x-obs-date nor a Date header");
  const std::optional<int64_t> signedAt = ParseHttpDate(Trim(*date));
  if (!signedAt) {
    return Refusal("AccessDenied", std::string("the ") + dateName + " header is not an RFC 1123 GMT date");
  }
  if (*signedAt > now + config.maxSkewSeconds || *signedAt < now - config.maxSkewSeconds) {
    return Refusal("RequestTimeTooSkewed",
                   "The difference between the request time and the current time is too large.");
  }

  const std::optional<std::string> resource = ObsCanonicalResource(bucket, req.target);
  if (!resource) return Refusal("SignatureDoesNotMatch", "a signed sub-resource holds a malformed escape");
  const std::string stringToSign = ObsStringToSign(req, *resource);
  if (!ConstantTimeEquals(signature, ObsSignature(secret->second, stringToSign))) {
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
