// Request signing of the source stores: one interface, four families, each
// family's variants described by data (algorithm word, header prefix, key
// prefix, sub-resource list, resource encoding) rather than by copies:
//   - v4-style HMAC-SHA256: S3 ("AWS4-HMAC-SHA256"), TOS ("TOS4-HMAC-SHA256"),
//     OSS version 4 ("OSS4-HMAC-SHA256");
//   - header HMAC-SHA1: KS3 ("KSS"), OSS version 1 ("OSS"), OBS ("OBS"),
//     FDS ("Galaxy-V2");
//   - COS q-sign;
//   - Kodo: the private download address and the QBox / Qiniu authorizations.
//
// A signer is given the request exactly as it will go on the wire (the
// encoded path, the decoded query pairs, the headers) and the signing
// instant; it adds its date and authorization headers (or, for the Kodo
// download address, query parameters) to the request in place.
//
// Thread-safe: a signer holds only its credentials and settings and may sign
// for any number of threads at once. Secrets never appear in a returned error.
#ifndef TARN_MIG_WORKER_SOURCES_SIGNER_H_
#define TARN_MIG_WORKER_SOURCES_SIGNER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/status.h"

namespace tarn::mig_worker::sources {

struct Credentials {
  std::string accessKey;
  std::string secretKey;
};

// A request as it goes on the wire.
struct SignRequest {
  std::string method = "GET";
  std::string scheme = "https";
  // The Host header's value: host name, with ":port" when the port is not
  // the scheme's default.
  std::string host;
  // The bucket when the store takes it from the host name (virtual-host
  // addressing); empty with path-style addressing, where the path holds it.
  std::string bucket;
  // The path exactly as sent, percent-encoded ("/dir/a%20b.txt").
  std::string path = "/";
  // Query parameters, decoded, in the order sent. An empty value is sent bare
  // ("?acl").
  std::vector<std::pair<std::string, std::string>> query;
  // Header names as sent; a signer appends its own.
  std::vector<std::pair<std::string, std::string>> headers;

