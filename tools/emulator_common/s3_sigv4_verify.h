// The S3 emulator's strict check of AWS Signature Version 4 in the
// Authorization header: the canonical request is rebuilt from the request
// as it came off the wire (the raw path, the raw query) and signed with the
// known secret; the date, the credential scope and the set of signed headers
// are checked as S3 does. Written from the published signing rules only.
//
// Thread-safe: no shared state.
#ifndef TARN_TOOLS_EMULATOR_COMMON_S3_SIGV4_VERIFY_H_
#define TARN_TOOLS_EMULATOR_COMMON_S3_SIGV4_VERIFY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator_common/verify_common.h"

namespace tools_common {

struct S3VerifyConfig {
  std::map<std::string, std::string> credentials;  // access key -> secret key
  std::string region = "us-east-1";
  int64_t maxSkewSeconds = 15 * 60;
};

// Accepts a request signed for service "s3" in config.region by a known
// access key, with x-amz-date within maxSkewSeconds of now (Unix seconds).
// Refusals (status 403 unless said): AccessDenied (no or malformed
// Authorization, scope other than <x-amz-date's date>/<region>/s3/aws4_request,
// a required or x-amz-* header left unsigned, no x-amz-content-sha256),
// InvalidAccessKeyId, RequestTimeTooSkewed, SignatureDoesNotMatch (also for
// a path not in the encoded form S3 signs), InvalidURI (400, a malformed
// escape in the query), XAmzContentSHA256Mismatch (400, a body that is not
// the one whose hash was sent).
VerifyOutcome VerifyS3SigV4(const SignedRequest& req, const S3VerifyConfig& config, int64_t now);

// The signing steps, public for the published vectors and for test clients.

// Every byte except A-Z a-z 0-9 - . _ ~ (and '/' when keepSlash) as %XX,
// upper-case hex.
std::string S3UriEncode(std::string_view bytes, bool keepSlash);
// The canonical URI of a raw path: the path exactly as sent, which S3 signs
// without normalising it or encoding it again. Nullopt when the path is not
// already in that encoded form (a raw byte that needs escaping, an escape of
// an unreserved byte or of '/', lower-case hex, a malformed escape).
std::optional<std::string> S3CanonicalUri(std::string_view rawPath);
// The canonical query of a raw query string: each name and value decoded
// once and URI-encoded, sorted, "k=" for an empty value, joined with '&'.
// Nullopt on a malformed escape.
std::optional<std::string> S3CanonicalQuery(std::string_view rawQuery);
// The canonical request of req for the given signed header names (lower
// case, sorted) and payload hash. False with a reason when the path is not
// in canonical form, the query is malformed or a signed header is missing.
bool S3CanonicalRequest(const SignedRequest& req, const std::vector<std::string>& signedHeaders,
                        std::string_view payloadHash, std::string* out, std::string* error);
// "AWS4-HMAC-SHA256\n<amzDate>\n<scope>\n<hex SHA-256 of canonicalRequest>".
std::string S3StringToSign(std::string_view amzDate, std::string_view scope,
                           std::string_view canonicalRequest);
// Hex HMAC-SHA256 of stringToSign under the key derived from the secret,
// the date (YYYYMMDD), the region and the service.
std::string S3Signature(std::string_view secret, std::string_view date, std::string_view region,
                        std::string_view service, std::string_view stringToSign);
// The Authorization value for req, which carries x-amz-date and
// x-amz-content-sha256; empty when the canonical request cannot be built.
std::string S3AuthorizationFor(const SignedRequest& req, const std::vector<std::string>& signedHeaders,
                               const std::string& accessKey, const std::string& secretKey,
                               const std::string& region);

}  // namespace tools_common

#endif  // TARN_TOOLS_EMULATOR_COMMON_S3_SIGV4_VERIFY_H_
