/*
 * Runs the agent and worker log set-ups end to end, from Init on a scratch directory to the text
 * found in the files. A test logs through the attached loggers, calls WaitIdle so that queued
 * records reach the disk, and then compares contents. Fixture tests take time from a fake clock,
 * which makes stamps and backup names exact; the process-wide test compares only the part after
 * the stamp. Failure tests put a file or directory in the way and check the returned message and
 * the console output.
 */
#include "log/log_setup.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "log_test_util.h"

namespace tarn::log {
namespace {

using testing::At;
using testing::Contents;
using testing::Files;
using testing::TempDir;
using FileMap = std::map<std::string, std::string>;

// The loggers take clock_ in their initialisers, so clock_ must stay declared before them. Set-ups
// are locals of the tests and so are destroyed before these members.
class SetupTest : public ::testing::Test {
 protected:
  // One record at every level the system uses, each naming its level.
  static void LogEveryLevel(Logger& l) {
    // The calls go up in rank, and Trace ranks above Debug here.
    l.Debug("d");
    l.Trace("t");
    l.Info("i");
    l.Warning("w %d", 5);
    l.Error("e");
    l.Critical("c");
  }

  TempDir dir_;
  FakeClock clock_{Clock::TimePoint(std::chrono::seconds(At(14, 10)))};
  Logger agent_logger_{clock_};
  Logger worker_logger_{clock_};
  Logger access_logger_{clock_};
};

TEST_F(SetupTest, AgentFilesFollowTheConfiguredLevel) {
  const std::string all =
      "[14:10 03/07/21] [DEBG] d\n[14:10 03/07/21] [TRAC] t\n[14:10 03/07/21] [INFO] i\n";
  // agent.wf.log holds warnings and above whatever level is configured, so this one string is
  // expected in every case.
  const std::string wf =
      "[14:10 03/07/21] [WARN] w 5\n[14:10 03/07/21] [EROR] e\n[14:10 03/07/21] [CRIT] c\n";
  struct Case {
    const char* level;
    std::string agent_log;
  } cases[] = {
      {"warning", wf},  // agent.log then holds what agent.wf.log holds
      {"DEBUG", all + wf},
      {"Info", all.substr(all.find("[14:10 03/07/21] [INFO]")) + wf},
      {"verbose", all.substr(all.find("[14:10 03/07/21] [INFO]")) + wf},  // unknown: INFO
  };
  // A set-up takes only one successful Init, so each case builds its own set-up, logger and
  // directory.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    TempDir dir;
    Logger logger(clock_);
    AgentLog setup(logger, clock_);
    ASSERT_TRUE(setup.Init("agent", c.level, dir.path(), false, "H", 0).ok());
    LogEveryLevel(logger);
    setup.WaitIdle();
    EXPECT_EQ(Files(dir.path()), (FileMap{{"agent.log", c.agent_log}, {"agent.wf.log", wf}}));
  }
}

TEST_F(SetupTest, WorkerMessagesAndAccessLinesGoToSeparateFiles) {
  WorkerLog setup(worker_logger_, access_logger_, clock_);
  ASSERT_TRUE(setup.Init("worker", "DEBUG", dir_.path(), false, "H", 0).ok());
  // The milliseconds are printed without padding: 27 gives .27, not .027.
  clock_.Set(clock_.Now() + std::chrono::milliseconds(27));
  // __LINE__ has to stay on the line of the call, because the record carries that line as its
  // source.
  worker_logger_.Debug("[logid:%d] probe", 7); const int line = __LINE__;
  access_logger_.Info("access line");
  // The access threshold is separate from the level given to Init: DEBUG lets the worker record
  // through but not this one.
  access_logger_.Debug("below the access threshold");
  setup.WaitIdle();
  EXPECT_EQ(Files(dir_.path()),
            (FileMap{{"worker.log.wf", "[2021-03-07 14:10:00.27] [DEBG] (log_setup_test.cc:" +
                                           std::to_string(line) + ") [logid:7] probe\n"},
                     {"worker.log", "[NOTICE] 2021-03-07 14:10:00 access line\n"}}));
}

TEST_F(SetupTest, CallBelowEveryThresholdFormatsNothing) {
  struct Counted {
    int* renders;
    std::string ToString() const {
      ++*renders;
      return "v";
    }
  };
  int renders = 0;
  const Counted value{&renders};
  worker_logger_.Info("%v", value);  // no file yet: every level is below
  WorkerLog setup(worker_logger_, access_logger_, clock_);
  ASSERT_TRUE(setup.Init("worker", "WARNING", dir_.path(), false, "H", 0).ok());
  worker_logger_.Info("%v", value);
  access_logger_.Debug("%v", value);
  // Three calls fell below a threshold by now, so ToString must not have run once.
  EXPECT_EQ(renders, 0);
  worker_logger_.Warning("%v", value);
  EXPECT_EQ(renders, 1);
}

TEST_F(SetupTest, StandardOutputCopy) {
  AgentLog setup(agent_logger_, clock_);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(setup.Init("agent", "INFO", dir_.path(), true, "H", 0).ok());
  agent_logger_.Debug("hidden");
  agent_logger_.Info("agent start success");
  setup.WaitIdle();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[14:10 03/07/21] [INFO] agent start success\n");
  EXPECT_EQ(Contents(dir_ / "agent.log"), "[14:10 03/07/21] [INFO] agent start success\n");
}

TEST_F(SetupTest, InitRules) {
  AgentLog agent(agent_logger_, clock_);
  const std::string sub = dir_ / "a";
  EXPECT_EQ(agent.Init("agent", "INFO", sub, false, "x", 0).message(), "invalid value of when: x");
  EXPECT_FALSE(Files(dir_.path()).count("a"));  // nothing made before the code is checked
  // The refused Init left the set-up unused, so the same object can still be initialised.
  ASSERT_TRUE(agent.Init("agent", "INFO", sub, false, "midnight", 0).ok());
  EXPECT_EQ(agent.Init("agent", "INFO", sub, false, "H", 0).message(), "Initialized Already");

  // The worker set-up does not look at the rotation code.
  WorkerLog worker(worker_logger_, access_logger_, clock_);
  EXPECT_TRUE(worker.Init("worker", "INFO", sub, false, "x", 0).ok());
  EXPECT_EQ(worker.Init("worker", "INFO", sub, false, "H", 0).message(), "Initialized Already");
}

// Private to the agent's user even under the most open umask.
TEST_F(SetupTest, CreatesTheDirectoryAndFilesWithTheirModes) {
  // With umask 077 a directory asked for with 0777 would also end up 0700; clearing the mask makes
  // the checks see the modes really requested.
  const mode_t old = ::umask(0);
  AgentLog setup(agent_logger_, clock_);
  const std::string nested = dir_ / "x/y/logs";
  // The status is kept and checked after the mask is restored, since a failing ASSERT returns at
  // once and would leave umask 0 for later tests.
  const Status s = setup.Init("agent", "INFO", nested, false, "H", 0);
  ::umask(old);
  ASSERT_TRUE(s.ok()) << s.message();
  struct stat st {};
  for (const std::string& p : {dir_ / "x", dir_ / "x/y", nested}) {
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  for (const char* f : {"agent.log", "agent.wf.log"}) {
    ASSERT_EQ(::stat(JoinPath(nested, f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
  }
}

TEST_F(SetupTest, DirectoryThatCannotBeCreated) {
  // An empty regular file at plain makes it impossible to create plain/logs below it, even for
  // root.
  std::fclose(std::fopen((dir_ / "plain").c_str(), "w"));
  const std::string bad = dir_ / "plain/logs";
  struct Case {
    std::function<Status()> init;
    std::string out_prefix;  // what precedes the message on standard output
  };
  AgentLog agent(agent_logger_, clock_);
  WorkerLog worker(worker_logger_, access_logger_, clock_);
  const Case cases[] = {
      {[&] { return agent.Init("agent", "INFO", bad, false, "H", 0); }, "[14:10 03/07/21] [EROR] "},
      {[&] { return worker.Init("worker", "INFO", bad, false, "H", 0); },
       "[2021-03-07 14:10:00.0] [EROR] (log_setup.cc:"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    const Status s = c.init();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.message(), "mkdir " + (dir_ / "plain") + ": not a directory");
    // rfind at position 0 tests for a prefix. The line in log_setup.cc and the text up to the tail
    // are left open, so edits there do not break the test.
    EXPECT_EQ(out.rfind(c.out_prefix, 0), 0u) << out;
    const std::string tail = "Init(), in logDirCreate(" + bad + ")\n";
    EXPECT_TRUE(out.size() > tail.size() && out.ends_with(tail)) << out;
  }
  EXPECT_FALSE(agent_logger_.Enabled(kCritical));
}

TEST_F(SetupTest, UnwritableFileFailsInitAndAddsNoSink) {
  // A directory holding the name lets the first file open and makes the second fail.
  ASSERT_EQ(::mkdir((dir_ / "agent.wf.log").c_str(), 0755), 0);
  AgentLog setup(agent_logger_, clock_);
  ::testing::internal::CaptureStderr();
  const Status s = setup.Init("agent", "INFO", dir_.path(), false, "H", 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string file = dir_ / "agent.wf.log";
  EXPECT_EQ(s.message(),
            "NewTimeFileLogWriter(\"" + file + "\"): open " + file + ": is a directory");
  EXPECT_EQ(err, s.message() + "\n");
  // agent.log was made, but nothing was attached to the logger.
  EXPECT_FALSE(agent_logger_.Enabled(kCritical));
}

// Both roles in one directory, LogSave 1: each file keeps only its newest
// backup, and neither set-up takes the other's files (nor worker.log.wf) for
// backups of its own.
TEST_F(SetupTest, BothRolesRotateSideBySide) {
  AgentLog agent(agent_logger_, clock_);
  WorkerLog worker(worker_logger_, access_logger_, clock_);
  ASSERT_TRUE(agent.Init("agent", "INFO", dir_.path(), false, "H", 1).ok());
  ASSERT_TRUE(worker.Init("worker", "INFO", dir_.path(), false, "H", 1).ok());
  int line = 0;
  // The agent rotates at 15:10 and 16:10, an hour after its last rotation; the worker rotates at
  // 15:05 and 16:00, on the first record past an hour boundary. Each therefore makes a backup for
  // hour 14 and then one for hour 15, and the limit of 1 deletes the first.
  for (int64_t t : {At(14, 10), At(15, 5), At(15, 10), At(16, 0), At(16, 10), At(16, 20)}) {
    clock_.SetUnix(t);
    agent_logger_.Warning("a");
    worker_logger_.Info("w"); line = __LINE__;
    access_logger_.Info("x");
    // Both queues are emptied before the clock moves, so no record is handled at a later hour than
    // its own.
    agent.WaitIdle();
    worker.WaitIdle();
  }
  std::vector<std::string> names;
  for (const auto& [name, data] : Files(dir_.path())) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "agent.log", "agent.log.2021-03-07_15", "agent.wf.log",
                       "agent.wf.log.2021-03-07_15", "worker.log", "worker.log.2021030715",
                       "worker.log.wf", "worker.log.wf.2021030715"}));
  // worker.log.wf.2021030715 holds the worker records of 15:05 and 15:10.
  const std::string src = "(log_setup_test.cc:" + std::to_string(line) + ") w\n";
  EXPECT_EQ(Contents(dir_ / "worker.log.wf.2021030715"),
            "[2021-03-07 15:05:00.0] [INFO] " + src + "[2021-03-07 15:10:00.0] [INFO] " + src);
}

// Init succeeds once per set-up and this object lives for the whole process, so a second test
// could not initialise it again.
TEST(ProcessWideSetupTest, FeedsTheProcessWideLoggers) {
  TempDir dir;
  AgentLog& setup = AgentLogSetup();
  EXPECT_EQ(&setup, &AgentLogSetup());
  setup.LogBufferLength = 16;
  ASSERT_TRUE(setup.Init("agent", "WARNING", dir.path(), false, "H", 0).ok());
  AgentLogger().Info("below");
  AgentLogger().Error("agent shutdown %s", "now");
  setup.WaitIdle();
  const std::string log = Contents(dir / "agent.log");
  EXPECT_TRUE(log.ends_with("] [EROR] agent shutdown now\n")) << log;
  EXPECT_EQ(log, Contents(dir / "agent.wf.log"));
  EXPECT_EQ(setup.writers().front()->file_name(), dir / "agent.log");
  // Setting up the agent must leave the worker's logger without an output.
  EXPECT_FALSE(WorkerLogger().Enabled(kCritical));
}

}  // namespace
}  // namespace tarn::log
