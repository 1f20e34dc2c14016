// Records shared by the master and the worker: the master's transfer task,
// the task record a worker receives, the six task RPC records, task statuses
// and the provider / task-type / strategy / control-plane code tables.
//
// Thread safety: the records are plain values, except for the published
// status of a TransferTask (see TransferTask below). The code tables are
// immutable after static initialisation and may be read from any thread.
#ifndef TARN_COMMON_TYPE_DEFS_H_
#define TARN_COMMON_TYPE_DEFS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/shared_text.h"
#include "common/transfer_id.h"

namespace tarn::common {

// Task type. The system has exactly one, 0.
using TaskType = int32_t;
inline constexpr TaskType kTaskTypeMigration = 0;
inline constexpr int kTaskTypeCount = 1;

// Task status.
using TaskStaus = int32_t;
inline constexpr TaskStaus TASK_STATUS_FINISHED = 0;
inline constexpr TaskStaus TASK_STATUS_WAITING = 1;
inline constexpr TaskStaus TASK_STATUS_DISPATCHED = 2;

// Encryption of the four `...Encrypt` key fields: 0 plain text, anything else
// encrypted. The master always sets kEncryptionRSA.
using EncryptionType = int64_t;
inline constexpr EncryptionType kEncryptionPlain = 0;
inline constexpr EncryptionType kEncryptionRSA = 1;

// Source provider codes (`SrcType`), one per source kind. An HTTP URL list's
// object sizes are learned by the worker.
inline constexpr int32_t kSrcTypeCOS = 1;
inline constexpr int32_t kSrcTypeOSS = 2;
inline constexpr int32_t kSrcTypeOBS = 3;
inline constexpr int32_t kSrcTypeKodo = 4;
inline constexpr int32_t kSrcTypeFDS = 5;
inline constexpr int32_t kSrcTypeS3 = 6;
inline constexpr int32_t kSrcTypeKS3 = 7;
inline constexpr int32_t kSrcTypeLUM = 8;
inline constexpr int32_t kSrcTypeHTTP = 9;
inline constexpr int32_t kSrcTypeTOS = 10;

// The name of a code in one of the code tables, or "" for a code not in it.
template <typename Map, typename Key>
std::string NameOf(const Map& table, const Key& code) {
  auto it = table.find(code);
  return it == table.end() ? std::string() : it->second;
}

// Provider name (upper case) -> provider code.
extern const std::map<std::string, int32_t, std::less<>> CloudType;
// Provider code of a job's provider name, looked up in upper case; 0 when unknown.
int32_t CloudTypeOf(std::string_view providerName);
// Provider code -> task-type display name ("MIGRATE_FROM_COS_TO_LUM", ...).
extern const std::map<int32_t, std::string> DataSourceTypeMap;
// Strategy code -> name.
inline constexpr int32_t kStrategyForceOverwrite = 0;
inline constexpr int32_t kStrategyKeepDestination = 1;
inline constexpr int32_t kStrategyKeepNewer = 2;
extern const std::map<int32_t, std::string> StrategyTypeMap;
// Control-plane status code -> name.
inline constexpr int64_t AGENT_STATUS_OK = 1;
inline constexpr int64_t AGENT_USER_NO_TASKS = 2;
inline constexpr int64_t AGENT_TASK_NOT_EXISTS = 3;
inline constexpr int64_t AGENT_TOKEN_EXPIRE = 4;
extern const std::map<int64_t, std::string> AgentStatusMap;

// The status of a transfer task, readable without the pool lock.
//
// Every store is a release and every load an acquire. The task manager writes
// the outcome fields (CurRetryTime, ErrorInfo, ObjectSize) before it stores
// TASK_STATUS_FINISHED, and never writes them again once the task is finished
// (finished is terminal). So a reader under another lock that loads "finished"
// also sees the final outcome; see TransferTask::FinishedOutcome.
class TaskStatusCell {
 public:
  TaskStatusCell(TaskStaus s = TASK_STATUS_WAITING) : v_(s) {}  // NOLINT: implicit by design
  TaskStatusCell(const TaskStatusCell& o) : v_(o.load()) {}
  TaskStatusCell& operator=(const TaskStatusCell& o) {
    store(o.load());
    return *this;
  }
  TaskStatusCell& operator=(TaskStaus s) {
    store(s);
    return *this;
  }
  operator TaskStaus() const { return load(); }  // NOLINT: implicit by design
  TaskStaus load() const { return v_.load(std::memory_order_acquire); }
  void store(TaskStaus s) { v_.store(s, std::memory_order_release); }

