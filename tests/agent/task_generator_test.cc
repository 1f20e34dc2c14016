// Tests of the job registry, the round loop with its daily windows, the
// checkpoint pass and the handling of update answers.
#include "agent/task_generator.h"

#include <gtest/gtest.h>
#include <time.h>

#include <fstream>
#include <mutex>
#include <set>

#include "task_generator_test_util.h"
#include "utils/files.h"
#include "utils/metrics.h"

namespace tarn::agent {
namespace {

using testutil::AddLine;
using testutil::Fail;
using testutil::GeneratorFixture;
using testutil::InitOK;
using testutil::Item;
using testutil::ListOK;
using testutil::Next;

using RegistryTest = GeneratorFixture;

TEST(GeneratorConfigTest, RefusesSettingsThatCannotProgress) {
  AgentCfg a;
  a.DispatchConcurrency = 1;
  a.LocalBufferTaskSize = 0;
  EXPECT_TRUE(CheckGeneratorConfig(a).ok());
  a.DispatchConcurrency = 0;
  EXPECT_EQ(CheckGeneratorConfig(a).message(), "Agent.DispatchConcurrency must be at least 1, got 0");
  a.DispatchConcurrency = 1;
  a.LocalBufferTaskSize = -1;
  EXPECT_EQ(CheckGeneratorConfig(a).message(), "Agent.LocalBufferTaskSize must not be negative, got -1");
}

TEST_F(RegistryTest, InitFillsRecordsAndLaterDuplicateReplaces) {
  cfg.Agent.MigrationTaskList = {"a", "b"};
  cfg.Agent.SrcInternalEndpoint = "internal-src";
  auto first = Item("a", "first.txt");
  first.FinishedCount = 7;
  first.FailedCount = 2;
  first.Offset = 55;
  auto second = Item("a", "../../evil/second.txt");
  second.FinishedCount = 9;
  second.SrcEndpoint = "public-src";
  second.DstEndpoint = "public-dst";
  ASSERT_TRUE(Init({first, second, Item("b")}).ok());

  EXPECT_EQ(api->initCalls.at(0).TaskIDList, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(gen->agentToken(), "tok-1");
  ASSERT_EQ(gen->Tasks().size(), 2u);
  auto a = gen->Task("a");
  EXPECT_EQ(a->LocalTaskFileName(), "second.txt");  // only the last element of a hostile name
  EXPECT_EQ(a->DispcheckPoint.DispatchProcessedCount.TotalFinishedCount, 9);
  EXPECT_EQ(a->DispcheckPoint.Offset.load(), 0);
  EXPECT_EQ(a->SrcEndpoint, "internal-src");
  EXPECT_EQ(a->DstEndpoint, "public-dst");
  // Without a name from the control plane the name comes from the URL.
  auto b = gen->Task("b");
  const std::string nb = b->LocalTaskFileName();
  ASSERT_EQ(nb.size(), std::string("b.txt_").size() + 10);
  EXPECT_EQ(nb.substr(0, 6), "b.txt_");
  EXPECT_TRUE(Logged("total get 3 tasks, agent master init success"));
}

// An earlier process leaves temporary downloads and, from a version whose
// list files carried no job, files under the bare slice name; neither is
// read. The job's own list file stays, and so does a file that is not ours.
TEST_F(RegistryTest, InitRemovesStaleDownloadsAndFormerListNames) {
  ASSERT_TRUE(Init({Item("a", "a.txt"), Item("b")}).ok());
  const std::string own = BaseName(gen->LocalFilePath(*gen->Task("a")));
  dir.Write(own, "x\n");
  dir.Write(own + ".part.Ab3dE6gH9k", "half");
  dir.Write("a.txt", "x\n");
  dir.Write("b.txt_Ab3dE6gH9k", "x\n");  // a name once made from b's URL
  dir.Write("notes.part.txt", "keep");
  Make();
  ASSERT_TRUE(Init({Item("a", "a.txt"), Item("b")}).ok());
  EXPECT_EQ(StatPath(dir.Join(own + ".part.Ab3dE6gH9k")).state, PathState::kMissing);
  EXPECT_EQ(StatPath(dir.Join(own)).state, PathState::kExists);
  EXPECT_EQ(StatPath(dir.Join("a.txt")).state, PathState::kMissing);
  EXPECT_EQ(StatPath(dir.Join("b.txt_Ab3dE6gH9k")).state, PathState::kMissing);
  EXPECT_EQ(StatPath(dir.Join("notes.part.txt")).state, PathState::kExists);
}

TEST_F(RegistryTest, MadeNamesNeverLeaveTheDataDirectory) {
  auto it = Item("../../x/t1");
  it.ListFileSliceURL = "not a url";
  it.SrcPrefix = "p/q";
  auto dot = Item("t2", "..");
  ASSERT_TRUE(Init({it, dot}).ok());
  for (const auto& t : gen->Tasks()) {
    const std::string name = t->LocalTaskFileName();
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_NE(name, "..");
    const std::string path = gen->LocalFilePath(*t);
    EXPECT_EQ(path.substr(0, dir.path().size() + 1), dir.path() + "/");
    EXPECT_EQ(path.find('/', dir.path().size() + 1), std::string::npos) << path;
    EXPECT_TRUE(path.ends_with("_" + name)) << path;
  }
  // "COS_../../x/t1_src_p%2Fq_dst_<random>" keeps what follows the last "/".
  EXPECT_EQ(gen->Task("../../x/t1")->LocalTaskFileName().substr(0, 17), "t1_src_p%2Fq_dst_");
}

TEST_F(RegistryTest, InitAnswers) {
  AgentInitResBody none;
  none.StatusCode = 3;
  none.AgentToken = "tok-3";
  api->inits.push_back(none);
  Make();
  ASSERT_TRUE(gen->init(std::make_unique<testutil::FakeAPI>(api)).ok());
  EXPECT_TRUE(gen->Tasks().empty());
  EXPECT_EQ(gen->agentToken(), "tok-3");
  EXPECT_TRUE(Logged("there has no task to migrate, agent master init success"));

  AgentInitResBody bad;
  bad.StatusCode = 2;
  bad.Message = "user has no tasks";
  api->inits = {bad};
  EXPECT_EQ(gen->init(std::make_unique<testutil::FakeAPI>(api)).message(), "user has no tasks");
  api->inits = {Result<AgentInitResBody>(Status::Error("connection refused"))};
  EXPECT_EQ(gen->init(std::make_unique<testutil::FakeAPI>(api)).message(),
            "query server init agent error: connection refused");
}

TEST_F(RegistryTest, TaskListUpdatesTheRegistry) {
  ASSERT_TRUE(Init({Item("a", "a.txt"), Item("b", "b.txt")}).ok());
  const std::string aPath = WriteList(*gen->Task("a"), "x\n");
  const std::string bPath = WriteList(*gen->Task("b"), "x\n");

  // Duplicate ids: the first makes the new record, the later one only
  // refreshes status, done flag and window.
  auto c1 = Item("c", "c1.txt");
  auto c2 = Item("c", "c2.txt");
  c2.RunningStatus = 1;
  c2.DailyStartTime = 60;
  c2.DispatchDone = true;
  c2.FinishedCount = 50;
  api->lists.push_back(ListOK({Item("a", "other.txt"), c1, c2}));
  ASSERT_TRUE(gen->updateDispatchTasks().ok());
  EXPECT_EQ(api->listTokens.back(), "tok-1");
  ASSERT_EQ(gen->Tasks().size(), 2u);
  EXPECT_EQ(gen->Task("a")->LocalTaskFileName(), "a.txt");
  auto c = gen->Task("c");
  EXPECT_EQ(c->LocalTaskFileName(), "c1.txt");
  EXPECT_EQ(c->RunningStatus.load(), 1);
  EXPECT_EQ(c->DailyStartTime.load(), 60);
  EXPECT_TRUE(c->DispcheckPoint.DispatchDone.load());
  EXPECT_EQ(c->DispcheckPoint.DispatchProcessedCount.TotalFinishedCount, 0);
  // The dropped job loses its file, the kept one keeps it.
  EXPECT_EQ(StatPath(bPath).state, PathState::kMissing);
  EXPECT_EQ(StatPath(aPath).state, PathState::kExists);
  EXPECT_TRUE(Logged("[task:b] has not in running task maps, now delete it"));

  // A failed call and an unknown code change nothing.
  api->lists = {Result<AgentListTaskResBody>(Status::Error("timeout"))};
  EXPECT_EQ(gen->updateDispatchTasks().message(), "timeout");
  auto odd = ListOK({}, 7);
  odd.Message = "odd";
  api->lists = {odd};
  EXPECT_EQ(gen->updateDispatchTasks().message(), "query server list ret status code is 7, message: odd");
  EXPECT_EQ(gen->Tasks().size(), 2u);

  // Code 3 empties the registry but leaves the files.
  api->lists = {ListOK({}, 3)};
  ASSERT_TRUE(gen->updateDispatchTasks().ok());
  EXPECT_TRUE(gen->Tasks().empty());
  EXPECT_EQ(StatPath(aPath).state, PathState::kExists);
}

TEST_F(RegistryTest, EmptyResultRemovesEveryJob) {
  ASSERT_TRUE(Init({Item("a", "a.txt")}).ok());
  const std::string path = WriteList(*gen->Task("a"), "x\n");
  api->lists.push_back(ListOK({}));
  ASSERT_TRUE(gen->updateDispatchTasks().ok());
  EXPECT_TRUE(gen->Tasks().empty());
  EXPECT_EQ(StatPath(path).state, PathState::kMissing);
}

// A token expiry mid-job takes a new token and nothing else: the record, its
// buffers, counts, read position, list file and the failed objects waiting
// to be reported stay, so the tasks still queued or at workers are counted
// once. A registration that fails changes nothing and is tried again in the
// next round.
TEST_F(RegistryTest, TokenExpiryKeepsTheJobAsItIs) {
  auto a = Item("a", "a.txt");
  a.TotalCount = 5;
  ASSERT_TRUE(Init({a}).ok());
  auto rec = gen->Task("a");
  const std::string path = WriteList(*rec, "o1 S 1\no2 S 1\no3 S 1\no4 S 1\no5 S 1\n");
  std::vector<common::TransferTaskPtr> lines;
  for (int i = 1; i <= 5; ++i) lines.push_back(AddLine(*rec, "o" + std::to_string(i), 1, 7 * i));
  rec->DispcheckPoint.Offset = 35;  // the whole list read
  lines[0]->finish();
  Fail(*lines[1], 3, "boom");
  // Counted, but the report fails: "o2" waits to be reported.
  api->updates = {Result<AgentUpdateResBody>(Status::Error("connection refused"))};
  EXPECT_FALSE(gen->taskUpdate(gen->updateDispatchCheckPoint()).ok());

  auto unchanged = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(gen->Task("a"), rec);
    EXPECT_EQ(StatPath(path).state, PathState::kExists);
    const auto& pc = rec->DispcheckPoint.DispatchProcessedCount;
    EXPECT_EQ(pc.TotalFinishedCount, 1);
    EXPECT_EQ(pc.TotalFailCount, 1);
    EXPECT_EQ(pc.TotalObjectBytes, 2);
    EXPECT_EQ(rec->DispcheckPoint.Offset.load(), 35);
    EXPECT_EQ(rec->SnapShotCheckPoint.DispatchOffset, 14);
    EXPECT_EQ(rec->UnsentFailed.size(), 1u);
    std::lock_guard<std::mutex> l(rec->TaskBuffer.Mu);
    EXPECT_EQ(rec->TaskBuffer.LocalTaskBuffer.size(), 5u);
    EXPECT_EQ(rec->TaskBuffer.HasDoneTask.size(), 3u);
  };

  // The token expires and the new registration fails.
  api->lists = {ListOK({}, common::AGENT_TOKEN_EXPIRE)};
  api->inits = {Result<AgentInitResBody>(Status::Error("connection reset"))};
  EXPECT_EQ(gen->updateDispatchTasks().message(), "query server init agent error: connection reset");
  // The token is a credential: the log names it only by its last characters.
  EXPECT_TRUE(Logged("current agent token: *** has been expire, reload it now"));
  EXPECT_EQ(gen->agentToken(), "tok-1");
  unchanged("after a failed registration");
  auto refused = InitOK({}, "");
  refused.StatusCode = 5;
  refused.Message = "busy";
  api->inits = {refused};
  EXPECT_EQ(gen->updateDispatchTasks().message(),
            "query server init agent ret status code is 5, message: busy");
  EXPECT_EQ(gen->agentToken(), "tok-1");
  unchanged("after a refused registration");

  // The next round tries again. The answer carries the control plane's
  // saved position, behind what this master holds; only the job's running
  // status, dispatch state and window are taken from it.
  auto stale = Item("a", "other.txt");
  stale.TotalCount = 5;
  stale.RunningStatus = 1;
  stale.DailyStartTime = 60;
  stale.DailyEndTime = 120;
  api->inits = {InitOK({stale}, "tok-2")};
  ASSERT_TRUE(gen->updateDispatchTasks().ok());
  EXPECT_EQ(api->initCalls.size(), 4u);
  EXPECT_EQ(gen->agentToken(), "tok-2");
  unchanged("after the new registration");
  EXPECT_EQ(rec->LocalTaskFileName(), "a.txt");
  EXPECT_EQ(rec->RunningStatus.load(), 1);
  EXPECT_EQ(rec->DailyStartTime.load(), 60);
  EXPECT_EQ(rec->DailyEndTime.load(), 120);

  // The tasks that were at workers finish into the same record: every
  // object is counted once, and "o2" goes with the next report.
  for (size_t i = 2; i < lines.size(); ++i) lines[i]->finish();
  api->updates = {testutil::UpdateOK()};
  ASSERT_TRUE(gen->taskUpdate(gen->updateDispatchCheckPoint()).ok());
  const auto& sent = api->updateCalls.back();
  EXPECT_EQ(sent.AgentToken, "tok-2");
  ASSERT_EQ(sent.TaskUpdateInfo.size(), 1u);
  const auto& item = sent.TaskUpdateInfo[0];
  EXPECT_EQ(item.FinishedCount, 4);
  EXPECT_EQ(item.FailedCount, 1);
  EXPECT_EQ(item.TotalBytes, 5);
  EXPECT_EQ(item.Offset, 35);
  EXPECT_TRUE(item.DispatchDone);
  ASSERT_EQ(item.FailedTasks.size(), 1u);
  EXPECT_EQ(item.FailedTasks[0].ObjectName, "o2");
  EXPECT_EQ(rec->UnsentFailed.size(), 0u);
}

// A registration after a token expiry that no longer names a job drops it
// (with its list file) as a task list would; one that names a new job adds it.
TEST_F(RegistryTest, TokenExpiryAnswerAddsAndDropsJobs) {
  ASSERT_TRUE(Init({Item("a", "a.txt"), Item("b", "b.txt")}).ok());
  const std::string pathA = WriteList(*gen->Task("a"), "x\n");
  auto b = gen->Task("b");
  api->lists = {ListOK({}, common::AGENT_TOKEN_EXPIRE)};
  api->inits = {InitOK({Item("b", "b.txt"), Item("c", "c.txt")}, "tok-2")};
  ASSERT_TRUE(gen->updateDispatchTasks().ok());
  EXPECT_EQ(gen->Task("a"), nullptr);
  EXPECT_EQ(StatPath(pathA).state, PathState::kMissing);
  EXPECT_EQ(gen->Task("b"), b);
  EXPECT_NE(gen->Task("c"), nullptr);

  // "No task" with a token: every job is gone.
  auto none = InitOK({}, "tok-3");
  none.StatusCode = common::AGENT_TASK_NOT_EXISTS;
  api->inits = {none};
  ASSERT_TRUE(gen->updateDispatchTasks().ok());
  EXPECT_EQ(gen->agentToken(), "tok-3");
  EXPECT_TRUE(gen->Tasks().empty());
}

// A job the control plane no longer lists takes its metric series with it;
// its tasks still at workers, finishing later, do not bring them back.
TEST_F(RegistryTest, AJobThatLeavesTakesItsMetricSeries) {
  ASSERT_TRUE(Init({Item("series-gone"), Item("series-kept")}).ok());
  std::vector<common::TransferTaskPtr> sent;
  for (const char* id : {"series-gone", "series-kept"}) {
    for (const char* name : {"o1", "o2"}) {
      auto job = gen->Task(id);
      std::lock_guard<std::mutex> l(job->TaskBuffer.Mu);
      sent.push_back(gen->newTransferTask(*job, name, 7));
      ASSERT_TRUE(tm->AddTask(sent.back()).ok());
    }
  }
  ASSERT_EQ(tm->GetTask(10).size(), 4u);
  auto complete = [&](const common::TransferTaskPtr& t) {
    common::CompleteTaskRequest req;
    req.TaskID = t->TaskID.str();
    return tm->CompleteTask(req).ok();
  };
  ASSERT_TRUE(complete(sent[0]));
  ASSERT_TRUE(complete(sent[2]));
  auto has = [](const std::string& text, const std::string& job) {
    return text.find("{job=\"" + job + "\"}") != std::string::npos;
  };
  std::string text = metrics::DefaultRegistry().Render();
  EXPECT_NE(text.find("tarn_job_objects_done_total{job=\"series-gone\"} 1\n"), std::string::npos) << text;
  EXPECT_TRUE(has(text, "series-kept"));

  api->lists = {ListOK({Item("series-kept")})};
  ASSERT_TRUE(gen->updateDispatchTasks().ok());
  ASSERT_TRUE(complete(sent[1]));  // the gone job's task at a worker ends
  ASSERT_TRUE(complete(sent[3]));
  text = metrics::DefaultRegistry().Render();
  EXPECT_FALSE(has(text, "series-gone")) << text;
  EXPECT_NE(text.find("tarn_job_objects_done_total{job=\"series-kept\"} 2\n"), std::string::npos) << text;
}

// Local time point of today's hh:mm in the process's time zone.
Clock::TimePoint LocalTime(int hour, int minute) {
  time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = 30;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&t));
}

