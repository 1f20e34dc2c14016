// What the end-to-end migration tests share: deterministic payloads, the
// escaping of object names in paths and list lines, jobs of list lines with
// where each must arrive, and a fixture that runs lum_emulator, an HTTP
// source_emulator, control_plane_emulator and one tarn-agent (master with an
// in-process worker) on 127.0.0.1.
//
// Single-threaded test bodies; the processes run on their own.
#ifndef TARN_TESTS_INTEGRATION_MIGRATION_FIXTURE_H_
#define TARN_TESTS_INTEGRATION_MIGRATION_FIXTURE_H_

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "control_plane_emulator/launcher.h"
#include "lum_emulator/launcher.h"
#include "source_emulator/launcher.h"
#include "../support/free_port.h"
#include "subprocess.h"
#include "utils/fmt.h"

namespace tarn::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kAgent = TARN_AGENT_PATH;
constexpr const char* kAgentAk = "e2e-agent-ak";
constexpr const char* kAgentSk = "e2e-agent-sk-0123456789";
constexpr const char* kLumAk = "e2e-lum-ak";
constexpr const char* kLumSk = "e2e-lum-sk-0123456789";
constexpr const char* kSecurityToken = "e2e-worker-token-5f1c9a-7d3e08b64a21c9f5";
constexpr int64_t kBlockSize = 1 << 20;

