// The COS emulator's strict check of the Tencent COS "q-sign" signature in
// the Authorization header: the key time and sign time windows must contain
// the present, the headers of q-header-list must all be in the request, the
// parameters of q-url-param-list must be exactly those of the query, and the
// HttpString is rebuilt from the request as it came off the wire (the path
// percent-decoded, names and values URI-encoded, names lower-cased).
// Written from the published signing rules only.
//
// Thread-safe: no shared state.
#ifndef TARN_TOOLS_EMULATOR_COMMON_COS_VERIFY_H_
#define TARN_TOOLS_EMULATOR_COMMON_COS_VERIFY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator_common/verify_common.h"

namespace tools_common {

struct CosVerifyConfig {
  std::map<std::string, std::string> credentials;  // secret id -> secret key
  // Whether q-header-list must name "host", so that the signature binds
  // the bucket (named by the Host header).
  bool requireHost = true;
};

// Accepts "Authorization: q-sign-algorithm=sha1&q-ak=...&q-sign-time=...&
// q-key-time=...&q-header-list=...&q-url-param-list=...&q-signature=..." of
// a known secret id, whose windows contain now (Unix seconds). Refusals
// (403): AccessDenied (not signed, a malformed Authorization, another
// algorithm, an expired or malformed window, a listed header missing from
// the request, a query parameter left out of q-url-param-list, host not
// signed), InvalidAccessKeyId, RequestTimeTooSkewed (a window that starts
// in the future), SignatureDoesNotMatch; InvalidURI (400) for a malformed
// escape in the path or query.
VerifyOutcome VerifyCos(const SignedRequest& req, const CosVerifyConfig& config, int64_t now);

// The signing steps, public for the published vector and for test clients.

// Hex HMAC-SHA1(secret, keyTime): the text is the key of the signature.
std::string CosSignKey(std::string_view secret, std::string_view keyTime);
// The query's parameters as signed: each name and value decoded once and
// URI-encoded, the name lower-cased, sorted by name; *paramList gets the
// names joined with ';'. Nullopt on a malformed escape.
std::optional<std::string> CosHttpParameters(std::string_view rawQuery, std::string* paramList);
// The named headers (lower case) as signed: "name=URI-encode(value)" sorted
// by name, joined with '&'; nullopt when one is not in the request.
std::optional<std::string> CosHttpHeaders(const SignedRequest& req, const std::vector<std::string>& names);
// "lower(method)\n<decodedPath>\n<parameters>\n<headers>\n".
std::string CosHttpString(std::string_view method, std::string_view decodedPath, std::string_view parameters,
                          std::string_view headers);
// "sha1\n<signTime>\n<hex SHA-1 of httpString>\n".
std::string CosStringToSign(std::string_view signTime, std::string_view httpString);
// Hex HMAC-SHA1(signKey, stringToSign).
std::string CosSignature(std::string_view signKey, std::string_view stringToSign);
// The Authorization value for req, signing every query parameter and the
// named headers (lower case) with the key time "start;end" (also the sign
// time); empty when the request cannot be signed.
std::string CosAuthorizationFor(const SignedRequest& req, const std::vector<std::string>& headerNames,
                                const std::string& secretId, const std::string& secretKey,
                                const std::string& keyTime);

}  // namespace tools_common

#endif  // TARN_TOOLS_EMULATOR_COMMON_COS_VERIFY_H_
