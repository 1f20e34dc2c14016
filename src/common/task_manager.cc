/*
 * Keeps one pool per task type, each with a queue of tasks waiting for a worker and a map of tasks
 * handed out, both under that pool's lock. AddTask queues a task once the limits and the flow
 * control let it through, takeTasks moves it to the online map, and reports and renewals then find
 * it there by ID. CompleteTask only changes a task's status: DoCheck, run periodically by the loop
 * that Start launches, takes finished tasks out of the map and puts failed or silent ones back in
 * the queue. The set of running jobs, replaced by UpdateMigrationMap, decides whether a queued
 * task is still handed out and whether it counts in its job's series. Init has to build the pools
 * before anything else uses them.
 */
#include "common/task_manager.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/fmt.h"
#include "utils/metrics.h"

namespace tarn::common {
namespace {

// The pool's counters in the process-wide metrics registry.
struct PoolMetrics {
  // Has to stay the first member: the initializers below use it, and members are initialized in
  // the order they are declared.
  metrics::Registry& r = metrics::DefaultRegistry();
  metrics::Counter& handedOut =
      r.Counters("tarn_master_tasks_handed_out_total", "Transfer tasks handed to workers.")
          .With({});
  metrics::Counter& completed =
      r.Counters("tarn_master_tasks_completed_total", "Transfer tasks finished successfully.")
          .With({});
  metrics::Counter& failed =
      r.Counters("tarn_master_tasks_failed_total",
                 "Transfer tasks finished as failed (retries used up or job gone).")
          .With({});
  metrics::Counter& expired =
      r.Counters("tarn_master_tasks_expired_total",
                 "Transfer tasks taken back from a worker that stayed silent too long.")
          .With({});
  metrics::Counter& retried =
      r.Counters("tarn_master_tasks_retried_total", "Transfer tasks queued again for a retry.")
          .With({});
  metrics::Counter& refused =
      r.Counters("tarn_master_flow_control_refusals_total",
                 "Tasks the dispatch flow control refused to queue.")
          .With({});
  // The per-job metrics are kept as families, not as single counters, because their series come
  // and go with the jobs; CountersOf picks the job's child.
  metrics::Family<metrics::Counter>& jobDispatched = r.Counters(
      "tarn_job_objects_dispatched_total", "Objects of a job queued for workers.", {"job"});
  metrics::Family<metrics::Counter>& jobDone = r.Counters(
      "tarn_job_objects_done_total", "Objects of a job migrated, as workers finish them.", {"job"});
  metrics::Family<metrics::Counter>& jobFailed = r.Counters(
      "tarn_job_objects_failed_total", "Objects of a job that failed for good.", {"job"});
  metrics::Family<metrics::Counter>& jobBytesDone =
      r.Counters("tarn_job_bytes_done_total", "Bytes of a job's migrated objects.", {"job"});
  metrics::Family<metrics::Counter>& jobBytesFailed =
      r.Counters("tarn_job_bytes_failed_total", "Bytes of a job's failed objects.", {"job"});
};

// Allocated once and never freed, so threads that still count while the process exits do not touch
// a destroyed object.
PoolMetrics& Metrics() {
  static PoolMetrics* m = new PoolMetrics();
  return *m;
}

// A job's five counters. Tasks come in long runs of one job, so each thread
// keeps the last job's counters and looks the families up only when the job
// changes or a series was removed since (a job's series go with the job).
struct JobCounters {
  // Shared ownership keeps a counter alive in a thread's cache after its series has left the
  // registry.
  std::shared_ptr<metrics::Counter> dispatched;
  std::shared_ptr<metrics::Counter> done;
  std::shared_ptr<metrics::Counter> failed;
  std::shared_ptr<metrics::Counter> bytesDone;
  std::shared_ptr<metrics::Counter> bytesFailed;
};

// The returned reference points into the calling thread's cache, so it holds the given job's
// counters only until the next call on the same thread.
const JobCounters& CountersOf(std::string_view job) {
  thread_local std::string lastJob;
  thread_local uint64_t lastRemovals = 0;
  thread_local JobCounters last{};
  PoolMetrics& m = Metrics();
  // Read before the lookups below. If a series is removed in between, the stored number is already
  // out of date and the next call looks the counters up again.
  const uint64_t removals = m.r.Removals();
  // The null test covers a thread's first call, when an empty job name and a removal count of 0
  // would match the initial values.
  if (last.done == nullptr || lastJob != job || lastRemovals != removals) {
    const std::vector<std::string> label{std::string(job)};
    last = {m.jobDispatched.Child(label), m.jobDone.Child(label), m.jobFailed.Child(label),
            m.jobBytesDone.Child(label), m.jobBytesFailed.Child(label)};
    lastJob = job;
    lastRemovals = removals;
  }
  return last;
}

// Counts a task that has just finished; into its job's series only while the
// job runs, so the series of a job that ended do not come back.
void CountFinished(const TransferTask& task, const TaskOutcome& outcome, bool jobRunning) {
  PoolMetrics& m = Metrics();
  if (outcome.Succeeded()) {
    m.completed.Inc();
  } else {
    m.failed.Inc();
  }
  if (!jobRunning) return;
  const JobCounters& job = CountersOf(task.MigTaskInfoID);
  if (outcome.Succeeded()) {
    job.done->Inc();
    job.bytesDone->Inc(static_cast<double>(outcome.ObjectSize));
  } else {
    job.failed->Inc();
    job.bytesFailed->Inc(static_cast<double>(outcome.ObjectSize));
  }
}

}  // namespace

TaskManager::TaskManager(int64_t onlineTaskMaxNum, const QuotaCfg& quota, Clock& clock)
    : clock_(clock), onlineTaskMaxNum_(onlineTaskMaxNum), flowControl_(quota, clock) {
  Metrics();  // the families show (at zero) from the first scrape on
}

// The thread is moved out under the lock but joined after it is released, because the loop may
// itself be waiting for loopMu_ in Stop. The join ends before the members are destroyed, so a last
// pass of DoCheck still finds its pools.
TaskManager::~TaskManager() {
  stop_.store(true);
  std::jthread loop;
  {
    std::lock_guard lock(loopMu_);
    loop = std::move(checkLoop_);
  }
  // jthread's destructor requests the stop and joins.
}

// A pool's index is its task type, which is why the other methods check a type against the
// vector's size before indexing. Calling this again drops all queued and online tasks.
void TaskManager::Init() {
  taskPoolary_.clear();
  for (int t = 0; t < kTaskTypeCount; ++t) {
    auto pool = std::make_unique<TaskPool>();
    pool->maxTaskNum = 2 * onlineTaskMaxNum_;
    std::fputs(Sprintf("type %d max task num: %d\n", t, pool->maxTaskNum).c_str(), stdout);
    taskPoolary_.push_back(std::move(pool));
  }
}

// Replaces a loop that is already running, so at most one old loop is waited for before the new
// one begins. Not to be called from the check loop's own thread, which cannot join itself.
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
  // Cleared only after the old loop has been joined; an earlier Stop leaves the flag set, and the
  // new loop would then end before its first check.
  stop_.store(false);
  checkLoop_ = std::jthread([this, interval](std::stop_token st) {
    while (!stop_.load() && !st.stop_requested()) {
      // The check comes before the sleep, so the first pass runs at once and not after one
      // interval.
      DoCheck();
      if (!clock_.SleepFor(interval, st)) break;
    }
  });
}