TEST_F(RegistryTest, DailyWindowUsesLocalTime) {
  auto day = Item("day");
  day.DailyStartTime = 480;
  day.DailyEndTime = 1200;
  auto night = Item("night");
  night.DailyStartTime = -120;
  night.DailyEndTime = 360;
  ASSERT_TRUE(Init({day, night}).ok());
  auto tasks = gen->Tasks();

  struct Case {
    int h, m;
    bool day, night;
  };
  const std::vector<Case> cases = {
      {7, 59, false, false}, {8, 0, true, false},  {20, 0, true, false},
      {20, 1, false, false}, {23, 0, false, true}, {3, 0, false, true},
  };
  for (const auto& c : cases) {
    clock.Set(LocalTime(c.h, c.m));
    DispatchQueue q;
    gen->dispatchProducer(q, tasks);
    std::set<std::string> sent;
    while (auto t = q.Take()) sent.insert(t->TaskID);
    EXPECT_EQ(sent.count("day") == 1, c.day) << c.h << ":" << c.m;
    EXPECT_EQ(sent.count("night") == 1, c.night) << c.h << ":" << c.m;
  }
  EXPECT_TRUE(Logged("[task:day] now: [479 or -961] not in migrate section: [480, 1200]"));
  EXPECT_TRUE(Logged("[task:day] now: [1201 or -239] not in migrate section: [480, 1200]"));
}

