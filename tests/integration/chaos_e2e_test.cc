// The whole migration under faults, with real processes: control_plane_emulator,
// one master (no worker inside), two worker processes, lum_emulator and an HTTP
// source_emulator. While a URL-list job and a LUM-source job of a few hundred
// objects (mixed sizes, several in parts) run, the test in turn kills a worker
// during a multipart upload and starts it again, kills the master and starts it
// again, takes the control plane away for longer than an update interval, and
// makes LUM answer 503 and drop connections in bursts; one source object is
// replaced between two of its reads. Afterwards every listed object is in LUM
// byte for byte or in the failed-object list the control plane received, with
// a reason; both jobs end with their dispatch done; and no log file holds any
// of the run's credentials.
//
// Single-threaded test body; the processes run on their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <fstream>
#include <thread>

#include "migration_fixture.h"

namespace tarn::testing {
namespace {

// Objects read from the HTTP source are sent at about this rate each, so that
// there is always work in flight when a fault comes.
constexpr int kSourceRate = 256 * 1024;

class ChaosE2ETest : public MigrationFixture {
 protected:
  void TearDown() override {
    for (auto& w : workers_) {
      if (w && w->Wait(0ms) == -1) w->Signal(SIGKILL);
    }
    workers_.clear();
    MigrationFixture::TearDown();
  }

  // The master, on the same RPC port every time it starts.
  void StartMaster() {
    AgentRole role;
    role.mixWorker = false;
    role.rpcPort = rpcPort_;
    role.taskExpireSeconds = 10;  // a killed worker's tasks come back soon
    role.dispatchRetries = 3;
    WriteText(confDir_ + "/agent.conf", AgentConf(role, confDir_));
    agent_ = std::make_unique<Subprocess>(std::vector<std::string>{kAgent, "-c", confDir_}, confDir_);
  }

  // Worker i (a fresh process in the same directory when it ran before).
  void StartWorker(size_t i) {
    const std::string home = dir_ + "/worker" + std::to_string(i);
    std::filesystem::create_directories(home);
    AgentRole role;
    role.type = "worker";
    role.mixWorker = false;
    role.rpcPort = rpcPort_;
    role.workerConcurrency = 4;
    WriteText(home + "/agent.conf", AgentConf(role, home));
    if (workers_.size() <= i) workers_.resize(i + 1);
    workers_[i] = std::make_unique<Subprocess>(std::vector<std::string>{kAgent, "-c", home}, home);
  }

  // Whether something accepts connections on the master's RPC port.
  bool MasterListening() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(rpcPort_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
  }

  static void Kill(Subprocess& p) {
    p.Signal(SIGKILL);
    p.Wait(10s);
    ASSERT_TRUE(p.signaled());
  }

  bool LumFaults(const std::string& query) {
    httplib::Client c("127.0.0.1", lum_->port());
    auto r = c.Post(("/_emulator/faults?" + query).c_str(), "", "text/plain");
    return r && r->status == 200;
  }

  // A multipart upload has parts at LUM and is not complete yet.
  bool UploadInProgress() const {
    std::error_code ec;
    for (const auto& d : std::filesystem::directory_iterator(lum_->dataDir() + "/uploads", ec)) {
      if (!std::filesystem::is_empty(d.path(), ec)) return true;
    }
    return false;
  }

  int64_t Reported(const std::vector<const Job*>& jobs) {
    const json st = Status();
    int64_t n = 0;
    for (const Job* j : jobs) {
      const json s = JobOf(st, j->id);
      n += s.value("finishedCount", 0) + s.value("failedCount", 0);
    }
    return n;
  }

  // Every regular file under dir.
  static std::vector<std::filesystem::path> FilesUnder(const std::string& dir) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    return out;
  }

