// The Kodo emulator's strict checks of Qiniu's two kinds of signed request:
//   - management requests (stat) with "Authorization: QBox AK:sign" or
//     "Authorization: Qiniu AK:sign", the signing text rebuilt from the
//     request as it came off the wire;
//   - private downloads, "GET <path>?e=<deadline>&token=AK:sign", the token
//     recomputed over the address as received (scheme, Host header, raw
//     target before "&token=") and the deadline not yet past.
// sign = URL-safe Base64 (padding kept) of HMAC-SHA1(secret key, text).
// Written from the published signing rules only.
//
// Thread-safe: no shared state.
#ifndef TARN_TOOLS_EMULATOR_COMMON_KODO_VERIFY_H_
#define TARN_TOOLS_EMULATOR_COMMON_KODO_VERIFY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "emulator_common/verify_common.h"

namespace tools_common {

struct KodoVerifyConfig {
  std::map<std::string, std::string> credentials;  // access key -> secret key
};

// Refusal codes of the Kodo checks (VerifyOutcome::code); every refusal has
// status 401 except kKodoBadRequest (400).
inline constexpr const char* kKodoUnsigned = "Unsigned";
inline constexpr const char* kKodoMalformed = "MalformedAuthorization";
inline constexpr const char* kKodoUnknownKey = "UnknownAccessKey";
inline constexpr const char* kKodoMismatch = "SignatureMismatch";
inline constexpr const char* kKodoSkewed = "DateSkewed";
inline constexpr const char* kKodoExpired = "TokenExpired";
inline constexpr const char* kKodoBadRequest = "BadRequest";

// Accepts a management request signed "QBox" or "Qiniu" by a known key. The
// "Qiniu" text's Host line is the Host header as received; when that header
// names a port, the same text with the port written twice
// ("host:port:port") is accepted as well, which is what the vendor's own
// client signs for a non-default port. An "X-Qiniu-Date" header
// (YYYYMMDDTHHMMSSZ), when sent, is signed by the "Qiniu" form and must lie
// within 15 minutes of now; a repeated X-Qiniu-* header is refused.
VerifyOutcome VerifyKodoManagement(const SignedRequest& req, const KodoVerifyConfig& config,
                                   int64_t now);

// Accepts a private download: the query is exactly "e=<decimal deadline>"
// then "token=AK:sign" (400 for any other parameter), the deadline is not
// before now, and sign is that of scheme + "://" + Host + the raw target up
// to "&token=".
VerifyOutcome VerifyKodoDownload(const SignedRequest& req, std::string_view scheme,
                                 const KodoVerifyConfig& config, int64_t now);

// The signing steps, public for the published vectors and for test clients.

// URL-safe Base64 (padding kept) of HMAC-SHA1(secret, text).
std::string KodoSign(std::string_view secret, std::string_view text);
// URL-safe Base64 with or without padding; nullopt on any other character.
std::optional<std::string> KodoUrlSafeBase64Decode(std::string_view text);
// The bucket and key of an EncodedEntryURI (URL-safe Base64 of
// "bucket:key"); nullopt when it does not decode or holds no ':'.
std::optional<std::pair<std::string, std::string>> KodoDecodeEntry(std::string_view encoded);
// QBox: the raw target ("path[?query]") + "\n", plus the body when the
// content type is application/x-www-form-urlencoded.
std::string KodoQBoxSigningText(const SignedRequest& req);
// Qiniu: "METHOD target\nHost: <host>" + "\nContent-Type: <ct>" when sent +
// "\nX-Qiniu-<Name>: v" per X-Qiniu-* header (canonical names, sorted) +
// "\n\n" + the body when there is one and the content type is not
// application/octet-stream.
std::string KodoQiniuSigningText(const SignedRequest& req, std::string_view host);
// A private download address: url + ("?" or "&") + "e=<deadline>", then
// "&token=AK:sign" over that.
std::string KodoPrivateURL(std::string_view url, std::string_view accessKey,
                           std::string_view secretKey, int64_t deadline);

}  // namespace tools_common

#endif  // TARN_TOOLS_EMULATOR_COMMON_KODO_VERIFY_H_