TEST_F(RegistryTest, RunningStatusAndSliceStateDecideReadiness) {
  auto paused = Item("paused");
  paused.RunningStatus = 3;
  auto waiting = Item("waiting");
  waiting.RunningStatus = 1;
  ASSERT_TRUE(Init({paused, waiting, Item("done")}).ok());
  EXPECT_FALSE(AgentGenerator::Ready(*gen->Task("paused")));
  EXPECT_TRUE(AgentGenerator::Ready(*gen->Task("waiting")));
  auto done = gen->Task("done");
  done->DispcheckPoint.CurrentSliceDispatchDone = true;
  EXPECT_FALSE(AgentGenerator::Ready(*done));

  DispatchQueue q;
  gen->dispatchProducer(q, gen->Tasks());
  gen->dispatchConsumer(q);
  EXPECT_TRUE(Logged("[task:waiting] running status is: 1 not allow dispatch"));
  EXPECT_FALSE(Logged("[task:paused] running status is: 3 not allow dispatch"));
}

TEST_F(RegistryTest, LoopPollsEveryFiveSecondsWithoutReadyJobs) {
  auto paused = Item("paused");
  paused.RunningStatus = 3;
  ASSERT_TRUE(Init({paused}).ok());
  api->lists.push_back(ListOK({paused}));
  int sleeps = 0;
  clock.SetSleepHook([&](Clock::Duration) {
    if (++sleeps == 3) gen->Stop();
  });
  gen->TaskGeneratorLoop();
  const auto s = clock.Sleeps();
  ASSERT_EQ(s.size(), 3u);
  for (auto d : s) EXPECT_EQ(d, std::chrono::seconds(5));
  EXPECT_EQ(api->listTokens.size(), 3u);
}

