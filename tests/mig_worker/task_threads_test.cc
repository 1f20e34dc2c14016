// The worker's task pool and renewal timer: thread limits and reuse, a
// refused thread failing only what needed it, and the renewal schedule on a
// fake clock whose sleeps the test lets pass one at a time.
#include "mig_worker/task_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tarn::mig_worker {
namespace {

using namespace std::chrono_literals;

// Starts real threads, refusing the names listed in `refuse` (each once),
// and records every name it was asked for.
struct Starter {
  std::mutex mu;
  std::vector<std::string> asked;
  std::vector<std::string> refuse;

  ThreadStarter Fn() {
    return [this](const std::string& name, std::function<void(std::stop_token)> fn) {
      std::lock_guard lock(mu);
      asked.push_back(name);
      if (auto it = std::find(refuse.begin(), refuse.end(), name); it != refuse.end()) {
        refuse.erase(it);
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::jthread(std::move(fn));
    };
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu);
    return asked;
  }
};

// A latch the jobs wait at until the test opens it.
class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(TaskThreadsTest, NeverMoreThreadsThanItsSizeAndEveryJobRuns) {
  Starter starter;
  Latch latch;
  std::mutex mu;
  std::vector<int> ran;
  {
    TaskThreads pool(2, starter.Fn());
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(pool.Submit("task " + std::to_string(i), [&, i] {
                        latch.Wait();
                        std::lock_guard lock(mu);
                        ran.push_back(i);
                      }).ok());
    }
    EXPECT_EQ(pool.threads(), 2u);
    latch.Open();
  }  // the pool runs what still waits before it ends
  EXPECT_EQ(starter.Asked(), (std::vector<std::string>{"task 0", "task 1"}));
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(TaskThreadsTest, AnIdleThreadIsReusedAndARefusedStartFailsOnlyThatJob) {
  Starter starter;
  starter.refuse = {"task a"};
  TaskThreads pool(4, starter.Fn());
  bool ranA = false;
  Status refused = pool.Submit("task a", [&] { ranA = true; });
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.message().find("Resource temporarily unavailable"), std::string::npos)
      << refused.message();
  EXPECT_EQ(pool.threads(), 0u);

  // One job after another, each handed over once the pool is idle again:
  // the thread of the first serves them all.
  for (const char* name : {"task b", "task c", "task d"}) {
    for (int i = 0; i < 10000 && pool.idleThreads() < pool.threads(); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    ASSERT_TRUE(pool.Submit(name, [&] {
                      std::lock_guard lock(mu);
                      done = true;
                      cv.notify_all();
                    }).ok());
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done; })) << name;
  }
  EXPECT_FALSE(ranA);
  EXPECT_EQ(starter.Asked(), (std::vector<std::string>{"task a", "task b"}));
  EXPECT_EQ(pool.threads(), 1u);
}

// Lets the timer's sleeps pass one at a time: each sleep waits in the hook
// until the test passes it (the fake time has already moved on by then).
class Sleeps {
 public:
  explicit Sleeps(FakeClock& clock) {
    clock.SetSleepHook([this](Clock::Duration d) {
      std::unique_lock lock(mu_);
      seen_.push_back(d);
      cv_.notify_all();
      cv_.wait(lock, [&] { return permits_ > 0 || released_; });
      if (permits_ > 0) --permits_;
    });
  }
  // Waits until the n-th sleep has begun.
  bool WaitSleeping(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return seen_.size() >= n; });
  }
  void Pass() {
    std::lock_guard lock(mu_);
    ++permits_;
    cv_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<Clock::Duration> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::Duration> seen_;
  int permits_ = 0;
  bool released_ = false;
};

TEST(RenewalTimerTest, EachTaskOneIntervalAfterItsStartThenEveryInterval) {
  FakeClock clock;
  Sleeps sleeps(clock);
  Starter starter;
  std::mutex mu;
  std::vector<std::string> renewed;
  {
    RenewalTimer timer(clock, 10s, starter.Fn(),
                       [&](common::TaskType, const std::string& id, uint32_t logID) {
                         std::lock_guard lock(mu);
                         renewed.push_back(id + "/" + std::to_string(logID));
                       });
    auto a = timer.Add(0, "a", 1);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(sleeps.WaitSleeping(1));  // toward a's first renewal; the time is there already
    auto b = timer.Add(0, "b", 2);        // due one interval after a
    auto quick = timer.Add(0, "quick", 3);
    ASSERT_TRUE(b.ok() && quick.ok());
    timer.Remove(*quick);  // ended sooner than the interval: never renewed
    sleeps.Pass();
    ASSERT_TRUE(sleeps.WaitSleeping(2));
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(renewed, (std::vector<std::string>{"a/1"}));
    }
    sleeps.Pass();
    ASSERT_TRUE(sleeps.WaitSleeping(3));
    timer.Remove(*a);
    sleeps.Pass();
    ASSERT_TRUE(sleeps.WaitSleeping(4));
    timer.Remove(*b);
    sleeps.ReleaseAll();
  }
  EXPECT_EQ(renewed, (std::vector<std::string>{"a/1", "a/1", "b/2", "b/2"}));
  for (Clock::Duration d : sleeps.Seen()) EXPECT_EQ(d, 10s);
  EXPECT_EQ(starter.Asked(), std::vector<std::string>{"renewals"}) << "one timer thread";
}

TEST(RenewalTimerTest, ARefusedTimerThreadFailsOnlyThatAdd) {
  Starter starter;
  starter.refuse = {"renewals"};
  std::atomic<int> renewals{0};
  RenewalTimer timer(SystemClock(), 1h, starter.Fn(),
                     [&](common::TaskType, const std::string&, uint32_t) { ++renewals; });
  auto refused = timer.Add(0, "a", 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status().message().find("Resource temporarily unavailable"),
            std::string::npos);
  auto next = timer.Add(0, "b", 2);
  ASSERT_TRUE(next.ok()) << next.status().message();
  timer.Remove(*next);
  EXPECT_EQ(starter.Asked(), (std::vector<std::string>{"renewals", "renewals"}));
  EXPECT_EQ(renewals.load(), 0);
}

}  // namespace
}  // namespace tarn::mig_worker
