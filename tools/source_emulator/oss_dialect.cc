// The Aliyun OSS dialect of source_emulator: virtual-host addressing,
// version 1 ("OSS AK:Signature") and version 4 (OSS4-HMAC-SHA256)
// signatures, x-oss-* headers, the class always announced, Content-MD5, the
// canned ACL document and OSS error documents (see README.md).
#include <cctype>

#include "bucket_dialect.h"
#include "emulator_common/oss_verify.h"

namespace source_emulator {
namespace {

// Describes the OSS store to the shared bucket dialect by filling a BucketFlavour with settings
// and hooks. The hooks for bucket names, ACL documents and error documents are functions without
// state, while the verifier carries its own copy of the credentials and region. The finished
// flavour is moved into NewBucketDialect, so its fields must be set before that call.
constexpr char kOwner[] = "1000000000000001";

// 3 to 63 characters of a-z 0-9 '-', not starting or ending with '-'.
bool ValidOssBucket(const std::string& b) {
  // The length test comes first, so front() and back() are not reached for an empty name.
  if (b.size() < 3 || b.size() > 63 || b.front() == '-' || b.back() == '-') return false;
  for (unsigned char c : b) {
    if (!std::islower(c) && !std::isdigit(c) && c != '-') return false;
  }
  return true;
}

std::string OssAclDocument(const AclContext& a) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AccessControlPolicy><Owner><ID>" + XmlEscape(a.ownerId) +
         "</ID><DisplayName>" + XmlEscape(a.ownerName) + "</DisplayName></Owner><AccessControlList><Grant>" +
         XmlEscape(a.acl) + "</Grant></AccessControlList></AccessControlPolicy>\n";
}

// <Error><Code/><Message/><RequestId/><HostId/>details</Error>
std::string OssErrorDocument(const ErrorDocument& e, size_t* padAt) {
  // *padAt is taken right after the message text, so plain text inserted there stays inside
  // Message and the document stays well formed.
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + XmlEscape(e.code) +
                     "</Code><Message>" + XmlEscape(e.message);
  *padAt = body.size();
  body += "</Message><RequestId>" + XmlEscape(e.requestId) + "</RequestId><HostId>" + XmlEscape(e.host) +
          "</HostId>";
  // The detail names become element names without escaping, so they must be valid XML names; only
  // the text is escaped.
  for (const auto& [name, text] : e.details) body += "<" + name + ">" + XmlEscape(text) + "</" + name + ">";
  return body + "</Error>\n";
}

}  // namespace

std::unique_ptr<Dialect> NewOssDialect(const FileStore& store, const Switches& runSwitches,
                                       const MetaTable& meta, const BucketStoreOptions& options) {
  BucketFlavour f;
  f.headerPrefix = "x-oss-";
  f.crc64Header = "x-oss-hash-crc64ecma";
  f.pathStyle = false;
  f.ignoredQuery = {};
  f.validBucket = ValidOssBucket;
  f.standardClass = "Standard";
  f.announceStandard = true;
  f.contentMd5 = true;
  f.upperCaseEtag = true;
  f.ownerId = kOwner;
  f.ownerName = kOwner;
  f.aclDocument = OssAclDocument;
  f.errorDocument = OssErrorDocument;
  tools_common::OssVerifyConfig config;
  config.credentials = options.credentials;
  // The region option counts only when --region was given; otherwise the OSS default applies,
  // whatever options.region holds.
  config.region = options.regionGiven ? options.region : "cn-hangzhou";
  f.verify = [config](const tools_common::SignedRequest& req, const std::string& bucket, int64_t now) {
    return tools_common::VerifyOss(req, bucket, config, now);
  };
  return NewBucketDialect(store, runSwitches, meta, std::move(f));
}

}  // namespace source_emulator
