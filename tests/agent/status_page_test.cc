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
  MasterStatus status{Sources(), clock};

  StatusSources Sources() {
    StatusSources s;
    s.jobs = [this] { return std::vector{view}; };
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
}

}  // namespace
}  // namespace tarn::agent
