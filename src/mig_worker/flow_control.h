// The worker's bandwidth budget: a number of bytes that running tasks may
// have in transfer at once. A task is charged before it starts (its size, at
// most BlockSize x MultiMaxConcurrency) and gives the charge back when it
// ends; a task whose charge does not fit waits, polling every pause interval.
// An object of unknown size (-1) is not charged.
//
// Thread-safe: Check, Reset and setTotalQuota may be called from any thread
// at once (the request loop, every task, the configuration reload). Check
// never holds the lock while it sleeps. The lock is never held together with
// the worker's table of waiting tasks.
#ifndef TARN_MIG_WORKER_FLOW_CONTROL_H_
#define TARN_MIG_WORKER_FLOW_CONTROL_H_

#include <chrono>
#include <cstdint>
#include <mutex>

#include "log/logger.h"
#include "utils/clock.h"
#include "utils/status.h"

namespace tarn::mig_worker {

class FlowControl {
 public:
  static constexpr std::chrono::milliseconds kDefaultPause{200};

  // totalBandWidth: the whole budget in bytes (all of it available at first).
  // maxMultiSize: the largest charge of one task. clock and logger must
  // outlive the controller.
  FlowControl(int64_t totalBandWidth, int64_t maxMultiSize, Clock& clock = SystemClock(),
              log::Logger& logger = log::WorkerLogger(),
              Clock::Duration pause = kDefaultPause);
  FlowControl(const FlowControl&) = delete;
  FlowControl& operator=(const FlowControl&) = delete;

  // Blocks until the task's charge has been taken from the budget and returns
  // it. A size of -1 (unknown) is charged 0 at once. A need larger than the
  // whole budget takes the whole budget once no task holds any of it.
  int64_t Check(int64_t objectSize);
  // Gives back a charge returned by Check.
  void Reset(int64_t charge);
  // Changes the whole budget; the charges of running tasks stay, so the
  // available budget may go below 0 after a reduction. Always succeeds.
  Status setTotalQuota(int64_t newBandWidth);

  int64_t totalBandWidth() const;
  int64_t availableBandWidth() const;
  int64_t maxMultiSize() const { return maxMultiSize_; }

 private:
  mutable std::mutex mutex_;
  int64_t totalBandWidth_;      // guarded by mutex_
  int64_t availableBandWidth_;  // guarded by mutex_
  const int64_t maxMultiSize_;
  Clock& clock_;
  log::Logger& logger_;
  const Clock::Duration pause_;
};

}  // namespace tarn::mig_worker

#endif  // TARN_MIG_WORKER_FLOW_CONTROL_H_
