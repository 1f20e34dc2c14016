/*
 * Admits or refuses tasks against the quota of their type. The constructor makes the table's one
 * entry, Check charges what it admits to that entry's current window, and the getters return
 * copies taken under the same lock. The allowance grows with each whole second of the window, so
 * quota left unused carries over to later seconds but is dropped when a new window starts.
 */
#include "common/flow_control.h"

#include <limits>

#include "utils/fmt.h"

namespace tarn::common {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Quotas come from the configuration and sizes from object lists: keep the
// arithmetic from overflowing by saturating at the 64-bit bounds.
int64_t SatMul(int64_t a, int64_t b) {
  int64_t r;
  // After an overflow r holds the wrapped product, so the operands' signs decide which bound to
  // return.
  if (__builtin_mul_overflow(a, b, &r))
    return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min() : kMax;
  return r;
}

int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  // A sum overflows only when both operands have the same sign, so b alone tells which bound was
  // passed.
  if (__builtin_add_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::min() : kMax;
  return r;
}

}  // namespace

std::string QuotaCfg::ToString() const {
  return Sprintf("{%d %d %d}", QPS, Bandwidth, FlowcontrolInterval);
}

std::string QuotaCfg::GoString() const {
  return Sprintf("common.QuotaCfg{QPS:%d, Bandwidth:%d, FlowcontrolInterval:%d}", QPS, Bandwidth,
                 FlowcontrolInterval);
}

FlowControl::FlowControl(const QuotaCfg& total, Clock& clock) : clock_(clock) {
  TaskTypeQuota q;
  q.totalQuota = total;
  q.windowStart = clock_.MonoNow();
  quotaMap_.emplace(kTaskTypeMigration, q);
}

CodeResult FlowControl::Check(const TransferTask& task) {
  auto it = quotaMap_.find(task.Type);
  // A type with no entry has no limit: its tasks pass with code 0 and are charged nowhere.
  if (it == quotaMap_.end()) return {};
  std::lock_guard lock(mu_);
  TaskTypeQuota& q = it->second;
  // A zero in either limit stops the type altogether, before the window is looked at.
  if (q.totalQuota.QPS == 0 || q.totalQuota.Bandwidth == 0) {
    return {CODE_TASK_QUOTA_REACHED, "reach quota"};
  }
  const Clock::MonoTimePoint now = clock_.MonoNow();
  int64_t e = MonoSecondsSince(q.windowStart, now);
  // e < 0 only with a clock whose monotonic reading went back (a hand-set
  // test clock): start over rather than refuse until it catches up.
  if (e >= q.totalQuota.FlowcontrolInterval || e < 0) {
    q.windowStart = now;
    q.totalAddUp.QPS = 0;
    q.totalAddUp.Bandwidth = 0;
    e = 0;
  }
  // The second in progress counts as open, hence e + 1: with QPS 10, ten tasks may enter at e = 0
  // and thirty in total by e = 2.
  if (SatAdd(q.totalAddUp.QPS, 1) > SatMul(e + 1, q.totalQuota.QPS)) {
    return {CODE_TASK_QUOTA_REACHED, "task qps reach quota"};
  }
  const int64_t allowance = SatMul(e + 1, q.totalQuota.Bandwidth);
  const int64_t s = task.ObjectSize;
  // An object at least as big as the whole allowance may still enter while some allowance is left.
  // With Bandwidth 100, e = 0 and 90 charged, a size of 500 passes and brings the sum to 590;
  // further tasks are then refused until e = 5 allows 600, or a new window starts.
  const bool largeObject = s >= allowance && q.totalAddUp.Bandwidth < allowance;
  if (!largeObject && SatAdd(q.totalAddUp.Bandwidth, s) > allowance) {
    return {CODE_TASK_QUOTA_REACHED, "task bandwith reach quota"};
  }
  q.totalAddUp.QPS = SatAdd(q.totalAddUp.QPS, 1);
  q.totalAddUp.Bandwidth = SatAdd(q.totalAddUp.Bandwidth, s);
  return {};
}

tarn::Status FlowControl::setTotalQuota(const QuotaCfg& quota, TaskType type) {
  std::lock_guard lock(mu_);
  auto it = quotaMap_.find(type);
  if (it == quotaMap_.end()) return tarn::Status::Errorf("no such task type %d", type);
  it->second.totalQuota = quota;
  return tarn::Status::OK();
}

std::optional<QuotaCfg> FlowControl::TotalQuota(TaskType type) const {
  std::lock_guard lock(mu_);
  auto it = quotaMap_.find(type);
  if (it == quotaMap_.end()) return std::nullopt;
  return it->second.totalQuota;
}

std::optional<TaskTypeQuota> FlowControl::State(TaskType type) const {
  std::lock_guard lock(mu_);
  auto it = quotaMap_.find(type);
  if (it == quotaMap_.end()) return std::nullopt;
  return it->second;
}

std::unique_ptr<FlowControl> NewFlowControl(const QuotaCfg& total, Clock& clock) {
  return std::make_unique<FlowControl>(total, clock);
}

}  // namespace tarn::common
