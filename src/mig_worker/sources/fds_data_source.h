// The FDS source (Xiaomi File Data Storage): a minimal native client that
// addresses objects by path ("endpoint/bucket/key") on the task's explicit
// endpoint (never a CDN), signs every request "Galaxy-V2", asks for an
// object's metadata with "GET /bucket/key?metadata" (answered in headers
// with an empty body) when a probe GET says nothing usable, and reads its bytes with GETs, whole or one range,
// pinned to the probed version. Clients are cached per (access key, secret
// key, endpoint). The probe is a GET of the object's start (the metadata
// query when the store refuses it). FDS objects are always written STANDARD, with no content
// disposition, no access control and no user metadata (which is not even
// logged).
//
// Threads: built on the task's thread; getBodyStream may run on several part
// workers at once (it only reads the adapter's fields; the cached client is
// shared and thread-safe).
#ifndef TARN_MIG_WORKER_SOURCES_FDS_DATA_SOURCE_H_
#define TARN_MIG_WORKER_SOURCES_FDS_DATA_SOURCE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "mig_worker/sources/data_source.h"
#include "mig_worker/sources/read_rules.h"
#include "mig_worker/sources/s3_client.h"
#include "mig_worker/sources/signer.h"

namespace tarn::mig_worker {

// The header of a metadata answer that holds the object's size (the answer's
// own Content-Length is that of its empty body).
inline constexpr const char* kFdsSizeHeader = "x-xiaomi-meta-content-length";

// The FDS client of one (access key, secret key, endpoint). Thread-safe: it
// holds constant settings, a signer and pointers to the shared HTTP client
// and clock, which must outlive it.
class FdsClient {
 public:
  FdsClient(sources::Endpoint endpoint, sources::Credentials creds, net::Client& http, Clock& clock);
  FdsClient(const FdsClient&) = delete;
  FdsClient& operator=(const FdsClient&) = delete;

  // The headers of a 2xx answer to "GET /bucket/object?metadata"; any other
  // status (3xx included) is an error with the store's text ("fds get object
  // metadata: status 404, code ...").
  Result<net::HeaderList> GetObjectMetadata(const std::string& bucket,
                                            const std::string& object) const;

  // The probe that reads the object's start: a GET as plan asks, whose
  // answer's headers are given as a metadata answer's would be (the size in
  // kFdsSizeHeader, a Content-MD5 only when the answer held the whole
  // object) with, when it held the whole object of at most plan.keepLimit
  // bytes, those bytes in *kept. A refused GET, an answer whose shape does not
  // read (see ShapeOfProbeAnswer) or one whose own size header disagrees falls
  // back to GetObjectMetadata, whose outcome and texts stand.
  Result<net::HeaderList> ProbeObject(const std::string& bucket, const std::string& object,
                                      const sources::ProbePlan& plan,
                                      std::optional<ziv::Body>* kept) const;

  // The bytes of the object (range: first..last inclusive when given),
  // judged by the read rules as soon as the answer's headers arrive, before
  // a byte of its body is taken; the body is kept only up to expected bytes.
  // Errors: "get source object error: %s" for a failed request or a refused
  // answer, "init bodyStream error: %s" for a body that broke off, "get body
  // stream size: %d not match the actual content length: %d" for a declared
  // length that differs from expected.
  Result<net::Response> GetObject(const std::string& bucket, const std::string& object,
                                  std::optional<std::pair<int64_t, int64_t>> range,
                                  const sources::ObjectVersion& pinned, int64_t expected) const;

  // The request for bucket/object before signing: path "/" + bucket + "/" +
  // object, each URI-encoded ("/" kept in the object name), so that the
  // decoded path the store signs and serves is exactly the name.
  sources::SignRequest NewRequest(const std::string& method, const std::string& bucket,
                                  const std::string& object) const;

 private:
  Result<net::Response> Send(sources::SignRequest req, int64_t bodyLimit,
                             std::function<Status(const net::Response&)> onHeaders = nullptr,
                             std::function<Status(std::string_view)> sink = nullptr) const;
  Status AnswerError(const std::string& what, const net::Response& resp) const;

  const sources::Endpoint endpoint_;
  const std::unique_ptr<sources::Signer> signer_;
  net::Client& http_;
  Clock& clock_;
};

class FdsDataSource : public DataSource {
 public:
  Result<ziv::Body> getBodyStream(const LumUploadInfo& info) const override;
  std::string getLastModified() const override { return lastModified; }
  SourceMeta getMeta() override { return {args.StorageClass, &args}; }

 private:
  friend Result<std::unique_ptr<FdsDataSource>> NewFdsDataSource(const common::TaskInfo&, uint32_t,
                                                                 const SourceEnv&);
  FdsDataSource() = default;

  uint32_t logID = 0;
  std::string bucketName;
  std::string objectName;
  std::shared_ptr<FdsClient> fdsClient;
  ziv::lum::PutObjectArgs args;
  std::string lastModified;
  sources::ObjectVersion version;
  // The probe's bytes, for the first whole read.
  mutable KeptProbeBody probeBody;
};

// Errors: those of getFdsClient; the metadata query's; fdsContentLength's.
// Each is also logged at warning level.
Result<std::unique_ptr<FdsDataSource>> NewFdsDataSource(const common::TaskInfo& task,
                                                       uint32_t logID, const SourceEnv& env);

// The FDS client for the key (ak, sk, endpoint) from the cache, built on a
// miss. An endpoint that cannot be used gives "wrong source information,
// init error: %s"; a missing access key or secret key "wrong source
// information". Failures are not cached.
Result<std::shared_ptr<FdsClient>> getFdsClient(const std::string& ak, const std::string& sk,
                                                const std::string& endpoint,
                                                const SourceEnv& env);

// The object's size from a metadata answer's x-xiaomi-meta-content-length, a
// decimal integer of at least 0. Errors name the header when it is missing
// and quote its value when it is not such a number.
Result<int64_t> fdsContentLength(const net::HeaderList& metadata);

}  // namespace tarn::mig_worker

#endif  // TARN_MIG_WORKER_SOURCES_FDS_DATA_SOURCE_H_
