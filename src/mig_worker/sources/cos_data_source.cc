// The COS source.
#include "mig_worker/sources/cos_data_source.h"

#include "mig_worker/sources/s3_data_source.h"

namespace tarn::mig_worker {
namespace {

// The client addresses the endpoint's host, which names the bucket: the
// bucket argument of its requests is not used.
const std::string kBucketInHost;

}  // namespace

// Returns the client cached for these credentials and this endpoint, or builds and stores one. An
// endpoint that does not parse returns before Store, so a failure is not cached and the next task
// parses again.
Result<std::shared_ptr<sources::S3Client>> getCosClient(const std::string& ak,
                                                        const std::string& sk,
                                                        const std::string& endpoint,
                                                        const SourceEnv& env) {
  // The leading "cos" keeps these entries apart from those that share the map but were keyed under
  // another label. The secret is part of the key, so a changed secret gets a client of its own.
  const std::string key = ClientMaps::Key({"cos", ak, sk, endpoint});
  if (auto cached = env.clients->Load<sources::S3Client>(key)) return cached;
  Result<sources::Endpoint> ep = sources::ParseEndpoint(endpoint);
  if (!ep.ok()) return Status::Errorf("parse source endpoint error: %s", ep.status().message());
  auto client = std::make_shared<sources::S3Client>(
      sources::S3DialectCos(), *ep, sources::NewCosSigner({ak, sk}, kCosKeyTimeSeconds), *env.http,
      *env.clock);
  // Nothing is locked between Load and Store: two tasks that miss together each build a client,
  // and each goes on with its own.
  env.clients->Store(key, client);
  return client;
}

// Maps the source's class to the target's in three steps: the standard names, the
// infrequent-access names, then the archive names, which must be thawed to be readable. The MAZ_
// names map like their plain forms.
Result<std::string> cosStorageClass(const std::string& reported, const std::string& restore,
                                    const Clock& clock) {
  if (reported.empty() || reported == "STANDARD" || reported == "MAZ_STANDARD") {
    return std::string("STANDARD");
  }
  if (reported == "STANDARD_IA" || reported == "MAZ_STANDARD_IA") {
    return std::string("STANDARD_IA");
  }
  // The archive names shift by one on the target: ARCHIVE becomes COLD and DEEP_ARCHIVE becomes
  // ARCHIVE. The thaw check gets the source's own name, so its error text shows that one and not
  // the mapped one.
  if (reported == "ARCHIVE" || reported == "DEEP_ARCHIVE") {
    if (Status st = checkThawed(restore, reported, clock); !st.ok()) return st;
    return std::string(reported == "ARCHIVE" ? "COLD" : "ARCHIVE");
  }
  return Status::Errorf("source storage class: %s not support", reported);
}

// Builds the adapter from a single probe: client, probe, headers, storage class, then the access
// control list if wanted. The first failing step returns its error, and the unique_ptr frees a
// partly filled adapter.
Result<std::unique_ptr<CosDataSource>> NewCosDataSource(const common::TaskInfo& task,
                                                        uint32_t logID, const SourceEnv& env) {
  log::Logger& logger = *env.logger;
  Result<std::shared_ptr<sources::S3Client>> client =
      getCosClient(task.SrcAk, task.SrcSk, task.SrcEndpoint, env);
  if (!client.ok()) {
    logger.Warning("[logid:%d] get cos client error: %s", logID, client.status().message());
    return client.status();
  }
  // The listed size decides how much this request asks for. An object within env.probeBodyLimit is
  // asked for whole, so that getBodyStream can later hand out these bytes without a second GET.
  Result<sources::S3Client::ProbeAnswer> probe = (*client)->ProbeObjectHeaders(
      kBucketInHost, task.SrcObjectName, PlanProbe(task.ObjectSize, env), task.SrcStorageClass);
  if (!probe.ok()) {
    logger.Warning("[logid:%d] head object error: %s", logID, probe.status().message());
    return probe.status();
  }
  // Points into probe, which therefore has to stay alive while the headers are read. Moving
  // probe->body out further down leaves them untouched.
  const net::HeaderList* headers = &probe->headers;
  logger.Debug("[logid:%d] head object success", logID);
  const sources::ObjectHead head = sources::ReadObjectHead(sources::S3DialectCos(), *headers);

  // The constructor is private and open only to this friend function, so std::make_unique could
  // not call it.
  std::unique_ptr<CosDataSource> s(new CosDataSource());
  s->args.CacheControl = head.cacheControl;
  s->args.ContentDisposition = head.contentDisposition;
  s->args.ContentType = head.contentType;
  const std::string lengthText = headers->Get("Content-Length");
  Result<int64_t> length = sources::ParseContentLength(lengthText);
  if (!length.ok()) {
    logger.Warning("[logid:%d] parse Content-Length: %s error: %s", logID, lengthText,
                   length.status().message());
    return length.status();
  }
  s->args.ContentLength = *length;
  // User metadata is logged, never carried to the target.
  for (const auto& [name, value] : head.userMeta) {
    logger.Debug("[logid:%d] resource user meta %s: X-Cos-Meta-%s", logID, name, value);
  }
  logger.Debug("[logid:%d] dest bucket storage class:%s", logID, task.DstBucketStorageClass);
  logger.Debug("[logid:%d] src bucket storage class from header: %s", logID, head.storageClass);
  // An unsupported or still frozen class ends the task here, before the ACL request is spent on
  // it.
  Result<std::string> cls = cosStorageClass(head.storageClass, head.restore, *env.clock);
  if (!cls.ok()) return cls.status();
  s->args.StorageClass = *cls;
  s->lastModified = head.lastModified;
  s->logID = logID;
  s->cosClient = *client;
  s->taskInfo = task;
  // Later reads pass this version along, so they stay tied to the object the probe saw.
  s->version = head.version;
  s->probeBody.Keep(std::move(probe->body));
  // Comes after the fields are filled because it reads taskInfo and cosClient from the adapter.
  if (Status st = s->SetObjectACL(logger); !st.ok()) {
    return Status::Errorf("set object acl error: %s", st.message());
  }
  return s;
}

// Asks for the ACL only when DstACL is exactly SAME_AS_SOURCE; otherwise args.CannedAcl keeps its
// default and no request is sent. A failed ACL request fails the whole build instead of falling
// back to a default.
Status CosDataSource::SetObjectACL(log::Logger& logger) {
  if (taskInfo.DstACL != "SAME_AS_SOURCE") return Status::OK();
  const std::string& name = taskInfo.SrcObjectName;
  logger.Info("[logid:%d] start find object %s acl", logID, name);
  Result<sources::AccessControlPolicy> acl = cosClient->GetObjectAcl(kBucketInHost, name);
  if (!acl.ok()) return acl.status();
  // Public only through the all-users group: a grantee with neither ID nor
  // name is also what a grant the parser could not read looks like.
  const std::string result = cannedAclOf(*acl, kCosAllUsersURI);
  logger.Info("object %s acl: %s", name, result);
  args.CannedAcl = result;
  return Status::OK();
}

// Serves the probe's bytes if they fit the request, else reads from the store. With 1000 bytes
// kept, the first whole read of 1000 takes them; a retry finds nothing kept and sends a GET, and a
// part request (non-empty uploadID) does so from the start.
Result<ziv::Body> CosDataSource::getBodyStream(const LumUploadInfo& info) const {
  if (std::optional<ziv::Body> kept = probeBody.Take(info)) return std::move(*kept);
  return readS3Object(*cosClient, kBucketInHost, taskInfo.SrcObjectName, version, info);
}

}  // namespace tarn::mig_worker
