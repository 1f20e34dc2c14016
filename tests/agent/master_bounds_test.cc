// Tests of what keeps a long or odd job moving within bounded memory and
// disk: list-file names within the file system's limit, reading that pauses
// behind a task that does not finish, update calls within a budget, over-long
// list lines, and update answers kept to the record that sent the report.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/task_generator.h"
#include "task_generator_test_util.h"
#include "utils/files.h"
#include "utils/fmt.h"

namespace tarn::agent {
namespace {

using testutil::Item;

class MasterBoundsTest : public testutil::GeneratorFixture {
 protected:
  // Hands every buffered task to a "manager" that finishes all of them but
  // the job's very first one (held for good unless released).
  void Round(MigrationTaskInfo& t, const common::TransferTaskPtr& held, bool fail = false) {
    gen->generateTaskTolocalBuffer(t);
    {
      std::lock_guard<std::mutex> l(t.TaskBuffer.Mu);
      t.TaskBuffer.LocalTaskBuffer.clear();
      for (auto& task : t.TaskBuffer.HasDoneTask) {
        if (task == held) continue;
        if (fail) testutil::Fail(*task, task->MaxRetryTime, "source said no");
        task->finish();
      }
    }
  }

  common::TransferTaskPtr First(MigrationTaskInfo& t) {
    std::lock_guard<std::mutex> l(t.TaskBuffer.Mu);
    return t.TaskBuffer.HasDoneTask.empty() ? nullptr : t.TaskBuffer.HasDoneTask.front();
  }

