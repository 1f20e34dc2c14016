// tarn-agent as a real process: command line, start-up failures, the
// agent-only role and its shutdown.
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/free_port.h"
#include "empty_control_plane.h"
#include "subprocess.h"

namespace tarn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The path is a macro supplied from outside this code, so every test here runs whichever binary
// that macro points at.
constexpr const char* kAgent = TARN_AGENT_PATH;
// Keep this at 32 bytes or more and free of a placeholder prefix: the agent's own configuration
// check refuses such tokens, and "agent-ok" expects a pass. It is 35 characters long now.
constexpr const char* kToken = "startup-test-token-0d9c4f7ab21e5863";

// Builds a configuration that passes the check for an agent. Tests change a key by appending its
// section again, for example "[Agent]\nDispatchConcurrency = 0\n", so they rely on the agent
// merging repeated sections and letting the last value win. The default control plane address
// refuses connections, so a test that needs a full start must pass a live one.
std::string AgentConf(const std::string& dir, const std::string& type = "agent",
                      const std::string& log_path = "",
                      const std::string& control_plane = "http://127.0.0.1:1") {
  // An empty log_path falls back to dir/log, while DataPath sits under dir whatever log_path is.
  // The RPC port is 0, so a test whose worker has to connect must append a real port.
  return "[Account]\nAccessKeyID = test-ak\nSecretAccessKey = test-sk\n"
         "[Log]\nLogPath = " + (log_path.empty() ? dir + "/log" : log_path) +
         "\nLogLevel = INFO\nLogSave = 3\n"
         "[Server]\nHost = " + control_plane + "\n"
         "[Agent]\nType = " + type +
         "\nMixWoker = false\nMaxCpus = 2\nRPCServerListenPort = 0\nDispatchConcurrency = 2\n"
         "LocalBufferTaskSize = 100\nOnlineTaskMaxNum = 100\nTaskExpireTime = 60\n"
         "DispatchMaxRetryTimes = 3\nSecurityToken = " + kToken + "\nDataPath = " + dir + "/data\n"
         "ConfAutoLoadInterval = 30\n"
         "[FlowControl]\nQPS = 100\nBandWidth = 10\nFlowControlInterval = 10\n";
}

// True when some line of text has the given shape, where '9' stands for any digit.
bool HasLineShaped(const std::string& text, const std::string& shape) {
  size_t start = 0;
  while (start < text.size()) {
    // The last line may lack a newline; it then runs to the end of the text.
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // Equal length is required first, which makes this a whole-line match and keeps shape[i] in
    // range below. With shape "[99:99]", the line "[14:05]" matches, but "[14:05] x" does not.
    bool match = line.size() == shape.size();
    // The cast matters because isdigit is undefined for negative values, which a plain char can
    // hold for bytes above 127. The loop stops at the first mismatch.
    for (size_t i = 0; match && i < line.size(); ++i)
      match = shape[i] == '9' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                              : line[i] == shape[i];
    if (match) return true;
    // After a final line without a newline this is size + 1, which ends the loop.
    start = end + 1;
  }
  return false;
}

// The [Worker] keys of a worker that could run (key file aside).
std::string WorkerKeys(const std::string& key_file) {
  // The text ends inside [Worker] with a newline, so a caller can append more worker keys
  // directly, without a new section header.
  return "[Worker]\nAgentServer = 127.0.0.1\nMaxConcurrency = 4\nMigrateMaxRetryTimes = 3\n"
         "MultiMaxConcurrency = 2\nBlockSize = 1048576\nPrivateKeyFile = " + key_file + "\n";
}

// A private key file of the given mode (a copy of the demo key).
std::string KeyFile(const std::string& dir, mode_t mode) {
  // The name is fixed, so a second call with the same dir overwrites the first key and its mode.
  const std::string path = dir + "/worker_key.pem";
  // The mode is set after writing, so the umask of the test process has no influence on it.
  WriteText(path, ReadText(TARN_DEMO_PRIVATE_KEY));
  ::chmod(path.c_str(), mode);
  return path;
}

// Returns the permission bits with setuid, setgid and sticky, without the file type: a directory's
// 040700 becomes 0700. A path that cannot be read gives 0, which never equals the modes expected
// here, so a missing file fails the comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// What one finished run left behind; took covers the process start as well as its run.
struct RunResult {
  int status;
  std::string out;
  std::string err;
  std::chrono::milliseconds took;
};

