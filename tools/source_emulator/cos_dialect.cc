// The Tencent COS dialect of source_emulator: buckets "name-APPID" named by
// the Host header's first label, "q-sign" signatures that must cover the
// host, x-cos-* headers (STANDARD not announced), S3-like ACL documents
// with COS's owner and all-users group, COS error documents (see README.md).
#include <cctype>

#include "bucket_dialect.h"
#include "emulator_common/cos_verify.h"

namespace source_emulator {
namespace {

constexpr char kOwner[] = "qcs::cam::uin/100000000001:uin/100000000001";

// "<name>-<APPID>": a name of a-z 0-9 '-' (not starting with '-'), a '-'
// and the account's digits.
bool ValidCosBucket(const std::string& b) {
  const size_t dash = b.rfind('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == b.size() || b.front() == '-') return false;
  for (size_t i = 0; i < b.size(); ++i) {
    const auto c = static_cast<unsigned char>(b[i]);
    const bool ok = i > dash ? std::isdigit(c) != 0 : (std::islower(c) || std::isdigit(c) || c == '-');
    if (!ok) return false;
  }
  return true;
}

// <Error><Code/><Message/>details<Resource/><RequestId/><TraceId/></Error>
std::string CosErrorDocument(const ErrorDocument& e, size_t* padAt) {
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + XmlEscape(e.code) +
                     "</Code><Message>" + XmlEscape(e.message);
  *padAt = body.size();
  body += "</Message>";
  for (const auto& [name, text] : e.details) body += "<" + name + ">" + XmlEscape(text) + "</" + name + ">";
  return body + "<Resource>" + XmlEscape(e.host + e.resource) + "</Resource><RequestId>" +
         XmlEscape(e.requestId) + "</RequestId><TraceId>" + XmlEscape(e.requestId) + "</TraceId></Error>\n";
}

}  // namespace

std::unique_ptr<Dialect> NewCosDialect(const FileStore& store, const Switches& runSwitches,
                                       const MetaTable& meta, const BucketStoreOptions& options) {
  BucketFlavour f;
  f.headerPrefix = "x-cos-";
  f.aclGroupPrefix = "http://cam.qcloud.com/groups/global/";
  f.pathStyle = false;
  f.ignoredQuery = {};
  f.validBucket = ValidCosBucket;
  f.ownerId = kOwner;
  f.ownerName = kOwner;
  f.errorDocument = CosErrorDocument;
  tools_common::CosVerifyConfig config;
  config.credentials = options.credentials;
  f.verify = [config](const tools_common::SignedRequest& req, const std::string&, int64_t now) {
    return tools_common::VerifyCos(req, config, now);
  };
  return NewBucketDialect(store, runSwitches, meta, std::move(f));
}

}  // namespace source_emulator
