// The S3 source (Amazon S3 and every S3-protocol store): the probe is a GET
// of the object's start (S3Client::ProbeObject: the whole object when it goes
// in one PUT, whose bytes then serve the first whole read; a HEAD when the GET
// is refused) and, when the job copies access control, a GET of its ACL;
// the reads are GETs pinned to the probed version, all through the minimal
// S3 client cached per (access key, secret key, region, endpoint).
//
// Threads: built on the task's thread; getBodyStream may run on several part
// workers at once (it only reads the adapter's fields; the cached client is
// shared and thread-safe).
#ifndef TARN_MIG_WORKER_SOURCES_S3_DATA_SOURCE_H_
#define TARN_MIG_WORKER_SOURCES_S3_DATA_SOURCE_H_

#include <memory>
#include <string>

#include "mig_worker/sources/data_source.h"
#include "mig_worker/sources/s3_client.h"

namespace tarn::mig_worker {

class S3DataSource : public DataSource {
 public:
  Result<ziv::Body> getBodyStream(const LumUploadInfo& info) const override;
  std::string getLastModified() const override { return lastModified; }
  SourceMeta getMeta() override { return {srcStorageClass, &args}; }

 private:
  friend Result<std::unique_ptr<S3DataSource>> NewS3DataSource(const common::TaskInfo&, uint32_t,
                                                               const SourceEnv&);
  S3DataSource() = default;
  Status setObjectACL();

  uint32_t logID = 0;
  std::string bucketName;
  std::string objectName;
  std::string dstACL;
  std::shared_ptr<sources::S3Client> svc;
  ziv::lum::PutObjectArgs args;
  std::string lastModified;
  std::string srcStorageClass;
  sources::ObjectVersion version;
  // The probe's bytes, for the first whole read.
  mutable KeptProbeBody probeBody;
};

Result<std::unique_ptr<S3DataSource>> NewS3DataSource(const common::TaskInfo& task, uint32_t logID,
                                                     const SourceEnv& env);

// The S3 client for the key (ak, sk, region, endpoint) from the cache, built
// on a miss. An empty region is "us-east-1"; an empty endpoint is the
// region's Amazon endpoint.
Result<std::shared_ptr<sources::S3Client>> getS3Client(const std::string& ak,
                                                       const std::string& sk,
                                                       const std::string& region,
                                                       const std::string& endpoint,
                                                       const SourceEnv& env);

// The target class of the class an S3 HEAD reported (an absent class is ""),
// after the thaw check for the archive classes. "source storage class: %s not
// support" names the reported class.
Result<std::string> s3StorageClass(const std::string& reported, const std::string& restore,
                                   const Clock& clock);

// "public-read" when a Group grantee whose URI is allUsersURI holds READ;
// "private" otherwise.
std::string cannedAclOf(const sources::AccessControlPolicy& acl, std::string_view allUsersURI);

inline constexpr std::string_view kS3AllUsersURI = "http://acs.amazonaws.com/groups/global/AllUsers";

// The RFC 1123 GMT form of a Last-Modified header, "" when it does not parse.
std::string normalizeLastModified(const std::string& header);

// The probe both S3-protocol sources share: probes the task's object as
// PlanProbe(task.ObjectSize, env) plans and fills args (cache control,
// disposition, type, length) and lastModified; user metadata is only
// logged; the bytes of an answer that held the whole object go to kept. A
// failure is logged as "head object error".
Result<sources::ObjectHead> probeS3Object(const sources::S3Client& client,
                                          const common::TaskInfo& task, uint32_t logID,
                                          const SourceEnv& env, ziv::lum::PutObjectArgs& args,
                                          std::string& lastModified, KeptProbeBody& kept);

// One read of an S3-protocol object into a Body, by the read rules.
Result<ziv::Body> readS3Object(const sources::S3Client& client, const std::string& bucket,
                               const std::string& key, const sources::ObjectVersion& version,
                               const LumUploadInfo& info);

}  // namespace tarn::mig_worker

#endif  // TARN_MIG_WORKER_SOURCES_S3_DATA_SOURCE_H_