  // n lines of 15 bytes each: "o000 STANDARD 1\n" less one digit.
  static std::string Lines(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += Sprintf("o%02d STANDARD 1\n", i);
    return text;
  }
};

// A job without a slice name, whose URL is not of the one-element shape,
// names its file after the job: provider, id, buckets and the escaped
// prefix (three characters per non-ASCII byte). Every name stays within 255
// bytes with a download's temporary suffix; files open, are read, and are
// removed at the next start once no job names them.
TEST_F(MasterBoundsTest, ListFileNamesFitAndAreCleanedUpAtStart) {
  const std::string cjk = "备份/2023年/项目资料/设计稿/最终版本/归档文件夹/甲乙/x";
  ASSERT_EQ(cjk.size(), 75u);
  struct Case {
    std::string what, id, prefix, url, sliceName;
  };
  const std::vector<Case> cases = {
      {"non-ASCII prefix, deeper URL", "job-1", cjk, "http://store.example/bkt/lists/0001.txt?X-Sig=a", ""},
      {"long id", std::string(200, 'i'), cjk, "http://store.example/a/b/c.txt?sig=1", ""},
      {"long prefix", "job-3", std::string(300, 'p'), "https://h.example/x/y?z=1", ""},
      {"one-element URL, long element", "job-4", "", "http://h.example/" + std::string(250, 'u') + "?q=1", ""},
      {"long slice name", "job-5", "", "http://h.example/s?q", std::string(240, 'n') + ".txt"},
      {"non-ASCII slice name", "job-6", "", "http://h.example/s?q", [] {
         std::string s;
         for (int i = 0; i < 80; ++i) s += "名";
         return s;
       }()},
  };
  std::vector<TaskInfoItem> items;
  for (const auto& c : cases) {
    auto it = Item(c.id, c.sliceName);
    it.SrcPrefix = c.prefix;
    it.ListFileSliceURL = c.url;
    items.push_back(it);
  }
  ASSERT_TRUE(Init(items).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& t = *gen->Task(c.id);
    const std::string base = BaseName(gen->LocalFilePath(t));
    EXPECT_LE(base.size() + std::string(".part.0123456789").size(), 255u) << base;
    WriteList(t, "a STANDARD 1\n");
    ASSERT_EQ(StatPath(gen->LocalFilePath(t)).state, PathState::kExists);
    dir.Write(base + ".part.0123456789", "half");
    gen->generateTaskTolocalBuffer(t);
    std::lock_guard<std::mutex> l(t.TaskBuffer.Mu);
    EXPECT_EQ(t.TaskBuffer.HasDoneTask.size(), 1u);
    // Read to its end and removed, so write it again for the start below.
    dir.Write(base, "a STANDARD 1\n");
  }
  // A new process whose control plane names none of these jobs.
  gen.reset();
  ASSERT_TRUE(Init({}).ok());
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ADD_FAILURE() << "left behind: " << entry.path().filename();
  }
}

// Behind a first task that never finishes, reading stops once the bound of
// tasks waiting to be counted is reached, and goes on when it finishes; the
// same holds for failed objects the control plane does not take.
TEST_F(MasterBoundsTest, ReadingPausesWhileTasksWaitToBeCounted) {
  cfg.Agent.LocalBufferTaskSize = 1;  // two lines per read
  cfg.Agent.MaxUncountedTasks = 5;
  ASSERT_TRUE(Init({Item("a", "a.txt")}).ok());
  auto& t = *gen->Task("a");
  EXPECT_EQ(gen->MaxUncounted(), 5);
  WriteList(t, Lines(20));
  gen->generateTaskTolocalBuffer(t);
  const common::TransferTaskPtr held = First(t);
  ASSERT_NE(held, nullptr);
  for (int i = 0; i < 6; ++i) {
    Round(t, held);
    gen->updateDispatchCheckPoint();
  }
  EXPECT_EQ(t.DispcheckPoint.Offset.load(), 5 * 15) << "reads up to the bound, then waits";
  EXPECT_EQ(gen->updateDispatchCheckPoint()[0].Offset, 0);

  held->finish();
  gen->updateDispatchCheckPoint();
  EXPECT_EQ(gen->updateDispatchCheckPoint()[0].Offset, 5 * 15);
  for (int i = 0; i < 10 && !t.DispcheckPoint.CurrentSliceReadDone.load(); ++i) {
    Round(t, nullptr);
    gen->updateDispatchCheckPoint();
  }
  EXPECT_TRUE(t.DispcheckPoint.CurrentSliceReadDone.load());
  EXPECT_EQ(gen->updateDispatchCheckPoint()[0].FinishedCount, 20);

  // A control plane that refuses every report: failed objects pile up to
  // the bound, then reading waits until a report is taken.
  api->updates = {Result<AgentUpdateResBody>(Status::Error("HTTP 413"))};
  t.DispcheckPoint.CurrentSliceReadDone = false;
  t.DispcheckPoint.Offset = 0;
  WriteList(t, Lines(20));
  for (int i = 0; i < 8; ++i) {
    Round(t, nullptr, /*fail=*/true);
    EXPECT_FALSE(gen->taskUpdate(gen->updateDispatchCheckPoint()).ok());
  }
  EXPECT_EQ(t.UnsentFailed.size(), 6u);
  EXPECT_EQ(t.DispcheckPoint.Offset.load(), 6 * 15);
  api->updates = {testutil::UpdateOK()};
  for (int i = 0; i < 10 && !t.DispcheckPoint.CurrentSliceReadDone.load(); ++i) {
    ASSERT_TRUE(gen->taskUpdate(gen->updateDispatchCheckPoint()).ok());
    Round(t, nullptr, /*fail=*/true);
  }
  EXPECT_TRUE(t.DispcheckPoint.CurrentSliceReadDone.load());
}

// Three jobs with four failed objects each: one call carries at most its
// budget across jobs, and every job's position stops before its first object
// left out; the rest go with the following calls.
TEST_F(MasterBoundsTest, UpdateCallsKeepWithinTheirBudget) {
  struct Case {
    std::string what;
    size_t objects, bytes;                 // 0 bytes: the default budget
    std::vector<size_t> firstCall;         // failed objects carried per job
  };
  const std::vector<Case> cases = {
      {"objects: LocalBufferTaskSize + 1 across jobs", 0, 0, {4, 1, 0}},
      // Two objects' worth: name (23), storage class (8), error (6).
      {"bytes", 100, 2 * (96 + 23 + 8 + 6), {2, 0, 0}},
      {"one object larger than the whole budget", 100, 10, {1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cfg.Agent.LocalBufferTaskSize = 4;
    gen.reset();
    Make();
    if (c.bytes > 0) gen->SetUpdateBudget(c.objects, c.bytes);
    ASSERT_TRUE(Init({Item("a"), Item("b"), Item("c")}).ok());
    for (const char* id : {"a", "b", "c"}) {
      auto& t = *gen->Task(id);
      for (int i = 0; i < 4; ++i) {
        auto task = testutil::AddLine(t, Sprintf("%s-object-%d-", id, i) + std::string(12, 'x'), 10, 100 * (i + 1));
        testutil::Fail(*task, 3, "denied");
      }
    }
    api->updates = {testutil::UpdateOK()};
    size_t total = 0;
    for (int call = 0; call < 20 && total < 12; ++call) {
      auto report = gen->updateDispatchCheckPoint();
      ASSERT_EQ(report.size(), 3u);
      size_t carried = 0;
      for (size_t j = 0; j < 3; ++j) {
        const auto& item = report[j];
        carried += item.FailedTasks.size();
        const size_t sent = [&] {
          size_t n = 0;
          for (const auto& u : api->updateCalls) n += u.TaskUpdateInfo[j].FailedTasks.size();
          return n;
        }();
        const size_t upTo = sent + item.FailedTasks.size();
        // Before the first object left out: its line's start, and counts
        // that include only what was carried so far.
        EXPECT_EQ(item.FailedCount, static_cast<int64_t>(upTo)) << item.TaskID;
        EXPECT_EQ(item.Offset, static_cast<int64_t>(100 * upTo)) << item.TaskID;
        if (call == 0) {
          EXPECT_EQ(item.FailedTasks.size(), c.firstCall[j]) << item.TaskID;
        }
      }
      if (c.bytes == 0) {
        EXPECT_LE(carried, 5u);
      }
      total += carried;
      ASSERT_TRUE(gen->taskUpdate(report).ok());
    }
    EXPECT_EQ(total, 12u);
    api->updateCalls.clear();
  }
}

// A line longer than the longest a list may have is not read into memory:
// it becomes a failed object with the reason, in its place in file order,
// and the lines after it are read as usual.
TEST_F(MasterBoundsTest, OverLongLineIsReportedFailed) {
  ASSERT_TRUE(Init({Item("a", "a.txt")}).ok());
  auto& t = *gen->Task("a");
  const std::string longName = std::string(AgentGenerator::kMaxListLine + 10, 'x');
  const std::string text = "first STANDARD 1\n" + longName + " STANDARD 5\n" + "last STANDARD 2\n";
  WriteList(t, text);
  gen->generateTaskTolocalBuffer(t);
  {
    std::lock_guard<std::mutex> l(t.TaskBuffer.Mu);
    ASSERT_EQ(t.TaskBuffer.HasDoneTask.size(), 3u);
    ASSERT_EQ(t.TaskBuffer.LocalTaskBuffer.size(), 2u) << "the long line never goes to a worker";
    EXPECT_EQ(t.TaskBuffer.LocalTaskBuffer.back()->SrcObjectName, "last");
    for (auto& task : t.TaskBuffer.LocalTaskBuffer) task->finish();
  }
  EXPECT_TRUE(t.DispcheckPoint.CurrentSliceReadDone.load());
  auto report = gen->updateDispatchCheckPoint();
  ASSERT_EQ(report[0].FailedTasks.size(), 1u);
  const auto& failed = report[0].FailedTasks[0];
  EXPECT_EQ(failed.ErrInfo, Sprintf("the object list line is %d bytes long, more than the %d bytes a line may have",
                                    static_cast<int64_t>(longName.size() + 12),
                                    static_cast<int64_t>(AgentGenerator::kMaxListLine)));
  EXPECT_EQ(failed.ObjectName, std::string(1024, 'x'));
  EXPECT_EQ(report[0].FinishedCount, 2);
  EXPECT_EQ(report[0].Offset, static_cast<int64_t>(text.size()));
}

// An answer is applied to the record that sent the report: a record made
// again for the job (dropped and listed again) while the call was in flight
// keeps its own slice and offset.
TEST_F(MasterBoundsTest, AnswerGoesToTheRecordThatReported) {
  ASSERT_TRUE(Init({Item("a", "a.txt")}).ok());
  auto old = gen->Task("a");
  old->DispcheckPoint.CurrentSliceDispatchDone = true;
  auto report = gen->updateDispatchCheckPoint();
  ASSERT_TRUE(report[0].SliceDispatchDone);

  // Meanwhile the job leaves the list and comes back, made again reading
  // its slice from an offset.
  auto again = Item("a", "a.txt");
  again.Offset = 30;
  api->lists = {testutil::ListOK({})};
  ASSERT_TRUE(gen->updateDispatchTasks().ok());
  api->lists = {testutil::ListOK({again})};
  ASSERT_TRUE(gen->updateDispatchTasks().ok());
  auto fresh = gen->Task("a");
  ASSERT_NE(fresh, old);
  fresh->DispcheckPoint.CurrentSliceDispatchDone = true;  // even when it is done too

  api->updates = {testutil::UpdateOK({testutil::Next("a", "b.txt", "http://cp/b.txt?sig=2")})};
  ASSERT_TRUE(gen->taskUpdate(report).ok());
  EXPECT_EQ(fresh->LocalTaskFileName(), "a.txt");
  EXPECT_EQ(fresh->ListFileSliceURL(), "http://cp/a.txt?sig=1");
  EXPECT_EQ(fresh->DispcheckPoint.Offset.load(), 30);

  // Its own report's answer moves it on.
  ASSERT_TRUE(gen->taskUpdate(gen->updateDispatchCheckPoint()).ok());
  EXPECT_EQ(fresh->LocalTaskFileName(), "b.txt");
  EXPECT_EQ(fresh->DispcheckPoint.Offset.load(), 0);
}

}  // namespace
}  // namespace tarn::agent