TEST_F(RegistryTest, RoundDownloadsReadsAndHandsOver) {
  std::mutex fetchedMu;  // downloads run on threads of their own
  std::vector<std::string> fetched;
  download = [&](const std::string& url, const std::string& path) -> Status {
    {
      std::lock_guard<std::mutex> l(fetchedMu);
      fetched.push_back(url);
    }
    if (url == "http://cp/fail?x") return Status::Error("403");
    std::ofstream(path) << "a STANDARD 1\nb STANDARD 2\n";
    return Status::OK();
  };
  auto good = Item("good", "good.txt");
  auto bad = Item("bad", "bad.txt");
  bad.ListFileSliceURL = "http://cp/fail?x";
  api->lists.push_back(ListOK({good, bad}));
  ASSERT_TRUE(Init({good, bad}).ok());
  int rounds = 0;
  clock.SetSleepHook([&](Clock::Duration d) {
    if (d == AgentGenerator::kRoundPause && ++rounds == 2) gen->Stop();
  });
  gen->TaskGeneratorLoop();

  // Round 1 downloads and reads; round 2 sends the two tasks and finds the
  // slice read. The failed URL is tried once and then waits.
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "http://cp/fail?x"), 1);
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), good.ListFileSliceURL), 1);
  EXPECT_FALSE(gen->Task("bad")->IsListFileURLValid.load());
  auto g = gen->Task("good");
  EXPECT_TRUE(g->DispcheckPoint.CurrentSliceReadDone.load());
  EXPECT_EQ(StatPath(gen->LocalFilePath(*g)).state, PathState::kMissing);
  EXPECT_EQ(tm->GetTaskInfos(10).size(), 2u);
  EXPECT_TRUE(Logged("[task:bad] download object list file to local " + gen->LocalFilePath(*gen->Task("bad")) +
                     " from http://cp/fail err: 403"));
}

