// The OSS source (Aliyun Object Storage Service): the S3-protocol client in
// the OSS dialect ("x-oss-" headers, virtual-host addressing), signed with
// version 4 when the endpoint names its region and with version 1 otherwise.
// The probe is a GET of the object's start (a HEAD when the store refuses
// it) and, when the job copies access control, a GET of its ACL; the reads are GETs pinned to the probed
// version. A bucket handle (client + checked bucket name) is cached per
// (access key, secret key, endpoint, bucket), its client per (access key,
// secret key, endpoint).
//
// Threads: built on the task's thread; getBodyStream may run on several part
// workers at once (it only reads the adapter's fields; the cached client is
// shared and thread-safe).
#ifndef TARN_MIG_WORKER_SOURCES_OSS_DATA_SOURCE_H_
#define TARN_MIG_WORKER_SOURCES_OSS_DATA_SOURCE_H_

#include <memory>
#include <string>
#include <string_view>

#include "mig_worker/sources/data_source.h"
#include "mig_worker/sources/s3_client.h"

namespace tarn::mig_worker {

// A client bound to one bucket whose name passed the store's rule.
struct OssBucket {
  std::shared_ptr<sources::S3Client> client;
  std::string name;
};

class OssDataSource : public DataSource {
 public:
  Result<ziv::Body> getBodyStream(const LumUploadInfo& info) const override;
  std::string getLastModified() const override { return lastModified; }
  SourceMeta getMeta() override { return {taskInfo.SrcStorageClass, &args}; }

 private:
  friend Result<std::unique_ptr<OssDataSource>> NewOssDataSource(const common::TaskInfo&, uint32_t,
                                                                 const SourceEnv&);
  OssDataSource() = default;
  // Fills args.CannedAcl when the task copies the source's access control.
  Status SetObjectACL(log::Logger& logger);

  uint32_t logID = 0;
  std::shared_ptr<OssBucket> ossBucket;
  ziv::lum::PutObjectArgs args;
  std::string lastModified;
  common::TaskInfo taskInfo;
  sources::ObjectVersion version;
  // The probe's bytes, for the first whole read.
  mutable KeptProbeBody probeBody;
};

Result<std::unique_ptr<OssDataSource>> NewOssDataSource(const common::TaskInfo& task,
                                                        uint32_t logID, const SourceEnv& env);

// The region an OSS endpoint names (the endpoint may carry a scheme and a
// port): the first host label of the form "oss-<region>" or
// "oss-<region>-internal" gives <region> ("oss-cn-hangzhou.aliyuncs.com" ->
// "cn-hangzhou"). "" when there is none: an IP or localhost endpoint, a
// custom domain, the global acceleration endpoints ("oss-accelerate",
// "oss-accelerate-overseas"), which serve every region.
std::string ossEndpointToRegion(std::string_view endpoint);

// Whether a name passes the store's bucket rule: 3 to 63 of a-z 0-9 -,
// neither first nor last a "-".
bool isValidOssBucketName(std::string_view name);

// The cached OSS client of (ak, sk, endpoint): signed with version 4 in the
// endpoint's region when ossEndpointToRegion names one, with version 1
// otherwise. Error: "wrong source information, init error: %s" for an
// endpoint that does not parse.
Result<std::shared_ptr<sources::S3Client>> getOssClient(const std::string& ak,
                                                        const std::string& sk,
                                                        const std::string& endpoint,
                                                        const SourceEnv& env);

// The cached bucket handle of (ak, sk, endpoint, bucket), built through
// getOssClient. Error: "wrong source information, init error: %s" also for a
// bucket name the store refuses.
Result<std::shared_ptr<OssBucket>> getOssBucket(const std::string& ak, const std::string& sk,
                                                const std::string& endpoint,
                                                const std::string& bucket, const SourceEnv& env);

// The target class of the "x-oss-storage-class" value (compared exactly; an
// absent header is ""): Standard -> STANDARD, IA -> STANDARD_IA, Archive ->
// COLD after the thaw check, which names the class "ARCHIVE". Otherwise
// "source storage class: %s not support" with the value.
Result<std::string> ossStorageClass(const std::string& reported, const std::string& restore,
                                    const Clock& clock);

// The canned ACL an object ACL's text stands for: "public-read" for
// "public-read" and "public-read-write", "private" for anything else
// ("default", "private", "" included).
std::string ossCannedAcl(std::string_view aclText);

// The text of AccessControlList/Grant in a GET ?acl answer ("" when absent).
// Errors: not XML, or an error document in place of the policy.
Result<std::string> parseOssObjectAcl(std::string_view xml);

}  // namespace tarn::mig_worker

#endif  // TARN_MIG_WORKER_SOURCES_OSS_DATA_SOURCE_H_
