/*
 * Checks a set of small helpers: Status and Result, strict integer parsing, the fake and the
 * system clock, path functions and random UUIDs. The tests do not depend on each other. The fake
 * clock lets time pass without waiting, while the system clock test uses a real thread to cut a
 * sleep short.
 */
#include <gtest/gtest.h>

#include <thread>

#include "utils/clock.h"
#include "utils/files.h"
#include "utils/status.h"
#include "utils/strings.h"

namespace tarn {
namespace {

TEST(StatusTest, OkAndErrorAndResult) {
  EXPECT_TRUE(Status::OK().ok());
  Status e = Status::Errorf("no such task type %d", 4);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.message(), "no such task type 4");

  Result<int> r = 5;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 5);
  Result<int> bad = Status::Error("x");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "x");
  // An OK status is never a value: it becomes an error rather than a silent empty result.
  Result<int> confused = Status::OK();
  EXPECT_FALSE(confused.ok());
}

TEST(ParseInt64Test, StrictDecimal) {
  EXPECT_EQ(ParseInt64("42"), 42);
  EXPECT_EQ(ParseInt64("-42"), -42);
  EXPECT_EQ(ParseInt64("+7"), 7);
  EXPECT_EQ(ParseInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseInt64("-9223372036854775808"), INT64_MIN);
  // The whole string must be a number, so blanks, a lone sign and trailing letters fail, and
  // 9223372036854775808, one past INT64_MAX, is refused instead of wrapping.
  for (const char* bad : {"", "-", "9223372036854775808", "1.5", "0x10", " 1", "1 ", "12a"})
    EXPECT_FALSE(ParseInt64(bad).has_value()) << bad;
}

TEST(FakeClockTest, SleepAdvancesRecordsAndHooks) {
  FakeClock clock;
  clock.SetUnix(1000);
  int hooked = 0;
  clock.SetSleepHook([&](Clock::Duration) { ++hooked; });
  // The sleep itself moves the clock, from 1000 to 1060, is recorded in Sleeps and calls the hook
  // once.
  EXPECT_TRUE(clock.SleepFor(std::chrono::seconds(60)));
  EXPECT_EQ(clock.NowUnix(), 1060);
  EXPECT_EQ(hooked, 1);
  ASSERT_EQ(clock.Sleeps().size(), 1u);
  std::stop_source stop;
  stop.request_stop();
  // A stop requested beforehand makes the sleep return false.
  EXPECT_FALSE(clock.SleepFor(std::chrono::seconds(1), stop.get_token()));
}

// Time passing moves both readings; a step of the system time only the wall.
TEST(FakeClockTest, WallStepsLeaveTheMonotonicReadingAlone) {
  using std::chrono::seconds;
  FakeClock clock;
  clock.SetUnix(1000);
  const Clock::MonoTimePoint m0 = clock.MonoNow();
  clock.Advance(seconds(5));
  EXPECT_EQ(clock.NowUnix(), 1005);
  EXPECT_EQ(clock.MonoNow() - m0, seconds(5));
  clock.StepWall(-seconds(3600));
  EXPECT_EQ(clock.NowUnix(), 1005 - 3600);
  clock.StepWall(seconds(86400));
  // SetUnix counts as a step as well: the wall reading jumps to 50, and the monotonic one stays 5
  // seconds after m0.
  clock.SetUnix(50);
  EXPECT_EQ(clock.NowUnix(), 50);
  EXPECT_EQ(clock.MonoNow() - m0, seconds(5));
  clock.Advance(-seconds(7));  // time does not run backwards
  EXPECT_EQ(clock.NowUnix(), 50);
  EXPECT_EQ(clock.MonoNow() - m0, seconds(5));
  // Whole seconds are counted and the rest is cut off: 5.999 gives 5.
  EXPECT_EQ(MonoSecondsSince(m0, clock.MonoNow() + std::chrono::milliseconds(999)), 5);
}

TEST(SystemClockTest, StopCutsSleepShort) {
  std::stop_source stop;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SystemClock().SleepFor(std::chrono::seconds(30), stop.get_token()));
  // Ten seconds is far above the 20 ms delay, which leaves room for a slow machine, and far below
  // the 30 seconds of an uninterrupted sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Destroying a std::thread that is still joinable ends the program, and this one uses stop by
  // reference.
  t.join();
}

TEST(FilesTest, MkdirAllAndPaths) {
  const std::string base = ::testing::TempDir() + "tarn_files_test";
  ASSERT_TRUE(MkdirAll(base + "/a/b/c", 0755).ok());
  EXPECT_TRUE(MkdirAll(base + "/a/b/c", 0755).ok());  // already there
  EXPECT_EQ(StatPath(base + "/a/b").state, PathState::kExists);
  EXPECT_EQ(StatPath(base + "/nope").state, PathState::kMissing);
  // A file in the way is an error naming the path.
  FILE* f = std::fopen((base + "/file").c_str(), "w");
  std::fclose(f);
  // A regular file stands where a directory is needed, so nothing can be created below it.
  Status s = MkdirAll(base + "/file/sub", 0755);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find(base + "/file"), std::string::npos);

  EXPECT_EQ(JoinPath("../conf", "agent.conf"), "../conf/agent.conf");
  EXPECT_EQ(JoinPath("../conf/", "agent.conf"), "../conf/agent.conf");
  EXPECT_EQ(BaseName("/var/log/agent.log"), "agent.log");
  EXPECT_EQ(BaseName("agent.log"), "agent.log");
}

}  // namespace
}  // namespace tarn

#include "utils/uuid.h"

namespace tarn {
namespace {

TEST(UuidTest, Version4Form) {
  const std::string a = NewUUIDv4();
  const std::string b = NewUUIDv4();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a[8], '-');
  EXPECT_EQ(a[14], '4');
  // Character 19 carries the variant: its top two bits are 10, which leaves 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

}  // namespace
}  // namespace tarn