// The caller holds the lock of the task's pool, which guards the running jobs and the observer
// read here. A task that is not finished has no outcome and is ignored, so CompleteTask can call
// this after a retry too.
void TaskManager::countFinished(const TransferTask& task) {
  const auto outcome = task.FinishedOutcome();
  if (!outcome) return;
  const bool running = task.Type >= 0 && task.Type < static_cast<TaskType>(taskPoolary_.size()) &&
                       taskPoolary_[task.Type]->runningMigrations.contains(task.MigTaskInfoID);
  CountFinished(task, *outcome, running);
  if (finishObserver_) finishObserver_(outcome->Succeeded(), outcome->ObjectSize);
}

// Holds every pool's lock at once, since countFinished reads the observer under just one of them.
// Call it after Init, as without pools there is nothing to lock. The observer runs with a pool's
// lock held and must not call back into the manager for that pool.
void TaskManager::SetFinishObserver(FinishObserver observer) {
  std::vector<std::unique_lock<std::mutex>> locks;
  for (auto& pool : taskPoolary_) locks.emplace_back(pool->mu);
  finishObserver_ = std::move(observer);
}

// Asks the loop to end but does not wait for it, so the loop's own thread may call this. Start and
// the destructor do the joining.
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
  // The limit itself still passes: with a maximum of 100, a task is accepted while 100 are online
  // and refused at 101. This holds back new tasks only; takeTasks does not look at the limit.
  if (online > onlineTaskMaxNum_) {
    return {CODE_TASK_POOL_FULL, Sprintf("task poll full, online tasks num: %d, max task num: %d",
                                         online, onlineTaskMaxNum_)};
  }
  CodeResult fc = flowControl_.Check(*task);
  if (!fc.ok()) {
    Metrics().refused.Inc();
    return fc;
  }
  // The queue may hold twice the online maximum plus one: with 100, a queue of 200 still takes a
  // task and one of 201 refuses it.
  if (static_cast<int64_t>(pool.taskQueue.size()) > 2 * onlineTaskMaxNum_) {
    return {CODE_TASK_POOL_FULL,
            Sprintf("task pool queue size is bigger than %d", 2 * onlineTaskMaxNum_)};
  }
  pool.taskQueue.push_back(task);
  // A task whose job is not in the running set is queued all the same but not counted for the job;
  // takeTasks fails it when its turn comes, unless the job is running by then.
  if (pool.runningMigrations.contains(task->MigTaskInfoID)) CountersOf(task->MigTaskInfoID).dispatched->Inc();
  return {};
}

