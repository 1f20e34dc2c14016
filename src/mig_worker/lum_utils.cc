// Destination-side helpers of the migrator; see lum_utils.h.
#include "mig_worker/lum_utils.h"

#include "utils/fmt.h"
#include "ziv_sdk/services/lum/api/object.h"

namespace tarn::mig_worker {

LumObjectLookup checkLumObjectExist(const ziv::lum::Client& client, const std::string& bucket,
                                    const std::string& object) {
  LumObjectLookup out;
  // The metadata request alone tells existence and modification time, so no object bytes are read.
  auto meta = ziv::lum::GetObjectMeta(client, bucket, object);
  if (meta.ok()) {
    out.exists = true;
    out.lastModified = meta->LastModified;
    return out;
  }
  const ziv::ZivServiceError* se = meta.error().AsServiceError();
  // A 404 is an answer, not a failure: out keeps its defaults, exists false and no error. A null
  // se means the store did not answer, which falls through to the error below.
  if (se != nullptr && se->StatusCode == 404) return out;
  out.error = meta.error();
  return out;
}

bool checkMigrationResult(const ziv::lum::Client& client, const std::string& bucket,
                          const std::string& object, int64_t size, uint32_t logID,
                          log::Logger& logger) {
  auto meta = ziv::lum::GetObjectMeta(client, bucket, object);
  // A failed lookup and a missing object both give false; Task::Run then counts the attempt as
  // failed and may try again.
  if (!meta.ok()) return false;
  if (meta->ContentLength == size) {
    logger.Trace("[logid:%d] check result:dst content length %d, src objectsize %d", logID,
                 meta->ContentLength, size);
    return true;
  }
  logger.Warning("[logid:%d] check result:dst content length %d, src objectsize %d", logID,
                 meta->ContentLength, size);
  return false;
}

// The migration uses the flag to decide on retries: true makes it give up, false leaves the
// attempt open to repetition.
std::pair<bool, std::string> getLumErrorInfo(const ziv::ZivError& error) {
  if (const ziv::ZivServiceError* se = error.AsServiceError()) {
    return {true, Sprintf("Code: %s, Message: %s", se->Code, se->Message)};
  }
  if (const ziv::ZivClientError* ce = error.AsClientError()) {
    return {false, Sprintf("message: %s", ce->Message)};
  }
  return {false, error.ToString()};
}

}  // namespace tarn::mig_worker
