// The worker loop: asks the master for transfer tasks, holds each until the
// bandwidth budget and a concurrency slot allow it to start, runs it on a
// thread of its own, keeps the master informed that it is alive (renewals),
// reports how it ended exactly once and writes one access-log line for it.
//
// Threads: Run and PreRenewTask each run on a thread of their own; Stop may
// be called from any thread. Every started task runs its doTask on a pool of
// at most MaxConcurrency task threads, and one timer thread renews every
// running task (task_threads.h); both are started when first needed, and
// when the system refuses one, the task that needed it fails with a text
// that says so and the worker goes on. The table of waiting tasks is touched
// only under onlineTaskMu_; the RPC client is shared by all threads.
#ifndef TARN_MIG_WORKER_MIGRATION_WORKER_H_
#define TARN_MIG_WORKER_MIGRATION_WORKER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/type_defs.h"
#include "log/logger.h"
#include "mig_worker/configure.h"
#include "mig_worker/flow_control.h"
#include "mig_worker/migration_client.h"
#include "mig_worker/migration_task.h"
#include "mig_worker/task_threads.h"
#include "mig_worker/util.h"
#include "utils/clock.h"
#include "utils/status.h"

namespace tarn::mig_worker {

// A prepared migration, ready to run.
using PreparedTask = std::function<TaskResult()>;
// Prepares the migration of a task (checks, source adapter, destination
// client); the real one is NewTask.
using NewTaskFunc = std::function<Result<PreparedTask>(common::TaskInfo&, uint32_t logID)>;
// std::jthread, name unused.
std::jthread StartThread(const std::string& name, std::function<void(std::stop_token)> fn);

// What a worker uses besides its RPC client. Everything pointed to must
// outlive the worker.
struct MigrationWorkerEnv {
  Clock::Duration renewTaskInterval = std::chrono::seconds(60);
  Clock::Duration rpcRequestInterval = std::chrono::milliseconds(100);
  Clock::Duration rpcFreeRequestInterval = std::chrono::milliseconds(1000);
  int64_t maxTasks = 1;
  Clock* clock = nullptr;
  log::Logger* logger = nullptr;        // the worker log
  log::Logger* accessLogger = nullptr;  // the access log
  FlowControl* flowControl = nullptr;
  CountingSemaphore* slots = nullptr;  // MaxConcurrencyCh
  const TaskKeyDecryptor* keys = nullptr;
  std::string clientIP;
  NewTaskFunc newTask;
  ThreadStarter startThread = StartThread;  // the task pool's threads and the renewal timer
};

// The process-wide objects of StaticVarInit, the worker log and NewTask.
MigrationWorkerEnv DefaultMigrationWorkerEnv(const Cfg& cfg);

// The start-up's view of the worker.
class Worker {
 public:
  virtual ~Worker() = default;
  virtual void PreRenewTask() = 0;
  virtual void Run() = 0;
  virtual void Stop() = 0;
};

class MigrationWorker : public Worker {
 public:
  MigrationWorker(std::unique_ptr<MigrationClient> client, MigrationWorkerEnv env);
  // Stops, ends PreRenewTask and waits for it and for every started task to
  // end. Run must have returned.
  ~MigrationWorker() override;
  MigrationWorker(const MigrationWorker&) = delete;
  MigrationWorker& operator=(const MigrationWorker&) = delete;

  // Returns after Stop, once the pass in progress has started every task it
  // received.
  void Run() override;
  // Renews the waiting tasks once per interval until the worker is destroyed
  // (tasks still waiting for a slot during the shutdown drain keep being
  // renewed).
  void PreRenewTask() override;
  void Stop() override;

  void releaseOnlineTask(const std::string& taskID);
  // Runs one task to its end; the slot (and for a non-HTTP task its charge)
  // must have been taken.
  void doTask(common::TaskInfo task, int64_t charge);

  // For tests and the shutdown drain.
  size_t onlineTasks() const;
  int startedTasks() const;  // doTask threads and the renewal pass still running
  Clock::Duration rpcRequestInterval() const;

 private:
  void printAccessLog(uint32_t logID, const common::TaskInfo& task,
                      common::WorkerErrorCodeType code, Clock::TimePoint start,
                      const std::string& errMsg);
  // The end of every task, run or not: the report to the master, the access
  // line, the slot and the bandwidth charge given back (or, for an HTTP task
  // never probed, its waiting-table entry). The task's renewal, when it has
  // one, ends once the report is sent.
  void finishTask(const common::TaskInfo& task, uint32_t logID, common::WorkerErrorCodeType code,
                  const std::string& errMsg, Clock::TimePoint start, int64_t charge,
                  bool charged, std::optional<uint64_t> renewal);
  // One renewal of a running task, on the renewal timer's thread.
  void renewOnce(common::TaskType type, const std::string& taskID, uint32_t logID);

  const std::unique_ptr<MigrationClient> migrationClient_;
  const MigrationWorkerEnv env_;
  log::Logger& logger_;
  Clock& clock_;

  std::atomic<bool> stopped_{false};
  std::stop_source stopSource_;     // wakes Run's pause at Stop
  std::stop_source destroySource_;  // ends PreRenewTask
  std::atomic<int64_t> rpcRequestIntervalNs_;

  mutable std::mutex onlineTaskMu_;
  std::map<std::string, common::TaskType> onlineTaskMap_;  // guarded by onlineTaskMu_

  mutable std::mutex startedMu_;
  std::condition_variable startedCv_;
  int started_ = 0;  // running doTask threads and renewal pass; guarded by startedMu_

  // Last, so that their threads end before anything they use.
  RenewalTimer renewals_;
  TaskThreads taskThreads_;
};

// A task's log id: the process id modulo 4096 shifted left by 20 bits, OR'ed
// with 32 random bits.
uint32_t getNewLogid();

// Connects to the master at cfg.Worker.MigrationServer (its error is
// returned unchanged) and builds the worker on the process-wide objects.
Result<std::unique_ptr<MigrationWorker>> NewMigrationWorker(const Cfg& cfg);

}  // namespace tarn::mig_worker

#endif  // TARN_MIG_WORKER_MIGRATION_WORKER_H_