template <typename Out>
int64_t TaskManager::takeTasks(int64_t n, Out&& out) {
  // Zero or a negative number asks for one task.
  if (n < 1) n = 1;
  TaskPool& pool = *taskPoolary_[kTaskTypeMigration];
  std::lock_guard lock(pool.mu);
  const int64_t now = clock_.NowUnix();
  const Clock::MonoTimePoint monoNow = clock_.MonoNow();
  int64_t given = 0;
  while (given < n && !pool.taskQueue.empty()) {
    TransferTaskPtr task = std::move(pool.taskQueue.front());
    pool.taskQueue.pop_front();
    // Tasks of a job that no longer runs are failed here and do not count towards n, so a call may
    // discard many and still return n live ones.
    if (!pool.runningMigrations.contains(task->MigTaskInfoID)) {
      // Noted before fastFailure, which leaves a finished task as it is; without this such a task
      // would be counted a second time.
      const bool wasFinished = task->Status == TASK_STATUS_FINISHED;
      task->fastFailure();
      if (!wasFinished) countFinished(*task);
      continue;
    }
    // Stamped before the callback, so what it copies already shows the dispatched status and the
    // send time.
    task->send(now, monoNow);
    // Has to come before the insertion below, which moves the pointer away.
    out(*task, task);
    pool.onlineTasks.insert_or_assign(task->TaskID, std::move(task));
    ++given;
  }
  Metrics().handedOut.Inc(static_cast<double>(given));
  return given;
}

// The pointers are shared with the pool, so the callers see later changes to these tasks;
// GetTaskInfos returns descriptions built under the lock instead.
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

