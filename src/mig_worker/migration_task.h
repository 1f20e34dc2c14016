// The migration of one object into LUM: Task runs up to MaxRetry attempts
// (migrator), each applying the job's strategy, the size and storage-class
// rules, then writing a folder marker, a single PUT or a multipart upload
// whose finished parts are carried from one attempt to the next. A written
// object is checked by a HEAD; an unfinished multipart upload is aborted when
// the task gives up.
//
// Threads: a Task belongs to the thread that runs it (its doTask). Only the
// part uploads of a multipart attempt run beside it, on threads the attempt
// starts and joins before it returns; they read the task's client, adapter,
// names and log id and write nothing of the task.
#ifndef TARN_MIG_WORKER_MIGRATION_TASK_H_
#define TARN_MIG_WORKER_MIGRATION_TASK_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/type_defs.h"
#include "log/logger.h"
#include "mig_worker/client_maps.h"
#include "mig_worker/lum_utils.h"
#include "mig_worker/sources/data_source.h"
#include "utils/status.h"
#include "ziv_sdk/services/lum/client.h"

namespace tarn::mig_worker {

// Largest object a task accepts: 5 TiB.
inline constexpr int64_t kMaxObjectSize = 5497558138880LL;
// Most parts of one multipart upload.
inline constexpr int64_t kMaxPartNum = 10000;

// What a task uses besides its TaskInfo: the worker's limits, the log, the
// source adapters' environment and where the destination client comes from.
struct TaskEnv {
  log::Logger* logger = nullptr;
  int maxRetry = 1;
  int64_t blockSize = 1;
  int multiMaxConcurrency = 1;
  SourceEnv source;
  ClientMaps* clients = nullptr;
  ziv::http::HttpTransport* lumTransport = nullptr;  // null: the process-wide one
};

// The worker's own: Statics() (StaticVarInit must have run), WorkerLogger,
// DefaultSourceEnv, GlobalClientMaps.
TaskEnv DefaultTaskEnv();

// A result code with its error; the error is OK for LUM_OK.
struct TaskResult {
  common::WorkerErrorCodeType code = common::LUM_OK;
  Status error;
};

class Task {
 public:
  // Builds a task around an adapter and a destination client made elsewhere
  // (NewTask, or a test). dataSource is null for a folder marker. taskInfo
  // must outlive the task.
  Task(common::TaskInfo& taskInfo, uint32_t logID, std::unique_ptr<DataSource> dataSource,
       std::shared_ptr<ziv::lum::Client> lumClient, TaskEnv env, bool isFolder);
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // The whole migration with its attempts.
  TaskResult Run();
  // One attempt.
  TaskResult migrator();

  bool forceQuit() const { return forceQuit_; }
  bool realUpload() const { return realUpload_; }
  bool isFolder() const { return isFolder_; }
  const std::string& uploadID() const { return uploadID_; }
  int64_t totalPartNum() const { return totalPartNum_; }
  const std::vector<ziv::lum::UploadInfoType>& partEtags() const { return partEtags_; }
  const std::map<int, LumUploadInfo>& failedMultipartInfo() const {
    return failedMultipartInfo_;
  }

  // The LumUploadInfo of part k (from 1) of an object of size bytes.
  static LumUploadInfo PartInfo(const std::string& uploadID, int64_t k, int64_t size,
                                int64_t blockSize);

 private:
  TaskResult putFolder();
  // Aborts the multipart upload in progress, if any (best effort).
  void abortUpload();
  // The outcome of a PUT: success, or LUM_PUT_OBJECT_ERROR with errorFormat
  // filled with the store's error text (a store refusal ends the retries).
  TaskResult putOutcome(const ziv::ZivResult<std::string>& r, std::string_view errorFormat);
  TaskResult singleUpload(const ziv::lum::PutObjectArgs& args);
  TaskResult firstMultipartUpload(const ziv::lum::PutObjectArgs& args);
  TaskResult retryMultipartUpload(const ziv::lum::PutObjectArgs& args);
  // Uploads the given parts, at most multiMaxConcurrency at once, started in
  // the given order; returns (part number, ETag or empty) for each.
  std::vector<std::pair<int, std::string>> uploadParts(const std::vector<LumUploadInfo>& parts);
  std::string multipartUpload(const LumUploadInfo& info) const;
  void collectParts(const std::vector<std::pair<int, std::string>>& results);
  TaskResult complete(const ziv::lum::PutObjectArgs& args, bool continuation);

  std::shared_ptr<ziv::lum::Client> lumClient_;
  std::unique_ptr<DataSource> dataSource_;
  common::TaskInfo& taskInfo_;
  uint32_t logID_;
  TaskEnv env_;
  log::Logger& logger_;
  std::vector<ziv::lum::UploadInfoType> partEtags_;
  std::map<int, LumUploadInfo> failedMultipartInfo_;
  int64_t totalPartNum_ = 0;
  std::string uploadID_;
  bool isFolder_ = false;
  bool forceQuit_ = false;
  bool realUpload_ = false;
  // The storage class the adapter derived, kept so every attempt maps from it.
  std::optional<std::string> adapterStorageClass_;
  // The destination lookup NewTask made before the probe (a job that keeps
  // the destination's copy): the first attempt's strategy check uses it.
  std::optional<LumObjectLookup> firstLookup_;

  friend Result<std::unique_ptr<Task>> NewTask(common::TaskInfo&, uint32_t, const TaskEnv&);
};

// Checks the task, makes its source adapter (none for a folder marker) and
// takes its destination client from the cache. A job that keeps the
// destination's copy looks at the destination first: an object already
// there is never probed at the source (the task then only reports it kept). The limits of env must be at
// least 1.
Result<std::unique_ptr<Task>> NewTask(common::TaskInfo& taskInfo, uint32_t logID);
Result<std::unique_ptr<Task>> NewTask(common::TaskInfo& taskInfo, uint32_t logID,
                                      const TaskEnv& env);

// Sorts partEtags by part number and completes the upload with them and the
// source's user metadata.
ziv::ZivError completeMultipartUpload(const ziv::lum::Client& client, const std::string& bucket,
                                      const std::string& object, const std::string& uploadID,
                                      std::vector<ziv::lum::UploadInfoType>& partEtags,
                                      const ziv::lum::PutObjectArgs& args);

}  // namespace tarn::mig_worker

#endif  // TARN_MIG_WORKER_MIGRATION_TASK_H_