// Runs the agent to its end with dir handed to Subprocess. A run that outlasts the 20 seconds
// yields -1 from Wait, which matches no expected status.
RunResult RunAgent(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> argv{kAgent};
  argv.insert(argv.end(), args.begin(), args.end());
  // The steady clock cannot jump when the system time is changed, which would upset the
  // minimum-duration check on took.
  const auto start = std::chrono::steady_clock::now();
  Subprocess p(argv, dir);
  const int status = p.Wait(20s);
  // Braced initialisers are evaluated left to right, so the clock is read last, after the wait and
  // after both outputs are collected.
  return {status, p.Stdout(), p.Stderr(),
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                start)};
}

TEST(StartupTest, CommandLine) {
  // Standard output is compared exactly but standard error only by substring, so several rows can
  // run the same arguments to look for different parts of the help text.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected standard output, exactly
    std::string err;  // a text standard error must contain ("" = empty)
  };
  const std::string banner = std::string("tarn agent v1.0.6 from ") + TARN_PRODUCT_URL + "\n";
  // Help is a successful run with status 0, yet its text goes to standard error and standard
  // output stays empty. A malformed command line gives status 2.
  const Case cases[] = {
      {{"-h"}, 0, "", "root path of config file (default \"../conf\")"},
      {{"-h"}, 0, "", "-t\tto check the configuration and key file, then exit (0: fit to start)"},
      {{"-h", "-v"}, 0, "", "to show version of agent"},  // -h wins over -v
      {{"-v", "-h"}, 0, "", "to show help"},
      {{"-v"}, 0, banner, ""},
      {{"--v=true"}, 0, banner, ""},
      {{"-x"}, 2, "", "flag provided but not defined: -x"},
      {{"-c"}, 2, "", "flag needs an argument: -c"},
      {{"-h=maybe"}, 2, "", "invalid boolean value \"maybe\" for -h"},
      {{"-h"}, 0, "", "-g\tto print a fresh random SecurityToken, then exit"},
  };
  const std::string dir = MakeTempDir("cmdline");
  // -g: a fresh token of 32 random bytes each time, as 64 hex digits.
  std::string tokens[2];
  for (std::string& token : tokens) {
    const RunResult r = RunAgent({"-g"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // 64 digits plus the newline make 65.
    ASSERT_EQ(r.out.size(), 65u) << r.out;
    // The first character outside lowercase hex must be at index 64, the newline. An uppercase
    // digit would be found earlier and fail.
    EXPECT_EQ(r.out.find_first_not_of("0123456789abcdef"), 64u) << r.out;
    token = r.out;
  }
  EXPECT_NE(tokens[0], tokens[1]);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = RunAgent(c.args, dir);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // An empty substring is found in any text, so a case that expects silence needs this exact
    // comparison.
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
  // Most rows start from a good configuration and spoil one thing, so the message can be tied to
  // that key. Each text in out must appear on standard output.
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
           "MultiMaxConcurrency = 2\nBlockSize = 1048576\nPrivateKeyFile = " +
           KeyFile(dir, 0600) + "\n",
       {"agent-worker: err in conf.Init():\"MigrateMaxRetryTimes\" must be at least 1, now is 0\n"}},
      // Secrets left empty or at the shipped placeholder.
      {"placeholder-token",
       AgentConf(dir) + "[Agent]\nSecurityToken = \"replace-with-a-long-random-token\"\n",
       {"\"SecurityToken\" still holds its \"replace-with-...\" placeholder: replace it\n",
        "main():err in check configure:"}},
      {"empty-token", AgentConf(dir) + "[Agent]\nSecurityToken =\n",
       {"\"SecurityToken\" is empty", "main():err in check configure:"}},
      {"placeholder-account",
       AgentConf(dir) + "[Account]\nSecretAccessKey = replace-with-secret-access-key\n",
       {"main():err in check configure:\"SecretAccessKey\" still holds its"}},
      // A worker whose key could decrypt no task does not start.
      {"key-unreadable", AgentConf(dir, "worker") + WorkerKeys(dir + "/no-such-key.pem"),
       {"agent-worker: err in conf.Init():\"PrivateKeyFile\" cannot be read: open " + dir +
        "/no-such-key.pem: no such file or directory\n"}},
      // Also before the master of the same process calls its control plane.
      {"mixed-key-unreadable",
       AgentConf(dir) + "[Agent]\nMixWoker = true\n" + WorkerKeys(dir + "/no-such-key.pem"),
       {"agent-worker: err in conf.Init():\"PrivateKeyFile\" cannot be read"}},
      {"key-unparsable",
       AgentConf(dir, "worker") + WorkerKeys(dir + "/key-unparsable/agent.conf"),
       {"agent-worker: err in conf.Init():\"PrivateKeyFile\" " + dir +
        "/key-unparsable/agent.conf does not hold a PEM PKCS#8 RSA private key"}},
      // The agent cannot register with its control plane (nothing listens on port 1).
      {"control-plane-down", AgentConf(dir),
       {"agent static variable init err: query server init agent error: execute http request "
        "failed! Retried 3 times"}},
      {"no-dispatcher", AgentConf(dir) + "[Agent]\nDispatchConcurrency = 0\n",
       {"agent static variable init err: Agent.DispatchConcurrency must be at least 1, got 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is named after the case, and "key-unparsable" depends on that: its
    // PrivateKeyFile is its own agent.conf, a file that can be read but holds no key.
    const std::string conf_dir = dir + "/" + c.name;
    std::filesystem::create_directories(conf_dir);
    // With no conf the directory exists but stays empty, so the missing file is what fails.
    if (!c.conf.empty()) WriteText(conf_dir + "/agent.conf", c.conf);
    const RunResult r = RunAgent({"-c", conf_dir}, dir);
    EXPECT_EQ(r.status, 1);
    for (const auto& want : c.out) EXPECT_THAT(r.out, HasSubstr(want));
    // Case names carry meaning here: one containing "key" must fail before the agent's static
    // initialisation, the stage that contacts the control plane. Renaming a case can add or drop
    // this check.
    if (c.name.find("key") != std::string::npos) {
      EXPECT_THAT(r.out, Not(HasSubstr("agent static variable init err")));
    }
    // The bound sits 100ms under the full second to leave room for timer differences. Process
    // start-up time can only lengthen the measurement.
    EXPECT_GE(r.took, 900ms);  // abnormalExit waits one second
  }
}

TEST(StartupTest, AgentOnlyRunsUntilSignalAndIgnoresLaterSignals) {
  const std::string dir = MakeTempDir("agentonly");
  std::string error;
  auto control_plane = StartEmptyControlPlane(dir, &error);
  // Fatal, because the pointer is dereferenced in the next step.
  ASSERT_NE(control_plane, nullptr) << error;
  WriteText(dir + "/agent.conf", AgentConf(dir, "agent", "", control_plane->baseURL()));
  Subprocess p({kAgent, "-c", dir}, dir);
  const std::string log = dir + "/log/agent.log";
  // Signals are sent only after this line is logged, so they reach an agent that has finished
  // starting.
  ASSERT_TRUE(WaitUntil([&] { return ReadText(log).find("agent start success") != std::string::npos; },
                        10s))
      << p.Stdout();
  EXPECT_TRUE(HasLineShaped(ReadText(log), "[99:99 99/99/99] [INFO] agent start success"))
      << ReadText(log);
  // Wait gives -1 when the time runs out with the process still alive.
  EXPECT_EQ(p.Wait(200ms), -1) << "the agent must keep running until a signal";

  const auto signalled = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  // The pause keeps the signals apart: a second SIGTERM sent while the first is still pending
  // would be merged with it and test nothing.
  std::this_thread::sleep_for(100ms);
  p.Signal(SIGTERM);  // later signals change nothing: no early or abnormal end
  p.Signal(SIGINT);
  const int status = p.Wait(15s);
  // With the default action restored after the first signal, a later one would kill the process,
  // and this would be true.
  EXPECT_FALSE(p.signaled());
  // A requested stop also ends with status 1, so the status alone does not tell it from a failed
  // start; the log texts below do.
  EXPECT_EQ(status, 1);
  // Timed from the first signal, so later ones must not cut the shutdown short.
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 900ms);
  const std::string text = ReadText(log);
  EXPECT_THAT(text, HasSubstr("[INFO] agent shutdown success\n"));
  // The first and last occurrence coincide, so the message was logged once. The check before it is
  // needed, since two failed searches would also compare equal.
  EXPECT_EQ(text.find("agent shutdown success"), text.rfind("agent shutdown success"));
  EXPECT_EQ(ReadText(dir + "/log/agent.wf.log"), "");  // nothing at WARNING or above
  EXPECT_THAT(p.Stdout(), Not(HasSubstr("err")));
  EXPECT_THAT(text, HasSubstr("there has no task to migrate, agent master init success"));
  EXPECT_THAT(text, HasSubstr("agent query server quit success"));
}

