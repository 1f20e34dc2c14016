// The master's /metrics, /status and /status.json and a worker's /metrics,
// scraped while and after real jobs run (control_plane_emulator, tarn-agent,
// source_emulator, lum_emulator), and the status page rendered by headless
// Chromium.
#include <cstdio>
#include <map>
#include <regex>
#include <string>

#include "migration_fixture.h"

namespace tarn::testing {
namespace {

class StatusE2ETest : public MigrationFixture {
 protected:
  // Starts tarn-agent (master with its worker) on a known RPC port; `extra`
  // lines go into the named sections.
  void StartAgentWith(const std::map<std::string, std::string>& extra,
                      const std::string& flowControl = "", bool workerOnly = false) {
    rpcPort_ = FreePort();
    AgentRole role;
    role.rpcPort = rpcPort_;
    if (workerOnly) {
      role.type = "worker";
      role.mixWorker = false;
    }
    std::string conf = AgentConf(role, confDir_);
    for (const auto& [section, lines] : extra) {
      const std::string head = "[" + section + "]\n";
      const size_t at = conf.find(head);
      ASSERT_NE(at, std::string::npos) << section;
      conf.insert(at + head.size(), lines);
    }
    if (!flowControl.empty()) {
      const size_t at = conf.find("[FlowControl]\n");
      ASSERT_NE(at, std::string::npos);
      conf = conf.substr(0, at) + "[FlowControl]\n" + flowControl;
    }
    WriteText(confDir_ + "/agent.conf", conf);
    agent_ = std::make_unique<Subprocess>(std::vector<std::string>{kAgent, "-c", confDir_}, confDir_);
  }

  // GET on 127.0.0.1:port; status 0 when nothing answered.
  static std::pair<int, std::string> Get(int port, const std::string& path) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    auto r = c.Get(path.c_str());
    if (!r) return {0, ""};
    return {r->status, r->body};
  }

  json StatusJson() {
    auto [code, body] = Get(rpcPort_, "/status.json");
    if (code != 200) return json::object();
    return json::parse(body, nullptr, false);
  }

  static json JobIn(const json& doc, const std::string& id) {
    if (doc.contains("jobs"))
      for (const auto& j : doc["jobs"])
        if (j.value("id", "") == id) return j;
    return json::object();
  }

