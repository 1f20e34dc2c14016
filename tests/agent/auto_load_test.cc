/*
 * Runs AutoLoad, the loop that re-reads the configuration file, on a fake clock and checks what it
 * hands to the running agent. A test writes a file, calls Run, then reads back the log lines, the
 * sleep lengths and the calls noted by FakeTargets. A run ends by a stop request raised inside a
 * sleep, so its passes can be counted: one fewer than its sleeps. running_, fake_ and targets_
 * live across the runs of one test, so a later run starts from what an earlier one changed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/configure.h"
#include "log/logger.h"
#include "temp_dir.h"
#include "utils/clock.h"
#include "utils/fmt.h"

namespace tarn::agent {
namespace {

using std::chrono::seconds;
using testutil::TempDir;

// The task manager's quota and the worker's budget, as the reload sees them.
struct FakeTargets {
  // Equal to running_.FlowControl below and to a file written with 100, 100, 60, so such a file
  // counts as no change. The middle value is in bytes: 100 * 131072 = 13107200.
  common::QuotaCfg quota{100, 100 * 131072, 60};
  Status upload_result;
  int gets = 0;
  std::vector<common::QuotaCfg> uploads;
  std::vector<int64_t> worker_quotas;

  // The closures hold the this pointer, so the object must outlive them and stay at its address.
  // Assigning a fresh FakeTargets to the same object keeps them working.
  ReloadTargets Targets() {
    return ReloadTargets{
        [this] {
          ++gets;
          return quota;
        },
        [this](const common::QuotaCfg& q) {
          uploads.push_back(q);
          // Only an accepted quota is kept. After a refusal the getter still returns the old one,
          // so the next pass sees a difference again and uploads once more.
          if (upload_result.ok()) quota = q;
          return upload_result;
        },
        [this](int64_t bytes) { worker_quotas.push_back(bytes); },
    };
  }
};

class AutoLoadTest : public testing::Test {
 protected:
  // The file the loop re-reads: [FlowControl] and [Worker] MaxBandWidth.
  void WriteConf(int64_t qps, int64_t bw, int64_t interval, int64_t worker_bw = 0,
                 const std::string& extra = "") {
    dir_.Write("agent.conf",
               Sprintf("[Agent]\nType = agent\nConfAutoLoadInterval = 30\n%s\n"
                       "[Worker]\nMaxBandWidth = %d\n"
                       "[FlowControl]\nQPS = %d\nBandWidth = %d\nFlowControlInterval = %d\n",
                       extra, worker_bw, qps, bw, interval));
  }

  // Runs the loop, with a fresh log, until it has slept `sleeps` times; with
  // before_sleep, that is called with the sleep's number (1 = the first wait).
  void Run(int sleeps, std::function<void(int)> before_sleep = nullptr) {
    sink_ = std::make_shared<log::MemorySink>();
    log::Logger logger(clock_);
    logger.AddSink(sink_);
    std::stop_source stop;
    int n = 0;
    // The stop is requested during sleep number `sleeps` and the loop then ends without another
    // pass: Run(3) gives two passes, Run(1) none. The hook refers to locals of this function, so
    // the clock must not sleep again until the next Run has replaced it.
    clock_.SetSleepHook([&](Clock::Duration) {
      ++n;
      if (before_sleep) before_sleep(n);
      if (n >= sleeps) stop.request_stop();
    });
    AutoLoad(running_, path(), targets_, logger, clock_, stop.get_token());
  }

  std::string path() const { return dir_.Join("agent.conf"); }

  // "TAG message" of every record of the last run.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& r : sink_->Records())
      out.push_back(std::string(log::LevelTag(r.level)) + " " + r.message);
    return out;
  }

  std::vector<int64_t> SleepSeconds() const {
    std::vector<int64_t> out;
    for (auto d : clock_.Sleeps()) out.push_back(std::chrono::duration_cast<seconds>(d).count());
    return out;
  }

  TempDir dir_;
  FakeClock clock_;
  std::shared_ptr<log::MemorySink> sink_;
  Cfg running_ = [] {
    Cfg c;
    c.Agent.Type = "agent";
    c.Agent.ConfAutoLoadInterval = 30;
    c.FlowControl = FlowControlCfg{100, 100 * 131072, 60};
    return c;
  }();
  FakeTargets fake_;
  // Built from fake_, so it has to be declared after it: members are initialised in declaration
  // order.
  ReloadTargets targets_ = fake_.Targets();
};

// The loop must return before its first sleep. Had it slept, the hook would still have ended the
// run, so the empty sleep list is what proves it.
TEST_F(AutoLoadTest, IntervalZeroOrLessDoesNotReload) {
  WriteConf(7, 10, 30);
  for (int interval : {0, -5}) {
    running_.Agent.ConfAutoLoadInterval = interval;
    Run(1);
    EXPECT_EQ(Lines(), std::vector<std::string>{"INFO configure auto load interval less equal "
                                                "than 0, not auto reload conf"});
  }
  EXPECT_TRUE(clock_.Sleeps().empty());
  EXPECT_EQ(fake_.gets, 0);
}

TEST_F(AutoLoadTest, FirstPassAfterSixtySecondsThenTheRunningInterval) {
  WriteConf(100, 100, 60);
  std::vector<int> gets_at_sleep;
  Run(4, [&](int n) {
    // Sampled inside the sleep, so entry n counts the passes finished before wait n.
    gets_at_sleep.push_back(fake_.gets);
    // A new interval in the file is not taken over.
    if (n == 1) WriteConf(100, 100, 60, 0, "ConfAutoLoadInterval = 5");
  });
  EXPECT_EQ(SleepSeconds(), (std::vector<int64_t>{60, 30, 30, 30}));
  // No pass before the first wait, one pass between each two waits.
  EXPECT_EQ(gets_at_sleep, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(running_.Agent.ConfAutoLoadInterval, 30);
}

TEST_F(AutoLoadTest, StopDuringTheFirstWaitEndsWithoutAPass) {
  WriteConf(1, 1, 1);
  Run(1);
  EXPECT_EQ(SleepSeconds(), std::vector<int64_t>{60});
  EXPECT_EQ(fake_.gets, 0);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(AutoLoadTest, ZeroQuotaValueWarnsAndChangesNothing) {
  struct Case {
    int64_t qps, bw, interval;
  };
  // One field is zero at a time, so each of the three is refused by itself. The warning shows the
  // bandwidth as written in the file, 10 and not 1310720.
  for (const Case& c : {Case{0, 10, 60}, Case{10, 0, 60}, Case{10, 10, 0}}) {
    WriteConf(c.qps, c.bw, c.interval);
    Run(2);
    EXPECT_EQ(Lines(), std::vector<std::string>{Sprintf(
                           "WARN flow control configure not valid: "
                           "configure.FlowControlCfg{QPS:%d, BandWidth:%d, "
                           "FlowControlInterval:%d}",
                           c.qps, c.bw, c.interval)});
  }
  EXPECT_EQ(fake_.gets, 0);
  EXPECT_TRUE(fake_.uploads.empty());
  EXPECT_EQ(running_.FlowControl.ToString(), "{100 13107200 60}");
}

TEST_F(AutoLoadTest, UnchangedQuotaIsNotUploaded) {
  WriteConf(100, 100, 60);  // 100 converts to the 13107200 bytes the manager has
  Run(2);
  EXPECT_EQ(fake_.gets, 1);
  EXPECT_TRUE(fake_.uploads.empty());
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "TRAC task manager flow control configure not changed, now is: "
                         "common.QuotaCfg{QPS:100, Bandwidth:13107200, FlowcontrolInterval:60}"});
}

TEST_F(AutoLoadTest, ChangedQuotaIsUploadedConvertedAndKept) {
  WriteConf(7, 10, 30);
  Run(3);  // two passes: the second finds the quota already in place
  ASSERT_EQ(fake_.uploads.size(), 1u);
  EXPECT_EQ(fake_.uploads[0], (common::QuotaCfg{7, 1310720, 30}));
  EXPECT_EQ(running_.FlowControl.ToString(), "{7 1310720 30}");
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{
                "TRAC upload task manager flow control configure success, new configure: "
                "common.QuotaCfg{QPS:7, Bandwidth:1310720, FlowcontrolInterval:30}",
                "TRAC task manager flow control configure not changed, now is: "
                "common.QuotaCfg{QPS:7, Bandwidth:1310720, FlowcontrolInterval:30}"}));
  EXPECT_TRUE(fake_.worker_quotas.empty());  // agent role without a worker
}

TEST_F(AutoLoadTest, FailedUploadIsLoggedAndTriedAgain) {
  fake_.upload_result = Status::Error("no such task type 0");
  WriteConf(7, 10, 30);
  // Two passes, two uploads: the fake still answers with its old quota on the second pass, so the
  // file still differs from it.
  Run(3);
  EXPECT_EQ(fake_.uploads.size(), 2u);
  EXPECT_EQ(Lines(), (std::vector<std::string>(
                         2, "EROR upload task manager flow control configure err: no such task "
                            "type 0")));
}

TEST_F(AutoLoadTest, UnreadableFileLogsOneErrorPerPeriod) {
  struct Case {
    std::function<void()> make;
    std::string line;
  };
  const std::string p = path();
  // Four ways to spoil the file: absent, a directory in its place, an unknown key, a value that is
  // no integer. The first is caught by the stat; the second passes it and fails on the read.
  const Case cases[] = {
      {[] {}, "EROR stat conf file: " + p + " err: stat " + p + ": no such file or directory"},
      {[&] { ::mkdir(p.c_str(), 0755); },
       "EROR load flow control configure err: read " + p + ": is a directory"},
      {[&] { WriteConf(7, 10, 30, 0, "Foo = 1"); },
       "EROR load flow control configure err: " + p +
           ":4: unknown key \"Foo\" in section \"Agent\""},
      {[&] { WriteConf(7, 10, 30, 0, "MaxCpus = lots"); },
       "EROR load flow control configure err: " + p +
           ":4: invalid integer \"lots\" for key \"MaxCpus\""},
  };
  for (const Case& c : cases) {
    // The case before may have left a file or a directory here, and the first case needs the path
    // to be absent. Four sleeps make three passes, hence three equal lines.
    std::filesystem::remove_all(p);
    c.make();
    Run(4);
    EXPECT_EQ(Lines(), std::vector<std::string>(3, c.line));
  }
  EXPECT_EQ(fake_.gets, 0);
  EXPECT_TRUE(fake_.uploads.empty());
  EXPECT_EQ(running_.FlowControl.ToString(), "{100 13107200 60}");
}

TEST_F(AutoLoadTest, WorkerBandwidthGoesToAnInProcessWorkerOnly) {
  struct Case {
    const char* type;
    bool mix;
    int64_t worker_bw;
    std::vector<int64_t> want;
    bool dispatch_quota;  // the task manager is consulted
  };
  // The bandwidth reaches the worker in bytes: 100 gives 13107200 and 3 gives 393216. Zero and -1
  // are not handed on. An agent without MixWoker gets no worker call, and in the worker role the
  // task manager's quota is not asked for.
  const Case cases[] = {
      {"agent", false, 100, {}, true},
      {"agent", true, 100, {13107200}, true},
      {"agent", true, 0, {}, true},
      {"agent", true, -1, {}, true},
      {"worker", false, 3, {393216}, false},
  };
  for (const Case& c : cases) {
    fake_ = FakeTargets{};
    // WriteConf puts Type = agent in the file for every row, so the worker row shows that the
    // running role decides, not the one re-read.
    running_.Agent.Type = c.type;
    running_.Agent.MixWoker = c.mix;
    WriteConf(100, 100, 60, c.worker_bw);
    Run(2);
    EXPECT_EQ(fake_.worker_quotas, c.want) << c.type << c.mix << c.worker_bw;
    EXPECT_EQ(fake_.gets, c.dispatch_quota ? 1 : 0) << c.type << c.mix << c.worker_bw;
  }
}

TEST_F(AutoLoadTest, TargetsNotSetAreSkipped) {
  running_.Agent.MixWoker = true;
  WriteConf(7, 10, 30, 5);
  // The file asks for a new quota and a worker bandwidth, but with no function set there is
  // nothing to apply them to, and running_ keeps its values.
  targets_ = ReloadTargets{};
  Run(2);
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(running_.FlowControl.ToString(), "{100 13107200 60}");
}

TEST_F(AutoLoadTest, ExceptionInAPassIsLoggedAndTheLoopGoesOn) {
  WriteConf(7, 10, 30, 5);
  running_.Agent.MixWoker = true;
  int calls = 0;
  targets_.SetWorkerTotalQuota = [&](int64_t) {
    if (++calls == 1) throw std::runtime_error("budget gone");
  };
  Run(3);
  EXPECT_EQ(calls, 2);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  // Second in the log: the quota step of the first pass had already run and logged before the
  // throw. That is also why there is one upload, as the second pass finds the quota in place.
  EXPECT_EQ(lines[1], "EROR conf load painc happened: budget gone");
  EXPECT_EQ(fake_.uploads.size(), 1u);
}


// A rotation without a restart: changed tokens that pass the start's checks
// replace what the task RPC accepts; weak ones, or a set that drops the
// token the in-process worker dials with, change nothing. No line shows a
// token.
TEST_F(AutoLoadTest, TokensChangeOnlyToStrongOnesThatKeepTheInProcessWorker) {
  const std::string a(40, 'a'), b(40, 'b');
  running_.Agent.SecurityToken = a;
  running_.Agent.MixWoker = true;
  using Pair = std::pair<std::string, std::string>;
  std::vector<Pair> set;
  targets_.SetRPCTokens = [&](const std::string& current, const std::string& previous) {
    set.emplace_back(current, previous);
    return Status::OK();
  };
  targets_.inProcessWorkerToken = a;
  struct Step {
    std::string keys;
    std::vector<Pair> set;  // every change handed over so far
    std::string line;       // the pass's log line starts so
  };
  const std::string unchanged = "EROR reload: task RPC tokens not changed: ";
  // Step by step: b with a as previous is accepted, since the in-process worker's a still works. A
  // short previous token is refused, and b alone is refused because it would drop a. Then a alone
  // differs from the accepted pair (b, a), so it is handed over once, and the same file again does
  // nothing.
  const Step steps[] = {
      {"SecurityToken = " + b + "\nPreviousSecurityToken = " + a, {{b, a}},
       "INFO reload: the task RPC now accepts 2 token(s)"},
      {"SecurityToken = " + b + "\nPreviousSecurityToken = short", {{b, a}},
       unchanged + "\"PreviousSecurityToken\" is shorter than 32 bytes"},
      {"SecurityToken = " + b, {{b, a}}, unchanged + "the in-process worker (MixWoker)"},
      {"SecurityToken = " + a, {{b, a}, {a, ""}}, "INFO reload: the task RPC now accepts 1 token(s)"},
      {"SecurityToken = " + a, {{b, a}, {a, ""}}, ""},  // nothing changed: nothing said
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.keys);
    WriteConf(100, 100, 60, 0, step.keys);
    Run(2);
    EXPECT_EQ(set, step.set);
    // The pass's lines about tokens (MixWoker adds one about the worker's
    // bandwidth).
    std::vector<std::string> lines;
    for (const std::string& line : Lines()) {
      EXPECT_EQ(line.find("aaaa"), std::string::npos) << line;
      EXPECT_EQ(line.find("bbbb"), std::string::npos) << line;
      if (line.find("token") != std::string::npos) lines.push_back(line);
    }
    if (step.line.empty()) {
      // front() is evaluated only when the expectation fails, and then the list is not empty.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(step.line)) << lines[0];
    }
  }
  EXPECT_EQ(running_.Agent.SecurityToken, a);
  EXPECT_EQ(running_.Agent.PreviousSecurityToken, "");
}

}  // namespace
}  // namespace tarn::agent
