// The OSS emulator's strict check of the two Aliyun OSS header signatures:
// version 1 ("OSS AK:Signature", HMAC-SHA1 over the verb, the content
// headers, the date, the x-oss-* headers and "/bucket/key" with the key as
// is) and version 4 ("OSS4-HMAC-SHA256", a canonical request over the
// URI-encoded "/bucket/key", the whole query, content-type, content-md5,
// every x-oss-* header and the additional headers, signed with a key
// derived from the secret, the date and the region). Both are rebuilt from
// the request as it came off the wire; the date must be within the allowed
// skew. Written from the published signing rules only.
//
// Thread-safe: no shared state.
#ifndef TARN_TOOLS_EMULATOR_COMMON_OSS_VERIFY_H_
#define TARN_TOOLS_EMULATOR_COMMON_OSS_VERIFY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator_common/verify_common.h"

namespace tools_common {

struct OssVerifyConfig {
  std::map<std::string, std::string> credentials;  // access key -> secret key
  std::string region = "cn-hangzhou";               // version 4 scope, without "oss-"
  int64_t maxSkewSeconds = 15 * 60;
};

// Accepts a request for `bucket` (named by the Host header; the object key
// is the raw request path without its leading '/') signed by a known access
// key in either version. Refusals (status 403 unless said):
// AccessDenied (not signed, another scheme, a malformed Authorization or
// date, a wrong scope date, region or service, no x-oss-content-sha256, an
// additional header that is not in the request), InvalidAccessKeyId,
// RequestTimeTooSkewed, SignatureDoesNotMatch, InvalidURI (400, a malformed
// escape in the path or query), InvalidArgument (400,
// x-oss-content-sha256 that is not the body's hash).
VerifyOutcome VerifyOss(const SignedRequest& req, std::string_view bucket, const OssVerifyConfig& config,
                        int64_t now);

// The signing steps, public for the published vectors and for test clients.

// Version 1: whether a query parameter is a sub-resource that the
// signature covers (acl, uploads, versionId, x-oss-process, response-*, ...).
bool IsOssSignedSubresource(std::string_view name);
// "/bucket" + the path decoded once ("/bucket/dir/a b.txt"; "/" alone for
// the service), then '?' and the signed sub-resources of the raw query,
// sorted, written "k" (empty value) or "k=v" (value decoded), joined with
// '&'. Nullopt on a malformed escape.
std::optional<std::string> OssV1CanonicalResource(std::string_view bucket, std::string_view rawTarget);
// "VERB\nContent-MD5\nContent-Type\nDate\n" + the x-oss-* headers (name
// lower-cased, value trimmed, sorted, "name:value\n") + resource. The Date
// slot holds the Date header, or x-oss-date when no Date was sent.
std::string OssV1StringToSign(const SignedRequest& req, std::string_view resource);
// Base64 of HMAC-SHA1(secret, stringToSign).
std::string OssV1Signature(std::string_view secret, std::string_view stringToSign);

// Version 4: URI-encode("/bucket/" + the path decoded once), keeping '/'.
// Nullopt on a malformed escape.
std::optional<std::string> OssV4CanonicalUri(std::string_view bucket, std::string_view rawPath);
// Each name and value decoded once and URI-encoded, sorted, written "k"
// for an empty value and "k=v" otherwise, joined with '&'. Nullopt on a
// malformed escape.
std::optional<std::string> OssV4CanonicalQuery(std::string_view rawQuery);
// The canonical request of req for `bucket` with the given additional
// header names (lower case, sorted). False with a reason when the path or
// query is malformed or an additional header is missing.
bool OssV4CanonicalRequest(const SignedRequest& req, std::string_view bucket,
                           const std::vector<std::string>& additionalHeaders, std::string* out,
                           std::string* error);
// "OSS4-HMAC-SHA256\n<ossDate>\n<scope>\n<hex SHA-256 of canonicalRequest>".
std::string OssV4StringToSign(std::string_view ossDate, std::string_view scope,
                              std::string_view canonicalRequest);
// Hex HMAC-SHA256 of stringToSign under the key derived from
// "aliyun_v4" + secret, the date (YYYYMMDD), the region, "oss" and
// "aliyun_v4_request".
std::string OssV4Signature(std::string_view secret, std::string_view date, std::string_view region,
                           std::string_view stringToSign);
// The version 4 Authorization value for req (which carries x-oss-date and
// x-oss-content-sha256); empty when the canonical request cannot be built.
std::string OssV4AuthorizationFor(const SignedRequest& req, std::string_view bucket,
                                  const std::vector<std::string>& additionalHeaders,
                                  const std::string& accessKey, const std::string& secretKey,
                                  const std::string& region);

}  // namespace tools_common

#endif  // TARN_TOOLS_EMULATOR_COMMON_OSS_VERIFY_H_
