// The TOS source: the S3-protocol client in the TOS dialect
// (TOS4-HMAC-SHA256 signing for the task's region, x-tos-* headers,
// virtual-host addressing) over the worker's shared source transport. The
// cache keeps one client factory per (access key, secret key, region); a
// client for the task's endpoint is made from it for every task, and a bucket
// handle binds the checked bucket name to it. The probe is a
// GET of the object's start, a HEAD when the store refuses it (and, when the
// job copies access control, a GET of the JSON ACL); the reads are GETs
// pinned to the probed version.
//
// Threads: built on the task's thread; getBodyStream may run on several part
// workers at once (it only reads the adapter's fields). Factories and clients
// are thread-safe.
#ifndef TARN_MIG_WORKER_SOURCES_TOS_DATA_SOURCE_H_
#define TARN_MIG_WORKER_SOURCES_TOS_DATA_SOURCE_H_

#include <memory>
#include <string>
#include <string_view>

#include "mig_worker/sources/data_source.h"
#include "mig_worker/sources/s3_client.h"

namespace tarn::mig_worker {

namespace sources {
// TOS: "tos" in texts, x-tos-* headers, virtual-host addressing
// (path style only for an IP endpoint, which cannot carry the bucket's
// label), keys URI-encoded with "/" kept.
const S3Dialect& S3DialectTos();
}  // namespace sources

// Makes TOS clients for endpoints from one region, transport and credential
// pair. http and clock must outlive the factory and its clients.
class TosClientFactory {
 public:
  TosClientFactory(sources::Credentials creds, std::string region, net::Client& http,
                   Clock& clock);

  // A client for endpoint; an endpoint that cannot be used is an error.
  Result<std::shared_ptr<sources::S3Client>> NewClient(const std::string& endpoint) const;

 private:
  const sources::Credentials creds_;
  const std::string region_;
  net::Client& http_;
  Clock& clock_;
};

// A factory for the region, or null when there is none to sign for (an
// empty region).
std::shared_ptr<TosClientFactory> NewTosClientFactory(sources::Credentials creds,
                                                      std::string region, const SourceEnv& env);

// A client for endpoint, made from the factory cached under (ak, sk, region).
// A cached factory that cannot make one is replaced by a fresh factory (with
// the warning "[logid:%d] get tos client from session err: %s"). Errors: "new
// session handle is nil", "get tos client from session err: %s".
Result<std::shared_ptr<sources::S3Client>> getTosClient(const std::string& ak,
                                                        const std::string& sk,
                                                        const std::string& region,
                                                        const std::string& endpoint,
                                                        uint32_t logID, const SourceEnv& env);

// A bucket name bound to a client.
struct TosBucketHandle {
  std::string bucket;
  std::shared_ptr<sources::S3Client> client;
};

// TOS bucket names: 3 to 63 of a-z 0-9 -, not starting or ending with "-".
// Error: "invalid bucket name %q: <reason>".
Status checkTosBucketName(std::string_view bucket);

class TosDataSource : public DataSource {
 public:
  Result<ziv::Body> getBodyStream(const LumUploadInfo& info) const override;
  std::string getLastModified() const override { return lastModified; }
  SourceMeta getMeta() override { return {taskInfo.SrcStorageClass, &args}; }

 private:
  friend Result<std::unique_ptr<TosDataSource>> NewTosDataSource(const common::TaskInfo&,
                                                                 uint32_t, const SourceEnv&);
  TosDataSource() = default;
  Status setObjectACL(log::Logger& logger);

  uint32_t logID = 0;
  TosBucketHandle handle;
  ziv::lum::PutObjectArgs args;
  std::string lastModified;  // the HEAD's Last-Modified as sent
  common::TaskInfo taskInfo;
  sources::ObjectVersion version;
  // The probe's bytes, for the first whole read.
  mutable KeptProbeBody probeBody;
};

// Errors: those of getTosClient and checkTosBucketName; the HEAD's ("tos
// head object: ..."); the storage-class text of tosStorageClass; "set object
// acl err: %s".
Result<std::unique_ptr<TosDataSource>> NewTosDataSource(const common::TaskInfo& task,
                                                       uint32_t logID, const SourceEnv& env);

// The target class of the class a TOS HEAD reported; any other class, the
// empty one included, gives "source storage class: %s not support".
Result<std::string> tosStorageClass(const std::string& reported);

// The canned ACL of a TOS object from its JSON ACL document: "public-read"
// when a grant gives everyone (a Group grantee, Canned "AllUsers") READ or
// FULL_CONTROL, or names the canned text "public-read" or
// "public-read-write" as its permission; "private" otherwise. Error: a body
// that is not a JSON object.
Result<std::string> tosCannedAcl(std::string_view json);

}  // namespace tarn::mig_worker

#endif  // TARN_MIG_WORKER_SOURCES_TOS_DATA_SOURCE_H_