inline std::string Payload(int64_t size, uint32_t seed) {
  std::string s(static_cast<size_t>(size), '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Percent-escapes every byte of a path except unreserved characters and "/".
inline std::string PathEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The escaping of object names in list lines: space as "+", "/" as "%2F".
inline std::string ListEscape(const std::string& s) {
  std::string out;
  for (char c : PathEscape(s)) {
    if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  size_t pos = 0;
  while ((pos = out.find("%20", pos)) != std::string::npos) out.replace(pos, 3, "+");
  return out;
}

inline int FreePort() { return testsupport::FreeLoopbackPort(); }

// One object of a job: its list line, where the line ends in its slice, and
// where it must arrive.
struct Object {
  std::string line;
  int64_t slice = 0;
  int64_t lineEnd = 0;  // byte offset after the line within its slice
  std::string dstKey;   // "" = must not arrive (reported failed)
  std::string data;
};

struct Job {
  std::string id;
  int64_t sliceLines = 0;
  std::vector<Object> objects;

  void Add(std::string line, std::string dstKey, std::string data) {
    Object o{std::move(line), 0, 0, std::move(dstKey), std::move(data)};
    const int64_t n = static_cast<int64_t>(objects.size());
    o.slice = n / sliceLines;
    const int64_t prev = n % sliceLines == 0 ? 0 : objects.back().lineEnd;
    o.lineEnd = prev + static_cast<int64_t>(o.line.size()) + 1;
    objects.push_back(std::move(o));
  }
  json Lines() const {
    json lines = json::array();
    for (const auto& o : objects) lines.push_back(o.line);
    return lines;
  }
  int64_t Bytes() const {
    int64_t n = 0;
    for (const auto& o : objects)
      if (!o.dstKey.empty()) n += static_cast<int64_t>(o.data.size());
    return n;
  }
};

class MigrationFixture : public ::testing::Test {
 protected:
  // A fresh directory named after the test, an HTTP source serving srcRoot_
  // and a LUM with the buckets "src" and "dst".
  void SetUp() override {
    dir_ = MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    srcRoot_ = dir_ + "/src";
    confDir_ = dir_ + "/agent";
    std::filesystem::create_directories(srcRoot_);
    std::filesystem::create_directories(confDir_);
    std::string err;
    source_ = source_emulator::SourceEmulatorProcess::Start(srcRoot_, {"--threads=16"}, &err);
    ASSERT_NE(source_, nullptr) << err;
    lumLog_ = dir_ + "/lum-access.log";
    lum_ = lum_emulator::LumEmulatorProcess::Start(
        {std::string("--credentials=") + kLumAk + ":" + kLumSk, "--bucket=src", "--bucket=dst",
         "--allow-anonymous", "--threads=32", "--access-log=" + lumLog_},
        &err);
    ASSERT_NE(lum_, nullptr) << err;
    lumHttp_ = std::make_unique<httplib::Client>("127.0.0.1", lum_->port());
    lumHttp_->set_read_timeout(10, 0);
  }

  void TearDown() override {
    if (agent_ && agent_->Wait(0ms) == -1 && !agent_->signaled()) {
      agent_->Signal(SIGTERM);
      agent_->Wait(30s);
    }
    agent_.reset();
    cp_.reset();
    source_.reset();
    std::error_code ec;
    if (!HasFailure() && !getenv("TARN_KEEP_TEST_DIR")) std::filesystem::remove_all(dir_, ec);  // kept for a look after a failure
  }

  std::string SrcURL(const std::string& name) const { return source_->baseURL() + "/" + name; }

  void PutLumSource(const std::string& key, const std::string& data) {
    auto r = lumHttp_->Put(("/src/" + PathEscape(key)).c_str(), data, "application/octet-stream");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    ASSERT_EQ(r->status, 200) << r->body;
  }

  // The object as LUM serves it, or a text saying why there is none.
  std::string GetDst(const std::string& key) {
    auto r = lumHttp_->Get(("/dst/" + PathEscape(key)).c_str());
    if (!r) return "<no answer: " + httplib::to_string(r.error()) + ">";
    if (r->status != 200) return "<HTTP " + std::to_string(r->status) + ">";
    return r->body;
  }

  size_t LumLogSize() const { return ReadText(lumLog_).size(); }

  // Puts of exactly this destination key that LUM accepted, logged from
  // byte `from` of its access log on.
  int PutCount(const std::string& key, size_t from) const {
    const std::string want = " PUT /dst/" + PathEscape(key) + " 200 ";
    const std::string text = ReadText(lumLog_);
    std::istringstream in(from < text.size() ? text.substr(from) : std::string());
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if ((line + " ").find(want) != std::string::npos) ++n;
    return n;
  }

  void StartControlPlane(const std::vector<Job>& jobs, const std::map<std::string, json>& members) {
    json list = json::array();
    for (const auto& j : jobs) {
      json rec = members.at(j.id);
      rec["taskId"] = j.id;
      rec["name"] = "job " + j.id;
      rec["runningStatus"] = 2;
      rec["dstBucket"] = "dst";
      rec["dstEndpoint"] = lum_->endpoint();
      rec["dstRegion"] = "bj";
      if (!rec.contains("dstStorageClass")) rec["dstStorageClass"] = "STANDARD";
      rec["dstBucketStorageClass"] = "STANDARD";
      rec["dailyStartTime"] = 0;
      rec["dailyEndTime"] = 1440;
      rec["dstAk"] = kLumAk;
      rec["dstSk"] = kLumSk;
      rec["sliceLines"] = j.sliceLines;
      rec["objectLines"] = j.Lines();
      list.push_back(rec);
    }
    WriteText(dir_ + "/jobs.json", json{{"jobs", list}}.dump(2));
    std::string err;
    cp_ = control_plane_emulator::ControlPlaneEmulatorProcess::Start(
        {"--jobs=" + dir_ + "/jobs.json", std::string("--public-key=") + TARN_DEMO_PUBLIC_KEY,
         std::string("--credentials=") + kAgentAk + ":" + kAgentSk},
        &err);
    ASSERT_NE(cp_, nullptr) << err;
    cpHttp_ = std::make_unique<httplib::Client>("127.0.0.1", cp_->port());
    cpHttp_->set_read_timeout(10, 0);
  }

  // How a tarn-agent process of a test runs.
  struct AgentRole {
    std::string type = "agent";  // "agent" (the master) or "worker"
    bool mixWorker = true;       // a master with a worker inside
    int rpcPort = 0;             // the master's RPC port; 0: a fresh one
    int taskExpireSeconds = 60;
    int renewSeconds = 5;  // the worker's RenewTaskInterval
    int dispatchRetries = 1;
    int workerConcurrency = 8;
  };

  // agent.conf for a process whose LogPath and DataPath lie under home.
  std::string AgentConf(const AgentRole& role, const std::string& home) const {
    return std::string("[Account]\nAccessKeyID = ") + kAgentAk + "\nSecretAccessKey = " + kAgentSk +
           "\n[Log]\nLogPath = " + home + "/log\nLogLevel = INFO\nLogSave = 3\n"
           "[Server]\nHost = " + cp_->baseURL() + "\nPath = /v1/agent\n"
           "[Agent]\nType = " + role.type + "\nMixWoker = " + (role.mixWorker ? "true" : "false") +
           "\nMaxCpus = 2\nRPCServerListenPort = " +
           std::to_string(role.rpcPort != 0 ? role.rpcPort : FreePort()) +
           "\nDispatchConcurrency = 4\nLocalBufferTaskSize = 100\nOnlineTaskMaxNum = 1000\n"
           "TaskExpireTime = " + std::to_string(role.taskExpireSeconds) +
           "\nDispatchMaxRetryTimes = " + std::to_string(role.dispatchRetries) +
           "\nSecurityToken = " + kSecurityToken + "\n"
           "DataPath = " + home + "/data\nSrcInternalEndpoint =\nDstInternalEndpoint =\n"
           "ConfAutoLoadInterval = 0\n"
           "[Worker]\nAgentServer = 127.0.0.1\nHTTPConnectTimeout = 2000\n"
           "ShutdownTimeout = 5\nRenewTaskInterval = " + std::to_string(role.renewSeconds) +
           "\nRPCRequestInterval = 20\n"
           "RPCFreeRequestInterval = 100\nMaxConcurrency = " + std::to_string(role.workerConcurrency) +
           "\nMaxBandWidth = 1000000\n"
           "RPCRequestMaxTasks = 16\nMigrateMaxRetryTimes = 2\nMultiMaxConcurrency = 2\n"
           "BlockSize = " + std::to_string(kBlockSize) +
           "\nPrivateKeyFile = " + TARN_DEMO_PRIVATE_KEY +
           "\n[FlowControl]\nQPS = 100000\nBandWidth = 100000\nFlowControlInterval = 60\n";
  }

  // Writes agent.conf with a fresh RPC port and starts tarn-agent.
  void StartAgent() { StartAgent(AgentRole{}); }
  void StartAgent(const AgentRole& role) {
    WriteText(confDir_ + "/agent.conf", AgentConf(role, confDir_));
    agent_ = std::make_unique<Subprocess>(std::vector<std::string>{kAgent, "-c", confDir_}, confDir_);
  }

  std::string dataPath() const { return confDir_ + "/data"; }

  json Status() {
    auto r = cpHttp_->Get("/status");
    if (!r || r->status != 200) return json::object();
    return json::parse(r->body, nullptr, /*allow_exceptions=*/false);
  }
  // Waits until every job's dispatch is done and each of its objects is
  // reported finished or failed; st is the last status seen.
  bool WaitForJobs(const std::vector<const Job*>& jobs, std::chrono::milliseconds timeout,
                   json& st) {
    return WaitUntil(
        [&] {
          st = Status();
          for (const Job* j : jobs) {
            const json s = JobOf(st, j->id);
            if (!s.value("dispatchDone", false)) return false;
            if (s.value("finishedCount", 0) + s.value("failedCount", 0) <
                static_cast<int64_t>(j->objects.size()))
              return false;
          }
          return true;
        },
        timeout);
  }
  static json JobOf(const json& st, const std::string& id) {
    if (st.contains("jobs"))
      for (const auto& j : st["jobs"])
        if (j.value("taskId", "") == id) return j;
    return json::object();
  }
  bool Admin(const std::string& path) {
    auto r = cpHttp_->Post(path.c_str(), "", "text/plain");
    return r && r->status == 200;
  }

  // Files of the data directory whose name holds text.
  std::vector<std::string> DataFiles(const std::string& text) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dataPath(), ec))
      if (e.path().filename().string().find(text) != std::string::npos)
        out.push_back(e.path().filename().string());
    return out;
  }

  std::string Logs() const {
    return "--- agent.log (tail) ---\n" + Tail(ReadText(confDir_ + "/log/agent.log")) +
           "\n--- agent.wf.log (tail) ---\n" + Tail(ReadText(confDir_ + "/log/agent.wf.log")) +
           "\n--- stdout ---\n" + (agent_ ? agent_->Stdout() : std::string());
  }
  static std::string Tail(const std::string& s) { return s.size() > 6000 ? s.substr(s.size() - 6000) : s; }

  std::string dir_, srcRoot_, confDir_, lumLog_;
  std::unique_ptr<source_emulator::SourceEmulatorProcess> source_;
  std::unique_ptr<lum_emulator::LumEmulatorProcess> lum_;
  std::unique_ptr<control_plane_emulator::ControlPlaneEmulatorProcess> cp_;
  std::unique_ptr<httplib::Client> lumHttp_, cpHttp_;
  std::unique_ptr<Subprocess> agent_;
};

}  // namespace tarn::testing

#endif  // TARN_TESTS_INTEGRATION_MIGRATION_FIXTURE_H_
