// The LUM source.
#include "mig_worker/sources/lum_data_source.h"

#include <algorithm>

#include "utils/strings.h"

namespace tarn::mig_worker {

Result<std::string> lumStorageClass(const std::string& srcClass, const std::string& restore,
                                    const Clock& clock) {
  if (srcClass.empty() || srcClass == "STANDARD" || srcClass == "MAZ_STANDARD") {
    return std::string("STANDARD");
  }
  if (srcClass == "STANDARD_IA" || srcClass == "MAZ_STANDARD_IA") {
    return std::string("STANDARD_IA");
  }
  if (srcClass == "COLD") return std::string("COLD");
  if (srcClass == "ARCHIVE") {
    if (Status st = checkThawed(restore, srcClass, clock); !st.ok()) return st;
    return std::string("ARCHIVE");
  }
  return Status::Errorf("source storage class: %s not support", srcClass);
}

std::string lumCannedAcl(const ziv::lum::GetObjectAclResult& acl) {
  for (const ziv::lum::GrantType& g : acl.AccessControlList) {
    // A grant limited to some addresses, referers or resources is not a grant to everyone:
    // writing such an object public-read would open it to the whole Internet.
    const bool restricted = !g.Resource.empty() || !g.NotResource.empty() ||
                            !g.Condition.IpAddress.empty() ||
                            !g.Condition.Referer.StringLike.empty() ||
                            !g.Condition.Referer.StringEquals.empty();
    if (restricted) continue;
    if (g.Grantee.size() == 1 && g.Grantee[0].Id == "*" &&
        std::find(g.Permission.begin(), g.Permission.end(), "READ") != g.Permission.end()) {
      return "public-read";
    }
  }
  return "private";
}

ziv::ZivResult<ziv::lum::GetObjectMetaResult> probeLumObject(const ziv::lum::Client& client,
                                                            const std::string& bucket,
                                                            const std::string& object,
                                                            const sources::ProbePlan& plan,
                                                            int64_t listedSize,
                                                            std::string_view listedClass,
                                                            std::optional<ziv::Body>* kept) {
  // The probe always names a closed range, so no answer is larger than the
  // bound: a whole GET of an object larger than its listing says would break
  // off at the bound, which the store client takes for a transport failure
  // and sends again. An object listed to be kept is asked for up to the keep
  // bound; a 206 holding all of it is the whole object. Only an object
  // listed empty is asked for whole (a range of an empty object is
  // unsatisfiable), within the keep bound.
  sources::ProbePlan asked = plan;
  if (asked.rangeBytes == 0 && listedSize != 0 && asked.keepLimit > 0) {
    asked.rangeBytes = asked.keepLimit;
  }
  std::vector<int64_t> range;
  if (asked.rangeBytes > 0) range = {0, asked.rangeBytes - 1};
  const int64_t limit = std::max<int64_t>(std::max(asked.rangeBytes, asked.keepLimit), 1);
  ziv::ZivResult<ziv::lum::GetObjectResult> got =
      ziv::lum::GetObject(client, bucket, object, {}, range, limit);
  if (got.ok()) {
    std::shared_ptr<ziv::MemoryBody> received = std::move(got->Body);
    net::Response head;
    head.status = got->StatusCode;
    head.declaredLength = got->ContentLength;
    if (!got->ContentRange.empty()) head.headers.Add("Content-Range", got->ContentRange);
    const std::optional<sources::ProbeShape> shape = sources::ShapeOfProbeAnswer(head, asked);
    // A GET answer does not carry the restore state an archived object is
    // judged by: the HEAD gives it. Nor may it carry the class: one the
    // listing names other than the standard one is asked of the HEAD too.
    const bool classLacking =
        got->StorageClass.empty() && !listedClass.empty() && listedClass != "STANDARD";
    if (shape && received != nullptr && got->StorageClass != "ARCHIVE" && !classLacking) {
      ziv::lum::GetObjectMetaResult meta = static_cast<const ziv::lum::ObjectMeta&>(*got);
      meta.ContentLength = shape->size;
      meta.ContentRange.clear();
      if (!shape->whole) meta.ContentMD5.clear();  // a part's digest is not the object's
      // Only the bytes of a whole object are kept; a part's are dropped.
      if (shape->whole && shape->size <= plan.keepLimit) {
        auto bytes = std::make_shared<const std::string>(received->TakeAll());
        if (static_cast<int64_t>(bytes->size()) == shape->size) {
          ziv::ZivResult<ziv::Body> body =
              ziv::NewBodyFromSizedReader(std::make_shared<ziv::BytesReader>(bytes), shape->size);
          // Bytes that do not match the answer's own digest are not kept:
          // the read asks again, and checks again.
          if (body.ok() && CheckWholeMD5(got->ContentMD5, *body).ok()) *kept = std::move(*body);
        }
      }
      received->Close();
      return meta;
    }
    if (received != nullptr) received->Close();
  }
  // Refused, unreadable or archived: the HEAD decides, with its texts.
  return ziv::lum::GetObjectMeta(client, bucket, object);
}

Result<std::unique_ptr<LumDataSource>> NewLumDataSource(const common::TaskInfo& task,
                                                       uint32_t logID, const SourceEnv& env) {
  log::Logger& logger = *env.logger;
  Result<std::shared_ptr<ziv::lum::Client>> client =
      getLumClient(task.SrcAk, task.SrcSk, task.SrcEndpoint, *env.clients, env.lumTransport);
  if (!client.ok()) {
    logger.Warning("[logid:%d] get lum client error: %s", logID, client.status().message());
    return client.status();
  }
  std::unique_ptr<LumDataSource> s(new LumDataSource());
  std::optional<ziv::Body> kept;
  ziv::ZivResult<ziv::lum::GetObjectMetaResult> meta =
      probeLumObject(**client, task.SrcBucketName, task.SrcObjectName,
                     PlanProbe(task.ObjectSize, env), task.ObjectSize,
                     task.SrcStorageClass, &kept);
  if (!meta.ok()) {
    const std::string reason = meta.error().ToString();
    logger.Warning("[logid:%d] head object error: %s", logID, reason);
    return Status::Error(reason);
  }
  s->probeBody.Keep(std::move(kept));
  s->args.CacheControl = meta->CacheControl;
  s->args.ContentDisposition = meta->ContentDisposition;
  s->args.ContentType = meta->ContentType;
  s->args.ContentLength = meta->ContentLength;
  s->args.ContentMD5 = meta->ContentMD5;
  if (meta->UserMeta) {
    // User metadata is never carried to the target; names arrive without the prefix.
    for (const auto& [k, v] : *meta->UserMeta) {
      if (StartsWith(k, "X-Lum-Meta-")) {
        logger.Debug("[logid:%d] resource user meta %s: X-Lum-Meta-%s", logID, k, v);
      }
    }
  }
  Result<std::string> cls = lumStorageClass(meta->StorageClass, meta->ZivRestore, *env.clock);
  if (!cls.ok()) return cls.status();
  s->args.StorageClass = *cls;
  s->lastModified = meta->LastModified;
  // The store does not act on If-Match: each read's ETag is compared instead.
  s->version = sources::ObjectVersion{meta->ETag, meta->LastModified};
  s->logID = logID;
  s->lumClient = *client;
  s->taskInfo = task;
  s->logger = &logger;
  if (Status st = s->SetObjectACL(); !st.ok()) {
    return Status::Errorf("set object acl error: %s", st.message());
  }
  return s;
}

Status LumDataSource::SetObjectACL() {
  if (taskInfo.DstACL != "SAME_AS_SOURCE") return Status::OK();
  args.CannedAcl = "private";
  ziv::ZivResult<ziv::lum::GetObjectAclResult> acl =
      ziv::lum::GetObjectAcl(*lumClient, taskInfo.SrcBucketName, taskInfo.SrcObjectName);
  if (!acl.ok()) {
    const std::string reason = acl.error().ToString();
    if (reason.find("ObjectAclNotExists") != std::string::npos) {
      args.CannedAcl.clear();  // no ACL of its own: the target gets none either
      return Status::OK();
    }
    logger->Error("[logid:%d] get object: %s err: %s", logID, taskInfo.SrcObjectName, reason);
    return Status::Error(reason);
  }
  args.CannedAcl = lumCannedAcl(*acl);
  return Status::OK();
}

Result<ziv::Body> LumDataSource::getBodyStream(const LumUploadInfo& info) const {
  if (std::optional<ziv::Body> kept = probeBody.Take(info)) return std::move(*kept);
  const bool ranged = !info.uploadID.empty();
  std::vector<int64_t> range;
  if (ranged) range = {info.rangeStart, info.rangeEnd};
  // No more than the bytes asked for is ever read (a closed range bounds
  // itself; 1 for an empty object, which the size check then settles).
  const int64_t limit = std::max<int64_t>(info.contentLength, 1);
  ziv::ZivResult<ziv::lum::GetObjectResult> got = ziv::lum::GetObject(
      *lumClient, taskInfo.SrcBucketName, taskInfo.SrcObjectName, {}, range, limit);
  if (!got.ok()) return Status::Errorf("get source object error: %s", got.error().ToString());
  std::shared_ptr<ziv::MemoryBody> received = std::move(got->Body);
  const int64_t declared = got->ContentLength;
  if (received == nullptr) {
    return Status::Errorf("init bodyStream error: %s", ziv::kErrEOF);
  }
  // The answer's shape and version: a redirect (never followed), a whole
  // object for a part, another range or another version is not content.
  net::Response answer;
  answer.status = got->StatusCode;
  if (!got->ContentRange.empty()) answer.headers.Add("Content-Range", got->ContentRange);
  if (!got->ETag.empty()) answer.headers.Add("ETag", got->ETag);
  if (!got->LastModified.empty()) answer.headers.Add("Last-Modified", got->LastModified);
  if (Status st = sources::CheckReadAnswer(answer, ranged, info.rangeStart, info.rangeEnd,
                                           info.contentLength);
      !st.ok()) {
    received->Close();
    return Status::Errorf("get source object error: %s", st.message());
  }
  if (Status st = sources::CheckVersion(version, answer.headers); !st.ok()) {
    received->Close();
    return st;
  }
  // The answer is already in memory: hand its bytes over once, without a copy.
  auto bytes = std::make_shared<const std::string>(received->TakeAll());
  received->Close();
  ziv::ZivResult<ziv::Body> body =
      ziv::NewBodyFromSizedReader(std::make_shared<ziv::BytesReader>(bytes), info.contentLength);
  if (!body.ok()) return Status::Errorf("init bodyStream error: %s", body.error().ToString());
  if (Status st = checkBodySize(body->Size(), info.contentLength, declared); !st.ok()) return st;
  if (static_cast<int64_t>(bytes->size()) != info.contentLength) {
    // More bytes than asked for: the answer is not the wanted range.
    return checkBodySize(static_cast<int64_t>(bytes->size()), info.contentLength, declared);
  }
  if (!ranged) {
    if (Status st = CheckWholeMD5(got->ContentMD5, *body); !st.ok()) return st;
  }
  return std::move(*body);
}

}  // namespace tarn::mig_worker