TEST_F(RegistryTest, StopQuitsAndRemovesFilesOnlyOnSuccess) {
  ASSERT_TRUE(Init({Item("a", "a.txt")}).ok());
  const std::string path = WriteList(*gen->Task("a"), "x\n");
  api->quit = Status::Error("unreachable");
  EXPECT_EQ(gen->Stop().message(), "unreachable");
  EXPECT_TRUE(gen->Stopped());
  EXPECT_EQ(StatPath(path).state, PathState::kExists);
  api->quit = Status::OK();
  ASSERT_TRUE(gen->Stop().ok());
  EXPECT_EQ(StatPath(path).state, PathState::kMissing);
  ASSERT_EQ(api->quitCalls.size(), 2u);
  EXPECT_EQ(api->quitCalls[1].AgentToken, "tok-1");
  EXPECT_TRUE(Logged("agent query server quit success"));
}

// --- checkpoints and update answers ---

using CheckpointTest = GeneratorFixture;

TEST_F(CheckpointTest, CountsOnlyTheFinishedPrefix) {
  auto item = Item("a");
  item.TotalCount = 4;
  item.FinishedCount = 1;
  ASSERT_TRUE(Init({item}).ok());
  auto& t = *gen->Task("a");
  auto l1 = AddLine(t, "one", 10, 14);
  auto l2 = AddLine(t, "two", 20, 28);
  auto l3 = AddLine(t, "three", 30, 44);
  l1->finish();
  l3->finish();
  auto items = gen->updateDispatchCheckPoint();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].FinishedCount, 2);
  EXPECT_EQ(items[0].Offset, 14);
  EXPECT_EQ(items[0].TotalBytes, 10);
  EXPECT_FALSE(items[0].DispatchDone);

  // Line 2 failed once, then for good: it is reported with its last text.
  Fail(*l2, 1, "first");
  EXPECT_EQ(gen->updateDispatchCheckPoint()[0].Offset, 14);
  Fail(*l2, 2, "source said 404");
  items = gen->updateDispatchCheckPoint();
  EXPECT_EQ(items[0].FinishedCount, 3);
  EXPECT_EQ(items[0].FailedCount, 1);
  EXPECT_EQ(items[0].Offset, 44);
  EXPECT_EQ(items[0].TotalBytes, 60);
  ASSERT_EQ(items[0].FailedTasks.size(), 1u);
  EXPECT_EQ(items[0].FailedTasks[0].ObjectName, "two");
  EXPECT_EQ(items[0].FailedTasks[0].ErrInfo, "source said 404");
  EXPECT_EQ(items[0].FailedTasks[0].Size, 20);
  EXPECT_EQ(items[0].FailedTasks[0].StorageClass, "STANDARD");
  // 3 + 1 == total: done from now on, even before the slice is marked done.
  EXPECT_TRUE(items[0].DispatchDone);
  EXPECT_FALSE(items[0].SliceDispatchDone);
  // Once the control plane took them, the next pass sends no failed
  // objects again but keeps the counts.
  api->updates = {testutil::UpdateOK()};
  ASSERT_TRUE(gen->taskUpdate(items).ok());
  items = gen->updateDispatchCheckPoint();
  EXPECT_TRUE(items[0].FailedTasks.empty());
  EXPECT_EQ(items[0].FailedCount, 1);
  EXPECT_TRUE(items[0].DispatchDone);
}

