// The KS3 and OBS header signatures (see header_sig_family.h).
#include "emulator_common/header_sig_family.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "emulator_common/ks3_verify.h"
#include "emulator_common/obs_verify.h"

namespace tools_common {

// With no dateHeader, Date is the only source of the request time, and an x-kss- header sent twice
// is signed with its first value. decodedPath keeps its default, so the path is signed as sent.
const HeaderSigVariant kKs3HeaderSig = {
    .scheme = "KSS",
    .headerPrefix = "x-kss-",
    .isSubresource = &IsKs3SignedSubresource,
    .dateHeader = "",
    .trimAndJoinValues = false,
    .refuseS3Schemes = false,
};

// x-obs-date, when sent, takes the place of Date; the path is signed as sent, escapes included.
const HeaderSigVariant kObsHeaderSig = {
    .scheme = "OBS",
    .headerPrefix = "x-obs-",
    .isSubresource = &IsObsSignedSubresource,
    .dateHeader = "x-obs-date",
    .trimAndJoinValues = true,
    .refuseS3Schemes = true,
};

// Bucket "b" with path "/k" gives "/b/k", and an empty path gives "/b/". An empty bucket adds
// nothing, for targets whose path already names it.
std::optional<std::string> HeaderSigCanonicalResource(const HeaderSigVariant& v, std::string_view bucket,
                                                      std::string_view rawTarget) {
  const auto [path, query] = SplitTarget(rawTarget);
  // The filter keeps the sub-resources the variant signs; other query parameters do not reach the
  // resource.
  auto signedParams = DecodedQuery(query, v.isSubresource);
  if (!signedParams) return std::nullopt;
  std::string resource;
  if (!bucket.empty()) resource.assign("/").append(bucket);
  if (path.empty()) {
    resource += "/";
  } else if (v.decodedPath) {
    const std::optional<std::string> decoded = DecodePercent(path);
    if (!decoded) return std::nullopt;
    resource += *decoded;
  } else {
    resource += path;
  }
  AppendSubresources(std::move(*signedParams), &resource);
  return resource;
}

std::string HeaderSigStringToSign(const HeaderSigVariant& v, const SignedRequest& req,
                                  std::string_view resource) {
  // The first four lines are written even when their header is absent, so a GET without content
  // headers starts "GET\n\n\n". The resource ends the text without a newline.
  std::string out = req.method + "\n";
  out += FirstHeader(req, "content-md5").value_or("") + "\n";
  out += FirstHeader(req, "content-type").value_or("") + "\n";
  // The date headers of OBS and FDS start with their headerPrefix, so such a date is still signed
  // below among the store's headers; only the Date slot goes empty.
  const bool ownDate = !v.dateHeader.empty() && FirstHeader(req, v.dateHeader).has_value();
  out += (ownDate ? std::string() : FirstHeader(req, "date").value_or("")) + "\n";
  // The store's headers: one line per name, sorted.
  std::vector<std::pair<std::string, std::string>> own;
  for (const auto& [k, value] : req.headers) {
    std::string name = AsciiLower(k);
    if (name.rfind(v.headerPrefix, 0) != 0) continue;
    // Names are compared after lower-casing, so repeats in different case meet. Values "a" and " b
    // " become "a,b" when trimAndJoinValues is set; otherwise the first value stays and later ones
    // are skipped.
    auto seen = std::find_if(own.begin(), own.end(), [&name](const auto& p) { return p.first == name; });
    if (seen == own.end()) {
      own.emplace_back(std::move(name), v.trimAndJoinValues ? std::string(TrimBlanks(value)) : value);
    } else if (v.trimAndJoinValues) {
      seen->second += "," + std::string(TrimBlanks(value));
    }
  }
  std::sort(own.begin(), own.end());
  for (const auto& [k, value] : own) out += k + ":" + value + "\n";
  out += resource;
  return out;
}

std::string HeaderSigSignature(std::string_view secret, std::string_view stringToSign) {
  return Base64Encode(HmacSha1(secret, stringToSign));
}

// Checks the header's form, then the key, the date and last the signature, so an unknown key is
// reported before a bad date.
VerifyOutcome VerifyHeaderSig(const HeaderSigVariant& v, const SignedRequest& req, std::string_view bucket,
                              const std::map<std::string, std::string>& credentials,
                              int64_t maxSkewSeconds, int64_t now) {
  const std::optional<std::string> authorization = FirstHeader(req, "authorization");
  if (!authorization) return Refusal("AccessDenied", "Access Denied (the request is not signed)");
  // value and signature are views into *authorization, which must stay alive and unchanged until
  // the comparison at the end.
  std::string_view value = *authorization;
  if (v.refuseS3Schemes && value.substr(0, 3) == "AWS") {
    return Refusal("UnsupportedSignatureScheme",
                   "The S3-compatible signature (\"AWS AK:Signature\" or AWS4-HMAC-SHA256) is not "
                   "accepted by this store; sign with \"" + std::string(v.scheme) + " AK:Signature\".");
  }
  const std::string malformed =
      "the Authorization header is not \"" + std::string(v.scheme) + " AK:Signature\"";
  // The scheme must match in case and be followed by a space. From "OBS AK:sig" four characters
  // are removed, leaving "AK:sig" with the colon at 2; an empty key or signature is refused.
  if (value.substr(0, v.scheme.size()) != v.scheme || value.substr(v.scheme.size(), 1) != " ") {
    return Refusal("AccessDenied", malformed);
  }
  value.remove_prefix(v.scheme.size() + 1);
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == value.size()) {
    return Refusal("AccessDenied", malformed);
  }
  const std::string accessKey(value.substr(0, colon));
  const std::string_view signature = value.substr(colon + 1);
  const auto secret = credentials.find(accessKey);
  if (secret == credentials.end()) {
    return Refusal("InvalidAccessKeyId", "The access key Id you provided does not exist in our records.");
  }

  // The request time: the store's date header when sent, else Date.
  std::optional<std::string> date;
  std::string dateName(v.dateHeader);
  if (!v.dateHeader.empty()) date = FirstHeader(req, v.dateHeader);
  // Date is the fallback only when the store's header is absent; one that is present but malformed
  // is refused below. This matches the choice of the Date slot in HeaderSigStringToSign.
  if (!date) {
    date = FirstHeader(req, "date");
    dateName = "Date";
  }
  if (!date) {
    return Refusal("AccessDenied", v.dateHeader.empty() ? std::string("the request has no Date header")
                                                        : "the request has neither an " +
                                                              std::string(v.dateHeader) +
                                                              " nor a Date header");
  }
  const std::optional<int64_t> signedAt =
      ParseHttpDate(v.trimAndJoinValues ? TrimBlanks(*date) : std::string_view(*date));
  if (!signedAt) return Refusal("AccessDenied", "the " + dateName + " header is not an RFC 1123 GMT date");
  if (Skewed(*signedAt, now, maxSkewSeconds)) return TimeTooSkewed();

  const std::optional<std::string> resource = HeaderSigCanonicalResource(v, bucket, req.target);
  if (!resource) return Refusal("SignatureDoesNotMatch", "the resource holds a malformed escape");
  const std::string stringToSign = HeaderSigStringToSign(v, req, *resource);
  if (!ConstantTimeEquals(signature, HeaderSigSignature(secret->second, stringToSign))) {
    VerifyOutcome o = SignatureMismatch();
    o.stringToSign = stringToSign;
    return o;
  }
  return Accepted(accessKey);
}

}  // namespace tools_common