  int rpcPort_ = FreePort();
  std::vector<std::unique_ptr<Subprocess>> workers_;
};

TEST_F(ChaosE2ETest, EveryObjectArrivesOrIsReportedThroughKillsOutagesAndStoreFaults) {
  const std::string rate = "~rate=" + std::to_string(kSourceRate) + "/";
  Job url{"job-url", 40, {}};
  for (int i = 0; i < 160; ++i) {
    const std::string file = Sprintf("u-%03d.bin", i);
    const int64_t size = i % 40 == 7 ? 2 * kBlockSize + 4099 * i : 1 + (i * 7919) % 60000;
    std::string data = Payload(size, static_cast<uint32_t>(i));
    WriteText(srcRoot_ + "/" + file, data);
    // The probe sees the first version, the part reads after it the second:
    // the worker must notice, and whatever it reports must be one whole
    // version. (An object small enough for one PUT is read by its probe
    // alone, so the replaced one is one that goes in parts.)
    constexpr int replaced = 47;
    static_assert(replaced % 40 == 7);
    const std::string path = i == replaced ? "~change-after=1/" + file : rate + file;
    if (i == replaced) {
      for (auto& c : data) c = static_cast<char>(~c);  // what the source serves from then on
    }
    // The object is named by the last segment of its URL's path.
    const std::string line = SrcURL(path) + " STANDARD " + std::to_string(size);
    url.Add(line, "from-url/" + file, std::move(data));
  }
  Job lumJob{"job-lum", 40, {}};
  for (int i = 0; i < 120; ++i) {
    const std::string name = "photos/" + std::to_string(2020 + i % 4) + Sprintf("/img %03d.jpg", i);
    const int64_t size = i % 40 == 11 ? kBlockSize + 70001 * (i + 1) : 1 + (i * 4099) % 40000;
    std::string data = Payload(size, static_cast<uint32_t>(1000 + i));
    ASSERT_NO_FATAL_FAILURE(PutLumSource(name, data));
    const std::string line = ListEscape(name) + " STANDARD " + std::to_string(data.size());
    lumJob.Add(line, "from-lum/" + name, std::move(data));
  }
  const std::vector<const Job*> jobs = {&url, &lumJob};
  const int64_t total = static_cast<int64_t>(url.objects.size() + lumJob.objects.size());
  std::map<std::string, json> members = {
      {url.id, {{"srcProvider", "HTTP"}, {"urlList", source_->baseURL() + "/"}, {"dstPrefix", "from-url"}}},
      {lumJob.id,
       {{"srcProvider", "LUM"}, {"srcBucket", "src"}, {"srcEndpoint", lum_->endpoint()},
        {"srcRegion", "bj"}, {"srcAk", kLumAk}, {"srcSk", kLumSk}, {"dstPrefix", "from-lum"}}},
  };
  ASSERT_TRUE(LumFaults("delay-ms=20"));  // LUM's own objects are not read at once either
  ASSERT_NO_FATAL_FAILURE(StartControlPlane({url, lumJob}, members));
  StartMaster();
  // A worker that cannot reach its master at start ends; later it reconnects.
  ASSERT_TRUE(WaitUntil([&] { return MasterListening(); }, 30s)) << Logs();
  StartWorker(0);
  StartWorker(1);

  {
    SCOPED_TRACE("a worker killed during a multipart upload");
    ASSERT_TRUE(WaitUntil([&] { return UploadInProgress(); }, 60s)) << Logs();
    ASSERT_NO_FATAL_FAILURE(Kill(*workers_[0]));
    StartWorker(0);
  }
  {
    SCOPED_TRACE("the master killed once progress is reported");
    ASSERT_TRUE(WaitUntil([&] { return Reported(jobs) >= total / 5; }, 90s)) << Logs();
    ASSERT_NO_FATAL_FAILURE(Kill(*agent_));
    StartMaster();
  }
  {
    SCOPED_TRACE("the control plane away for longer than an update interval");
    ASSERT_TRUE(WaitUntil([&] { return Reported(jobs) >= total / 3; }, 90s)) << Logs();
    ASSERT_TRUE(Admin("/admin/unreachable?seconds=14"));
    // Meanwhile LUM fails and drops in bursts.
    ASSERT_TRUE(LumFaults("fail-next=25&fail-status=503"));
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(LumFaults("drop-next=12"));
    ASSERT_TRUE(WaitUntil([&] { return !Status().empty(); }, 30s));
  }

  json st;
  const bool finished = WaitForJobs(jobs, 300s, st);
  ASSERT_TRUE(finished) << st.dump(1) << Logs();

  for (const Job* j : jobs) {
    SCOPED_TRACE(j->id);
    const json s = JobOf(st, j->id);
    EXPECT_TRUE(s.value("dispatchDone", false));
    EXPECT_EQ(s.value("finishedCount", 0) + s.value("failedCount", 0),
              static_cast<int64_t>(j->objects.size()));
    // Every failure counted is in the list, with its reason.
    std::map<std::string, std::string> failed;
    for (const auto& f : s["failedObjects"]) failed[f.value("objectName", "")] = f.value("errInfo", "");
    EXPECT_EQ(static_cast<int64_t>(failed.size()), s.value("failedCount", -1)) << s["failedObjects"].dump();
    for (const auto& [name, text] : failed) EXPECT_FALSE(text.empty()) << name;
    for (const auto& o : j->objects) {
      if (failed.count(o.dstKey.substr(o.dstKey.find('/') + 1)) != 0) continue;
      const std::string got = GetDst(o.dstKey);
      EXPECT_TRUE(got == o.data) << o.dstKey << ": " << got.substr(0, 60) << " (" << got.size()
                                 << " bytes, want " << o.data.size() << ")";
    }
  }

  // No credential of the run in any log line of any process.
  std::vector<std::string> secrets = {kAgentSk, kLumSk, kSecurityToken};
  // Every agent token the control plane handed out (one per master start).
  ASSERT_GE(st["issuedTokens"].size(), 2u) << st.dump();
  for (const auto& t : st["issuedTokens"]) secrets.push_back(t.get<std::string>());
  // The query of a list slice's URL (which signs it at a real control plane).
  secrets.push_back(".txt?expires=");
  {
    // A line of the workers' private key.
    std::ifstream key(TARN_DEMO_PRIVATE_KEY);
    std::string line;
    std::getline(key, line);
    std::getline(key, line);
    ASSERT_GT(line.size(), 40u);
    secrets.push_back(line);
  }
  std::vector<std::filesystem::path> logs = FilesUnder(confDir_ + "/log");
  for (size_t i = 0; i < workers_.size(); ++i) {
    for (auto& p : FilesUnder(dir_ + "/worker" + std::to_string(i) + "/log")) logs.push_back(p);
  }
  ASSERT_GE(logs.size(), 6u);
  for (const auto& path : logs) {
    const std::string text = ReadText(path.string());
    for (const std::string& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << path << " holds a credential";
    }
  }

  for (auto& w : workers_) w->Signal(SIGTERM);
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(30s), 1) << Logs();
}

}  // namespace
}  // namespace tarn::testing
