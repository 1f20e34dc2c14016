// Destination-side helpers of the migrator: whether an object exists in LUM
// (and when it was last modified), the check of a written object's length,
// and the split of a store error into "the store answered" versus "the
// request never got an answer".
//
// Thread-safe: stateless; the client is shared and thread-safe.
#ifndef TARN_MIG_WORKER_LUM_UTILS_H_
#define TARN_MIG_WORKER_LUM_UTILS_H_

#include <cstdint>
#include <string>
#include <utility>

#include "log/logger.h"
#include "ziv_sdk/services/lum/client.h"
#include "ziv_sdk/ziv/error.h"

namespace tarn::mig_worker {

// The answer of a destination lookup. exists with its LastModified text; a
// 404 gives exists false and no error; any other failure (another status, a
// transport failure) gives the error, and then exists means nothing.
struct LumObjectLookup {
  bool exists = false;
  std::string lastModified;
  ziv::ZivError error;
};

LumObjectLookup checkLumObjectExist(const ziv::lum::Client& client, const std::string& bucket,
                                    const std::string& object);

// HEADs the written object: true when it exists and its length is size. A
// negative size (the source declared none) checks existence only.
bool checkMigrationResult(const ziv::lum::Client& client, const std::string& bucket,
                          const std::string& object, int64_t size, uint32_t logID,
                          log::Logger& logger = log::WorkerLogger());

// (true, "Code: C, Message: M") for an answer of the store; (false,
// "message: M") for a client-side error; (false, its text) otherwise.
std::pair<bool, std::string> getLumErrorInfo(const ziv::ZivError& error);

}  // namespace tarn::mig_worker

#endif  // TARN_MIG_WORKER_LUM_UTILS_H_
