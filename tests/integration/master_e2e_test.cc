// The whole migration on one machine: control_plane_emulator hands out jobs,
// one tarn-agent (master with an in-process worker) turns their list slices
// into transfers from source_emulator (HTTP URL lists) and from a LUM bucket
// into lum_emulator, and reports progress back. A job is removed while it
// runs, the agent's token is expired, and the agent is killed and started
// again midway; every object must still end in LUM or among the reported failures.
//
// Single-threaded test body; the processes run on their own.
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

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "control_plane_emulator/launcher.h"
#include "lum_emulator/launcher.h"
#include "source_emulator/launcher.h"
#include "subprocess.h"
#include "utils/fmt.h"

namespace tarn::testing {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kAgent = TARN_AGENT_PATH;
constexpr const char* kAgentAk = "e2e-agent-ak";
constexpr const char* kAgentSk = "e2e-agent-sk-0123456789";
constexpr const char* kLumAk = "e2e-lum-ak";
constexpr const char* kLumSk = "e2e-lum-sk-0123456789";
constexpr int64_t kBlockSize = 1 << 20;

std::string Payload(int64_t size, uint32_t seed) {
  std::string s(static_cast<size_t>(size), '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Percent-escapes every byte of a path except unreserved characters and "/".
std::string PathEscape(const std::string& s) {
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
std::string ListEscape(const std::string& s) {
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

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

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

class MasterE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("master_e2e");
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
    if (!HasFailure()) std::filesystem::remove_all(dir_, ec);  // kept for a look after a failure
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
      rec["dstStorageClass"] = "STANDARD";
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

  // Writes agent.conf with a fresh RPC port and starts tarn-agent.
  void StartAgent() {
    WriteText(confDir_ + "/agent.conf",
              std::string("[Account]\nAccessKeyID = ") + kAgentAk + "\nSecretAccessKey = " + kAgentSk +
                  "\n[Log]\nLogPath = " + confDir_ + "/log\nLogLevel = INFO\nLogSave = 3\n"
                  "[Server]\nHost = " + cp_->endpoint() + "\nPath = /v1/agent\n"
                  "[Agent]\nType = agent\nMixWoker = true\nMaxCpus = 2\nRPCServerListenPort = " +
                  std::to_string(FreePort()) +
                  "\nDispatchConcurrency = 4\nLocalBufferTaskSize = 100\nOnlineTaskMaxNum = 1000\n"
                  "TaskExpireTime = 60\nDispatchMaxRetryTimes = 1\nSecurityToken = e2e-token\n"
                  "DataPath = " + dataPath() + "\nSrcInternalEndpoint =\nDstInternalEndpoint =\n"
                  "ConfAutoLoadInterval = 0\n"
                  "[Worker]\nAgentServer = 127.0.0.1\nHTTPConnectTimeout = 2000\n"
                  "ShutdownTimeout = 5\nRenewTaskInterval = 5\nRPCRequestInterval = 20\n"
                  "RPCFreeRequestInterval = 100\nMaxConcurrency = 8\nMaxBandWidth = 1000000\n"
                  "RPCRequestMaxTasks = 16\nMigrateMaxRetryTimes = 2\nMultiMaxConcurrency = 2\n"
                  "BlockSize = " + std::to_string(kBlockSize) +
                  "\nPrivateKeyFile = " + TARN_DEMO_PRIVATE_KEY +
                  "\n[FlowControl]\nQPS = 100000\nBandWidth = 100000\nFlowControlInterval = 60\n");
    agent_ = std::make_unique<Subprocess>(std::vector<std::string>{kAgent, "-c", confDir_}, confDir_);
  }

  std::string dataPath() const { return confDir_ + "/data"; }

  json Status() {
    auto r = cpHttp_->Get("/status");
    if (!r || r->status != 200) return json::object();
    return json::parse(r->body, nullptr, /*allow_exceptions=*/false);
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

// Four jobs on one agent: a URL-list job and a LUM-to-LUM job of three
// slices each, a job with a missing and an unusable URL, and a job removed
// while its list is being read. Midway its token expires, then the agent is
// killed and started again.
TEST_F(MasterE2ETest, JobsCompleteThroughKillRestartTokenExpiryAndRemoval) {
  Job url{"job-url", 10, {}};
  for (int i = 0; i < 30; ++i) {
    const std::string name = Sprintf("u-%02d.bin", i);
    std::string data = Payload(1 + (i * 7919) % 40000, static_cast<uint32_t>(i));
    WriteText(srcRoot_ + "/" + name, data);
    const std::string line = SrcURL(name) + " STANDARD " + std::to_string(data.size());
    url.Add(line, "from-url/" + name, std::move(data));
  }
  Job lumJob{"job-lum", 10, {}};
  for (int i = 0; i < 30; ++i) {
    const std::string name = "photos/" + std::to_string(2020 + i % 3) + Sprintf("/img %02d.jpg", i);
    // One object above the block size goes in parts.
    std::string data = Payload(i == 13 ? kBlockSize + 123457 : 1 + (i * 4099) % 30000,
                               static_cast<uint32_t>(100 + i));
    ASSERT_NO_FATAL_FAILURE(PutLumSource(name, data));
    const std::string line = ListEscape(name) + " STANDARD " + std::to_string(data.size());
    lumJob.Add(line, "from-lum/" + name, std::move(data));
  }
  Job fail{"job-fail", 10, {}};
  for (int i = 0; i < 3; ++i) {
    const std::string name = Sprintf("f-%d.bin", i);
    std::string data = Payload(100 + i, static_cast<uint32_t>(200 + i));
    WriteText(srcRoot_ + "/" + name, data);
    const std::string line = SrcURL(name) + " STANDARD " + std::to_string(data.size());
    fail.Add(line, "from-fail/" + name, std::move(data));
  }
  fail.Add(SrcURL("f-missing.bin") + " STANDARD 5", "", "");  // the source answers 404
  fail.Add(SrcURL("dir/") + " STANDARD 6", "", "");           // names no object
  // Larger than the agent's buffer, so its list file stays while it is read.
  Job removed{"job-removed", 1000, {}};
  for (int i = 0; i < 300; ++i) removed.Add(SrcURL(Sprintf("r-%03d.bin", i)) + " STANDARD 1", "", "");

  auto With = [](json base, const json& more) {
    base.update(more);
    return base;
  };
  const json httpJob = {{"srcProvider", "HTTP"}, {"urlList", source_->baseURL() + "/"}};
  std::map<std::string, json> members = {
      {url.id, With(httpJob, {{"dstPrefix", "from-url"}, {"agentNamesSliceFile", true}})},
      {lumJob.id,
       {{"srcProvider", "LUM"}, {"srcBucket", "src"}, {"srcEndpoint", lum_->endpoint()},
        {"srcRegion", "bj"}, {"srcAk", kLumAk}, {"srcSk", kLumSk}, {"dstPrefix", "from-lum"}}},
      {fail.id, With(httpJob, {{"dstPrefix", "from-fail"}})},
      {removed.id, With(httpJob, {{"dstPrefix", "from-removed"}})},
  };
  ASSERT_NO_FATAL_FAILURE(StartControlPlane({url, lumJob, fail, removed}, members));
  ASSERT_NO_FATAL_FAILURE(StartAgent());

  // A removed job loses its local list file.
  {
    SCOPED_TRACE("removed job");
    ASSERT_TRUE(WaitUntil([&] { return !DataFiles(removed.id).empty(); }, 30s)) << Logs();
    ASSERT_TRUE(Admin("/admin/remove-job?taskId=" + removed.id));
    EXPECT_TRUE(WaitUntil([&] { return DataFiles(removed.id).empty(); }, 30s))
        << ::testing::PrintToString(DataFiles(removed.id)) << Logs();
  }

  // SIGKILL once the URL job has reported progress; what it reported as done
  // must not be transferred again by the next run.
  json atKill;
  size_t lumLogAtKill = 0;
  {
    SCOPED_TRACE("kill");
    ASSERT_TRUE(WaitUntil(
        [&] {
          atKill = JobOf(Status(), url.id);
          return atKill.value("finishedCount", 0) > 0 &&
                 (atKill.value("offset", 0) > 0 || atKill.value("currentSlice", 0) > 0);
        },
        60s))
        << atKill.dump() << Logs();
    agent_->Signal(SIGKILL);
    agent_->Wait(10s);
    ASSERT_TRUE(agent_->signaled());
    atKill = JobOf(Status(), url.id);  // nothing can change it now
    lumLogAtKill = LumLogSize();
  }
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_TRUE(WaitUntil([&] { return Status().value("initializations", 0) >= 2; }, 30s)) << Logs();

  // A token expiry right after the restart makes the agent initialize again;
  // the records made afresh must report where they resume, not offset 0 with
  // the carried-over counts (which would hand the slice out again).
  {
    SCOPED_TRACE("token expiry");
    ASSERT_TRUE(Admin("/admin/expire-token"));
    ASSERT_TRUE(WaitUntil([&] { return Status().value("initializations", 0) >= 3; }, 40s)) << Logs();
  }

  json st;
  const bool done = WaitUntil(
      [&] {
        st = Status();
        for (const Job* j : {&url, &lumJob, &fail}) {
          const json s = JobOf(st, j->id);
          if (!s.value("dispatchDone", false)) return false;
          if (s.value("finishedCount", 0) + s.value("failedCount", 0) <
              static_cast<int64_t>(j->objects.size()))
            return false;
        }
        return true;
      },
      240s);
  ASSERT_TRUE(done) << st.dump(1) << Logs();

  for (const Job* j : {&url, &lumJob}) {
    SCOPED_TRACE(j->id);
    const json s = JobOf(st, j->id);
    EXPECT_EQ(s.value("totalCount", -1), 30);
    EXPECT_EQ(s.value("finishedCount", -1), 30);
    EXPECT_EQ(s.value("failedCount", -1), 0);
    EXPECT_EQ(s.value("totalBytes", int64_t{-1}), j->Bytes());
    EXPECT_EQ(s.value("currentSlice", -1), 2);
    // The last report counts the whole last slice.
    EXPECT_EQ(s.value("offset", int64_t{-1}), j->objects.back().lineEnd);
    EXPECT_TRUE(s["failedObjects"].empty()) << s["failedObjects"].dump();
    for (const auto& o : j->objects) {
      const std::string got = GetDst(o.dstKey);
      EXPECT_TRUE(got == o.data) << o.dstKey << ": " << got.substr(0, 80) << " (" << got.size()
                                 << " bytes, want " << o.data.size() << ")";
    }
  }

  // Resumed from the reported offset: the next run put nothing of the
  // finished prefix again.
  {
    SCOPED_TRACE("resume " + atKill.dump());
    const int64_t slice = atKill.value("currentSlice", 0), offset = atKill.value("offset", 0);
    int prefix = 0;
    for (const auto& o : url.objects) {
      if (o.slice < slice || (o.slice == slice && o.lineEnd <= offset)) {
        ++prefix;
        EXPECT_EQ(PutCount(o.dstKey, lumLogAtKill), 0) << o.dstKey;
      }
    }
    EXPECT_GT(prefix, 0);
  }

  {
    SCOPED_TRACE("failures");
    const json s = JobOf(st, fail.id);
    EXPECT_EQ(s.value("totalCount", -1), 5);
    EXPECT_EQ(s.value("finishedCount", -1), 3);
    EXPECT_EQ(s.value("failedCount", -1), 2);
    std::map<std::string, std::string> failed;
    for (const auto& f : s["failedObjects"]) failed[f.value("objectName", "")] = f.value("errInfo", "");
    ASSERT_EQ(failed.size(), 2u) << s["failedObjects"].dump();
    ASSERT_EQ(failed.count("f-missing.bin"), 1u) << s["failedObjects"].dump();
    EXPECT_EQ(failed["f-missing.bin"], "source object: f-missing.bin not exits");
    for (const auto& [name, text] : failed) EXPECT_FALSE(text.empty()) << name;
    for (const auto& o : fail.objects) {
      if (!o.dstKey.empty()) {
        EXPECT_TRUE(GetDst(o.dstKey) == o.data) << o.dstKey;
      }
    }
  }

  const json removedStatus = JobOf(st, removed.id);
  EXPECT_TRUE(removedStatus.value("removed", false));
  EXPECT_GE(st.value("initializations", 0), 3);

  // A clean stop tells the control plane.
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(30s), 1) << Logs();
  EXPECT_TRUE(Status().value("quitCalled", false));
  EXPECT_TRUE(DataFiles("").empty()) << ::testing::PrintToString(DataFiles(""));
}

}  // namespace
}  // namespace tarn::testing
