// The minimal S3-protocol client of the S3, KS3, OSS, COS, OBS and TOS sources: HEAD
// of an object, GET of its ACL and GET of its bytes (whole or one range),
// signed and sent over the process's libcurl foundation. What differs between
// the stores that speak the protocol is data (S3Dialect): the signer, the
// header prefix, the addressing rule and the words used in texts.
//
// Thread-safe: a client holds only constant settings, a signer and pointers
// to the shared HTTP client and clock (which must outlive it); any number of
// tasks and part workers may use one client at once.
#ifndef TARN_MIG_WORKER_SOURCES_S3_CLIENT_H_
#define TARN_MIG_WORKER_SOURCES_S3_CLIENT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mig_worker/sources/read_rules.h"
#include "mig_worker/sources/signer.h"
#include "mig_worker/sources/xml.h"
#include "net/http_client.h"
#include "utils/clock.h"
#include "utils/status.h"
#include "ziv_sdk/ziv/body.h"

namespace tarn::mig_worker::sources {

// Where a request names the bucket.
enum class S3Addressing {
  // Virtual host ("bucket.endpoint/key"), or path style ("endpoint/bucket/key")
  // for an IP, localhost or ported endpoint, for a bucket name that cannot
  // be a host label, for a dotted bucket name over https (a wildcard
  // certificate covers one label) and for a client made with forcePathStyle;
  // S3Dialect::alwaysVirtualHost keeps virtual host always.
  kS3,
  // Virtual host, path style only for an IP endpoint, which cannot carry a
  // bucket label (OSS: a named endpoint, ported or not, is always virtual host).
  kVirtualHostUnlessIP,
  // The endpoint's host is the bucket's own address
  // ("bucket-appid.cos.region.myqcloud.com"): the host as it is, the path
  // "/" + key; the bucket argument is not used (COS).
  kEndpointIsBucket,
};

// How a store speaks the protocol.
struct S3Dialect {
  std::string name;          // "s3", "ks3", "oss", "cos": used in error texts
  std::string headerPrefix;  // "x-amz-", "x-kss-", "x-oss-", "x-cos-"
  // Virtual-host addressing even for IP, localhost and ported endpoints
  // (KS3 knows no path style). Read with S3Addressing::kS3 only.
  bool alwaysVirtualHost = false;
  // Encodes an object key for the request path ("/" kept).
  std::string (*encodeKey)(std::string_view key) = nullptr;
  S3Addressing addressing = S3Addressing::kS3;
  // The texts of GetObject: the words in front of a failed or refused read,
  // and whether a declared length that differs from the expected one is
  // named ("..., or content_length: %d") or only the body's size is.
  std::string readError = "get source object error";
  bool sizeTextNamesDeclared = true;
  // What the probe's decisions need of an answer (see
  // GetAnswerLacksDecisionHeaders): whether the store names every class,
  // STANDARD included, and the classes judged by their restore state.
  bool classAlwaysSent = false;
  std::vector<std::string> thawClasses;
};

// Whether a probe GET's answer lacks a header the probe's decisions need, so
// that a HEAD must give them: no storage-class header where the store always
// sends one, or where the listing (listedClass) names a class other than the
// standard one; or a class judged by its restore state without a restore
// header. Stores may send these on HEAD answers only.
bool GetAnswerLacksDecisionHeaders(const S3Dialect& dialect, const net::HeaderList& answer,
                                   std::string_view listedClass);

const S3Dialect& S3DialectAmazon();
const S3Dialect& S3DialectKs3();
// OSS: "x-oss-" headers, kVirtualHostUnlessIP, keys URI-encoded as S3 does,
// reads failing as "get source object body error: %s" with the two-number
// size text.
const S3Dialect& S3DialectOss();
// COS: "x-cos-" headers, kEndpointIsBucket, keys URI-encoded as S3 does.
const S3Dialect& S3DialectCos();

// An endpoint split into what the client needs: "https" unless the endpoint
// names its scheme, the host and the port as written ("" = the default; a
// port written that is the scheme's default, 443 or 80, is dropped too, so
// that the signed host is the Host header libcurl sends).
struct Endpoint {
  std::string scheme;
  std::string host;
  std::string port;

