// The Signature Version 4 family shared by the S3 and TOS verifiers: one
// implementation of the canonical request, the string to sign, the key
// derivation and the header check, driven by the words and rules in which
// the stores' variants differ. Internal to the verifiers; callers use
// s3_sigv4_verify.h and tos_verify.h.
//
// Thread-safe: no shared state.
#ifndef TARN_TOOLS_EMULATOR_COMMON_SIGV4_FAMILY_H_
#define TARN_TOOLS_EMULATOR_COMMON_SIGV4_FAMILY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator_common/verify_common.h"

namespace tools_common {

struct SigV4Variant {
  std::string_view algorithm;      // "AWS4-HMAC-SHA256"
  std::string_view service;        // "s3"
  std::string_view terminator;     // "aws4_request"
  std::string_view keyPrefix;      // put before the secret in the first key step: "AWS4"
  std::string_view headerPrefix;   // every header with it must be signed: "x-amz-"
  std::string_view dateHeader;     // "x-amz-date"
  std::string_view payloadHeader;  // "x-amz-content-sha256"
  // Without the payload header the request is refused (else the body's
  // hash is signed).
  bool payloadHeaderRequired;
  std::string_view digestMismatchCode;  // a payload hash that is not the body's
  std::string_view unknownKeyMessage;
  // Signed besides host.
  std::string_view requiredSignedHeader;
  // The canonical URI of a raw path; nullopt when the path cannot be signed.
  std::optional<std::string> (*canonicalUri)(std::string_view rawPath);
  // Why canonicalUri refused a path.
  std::string_view pathError;
  // A path canonicalUri refuses is an InvalidURI (400) rather than a
  // signature mismatch.
  bool badPathIsInvalidUri;
};

// "<algorithm>\n<date>\n<scope>\n<hex SHA-256 of canonicalRequest>".
std::string Hmac4StringToSign(std::string_view algorithm, std::string_view date, std::string_view scope,
                              std::string_view canonicalRequest);
// Hex HMAC-SHA256 of stringToSign under the key derived from keyPrefix +
// secret, the date (YYYYMMDD), the region, the service and the terminator.
std::string Hmac4Signature(std::string_view keyPrefix, std::string_view secret, std::string_view date,
                           std::string_view region, std::string_view service, std::string_view terminator,
                           std::string_view stringToSign);

extern const SigV4Variant kS3SigV4;
extern const SigV4Variant kTos4;

// The payload hash as the variant takes it; nullopt when the required
// payload header is missing.
std::optional<std::string> SigV4PayloadHash(const SigV4Variant& v, const SignedRequest& req);
bool SigV4CanonicalRequest(const SigV4Variant& v, const SignedRequest& req,
                           const std::vector<std::string>& signedHeaders, std::string_view payloadHash,
                           std::string* out, std::string* error);
std::string SigV4StringToSign(const SigV4Variant& v, std::string_view date, std::string_view scope,
                              std::string_view canonicalRequest);
std::string SigV4Signature(const SigV4Variant& v, std::string_view secret, std::string_view date,
                           std::string_view region, std::string_view service,
                           std::string_view stringToSign);
std::string SigV4AuthorizationFor(const SigV4Variant& v, const SignedRequest& req,
                                  const std::vector<std::string>& signedHeaders,
                                  const std::string& accessKey, const std::string& secretKey,
                                  const std::string& region);
VerifyOutcome VerifySigV4(const SigV4Variant& v, const SignedRequest& req,
                          const std::map<std::string, std::string>& credentials,
                          const std::string& region, int64_t maxSkewSeconds, int64_t now);

}  // namespace tools_common

#endif  // TARN_TOOLS_EMULATOR_COMMON_SIGV4_FAMILY_H_
