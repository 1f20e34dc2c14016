// The part that the bucket dialects of source_emulator (s3, ks3, oss, cos,
// ...) share: objects ROOT/<bucket>/<key>, the bucket named by the Host
// header or the first path segment, a signature check on every request,
// HEAD and GET of objects with ranges and If-Match, GET ?acl, per-object
// metadata and the stores' error documents. A flavour supplies what differs.
//
// Thread-safe: handlers run on the server's worker threads at once.
#ifndef TARN_TOOLS_SOURCE_EMULATOR_BUCKET_DIALECT_H_
#define TARN_TOOLS_SOURCE_EMULATOR_BUCKET_DIALECT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dialect.h"
#include "emulator_common/s3_listing.h"
#include "emulator_common/verify_common.h"

namespace source_emulator {

// An error answer before it is written in the store's format.
struct ErrorDocument {
  int status = 0;
  std::string code;
  std::string message;
  // Further named fields in order, e.g. {"Key", "a/b"}; texts, not markup.
  std::vector<std::pair<std::string, std::string>> details;
  std::string requestId;
  std::string host;      // the Host header without its port
  std::string resource;  // the raw request path
};

// The ACL answer of one object.
struct AclContext {
  std::string ownerId;
  std::string ownerName;
  std::string acl;  // the meta file's canned ACL: private, public-read, ...
};

// What one store does differently. The defaults are the S3 ones.
struct BucketFlavour {
  std::string headerPrefix;    // "x-amz-": storage-class, restore, meta-*, request-id
  std::string aclGroupPrefix;  // URI prefix of the ACL groups (AllUsers, AuthenticatedUsers)
  std::string aclNamespace;    // xmlns of AccessControlPolicy; empty for none
  bool pathStyle = false;      // a Host that is an IP literal or "localhost" means path style
  std::string redirectRegion;  // sent as <prefix>bucket-region with a redirect; empty: not sent
  // The signature check; bucket is the one the addressing named.
  std::function<tools_common::VerifyOutcome(const tools_common::SignedRequest&,
                                            const std::string& bucket, int64_t now)>
      verify;

  // The directory of the store's buckets (ROOT, a bucket is ROOT/<bucket>);
  // when set, GET /<bucket>?list-type=2 lists the bucket's files (the
  // version 2 listing) and HEAD /<bucket> answers 200. Empty: bucket
  // requests are not served.
  std::string listRoot;

  // Query parameters that are neither ?acl nor refused (the SDKs' markers).
  std::vector<std::string> ignoredQuery = {"x-id"};
  // Whether a bucket name is one the store allows; empty: any directory
  // name. A refused name gets 400 InvalidBucketName.
  std::function<bool(const std::string& bucket)> validBucket;

  // Storage classes: the class of an object whose meta entry names none,
  // and whether the header is sent for that class too (otherwise only
  // with explicit-standard).
  std::string standardClass = "STANDARD";
  bool announceStandard = false;

  // Object answers: Content-MD5 (Base64 of the MD5 of the whole object)
  // with HEAD and whole GET answers; the ETag's hex in upper case.
  bool contentMd5 = false;
  bool upperCaseEtag = false;
  // The header naming the whole object's CRC-64 (decimal) on every object
  // answer, ranged ones included, as the stores send it; empty: none.
  std::string crc64Header;

  // The owner named by ACL answers; empty id: a hash of the name.
  std::string ownerId;
  std::string ownerName = "source-emulator";
  // The ACL answer's body; empty: the S3 document (Owner, a FULL_CONTROL
  // grant to the owner, groups for the public ACLs).
  std::function<std::string(const AclContext&)> aclDocument;
  std::string aclContentType = "application/xml";

  // The error body; *padAt is where error-body-bytes inserts its filler.
  // Empty: <Error><Code/><Message/>details<RequestId/></Error>.
  std::function<std::string(const ErrorDocument&, size_t* padAt)> errorDocument;
  std::string errorContentType = "application/xml";
};

using tools_common::XmlEscape;

// store and meta must outlive the dialect.
std::unique_ptr<Dialect> NewBucketDialect(const FileStore& store, const Switches& runSwitches,
                                          const MetaTable& meta, BucketFlavour flavour);

}  // namespace source_emulator

#endif  // TARN_TOOLS_SOURCE_EMULATOR_BUCKET_DIALECT_H_
