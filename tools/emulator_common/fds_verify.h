// The FDS emulator's strict check of the "Galaxy-V2 AK:Signature" header
// signature: the string to sign is rebuilt from the request as it came off
// the wire (the path percent-decoded once, the x-xiaomi-* headers, the
// signed sub-resources it carries) and signed with the known secret; the
// request time (x-xiaomi-date, else Date) must be within the allowed skew.
// FDS addresses objects by path ("/bucket/key"), so the path alone names the
// bucket. Written from the published signing rules only.
//
// Thread-safe: no shared state.
#ifndef TARN_TOOLS_EMULATOR_COMMON_FDS_VERIFY_H_
#define TARN_TOOLS_EMULATOR_COMMON_FDS_VERIFY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "emulator_common/verify_common.h"

namespace tools_common {

struct FdsVerifyConfig {
  std::map<std::string, std::string> credentials;  // access key -> secret key
  int64_t maxSkewSeconds = 15 * 60;
};

// Accepts "Authorization: Galaxy-V2 AK:Signature" of a known access key
// whose signature covers req, with x-xiaomi-date or, when that is absent,
// Date (RFC 1123) within maxSkewSeconds of now (Unix seconds). Refusals
// (403): AccessDenied (no or malformed Authorization, no or malformed date),
// InvalidAccessKeyId, RequestTimeTooSkewed, SignatureDoesNotMatch (also for
// a malformed escape in the path or a signed sub-resource).
VerifyOutcome VerifyFds(const SignedRequest& req, const FdsVerifyConfig& config, int64_t now);

// The signing steps, public for the vendor's example and for test clients.

// Whether a query parameter is one of the sub-resources the signature
// covers: acl, quota, uploads, partNumber, uploadId, storageAccessToken,
// metadata (names compared exactly).
bool IsFdsSignedSubresource(std::string_view name);
// The raw path percent-decoded once, then '?' and the signed sub-resources of
// the raw query, sorted by name, written "k" (empty value) or "k=v" (value
// decoded once), joined with '&'. Nullopt on a malformed escape in the path
// or in a signed sub-resource.
std::optional<std::string> FdsCanonicalResource(std::string_view rawTarget);
// "VERB\nContent-MD5\nContent-Type\nDate\n" (the Date slot empty when
// x-xiaomi-date is sent) + the x-xiaomi-* headers (name lower-cased, values
// trimmed, repeats joined with ',', sorted, "name:value\n") + resource.
std::string FdsStringToSign(const SignedRequest& req, std::string_view resource);
// Base64 of HMAC-SHA1(secret, stringToSign).
std::string FdsSignature(std::string_view secret, std::string_view stringToSign);

}  // namespace tools_common

#endif  // TARN_TOOLS_EMULATOR_COMMON_FDS_VERIFY_H_
