/*
 * Turns the configured quota, queue limit and buffer size into the task rate they allow, and into
 * the text that reports it. DispatchPacingOf collects the inputs, DispatchRateBound reduces them
 * to the smallest term and names the setting behind it, and DescribeDispatchBound prints the
 * result. The worker side is a single division with its own text. Nothing here keeps state between
 * calls.
 */
#include "agent/pacing.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "agent/configure.h"
#include "agent/task_generator.h"
#include "utils/fmt.h"

namespace tarn::agent {
namespace {

// Rates as operators read them: whole tasks from 10 up, one decimal below.
std::string Rate(double r) {
  // Infinity has to be caught before the cast below, which is undefined for it.
  if (std::isinf(r)) return "unbounded";
  // Both forms round down, so the text does not promise more than was computed: 9.96 prints as
  // 9.9, not 10.0.
  if (r >= 10) return Sprintf("%d", static_cast<int64_t>(std::floor(r)));
  return Sprintf("%.1f", std::floor(r * 10) / 10);
}

}  // namespace

// With QPS 50, OnlineTaskMaxNum 100, LocalBufferTaskSize 99, one job and a round of 10 s the terms
// are 50, 20.1 and 10, so LocalBufferTaskSize sets the bound at 10 tasks/s.
DispatchBound DispatchRateBound(const DispatchPacing& p) {
  DispatchBound b;
  // At least one millisecond, so a zero or negative round cannot make the divisions below fail.
  const double round = std::max(std::chrono::duration<double>(p.round).count(), 1e-3);
  b.roundSeconds = round;
  b.bytesPerSecond = std::max<int64_t>(p.bandwidth, 0);
  b.qpsTerm = static_cast<double>(std::max<int64_t>(p.qps, 0));
  // The queue takes tasks while it holds no more than 2 x OnlineTaskMaxNum,
  // so it may reach 2 x OnlineTaskMaxNum + 1; a negative one takes none.
  b.queueTerm = p.onlineTaskMaxNum < 0
                    ? 0
                    : (2.0 * static_cast<double>(p.onlineTaskMaxNum) + 1) / round;
  // A buffer holds LocalBufferTaskSize + 1 tasks; a negative size none.
  b.bufferTerm = p.localBufferTaskSize < 0
                     ? 0
                     : static_cast<double>(std::max<int64_t>(p.jobs, 1)) *
                           (static_cast<double>(p.localBufferTaskSize) + 1) / round;
  // The terms are already filled in, so they can still be shown; with both quotas at zero, QPS is
  // the one named.
  if (p.qps <= 0 || p.bandwidth <= 0) {
    b.tasksPerSecond = 0;
    b.setBy = p.qps <= 0 ? "QPS" : "BandWidth";
    return b;
  }
  b.tasksPerSecond = b.qpsTerm;
  b.setBy = "QPS";
  if (b.queueTerm < b.tasksPerSecond) {
    b.tasksPerSecond = b.queueTerm;
    b.setBy = "OnlineTaskMaxNum";
  }
  if (b.bufferTerm < b.tasksPerSecond) {
    b.tasksPerSecond = b.bufferTerm;
    b.setBy = "LocalBufferTaskSize";
  }
  return b;
}

DispatchPacing DispatchPacingOf(const Cfg& cfg) {
  DispatchPacing p;
  p.qps = cfg.FlowControl.QPS;
  p.bandwidth = cfg.FlowControl.BandWidth;
  p.onlineTaskMaxNum = cfg.Agent.OnlineTaskMaxNum;
  p.localBufferTaskSize = cfg.Agent.LocalBufferTaskSize;
  p.jobs = 1;
  p.round = AgentGenerator::kRoundPause;
  return p;
}

std::string DescribeDispatchBound(const DispatchBound& b) {
  if (b.tasksPerSecond <= 0) {
    return Sprintf("dispatch bound: 0 tasks/s, set by %s (a %s of 0 lets nothing through)", b.setBy,
                   b.setBy);
  }
  return Sprintf(
      "dispatch bound: %s tasks/s, set by %s (QPS %s/s, OnlineTaskMaxNum %s/s, "
      "LocalBufferTaskSize %s/s per job, rounds of at least %s s; BandWidth %s MiB/s)",
      Rate(b.tasksPerSecond), b.setBy, Rate(b.qpsTerm), Rate(b.queueTerm), Rate(b.bufferTerm),
      Rate(b.roundSeconds),
      Rate(static_cast<double>(b.bytesPerSecond) / 1048576.0));
}

double WorkerRequestBound(int64_t maxTasks, int64_t intervalMs) {
  if (maxTasks <= 0) return 0;
  // Rate() prints this infinity as "unbounded".
  if (intervalMs <= 0) return std::numeric_limits<double>::infinity();
  return static_cast<double>(maxTasks) * 1000.0 / static_cast<double>(intervalMs);
}

std::string DescribeWorkerBound(int64_t maxTasks, int64_t intervalMs, int64_t maxConcurrency) {
  return Sprintf(
      "worker request bound: %s tasks/s (RPCRequestMaxTasks %d every RPCRequestInterval %d ms; "
      "MaxConcurrency %d at once)",
      Rate(WorkerRequestBound(maxTasks, intervalMs)), maxTasks, intervalMs, maxConcurrency);
}

}  // namespace tarn::agent
