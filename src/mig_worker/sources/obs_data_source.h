// The OBS source: the S3-protocol client in the OBS dialect ("OBS AK:sig"
// header signing, x-obs-* headers, virtual-host addressing), cached per
// (access key, secret key, endpoint) together with a transport of its own
// whose socket timeout is 300 seconds. The probe is a GET of the object's
// start (a HEAD when the store refuses it); the reads are GETs pinned to the
// probed version. OBS objects carry no access-control step: CannedAcl stays
// empty whatever the task asks.
//
// Threads: built on the task's thread; getBodyStream may run on several part
// workers at once (it only reads the adapter's fields; the cached client is
// shared and thread-safe).
#ifndef TARN_MIG_WORKER_SOURCES_OBS_DATA_SOURCE_H_
#define TARN_MIG_WORKER_SOURCES_OBS_DATA_SOURCE_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "mig_worker/sources/data_source.h"
#include "mig_worker/sources/s3_client.h"

namespace tarn::mig_worker {

namespace sources {
// OBS: "obs" in texts, x-obs-* headers, virtual-host addressing
// (path style only for an IP endpoint, which cannot carry the bucket's
// label), keys URI-encoded with "/" kept.
const S3Dialect& S3DialectObs();
}  // namespace sources

// A transfer with an OBS store on which no byte moves for this long fails,
// waiting for the answer's headers included.
inline constexpr std::chrono::seconds kObsSocketTimeout{300};

// The OBS client of one (access key, secret key, endpoint): its own HTTP
// transport (the worker's source settings with the OBS socket timeout) and
// the S3-protocol client speaking over it. Thread-safe.
class ObsClient {
 public:
  ObsClient(sources::Endpoint endpoint, sources::Credentials creds,
            const net::ClientOptions& baseOptions, Clock& clock);
  ObsClient(const ObsClient&) = delete;
  ObsClient& operator=(const ObsClient&) = delete;

  const sources::S3Client& s3() const { return client_; }
  const net::ClientOptions& transportOptions() const { return http_.options(); }

 private:
  net::Client http_;  // declared first: client_ refers to it
  sources::S3Client client_;
};

class ObsDataSource : public DataSource {
 public:
  Result<ziv::Body> getBodyStream(const LumUploadInfo& info) const override;
  std::string getLastModified() const override { return lastModified; }
  SourceMeta getMeta() override { return {srcStorageClass, &args}; }

 private:
  friend Result<std::unique_ptr<ObsDataSource>> NewObsDataSource(const common::TaskInfo&,
                                                                 uint32_t, const SourceEnv&);
  ObsDataSource() = default;

  uint32_t logID = 0;
  std::string bucketName;
  std::string objectName;
  std::shared_ptr<ObsClient> obsClient;
  ziv::lum::PutObjectArgs args;
  std::string lastModified;
  std::string srcStorageClass;  // as the HEAD named it, possibly empty
  sources::ObjectVersion version;
  // The probe's bytes, for the first whole read.
  mutable KeptProbeBody probeBody;
};

// Errors: those of getObsClient; the HEAD's ("obs head object: ..."); the
// storage-class texts of obsStorageClass.
Result<std::unique_ptr<ObsDataSource>> NewObsDataSource(const common::TaskInfo& task,
                                                       uint32_t logID, const SourceEnv& env);

// The OBS client for the key (ak, sk, endpoint) from the cache, built on a
// miss; an endpoint that cannot be used gives "wrong source information, init
// error: %s".
Result<std::shared_ptr<ObsClient>> getObsClient(const std::string& ak, const std::string& sk,
                                                const std::string& endpoint,
                                                const SourceEnv& env);

// The target class of the class an OBS HEAD reported (the store names only
// WARM and COLD; no class is STANDARD), after obsCheckThawed for COLD.
// "source storage class: %s not support" names the reported class.
Result<std::string> obsStorageClass(const std::string& reported, const std::string& restore,
                                    const Clock& clock);

// checkThawed for OBS restore texts, whose expiry date may carry a one-digit
// day ("Wed, 7 Nov 2012 00:00:00 GMT", 28 characters): such a date is read
// as its two-digit form.
Status obsCheckThawed(std::string_view restore, std::string_view srcClass, const Clock& clock);

}  // namespace tarn::mig_worker

#endif  // TARN_MIG_WORKER_SOURCES_OBS_DATA_SOURCE_H_
