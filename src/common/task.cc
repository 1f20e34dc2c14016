#include "common/task.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "utils/uuid.h"

namespace tarn::common {

namespace {

// A version-4 UUID. The random bytes are drawn for 64 IDs at a time: one
// kernel call instead of one per task.
TransferID::UUID NewUUID() {
  thread_local std::array<uint8_t, 64 * 16> pool;
  thread_local size_t used = pool.size();
  if (used == pool.size()) {
    // getrandom only fails on kernels without it; there is no safe fallback.
    if (!SecureRandomBytes(pool.data(), pool.size())) std::abort();
    used = 0;
  }
  TransferID::UUID u;
  std::memcpy(u.data(), pool.data() + used, u.size());
  used += u.size();
  u[6] = static_cast<uint8_t>((u[6] & 0x0f) | 0x40);  // version 4
  u[8] = static_cast<uint8_t>((u[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return u;
}

}  // namespace

void TransferTask::GenTransferID() {
  TaskID = TransferID::Make(SrcBucketName, SrcObjectName, TaskCreatetime, NewUUID());
}

void TransferTask::send(int64_t now, std::chrono::steady_clock::time_point monoNow) {
  if (CurRetryTime == 0) TaskSendtime = now;
  TaskLastestSendTime = now;
  lastSendMono = monoNow;
  Status = TASK_STATUS_DISPATCHED;
}

void TransferTask::renew(int64_t now, std::chrono::steady_clock::time_point monoNow) {
  TaskLastestSendTime = now;
  lastSendMono = monoNow;
}

TaskStaus TransferTask::evaluateStatus(std::chrono::steady_clock::time_point monoNow) {
  const TaskStaus s = Status;
  const int64_t silent =
      std::chrono::duration_cast<std::chrono::seconds>(monoNow - lastSendMono).count();
  if (s == TASK_STATUS_DISPATCHED && silent > TaskExpiretime) {
    ++CurRetryTime;
    if (CurRetryTime < MaxRetryTime) {
      Status = TASK_STATUS_WAITING;
    } else {
      if (ErrorInfo.empty()) ErrorInfo = "the migrate task has expired";
      finish();
    }
  }
  return Status;
}

void TransferTask::fastFailure() {
  if (Status == TASK_STATUS_FINISHED) return;
  CurRetryTime = MaxRetryTime;
  ErrorInfo = "the migrate task has been deleted";
  finish();
}

bool TransferTask::finish() {
  if (Status.load() == TASK_STATUS_FINISHED) return false;
  // Release store: the outcome fields written before become visible to any
  // thread whose acquire load sees TASK_STATUS_FINISHED.
  Status.store(TASK_STATUS_FINISHED);
  return true;
}

std::optional<TaskOutcome> TransferTask::FinishedOutcome() const {
  if (Status.load() != TASK_STATUS_FINISHED) return std::nullopt;
  return TaskOutcome{CurRetryTime, MaxRetryTime, ErrorInfo.str(), ObjectSize};
}

tarn::Status TransferTaskBuffer::Add(TransferTaskPtr task) {
  if (static_cast<int64_t>(LocalTaskBuffer.size()) > LocalBufferTaskSize) {
    return tarn::Status::Error("the task buffer is full");
  }
  LocalTaskBuffer.push_back(task);
  HasDoneTask.push_back(std::move(task));
  return tarn::Status::OK();
}

Result<TransferTaskPtr> TransferTaskBuffer::Next() const {
  if (LocalTaskBuffer.empty()) return tarn::Status::Error("the buffer is empty");
  return LocalTaskBuffer.front();
}

}  // namespace tarn::common