 private:
  std::atomic<TaskStaus> v_;
};

// How a finished task ended, as published with its status.
struct TaskOutcome {
  int32_t CurRetryTime = 0;
  int32_t MaxRetryTime = 0;
  std::string ErrorInfo;
  int64_t ObjectSize = 0;
  bool Succeeded() const { return CurRetryTime < MaxRetryTime; }
};

// The master's record of one object transfer. Shared (std::shared_ptr) by its
// job's buffer lists and by the task pool.
//
// Memory: a million of these may wait in the pool, so every text is a
// SharedText. The generator makes a job's tasks from one template, so they
// share the job's texts (keys, endpoints, buckets, ...) instead of copying
// them, and a task's source and destination names are one text, which its
// TransferID refers to rather than copies.
//
// Locking: while the task is in a pool, every field that changes (Status,
// TaskSendtime, TaskLastestSendTime, lastSendMono, CurRetryTime, ErrorInfo,
// ObjectSize) is written only under that pool's lock, and the operations
// below must be called with it held. Without the pool lock a reader may read
// the fields set at creation (never written afterwards) and the status; the
// outcome fields only through FinishedOutcome().
//
// Time: TaskCreatetime, TaskSendtime and TaskLastestSendTime are wall-clock
// Unix seconds, for people and records. Expiry is measured from lastSendMono
// on the monotonic clock, so a step of the system time neither expires every
// task at once nor keeps a silent one out.
struct TransferTask {
  TaskType Type = kTaskTypeMigration;
  int32_t SrcType = 0;
  SharedText SrcAkEncrypt;
  SharedText SrcSkEncrypt;
  SharedText SrcEndpoint;
  SharedText SrcBucketName;
  SharedText SrcObjectName;
  SharedText SrcRegion;
  SharedText SrcStorageClass;
  SharedText SrcObjectURL;
  SharedText DstAkEncrypt;
  SharedText DstSkEncrypt;
  SharedText DstEndpoint;
  SharedText DstBucketName;
  SharedText DstObjectName;
  SharedText DstRegion;
  SharedText DstPrefix;
  SharedText DstStorageClass;
  SharedText DstBucketStorageClass;
  SharedText DstACL;
  common::EncryptionType EncryptionType = 0;
  SharedText MigTaskInfoID;
  TransferID TaskID;
  int32_t Strategy = 0;
  SharedText RequestID;
  int64_t TaskCreatetime = 0;
  int64_t TaskSendtime = 0;
  int64_t TaskLastestSendTime = 0;
  // The monotonic time of the last hand-out or renewal.
  std::chrono::steady_clock::time_point lastSendMono{};
  int64_t TaskExpiretime = 0;
  int32_t MaxRetryTime = 0;
  int32_t CurRetryTime = 0;
  int64_t Offset = 0;
  TaskStatusCell Status = TASK_STATUS_WAITING;
  int64_t ObjectSize = 0;
  SharedText ErrorInfo;
  bool ErrTask = false;

  // Sets TaskID to "_<bucket>_<object>_<createtime>_<uuid v4>".
  void GenTransferID();
  // The task is being handed to a worker at wall time `now` (Unix seconds),
  // monotonic time `monoNow`.
  void send(int64_t now, std::chrono::steady_clock::time_point monoNow);
  // A worker says it still works on the task.
  void renew(int64_t now, std::chrono::steady_clock::time_point monoNow);
  // Applies the expiry rule at monotonic time `monoNow` (expired: more than
  // TaskExpiretime whole seconds since the last hand-out or renewal) and
  // returns the resulting status.
  TaskStaus evaluateStatus(std::chrono::steady_clock::time_point monoNow);
  // Ends the task as failed because its job no longer runs.
  void fastFailure();
  // Finishes the task (publishing the outcome fields written before). No-op
  // returning false if the task is already finished.
  bool finish();

  // The outcome once the task is finished, else nothing. Safe without the
  // pool lock.
  std::optional<TaskOutcome> FinishedOutcome() const;
};

// The record a worker receives for a transfer task.
struct TaskInfo {
  TaskType Type = 0;
  int32_t SrcType = 0;
  std::string SrcAk;
  std::string SrcSk;
  std::string SrcAkEncrypt;
  std::string SrcSkEncrypt;
  std::string SrcEndpoint;
  std::string SrcBucketName;
  std::string SrcObjectName;
  std::string SrcRegion;
  std::string SrcStorageClass;
  std::string DstAk;
  std::string DstSk;
  std::string DstAkEncrypt;
  std::string DstSkEncrypt;
  std::string DstEndpoint;
  std::string DstBucketName;
  std::string DstObjectName;
  std::string DstRegion;
  std::string DstPrefix;
  std::string DstStorageClass;
  std::string DstBucketStorageClass;
  std::string DstACL;
  common::EncryptionType EncryptionType = 0;
  std::string MigTaskInfoID;
  std::string TaskID;
  int32_t Strategy = 0;
  std::string RequestID;
  int64_t ObjectSize = 0;
  std::string SrcObjectURL;
  bool ErrTask = false;

  bool operator==(const TaskInfo&) const = default;
};

// The TaskInfo a worker receives for a transfer task: the encrypted keys
// travel, the plain key fields and RequestID stay empty. Caller holds the
// pool lock (ObjectSize may change under it).
TaskInfo toTranstask(const TransferTask& t);

struct GetTaskRequest {
  int64_t TaskNum = 0;
  std::string SecurityToken;
  std::string ClientIP;
  bool operator==(const GetTaskRequest&) const = default;
};

struct GetTaskResponse {
  std::vector<TaskInfo> Tasks;
  int64_t Code = 0;
  bool operator==(const GetTaskResponse&) const = default;
};

struct CompleteTaskRequest {
  common::TaskType TaskType = 0;
  std::string TaskID;
  int32_t RetCode = 0;
  std::string ErrInfo;
  std::string ClientIP;
  int64_t ObjectSize = 0;
  bool operator==(const CompleteTaskRequest&) const = default;
};

struct CompleteTaskResponse {
  int32_t Code = 0;
  std::string ErrMsg;
  bool operator==(const CompleteTaskResponse&) const = default;
};

struct RenewTaskRequest {
  common::TaskType TaskType = 0;
  std::string TaskID;
  bool operator==(const RenewTaskRequest&) const = default;
};

struct RenewTaskResponse {
  int32_t Code = 0;
  std::string ErrMsg;
  bool operator==(const RenewTaskResponse&) const = default;
};

}  // namespace tarn::common

#endif  // TARN_COMMON_TYPE_DEFS_H_
