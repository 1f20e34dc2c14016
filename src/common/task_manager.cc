#include "common/task_manager.h"

#include <algorithm>
#include <cstdio>

#include "utils/fmt.h"

namespace tarn::common {

TaskManager::TaskManager(int64_t onlineTaskMaxNum, const QuotaCfg& quota, Clock& clock)
    : clock_(clock), onlineTaskMaxNum_(onlineTaskMaxNum), flowControl_(quota, clock) {}

TaskManager::~TaskManager() {
  stop_.store(true);
  std::jthread loop;
  {
    std::lock_guard lock(loopMu_);
    loop = std::move(checkLoop_);
  }
  // jthread's destructor requests the stop and joins.
}

void TaskManager::Init() {
  taskPoolary_.clear();
  for (int t = 0; t < kTaskTypeCount; ++t) {
    auto pool = std::make_unique<TaskPool>();
    pool->maxTaskNum = 2 * onlineTaskMaxNum_;
    std::fputs(Sprintf("type %d max task num: %d\n", t, pool->maxTaskNum).c_str(), stdout);
    taskPoolary_.push_back(std::move(pool));
  }
}

void TaskManager::Start(Clock::Duration interval) {
  std::jthread old;
  {
    std::lock_guard lock(loopMu_);
    old = std::move(checkLoop_);
  }
  if (old.joinable()) {
    old.request_stop();
    old.join();  // not under loopMu_: the old loop may be calling Stop
  }
  std::lock_guard lock(loopMu_);
  stop_.store(false);
  checkLoop_ = std::jthread([this, interval](std::stop_token st) {
    while (!stop_.load() && !st.stop_requested()) {
      DoCheck();
      if (!clock_.SleepFor(interval, st)) break;
    }
  });
}

void TaskManager::Stop() {
  stop_.store(true);
  // Wakes a real sleep at once.
  std::lock_guard lock(loopMu_);
  checkLoop_.request_stop();
}

CodeResult TaskManager::AddTask(const TransferTaskPtr& task) {
  if (task->Type < 0 || task->Type >= static_cast<TaskType>(taskPoolary_.size())) {
    return {CODE_INVALID_TASK_TYPE, Sprintf("task type %d invalid in add task", task->Type)};
  }
  TaskPool& pool = *taskPoolary_[task->Type];
  std::lock_guard lock(pool.mu);
  const int64_t online = static_cast<int64_t>(pool.onlineTasks.size());
  if (online > onlineTaskMaxNum_) {
    return {CODE_TASK_POOL_FULL, Sprintf("task poll full, online tasks num: %d, max task num: %d",
                                         online, onlineTaskMaxNum_)};
  }
  CodeResult fc = flowControl_.Check(*task);
  if (!fc.ok()) return fc;
  if (static_cast<int64_t>(pool.taskQueue.size()) > 2 * onlineTaskMaxNum_) {
    return {CODE_TASK_POOL_FULL,
            Sprintf("task pool queue size is bigger than %d", 2 * onlineTaskMaxNum_)};
  }
  pool.taskQueue.push_back(task);
  return {};
}

template <typename Out>
void TaskManager::takeTasks(int64_t n, Out&& out) {
  if (n < 1) n = 1;
  TaskPool& pool = *taskPoolary_[kTaskTypeMigration];
  std::lock_guard lock(pool.mu);
  const int64_t now = clock_.NowUnix();
  const Clock::MonoTimePoint monoNow = clock_.MonoNow();
  int64_t given = 0;
  while (given < n && !pool.taskQueue.empty()) {
    TransferTaskPtr task = std::move(pool.taskQueue.front());
    pool.taskQueue.pop_front();
    if (!pool.runningMigrations.contains(task->MigTaskInfoID)) {
      task->fastFailure();
      continue;
    }
    task->send(now, monoNow);
    out(*task, task);
    pool.onlineTasks.insert_or_assign(task->TaskID, std::move(task));
    ++given;
  }
}

std::vector<TransferTaskPtr> TaskManager::GetTask(int64_t n) {
  std::vector<TransferTaskPtr> result;
  takeTasks(n, [&](const TransferTask&, const TransferTaskPtr& p) { result.push_back(p); });
  return result;
}

std::vector<TaskInfo> TaskManager::GetTaskInfos(int64_t n) {
  std::vector<TaskInfo> result;
  takeTasks(
      n, [&](const TransferTask& t, const TransferTaskPtr&) { result.push_back(toTranstask(t)); });
  return result;
}

CodeResult TaskManager::CompleteTask(const CompleteTaskRequest& req) {
  if (req.TaskType < 0 || req.TaskType >= static_cast<TaskType>(taskPoolary_.size())) {
    return {CODE_INVALID_TASK_TYPE,
            Sprintf("tranfer_id: %s type: %d invalid in complete task from client: %s", req.TaskID,
                    req.TaskType, req.ClientIP)};
  }
  TaskPool& pool = *taskPoolary_[req.TaskType];
  std::lock_guard lock(pool.mu);
  auto it = pool.onlineTasks.find(req.TaskID);
  if (it == pool.onlineTasks.end()) {
    return {CODE_INVALID_TASK_ID, Sprintf("tranfer_id: %s not found in online task from client: %s",
                                          req.TaskID, req.ClientIP)};
  }
  TransferTask& task = *it->second;
  // A finished task's outcome has been published to readers outside this
  // lock; a repeated report must not change it.
  if (task.Status == TASK_STATUS_FINISHED) return {};
  // The outcome fields are written before the status is stored, so that the
  // status publishes them.
  if (task.SrcType == kSrcTypeHTTP) task.ObjectSize = req.ObjectSize;
  if (req.RetCode == 0) {
    task.finish();
  } else {
    ++task.CurRetryTime;
    if (task.CurRetryTime < task.MaxRetryTime) {
      task.Status = TASK_STATUS_WAITING;
    } else {
      task.ErrorInfo = req.ErrInfo;
      task.finish();
    }
  }
  return {};
}

CodeResult TaskManager::RenewTask(TaskType type, const std::string& taskID) {
  if (type != kTaskTypeMigration) {
    return {CODE_INVALID_TASK_TYPE, Sprintf("task type %d invalid in renew task", type)};
  }
  TaskPool& pool = *taskPoolary_[type];
  std::lock_guard lock(pool.mu);
  auto it = pool.onlineTasks.find(taskID);
  if (it == pool.onlineTasks.end()) {
    return {CODE_INVALID_TASK_ID, Sprintf("tranfer_id %s not found in online task", taskID)};
  }
  it->second->renew(clock_.NowUnix(), clock_.MonoNow());
  return {};
}

void TaskManager::DoCheck() {
  for (auto& poolPtr : taskPoolary_) {
    TaskPool& pool = *poolPtr;
    std::lock_guard lock(pool.mu);
    const Clock::MonoTimePoint now = clock_.MonoNow();
    std::vector<TransferTaskPtr> requeue;
    for (auto it = pool.onlineTasks.begin(); it != pool.onlineTasks.end();) {
      const TaskStaus s = it->second->evaluateStatus(now);
      if (s == TASK_STATUS_FINISHED) {
        it = pool.onlineTasks.erase(it);
      } else if (s == TASK_STATUS_WAITING) {
        requeue.push_back(std::move(it->second));
        it = pool.onlineTasks.erase(it);
      } else {
        ++it;
      }
    }
    // Retried tasks go out before new ones, the oldest first.
    std::sort(requeue.begin(), requeue.end(),
              [](const TransferTaskPtr& a, const TransferTaskPtr& b) {
                if (a->TaskCreatetime != b->TaskCreatetime)
                  return a->TaskCreatetime > b->TaskCreatetime;
                return a->Offset > b->Offset;
              });
    for (auto& t : requeue) pool.taskQueue.push_front(std::move(t));
  }
}

void TaskManager::UpdateMigrationMap(const std::vector<std::string>& migrationIDs) {
  for (auto& poolPtr : taskPoolary_) {
    std::lock_guard lock(poolPtr->mu);
    poolPtr->runningMigrations.clear();
    poolPtr->runningMigrations.insert(migrationIDs.begin(), migrationIDs.end());
  }
}

tarn::Status TaskManager::UploadFlowControl(const QuotaCfg& quota) {
  const QuotaCfg current = flowControl_.TotalQuota(kTaskTypeMigration).value_or(QuotaCfg{});
  if (current == quota) return tarn::Status::OK();
  return flowControl_.setTotalQuota(quota, kTaskTypeMigration);
}

QuotaCfg TaskManager::GetFlowControl() const {
  return flowControl_.TotalQuota(kTaskTypeMigration).value_or(QuotaCfg{});
}

std::string TaskManager::GetTaskPoolInfo() const {
  TaskPool& pool = *taskPoolary_[kTaskTypeMigration];
  std::lock_guard lock(pool.mu);
  return Sprintf("task queue len is %d, online tasks len is %d, and the online task max num is %d",
                 pool.taskQueue.size(), pool.onlineTasks.size(), onlineTaskMaxNum_);
}

std::unique_ptr<TaskManager> NewTaskManager(int64_t onlineTaskMaxNum, const QuotaCfg& quota,
                                            Clock& clock) {
  auto m = std::make_unique<TaskManager>(onlineTaskMaxNum, quota, clock);
  m->Init();
  return m;
}

}  // namespace tarn::common
