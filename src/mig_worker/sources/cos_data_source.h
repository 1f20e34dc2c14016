// The COS source (Tencent Cloud Object Storage, XML API): the S3-protocol
// client in the COS dialect ("x-cos-" headers, q-sign signatures with a short
// key time), addressing the bucket's own address (the task's endpoint, whose
// host already names the bucket) as it is. The probe is a GET of the object's
// start (a HEAD when the store refuses it) and, when the job copies access
// control, a GET of its ACL; the reads are
// GETs pinned to the probed version. Clients are cached per (access key,
// secret key, endpoint).
//
// Threads: built on the task's thread; getBodyStream may run on several part
// workers at once (it only reads the adapter's fields; the cached client is
// shared and thread-safe).
#ifndef TARN_MIG_WORKER_SOURCES_COS_DATA_SOURCE_H_
#define TARN_MIG_WORKER_SOURCES_COS_DATA_SOURCE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mig_worker/sources/data_source.h"
#include "mig_worker/sources/s3_client.h"

namespace tarn::mig_worker {

class CosDataSource : public DataSource {
 public:
  Result<ziv::Body> getBodyStream(const LumUploadInfo& info) const override;
  std::string getLastModified() const override { return lastModified; }
  SourceMeta getMeta() override { return {taskInfo.SrcStorageClass, &args}; }

 private:
  friend Result<std::unique_ptr<CosDataSource>> NewCosDataSource(const common::TaskInfo&, uint32_t,
                                                                 const SourceEnv&);
  CosDataSource() = default;
  // Fills args.CannedAcl when the task copies the source's access control.
  Status SetObjectACL(log::Logger& logger);

  uint32_t logID = 0;
  std::shared_ptr<sources::S3Client> cosClient;
  ziv::lum::PutObjectArgs args;
  std::string lastModified;
  common::TaskInfo taskInfo;
  sources::ObjectVersion version;
  // The probe's bytes, for the first whole read.
  mutable KeptProbeBody probeBody;
};

// The task's SrcEndpoint is the bucket's address (completeTaskInfo has put
// the bucket in front of a regional endpoint); SrcBucketName is not read.
Result<std::unique_ptr<CosDataSource>> NewCosDataSource(const common::TaskInfo& task,
                                                        uint32_t logID, const SourceEnv& env);

// Lifetime of a request signature.
inline constexpr int64_t kCosKeyTimeSeconds = 15 * 60;

// The cached COS client of (ak, sk, endpoint). Error: "parse source endpoint
// error: %s" for an endpoint that does not parse.
Result<std::shared_ptr<sources::S3Client>> getCosClient(const std::string& ak,
                                                        const std::string& sk,
                                                        const std::string& endpoint,
                                                        const SourceEnv& env);

// The target class of the "x-cos-storage-class" value (compared exactly; an
// absent header is ""). "source storage class: %s not support" names a value
// outside the table; the archive classes pass the thaw check first.
Result<std::string> cosStorageClass(const std::string& reported, const std::string& restore,
                                    const Clock& clock);

// The all-users group: a READ grant to it makes an object public (see
// cannedAclOf).
inline constexpr std::string_view kCosAllUsersURI = "http://cam.qcloud.com/groups/global/AllUsers";

}  // namespace tarn::mig_worker

#endif  // TARN_MIG_WORKER_SOURCES_COS_DATA_SOURCE_H_