  int rpcPort_ = 0;
};

// The exposition as series text ("name{labels}") to value; comments skipped.
std::map<std::string, double> ParseExposition(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

// The value of a series, or -1 when it is missing (so that a missing series
// never equals an expected count).
double Value(const std::map<std::string, double>& m, const std::string& series) {
  auto it = m.find(series);
  return it == m.end() ? -1 : it->second;
}

TEST_F(StatusE2ETest, MetricsOfMasterAndWorkerMatchTheJobs) {
  Job http{"job-http", 10, {}};
  for (int i = 0; i < 24; ++i) {
    const std::string name = Sprintf("h-%02d.bin", i);
    std::string data = Payload(1 + (i * 7919) % 30000, static_cast<uint32_t>(i));
    WriteText(srcRoot_ + "/" + name, data);
    const std::string line = SrcURL(name) + " STANDARD " + std::to_string(data.size());
    http.Add(line, "h/" + name, std::move(data));
  }
  // Two objects the source does not have: failed for good.
  http.Add(SrcURL("missing-1.bin") + " STANDARD 5", "", "");
  http.Add(SrcURL("missing-2.bin") + " STANDARD 7", "", "");
  Job lum{"job-lum", 5, {}};
  for (int i = 0; i < 6; ++i) {
    const std::string name = Sprintf("l/%d.dat", i);
    // One object above the block size goes up in two parts.
    std::string data = Payload(i == 2 ? kBlockSize + 4321 : 100 + i * 1000, 50 + i);
    ASSERT_NO_FATAL_FAILURE(PutLumSource(name, data));
    const std::string line = ListEscape(name) + " STANDARD " + std::to_string(data.size());
    lum.Add(line, "m/" + name, std::move(data));
  }
  const int workerPort = FreePort();
  ASSERT_NO_FATAL_FAILURE(StartControlPlane(
      {http, lum},
      {{http.id, {{"srcProvider", "HTTP"}, {"urlList", source_->baseURL() + "/"}, {"dstPrefix", "h"}}},
       {lum.id,
        {{"srcProvider", "LUM"}, {"srcBucket", "src"}, {"srcEndpoint", lum_->endpoint()},
         {"srcRegion", "bj"}, {"srcAk", kLumAk}, {"srcSk", kLumSk}, {"dstPrefix", "m"}}}}));
  ASSERT_NO_FATAL_FAILURE(StartAgentWith(
      {{"Worker", "MetricsListenAddress = 127.0.0.1:" + std::to_string(workerPort) + "\n"}}));

  json st;
  ASSERT_TRUE(WaitForJobs({&http, &lum}, 90s, st)) << st.dump() << Logs();
  for (const auto& o : http.objects) {
    if (!o.dstKey.empty()) {
      ASSERT_EQ(GetDst(o.dstKey), o.data) << o.dstKey;
    }
  }

  auto [mcode, mtext] = Get(rpcPort_, "/metrics");
  ASSERT_EQ(mcode, 200) << mtext;
  const auto master = ParseExposition(mtext);
  auto [wcode, wtext] = Get(workerPort, "/metrics");
  ASSERT_EQ(wcode, 200) << wtext;
  const auto worker = ParseExposition(wtext);

  struct Want {
    const Job* job;
    const char* kind;
    int ok, failed;
  };
  for (const Want& w : {Want{&http, "HTTP", 24, 2}, Want{&lum, "LUM", 6, 0}}) {
    const std::string job = "{job=\"" + w.job->id + "\"}";
    EXPECT_EQ(Value(master, "tarn_job_objects_done_total" + job), w.ok) << mtext;
    EXPECT_EQ(Value(master, "tarn_job_bytes_done_total" + job), w.job->Bytes()) << mtext;
    // A job's counters all show from its first dispatched object on.
    EXPECT_EQ(Value(master, "tarn_job_objects_failed_total" + job), w.failed) << mtext;
    EXPECT_EQ(Value(master, "tarn_job_dispatch_done" + job), 1) << mtext;
    EXPECT_EQ(Value(master, "tarn_job_objects" + job),
              static_cast<double>(w.job->objects.size()))
        << mtext;
    const std::string okSeries = std::string("{source=\"") + w.kind + "\",result=\"LUM_OK\"}";
    EXPECT_EQ(Value(worker, "tarn_worker_objects_total" + okSeries), w.ok) << wtext;
    EXPECT_EQ(Value(worker, "tarn_worker_bytes_total" + okSeries), w.job->Bytes()) << wtext;
  }
  // The worker's failures, whatever their code, are the two missing objects.
  double workerFailed = 0;
  for (const auto& [series, v] : worker)
    if (series.starts_with("tarn_worker_objects_total{source=\"HTTP\"") &&
        series.find("LUM_OK") == std::string::npos)
      workerFailed += v;
  EXPECT_EQ(workerFailed, 2) << wtext;

  // Every task went out once (no retries configured) and came back.
  const int objects = static_cast<int>(http.objects.size() + lum.objects.size());
  EXPECT_EQ(Value(master, "tarn_master_tasks_handed_out_total"), objects) << mtext;
  EXPECT_EQ(Value(master, "tarn_master_tasks_completed_total"), 30) << mtext;
  EXPECT_EQ(Value(master, "tarn_master_tasks_failed_total"), 2) << mtext;
  EXPECT_EQ(Value(master, "tarn_master_tasks_queued{type=\"0\"}"), 0) << mtext;
  EXPECT_EQ(Value(master, "tarn_rpc_calls_total{method=\"TaskServer.NotifyTask\"}"), objects)
      << mtext;
  EXPECT_EQ(Value(master, "tarn_control_plane_calls_total{call=\"initialization\"}"), 1) << mtext;
  EXPECT_GE(Value(master, "tarn_control_plane_calls_total{call=\"update_task\"}"), 1) << mtext;
  // One task connection (the in-process worker) took every task.
  double perPeer = 0;
  for (const auto& [series, v] : master)
    if (series.starts_with("tarn_master_worker_tasks_total{peer=\"127.0.0.1:") &&
        series.ends_with("event=\"handed_out\"}"))
      perPeer += v;
  EXPECT_EQ(perPeer, objects) << mtext;

  EXPECT_EQ(Value(worker, "tarn_worker_part_uploads_total{result=\"ok\"}"), 2) << wtext;
  EXPECT_EQ(Value(worker, "tarn_worker_tasks_in_flight"), 0) << wtext;
  EXPECT_EQ(Value(worker, "tarn_worker_bandwidth_budget_bytes{state=\"in_use\"}"), 0) << wtext;
  for (const char* peer : {"source", "lum"}) {
    const std::string l = std::string("{peer=\"") + peer + "\"";
    const double count = Value(worker, "tarn_worker_request_seconds_count" + l + "}");
    EXPECT_GE(count, 1) << peer << "\n" << wtext;
    EXPECT_EQ(Value(worker, "tarn_worker_request_seconds_bucket" + l + ",le=\"+Inf\"}"), count);
  }

  // The status document says the same.
  const json doc = StatusJson();
  const json hj = JobIn(doc, http.id);
  EXPECT_EQ(hj.value("objectsDone", -1), 24) << doc.dump();
  EXPECT_EQ(hj.value("objectsFailed", -1), 2) << doc.dump();
  EXPECT_EQ(hj.value("bytesDone", -1), http.Bytes()) << doc.dump();
  EXPECT_EQ(hj.value("objectsTotal", -1), 26) << doc.dump();
  EXPECT_EQ(hj.value("secondsLeft", -1.0), 0.0) << doc.dump();
  EXPECT_TRUE(hj.value("dispatchDone", false)) << doc.dump();
  ASSERT_EQ(doc["workers"].size(), 1u) << doc.dump();
  EXPECT_EQ(doc["workers"][0].value("handedOut", -1), objects) << doc.dump();
  EXPECT_EQ(doc["pool"].value("capacity", -1), 1000) << doc.dump();
  EXPECT_EQ(doc["flowControl"].value("qps", -1), 100000) << doc.dump();
  // Nothing secret shows: neither the job's keys nor the worker token.
  for (const std::string& page : {doc.dump(), Get(rpcPort_, "/status").second, mtext, wtext}) {
    for (const char* secret : {kLumSk, kLumAk, kSecurityToken, kAgentSk})
      EXPECT_EQ(page.find(secret), std::string::npos) << secret;
  }
}

TEST_F(StatusE2ETest, PagesRefuseClientsOutsideTheAllowList) {
  ASSERT_NO_FATAL_FAILURE(StartControlPlane({}, {}));
  const int workerPort = FreePort();
  ASSERT_NO_FATAL_FAILURE(StartAgentWith(
      {{"Agent", "StatusAllowList = 10.0.0.0/8, fd00::/8\n"},
       {"Worker", "MetricsListenAddress = 127.0.0.1:" + std::to_string(workerPort) + "\n"}}));
  ASSERT_TRUE(WaitUntil([&] { return Get(rpcPort_, "/debug/rpc").first != 0; }, 20s)) << Logs();
  ASSERT_TRUE(WaitUntil([&] { return Get(workerPort, "/metrics").first != 0; }, 20s)) << Logs();
  for (const char* path : {"/metrics", "/status", "/status.json", "/debug/rpc"})
    EXPECT_EQ(Get(rpcPort_, path).first, 403) << path;
  EXPECT_EQ(Get(workerPort, "/metrics").first, 403);
  EXPECT_EQ(Get(rpcPort_, "/status/other").first, 404);
  // The worker's metrics listener is pages only: no task RPC, no /debug/rpc.
  EXPECT_EQ(Get(workerPort, "/debug/rpc").first, 404);
}

TEST_F(StatusE2ETest, BadMetricsAddressStopsTheStartNamingTheKey) {
  ASSERT_NO_FATAL_FAILURE(StartControlPlane({}, {}));
  // A worker process on its own: the check comes before it looks for a master.
  ASSERT_NO_FATAL_FAILURE(
      StartAgentWith({{"Worker", "MetricsListenAddress = 127.0.0.1\n"}}, "", /*workerOnly=*/true));
  EXPECT_EQ(agent_->Wait(30s), 1) << Logs();
  EXPECT_NE(agent_->Stdout().find("MetricsListenAddress"), std::string::npos) << Logs();
  agent_.reset();  // reaped: nothing for the tear-down to stop
}

// Runs headless Chromium on url and returns the rendered DOM.
std::string DumpDom(const std::string& url, const std::string& profileDir) {
  const std::string cmd = "timeout 90 chromium --headless --no-sandbox --disable-gpu "
                          "--disable-dev-shm-usage --no-first-run --user-data-dir=" +
                          profileDir + " --virtual-time-budget=5000 --dump-dom '" + url +
                          "' 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The data-value of a field inside the job's box of a rendered page.
std::string DomField(const std::string& dom, const std::string& job, const std::string& field) {
  const size_t box = dom.find("data-job=\"" + job + "\"");
  if (box == std::string::npos) return "<no job box>";
  const std::regex re("data-field=\"" + field + "\" data-value=\"([^\"]*)\"");
  std::smatch m;
  const std::string rest = dom.substr(box);
  if (!std::regex_search(rest, m, re)) return "<no field>";
  return m[1];
}

TEST_F(StatusE2ETest, BrowserShowsARunningJob) {
  ASSERT_EQ(std::system("command -v chromium > /dev/null 2>&1"), 0)
      << "headless Chromium is needed for this test: apt-get install chromium "
         "(scripts/install-deps.sh installs it)";
  Job job{"job-browser", 20, {}};
  for (int i = 0; i < 60; ++i) {
    const std::string name = Sprintf("b-%02d.bin", i);
    std::string data = Payload(1000 + i, static_cast<uint32_t>(300 + i));
    WriteText(srcRoot_ + "/" + name, data);
    const std::string line = SrcURL(name) + " STANDARD " + std::to_string(data.size());
    job.Add(line, "b/" + name, std::move(data));
  }
  ASSERT_NO_FATAL_FAILURE(StartControlPlane(
      {job}, {{job.id, {{"srcProvider", "HTTP"}, {"urlList", source_->baseURL() + "/"}}}}));
  // A dispatch quota of 3 tasks a second keeps the job running for a while.
  ASSERT_NO_FATAL_FAILURE(
      StartAgentWith({}, "QPS = 3\nBandWidth = 100000\nFlowControlInterval = 1\n"));
  ASSERT_TRUE(WaitUntil([&] { return JobIn(StatusJson(), job.id).value("objectsDone", 0) > 0; },
                        60s))
      << Logs();

  const json before = JobIn(StatusJson(), job.id);
  const std::string dom = DumpDom("http://127.0.0.1:" + std::to_string(rpcPort_) + "/status",
                                  dir_ + "/chromium-profile");
  const json after = JobIn(StatusJson(), job.id);
  ASSERT_NE(dom.find("data-job=\"" + job.id + "\""), std::string::npos) << dom;
  ASSERT_LT(after.value("objectsDone", 0), 60) << "the job ended before the page was read";

  // The figures the page drew lie between the two documents read around it.
  const int64_t done = std::stoll(DomField(dom, job.id, "objectsDone"));
  EXPECT_GE(done, before.value("objectsDone", 0));
  EXPECT_LE(done, after.value("objectsDone", 0));
  const int64_t bytes = std::stoll(DomField(dom, job.id, "bytesDone"));
  EXPECT_GE(bytes, before.value("bytesDone", 0));
  EXPECT_LE(bytes, after.value("bytesDone", 0));
  EXPECT_EQ(DomField(dom, job.id, "objectsFailed"), "0");
  EXPECT_EQ(DomField(dom, job.id, "objectsOf"), "60");
  // The bar is finished objects of the total.
  const int64_t finished = std::stoll(DomField(dom, job.id, "objectsFinished"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dom, m, std::regex("data-percent=\"([0-9.]+)\"")));
  EXPECT_NEAR(std::stod(m[1]), 100.0 * static_cast<double>(finished) / 60, 0.051);
  EXPECT_GT(finished, 0);
  // The connected worker and the quota are on the page too.
  EXPECT_TRUE(std::regex_search(dom, std::regex("data-peer=\"127\\.0\\.0\\.1:[0-9]+\""))) << dom;
  EXPECT_TRUE(std::regex_search(dom, std::regex("<td data-field=\"qps\">3</td>"))) << dom;
}

}  // namespace
}  // namespace tarn::testing
