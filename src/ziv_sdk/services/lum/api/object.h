// LUM object operations: single PUT, the four steps of a multipart upload,
// HEAD, GET (whole or a range) and GET of the access-control list, with their
// argument and result records. Every validation runs before anything is sent.
//
// Success is only the status each operation documents: 200 for the PUTs, the
// multipart initiation, part and completion, the HEAD and the ACL; 200 or 206
// for a GET; 204 or 200 for the abort. Any other answer below 400 (a
// redirect above all, which is never followed) is an error "unexpected http
// status: %d". Every answer's body is bounded: kAnswerBodyLimit for the
// store's short answers, kAclBodyLimit for an access-control list, the
// caller's limit (or the range's length) for a GET; error bodies are read up
// to 64 KiB.
//
// Thread-safe: the operations keep no state; several may run at once on one
// client.
#ifndef TARN_ZIV_SDK_SERVICES_LUM_API_OBJECT_H_
#define TARN_ZIV_SDK_SERVICES_LUM_API_OBJECT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ziv_sdk/ziv/body.h"
#include "ziv_sdk/ziv/client.h"
#include "ziv_sdk/ziv/error.h"

namespace tarn::ziv::lum {

// "STANDARD", "STANDARD_IA", "COLD", "ARCHIVE", "MAZ_STANDARD", "MAZ_STANDARD_IA"
const std::vector<std::string>& VALID_STORAGE_CLASS_TYPE();
inline constexpr int64_t kExpect100Threshold = 1048576;
// Largest success body read from a PUT, a part, an initiation, a completion
// or an abort (an ETag header, or a short JSON record).
inline constexpr int64_t kAnswerBodyLimit = 64 * 1024;
// Largest access-control list read.
inline constexpr int64_t kAclBodyLimit = 1024 * 1024;
inline constexpr size_t kMaxUserMetaEntry = 32768;

struct PutObjectArgs {
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentMD5;
  std::string ContentType;
  int64_t ContentLength = 0;
  std::string Expires;
  std::map<std::string, std::string> UserMeta;
  std::string ContentSha256;
  std::string ContentCrc32;
  std::string StorageClass;
  std::string Process;
  std::string CannedAcl;
};

struct InitiateMultipartUploadArgs {
  std::string CacheControl;
  std::string ContentDisposition;
  std::string Expires;
  std::string StorageClass;
  std::string CannedAcl;
};

struct InitiateMultipartUploadResult {
  std::string Bucket;
  std::string Key;
  std::string UploadId;
};

struct UploadPartArgs {
  std::string ContentMD5;
  std::string ContentSha256;
  std::string ContentCrc32;
};

struct UploadInfoType {
  int PartNumber = 0;
  std::string ETag;
};

struct CompleteMultipartUploadArgs {
  std::vector<UploadInfoType> Parts;
  std::map<std::string, std::string> UserMeta;
  std::string Process;
  std::string ContentCrc32;
};

struct CompleteMultipartUploadResult {
  std::string Location;
  std::string Bucket;
  std::string Key;
  std::string ETag;
  std::string ContentCrc32;
};

struct ObjectMeta {
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentEncoding;
  int64_t ContentLength = 0;
  std::string ContentRange;
  std::string ContentType;
  std::string ContentMD5;
  std::string ContentSha256;
  std::string ContentCrc32;
  std::string Expires;
  std::string LastModified;
  std::string ETag;
  std::optional<std::map<std::string, std::string>> UserMeta;
  std::string StorageClass;
  std::string NextAppendOffset;
  std::string ObjectType;
  std::string ZivRestore;
  std::string ZivObjectType;
};

using GetObjectMetaResult = ObjectMeta;

struct GetObjectResult : ObjectMeta {
  int StatusCode = 0;  // 200 or 206
  std::string ContentLanguage;
  std::shared_ptr<MemoryBody> Body;  // open; the caller closes it
};

struct GranteeType {
  std::string Id;
};
struct AclRefererType {
  std::vector<std::string> StringLike;
  std::vector<std::string> StringEquals;
};
struct AclCondType {
  std::vector<std::string> IpAddress;
  AclRefererType Referer;
};
struct GrantType {
  std::vector<GranteeType> Grantee;
  std::vector<std::string> Permission;
  std::vector<std::string> Resource;
  std::vector<std::string> NotResource;
  AclCondType Condition;
};
struct GetObjectAclResult {
  std::vector<GrantType> AccessControlList;
};

// {"parts":[{"partNumber":1,"eTag":"e1"},...]}
std::string MarshalCompleteBody(const CompleteMultipartUploadArgs& args);

// Operations. A null body or args pointer means "none".
ZivResult<std::string> PutObject(const Client& cli, const std::string& bucket,
                                 const std::string& object, const Body* body,
                                 const PutObjectArgs* args);
ZivResult<InitiateMultipartUploadResult> InitiateMultipartUpload(
    const Client& cli, const std::string& bucket, const std::string& object,
    const std::string& contentType, const InitiateMultipartUploadArgs* args);
ZivResult<std::string> UploadPart(const Client& cli, const std::string& bucket,
                                  const std::string& object, const std::string& uploadId,
                                  int partNumber, const Body* body, const UploadPartArgs* args);
ZivResult<CompleteMultipartUploadResult> CompleteMultipartUpload(
    const Client& cli, const std::string& bucket, const std::string& object,
    const std::string& uploadId, const Body* body, const CompleteMultipartUploadArgs* args);
ZivError AbortMultipartUpload(const Client& cli, const std::string& bucket,
                              const std::string& object, const std::string& uploadId);
ZivResult<GetObjectMetaResult> GetObjectMeta(const Client& cli, const std::string& bucket,
                                             const std::string& object);
// range: empty (whole object), one offset (from it to the end) or two (inclusive).
// bodyLimit: the most object bytes accepted (0: the transport's default, or
// the length of a closed range); an answer past it fails.
ZivResult<GetObjectResult> GetObject(const Client& cli, const std::string& bucket,
                                     const std::string& object,
                                     const std::map<std::string, std::string>& responseHeaders,
                                     const std::vector<int64_t>& range, int64_t bodyLimit = 0);
ZivResult<GetObjectAclResult> GetObjectAcl(const Client& cli, const std::string& bucket,
                                           const std::string& object);

}  // namespace tarn::ziv::lum

#endif  // TARN_ZIV_SDK_SERVICES_LUM_API_OBJECT_H_