  // First value of a header, name matched without regard to case.
  std::string Header(std::string_view name) const;
  void SetHeader(std::string name, std::string value);
  // The query as sent: names and values URI-encoded ("/" too), "k" for an
  // empty value, joined with "&"; no leading "?".
  std::string QueryString() const;
  // scheme://host + path + ("?" + QueryString() when there is a query).
  std::string URL() const;
};

class Signer {
 public:
  virtual ~Signer() = default;
  // Signs req at nowUnix (UTC seconds): adds the date header and the
  // authorization (or the signed query parameters) to req.
  virtual Status Sign(SignRequest& req, int64_t nowUnix) const = 0;
};

// v4-style HMAC-SHA256 family. S3 sends "x-amz-date" and, unless the request
// carries one, "x-amz-content-sha256: UNSIGNED-PAYLOAD", and signs every
// header sent. TOS does the same with "x-tos-*" headers and computes the
// canonical URI on the decoded path re-encoded. OSS version 4 signs
// "/bucket/key" and only content-type, content-md5 and "x-oss-*" headers, and
// takes the region with or without its "oss-" prefix. An empty region means
// "us-east-1". A request signed again (a retry) is signed afresh: its old
// Authorization header is never signed.
std::unique_ptr<Signer> NewS3Signer(Credentials creds, std::string region);
std::unique_ptr<Signer> NewTosSigner(Credentials creds, std::string region);
std::unique_ptr<Signer> NewOssV4Signer(Credentials creds, std::string region);

// Header HMAC-SHA1 family: "Date" in RFC 1123 form with the weekday (OBS and
// FDS leave the date slot empty when their x-...-date header is sent), the
// canonical headers of the store's prefix, the resource "/bucket" + path
// (KS3, OBS: the path as sent; OSS version 1, FDS: decoded) with the store's
// signed sub-resources.
std::unique_ptr<Signer> NewKs3Signer(Credentials creds);
std::unique_ptr<Signer> NewOssV1Signer(Credentials creds);
std::unique_ptr<Signer> NewObsSigner(Credentials creds);
std::unique_ptr<Signer> NewFdsSigner(Credentials creds);

// COS q-sign with a key time of [now, now + keyTimeSeconds], signing the host
// and every query parameter.
std::unique_ptr<Signer> NewCosSigner(Credentials creds, int64_t keyTimeSeconds);

// Kodo: the private download address (adds "e" = now + ttlSeconds and then
// "token" = AK:sign as the last query parameters), and the management
// authorizations "QBox" and "Qiniu".
std::unique_ptr<Signer> NewKodoPrivateURLSigner(Credentials creds, int64_t ttlSeconds);
std::unique_ptr<Signer> NewKodoQBoxSigner(Credentials creds);
std::unique_ptr<Signer> NewKodoQiniuSigner(Credentials creds);

// The variant records and intermediate values of the families, for tests.
namespace detail {

// One v4-style HMAC-SHA256 scheme.
struct V4Variant {
  enum class CanonicalURI {
    kAsSent,           // the wire path as given (S3)
    kDecodedReencoded, // the path decoded, then URI-encoded keeping "/" (TOS)
    kBucketAndKey,     // "/bucket" + decoded path, URI-encoded keeping "/" (OSS)
  };
  enum class SignedHeaders {
    kHostAndAllSent,   // host and every header sent
    kContentAndStore,  // content-type, content-md5 and the store's prefix
  };
  std::string_view algorithm;          // "AWS4-HMAC-SHA256"
  std::string_view keyPrefix;          // "AWS4": prepended to the secret key
  std::string_view service;            // "s3"
  std::string_view terminator;         // "aws4_request"
  std::string_view dateHeader;         // "x-amz-date"
  std::string_view contentHashHeader;  // "x-amz-content-sha256"
  std::string_view storeHeaderPrefix;  // "x-oss-" (kContentAndStore only)
  CanonicalURI uri;
  SignedHeaders signedHeaders;
  bool bareEmptyQueryValue;  // "acl" instead of "acl=" in the canonical query
  // Authorization: "<algorithm> Credential=AK/<scope><sep><names
  // field>=<names><sep>Signature=<hex>", the names field omitted when the
  // names are empty and namesOptional is set.
  std::string_view authSeparator;  // ", " or ","
  std::string_view namesField;     // "SignedHeaders" or "AdditionalHeaders"
  bool namesOptional;
};
const V4Variant& S3Variant();
const V4Variant& TosVariant();
const V4Variant& OssV4Variant();

struct V4Parts {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;  // hex
  std::string authorization;
};
// Signs req as it is: its date header must be present; payloadHash is the
// last line of the canonical request. An empty region means "us-east-1".
Result<V4Parts> ComputeV4(const V4Variant& variant, const Credentials& creds,
                          std::string_view region, const SignRequest& req,
                          std::string_view payloadHash);

// One header HMAC-SHA1 scheme.
struct HeaderSha1Variant {
  std::string_view scheme;        // "KSS": "Authorization: KSS AK:sig"
  std::string_view headerPrefix;  // "x-kss-": the canonical headers
  // The store's own date header; when the request carries it no Date header
  // is added and the Date slot holds its value (dateFillsSlot) or is empty.
  std::string_view storeDateHeader;
  bool dateFillsSlot;
  // Signed sub-resources (query names), besides every "response-*".
  const std::vector<std::string_view>* subResources;
  bool signsResponseOverrides;  // every "response-*" parameter too
  bool decodedPath;             // the resource holds the path decoded, not as sent
};
const HeaderSha1Variant& Ks3Variant();
const HeaderSha1Variant& OssV1Variant();
const HeaderSha1Variant& ObsVariant();
const HeaderSha1Variant& FdsVariant();

// The string to sign of req as it is (its Date or store date header set).
Result<std::string> HeaderSha1StringToSign(const HeaderSha1Variant& variant,
                                           const SignRequest& req);

// COS: hex HMAC-SHA1(secret key, keyTime), the HttpString over the named
// headers (lower-case names) and every query parameter, and the signature.
std::string CosSignKey(std::string_view secretKey, std::string_view keyTime);
Result<std::string> CosHttpString(const SignRequest& req,
                                  const std::vector<std::string>& headerNames);
std::string CosSignature(std::string_view signKey, std::string_view keyTime,
                         std::string_view httpString);

// Kodo: URL-safe Base64 (padding kept) of HMAC-SHA1(secret key, text); the
// QBox and Qiniu signing texts of req with the given body.
std::string KodoSign(std::string_view secretKey, std::string_view text);
std::string QBoxSigningText(const SignRequest& req, std::string_view body);
std::string QiniuSigningText(const SignRequest& req, std::string_view body);

}  // namespace detail

}  // namespace tarn::mig_worker::sources

#endif  // TARN_MIG_WORKER_SOURCES_SIGNER_H_
