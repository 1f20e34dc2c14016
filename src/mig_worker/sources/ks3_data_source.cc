// The KS3 source.
#include "mig_worker/sources/ks3_data_source.h"

#include <map>

#include "mig_worker/sources/s3_data_source.h"

namespace tarn::mig_worker {

// Turns a migration task into a KS3 object that can be read. NewKs3DataSource takes a client from
// the cache or builds one, probes the object, settles the target storage class and then the canned
// ACL; a failure in any of these steps returns a status in place of a source. The probe comes
// before the class check because that check needs the restore state from the answer. getBodyStream
// first tries the bytes the probe kept, then reads with the client, names and version stored
// during construction.
std::string ks3EndpointToRegion(std::string_view endpoint) {
  // The transparent comparator std::less<> lets find() take the string_view label below without
  // building a string for each lookup.
  static const std::map<std::string, std::string, std::less<>> kRegions = {
      {"ks3-cn-beijing", "BEIJING"},
      {"ks3-cn-shanghai", "SHANGHAI"},
      {"ks3-cn-guangzhou", "GUANGZHOU"},
      {"ks3-cn-qingdao", "QINGDAO"},
      {"ks3-cn-hk-1", "HONGKONG"},
      {"ks3-rus", "RUSSIA"},
      {"ks3-sgp", "SINGAPORE"},
      {"ks3-jr-beijing", "JR_BEIJING"},
      {"ks3-jr-shanghai", "JR_SHANGHAI"},
      {"ks3-gov-beijing", "GOV_BEIJING"},
      {"ks3-cn-beijing-internal", "BEIJING"},
      {"ks3-cn-shanghai-internal", "SHANGHAI"},
      {"ks3-cn-guangzhou-internal", "GUANGZHOU"},
      {"ks3-cn-qingdao-internal", "QINGDAO"},
      {"ks3-cn-hk-1-internal", "HONGKONG"},
      {"ks3-rus-internal", "RUSSIA"},
      {"ks3-sgp-internal", "SINGAPORE"},
      {"ks3-jr-beijing-internal", "JR_BEIJING"},
      {"ks3-jr-shanghai-internal", "JR_SHANGHAI"},
      {"ks3-gov-beijing-internal", "GOV_BEIJING"},
  };
  std::string_view host = endpoint;
  if (const size_t p = endpoint.find("//"); p != std::string_view::npos &&
                                            endpoint.find("//", p + 2) == std::string_view::npos) {
    host = endpoint.substr(p + 2);
  }
  const std::string_view label = host.substr(0, host.find('.'));
  // The match is exact and case-sensitive. An unknown label is not an error: the caller gets an
  // empty region and carries on.
  auto it = kRegions.find(label);
  return it == kRegions.end() ? std::string() : it->second;
}

Result<std::shared_ptr<sources::S3Client>> getKs3Client(const std::string& ak,
                                                        const std::string& sk,
                                                        const std::string& endpoint,
                                                        const SourceEnv& env) {
  const std::string region = ks3EndpointToRegion(endpoint);
  // The endpoint must stay in the key beside the region, since several endpoints share one:
  // "ks3-cn-beijing" and "ks3-cn-beijing-internal" both give BEIJING and would otherwise share a
  // client bound to one host.
  const std::string key = ClientMaps::Key({"ks3", ak, sk, region, endpoint});
  if (auto cached = env.clients->Load<sources::S3Client>(key)) return cached;
  Result<sources::Endpoint> ep = sources::ParseEndpoint(endpoint);
  if (!ep.ok()) {
    return Status::Errorf("wrong source information, init error: %s", ep.status().message());
  }
  auto client = std::make_shared<sources::S3Client>(
      sources::S3DialectKs3(), *ep, sources::NewKs3Signer({ak, sk}), *env.http, *env.clock);
  // Stored only after the endpoint has parsed, so a failed call leaves no entry and the next one
  // parses again.
  env.clients->Store(key, client);
  return client;
}

Result<std::string> ks3StorageClass(const std::string& taskClass, const std::string& restore,
                                    const Clock& clock) {
  if (taskClass == "STANDARD") return std::string("STANDARD");
  if (taskClass == "STANDARD_IA") return std::string("STANDARD_IA");
  if (taskClass == "ARCHIVE") {
    // An object still being thawed, or whose thaw has lapsed, must not be read, so a failed thaw
    // check ends here. A passed or skipped check gives COLD: the target class differs from the
    // source's ARCHIVE.
    if (!restore.empty()) {
      if (Status st = checkThawed(restore, taskClass, clock); !st.ok()) return st;
    }
    return std::string("COLD");
  }
  // The comparison is exact, so an empty recorded class ends here too; it is not taken as
  // STANDARD.
  return Status::Errorf("source storage class: %s not support", taskClass);
}

Result<std::unique_ptr<Ks3DataSource>> NewKs3DataSource(const common::TaskInfo& task,
                                                       uint32_t logID, const SourceEnv& env) {
  log::Logger& logger = *env.logger;
  Result<std::shared_ptr<sources::S3Client>> client =
      getKs3Client(task.SrcAk, task.SrcSk, task.SrcEndpoint, env);
  if (!client.ok()) {
    logger.Warning("[logid:%d] get ks3 client error: %s", logID, client.status().message());
    return client.status();
  }
  // The constructor is private and this function is a friend, so plain new is needed;
  // std::make_unique could not reach it.
  std::unique_ptr<Ks3DataSource> s(new Ks3DataSource());
  Result<sources::ObjectHead> head =
      probeS3Object(**client, task, logID, env, s->args, s->lastModified, s->probeBody);
  if (!head.ok()) return head.status();
  Result<std::string> cls = ks3StorageClass(task.SrcStorageClass, head->restore, *env.clock);
  if (!cls.ok()) return cls.status();
  // This block only logs; the class was already decided above.
  if (task.SrcStorageClass == "ARCHIVE") {
    if (head->restore.empty()) {
      logger.Info(
          "[logid:%d] the object storage class is %s, but resp restore is nil, maybe is has been "
          "retrieved",
          logID, task.SrcStorageClass);
    } else {
      logger.Trace("[logid:%d] ks3 change archive file to cold file", logID);
    }
  }
  // These fields must be set before setObjectACL runs: it reads taskInfo for the names and the
  // wanted ACL, sends its query through ks3Client and logs with logID.
  s->args.StorageClass = *cls;
  s->logID = logID;
  s->ks3Client = *client;
  s->taskInfo = task;
  s->version = head->version;
  if (Status st = s->setObjectACL(logger); !st.ok()) {
    return Status::Errorf("set object acl error: %s", st.message());
  }
  return s;
}

Status Ks3DataSource::setObjectACL(log::Logger& logger) {
  // For any other DstACL no query is sent and args.CannedAcl keeps the value it had.
  if (taskInfo.DstACL != "SAME_AS_SOURCE") return Status::OK();
  const std::string& name = taskInfo.SrcObjectName;
  Result<net::Response> resp = ks3Client->GetObjectAclRaw(taskInfo.SrcBucketName, name);
  // Two kinds of failure are kept apart. A request that brought no response fails the whole source
  // here, while a response with an error status is tolerated below and leaves the object private.
  if (!resp.ok()) return resp.status();
  std::string result = "private";
  if (!resp->ok()) {
    // An error document names no grant: the object stays private.
    logger.Warning("[logid:%d] object %s acl query answered status %d, taken as private", logID,
                   name, resp->status);
  } else {
    Result<sources::AccessControlPolicy> acl = sources::ParseAccessControlPolicy(resp->body);
    // A successful answer that cannot be parsed is an error, not "private": the real grants are
    // unknown.
    if (!acl.ok()) return acl.status();
    for (const sources::AclGrant& g : acl->grants) {
      logger.Debug("[logid:%d] object %s information,ID:%s,name:%s,permission:%s", logID, name,
                    g.grantee.id, g.grantee.displayName, g.permission);
    }
    result = cannedAclOf(*acl, kKs3AllUsersURI);
  }
  logger.Info("[logid:%d] object %s acl: %s", logID, name, result);
  args.CannedAcl = result;
  return Status::OK();
}

Result<ziv::Body> Ks3DataSource::getBodyStream(const LumUploadInfo& info) const {
  // Kept bytes save a request when they fit this read; otherwise the object is read from the
  // store, with the probe's version passed along.
  if (std::optional<ziv::Body> kept = probeBody.Take(info)) return std::move(*kept);
  return readS3Object(*ks3Client, taskInfo.SrcBucketName, taskInfo.SrcObjectName, version, info);
}

}  // namespace tarn::mig_worker
