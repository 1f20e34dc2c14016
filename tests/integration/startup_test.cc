// tarn-agent as a real process: command line, start-up failures, the
// agent-only role and its shutdown.
#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "empty_control_plane.h"
#include "subprocess.h"

namespace tarn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kAgent = TARN_AGENT_PATH;

std::string AgentConf(const std::string& dir, const std::string& type = "agent",
                      const std::string& log_path = "",
                      const std::string& control_plane = "127.0.0.1:1") {
  return "[Account]\nAccessKeyID = test-ak\nSecretAccessKey = test-sk\n"
         "[Log]\nLogPath = " + (log_path.empty() ? dir + "/log" : log_path) +
         "\nLogLevel = INFO\nLogSave = 3\n"
         "[Server]\nHost = " + control_plane + "\n"
         "[Agent]\nType = " + type +
         "\nMixWoker = false\nMaxCpus = 2\nRPCServerListenPort = 0\nDispatchConcurrency = 2\n"
         "LocalBufferTaskSize = 100\nOnlineTaskMaxNum = 100\nTaskExpireTime = 60\n"
         "DispatchMaxRetryTimes = 3\nSecurityToken = tok\nDataPath = " + dir + "/data\n"
         "ConfAutoLoadInterval = 30\n"
         "[FlowControl]\nQPS = 100\nBandWidth = 10\nFlowControlInterval = 10\n";
}

// True when some line of text has the given shape, where '9' stands for any digit.
bool HasLineShaped(const std::string& text, const std::string& shape) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    bool match = line.size() == shape.size();
    for (size_t i = 0; match && i < line.size(); ++i)
      match = shape[i] == '9' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                              : line[i] == shape[i];
    if (match) return true;
    start = end + 1;
  }
  return false;
}

struct RunResult {
  int status;
  std::string out;
  std::string err;
  std::chrono::milliseconds took;
};

RunResult RunAgent(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> argv{kAgent};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto start = std::chrono::steady_clock::now();
  Subprocess p(argv, dir);
  const int status = p.Wait(20s);
  return {status, p.Stdout(), p.Stderr(),
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                start)};
}

TEST(StartupTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected standard output, exactly
    std::string err;  // a text standard error must contain ("" = empty)
  };
  const std::string banner = std::string("tarn agent v1.0.6 from ") + TARN_PRODUCT_URL + "\n";
  const Case cases[] = {
      {{"-h"}, 0, "", "root path of config file (default \"../conf\")"},
      {{"-h", "-v"}, 0, "", "to show version of agent"},  // -h wins over -v
      {{"-v", "-h"}, 0, "", "to show help"},
      {{"-v"}, 0, banner, ""},
      {{"--v=true"}, 0, banner, ""},
      {{"-x"}, 2, "", "flag provided but not defined: -x"},
      {{"-c"}, 2, "", "flag needs an argument: -c"},
      {{"-h=maybe"}, 2, "", "invalid boolean value \"maybe\" for -h"},
  };
  const std::string dir = MakeTempDir("cmdline");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = RunAgent(c.args, dir);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.err));
      if (c.status == 2) {
        EXPECT_THAT(r.err, HasSubstr("-c string"));  // the option list follows
      }
    }
  }
}

TEST(StartupTest, StartFailuresPrintAndExitOneAfterASecond) {
  const std::string dir = MakeTempDir("fail");
  struct Case {
    std::string name;
    std::string conf;  // "" = no file at all
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"missing", "", {"main():err in loadConfigure:"}},
      {"unknown-key", AgentConf(dir) + "[Agent]\nFoo = 1\n",
       {"main():err in loadConfigure:", "Foo"}},
      {"bad-type", AgentConf(dir, "Agent"),
       {"agent.type Agent not valid, it's mast be agent or worker.\n",
        "main():err in check configure:conf check faild\n"}},
      {"log-dir", AgentConf(dir, "agent", "/proc/tarn-no-such-dir/log"),
       {"\"LogPath\" not exit, create failed: ", "main():err in check configure:"}},
      // A worker that could never run a migration is refused before it starts.
      {"worker-limits",
       AgentConf(dir, "worker") +
           "[Worker]\nAgentServer = 127.0.0.1\nMaxConcurrency = 4\nMigrateMaxRetryTimes = 0\n"
           "MultiMaxConcurrency = 2\nBlockSize = 1048576\n",
       {"agent-worker: err in conf.Init():\"MigrateMaxRetryTimes\" must be at least 1, now is 0\n"}},
      // The agent cannot register with its control plane (nothing listens on port 1).
      {"control-plane-down", AgentConf(dir),
       {"agent static variable init err: query server init agent error: execute http request "
        "failed! Retried 3 times"}},
      {"no-dispatcher", AgentConf(dir) + "[Agent]\nDispatchConcurrency = 0\n",
       {"agent static variable init err: Agent.DispatchConcurrency must be at least 1, got 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conf_dir = dir + "/" + c.name;
    std::filesystem::create_directories(conf_dir);
    if (!c.conf.empty()) WriteText(conf_dir + "/agent.conf", c.conf);
    const RunResult r = RunAgent({"-c", conf_dir}, dir);
    EXPECT_EQ(r.status, 1);
    for (const auto& want : c.out) EXPECT_THAT(r.out, HasSubstr(want));
    EXPECT_GE(r.took, 900ms);  // abnormalExit waits one second
  }
}

TEST(StartupTest, AgentOnlyRunsUntilSignalAndIgnoresLaterSignals) {
  const std::string dir = MakeTempDir("agentonly");
  std::string error;
  auto control_plane = StartEmptyControlPlane(dir, &error);
  ASSERT_NE(control_plane, nullptr) << error;
  WriteText(dir + "/agent.conf", AgentConf(dir, "agent", "", control_plane->endpoint()));
  Subprocess p({kAgent, "-c", dir}, dir);
  const std::string log = dir + "/log/agent.log";
  ASSERT_TRUE(WaitUntil([&] { return ReadText(log).find("agent start success") != std::string::npos; },
                        10s))
      << p.Stdout();
  EXPECT_TRUE(HasLineShaped(ReadText(log), "[99:99 99/99/99] [INFO] agent start success"))
      << ReadText(log);
  EXPECT_EQ(p.Wait(200ms), -1) << "the agent must keep running until a signal";

  const auto signalled = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  std::this_thread::sleep_for(100ms);
  p.Signal(SIGTERM);  // later signals change nothing: no early or abnormal end
  p.Signal(SIGINT);
  const int status = p.Wait(15s);
  EXPECT_FALSE(p.signaled());
  EXPECT_EQ(status, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 900ms);
  const std::string text = ReadText(log);
  EXPECT_THAT(text, HasSubstr("[INFO] agent shutdown success\n"));
  EXPECT_EQ(text.find("agent shutdown success"), text.rfind("agent shutdown success"));
  EXPECT_EQ(ReadText(dir + "/log/agent.wf.log"), "");  // nothing at WARNING or above
  EXPECT_THAT(p.Stdout(), Not(HasSubstr("err")));
  EXPECT_THAT(text, HasSubstr("there has no task to migrate, agent master init success"));
  EXPECT_THAT(text, HasSubstr("agent query server quit success"));
}

}  // namespace
}  // namespace tarn::testing