// The visitor runs under the pool's lock, so it should be quick and must not call back into the
// manager for this pool.
int64_t TaskManager::GetTaskVisit(int64_t n,
                                  const std::function<void(const TransferTask&)>& visit) {
  return takeTasks(n, [&](const TransferTask& t, const TransferTaskPtr&) { visit(t); });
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
  // Also the answer to a late report: once DoCheck has queued a silent worker's task again, its ID
  // is not online until the next dispatch.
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
    // With MaxRetryTime 3, the first and second failures leave the task waiting and the third
    // finishes it as failed.
    ++task.CurRetryTime;
    if (task.CurRetryTime < task.MaxRetryTime) {
      // The task stays in the online map for now; the next DoCheck moves it to the queue.
      task.Status = TASK_STATUS_WAITING;
      Metrics().retried.Inc();
    } else {
      task.ErrorInfo = req.ErrInfo;
      task.finish();
    }
  }
  countFinished(task);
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
  // Restarts the silence that evaluateStatus measures on the monotonic clock, so a worker that
  // keeps renewing in time keeps its task, and changes to the wall clock do not matter.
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
      // Tells a task that expires in this pass from one CompleteTask already set to waiting or
      // finished. The latter was counted there and must not be counted again.
      const TaskStaus before = it->second->Status;
      // Silence is compared in whole seconds: with TaskExpiretime 60, a task silent for 60.9
      // seconds is kept and one silent for 61 is taken back.
      const TaskStaus s = it->second->evaluateStatus(now);
      if (before == TASK_STATUS_DISPATCHED && s != TASK_STATUS_DISPATCHED) {
        Metrics().expired.Inc();
        if (s == TASK_STATUS_WAITING) Metrics().retried.Inc();
        if (s == TASK_STATUS_FINISHED) countFinished(*it->second);
      }
      if (s == TASK_STATUS_FINISHED) {
        it = pool.onlineTasks.erase(it);
      } else if (s == TASK_STATUS_WAITING) {
        // Only collected here, because the map's order is not the order in which retries should go
        // out.
        requeue.push_back(std::move(it->second));
        it = pool.onlineTasks.erase(it);
      } else {
        ++it;
      }
    }
    // Retried tasks go out before new ones, the oldest first.
    std::sort(requeue.begin(), requeue.end(),
              [](const TransferTaskPtr& a, const TransferTaskPtr& b) {
                // Sorted newest first because push_front below reverses the order: creation times
                // 5, 9, 7 become 9, 7, 5 and end up at the queue's front as 5, 7, 9. Equal times
                // are ordered by Offset in the same way.
                if (a->TaskCreatetime != b->TaskCreatetime)
                  return a->TaskCreatetime > b->TaskCreatetime;
                return a->Offset > b->Offset;
              });
    for (auto& t : requeue) pool.taskQueue.push_front(std::move(t));
  }
}

// The list replaces the running set as a whole: with a and b running, a list of b and c ends a and
// starts c. An empty list ends every job, and their queued tasks are failed when takeTasks reaches
// them.
void TaskManager::UpdateMigrationMap(const std::vector<std::string>& migrationIDs) {
  std::set<std::string> ended;
  for (auto& poolPtr : taskPoolary_) {
    std::lock_guard lock(poolPtr->mu);
    for (const auto& id : poolPtr->runningMigrations) ended.insert(id);
    poolPtr->runningMigrations.clear();
    poolPtr->runningMigrations.insert(migrationIDs.begin(), migrationIDs.end());
  }
  // A job that no longer runs takes its series with it; its tasks still in
  // flight count only in the pool's totals from now on.
  for (const auto& id : migrationIDs) ended.erase(id);
  // Done after every pool has the new set, so a task finishing meanwhile cannot bring a removed
  // series back.
  for (const auto& id : ended) Metrics().r.RemoveSeries("job", id);
}

// An equal quota leaves the flow control untouched. With no quota set, the current one is taken as
// a default QuotaCfg, so uploading a default one changes nothing.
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

// The online number includes tasks that are finished or waiting until DoCheck removes them, so
// running can be lower. It walks the whole online map under the pool's lock. An unknown type gives
// the default counts.
TaskManager::PoolCounts TaskManager::Counts(TaskType type) const {
  PoolCounts c;
  if (type < 0 || type >= static_cast<TaskType>(taskPoolary_.size())) return c;
  TaskPool& pool = *taskPoolary_[type];
  std::lock_guard lock(pool.mu);
  c.queued = static_cast<int64_t>(pool.taskQueue.size());
  c.online = static_cast<int64_t>(pool.onlineTasks.size());
  for (const auto& [id, t] : pool.onlineTasks) {
    if (t->Status == TASK_STATUS_DISPATCHED) ++c.running;
  }
  return c;
}

// Returns a manager with its pools built but no check loop; until Start is called, silent tasks do
// not expire and failed ones are not queued again.
std::unique_ptr<TaskManager> NewTaskManager(int64_t onlineTaskMaxNum, const QuotaCfg& quota,
                                            Clock& clock) {
  auto m = std::make_unique<TaskManager>(onlineTaskMaxNum, quota, clock);
  m->Init();
  return m;
}

}  // namespace tarn::common
