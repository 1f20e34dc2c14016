// The KS3 emulator's strict check of the "KSS" header signature (version
// 2): the string to sign is rebuilt from the request as it came off the
// wire (the path exactly as sent, the signed sub-resources it carries) and
// signed with the known secret; the Date must be within the allowed skew.
// Written from the published signing rules only.
//
// Thread-safe: no shared state.
#ifndef TARN_TOOLS_EMULATOR_COMMON_KS3_VERIFY_H_
#define TARN_TOOLS_EMULATOR_COMMON_KS3_VERIFY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "emulator_common/verify_common.h"

namespace tools_common {

struct Ks3VerifyConfig {
  std::map<std::string, std::string> credentials;  // access key -> secret key
  int64_t maxSkewSeconds = 15 * 60;
};

// Accepts "Authorization: KSS AK:Signature" of a known access key whose
// signature covers req for `bucket` (named by the Host header; empty for
// the service), with a Date (RFC 1123) within maxSkewSeconds of now (Unix
// seconds). Refusals (403): AccessDenied (no or malformed Authorization, no
// or malformed Date), InvalidAccessKeyId, RequestTimeTooSkewed,
// SignatureDoesNotMatch.
VerifyOutcome VerifyKs3(const SignedRequest& req, std::string_view bucket,
                        const Ks3VerifyConfig& config, int64_t now);

// The signing steps, public for the published vector and for test clients.

// Whether a query parameter is a sub-resource that the signature covers.
bool IsKs3SignedSubresource(std::string_view name);
// "/bucket" + the raw path as sent ("/" alone for the service), then '?'
// and the signed sub-resources of the raw query, sorted by name, written
// "k" (empty value) or "k=v" (value decoded once), joined with '&'.
// Nullopt on a malformed escape in a signed sub-resource.
std::optional<std::string> Ks3CanonicalResource(std::string_view bucket, std::string_view rawTarget);
// "VERB\nContent-MD5\nContent-Type\nDate\n" + the x-kss-* headers (name
// lower-cased, first value, sorted, "name:value\n") + resource.
std::string Ks3StringToSign(const SignedRequest& req, std::string_view resource);
// Base64 of HMAC-SHA1(secret, stringToSign).
std::string Ks3Signature(std::string_view secret, std::string_view stringToSign);

}  // namespace tools_common

#endif  // TARN_TOOLS_EMULATOR_COMMON_KS3_VERIFY_H_
