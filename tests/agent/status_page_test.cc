#include "agent/status_page.h"

#include <gtest/gtest.h>

#include <optional>

namespace tarn::agent {
namespace {

using namespace std::chrono_literals;

// A status over one job whose counts the test moves, on a fake clock and a
// registry of its own.
struct StatusRig {
  FakeClock clock;
  metrics::Registry registry;
  AgentGenerator::JobView view{"job-1", 100, 0, false};
  bool listed = true;  // the job is in the generator's registry
  MasterStatus status{Sources(), clock};

  StatusSources Sources() {
    StatusSources s;
    s.jobs = [this] { return listed ? std::vector{view} : std::vector<AgentGenerator::JobView>{}; };
    s.registry = &registry;
    return s;
  }

  void Finish(int done, int failed, int64_t bytesEach) {
    registry.Counters("tarn_job_objects_done_total", "", {"job"}).With({view.id}).Inc(done);
    registry.Counters("tarn_job_objects_failed_total", "", {"job"}).With({view.id}).Inc(failed);
    registry.Counters("tarn_job_bytes_done_total", "", {"job"})
        .With({view.id})
        .Inc(static_cast<double>(done * bytesEach));
  }
  nlohmann::json Job() { return status.Snapshot()["jobs"][0]; }
};

TEST(MasterStatus, RateAndTimeLeftFollowTheLastHalfMinute) {
  StatusRig rig;
  rig.Finish(10, 0, 1000);
  nlohmann::json j = rig.Job();
  // One sample: no rate yet, so no estimate.
  EXPECT_EQ(j["objectsPerSecond"], 0.0);
  EXPECT_TRUE(j["secondsLeft"].is_null());
  EXPECT_EQ(j["objectsTotal"], 100);

  rig.clock.Advance(10s);
  rig.Finish(15, 5, 1000);  // 20 more finished, 5 of them failed
  j = rig.Job();
  EXPECT_DOUBLE_EQ(j["objectsPerSecond"].get<double>(), 2.0);
  EXPECT_DOUBLE_EQ(j["bytesPerSecond"].get<double>(), 1500.0);
  EXPECT_DOUBLE_EQ(j["secondsLeft"].get<double>(), 35.0);  // 70 left at 2 a second
  EXPECT_EQ(j["objectsDone"], 25);
  EXPECT_EQ(j["objectsFailed"], 5);
  EXPECT_EQ(j["bytesDone"], 25000);

  // Nothing moves for 40 s: the samples of the busy time leave the window.
  rig.clock.Advance(40s);
  j = rig.Job();
  EXPECT_EQ(j["objectsPerSecond"], 0.0);
  EXPECT_TRUE(j["secondsLeft"].is_null());

  // All finished: nothing left, whatever the rate.
  rig.Finish(70, 0, 0);
  EXPECT_EQ(rig.Job()["secondsLeft"], 0.0);
}

TEST(MasterStatus, UnknownTotalAndEmptySources) {
  StatusRig rig;
  rig.view.totalObjects = 0;
  rig.Finish(3, 0, 10);
  const nlohmann::json j = rig.Job();
  EXPECT_TRUE(j["objectsTotal"].is_null());
  EXPECT_TRUE(j["secondsLeft"].is_null());

  FakeClock clock;
  metrics::Registry registry;
  StatusSources none;
  none.registry = &registry;
  MasterStatus bare(none, clock);
  const nlohmann::json doc = bare.Snapshot();
  EXPECT_TRUE(doc["jobs"].empty());
  EXPECT_TRUE(doc["workers"].empty());
  EXPECT_EQ(doc["pool"]["capacity"], 0);
  EXPECT_DOUBLE_EQ(doc["now"].get<double>(), 1600000000.0);
}

TEST(MasterStatus, PageCannotBeBrokenOutOfByAJobId) {
  StatusRig rig;
  rig.view.id = "x</script><img src=y onerror=alert(1)>";
  const std::string page = rig.status.Html();
  EXPECT_EQ(page.find("</script><img"), std::string::npos);
  EXPECT_NE(page.find("x\\u003c/script>\\u003cimg"), std::string::npos);
  // The document inside the page is the status document.
  const size_t open = page.find("type=\"application/json\">");
  ASSERT_NE(open, std::string::npos);
  const size_t from = open + std::string("type=\"application/json\">").size();
  const auto doc = nlohmann::json::parse(page.substr(from, page.find("</script>", from) - from));
  EXPECT_EQ(doc["jobs"][0]["id"], rig.view.id);
}

TEST(MasterStatus, GaugesAreSetAtScrape) {
  StatusRig rig;
  rig.view.reportedOffset = 4242;
  rig.view.dispatchDone = true;
  const std::string text = rig.registry.Render();
  EXPECT_NE(text.find("tarn_job_reported_offset{job=\"job-1\"} 4242\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("tarn_job_dispatch_done{job=\"job-1\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("tarn_job_objects{job=\"job-1\"} 100\n"), std::string::npos) << text;

  // The job leaves the registry: its gauges go with it.
  rig.listed = false;
  const std::string after = rig.registry.Render();
  EXPECT_EQ(after.find("job-1"), std::string::npos) << after;
}

// The fleet block: the rate of every finished task over the last 30 s (fed by
// the task manager), the totals, the pool, and the dispatch bound beside them.
TEST(MasterStatus, FleetTotalsShowTheRateBesideTheDispatchBound) {
  FakeClock clock;
  metrics::Registry registry;
  auto tm = common::NewTaskManager(1000, {100000, int64_t{1} << 40, 60}, clock);
  tm->UpdateMigrationMap({"job-1"});
  AgentGenerator::JobView view{"job-1", 100, 0, false};
  StatusSources sources;
  sources.taskManager = tm.get();
  sources.jobs = [&] { return std::vector{view}; };
  sources.registry = &registry;
  sources.localBufferTaskSize = 10000;
  MasterStatus status(sources, clock);
  status.ObserveFinishes();

  std::vector<common::TransferTaskPtr> tasks;
  for (int i = 0; i < 3; ++i) {
    auto t = std::make_shared<common::TransferTask>();
    t->MigTaskInfoID = "job-1";
    t->SrcObjectName = "o" + std::to_string(i);
    t->TaskExpiretime = 600;
    t->MaxRetryTime = 1;
    t->GenTransferID();
    ASSERT_TRUE(tm->AddTask(t).ok());
    tasks.push_back(t);
  }
  ASSERT_EQ(tm->GetTask(2).size(), 2u);
  clock.Advance(5s);
  // A success and a failure for good, through the manager.
  ASSERT_TRUE(tm->CompleteTask({0, tasks[0]->TaskID, 0, "success", "1.2.3.4", 0}).ok());
  ASSERT_TRUE(tm->CompleteTask({0, tasks[1]->TaskID, -1, "boom", "1.2.3.4", 0}).ok());
  clock.Advance(5s);
  for (int i = 0; i < 58; ++i) status.RecordFinished(true, 1000);
  registry.Counters("tarn_master_tasks_completed_total", "").With({}).Inc(59);
  registry.Counters("tarn_master_tasks_failed_total", "").With({}).Inc(1);

  nlohmann::json f = status.Snapshot()["fleet"];
  // 60 tasks in the first 10 s.
  EXPECT_DOUBLE_EQ(f["objectsPerSecond"].get<double>(), 6.0);
  EXPECT_DOUBLE_EQ(f["bytesPerSecond"].get<double>(), 5800.0);
  EXPECT_EQ(f["objectsDone"], 59);
  EXPECT_EQ(f["objectsFailed"], 1);
  EXPECT_EQ(f["queued"], 1);
  EXPECT_EQ(f["online"], 2);
  EXPECT_EQ(f["workers"], 0);
  // 2 x 1000 + 1 tasks a round of 10 s.
  EXPECT_DOUBLE_EQ(f["dispatchBound"]["tasksPerSecond"].get<double>(), 200.1);
  EXPECT_EQ(f["dispatchBound"]["setBy"], "OnlineTaskMaxNum");

  // At 36 s the two of second 5 have left the window; 58 over 30 s remain.
  clock.Advance(26s);
  f = status.Snapshot()["fleet"];
  EXPECT_DOUBLE_EQ(f["objectsPerSecond"].get<double>(), 58.0 / 30);
  // A lowered quota binds at once.
  ASSERT_TRUE(tm->UploadFlowControl({50, int64_t{1} << 40, 60}).ok());
  clock.Advance(5s);
  f = status.Snapshot()["fleet"];
  EXPECT_EQ(f["objectsPerSecond"], 0.0);
  EXPECT_DOUBLE_EQ(f["dispatchBound"]["tasksPerSecond"].get<double>(), 50);
  EXPECT_EQ(f["dispatchBound"]["setBy"], "QPS");
}

}  // namespace
}  // namespace tarn::agent
