// The TOS emulator's strict check of TOS4-HMAC-SHA256 in the Authorization
// header, the store's variant of Signature Version 4: the canonical request
// is rebuilt from the request as it came off the wire (the path decoded and
// encoded again, so that a "%2F" sent signs as "/"; the raw query decoded
// and encoded again) and signed with the known secret under the scope
// <date>/<region>/tos/request; the date, the scope and the set of signed
// headers are checked as the store does. Written from the published signing
// rules only; the steps it shares with Signature Version 4 come from
// s3_sigv4_verify.
//
// Thread-safe: no shared state.
#ifndef TARN_TOOLS_EMULATOR_COMMON_TOS_VERIFY_H_
#define TARN_TOOLS_EMULATOR_COMMON_TOS_VERIFY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator_common/verify_common.h"

namespace tools_common {

struct TosVerifyConfig {
  std::map<std::string, std::string> credentials;  // access key -> secret key
  std::string region = "cn-beijing";
  int64_t maxSkewSeconds = 15 * 60;
};

// Accepts a request signed for config.region by a known access key, with
// x-tos-date (YYYYMMDDTHHMMSSZ) within maxSkewSeconds of now (Unix
// seconds). The payload hash is x-tos-content-sha256 when sent (the body's
// hex SHA-256 or UNSIGNED-PAYLOAD), else the hash of the body. Refusals
// (status 403 unless said): AccessDenied (no or malformed Authorization, a
// scope other than <x-tos-date's date>/<region>/tos/request, host, x-tos-date
// or any x-tos-* header sent left unsigned), InvalidAccessKeyId,
// RequestTimeTooSkewed, SignatureDoesNotMatch, InvalidURI (400, a malformed
// escape in the path or the query), BadDigest (400, a body that is not the
// one whose hash was sent).
VerifyOutcome VerifyTos(const SignedRequest& req, const TosVerifyConfig& config, int64_t now);

// The signing steps, public for the published vector and for test clients.

// The canonical URI of a raw path: decoded once and URI-encoded again with
// '/' kept ("/a%2Fb%20c" -> "/a/b%20c"). Nullopt on a malformed escape or a
// path that does not start with '/'.
std::optional<std::string> TosCanonicalUri(std::string_view rawPath);
// The canonical request of req for the given signed header names (lower
// case, sorted) and payload hash. False with a reason when the path or the
// query is malformed or a signed header is missing.
bool TosCanonicalRequest(const SignedRequest& req, const std::vector<std::string>& signedHeaders,
                         std::string_view payloadHash, std::string* out, std::string* error);
// "TOS4-HMAC-SHA256\n<tosDate>\n<scope>\n<hex SHA-256 of canonicalRequest>".
std::string TosStringToSign(std::string_view tosDate, std::string_view scope,
                            std::string_view canonicalRequest);
// Hex HMAC-SHA256 of stringToSign under the key derived from the secret
// (no prefix), the date (YYYYMMDD), the region, "tos" and "request".
std::string TosSignature(std::string_view secret, std::string_view date, std::string_view region,
                         std::string_view stringToSign);
// The Authorization value for req, which carries x-tos-date; the payload
// hash as VerifyTos takes it. Empty when the canonical request cannot be
// built.
std::string TosAuthorizationFor(const SignedRequest& req, const std::vector<std::string>& signedHeaders,
                                const std::string& accessKey, const std::string& secretKey,
                                const std::string& region);

}  // namespace tools_common

#endif  // TARN_TOOLS_EMULATOR_COMMON_TOS_VERIFY_H_
