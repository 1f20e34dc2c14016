// The OSS source.
#include "mig_worker/sources/oss_data_source.h"

#include <vector>

#include "mig_worker/sources/xml.h"
#include "utils/strings.h"
#include "utils/url.h"

namespace tarn::mig_worker {
namespace {

// The object ACL answer: <AccessControlPolicy><Owner>...</Owner>
// <AccessControlList><Grant>public-read</Grant></AccessControlList>.
struct OssAccessControlPolicy {
  std::string grant;
};

// The path is relative to the document's root element. When the grant is absent, p.grant stays "",
// which ossCannedAcl later turns into "private".
void XmlFields(sources::XmlFieldReader& r, OssAccessControlPolicy& p) {
  r.Text("AccessControlList/Grant", p.grant);
}

}  // namespace

// Walks the host's labels from left to right and settles on the first that starts with "oss-". In
// "my-bucket.oss-cn-beijing-internal.aliyuncs.com" the label "my-bucket" is passed over, then
// "oss-" and "-internal" are cut off and "cn-beijing" is left. An endpoint that does not parse
// gives "" as well, so a caller that needs the parse error has to parse it itself, as getOssClient
// does.
std::string ossEndpointToRegion(std::string_view endpoint) {
  Result<sources::Endpoint> ep = sources::ParseEndpoint(endpoint);
  if (!ep.ok() || ep->host == "localhost" || IsIPAddress(ep->host)) return "";
  std::string_view host = ep->host;
  while (!host.empty()) {
    const size_t dot = host.find('.');
    std::string_view label = host.substr(0, dot);
    // The last label has no dot after it; emptying host there is what ends the loop.
    host = dot == std::string_view::npos ? std::string_view() : host.substr(dot + 1);
    if (!StartsWith(label, "oss-")) continue;
    // The first "oss-" label decides: a later one is not the service's.
    label.remove_prefix(4);
    if (EndsWith(label, "-internal")) label.remove_suffix(9);
    // "oss-internal" has already lost "oss-" here, so it no longer ends in "-internal" and has to
    // be matched as "internal". "oss--internal" loses both ends and is caught as empty.
    if (label.empty() || label == "internal" || label == "accelerate" ||
        label == "accelerate-overseas" || label.front() == '-' || label.back() == '-') {
      return "";
    }
    // label is a view into ep, which dies with this call, so the region is copied out.
    return std::string(label);
  }
  return "";
}

bool isValidOssBucketName(std::string_view name) {
  if (name.size() < 3 || name.size() > 63 || name.front() == '-' || name.back() == '-') {
    return false;
  }
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Looks in the cache first and stores a client only once it is fully built, so a failed endpoint
// leaves nothing behind and is parsed again on the next call. Load and Store are separate steps:
// two tasks that miss together may each build a client, and each goes on with its own.
Result<std::shared_ptr<sources::S3Client>> getOssClient(const std::string& ak,
                                                        const std::string& sk,
                                                        const std::string& endpoint,
                                                        const SourceEnv& env) {
  // The endpoint enters the key as written, before any parsing, so the lookup costs no parse. The
  // leading "oss" and "oss-bucket" keep the two kinds of entry in env.clients apart, since each is
  // loaded back as a different type.
  const std::string key = ClientMaps::Key({"oss", ak, sk, endpoint});
  if (auto cached = env.clients->Load<sources::S3Client>(key)) return cached;
  Result<sources::Endpoint> ep = sources::ParseEndpoint(endpoint);
  if (!ep.ok()) {
    return Status::Errorf("wrong source information, init error: %s", ep.status().message());
  }
  // Version 4 needs the region in its scope; an endpoint that names none (an
  // IP address, localhost, a custom domain) can only be signed with version 1.
  const std::string region = ossEndpointToRegion(endpoint);
  std::unique_ptr<sources::Signer> signer = region.empty()
                                                ? sources::NewOssV1Signer({ak, sk})
                                                : sources::NewOssV4Signer({ak, sk}, region);
  std::shared_ptr<sources::S3Client> client = std::make_shared<sources::S3Client>(
      sources::S3DialectOss(), *ep, std::move(signer), *env.http, *env.clock);
  env.clients->Store(key, client);
  return client;
}

Result<std::shared_ptr<OssBucket>> getOssBucket(const std::string& ak, const std::string& sk,
                                                const std::string& endpoint,
                                                const std::string& bucket, const SourceEnv& env) {
  const std::string key = ClientMaps::Key({"oss-bucket", ak, sk, endpoint, bucket});
  if (auto cached = env.clients->Load<OssBucket>(key)) return cached;
  // The client comes before the name check, so a bad endpoint is reported ahead of a bad bucket
  // name, and the client stays cached even when the name is then refused.
  Result<std::shared_ptr<sources::S3Client>> client = getOssClient(ak, sk, endpoint, env);
  if (!client.ok()) return client.status();
  if (!isValidOssBucketName(bucket)) {
    return Status::Errorf("wrong source information, init error: bucket name %q is invalid",
                          bucket);
  }
  // Only a name that passed the check gets this far, so a handle found in the cache needs no
  // second check.
  auto handle = std::make_shared<OssBucket>(OssBucket{*client, bucket});
  env.clients->Store(key, handle);
  return handle;
}

Result<std::string> ossStorageClass(const std::string& reported, const std::string& restore,
                                    const Clock& clock) {
  if (reported == "Standard") return std::string("STANDARD");
  if (reported == "IA") return std::string("STANDARD_IA");
  if (reported == "Archive") {
    // An archived object has to be restored before it can be read, so a failed check ends the task
    // here rather than at the first read.
    if (Status st = checkThawed(restore, "ARCHIVE", clock); !st.ok()) return st;
    return std::string("COLD");
  }
  return Status::Errorf("source storage class: %s not support", reported);
}

// "public-read-write" loses its write half, so the target never becomes writable by everyone. A
// text not known here falls to "private", the narrower choice.
std::string ossCannedAcl(std::string_view aclText) {
  return aclText == "public-read" || aclText == "public-read-write" ? "public-read" : "private";
}

// Parses the text twice: once to judge the root element, then through ReadXmlRecord to fill the
// record. Without the first step an error document would simply lack a grant and could pass for a
// private object.
Result<std::string> parseOssObjectAcl(std::string_view xml) {
  pugi::xml_document doc;
  if (Status s = sources::ParseXmlDocument(xml, sources::kDefaultXmlLimit, doc); !s.ok()) {
    return Status::Errorf("reading the object acl: %v", s);
  }
  std::string_view root = doc.document_element().name();
  // Drops a namespace prefix, so "a:AccessControlPolicy" is compared as "AccessControlPolicy".
  if (const size_t colon = root.find(':'); colon != std::string_view::npos) {
    root.remove_prefix(colon + 1);
  }
  if (root != "AccessControlPolicy") {
    if (root == "Error") {
      // Only the document's text is at hand here, so the status is given as 0 and just the code is
      // used from the result.
      return Status::Errorf("reading the object acl: an error document (code %s)",
                            sources::ReadStoreError(0, xml).code);
    }
    return Status::Errorf("reading the object acl: unexpected document <%s>", root);
  }
  OssAccessControlPolicy p;
  if (Status s = sources::ReadXmlRecord(xml, p); !s.ok()) return s;
  return p.grant;
}

// Goes from bucket handle to probe, then to the target's arguments, and last to the ACL. Any
// failure returns before the source is handed out, so a caller never holds a half-filled one.
Result<std::unique_ptr<OssDataSource>> NewOssDataSource(const common::TaskInfo& task,
                                                        uint32_t logID, const SourceEnv& env) {
  log::Logger& logger = *env.logger;
  Result<std::shared_ptr<OssBucket>> bucket =
      getOssBucket(task.SrcAk, task.SrcSk, task.SrcEndpoint, task.SrcBucketName, env);
  if (!bucket.ok()) {
    logger.Warning("[logid:%d] get oss bucket error: %s", logID, bucket.status().message());
    return bucket.status();
  }
  Result<sources::S3Client::ProbeAnswer> probe = (*bucket)->client->ProbeObjectHeaders(
      (*bucket)->name, task.SrcObjectName, PlanProbe(task.ObjectSize, env), task.SrcStorageClass);
  if (!probe.ok()) {
    logger.Warning("[logid:%d] oss get object error: %s", logID, probe.status().message());
    return probe.status();
  }
  // Points into probe, so probe has to outlive its use. Moving probe->body out further down leaves
  // the headers untouched.
  const net::HeaderList* headers = &probe->headers;
  logger.Debug("[logid:%d] head object success", logID);
  // A missing or unreadable length is an error and not a size of 0, because args.ContentLength
  // tells the target how much to expect.
  Result<int64_t> length = sources::ParseContentLength(headers->Get("Content-Length"));
  if (!length.ok()) {
    logger.Warning("[logid:%d] get oss meta Content-Length error: %s", logID,
                   length.status().message());
    return length.status();
  }
  const sources::ObjectHead head = sources::ReadObjectHead(sources::S3DialectOss(), *headers);

  std::unique_ptr<OssDataSource> s(new OssDataSource());
  s->args.CacheControl = head.cacheControl;
  s->args.ContentDisposition = head.contentDisposition;
  s->args.ContentType = head.contentType;
  s->args.ContentMD5 = head.contentMD5;
  s->args.ContentLength = *length;
  // User metadata is logged, never carried to the target.
  for (const auto& [name, value] : head.userMeta) {
    logger.Debug("[logid:%d] resource user meta %s: X-Oss-Meta-%s", logID, name, value);
  }
  // Comes before the ACL request, so an unsupported or still frozen class fails without sending
  // one.
  Result<std::string> cls = ossStorageClass(head.storageClass, head.restore, *env.clock);
  if (!cls.ok()) return cls.status();
  s->args.StorageClass = *cls;
  s->lastModified = head.lastModified;
  s->logID = logID;
  s->ossBucket = *bucket;
  s->taskInfo = task;
  s->version = head.version;
  s->probeBody.Keep(std::move(probe->body));
  // Has to come after ossBucket, taskInfo and logID are set, since SetObjectACL reads all three.
  if (Status st = s->SetObjectACL(logger); !st.ok()) {
    return Status::Errorf("set object acl error: %s", st.message());
  }
  return s;
}

// Fetches the ACL document, takes its grant text and maps it to a canned ACL. A failure at either
// of the first two steps leaves args.CannedAcl as it was and fails the whole construction, so an
// object whose ACL cannot be read is not copied under a guessed one.
Status OssDataSource::SetObjectACL(log::Logger& logger) {
  if (taskInfo.DstACL != "SAME_AS_SOURCE") return Status::OK();
  const std::string& name = taskInfo.SrcObjectName;
  logger.Info("[logid:%d] start to get object %s acl", logID, name);
  Result<std::string> doc = ossBucket->client->GetObjectAclDocument(ossBucket->name, name);
  if (!doc.ok()) return doc.status();
  Result<std::string> grant = parseOssObjectAcl(*doc);
  if (!grant.ok()) return grant.status();
  const std::string result = ossCannedAcl(*grant);
  logger.Trace("[logid:%d] object %s acl is %s", logID, name, result);
  args.CannedAcl = result;
  return Status::OK();
}

// Serves the probe's bytes when they fit the request, else sends a GET pinned to the probed
// version. An empty uploadID means a whole-object read and leaves range unset; otherwise
// rangeStart and rangeEnd name the part.
Result<ziv::Body> OssDataSource::getBodyStream(const LumUploadInfo& info) const {
  // Take hands the kept bytes out by move, which is why probeBody is mutable in this const method.
  if (std::optional<ziv::Body> kept = probeBody.Take(info)) return std::move(*kept);
  std::optional<std::pair<int64_t, int64_t>> range;
  if (!info.uploadID.empty()) range.emplace(info.rangeStart, info.rangeEnd);
  // The answer's status, range, version and declared length are judged at
  // its headers ("get source object body error: %s", the size text).
  Result<net::Response> resp = ossBucket->client->GetObject(ossBucket->name, taskInfo.SrcObjectName,
                                                            range, version, info.contentLength);
  if (!resp.ok()) return resp.status();
  const int64_t size = static_cast<int64_t>(resp->body.size());
  // Counts the bytes that really arrived; the check at the headers can only judge a length the
  // answer declared. size is taken before the body is moved away.
  if (Status st = checkBodySize(size, info.contentLength); !st.ok()) return st;
  ziv::Body body = ziv::NewBodyFromBytes(std::move(resp->body));
  // The digest check is for whole objects, so a part is held to its size, range and version only.
  if (!range) {
    if (Status st = CheckWholeMD5(resp->headers, body); !st.ok()) return st;
  }
  return body;
}

}  // namespace tarn::mig_worker