TEST_F(CheckpointTest, ZeroRetriesCountEverythingAsFailed) {
  ASSERT_TRUE(Init({Item("a")}).ok());
  auto& t = *gen->Task("a");
  AddLine(t, "one", 1, 5, /*maxRetry=*/0)->finish();
  auto items = gen->updateDispatchCheckPoint();
  EXPECT_EQ(items[0].FinishedCount, 0);
  EXPECT_EQ(items[0].FailedCount, 1);
}

TEST_F(CheckpointTest, NeedUpdateListUrlWhenInvalidOrSliceDone) {
  ASSERT_TRUE(Init({Item("a")}).ok());
  auto& t = *gen->Task("a");
  EXPECT_FALSE(gen->updateDispatchCheckPoint()[0].NeedUpdateListUrl);
  t.IsListFileURLValid = false;
  EXPECT_TRUE(gen->updateDispatchCheckPoint()[0].NeedUpdateListUrl);
  t.IsListFileURLValid = true;
  t.DispcheckPoint.CurrentSliceDispatchDone = true;
  auto it = gen->updateDispatchCheckPoint()[0];
  EXPECT_TRUE(it.NeedUpdateListUrl);
  EXPECT_TRUE(it.SliceDispatchDone);
}

TEST_F(CheckpointTest, UpdateAnswerSwitchesSliceOrRefreshesURL) {
  ASSERT_TRUE(Init({Item("done", "d1.txt"), Item("reading", "r1.txt"), Item("quiet", "q1.txt")}).ok());
  auto d = gen->Task("done");
  d->DispcheckPoint.CurrentSliceDispatchDone = true;
  d->DispcheckPoint.CurrentSliceReadDone = true;
  d->DispcheckPoint.Offset = 500;
  d->SnapShotCheckPoint.DispatchOffset = 500;
  auto r = gen->Task("reading");
  r->DispcheckPoint.Offset = 120;
  r->IsListFileURLValid = false;
  const std::string stale = WriteList(*r, "stale\n");

  AgentUpdateResBody ans;
  ans.StatusCode = 1;
  UpdateResItem quiet;
  quiet.TaskID = "quiet";
  quiet.DispatchDone = true;
  ans.Result = {Next("done", "slices/../d2.txt", "http://cp/d2?x"), Next("reading", "..", "http://cp/r?y=2"), quiet,
                Next("ghost", "g.txt", "http://cp/g?z")};
  api->updates.push_back(ans);
  ASSERT_TRUE(gen->taskUpdate(gen->updateDispatchCheckPoint()).ok());
  EXPECT_EQ(api->updateCalls.at(0).AgentToken, "tok-1");
  EXPECT_EQ(api->updateCalls.at(0).TaskUpdateInfo.size(), 3u);

  EXPECT_EQ(d->LocalTaskFileName(), "d2.txt");
  EXPECT_EQ(d->ListFileSliceURL(), "http://cp/d2?x");
  EXPECT_EQ(d->DispcheckPoint.Offset.load(), 0);
  EXPECT_EQ(d->SnapShotCheckPoint.DispatchOffset, 0);
  EXPECT_FALSE(d->DispcheckPoint.CurrentSliceDispatchDone.load());
  EXPECT_FALSE(d->DispcheckPoint.CurrentSliceReadDone.load());

  // A fresh URL for the current slice: unusable name replaced by a made
  // one, offset kept, the stale copy under the old name removed.
  EXPECT_NE(r->LocalTaskFileName(), "r1.txt");
  EXPECT_EQ(r->LocalTaskFileName().find('/'), std::string::npos);
  EXPECT_EQ(r->ListFileSliceURL(), "http://cp/r?y=2");
  EXPECT_TRUE(r->IsListFileURLValid.load());
  EXPECT_EQ(r->DispcheckPoint.Offset.load(), 120);
  EXPECT_EQ(StatPath(stale).state, PathState::kMissing);

  EXPECT_TRUE(gen->Task("quiet")->DispcheckPoint.DispatchDone.load());
  EXPECT_EQ(gen->Task("quiet")->LocalTaskFileName(), "q1.txt");
  EXPECT_EQ(gen->Task("ghost"), nullptr);
}

