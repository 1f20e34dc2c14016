// Dispatch flow control: limits how many transfer tasks, and how many object
// bytes, enter the task pool per second of an accounting window.
//
// Thread safety: every operation may be called from any thread; one lock
// guards all quota state. Lock order: the task pool's lock (AddTask calls
// Check with it held), then this lock.
//
// Time: whole seconds of the injected clock's monotonic reading since the
// window began. A step of the system time, either way, neither opens a new
// window early nor holds the current one shut.
#ifndef TARN_COMMON_FLOW_CONTROL_H_
#define TARN_COMMON_FLOW_CONTROL_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/type_defs.h"
#include "utils/clock.h"
#include "utils/status.h"

namespace tarn::common {

// A dispatch quota: tasks and object bytes admitted per second of a window.
struct QuotaCfg {
  int64_t QPS = 0;                  // tasks per second
  int64_t Bandwidth = 0;            // bytes per second
  int64_t FlowcontrolInterval = 0;  // window length, seconds

  bool operator==(const QuotaCfg&) const = default;
  std::string ToString() const;  // {1 2 3}
  std::string GoString() const;  // common.QuotaCfg{QPS:1, Bandwidth:2, FlowcontrolInterval:3}
};

// The state of one task type.
struct TaskTypeQuota {
  QuotaCfg totalQuota;         // the limits
  QuotaCfg totalAddUp;         // admitted in this window: QPS counts tasks, Bandwidth sums sizes
  Clock::MonoTimePoint windowStart{};  // window start, monotonic
};

class FlowControl {
 public:
  // Creates the entry of task type 0 with `total`, the window starting now.
  // `clock` must outlive the flow control.
  explicit FlowControl(const QuotaCfg& total, Clock& clock = SystemClock());
  FlowControl(const FlowControl&) = delete;
  FlowControl& operator=(const FlowControl&) = delete;

  // Code 0 when the task may enter the pool (it is then charged to the
  // window); CODE_TASK_QUOTA_REACHED with "reach quota", "task qps reach
  // quota" or "task bandwith reach quota" otherwise (nothing charged).
  CodeResult Check(const TransferTask& task);
  // Replaces the limits of `type`; "no such task type %d" if it has no entry.
  // The window and what it has admitted stay.
  tarn::Status setTotalQuota(const QuotaCfg& quota, TaskType type);
  // The limits of `type`, or nothing.
  std::optional<QuotaCfg> TotalQuota(TaskType type) const;
  // What the current window of `type` has admitted, or nothing.
  std::optional<TaskTypeQuota> State(TaskType type) const;

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  // Entries are made in the constructor only, so looking one up needs no lock.
  std::map<TaskType, TaskTypeQuota> quotaMap_;
};

std::unique_ptr<FlowControl> NewFlowControl(const QuotaCfg& total, Clock& clock = SystemClock());

}  // namespace tarn::common

#endif  // TARN_COMMON_FLOW_CONTROL_H_
