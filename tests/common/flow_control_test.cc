#include "common/flow_control.h"

#include <gtest/gtest.h>

#include <limits>

#include "utils/clock.h"

namespace tarn::common {
namespace {

using std::chrono::seconds;

TransferTask Sized(int64_t bytes) {
  TransferTask t;
  t.ObjectSize = bytes;
  return t;
}

TEST(FlowControlTest, ZeroQuotaRefusesEverything) {
  FakeClock clock;
  for (QuotaCfg q : {QuotaCfg{0, 1000, 60}, QuotaCfg{10, 0, 60}, QuotaCfg{}}) {
    FlowControl fc(q, clock);
    CodeResult r = fc.Check(Sized(0));
    EXPECT_EQ(r.code, CODE_TASK_QUOTA_REACHED);
    EXPECT_EQ(r.message, "reach quota");
  }
}

TEST(FlowControlTest, TaskCountGrowsEachSecondOfTheWindow) {
  FakeClock clock;
  FlowControl fc({10, 1'000'000, 60}, clock);
  auto admit = [&](int n) {
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += fc.Check(Sized(1)).ok() ? 1 : 0;
    return ok;
  };
  EXPECT_EQ(admit(11), 10);
  EXPECT_EQ(fc.Check(Sized(1)).message, "task qps reach quota");
  clock.Advance(seconds(1));
  EXPECT_EQ(admit(11), 10);    // 20 by the end of the second second
  clock.Advance(seconds(58));  // last second of the window: up to 600 in all
  EXPECT_EQ(admit(600), 580);
  EXPECT_EQ(fc.State(0)->totalAddUp.QPS, 600);
  clock.Advance(seconds(1));  // 60 s old: a new window
  EXPECT_EQ(admit(11), 10);
}

TEST(FlowControlTest, LargeObjectRuleAndByteAllowance) {
  FakeClock clock;
  FlowControl fc({1000, 1000, 60}, clock);
  EXPECT_TRUE(fc.Check(Sized(5000)).ok());  // larger than the allowance, allowance unused
  EXPECT_EQ(fc.State(0)->totalAddUp.Bandwidth, 5000);
  EXPECT_EQ(fc.Check(Sized(1)).message, "task bandwith reach quota");
  clock.Advance(seconds(4));  // allowance 5000: still one byte short
  EXPECT_EQ(fc.Check(Sized(1)).message, "task bandwith reach quota");
  EXPECT_TRUE(fc.Check(Sized(0)).ok());  // zero bytes pass while not over the allowance
  clock.Advance(seconds(1));             // allowance 6000
  EXPECT_TRUE(fc.Check(Sized(1)).ok());
  EXPECT_EQ(fc.State(0)->totalAddUp.QPS, 3);  // refusals charge nothing
}

TEST(FlowControlTest, ZeroIntervalStartsANewWindowEachTime) {
  FakeClock clock;
  FlowControl fc({1, 10, 0}, clock);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(fc.Check(Sized(10)).ok());
}

TEST(FlowControlTest, QuotaChangeKeepsTheWindow) {
  FakeClock clock;
  FlowControl fc({1, 1000, 60}, clock);
  ASSERT_TRUE(fc.Check(Sized(1)).ok());
  ASSERT_FALSE(fc.Check(Sized(1)).ok());
  const Clock::MonoTimePoint base = fc.State(0)->windowStart;
  clock.Advance(seconds(3));
  EXPECT_TRUE(fc.setTotalQuota({5, 1000, 60}, 0).ok());
  EXPECT_TRUE(fc.Check(Sized(1)).ok());  // the larger quota lets it pass at once
  EXPECT_EQ(fc.State(0)->windowStart, base);
  EXPECT_EQ(fc.State(0)->totalAddUp.QPS, 2);
  EXPECT_EQ(fc.setTotalQuota({5, 1000, 60}, 3).message(), "no such task type 3");
  TransferTask other = Sized(1);
  other.Type = 3;
  EXPECT_TRUE(fc.Check(other).ok());  // a type without an entry is not accounted
}

// The window runs on the monotonic clock: a step of the system time either
// way neither opens a fresh window (a burst past the quota) nor holds the
// window shut (a stall until the wall clock catches up).
TEST(FlowControlTest, WallClockStepsLeaveTheWindowAlone) {
  FakeClock clock;
  FlowControl fc({1, 1000, 60}, clock);
  const Clock::MonoTimePoint start = fc.State(0)->windowStart;
  ASSERT_TRUE(fc.Check(Sized(1)).ok());
  ASSERT_FALSE(fc.Check(Sized(1)).ok());
  for (auto step : {-seconds(3600), seconds(7200), seconds(86400)}) {
    clock.StepWall(step);
    EXPECT_EQ(fc.Check(Sized(1)).message, "task qps reach quota") << step.count();
  }
  clock.Advance(seconds(1));  // second 2 of the same window: one more
  EXPECT_TRUE(fc.Check(Sized(1)).ok());
  EXPECT_FALSE(fc.Check(Sized(1)).ok());
  EXPECT_EQ(fc.State(0)->totalAddUp.QPS, 2);
  EXPECT_EQ(fc.State(0)->windowStart, start);
  clock.StepWall(-seconds(86400));
  clock.Advance(seconds(59));  // 60 s after the start: a new window
  EXPECT_TRUE(fc.Check(Sized(1)).ok());
  EXPECT_EQ(fc.State(0)->totalAddUp.QPS, 1);
  EXPECT_EQ(fc.State(0)->windowStart, start + seconds(60));
}

TEST(FlowControlTest, HugeQuotasAndSizesDoNotOverflow) {
  FakeClock clock;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  FlowControl fc({kMax, kMax, kMax}, clock);
  clock.Advance(seconds(100));
  EXPECT_TRUE(fc.Check(Sized(kMax)).ok());
  EXPECT_TRUE(fc.Check(Sized(kMax)).ok());  // allowance and add-up saturate
  EXPECT_EQ(fc.State(0)->totalAddUp.Bandwidth, kMax);
}

}  // namespace
}  // namespace tarn::common
