// The LUM source: objects read from a LUM bucket with the program's own
// target-store client, taken from the same client cache as the migrator's
// destination client. Also the LUM storage-class table and the rule that
// turns a LUM access-control list into a canned ACL.
//
// Reads keep the read rules: a part is answered 206 with exactly its
// Content-Range, a whole read 200; a redirect is never followed and never
// content; an answer whose ETag differs from the probe's fails.
//
// Threads: built on the task's thread; getBodyStream may run on several part
// workers at once (the cached client is shared and thread-safe).
#ifndef TARN_MIG_WORKER_SOURCES_LUM_DATA_SOURCE_H_
#define TARN_MIG_WORKER_SOURCES_LUM_DATA_SOURCE_H_

#include <memory>
#include <string>

#include "mig_worker/sources/data_source.h"
#include "mig_worker/sources/read_rules.h"

namespace tarn::mig_worker {

class LumDataSource : public DataSource {
 public:
  Result<ziv::Body> getBodyStream(const LumUploadInfo& info) const override;
  std::string getLastModified() const override { return lastModified; }
  SourceMeta getMeta() override { return {taskInfo.SrcStorageClass, &args}; }

  // Fills args.CannedAcl when the task's DstACL is "SAME_AS_SOURCE".
  Status SetObjectACL();

 private:
  friend Result<std::unique_ptr<LumDataSource>> NewLumDataSource(const common::TaskInfo&,
                                                                 uint32_t, const SourceEnv&);
  LumDataSource() = default;

  uint32_t logID = 0;
  std::shared_ptr<ziv::lum::Client> lumClient;
  ziv::lum::PutObjectArgs args;
  std::string lastModified;
  // The probe's ETag (quotes trimmed) and Last-Modified: a read answering
  // another version fails with "source object changed during migration".
  sources::ObjectVersion version;
  common::TaskInfo taskInfo;
  log::Logger* logger = nullptr;
  // The probe's bytes, for the first whole read.
  mutable KeptProbeBody probeBody;
};

Result<std::unique_ptr<LumDataSource>> NewLumDataSource(const common::TaskInfo& task,
                                                       uint32_t logID, const SourceEnv& env);

// The probe: a GET of the object's start as plan asks (an object listed
// with listedSize > 0 bytes that plan would read whole is asked for with a
// range up to the keep bound, so a larger one than listed costs one request),
// whose answer gives
// the metadata a HEAD would (ContentLength the object's size; ContentMD5 only
// when the answer held the whole object) and, when it held the whole object of
// at most plan.keepLimit bytes, those bytes in *kept. A refused GET, an answer
// whose shape does not read (see ShapeOfProbeAnswer), an archived object
// (a GET answer carries no restore state) or an answer without the class
// that listedClass names falls back to GetObjectMeta, whose
// outcome and texts stand.
ziv::ZivResult<ziv::lum::GetObjectMetaResult> probeLumObject(const ziv::lum::Client& client,
                                                            const std::string& bucket,
                                                            const std::string& object,
                                                            const sources::ProbePlan& plan,
                                                            int64_t listedSize,
                                                            std::string_view listedClass,
                                                            std::optional<ziv::Body>* kept);

// The target class of a LUM source class (exact match; empty is "STANDARD");
// "ARCHIVE" passes the thaw check on restore first. "source storage class: %s
// not support" for any other class.
Result<std::string> lumStorageClass(const std::string& srcClass, const std::string& restore,
                                    const Clock& clock);

// "public-read" when a grant names exactly one grantee, "*", with "READ"
// among its permissions and carries no condition (addresses, referers) and no
// resource or notResource restriction; "private" otherwise.
std::string lumCannedAcl(const ziv::lum::GetObjectAclResult& acl);

}  // namespace tarn::mig_worker

#endif  // TARN_MIG_WORKER_SOURCES_LUM_DATA_SOURCE_H_
