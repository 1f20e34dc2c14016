// The worker's standing threads for its tasks: TaskThreads, a fixed-size
// pool on which every started task runs, and RenewalTimer, one thread that
// renews every running task once per interval. Both start their threads only
// when first needed, through the worker's ThreadStarter, so a system that
// refuses a thread fails only the task that needed it.
//
// Threads: Submit, Add and Remove may be called from any thread. The
// destructors must not run on a thread of their own object.
#ifndef TARN_MIG_WORKER_TASK_THREADS_H_
#define TARN_MIG_WORKER_TASK_THREADS_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/type_defs.h"
#include "utils/clock.h"
#include "utils/status.h"

namespace tarn::mig_worker {

// Starts a thread running fn; name says what for ("task <TaskID>",
// "renewals"). Throws std::system_error when the system gives no thread, as
// std::jthread's constructor does.
using ThreadStarter =
    std::function<std::jthread(const std::string& name, std::function<void(std::stop_token)> fn)>;

// Jobs run in the order given, each on an idle pool thread; while every
// thread is busy and the pool is below maxThreads a new one is started
// (named by the job that needed it), else the job waits for the first thread
// that comes free.
class TaskThreads {
 public:
  // maxThreads at least 1. start must outlive the pool.
  TaskThreads(size_t maxThreads, ThreadStarter start);
  // Runs every job still waiting, then ends and joins the threads.
  ~TaskThreads();
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  // Hands job to the pool. When a new thread was needed and the system gave
  // none, the job is not taken and the error names why.
  Status Submit(const std::string& name, std::function<void()> job);
  size_t threads() const;
  size_t idleThreads() const;  // waiting for a job

 private:
  void Loop();

  const size_t maxThreads_;
  const ThreadStarter start_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  size_t idle_ = 0;                         // threads waiting for a job; guarded by mu_
  bool stop_ = false;                       // guarded by mu_
  std::vector<std::jthread> threads_;       // guarded by mu_
};

// Renews each added task interval after it was added and every interval
// after that, until it is removed; a task removed sooner is never renewed.
// Renewals are made one after another on the timer's thread.
class RenewalTimer {
 public:
  // renew is called for every renewal, never under the timer's lock. clock
  // and start must outlive the timer.
  using RenewFunc = std::function<void(common::TaskType type, const std::string& taskID,
                                       uint32_t logID)>;
  RenewalTimer(Clock& clock, Clock::Duration interval, ThreadStarter start, RenewFunc renew);
  // Ends and joins the timer's thread.
  ~RenewalTimer();
  RenewalTimer(const RenewalTimer&) = delete;
  RenewalTimer& operator=(const RenewalTimer&) = delete;

  // Starts renewing taskID; the ticket stops it. The first call starts the
  // timer's thread; when the system gives none the task is not added and the
  // error names why.
  Result<uint64_t> Add(common::TaskType type, const std::string& taskID, uint32_t logID);
  // Stops the renewals of a ticket; once it returns, none is under way.
  void Remove(uint64_t ticket);

 private:
  struct Entry {
    common::TaskType type = 0;
    std::string taskID;
    uint32_t logID = 0;
    Clock::MonoTimePoint due;
  };
  void Loop(std::stop_token stop);

  Clock& clock_;
  const Clock::Duration interval_;
  const ThreadStarter start_;
  const RenewFunc renew_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<uint64_t, Entry> entries_;  // by ticket; guarded by mu_
  uint64_t lastTicket_ = 0;            // guarded by mu_
  uint64_t renewing_ = 0;              // the ticket being renewed now (0: none); guarded by mu_
  std::jthread thread_;                // started under mu_
};

}  // namespace tarn::mig_worker

#endif  // TARN_MIG_WORKER_TASK_THREADS_H_
