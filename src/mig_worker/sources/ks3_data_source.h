// The KS3 source: the S3-protocol client in the KS3 dialect ("KSS" header
// signing, virtual-host addressing), cached per (access key, secret key,
// region looked up from the endpoint, endpoint). The storage class comes from
// the task's recorded class; the ACL query goes through the same client,
// with the key encoded identically in the path and the signed resource.
//
// Threads: built on the task's thread; getBodyStream may run on several part
// workers at once.
#ifndef TARN_MIG_WORKER_SOURCES_KS3_DATA_SOURCE_H_
#define TARN_MIG_WORKER_SOURCES_KS3_DATA_SOURCE_H_

#include <memory>
#include <string>
#include <string_view>

#include "mig_worker/sources/data_source.h"
#include "mig_worker/sources/s3_client.h"

namespace tarn::mig_worker {

class Ks3DataSource : public DataSource {
 public:
  Result<ziv::Body> getBodyStream(const LumUploadInfo& info) const override;
  std::string getLastModified() const override { return lastModified; }
  SourceMeta getMeta() override { return {taskInfo.SrcStorageClass, &args}; }

 private:
  friend Result<std::unique_ptr<Ks3DataSource>> NewKs3DataSource(const common::TaskInfo&,
                                                                 uint32_t, const SourceEnv&);
  Ks3DataSource() = default;
  Status setObjectACL(log::Logger& logger);

  uint32_t logID = 0;
  std::shared_ptr<sources::S3Client> ks3Client;
  ziv::lum::PutObjectArgs args;
  std::string lastModified;
  common::TaskInfo taskInfo;
  sources::ObjectVersion version;
  // The probe's bytes, for the first whole read.
  mutable KeptProbeBody probeBody;
};

Result<std::unique_ptr<Ks3DataSource>> NewKs3DataSource(const common::TaskInfo& task,
                                                       uint32_t logID, const SourceEnv& env);

// The region of a KS3 endpoint, from the first label of its host ("" when
// the label is not a known one); the endpoint may carry a scheme.
std::string ks3EndpointToRegion(std::string_view endpoint);

Result<std::shared_ptr<sources::S3Client>> getKs3Client(const std::string& ak,
                                                        const std::string& sk,
                                                        const std::string& endpoint,
                                                        const SourceEnv& env);

// The target class of the task's recorded KS3 class (the HEAD's class is not
// read); an ARCHIVE object without a restore status counts as restored.
Result<std::string> ks3StorageClass(const std::string& taskClass, const std::string& restore,
                                    const Clock& clock);

inline constexpr std::string_view kKs3AllUsersURI = "http://acs.ksyun.com/groups/global/AllUsers";

}  // namespace tarn::mig_worker

#endif  // TARN_MIG_WORKER_SOURCES_KS3_DATA_SOURCE_H_
