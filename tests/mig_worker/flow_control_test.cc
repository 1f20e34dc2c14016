#include "mig_worker/flow_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "utils/clock.h"

namespace tarn::mig_worker {
namespace {

using namespace std::chrono_literals;

constexpr int64_t MiB = 1 << 20;

// A controller on a fake clock whose pauses cost 1 ms of real time, so that
// a waiting Check spins slowly enough for the other threads to act.
struct Fixture {
  explicit Fixture(int64_t total, int64_t maxMulti = 32 * MiB)
      : sink(std::make_shared<log::MemorySink>()), fc(total, maxMulti, clock, logger) {
    logger.AddSink(sink);
    clock.SetSleepHook([this](Clock::Duration) {
      ++pauses;
      std::this_thread::sleep_for(1ms);
    });
  }
  // A waiting Check must not outlive a failed test: open the budget wide so
  // every waiter returns before the futures are joined.
  ~Fixture() { fc.setTotalQuota(int64_t{1} << 60); }
  std::future<int64_t>& StartCheck(int64_t size) {
    waiters.push_back(std::async(std::launch::async, [this, size] { return fc.Check(size); }));
    return waiters.back();
  }
  int Count(const std::string& message) const {
    auto m = sink->Messages();
    return static_cast<int>(std::count(m.begin(), m.end(), message));
  }
  FakeClock clock;
  log::Logger logger{clock};
  std::shared_ptr<log::MemorySink> sink;
  std::atomic<int> pauses{0};
  FlowControl fc;
  std::deque<std::future<int64_t>> waiters;  // references stay valid
};

TEST(WorkerFlowControlTest, ChargeIsSizeCappedAtMultipartHoldingAndNeverWaitsWhenItFits) {
  Fixture f(100 * MiB);  // BlockSize 8 MiB x MultiMaxConcurrency 4
  struct Case {
    int64_t size;
    int64_t charge;
  };
  const Case cases[] = {{1024 * MiB, 32 * MiB}, {10 * MiB, 10 * MiB}, {0, 0}, {-1, 0}, {-7, 0}};
  int64_t held = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(f.fc.Check(c.size), c.charge) << c.size;
    held += c.charge;
    EXPECT_EQ(f.fc.availableBandWidth(), 100 * MiB - held) << c.size;
  }
  for (const Case& c : cases) f.fc.Reset(c.charge);
  EXPECT_EQ(f.fc.availableBandWidth(), 100 * MiB);
  EXPECT_EQ(f.pauses, 0);
  EXPECT_TRUE(f.clock.Sleeps().empty());
  // 100 - 32 - 10 MiB left, after the 10 MiB and after the empty object.
  EXPECT_EQ(f.Count("bandwidth Remaining: 60817408"), 2);
}

TEST(WorkerFlowControlTest, OversizedNeedWaitsForAnIdleBudgetThenTakesAllOfIt) {
  Fixture f(10 * MiB);
  EXPECT_EQ(f.fc.Check(1 * MiB), 1 * MiB);
  auto& big = f.StartCheck(1024 * MiB);
  while (f.pauses < 3) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(big.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(f.fc.availableBandWidth(), 9 * MiB);
  EXPECT_GE(f.Count("bandwidth is insufficient, the task apply for 33554432B, but there are only "
                    "9437184B left"),
            3);
  for (auto d : f.clock.Sleeps()) EXPECT_EQ(d, Clock::Duration(200ms));

  f.fc.Reset(1 * MiB);
  ASSERT_EQ(big.wait_for(5s), std::future_status::ready);
  const int64_t charge = big.get();
  EXPECT_EQ(charge, 10 * MiB);
  EXPECT_EQ(f.fc.availableBandWidth(), 0);
  f.fc.Reset(charge);
  EXPECT_EQ(f.fc.availableBandWidth(), 10 * MiB);
}

TEST(WorkerFlowControlTest, NewTotalMovesAvailableBudgetAndNegativeBudgetHoldsBackAllButEmpty) {
  Fixture f(10 * MiB);
  const int64_t held = f.fc.Check(10 * MiB);
  ASSERT_TRUE(f.fc.setTotalQuota(20 * MiB).ok());
  EXPECT_EQ(f.fc.availableBandWidth(), 10 * MiB);
  EXPECT_EQ(f.Count("client bandwidth is changed 10485760 to 20971520 success!"), 1);

  ASSERT_TRUE(f.fc.setTotalQuota(5 * MiB).ok());
  EXPECT_EQ(f.fc.totalBandWidth(), 5 * MiB);
  EXPECT_EQ(f.fc.availableBandWidth(), -5 * MiB);
  auto& empty = f.StartCheck(0);  // an empty object is never held back
  ASSERT_EQ(empty.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(empty.get(), 0);
  auto& small = f.StartCheck(1);
  while (f.pauses < 2) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(small.wait_for(0ms), std::future_status::timeout);
  f.fc.Reset(held);
  ASSERT_EQ(small.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(small.get(), 1);
  EXPECT_EQ(f.fc.availableBandWidth(), 5 * MiB - 1);

  const size_t before = f.sink->Messages().size();
  ASSERT_TRUE(f.fc.setTotalQuota(5 * MiB).ok());
  EXPECT_EQ(f.sink->Messages().size(), before + 1);
  EXPECT_EQ(f.Count("bandwidth not changed, now is 5242880 B"), 1);
  EXPECT_EQ(f.fc.availableBandWidth(), 5 * MiB - 1);
}

TEST(WorkerFlowControlTest, ZeroTotalLetsEveryTaskThroughUncharged) {
  Fixture f(0);
  for (int64_t size : {int64_t{1}, 5 * MiB, 1024 * MiB}) {
    auto& charge = f.StartCheck(size);
    ASSERT_EQ(charge.wait_for(5s), std::future_status::ready) << size;
    EXPECT_EQ(charge.get(), 0);
  }
  EXPECT_EQ(f.fc.availableBandWidth(), 0);
  EXPECT_EQ(f.pauses, 0);
}

// Many tasks charging and giving back at once: the charges held at any moment
// never exceed the total, and every byte comes back.
TEST(WorkerFlowControlTest, ConcurrentChargesNeverExceedTheBudget) {
  Fixture f(64, 40);
  std::atomic<int64_t> inFlight{0};
  std::atomic<int64_t> worst{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 300; ++i) {
        const int64_t size = std::uniform_int_distribution<int64_t>(-1, 100)(rng);
        const int64_t charge = f.fc.Check(size);
        const int64_t now = inFlight += charge;
        int64_t w = worst.load();
        while (now > w && !worst.compare_exchange_weak(w, now)) {
        }
        std::this_thread::yield();
        inFlight -= charge;
        f.fc.Reset(charge);
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_LE(worst.load(), 64);
  EXPECT_GT(worst.load(), 0);
  EXPECT_EQ(f.fc.availableBandWidth(), 64);
}

}  // namespace
}  // namespace tarn::mig_worker
