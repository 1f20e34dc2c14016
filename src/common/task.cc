#include "common/task.h"

#include "utils/uuid.h"

namespace tarn::common {

void TransferTask::GenTransferID() {
  TaskID = "_";
  TaskID += SrcBucketName;
  TaskID += '_';
  TaskID += SrcObjectName;
  TaskID += '_';
  TaskID += std::to_string(TaskCreatetime);
  TaskID += '_';
  TaskID += NewUUIDv4();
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
  return TaskOutcome{CurRetryTime, MaxRetryTime, ErrorInfo, ObjectSize};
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
