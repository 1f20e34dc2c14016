// The S3 source.
#include "mig_worker/sources/s3_data_source.h"

#include <algorithm>

#include "utils/http_date.h"

namespace tarn::mig_worker {

// Prepares one S3 object for migration and supplies its bytes. NewS3DataSource gets a client from
// the shared cache, probes the object, maps its storage class and, if asked, copies its ACL into
// the upload arguments. The version found by the probe is stored and pins each later read.
// getBodyStream hands out the bytes the probe kept when they fit the request and otherwise reads
// from the store.
Result<std::shared_ptr<sources::S3Client>> getS3Client(const std::string& ak,
                                                       const std::string& sk,
                                                       const std::string& region,
                                                       const std::string& endpoint,
                                                       const SourceEnv& env) {
  const std::string signingRegion = region.empty() ? "us-east-1" : region;
  std::string address = endpoint;
  if (address.empty()) {
    // The default region uses the host without a region in it; any other is placed between "s3."
    // and the domain. No scheme is written, so ParseEndpoint chooses https.
    address = signingRegion == "us-east-1" ? "s3.amazonaws.com"
                                           : "s3." + signingRegion + ".amazonaws.com";
  }
  Result<sources::Endpoint> ep = sources::ParseEndpoint(address);
  if (!ep.ok()) {
    return Status::Errorf("wrong source information, init error: %s", ep.status().message());
  }
  // The comparison is exact and ep->host is lowercase without its port, so entries of the list
  // must be written that way. A null list leaves the choice to the client's own addressing rules.
  const bool pathStyle = env.s3PathStyleHosts != nullptr &&
                         std::find(env.s3PathStyleHosts->begin(), env.s3PathStyleHosts->end(),
                                   ep->host) != env.s3PathStyleHosts->end();
  // Everything that shapes a client is in the key, so tasks with a different secret or addressing
  // never share one. Region and endpoint go in as given: an empty region and "us-east-1" make two
  // entries.
  const std::string key =
      ClientMaps::Key({"s3", ak, sk, region, endpoint, pathStyle ? "path" : "auto"});
  if (auto cached = env.clients->Load<sources::S3Client>(key)) return cached;
  auto client = std::make_shared<sources::S3Client>(
      sources::S3DialectAmazon(), *ep, sources::NewS3Signer({ak, sk}, signingRegion), *env.http,
      *env.clock, pathStyle);
  env.clients->Store(key, client);
  return client;
}

// Maps the store's class name to the target's. Names are matched exactly, so a class outside these
// lists, such as GLACIER_IR, ends in the error below instead of being treated as GLACIER.
Result<std::string> s3StorageClass(const std::string& reported, const std::string& restore,
                                   const Clock& clock) {
  // Many S3-protocol stores name STANDARD on every HEAD.
  if (reported.empty() || reported == "STANDARD" || reported == "REDUCED_REDUNDANCY" ||
      reported == "INTELLIGENT_TIERING") {
    return std::string("STANDARD");
  }
  if (reported == "STANDARD_IA" || reported == "ONEZONE_IA") return std::string("STANDARD_IA");
  // These two names must stay in step with thawClasses in S3DialectAmazon: that list makes the
  // probe ask a HEAD for a missing restore header, which checkThawed needs here.
  if (reported == "GLACIER" || reported == "DEEP_ARCHIVE") {
    if (Status st = checkThawed(restore, reported, clock); !st.ok()) return st;
    return std::string(reported == "GLACIER" ? "COLD" : "ARCHIVE");
  }
  return Status::Errorf("source storage class: %s not support", reported);
}

std::string cannedAclOf(const sources::AccessControlPolicy& acl, std::string_view allUsersURI) {
  for (const sources::AclGrant& g : acl.grants) {
    // All three conditions must hold in the same grant. READ for a single user, or WRITE for
    // everyone, still gives "private", so access is not widened by a grant this mapping cannot
    // express.
    if (g.grantee.type == "Group" && g.grantee.uri == allUsersURI && g.permission == "READ") {
      return "public-read";
    }
  }
  return "private";
}

std::string normalizeLastModified(const std::string& header) {
  if (header.empty()) return "";
  Result<int64_t> t = ParseRFC1123(header);
  // A date that does not parse becomes an empty string, not an error, so a malformed header does
  // not fail the task.
  return t.ok() ? FormatRFC1123(*t) : std::string();
}

// Fills args, lastModified and kept only when the probe succeeds. The returned head still carries
// the raw storage class, restore text and version, which the caller needs for its own checks.
Result<sources::ObjectHead> probeS3Object(const sources::S3Client& client,
                                          const common::TaskInfo& task, uint32_t logID,
                                          const SourceEnv& env, ziv::lum::PutObjectArgs& args,
                                          std::string& lastModified, KeptProbeBody& kept) {
  log::Logger& logger = *env.logger;
  std::optional<ziv::Body> body;
  Result<sources::ObjectHead> head = client.ProbeObject(
      task.SrcBucketName, task.SrcObjectName, PlanProbe(task.ObjectSize, env), &body,
      task.SrcStorageClass);
  if (!head.ok()) {
    logger.Warning("[logid:%d] head object error: %s", logID, head.status().message());
    return head.status();
  }
  logger.Debug("[logid:%d] head object success", logID);
  args.CacheControl = head->cacheControl;
  args.ContentDisposition = head->contentDisposition;
  args.ContentType = head->contentType;
  args.ContentLength = head->contentLength;
  // User metadata is logged, never carried to the target.
  for (const auto& [name, value] : head->userMeta) {
    logger.Debug("[logid:%d] resource user meta %s: %s", logID, name, value);
  }
  lastModified = normalizeLastModified(head->lastModified);
  kept.Keep(std::move(body));
  return head;
}

Result<ziv::Body> readS3Object(const sources::S3Client& client, const std::string& bucket,
                               const std::string& key, const sources::ObjectVersion& version,
                               const LumUploadInfo& info) {
  std::optional<std::pair<int64_t, int64_t>> range;
  // A non-empty uploadID marks one part of a multipart upload, so only that part's span is
  // fetched. Otherwise the whole object is read.
  if (!info.uploadID.empty()) range.emplace(info.rangeStart, info.rangeEnd);
  // The bytes go into a buffer a finished read left, hashed as they arrive.
  ziv::BodyBuilder bytes;
  // The test also keeps a negative length, which stands for unknown, from turning into a huge
  // size_t.
  if (info.contentLength > 0) bytes.Reserve(static_cast<size_t>(info.contentLength));
  // Chunks go straight into the builder, so the response holds headers but no second copy of the
  // body.
  Result<net::Response> resp =
      client.GetObject(bucket, key, range, version, info.contentLength,
                       [&bytes](std::string_view chunk) {
                         bytes.Append(chunk);
                         return Status::OK();
                       });
  if (!resp.ok()) return resp.status();
  // An answer without a length falls back to the expected one: with 100 expected, none declared
  // and 90 bytes received, checkBodySize gets 90, 100 and 100.
  const int64_t declared = resp->declaredLength >= 0 ? resp->declaredLength : info.contentLength;
  const int64_t size = static_cast<int64_t>(bytes.size());
  if (Status st = checkBodySize(size, info.contentLength, declared); !st.ok()) return st;
  ziv::Body body = bytes.Finish();
  // The Content-MD5 is compared for whole reads only, as a part's bytes cannot match the digest of
  // the full object. The size was checked first, so a short body is reported as such.
  if (!range) {
    if (Status st = CheckWholeMD5(resp->headers, body); !st.ok()) return st;
  }
  return body;
}

Result<std::unique_ptr<S3DataSource>> NewS3DataSource(const common::TaskInfo& task, uint32_t logID,
                                                     const SourceEnv& env) {
  log::Logger& logger = *env.logger;
  Result<std::shared_ptr<sources::S3Client>> client =
      getS3Client(task.SrcAk, task.SrcSk, task.SrcRegion, task.SrcEndpoint, env);
  if (!client.ok()) {
    logger.Warning("[logid:%d] get s3 client error: %s", logID, client.status().message());
    return client.status();
  }
  std::unique_ptr<S3DataSource> s(new S3DataSource());
  Result<sources::ObjectHead> head =
      probeS3Object(**client, task, logID, env, s->args, s->lastModified, s->probeBody);
  if (!head.ok()) return head.status();
  // Judged before the ACL is requested, so an object that is still frozen or of an unsupported
  // class fails without another call.
  Result<std::string> cls = s3StorageClass(head->storageClass, head->restore, *env.clock);
  if (!cls.ok()) return cls.status();
  s->args.StorageClass = *cls;
  s->logID = logID;
  s->bucketName = task.SrcBucketName;
  s->objectName = task.SrcObjectName;
  s->dstACL = task.DstACL;
  s->svc = *client;
  // The class as the store named it is kept beside the mapped one in args.
  s->srcStorageClass = head->storageClass;
  s->version = head->version;
  // Has to come last: setObjectACL reads dstACL, svc, bucketName and objectName, which are set
  // just above.
  if (Status st = s->setObjectACL(); !st.ok()) {
    return Status::Errorf("set object acl error: %s", st.message());
  }
  return s;
}

Status S3DataSource::setObjectACL() {
  // For any other setting no request is sent and CannedAcl is left as it was.
  if (dstACL != "SAME_AS_SOURCE") return Status::OK();
  Result<sources::AccessControlPolicy> acl = svc->GetObjectAcl(bucketName, objectName);
  if (!acl.ok()) return acl.status();
  args.CannedAcl = cannedAclOf(*acl, kS3AllUsersURI);
  return Status::OK();
}

Result<ziv::Body> S3DataSource::getBodyStream(const LumUploadInfo& info) const {
  // Take returns the probe's bytes only if they can serve this info, which saves a second request.
  // Otherwise the read below is pinned to the probed version, so both ways deliver the same
  // object.
  if (std::optional<ziv::Body> kept = probeBody.Take(info)) return std::move(*kept);
  return readS3Object(*svc, bucketName, objectName, version, info);
}

}  // namespace tarn::mig_worker
