// The OBS emulator's strict check of the "OBS AK:Signature" header
// signature: the string to sign is rebuilt from the request as it came off
// the wire (the path exactly as sent, the x-obs-* headers, the signed
// sub-resources it carries) and signed with the known secret; the request
// time (x-obs-date, else Date) must be within the allowed skew. The
// S3-compatible forms ("AWS AK:Signature", AWS4-HMAC-SHA256) that the store
// also speaks are refused: they are not the store's own scheme. Written from
// the published signing rules only.
//
// Thread-safe: no shared state.
#ifndef TARN_TOOLS_EMULATOR_COMMON_OBS_VERIFY_H_
#define TARN_TOOLS_EMULATOR_COMMON_OBS_VERIFY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "emulator_common/verify_common.h"

namespace tools_common {

struct ObsVerifyConfig {
  std::map<std::string, std::string> credentials;  // access key -> secret key
  int64_t maxSkewSeconds = 15 * 60;
};

// Accepts "Authorization: OBS AK:Signature" of a known access key whose
// signature covers req for `bucket` (named by the Host header; empty for
// the service), with x-obs-date or, when that is absent, Date (RFC 1123)
// within maxSkewSeconds of now (Unix seconds). Refusals (403):
// UnsupportedSignatureScheme (an "AWS ..." or "AWS4-HMAC-SHA256 ..."
// Authorization), AccessDenied (no or malformed Authorization, no or
// malformed date), InvalidAccessKeyId, RequestTimeTooSkewed,
// SignatureDoesNotMatch.
VerifyOutcome VerifyObs(const SignedRequest& req, std::string_view bucket, const ObsVerifyConfig& config,
                        int64_t now);

// The signing steps, public for the published vector and for test clients.

// Whether a query parameter is a sub-resource that the signature covers.
bool IsObsSignedSubresource(std::string_view name);
// "/bucket" + the raw path as sent ("/" alone for the service), then '?'
// and the signed sub-resources of the raw query, sorted by name, written
// "k" (empty value) or "k=v" (value decoded once), joined with '&'.
// Nullopt on a malformed escape in a signed sub-resource.
std::optional<std::string> ObsCanonicalResource(std::string_view bucket, std::string_view rawTarget);
// "VERB\nContent-MD5\nContent-Type\nDate\n" (the Date slot empty when
// x-obs-date is sent) + the x-obs-* headers (name lower-cased, values
// trimmed, repeats joined with ',', sorted, "name:value\n") + resource.
std::string ObsStringToSign(const SignedRequest& req, std::string_view resource);
// Base64 of HMAC-SHA1(secret, stringToSign).
std::string ObsSignature(std::string_view secret, std::string_view stringToSign);

}  // namespace tools_common

#endif  // TARN_TOOLS_EMULATOR_COMMON_OBS_VERIFY_H_