// -t checks without starting anything: every problem of a configuration is
// printed, and nothing is created on the disk.
TEST(StartupTest, CheckOnlyReportsEveryProblemAndStartsNothing) {
  const std::string dir = MakeTempDir("check");
  const std::string key = KeyFile(dir, 0600);
  const std::string open_key = dir + "/open_key.pem";
  // The copy must come after KeyFile has written the key. Each file then has its own mode: 0600
  // draws no warning, 0644 does.
  std::filesystem::copy_file(key, open_key);
  ::chmod(open_key.c_str(), 0644);
  struct Case {
    std::string name;
    std::string conf;  // "" = no file at all
    int status;
    std::vector<std::string> out;     // texts standard output must contain
    std::vector<std::string> absent;  // and must not
  };
  // All cases share this path, so if one run created it, the later cases would fail as well.
  const std::string fresh = dir + "/fresh";  // LogPath and DataPath: never created by -t
  // The problem totals show that checking goes on after the first fault: "agent-broken" has one
  // bad allow list, one token and two account keys, hence 4. The absent texts also hold rules,
  // such as not echoing a rejected token, and not warning about plain http to the loopback
  // address.
  const Case cases[] = {
      {"agent-ok", AgentConf(fresh), 0, {"agent.conf: configuration OK\n"}, {"WARNING", "problem"}},
      {"mixed-ok",
       AgentConf(fresh) + "[Agent]\nMixWoker = true\n" + WorkerKeys(key), 0,
       {"configuration OK"}, {"WARNING"}},
      // Warnings alone do not refuse.
      {"warnings",
       AgentConf(fresh, "agent", "", "http://cp.example.com:8080") +
           "[Agent]\nMixWoker = true\n" + WorkerKeys(open_key),
       0,
       {"WARNING: \"Host\" http://cp.example.com:8080 is plain http",
        "WARNING: \"PrivateKeyFile\" " + open_key + " is open to group or others (mode 0644)",
        "configuration OK"},
       {}},
      {"agent-broken",
       AgentConf(fresh) +
           "[Account]\nAccessKeyID =\nSecretAccessKey = \"replace-with-secret-access-key\"\n"
           "[Agent]\nSecurityToken = \"replace-with-a-long-random-token\"\n"
           "StatusAllowList = 10.0.0.0/99\n",
       1,
       {"\"StatusAllowList\" not correct", "\"SecurityToken\" still holds its",
        "\"AccessKeyID\" is empty", "\"SecretAccessKey\" still holds its",
        "agent.conf: 4 problem(s), the agent would not start\n"},
       {"configuration OK"}},
      {"worker-broken",
       AgentConf(fresh, "worker") + WorkerKeys(dir + "/no-such-key.pem") +
           "[Worker]\nMigrateMaxRetryTimes = 0\nMetricsListenAddress = nowhere\n"
           "[Agent]\nSecurityToken =\n",
       1,
       {"\"SecurityToken\" is empty", "\"MetricsListenAddress\" not correct",
        "\"MigrateMaxRetryTimes\" must be at least 1, now is 0",
        "\"PrivateKeyFile\" cannot be read: open " + dir + "/no-such-key.pem",
        "agent.conf: 4 problem(s)"},
       {"AccessKeyID"}},  // a worker signs nothing: its [Account] is not needed
      // Tokens an observer could guess, or the placeholder in capitals.
      {"weak-tokens",
       AgentConf(fresh) + "[Agent]\nSecurityToken = short-token\n"
                          "PreviousSecurityToken = \"REPLACE-WITH-THE-OLD-TOKEN\"\n",
       1,
       {"\"SecurityToken\" is shorter than 32 bytes", "tarn-agent -g",
        "\"PreviousSecurityToken\" still holds its", "agent.conf: 2 problem(s)"},
       {"short-token", "REPLACE-WITH-THE"}},
      {"bad-type", AgentConf(fresh, "Agent"), 1,
       {"agent.type Agent not valid", "1 problem(s)"}, {}},
      {"missing", "", 1, {"main():err in loadConfigure:", "cannot be read"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conf_dir = dir + "/" + c.name;
    std::filesystem::create_directories(conf_dir);
    if (!c.conf.empty()) WriteText(conf_dir + "/agent.conf", c.conf);
    const RunResult r = RunAgent({"-t", "-c", conf_dir}, dir);
    EXPECT_EQ(r.status, c.status) << r.out;
    for (const auto& want : c.out) EXPECT_THAT(r.out, HasSubstr(want));
    for (const auto& not_want : c.absent) EXPECT_THAT(r.out, Not(HasSubstr(not_want)));
    EXPECT_FALSE(std::filesystem::exists(fresh)) << "-t created LogPath or DataPath";
    // Problems are reported on standard output, even when the status is 1.
    EXPECT_EQ(r.err, "");
  }
}

// Files and directories the agent creates are its user's alone, whatever the
// umask it was started with; it also asks for no core file.
TEST(StartupTest, CreatedFilesArePrivateAndNoCoreIsDumped) {
  const std::string dir = MakeTempDir("modes");
  std::string error;
  auto control_plane = StartEmptyControlPlane(dir, &error);
  ASSERT_NE(control_plane, nullptr) << error;
  const std::string log_dir = dir + "/var/log/tarn";  // three missing levels
  // Order matters in this text: the port belongs to the reopened [Agent] section and must precede
  // WorkerKeys, which switches to [Worker] for everything after it.
  WriteText(dir + "/agent.conf",
            AgentConf(dir, "agent", log_dir, control_plane->baseURL()) +
                "[Agent]\nMixWoker = true\nDataPath = " + dir + "/lib/data\n" +
                // The in-process worker connects to this port.
                "RPCServerListenPort = " + std::to_string(testsupport::FreeLoopbackPort()) + "\n" +
                WorkerKeys(KeyFile(dir, 0600)) + "HTTPConnectTimeout = 1000\nShutdownTimeout = 1\n"
                "RenewTaskInterval = 5\nRPCRequestInterval = 100\nRPCFreeRequestInterval = 100\n"
                "RPCRequestMaxTasks = 4\nMaxBandWidth = 100\n");
  // The agent inherits this umask, under which ordinary creation gives 0755 directories and 0644
  // files. The modes expected below therefore appear only if the agent tightens them itself. The
  // umask is process-wide, so it is put back right after the start.
  const mode_t old_mask = ::umask(022);
  Subprocess p({kAgent, "-c", dir}, dir);
  ::umask(old_mask);
  const std::string worker_log = log_dir + "/worker.log.wf";
  // Waiting for the worker's log, not the master's, means both halves of the process have begun
  // writing files before modes are examined.
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadText(worker_log).find("agent-worker start") != std::string::npos; }, 15s))
      << p.Stdout();
  // Every level is listed because each missing parent is created too, and a loose one would expose
  // what lies below.
  for (const std::string& d :
       {dir + "/var", dir + "/var/log", log_dir, dir + "/lib", dir + "/lib/data"}) {
    EXPECT_EQ(ModeOf(d), 0700u) << d;
  }
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(log_dir)) {
    ++files;
    EXPECT_EQ(ModeOf(e.path()), 0600u) << e.path();
  }
  // Without a minimum, an empty directory would pass the loop unchecked.
  EXPECT_GE(files, 4);  // agent.log, agent.wf.log, worker.log, worker.log.wf
  // Whatever else it writes (list files, spill files) gets the same modes.
  const std::string status = ReadText("/proc/" + std::to_string(p.pid()) + "/status");
  // /proc describes a live process only, so this and the limits must be read before the signal is
  // sent.
  EXPECT_THAT(status, HasSubstr("Umask:\t0077\n"));
  const std::string limits = ReadText("/proc/" + std::to_string(p.pid()) + "/limits");
  const size_t core = limits.find("Max core file size");
  ASSERT_NE(core, std::string::npos) << limits;
  // The label contains spaces, so it is cut off before splitting. What remains starts with the
  // soft limit, then the hard limit; the units column is left unread.
  std::istringstream fields(limits.substr(core + std::strlen("Max core file size")));
  std::string soft, hard;
  fields >> soft >> hard;
  // A hard limit of 0 as well means an unprivileged process cannot raise the soft one again.
  EXPECT_EQ(soft + " " + hard, "0 0");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(15s), 1);
}

}  // namespace
}  // namespace tarn::testing
