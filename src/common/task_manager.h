// The master's task manager: the pool of transfer tasks between the job
// buffers and the workers, with capacity limits, dispatch flow control, the
// table of tasks at workers, and the check loop that takes back silent tasks
// and re-queues retried ones.
//
// Thread safety: every public operation may be called from any thread. One
// lock per pool guards the pool and every field of the tasks it holds; the
// flow control's lock nests inside it. The stop flag is atomic. The manager
// writes no log: outcomes are returned as a result code with a message.
//
// Time: expiry, renewals, the check interval and the flow-control window run
// on the clock's monotonic reading; the wall reading only fills the times a
// task record shows (TaskSendtime, TaskLastestSendTime).
#ifndef TARN_COMMON_TASK_MANAGER_H_
#define TARN_COMMON_TASK_MANAGER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/errors.h"
#include "common/flow_control.h"
#include "common/task.h"
#include "common/type_defs.h"
#include "utils/clock.h"
#include "utils/status.h"

namespace tarn::common {

// Hashes any text by its characters, so that the tables below are searched
// with a std::string, a string_view or a SharedText without making a key.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  size_t operator()(const std::string& s) const noexcept { return (*this)(std::string_view(s)); }
  size_t operator()(const SharedText& s) const noexcept { return (*this)(s.view()); }
  // Not noexcept: the table then keeps each ID's hash instead of spelling the
  // ID out again when it grows.
  size_t operator()(const TransferID& id) const { return id.Hash(); }
};

struct TaskPool {
  // Tasks at workers, under their TaskID (the key shares the task's texts).
  std::unordered_map<TransferID, TransferTaskPtr, TextHash, std::equal_to<>> onlineTasks;
  std::deque<TransferTaskPtr> taskQueue;  // waiting, oldest first
  std::mutex mu;
  int64_t maxTaskNum = 0;  // 2 x onlineTaskMaxNum
  // Running job identifiers.
  std::unordered_set<std::string, TextHash, std::equal_to<>> runningMigrations;
};

class TaskManager {
 public:
  static constexpr std::chrono::seconds kCheckInterval{10};

  // `clock` must outlive the manager. Call Init before use (NewTaskManager does).
  TaskManager(int64_t onlineTaskMaxNum, const QuotaCfg& quota, Clock& clock = SystemClock());
  // Ends and joins the check loop.
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Creates the pools, printing "type %d max task num: %d\n" for each.
  void Init();
  // Clears the stop flag and starts the check loop: DoCheck at once, then
  // every `interval`, until the stop flag is set.
  void Start(Clock::Duration interval = kCheckInterval);
  // Sets the stop flag (and wakes the loop's sleep). Pools stay usable.
  void Stop();
  bool Stopped() const { return stop_.load(); }

  // Queues the task: 0, or 450 (capacity) / 455 (flow control) with a message.
  CodeResult AddTask(const TransferTaskPtr& task);
  // Hands out up to `n` (at least 1) tasks in queue order under one lock
  // acquisition; queued tasks of jobs not running are failed and skipped.
  std::vector<TransferTaskPtr> GetTask(int64_t n);
  // The same, each converted with toTranstask while the lock is held.
  std::vector<TaskInfo> GetTaskInfos(int64_t n);
  // The same, each task shown to `visit` while the lock is held (to encode
  // it straight into an answer); `visit` must not call the manager.
  // Returns how many were handed out.
  int64_t GetTaskVisit(int64_t n, const std::function<void(const TransferTask&)>& visit);
  // A worker's report: 0, or 451 / 459 with a message. A finished task stays
  // as it is: its outcome was published and is final.
  CodeResult CompleteTask(const CompleteTaskRequest& req);
  // A worker still works on the task: 0, or 451 / 459 with a message.
  CodeResult RenewTask(TaskType type, const std::string& taskID);
  // One check pass over every pool.
  void DoCheck();
  // Replaces the set of running job identifiers of every pool.
  void UpdateMigrationMap(const std::vector<std::string>& migrationIDs);
  // Sets the dispatch quota of task type 0 unless it is unchanged.
  tarn::Status UploadFlowControl(const QuotaCfg& quota);
  // The dispatch quota of task type 0 (all zero if none).
  QuotaCfg GetFlowControl() const;
  // "task queue len is %d, online tasks len is %d, and the online task max num is %d".
  std::string GetTaskPoolInfo() const;
  // The sizes of a task type's pool: tasks waiting in the queue, tasks at
  // workers (online) and, of those, the ones not finished yet (running).
  // Zero for an unknown type.
  struct PoolCounts {
    int64_t queued = 0;
    int64_t online = 0;
    int64_t running = 0;
  };
  PoolCounts Counts(TaskType type) const;

  // Called for each task that has just finished (succeeded or not, with its
  // size), with the pool's lock held: it must be quick and must not call the
  // manager. Replaces the previous observer.
  using FinishObserver = std::function<void(bool succeeded, int64_t objectSize)>;
  void SetFinishObserver(FinishObserver observer);

  int64_t onlineTaskMaxNum() const { return onlineTaskMaxNum_; }
  FlowControl& flowControl() { return flowControl_; }

 private:
  template <typename Out>
  int64_t takeTasks(int64_t n, Out&& out);
  // Counts a task that has just finished; the pool's lock is held.
  void countFinished(const TransferTask& task);

  Clock& clock_;
  const int64_t onlineTaskMaxNum_;
  FlowControl flowControl_;
  std::vector<std::unique_ptr<TaskPool>> taskPoolary_;
  FinishObserver finishObserver_;  // written under every pool's lock
  std::atomic<bool> stop_{false};
  std::mutex loopMu_;  // guards checkLoop_ (Start, Stop and the destructor)
  std::jthread checkLoop_;
};

// Builds the manager (flow control from `quota`) and calls Init.
std::unique_ptr<TaskManager> NewTaskManager(int64_t onlineTaskMaxNum, const QuotaCfg& quota,
                                            Clock& clock = SystemClock());

}  // namespace tarn::common

#endif  // TARN_COMMON_TASK_MANAGER_H_
