// TOS4-HMAC-SHA256 check of the TOS emulator (see tos_verify.h).
#include "emulator_common/tos_verify.h"

#include "emulator_common/s3_sigv4_verify.h"
#include "emulator_common/sigv4_family.h"

namespace tools_common {

// Each function here binds one step of the shared Signature Version 4 code to the variant `kTos4`,
// so no signing logic is repeated. The URI step alone has its own body: decoding before encoding
// gives one canonical form however the client escaped the path.
std::optional<std::string> TosCanonicalUri(std::string_view rawPath) {
  // Checked on the raw text, before decoding: "%2Fa" is refused although it would decode to "/a".
  if (rawPath.empty() || rawPath[0] != '/') return std::nullopt;
  const std::optional<std::string> decoded = DecodePercent(rawPath);
  if (!decoded) return std::nullopt;
  return S3UriEncode(*decoded, true);
}

bool TosCanonicalRequest(const SignedRequest& req, const std::vector<std::string>& signedHeaders,
                         std::string_view payloadHash, std::string* out, std::string* error) {
  return SigV4CanonicalRequest(kTos4, req, signedHeaders, payloadHash, out, error);
}

std::string TosStringToSign(std::string_view tosDate, std::string_view scope,
                            std::string_view canonicalRequest) {
  return SigV4StringToSign(kTos4, tosDate, scope, canonicalRequest);
}

std::string TosSignature(std::string_view secret, std::string_view date, std::string_view region,
                         std::string_view stringToSign) {
  // The shared function takes the service apart from the variant, so it is passed explicitly to
  // keep the derived key in the TOS scope.
  return SigV4Signature(kTos4, secret, date, region, kTos4.service, stringToSign);
}

std::string TosAuthorizationFor(const SignedRequest& req, const std::vector<std::string>& signedHeaders,
                                const std::string& accessKey, const std::string& secretKey,
                                const std::string& region) {
  return SigV4AuthorizationFor(kTos4, req, signedHeaders, accessKey, secretKey, region);
}

VerifyOutcome VerifyTos(const SignedRequest& req, const TosVerifyConfig& config, int64_t now) {
  // `now` comes from the caller, so a test can fix the clock.
  return VerifySigV4(kTos4, req, config.credentials, config.region, config.maxSkewSeconds, now);
}

}  // namespace tools_common