TEST_F(CheckpointTest, UpdateRefusedChangesNothing) {
  ASSERT_TRUE(Init({Item("a", "a.txt")}).ok());
  AgentUpdateResBody ans;
  ans.StatusCode = 4;
  ans.Message = "expired";
  ans.Result = {Next("a", "b.txt", "http://cp/b?x", true)};
  api->updates.push_back(ans);
  EXPECT_EQ(gen->taskUpdate(gen->updateDispatchCheckPoint()).message(),
            "query server update ret status code is: AGENT_TOKEN_EXPIRE, message: expired");
  ans.StatusCode = 99;
  api->updates = {ans};
  EXPECT_EQ(gen->taskUpdate(gen->updateDispatchCheckPoint()).message(),
            "query server update ret status code is: , message: expired");
  EXPECT_EQ(gen->Task("a")->LocalTaskFileName(), "a.txt");
  EXPECT_FALSE(gen->Task("a")->DispcheckPoint.DispatchDone.load());
}

TEST_F(CheckpointTest, UpdateLoopReportsEveryTenSeconds) {
  ASSERT_TRUE(Init({Item("a")}).ok());
  api->updates.push_back(Result<AgentUpdateResBody>(Status::Error("down")));
  int n = 0;
  clock.SetSleepHook([&](Clock::Duration) {
    if (++n == 2) gen->Stop();
  });
  gen->TaskUpdateLoop();
  EXPECT_EQ(clock.Sleeps(), (std::vector<Clock::Duration>(2, std::chrono::seconds(10))));
  EXPECT_EQ(api->updateCalls.size(), 2u);
  EXPECT_TRUE(Logged("query server update task err: down"));
}

}  // namespace
}  // namespace tarn::agent
