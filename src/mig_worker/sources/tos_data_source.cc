// The TOS source.
#include "mig_worker/sources/tos_data_source.h"

#include <nlohmann/json.hpp>

#include "utils/url.h"

namespace tarn::mig_worker {
namespace sources {
namespace {

// The false argument keeps "/" unescaped, so the key "a b/c.txt" goes out as "a%20b/c.txt". The
// TOS signer decodes the path and encodes it again keeping "/", so both sides must agree on this
// form or the signature will not match.
std::string EncodeTosKey(std::string_view key) { return UriEncode(key, false); }

}  // namespace

// The function-local static is built once, on first use and safely across threads, and lives until
// the program ends, so clients can go on using the reference.
const S3Dialect& S3DialectTos() {
  static const S3Dialect d{.name = "tos",
                           .headerPrefix = "x-tos-",
                           .encodeKey = &EncodeTosKey,
                           .addressing = S3Addressing::kVirtualHostUnlessIP,
                           .readError = "get source object body error",
                           .sizeTextNamesDeclared = false,
                           .classAlwaysSent = true};
  return d;
}

}  // namespace sources

namespace {

// A string member of a JSON object; "" when absent or of another type.
std::string JsonText(const nlohmann::json& obj, const char* name) {
  // Entries of a grant list may be of any JSON type, and a grant without a grantee is passed as
  // null; all of these read as "" and so match no permission or type.
  if (!obj.is_object()) return "";
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

TosClientFactory::TosClientFactory(sources::Credentials creds, std::string region,
                                   net::Client& http, Clock& clock)
    : creds_(std::move(creds)), region_(std::move(region)), http_(http), clock_(clock) {}

Result<std::shared_ptr<sources::S3Client>> TosClientFactory::NewClient(
    const std::string& endpoint) const {
  // The endpoint is parsed on each call and not held in the factory, which is what lets one cached
  // factory serve tasks with different endpoints.
  Result<sources::Endpoint> ep = sources::ParseEndpoint(endpoint);
  if (!ep.ok()) return ep.status();
  // Each client gets its own signer, built from copies of the credentials and region, while the
  // transport and clock are shared by reference.
  return std::make_shared<sources::S3Client>(sources::S3DialectTos(), *ep,
                                             sources::NewTosSigner(creds_, region_), http_, clock_);
}

std::shared_ptr<TosClientFactory> NewTosClientFactory(sources::Credentials creds,
                                                      std::string region, const SourceEnv& env) {
  // Every request is signed for a region: without one there is nothing to make.
  if (region.empty()) return nullptr;
  return std::make_shared<TosClientFactory>(std::move(creds), std::move(region), *env.http,
                                            *env.clock);
}

Result<std::shared_ptr<sources::S3Client>> getTosClient(const std::string& ak,
                                                        const std::string& sk,
                                                        const std::string& region,
                                                        const std::string& endpoint,
                                                        uint32_t logID, const SourceEnv& env) {
  // The endpoint is left out of the key because the factory does not depend on it; the leading
  // "tos" sets these entries apart in the map shared through env.
  const std::string key = ClientMaps::Key({"tos", ak, sk, region});
  if (auto factory = env.clients->Load<TosClientFactory>(key)) {
    // A failure here is only logged: control falls through to a fresh factory, and the caller sees
    // an error only if that one fails too.
    Result<std::shared_ptr<sources::S3Client>> client = factory->NewClient(endpoint);
    if (client.ok()) return client;
    env.logger->Warning("[logid:%d] get tos client from session err: %s", logID,
                        client.status().message());
  }
  std::shared_ptr<TosClientFactory> factory = NewTosClientFactory({ak, sk}, region, env);
  // An empty region ends here, before the Store below, so a null factory is never cached.
  if (factory == nullptr) return Status::Error("new session handle is nil");
  // The factory is stored before the endpoint is tried. A bad endpoint therefore still leaves a
  // usable factory behind for the next task with the same credentials and region.
  env.clients->Store(key, factory);
  Result<std::shared_ptr<sources::S3Client>> client = factory->NewClient(endpoint);
  if (!client.ok()) {
    return Status::Errorf("get tos client from session err: %s", client.status().message());
  }
  return client;
}

// Under virtual-host addressing the bucket becomes a label of the host name, so the name is
// checked before it is put into a request.
Status checkTosBucketName(std::string_view bucket) {
  auto invalid = [&](std::string_view why) {
    return Status::Errorf("invalid bucket name %q: %s", bucket, why);
  };
  // This test must stay first: it also rules out the empty name, for which front() and back()
  // below would be undefined.
  if (bucket.size() < 3 || bucket.size() > 63) {
    return invalid("the length must be between 3 and 63");
  }
  for (char c : bucket) {
    // The comparison is on single bytes, so a dot, an underscore, an upper-case letter or any byte
    // of a non-ASCII character is refused.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return invalid("only lowercase letters, digits and '-' are allowed");
    }
  }
  if (bucket.front() == '-' || bucket.back() == '-') {
    return invalid("it must not start or end with '-'");
  }
  return Status::OK();
}

// The match is exact and case-sensitive, so "standard" is an error just like an unknown class.
Result<std::string> tosStorageClass(const std::string& reported) {
  if (reported == "STANDARD") return std::string("STANDARD");
  if (reported == "IA") return std::string("STANDARD_IA");
  // Archive objects of this class are readable at once: no restore to wait for.
  if (reported == "ARCHIVE_FR") return std::string("COLD");
  return Status::Errorf("source storage class: %s not support", reported);
}

Result<std::string> tosCannedAcl(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // ends in the same error as a JSON list or number.
  const nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return Status::Error("tos get object acl: the answer is not a JSON object");
  auto grants = doc.find("Grants");
  // A missing or null list means that nobody beyond the owner was granted anything, which is an
  // answer and not an error; a list of the wrong type is refused below.
  if (grants == doc.end() || grants->is_null()) return std::string("private");
  if (!grants->is_array()) return Status::Error("tos get object acl: Grants is not a list");
  // The first grant that opens the object to everyone decides the result; grants to single users
  // or other groups are passed over.
  for (const nlohmann::json& g : *grants) {
    const std::string permission = JsonText(g, "Permission");
    // Write access is not carried over: "public-read-write" comes out as "public-read".
    if (permission == "public-read" || permission == "public-read-write") {
      return std::string("public-read");
    }
    // A static null gives both branches of the conditional a lasting object, so the reference
    // binds without copying the grantee or dangling.
    static const nlohmann::json kNoGrantee;
    const nlohmann::json& grantee =
        g.is_object() && g.contains("Grantee") ? g.at("Grantee") : kNoGrantee;
    // For example, Type "Group" with Canned "AllUsers" and READ gives "public-read", while the
    // same grantee with only WRITE falls through and leaves the object "private".
    if (JsonText(grantee, "Type") == "Group" && JsonText(grantee, "Canned") == "AllUsers" &&
        (permission == "READ" || permission == "FULL_CONTROL")) {
      return std::string("public-read");
    }
  }
  return std::string("private");
}

Result<std::unique_ptr<TosDataSource>> NewTosDataSource(const common::TaskInfo& task,
                                                       uint32_t logID, const SourceEnv& env) {
  log::Logger& logger = *env.logger;
  Result<std::shared_ptr<sources::S3Client>> client =
      getTosClient(task.SrcAk, task.SrcSk, task.SrcRegion, task.SrcEndpoint, logID, env);
  if (!client.ok()) {
    logger.Warning("[logid:%d] get tos client err: %s", logID, client.status().message());
    return client.status();
  }
  // The name is checked before the probe, so a bad one costs no request to the store.
  if (Status st = checkTosBucketName(task.SrcBucketName); !st.ok()) {
    logger.Warning("[logid:%d] get bucket handle err: %s", logID, st.message());
    return st;
  }
  // The constructor is private and open only to this friend function, so std::make_unique could
  // not call it.
  std::unique_ptr<TosDataSource> s(new TosDataSource());
  s->handle = TosBucketHandle{task.SrcBucketName, *client};
  // The probe may fill this with the bytes it fetched; they are handed to probeBody below so that
  // the first whole read can do without another GET.
  std::optional<ziv::Body> body;
  Result<sources::ObjectHead> head = s->handle.client->ProbeObject(
      s->handle.bucket, task.SrcObjectName, PlanProbe(task.ObjectSize, env), &body,
      task.SrcStorageClass);
  if (!head.ok()) {
    logger.Warning("[logid:%d] tos head object: %s occur err: %s", logID, task.SrcObjectName,
                   head.status().message());
    return head.status();
  }
  logger.Debug("[logid:%d] head object success", logID);
  s->args.CacheControl = head->cacheControl;
  s->args.ContentDisposition = head->contentDisposition;
  s->args.ContentType = head->contentType;
  s->args.ContentMD5 = head->contentMD5;
  // The length comes from the store's answer, not from the size declared in the task.
  s->args.ContentLength = head->contentLength;
  // User metadata is logged under its own name, never carried to the target.
  const size_t metaPrefix = sources::S3DialectTos().headerPrefix.size() + 5;  // "meta-"
  for (const auto& [name, value] : head->userMeta) {
    // For "x-tos-" the prefix is 6 + 5 = 11 characters, so "x-tos-meta-owner" is logged as
    // "owner". substr throws on a name shorter than that, so the entries of userMeta must keep
    // their full header names.
    logger.Debug("[logid:%d] resource user meta %s: %s", logID, name.substr(metaPrefix), value);
  }
  // An unsupported class ends the task here, before any ACL request is sent.
  Result<std::string> cls = tosStorageClass(head->storageClass);
  if (!cls.ok()) return cls.status();
  s->args.StorageClass = *cls;
  s->lastModified = head->lastModified;
  s->logID = logID;
  // setObjectACL reads taskInfo and handle, so both must be set before it is called.
  s->taskInfo = task;
  // Later GETs pass this version along, so that parts read at different times come from the same
  // object content.
  s->version = head->version;
  s->probeBody.Keep(std::move(body));
  if (Status st = s->setObjectACL(logger); !st.ok()) {
    return Status::Errorf("set object acl err: %s", st.message());
  }
  return s;
}

// Unless the task asks for "SAME_AS_SOURCE", no request is made and args.CannedAcl keeps its
// initial value.
Status TosDataSource::setObjectACL(log::Logger& logger) {
  if (taskInfo.DstACL != "SAME_AS_SOURCE") return Status::OK();
  const std::string& name = taskInfo.SrcObjectName;
  logger.Debug("[logid:%d] start to get object %s acl", logID, name);
  Result<std::string> doc = handle.client->GetObjectAclDocument(handle.bucket, name);
  if (!doc.ok()) return doc.status();
  Result<std::string> acl = tosCannedAcl(*doc);
  if (!acl.ok()) return acl.status();
  logger.Trace("[logid:%d] object %s acl is %s", logID, name, *acl);
  args.CannedAcl = *acl;
  return Status::OK();
}

Result<ziv::Body> TosDataSource::getBodyStream(const LumUploadInfo& info) const {
  // Take is tried first and yields the probe's bytes only when they serve this read; otherwise the
  // store is asked.
  if (std::optional<ziv::Body> kept = probeBody.Take(info)) return std::move(*kept);
  std::optional<std::pair<int64_t, int64_t>> range;
  // An empty upload ID means a single whole upload, read without a range; a part of a multipart
  // upload reads rangeStart to rangeEnd.
  if (!info.uploadID.empty()) range.emplace(info.rangeStart, info.rangeEnd);
  Result<net::Response> resp = handle.client->GetObject(handle.bucket, taskInfo.SrcObjectName,
                                                        range, version, info.contentLength);
  if (!resp.ok()) return resp.status();
  // An answer of the wrong length is refused before a body is made of it, so a truncated read
  // never reaches the upload.
  if (Status st = checkBodySize(static_cast<int64_t>(resp->body.size()), info.contentLength);
      !st.ok()) {
    return st;
  }
  ziv::Body body = ziv::NewBodyFromBytes(std::move(resp->body));
  // The digest in the headers covers the whole object and cannot be compared with a part. Only
  // resp->body was moved from above, so the headers are still valid here.
  if (!range) {
    if (Status st = CheckWholeMD5(resp->headers, body); !st.ok()) return st;
  }
  return body;
}

}  // namespace tarn::mig_worker
