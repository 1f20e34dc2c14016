// The Volcengine TOS dialect of source_emulator: virtual-host addressing, or
// path style for an IP host; TOS4-HMAC-SHA256 in the Authorization header;
// x-tos-* headers with the storage class always announced; ACLs and errors
// as JSON documents (see README.md).
#include <nlohmann/json.hpp>

#include "bucket_dialect.h"
#include "emulator_common/tos_verify.h"

namespace source_emulator {
namespace {

using Json = nlohmann::ordered_json;

// JSON text of any bytes (keys need not be UTF-8).
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// 3 to 63 characters of a-z 0-9 '-', not starting or ending with '-'.
bool ValidTosBucket(const std::string& name) {
  if (name.size() < 3 || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// {"Owner":{"ID":…},"Grants":[…]}: the owner has FULL_CONTROL; the public
// ACLs add grants to the canned groups.
std::string TosAclDocument(const AclContext& a) {
  Json grants = Json::array();
  grants.push_back({{"Grantee", {{"ID", a.ownerId}, {"DisplayName", a.ownerName}, {"Type", "CanonicalUser"}}},
                    {"Permission", "FULL_CONTROL"}});
  auto group = [&grants](const char* canned, const char* permission) {
    grants.push_back({{"Grantee", {{"Type", "Group"}, {"Canned", canned}}}, {"Permission", permission}});
  };
  if (a.acl == "public-read" || a.acl == "public-read-write") group("AllUsers", "READ");
  if (a.acl == "public-read-write") group("AllUsers", "WRITE");
  if (a.acl == "authenticated-read") group("AuthenticatedUsers", "READ");
  return Dump(Json{{"Owner", {{"ID", a.ownerId}}}, {"Grants", grants}});
}

// {"Code":…,"Message":…,"RequestId":…,"HostId":…, details…}; the filler of
// error-body-bytes goes inside the message.
std::string TosErrorDocument(const ErrorDocument& e, size_t* padAt) {
  std::string body = "{\"Code\":" + Dump(e.code) + ",\"Message\":" + Dump(e.message);
  *padAt = body.size() - 1;  // before the message's closing quote
  body += ",\"RequestId\":" + Dump(e.requestId) + ",\"HostId\":" + Dump(e.host);
  for (const auto& [name, text] : e.details) {
    body.append(",").append(Dump(name)).append(":").append(Dump(text));
  }
  return body + "}\n";
}

}  // namespace

std::unique_ptr<Dialect> NewTosDialect(const FileStore& store, const Switches& runSwitches,
                                       const MetaTable& meta, const BucketStoreOptions& options) {
  BucketFlavour f;
  f.headerPrefix = "x-tos-";
  f.crc64Header = "x-tos-hash-crc64ecma";
  f.pathStyle = true;
  f.validBucket = ValidTosBucket;
  f.announceStandard = true;
  f.aclDocument = TosAclDocument;
  f.aclContentType = "application/json";
  f.errorDocument = TosErrorDocument;
  f.errorContentType = "application/json";
  tools_common::TosVerifyConfig config;
  config.credentials = options.credentials;
  if (options.regionGiven) config.region = options.region;
  f.verify = [config](const tools_common::SignedRequest& req, const std::string&, int64_t now) {
    return tools_common::VerifyTos(req, config, now);
  };
  return NewBucketDialect(store, runSwitches, meta, std::move(f));
}

}  // namespace source_emulator
