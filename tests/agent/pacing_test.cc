/*
 * Checks the arithmetic behind the dispatch and worker request rates, and the exact text that
 * reports them. DispatchRateBound turns a set of limits into one rate and the name of the limit
 * that set it, and DescribeDispatchBound puts that result into words. The worker side works
 * directly from a task count and an interval.
 */
#include "agent/pacing.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarn::agent {
namespace {

using std::chrono::milliseconds;

TEST(PacingTest, DispatchBoundIsTheSmallestTerm) {
  struct Case {
    const char* name;
    DispatchPacing p;
    double want;
    const char* setBy;
  };
  // Fields in order: QPS, BandWidth, OnlineTaskMaxNum, LocalBufferTaskSize, jobs, round length.
  // The buffer term is (size + 1) x jobs / round, so 999 gives 1000 / 10 s = 100 and four jobs
  // give 400. In the tie, QPS, 2 x 2 + 1 and 4 + 1 all come to 5.
  const Case cases[] = {
      // The examples' old values: 2 x 1000 + 1 tasks a round of 10 s.
      {"queue", {100000, 1 << 30, 1000, 10000, 1, milliseconds(10000)}, 200.1, "OnlineTaskMaxNum"},
      {"qps", {100, 1 << 30, 1000, 10000, 1, milliseconds(10000)}, 100, "QPS"},
      {"buffer", {100000, 1 << 30, 100000, 999, 1, milliseconds(10000)}, 100, "LocalBufferTaskSize"},
      // Each job brings its own buffer.
      {"buffer x jobs", {100000, 1 << 30, 100000, 999, 4, milliseconds(10000)}, 400,
       "LocalBufferTaskSize"},
      // A longer round lowers both per-round terms.
      {"round", {100000, 1 << 30, 1000, 100000, 1, milliseconds(20000)}, 100.05, "OnlineTaskMaxNum"},
      // On a tie the quota is named first.
      {"tie", {5, 1 << 30, 2, 4, 1, milliseconds(1000)}, 5, "QPS"},
      {"zero qps", {0, 1 << 30, 1000, 10000, 1, milliseconds(10000)}, 0, "QPS"},
      {"zero bandwidth", {100, 0, 1000, 10000, 1, milliseconds(10000)}, 0, "BandWidth"},
      {"negative buffer", {100, 1 << 30, 1000, -1, 1, milliseconds(10000)}, 0, "LocalBufferTaskSize"},
  };
  for (const Case& c : cases) {
    const DispatchBound b = DispatchRateBound(c.p);
    EXPECT_NEAR(b.tasksPerSecond, c.want, 1e-9) << c.name;
    EXPECT_EQ(b.setBy, c.setBy) << c.name;
  }
}

TEST(PacingTest, DescriptionsNameTheBoundAndItsTerms) {
  const DispatchBound b =
      DispatchRateBound({100000, 200LL << 20, 1000, 10000, 1, milliseconds(10000)});
  // Rates are printed whole: 2001 tasks in 10 s is 200.1, shown as 200.
  EXPECT_EQ(DescribeDispatchBound(b),
            "dispatch bound: 200 tasks/s, set by OnlineTaskMaxNum (QPS 100000/s, "
            "OnlineTaskMaxNum 200/s, LocalBufferTaskSize 1000/s per job, rounds of at least 10 s; "
            "BandWidth 200 MiB/s)");
  EXPECT_EQ(DescribeDispatchBound(DispatchRateBound({0, 1, 1, 1, 1, milliseconds(10000)})),
            "dispatch bound: 0 tasks/s, set by QPS (a QPS of 0 lets nothing through)");

  // 16 tasks every 100 ms make 160 a second. An interval of 0 means no bound, not a division
  // error.
  EXPECT_DOUBLE_EQ(WorkerRequestBound(16, 100), 160);
  EXPECT_TRUE(std::isinf(WorkerRequestBound(16, 0)));
  EXPECT_EQ(WorkerRequestBound(0, 100), 0);
  EXPECT_EQ(DescribeWorkerBound(64, 1, 16),
            "worker request bound: 64000 tasks/s (RPCRequestMaxTasks 64 every "
            "RPCRequestInterval 1 ms; MaxConcurrency 16 at once)");
}

}  // namespace
}  // namespace tarn::agent
