#include "mig_worker/configure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>

#include "../agent/temp_dir.h"
#include "mig_worker/util.h"
#include "utils/files.h"

namespace tarn::mig_worker {
namespace {

using testutil::TempDir;

TEST(WorkerCfgTest, DerivedFieldByFieldFromTheAgentRecord) {
  agent::Cfg a;
  a.Log = {"/logs", "debug", 5};
  a.Agent.MaxCpus = 6;
  a.Agent.RPCServerListenPort = 8998;
  a.Agent.SecurityToken = "tok";
  a.Worker.AgentServer = "10.0.0.5";
  a.Worker.HTTPConnectTimeout = 11;
  a.Worker.ShutdownTimeout = 12;
  a.Worker.RenewTaskInterval = 13;
  a.Worker.RPCRequestInterval = 14;
  a.Worker.RPCFreeRequestInterval = 15;
  a.Worker.MaxConcurrency = 16;
  a.Worker.MaxBandWidth = 17;
  a.Worker.RPCRequestMaxTasks = 18;
  a.Worker.MigrateMaxRetryTimes = 19;
  a.Worker.MultiMaxConcurrency = 20;
  a.Worker.BlockSize = 8388608;
  a.Worker.PrivateKeyFile = "/k.pem";

  const Cfg c = agentCfg2WorkerCfg(a);
  EXPECT_EQ(c.Server.LogPath, "/logs");
  EXPECT_EQ(c.Server.LogLevel, "debug");
  EXPECT_EQ(c.Server.LogSave, 5);
  EXPECT_EQ(c.Server.MaxCpus, 6);
  EXPECT_EQ(c.HTTP.ConnectTimeout, 11);
  EXPECT_EQ(c.Worker.MigrationServer, "10.0.0.5:8998");
  EXPECT_EQ(c.Worker.ShutdownTimeout, 12);
  EXPECT_EQ(c.Worker.RenewTaskInterval, 13);
  EXPECT_EQ(c.Worker.RPCRequestInterval, 14);
  EXPECT_EQ(c.Worker.RPCFreeRequestInterval, 15);
  EXPECT_EQ(c.Worker.MaxConcurrency, 16);
  EXPECT_EQ(c.Worker.MaxBandWidth, 17);  // converted by CheckValid
  EXPECT_EQ(c.Worker.MaxTasks, 18);
  EXPECT_EQ(c.Worker.MaxRetry, 19);
  EXPECT_EQ(c.Worker.SecurityToken, "tok");
  EXPECT_EQ(c.Worker.PrivateKeyFile, "/k.pem");
  EXPECT_EQ(c.Migration.MultiMaxConcurrency, 20);
  EXPECT_EQ(c.Migration.BlockSize, 8388608);

  a.Worker.AgentServer = "";
  a.Agent.RPCServerListenPort = 0;
  EXPECT_EQ(agentCfg2WorkerCfg(a).Worker.MigrationServer, ":0");
}

TEST(WorkerCfgTest, CheckValidNormalisesAndConverts) {
  TempDir dir;
  struct Case {
    const char* level;
    int cpus;
    int64_t bw;
    const char* output;
    const char* want_level;
    int want_cpus;
    int64_t want_bw;
  };
  const Case cases[] = {
      {"Trace", 2, 100, "", "Trace", 2, 13107200},
      {"LOUD", 8, 1, "\"Loglevel\" not correct,set INFO default\n", "INFO", 8, 131072},
      {"", 1, 0,
       "\"Loglevel\" not correct,set INFO default\n"
       "\"MaxCpus\" must greater than 1, set 8 default\n",
       "INFO", 8, 0},
  };
  for (const Case& c : cases) {
    Cfg cfg;
    cfg.Server = {dir.Join("x/log"), c.level, 0, c.cpus};
    cfg.Worker.MaxBandWidth = c.bw;
    std::ostringstream out;
    ASSERT_TRUE(cfg.CheckValid(out).ok()) << c.level;
    EXPECT_EQ(out.str(), c.output) << c.level;
    EXPECT_EQ(cfg.Server.LogLevel, c.want_level);
    EXPECT_EQ(cfg.Server.MaxCpus, c.want_cpus);
    EXPECT_EQ(cfg.Worker.MaxBandWidth, c.want_bw);
  }
  struct stat st {};
  EXPECT_EQ(::stat(dir.Join("x/log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(WorkerCfgTest, CheckValidRefusesAnUnusableLogPath) {
  TempDir dir;
  const std::string file = dir.Write("file", "x");
  const std::string dangling = dir.Join("dangling");
  ASSERT_EQ(::symlink(dir.Join("nowhere/x").c_str(), dangling.c_str()), 0);
  struct Case {
    std::string path;
    std::string output;
  };
  const Case cases[] = {
      {file + "/log", "\"LogPath\" not correct, err: stat " + file + "/log: not a directory\n"},
      {file, "\"LogPath\" not correct, err: " + file + " is not a directory\n"},
      {dangling,
       "\"LogPath\" not exit, create failed: mkdir " + dangling + ": not a directory\n"},
  };
  for (const Case& c : cases) {
    Cfg cfg;
    cfg.Server = {c.path, "LOUD", 0, 1};
    cfg.Worker.MaxBandWidth = 1;
    std::ostringstream out;
    const Status st = cfg.CheckValid(out);
    EXPECT_FALSE(st.ok()) << c.path;
    EXPECT_NE(c.output.find(st.message()), std::string::npos) << st.message();
    // The check goes on after the refusal: everything else is still printed.
    EXPECT_EQ(out.str(), c.output +
                             "\"Loglevel\" not correct,set INFO default\n"
                             "\"MaxCpus\" must greater than 1, set 8 default\n")
        << c.path;
    EXPECT_EQ(cfg.Server.LogLevel, "INFO");
    EXPECT_EQ(cfg.Worker.MaxBandWidth, 131072);
  }
}

// The worker's key file: refused when it could decrypt no task, with the key
// and the file named; accepted with a warning when others may read it.
TEST(WorkerCfgTest, PrivateKeyFileChecks) {
  TempDir dir;
  const std::string key =
      dir.Write("key.pem", ReadFile(TARN_SOURCE_DIR "/examples/demo/worker_key.pem").value());
  const std::string open_key = dir.Write("open.pem", ReadFile(key).value());
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(open_key.c_str(), 0640), 0);
  const std::string garbage =
      dir.Write("garbage.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  const std::string pub =
      dir.Write("pub.pem", ReadFile(TARN_SOURCE_DIR "/examples/demo/worker_key.pub.pem").value());
  ASSERT_EQ(::chmod(garbage.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(pub.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;   // "" = accepted
    std::string output;  // everything printed
  };
  const Case cases[] = {
      {key, "", ""},
      {open_key, "",
       "WARNING: \"PrivateKeyFile\" " + open_key +
           " is open to group or others (mode 0640): make it owned by the agent's user, mode "
           "0600\n"},
      {"", "\"PrivateKeyFile\" is empty: set it to the worker's PEM PKCS#8 RSA private key file",
       ""},
      {dir.Join("none.pem"),
       "\"PrivateKeyFile\" cannot be read: open " + dir.Join("none.pem") +
           ": no such file or directory",
       ""},
      {dir.path(),
       "\"PrivateKeyFile\" cannot be read: read " + dir.path() + ": is a directory", ""},
      {garbage, "\"PrivateKeyFile\" " + garbage + " does not hold a PEM PKCS#8 RSA private key: ",
       ""},
      {pub, "\"PrivateKeyFile\" " + pub + " does not hold a PEM PKCS#8 RSA private key: ", ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    const Status st = CheckPrivateKeyFile(c.path, out);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.path << ": " << st.message();
    } else {
      EXPECT_EQ(std::string(st.message()).substr(0, c.error.size()), c.error) << c.path;
    }
    EXPECT_EQ(out.str(), c.output) << c.path;
  }
}

}  // namespace
}  // namespace tarn::mig_worker