  // host[:port]
  std::string HostPort() const { return port.empty() ? host : host + ":" + port; }
};
Result<Endpoint> ParseEndpoint(std::string_view endpoint);

// Whether a bucket name can stand as the first label of a host name:
// 3 to 63 of a-z 0-9 . -, starting and ending with a letter or digit, no
// "..", not an IP address.
bool IsDNSCompatibleBucket(std::string_view bucket);

// What a HEAD answer says of an object. Absent values stay empty; a missing
// length is -1.
struct ObjectHead {
  int64_t contentLength = -1;
  std::string contentType;
  std::string contentMD5;  // "Content-MD5" as sent
  std::string cacheControl;
  std::string contentDisposition;
  std::string lastModified;  // as sent
  std::string storageClass;  // empty when the store sent none
  std::string restore;       // empty when the store sent none
  ObjectVersion version;
  std::map<std::string, std::string> userMeta;  // full header name -> value
};

// The head of an object as the headers of a HEAD answer give it, in the
// dialect's header prefix; contentLength is left -1 (callers parse
// "Content-Length" by their own rule).
ObjectHead ReadObjectHead(const S3Dialect& dialect, const net::HeaderList& headers);

// A declared length: a decimal integer of at least 0. Error: "Content-Length
// %q is not a decimal number".
Result<int64_t> ParseContentLength(std::string_view text);

class S3Client {
 public:
  // http and clock must outlive the client. forcePathStyle: every request
  // names the bucket in the path (S3Addressing::kS3 only).
  S3Client(const S3Dialect& dialect, Endpoint endpoint, std::unique_ptr<Signer> signer,
           net::Client& http, Clock& clock, bool forcePathStyle = false);
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  // A bad Content-Length is an error ("%s head object: bad Content-Length %q").
  Result<ObjectHead> HeadObject(const std::string& bucket, const std::string& key) const;
  // The headers of a 2xx HEAD answer; any other status (3xx included) is an
  // error with the store's text.
  Result<net::HeaderList> HeadObjectHeaders(const std::string& bucket,
                                            const std::string& key) const;

  // The probe that reads the object's start: a GET as the plan asks (the
  // whole object, or its first plan.rangeBytes bytes), whose answer gives
  // the headers a HEAD would (see HeadHeadersOfProbe) and, when it held the
  // whole object of at most plan.keepLimit bytes, those bytes (hashed as
  // they arrive, as a read's). A partial answer's body is read to its end
  // and dropped, so the connection is kept; a 200 too large to keep is left
  // unread. Any answer that is not a readable 2xx (an error status, a 416 of
  // an empty object, a redirect, a malformed Content-Range, no size) and a
  // transport failure before the headers fall back to HeadObjectHeaders,
  // whose outcome and texts stand. A body that breaks off after good
  // headers leaves the headers and no bytes.
  struct ProbeAnswer {
    net::HeaderList headers;
    std::optional<ziv::Body> body;
  };
  // An answer that lacks what the decisions need (GetAnswerLacksDecisionHeaders
  // with listedClass) is completed by a HEAD, whose headers then stand; the
  // probe's bytes are kept only when the HEAD names the same version.
  Result<ProbeAnswer> ProbeObjectHeaders(const std::string& bucket, const std::string& key,
                                         const ProbePlan& plan,
                                         std::string_view listedClass = {}) const;
  // The same parsed as HeadObject parses a HEAD; the kept bytes, if any, go
  // to *body.
  Result<ObjectHead> ProbeObject(const std::string& bucket, const std::string& key,
                                 const ProbePlan& plan, std::optional<ziv::Body>* body,
                                 std::string_view listedClass = {}) const;

  // The ACL answer: the status and the body (at most 1 MiB); a transport
  // failure or a 3xx is an error. Callers decide what a non-2xx means.
  Result<net::Response> GetObjectAclRaw(const std::string& bucket, const std::string& key) const;
  // The ACL document of a 2xx answer; any other status is an error with the
  // store's text.
  Result<std::string> GetObjectAclDocument(const std::string& bucket,
                                           const std::string& key) const;
  // The parsed ACL; any non-2xx is an error with the store's text.
  Result<AccessControlPolicy> GetObjectAcl(const std::string& bucket,
                                           const std::string& key) const;

  // The bytes of the object (range: first..last inclusive when given),
  // answered by the version pinned. The answer's status, range and version
  // are checked by the read rules as soon as its headers arrive, before a
  // byte of its body is taken; the body is kept only up to expected bytes.
  // Errors: "get source object error: %s" (the dialect's readError) for a
  // failed request or a refused answer, "init bodyStream error: %s" for a body
  // that broke off, the size text of checkBodySize for a declared length
  // that differs from expected, and a whole read whose bytes do not match
  // the CRC-64 its answer declares fails with kDigestMismatch (the caller
  // checks the Content-MD5 against the bytes it keeps: CheckWholeMD5). With
  // sink set, the body of a 2xx answer is
  // handed to it chunk by chunk as it arrives instead of being kept in the
  // response (an error answer's body is still kept, for its text).
  Result<net::Response> GetObject(
      const std::string& bucket, const std::string& key,
      std::optional<std::pair<int64_t, int64_t>> range, const ObjectVersion& pinned,
      int64_t expected, std::function<Status(std::string_view chunk)> sink = nullptr) const;

  // The request for bucket/key before signing (exposed for tests).
  SignRequest NewRequest(const std::string& method, const std::string& bucket,
                         const std::string& key) const;

 private:
  Result<net::Response> Send(SignRequest req, int64_t bodyLimit,
                             std::function<Status(const net::Response&)> onHeaders = nullptr,
                             std::function<Status(std::string_view)> sink = nullptr) const;
  Result<ObjectHead> ParseHead(const net::HeaderList& headers) const;
  Status AnswerError(const std::string& what, const net::Response& resp) const;

  const S3Dialect& dialect_;
  const Endpoint endpoint_;
  const std::unique_ptr<Signer> signer_;
  net::Client& http_;
  Clock& clock_;
  const bool forcePathStyle_;
};

}  // namespace tarn::mig_worker::sources

#endif  // TARN_MIG_WORKER_SOURCES_S3_CLIENT_H_
