/*
 * Tests LoadConfigure, which parses the configuration file into a Cfg, and Cfg::CheckValid, which
 * validates the result. Loading takes the values as written: it rejects bad syntax, unknown names
 * and out-of-range numbers, and leaves absent keys at zero. Validation then works on the Cfg in
 * place, filling defaults, converting the flow control bandwidth to bytes, creating directories
 * and printing problems to the given stream. The CheckValidTest cases get their Cfg from Load,
 * which adds lines to a valid file in a temporary directory. The last tests cover BandwidthToBytes
 * and the sample file in examples.
 */
#include "agent/configure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>

#include "temp_dir.h"
#include "utils/fmt.h"

namespace tarn::agent {
namespace {

using testutil::TempDir;

// The numbers in the file all differ, so a value landing in the wrong field shows. Those from
// 10000000000 up do not fit in 32 bits and would come back changed if their field were narrowed.
TEST(LoadConfigureTest, EveryKeyLandsInItsField) {
  TempDir dir;
  // The text also carries the parser's special forms. Section and key names match in other letter
  // cases: [account], accesskeyid, [LOG]. MixWoker without a value means true. MigrationTaskList
  // adds one entry per line and, without a value, empties the list, so "dropped" is gone and j1 to
  // j3 remain.
  const std::string path = dir.Write("agent.conf", R"([account]
accesskeyid = AK1
SecretAccessKey = "S\"K\\2"
[LOG]
LogPath = /l
LogLevel = debug
LogSave = 3
[Server]
Host = h:1
Path = /p
[Agent]
Type = worker
MixWoker
MaxCpus = 4
RPCServerListenPort = 8998
RequestTaskInterval = 5
UpdateTaskInterval = 6
DispatchConcurrency = 7
MigrationTaskList = dropped
MigrationTaskList
MigrationTaskList = j1
MigrationTaskList = j2
MigrationTaskList = j3
LocalBufferTaskSize = 10000000000
OnlineTaskMaxNum = 9
TaskExpireTime = 20000000000
DispatchMaxRetryTimes = -1
SecurityToken = tok
DataPath = /d
SrcInternalEndpoint = src.internal
DstInternalEndpoint = dst.internal
ConfAutoLoadInterval = 11
ListDownloadStallTimeout = 22
[Worker]
AgentServer = 10.0.0.5
HTTPConnectTimeout = 12
ShutdownTimeout = 13
RenewTaskInterval = 14
RPCRequestInterval = 15
RPCFreeRequestInterval = 16
MaxConcurrency = 17
MaxBandWidth = 30000000000
RPCRequestMaxTasks = 18
MigrateMaxRetryTimes = 19
MultiMaxConcurrency = 21
BlockSize = 40000000000
PrivateKeyFile = /k.pem
[FlowControl]
QPS = 50000000000
BandWidth = 60000000000
FlowControlInterval = 70000000000
)");
  Result<Cfg> r = LoadConfigure(path);
  ASSERT_TRUE(r.ok()) << r.status().message();
  const Cfg& c = *r;
  EXPECT_EQ(c.Account.AccessKeyID, "AK1");
  EXPECT_EQ(c.Account.SecretAccessKey, "S\"K\\2");
  EXPECT_EQ(c.Log.LogPath, "/l");
  EXPECT_EQ(c.Log.LogLevel, "debug");
  EXPECT_EQ(c.Log.LogSave, 3);
  EXPECT_EQ(c.Server.Host, "h:1");
  EXPECT_EQ(c.Server.Path, "/p");
  const AgentCfg& a = c.Agent;
  EXPECT_EQ(a.Type, "worker");
  EXPECT_TRUE(a.MixWoker);
  EXPECT_EQ(a.MaxCpus, 4);
  EXPECT_EQ(a.RPCServerListenPort, 8998);
  EXPECT_EQ(a.RequestTaskInterval, 5);
  EXPECT_EQ(a.UpdateTaskInterval, 6);
  EXPECT_EQ(a.DispatchConcurrency, 7);
  EXPECT_EQ(a.MigrationTaskList, (std::vector<std::string>{"j1", "j2", "j3"}));
  EXPECT_EQ(a.LocalBufferTaskSize, 10000000000);
  EXPECT_EQ(a.OnlineTaskMaxNum, 9);
  EXPECT_EQ(a.TaskExpireTime, 20000000000);
  EXPECT_EQ(a.DispatchMaxRetryTimes, -1);
  EXPECT_EQ(a.SecurityToken, "tok");
  EXPECT_EQ(a.DataPath, "/d");
  EXPECT_EQ(a.SrcInternalEndpoint, "src.internal");
  EXPECT_EQ(a.DstInternalEndpoint, "dst.internal");
  EXPECT_EQ(a.ConfAutoLoadInterval, 11);
  EXPECT_EQ(a.ListDownloadStallTimeout, 22);
  const WorkerCfg& w = c.Worker;
  EXPECT_EQ(w.AgentServer, "10.0.0.5");
  EXPECT_EQ(w.HTTPConnectTimeout, 12);
  EXPECT_EQ(w.ShutdownTimeout, 13);
  EXPECT_EQ(w.RenewTaskInterval, 14);
  EXPECT_EQ(w.RPCRequestInterval, 15);
  EXPECT_EQ(w.RPCFreeRequestInterval, 16);
  EXPECT_EQ(w.MaxConcurrency, 17);
  EXPECT_EQ(w.MaxBandWidth, 30000000000);  // converted by the worker record, not here
  EXPECT_EQ(w.RPCRequestMaxTasks, 18);
  EXPECT_EQ(w.MigrateMaxRetryTimes, 19);
  EXPECT_EQ(w.MultiMaxConcurrency, 21);
  EXPECT_EQ(w.BlockSize, 40000000000);
  EXPECT_EQ(w.PrivateKeyFile, "/k.pem");
  EXPECT_EQ(c.FlowControl.QPS, 50000000000);
  // Still the number from the file. CheckValid multiplies it by 131072, so a Cfg that was only
  // loaded holds it in a different unit.
  EXPECT_EQ(c.FlowControl.BandWidth, 60000000000);
  EXPECT_EQ(c.FlowControl.FlowControlInterval, 70000000000);
}

TEST(LoadConfigureTest, EmptyFileGivesZeroValues) {
  TempDir dir;
  // A file with nothing but a comment loads without error. Its empty Type would be refused later,
  // by CheckValid.
  Result<Cfg> r = LoadConfigure(dir.Write("agent.conf", "; nothing\n"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(r->Agent.MigrationTaskList.empty());
  EXPECT_EQ(r->Agent.Type, "");
  EXPECT_FALSE(r->Agent.MixWoker);
  EXPECT_EQ(r->FlowControl.QPS, 0);
}

// A round of malformed files: each fails with a text naming the file, the
// line and what is wrong.
TEST(LoadConfigureTest, MalformedFilesFail) {
  struct Case {
    const char* text;
    const char* error;  // after "<path>:"
  };
  // The number in front is the line of the offending text, counted from 1. The 32-bit rows test
  // the edges: 2147483648 is one above the largest value, -2147483649 one below the smallest, and
  // 4294967296 is 2^32, which a plain narrowing would turn into port 0. The 20-digit QPS is past
  // the 64-bit limit.
  const Case cases[] = {
      {"[Agent]\nType = agent\nFoo = 1\n", "3: unknown key \"Foo\" in section \"Agent\""},
      {"[Agents]\n", "1: unknown section \"Agents\""},
      {"[Worker]\nQPS = 1\n", "2: unknown key \"QPS\" in section \"Worker\""},
      {"Type = agent\n[Agent]\n", "1: key \"Type\" before any section"},
      {"[Agent\n", "1: malformed section header"},
      {"[Agent]\nthis is not a setting\n", "2: malformed line"},
      {"[Agent]\nMaxCpus = many\n", "2: invalid integer \"many\" for key \"MaxCpus\""},
      {"[Agent]\nMaxCpus\n", "2: key \"MaxCpus\" of section \"Agent\" needs a value"},
      {"[Agent]\nRPCServerListenPort = 4294967296\n",
       "2: value \"4294967296\" of key \"RPCServerListenPort\" is out of range for a 32-bit "
       "integer"},
      {"[Agent]\nDispatchMaxRetryTimes = 2147483648\n",
       "2: value \"2147483648\" of key \"DispatchMaxRetryTimes\" is out of range for a 32-bit "
       "integer"},
      {"[Worker]\nHTTPConnectTimeout = -2147483649\n",
       "2: value \"-2147483649\" of key \"HTTPConnectTimeout\" is out of range for a 32-bit "
       "integer"},
      {"[FlowControl]\nQPS = 99999999999999999999\n",
       "2: value \"99999999999999999999\" of key \"QPS\" is out of range for a 64-bit integer"},
      {"[Agent]\nMixWoker = maybe\n", "2: invalid boolean \"maybe\" for key \"MixWoker\""},
      {"[Agent]\nDataPath = \"/data\n", "2: unterminated quoted value of key \"DataPath\""},
      {"[Agent]\nDataPath = \"/data\" /x\n",
       "2: text after the closing quote of key \"DataPath\""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.Write("agent.conf", c.text);
    Result<Cfg> r = LoadConfigure(path);
    EXPECT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.status().message(), path + ":" + c.error) << c.text;
  }
  // Without a file there is no line to name: the text gives the failed operation and the path
  // instead.
  Result<Cfg> missing = LoadConfigure(dir.Join("none.conf"));
  EXPECT_EQ(missing.status().message(),
            "open " + dir.Join("none.conf") + ": no such file or directory");
}

class CheckValidTest : public testing::Test {
 protected:
  // A valid agent file with extra lines appended; later keys win.
  Cfg Load(const std::string& extra) {
    // The extra lines come last and start inside [Agent]; they may open a section again by its
    // header. The token is 32 bytes long, the shortest accepted, and the two directories do not
    // exist until CheckValid makes them.
    const std::string text = Sprintf(
        "[Account]\nAccessKeyID = ak-1\nSecretAccessKey = sk-1\n"
        "[Log]\nLogPath = %s\nLogLevel = INFO\n[Agent]\nType = agent\nMaxCpus = 4\n"
        "SecurityToken = 3f0c9a8e51b7d2a4c6e8f0a1b3c5d7e9\nDataPath = %s\n%s\n",
        dir_.Join("log"), dir_.Join("data"), extra);
    Result<Cfg> r = LoadConfigure(dir_.Write("agent.conf", text));
    // EXPECT, because ASSERT needs a function returning void. After a failed load the caller gets
    // a blank Cfg, and the error Result is not dereferenced.
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : Cfg{};
  }
  bool IsDir(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  TempDir dir_;
};

// The edge cases of validation, as a table: the lines added to a valid
// file, the outcome, the messages in order, and the field they normalise.
TEST_F(CheckValidTest, EdgeCases) {
  struct Case {
    const char* extra;
    const char* error;   // "" for success
    const char* output;  // everything printed
    std::function<std::string(const Cfg&)> field;
    const char* want;
  };
  auto level = [](const Cfg& c) { return c.Log.LogLevel; };
  auto cpus = [](const Cfg& c) { return std::to_string(c.Agent.MaxCpus); };
  auto host = [](const Cfg& c) { return c.Server.Host + c.Server.Path; };
  // Only the type is refused here; a bad level or CPU count is replaced and reported while the
  // check succeeds. The type must match exactly, so Agent fails, while levels are taken in other
  // letter cases and kept as written. MaxCpus has its edge between 1, which becomes 8, and 2,
  // which stays. A bandwidth of 10 comes out as 10 * 131072 = 1310720.
  const Case cases[] = {
      {"[Agent]\nType = Agent", "conf check faild",
       "agent.type Agent not valid, it's mast be agent or worker.\n", nullptr, ""},
      {"[Agent]\nType =", "conf check faild",
       "agent.type  not valid, it's mast be agent or worker.\n", nullptr, ""},
      // The check goes on after a refusal.
      {"[Agent]\nType = master\n[Log]\nLogLevel = LOUD", "conf check faild",
       "agent.type master not valid, it's mast be agent or worker.\n"
       "\"LogLevel\" not corrent, set INFO default.\n",
       level, "INFO"},
      {"[Log]\nLogLevel = debug", "", "", level, "debug"},
      {"[Log]\nLogLevel = Critical", "", "", level, "Critical"},
      {"[Log]\nLogLevel = LOUD", "", "\"LogLevel\" not corrent, set INFO default.\n", level,
       "INFO"},
      {"[Log]\nLogLevel =", "", "\"LogLevel\" not corrent, set INFO default.\n", level, "INFO"},
      {"[Agent]\nMaxCpus = 1", "", "\"MaxCpus\" must granter than 1, set 8 default.\n", cpus,
       "8"},
      {"[Agent]\nMaxCpus = -3", "", "\"MaxCpus\" must granter than 1, set 8 default.\n", cpus,
       "8"},
      {"[Agent]\nMaxCpus = 2", "", "", cpus, "2"},
      {"[Log]\nLogLevel = fine\n[Agent]\nMaxCpus = 0", "",
       "\"LogLevel\" not corrent, set INFO default.\n"
       "\"MaxCpus\" must granter than 1, set 8 default.\n",
       cpus, "8"},
      {"[FlowControl]\nBandWidth = 10", "", "",
       [](const Cfg& c) { return std::to_string(c.FlowControl.BandWidth); }, "1310720"},
      {"[FlowControl]\nBandWidth = 1\nQPS = 5\nFlowControlInterval = 6", "",
       "", [](const Cfg& c) { return c.FlowControl.ToString(); }, "{5 131072 6}"},
      // A host without a scheme means https; plain http off this machine is
      // allowed with a warning.
      {"", "", "", host, "https://api.tarn.example.com/v1/agent"},
      {"[Server]\nHost = cp.local:8080\nPath = /x", "", "", host, "https://cp.local:8080/x"},
      {"[Server]\nHost = https://cp.local", "", "", host, "https://cp.local/v1/agent"},
      {"[Server]\nHost = http://10.1.2.3:8080", "",
       "WARNING: \"Host\" http://10.1.2.3:8080 is plain http: the agent's credentials, its "
       "token and the jobs' keys cross the network in the clear; use https\n",
       host, "http://10.1.2.3:8080/v1/agent"},
      {"[Server]\nHost = http://127.0.0.1:9/", "", "", host, "http://127.0.0.1:9//v1/agent"},
      {"[Server]\nHost = http://localhost:9", "", "", nullptr, ""},
      {"[Server]\nHost = http://[::1]:9", "", "", nullptr, ""},
      // A worker never calls the control plane.
      {"[Agent]\nType = worker\n[Server]\nHost = http://cp.example.com", "", "", nullptr, ""},
      {"[Agent]\nRequestTaskInterval = 5", "", "",
       [](const Cfg& c) { return std::to_string(c.Agent.RequestTaskInterval); }, "5"},
  };
  for (const Case& c : cases) {
    Cfg cfg = Load(c.extra);
    std::ostringstream out;
    // Changes cfg in place, so the field is read after it. Directories made for one row are still
    // there for the next ones, which then find them present.
    const Status st = cfg.CheckValid(out);
    EXPECT_EQ(st.ToString(), *c.error ? c.error : "<nil>") << c.extra;
    EXPECT_EQ(out.str(), c.output) << c.extra;
    if (c.field) {
      EXPECT_EQ(c.field(cfg), c.want) << c.extra;
    }
  }
}

TEST_F(CheckValidTest, CreatesMissingDirectories) {
  // The umask belongs to the whole process, so it is put back before the first ASSERT, which could
  // leave the test early. With 022 a directory created with mode 0777 would end up 0755 and fail
  // the checks below.
  const mode_t old = ::umask(022);
  Cfg cfg = Load(Sprintf("[Log]\nLogPath = %s\n[Agent]\nDataPath = %s", dir_.Join("a/b/log"),
                         dir_.Join("c/d/data")));
  std::ostringstream out;
  EXPECT_TRUE(cfg.CheckValid(out).ok());
  ::umask(old);
  EXPECT_EQ(out.str(), "");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join("a/b/log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Private to the agent's user, whatever the umask; parents included.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(dir_.Join("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(dir_.Join("c/d/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A worker has no list files: its DataPath is left alone.
  Cfg worker = Load(Sprintf("[Agent]\nType = worker\nDataPath = %s", dir_.Join("wdata")));
  EXPECT_TRUE(worker.CheckValid(out).ok());
  // The log directory is made for a worker too, which shows that this check did reach directory
  // creation and still left DataPath out.
  EXPECT_TRUE(IsDir(dir_.Join("log")));
  EXPECT_FALSE(IsDir(dir_.Join("wdata")));

  // A check alone (tarn-agent -t) creates nothing.
  Cfg dry = Load(Sprintf("[Log]\nLogPath = %s\n[Agent]\nDataPath = %s", dir_.Join("e/log"),
                         dir_.Join("f/data")));
  EXPECT_TRUE(dry.CheckValid(out, {.createDirs = false}).ok());
  // The topmost missing parent is tested, because a creation that stopped halfway would leave it
  // behind.
  EXPECT_FALSE(IsDir(dir_.Join("e")));
  EXPECT_FALSE(IsDir(dir_.Join("f")));
}

// Secrets left blank or at the shipped placeholders (in any letter case)
// refuse the start, naming the key and never printing the value; so does a
// token too short to derive the task RPC's key from.
TEST_F(CheckValidTest, SecretRules) {
  struct Case {
    std::string extra;
    std::string error;   // "" for success
    std::string output;  // everything printed
  };
  const std::string placeholder = "still holds its \"replace-with-...\" placeholder: replace it";
  auto short_ = [](const std::string& key) {
    return "\"" + key +
           "\" is shorter than 32 bytes: use a long random value, the same on the master and "
           "every worker (tarn-agent -g prints one)";
  };
  const std::string kPreviousOnWorker =
      "\"PreviousSecurityToken\" is for the master (Type agent) only: a worker holds one token, "
      "SecurityToken";
  // The lower-case placeholder token is itself 32 bytes long, so the length rule alone would let
  // it through; its beginning gives it away. The 26-byte previous token is reported as a
  // placeholder too, not as too short. Spaces around a value do not count: three spaces are empty,
  // and the padded row is 35 bytes as written but 31 after trimming, one short.
  const Case cases[] = {
      {"[Agent]\nSecurityToken =", "\"SecurityToken\" is empty: set it before the first start",
       "\"SecurityToken\" is empty: set it before the first start\n"},
      {"[Agent]\nSecurityToken = \"replace-with-a-long-random-token\"",
       "\"SecurityToken\" " + placeholder, "\"SecurityToken\" " + placeholder + "\n"},
      {"[Agent]\nSecurityToken = \"REPLACE-WITH-A-LONG-RANDOM-TOKEN\"",
       "\"SecurityToken\" " + placeholder, "\"SecurityToken\" " + placeholder + "\n"},
      {"[Agent]\nSecurityToken = \"   \"", "\"SecurityToken\" is empty: set it before the first start",
       "\"SecurityToken\" is empty: set it before the first start\n"},
      {"[Agent]\nSecurityToken = 0123456789abcdef0123456789abcde", short_("SecurityToken"),
       short_("SecurityToken") + "\n"},
      {"[Agent]\nSecurityToken = \"  0123456789abcdef0123456789abcde  \"", short_("SecurityToken"),
       short_("SecurityToken") + "\n"},
      {"[Agent]\nSecurityToken = 0123456789abcdef0123456789abcdef", "", ""},
      // A rotation's second token: of the same strength, on the master only.
      {"[Agent]\nPreviousSecurityToken = fedcba9876543210fedcba9876543210", "", ""},
      {"[Agent]\nPreviousSecurityToken = old-and-short", short_("PreviousSecurityToken"),
       short_("PreviousSecurityToken") + "\n"},
      {"[Agent]\nPreviousSecurityToken = Replace-With-The-Old-Token",
       "\"PreviousSecurityToken\" " + placeholder,
       "\"PreviousSecurityToken\" " + placeholder + "\n"},
      {"[Agent]\nType = worker\nPreviousSecurityToken = fedcba9876543210fedcba9876543210",
       kPreviousOnWorker, kPreviousOnWorker + "\n"},
      {"[Account]\nAccessKeyID =", "\"AccessKeyID\" is empty: set it before the first start",
       "\"AccessKeyID\" is empty: set it before the first start\n"},
      {"[Account]\nSecretAccessKey = \"replace-with-secret-access-key\"",
       "\"SecretAccessKey\" " + placeholder, "\"SecretAccessKey\" " + placeholder + "\n"},
      // A worker signs no control-plane call: its [Account] may stay empty.
      {"[Agent]\nType = worker\n[Account]\nAccessKeyID =\nSecretAccessKey =", "", ""},
  };
  for (const Case& c : cases) {
    Cfg cfg = Load(c.extra);
    std::ostringstream out;
    const Status st = cfg.CheckValid(out);
    // Here the error carries the message itself, where a bad Type gives only the general "conf
    // check faild".
    EXPECT_EQ(st.ToString(), c.error.empty() ? "<nil>" : c.error) << c.extra;
    EXPECT_EQ(out.str(), c.output) << c.extra;
    // Pieces of the values used above. The placeholder message contains "replace-with-..." itself,
    // so the search needs the letter after the dash to tell a printed value from that fixed text.
    for (const char* value : {"replace-with-a", "REPLACE-WITH-A", "0123456789", "fedcba", "old-and"})
      EXPECT_EQ(out.str().find(value), std::string::npos) << value;  // no value printed
  }

  // Every problem is printed, and the error names them all.
  Cfg cfg = Load("[Agent]\nType = worker\nSecurityToken = replace-with-x\n"
                 "StatusAllowList = 1.2.3.4/40\n[Log]\nLogPath = " + dir_.Join("agent.conf"));
  // Three faults at once: the log path is the configuration file, so not a directory; a /40 prefix
  // is longer than the 32 bits of an IPv4 address; the token is a placeholder.
  std::ostringstream out;
  const Status st = cfg.CheckValid(out);
  const std::string printed = out.str();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 3) << printed;
  EXPECT_NE(printed.find("\"LogPath\" not correct"), std::string::npos) << printed;
  EXPECT_NE(printed.find("\"StatusAllowList\" not correct"), std::string::npos) << printed;
  EXPECT_NE(printed.find("\"SecurityToken\" " + placeholder), std::string::npos) << printed;
  const std::string error(st.message());
  // The stream has one line per problem, while the error joins the three with ';', which makes two
  // separators.
  EXPECT_EQ(std::count(error.begin(), error.end(), ';'), 2) << error;
}

TEST_F(CheckValidTest, UnusableDirectoriesFail) {
  dir_.Write("file", "x");
  // The link exists but its target does not. stat follows it and reports absence, so the check
  // goes on to create the directory, which fails because the link already holds the name.
  ASSERT_EQ(::symlink(dir_.Join("nowhere/x").c_str(), dir_.Join("dangling").c_str()), 0);
  const std::string file = dir_.Join("file");
  const std::string dangling = dir_.Join("dangling");
  struct Case {
    std::string extra;
    std::string output;
  };
  // The wording tells which step failed: "not correct" for a path that could not be queried or is
  // no directory, "not exit, create failed" for one taken as absent. A path below a regular file
  // makes stat fail with "not a directory", which is not absence, so no creation is reported. An
  // empty path counts as absent.
  const Case cases[] = {
      // The query fails for a reason other than absence.
      {"[Log]\nLogPath = " + file + "/log",
       "\"LogPath\" not correct, error: stat " + file + "/log: not a directory\n"},
      {"[Agent]\nDataPath = " + file + "/data",
       "\"DataPath\" not correct, error: stat " + file + "/data: not a directory\n"},
      // Present but not a directory.
      {"[Log]\nLogPath = " + file, "\"LogPath\" not correct, error: " + file +
                                        " is not a directory\n"},
      {"[Agent]\nDataPath = " + file, "\"DataPath\" not correct, error: " + file +
                                          " is not a directory\n"},
      // Absent, and cannot be created.
      {"[Log]\nLogPath = " + dangling,
       "\"LogPath\" not exit, create failed: mkdir " + dangling + ": not a directory\n"},
      {"[Agent]\nDataPath = " + dangling,
       "\"DataPath\" not exit, create failed: mkdir " + dangling + ": not a directory\n"},
      {"[Log]\nLogPath =",
       "\"LogPath\" not exit, create failed: mkdir : no such file or directory\n"},
  };
  for (const Case& c : cases) {
    Cfg cfg = Load(c.extra);
    std::ostringstream out;
    const Status st = cfg.CheckValid(out);
    EXPECT_FALSE(st.ok()) << c.extra;
    EXPECT_EQ(out.str(), c.output) << c.extra;
    // The error returned is the one printed.
    EXPECT_NE(c.output.find(st.message()), std::string::npos) << st.message();
  }
}

TEST(BandwidthToBytesTest, ConvertsAndSaturates) {
  EXPECT_EQ(BandwidthToBytes(1), 131072);
  EXPECT_EQ(BandwidthToBytes(100), 13107200);
  EXPECT_EQ(BandwidthToBytes(0), 0);
  // Negative input is scaled like positive input and not clamped to zero.
  EXPECT_EQ(BandwidthToBytes(-2), -262144);
  // INT64_MAX / 131072 is 2^46 - 1, the largest input whose product still fits: 2^63 - 2^17. One
  // more would give 2^63, just past the range, so the result stays at INT64_MAX. At the other end
  // INT64_MIN stays INT64_MIN.
  EXPECT_EQ(BandwidthToBytes(INT64_MAX / 131072), INT64_MAX / 131072 * 131072);
  EXPECT_EQ(BandwidthToBytes(INT64_MAX / 131072 + 1), INT64_MAX);
  EXPECT_EQ(BandwidthToBytes(INT64_MIN), INT64_MIN);
}

TEST(ExampleConfTest, SampleLoadsAndValidates) {
  TempDir dir;
  char old[4096];
  // The working directory is shared by the whole process, so it is saved here and restored before
  // the assertions on the results, where a failed ASSERT would leave the test early.
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);  // its paths are relative
  Result<Cfg> r = LoadConfigure(TARN_SOURCE_DIR "/examples/agent.conf");
  // Refused while its placeholders are in it; accepted once they are replaced.
  std::ostringstream refusals;
  // Checks a copy: CheckValid converts BandWidth in place, so checking the same Cfg a second time
  // would multiply it by 131072 twice.
  const Status shipped = r.ok() ? Cfg(*r).CheckValid(refusals) : r.status();
  std::ostringstream out;
  Status st = r.status();
  if (r.ok()) {
    r->Account.AccessKeyID = "AKIDEXAMPLE";
    r->Account.SecretAccessKey = "wJiejBTlvKCXP/J8GAMUQ";
    r->Agent.SecurityToken = "9b1f0c2d8e7a6b5c4d3e2f1a0b9c8d7e";
    st = r->CheckValid(out);
  }
  // Has to happen before going back, since both paths are relative to the temporary directory.
  const bool made = ::access("run/log", F_OK) == 0 && ::access("run/data", F_OK) == 0;
  ASSERT_EQ(::chdir(old), 0);
  // All three keys must be in one error: the check gathers problems instead of stopping at the
  // first.
  for (const char* key : {"\"AccessKeyID\"", "\"SecretAccessKey\"", "\"SecurityToken\""}) {
    EXPECT_NE(std::string(shipped.message()).find(key), std::string::npos) << shipped.message();
  }
  // Has to be an ASSERT: a failed load also ends up in st, and the lines below read r as a result
  // that holds a value.
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(made);
  EXPECT_EQ(r->Agent.Type, "agent");
  EXPECT_FALSE(r->Agent.MixWoker);
  EXPECT_EQ(r->Agent.RPCServerListenPort, 8998);
  EXPECT_EQ(r->Agent.ConfAutoLoadInterval, 30);
  EXPECT_EQ(r->Log.LogPath, "./run/log");
  EXPECT_EQ(r->Agent.DataPath, "./run/data");
  // The sample needs quotas above zero, because a reload refuses a flow control section with a
  // zero in it.
  EXPECT_GT(r->FlowControl.QPS, 0);
  EXPECT_GT(r->FlowControl.BandWidth, 0);
  EXPECT_GT(r->FlowControl.FlowControlInterval, 0);
}

}  // namespace
}  // namespace tarn::agent
