// Tests of the generator's fault paths: failed objects that outlive a failed
// update, jobs that keep dispatching while another job's list downloads,
// list URLs in log lines, the dispatch state of a job made again after a
// restart, and list files that belong to one job only.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/task_generator.h"
#include "task_generator_test_util.h"
#include "utils/files.h"

namespace tarn::agent {
namespace {

using namespace std::chrono_literals;
using testutil::Fail;
using testutil::Item;
using testutil::ListOK;
using testutil::Next;
using testutil::UpdateOK;

class GeneratorFaultTest : public testutil::GeneratorFixture {
 protected:
  // Names of the objects made from a job's list, in file order.
  static std::vector<std::string> Buffered(MigrationTaskInfo& t) {
    std::lock_guard<std::mutex> l(t.TaskBuffer.Mu);
    std::vector<std::string> out;
    for (const auto& task : t.TaskBuffer.HasDoneTask) out.push_back(task->SrcObjectName);
    return out;
  }

  // One dispatch consumer pass over the given jobs.
  void Pass(const std::vector<MigrationTaskInfoPtr>& jobs) {
    DispatchQueue q;
    for (const auto& j : jobs) q.Put(j);
    q.Close();
    gen->dispatchConsumer(q);
  }

  // Regular files in the data directory.
  std::vector<std::string> DataFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    }
    return out;
  }

  static std::string FileText(const std::string& path) {
    auto r = ReadFile(path);
    return r.ok() ? r.value() : std::string();
  }

  static std::vector<std::string> FailedNames(const UpdateTaskReqItem& item) {
    std::vector<std::string> out;
    for (const auto& f : item.FailedTasks) out.push_back(f.ObjectName);
    return out;
  }

  // Polls cond (real time) until it holds or the deadline passes.
  static bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return cond();
  }
};

// A transfer task of one list line that the task manager already holds.
common::TransferTaskPtr Handed(MigrationTaskInfo& t, const std::string& name, int64_t size, int64_t offset) {
  auto task = std::make_shared<common::TransferTask>();
  task->SrcObjectName = name;
  task->SrcStorageClass = "STANDARD";
  task->ObjectSize = size;
  task->Offset = offset;
  task->MaxRetryTime = 1;
  std::lock_guard<std::mutex> l(t.TaskBuffer.Mu);
  t.TaskBuffer.HasDoneTask.push_back(task);
  return task;
}

// A list downloader that writes "<name>0 S 1\n<name>1 S 1\n", name being the
// URL's path element without ".txt" ("http://cp/a.txt?sig=1" gives a0, a1).
Status WriteListNamedByURL(const std::string& url, const std::string& path) {
  const size_t from = url.rfind('/') + 1;
  const std::string name = url.substr(from, url.find(".txt") - from);
  std::ofstream(path) << name << "0 S 1\n" << name << "1 S 1\n";
  return Status::OK();
}

// --- failed objects and failed updates ---

TEST_F(GeneratorFaultTest, FailedObjectsOfAFailedUpdateGoWithTheNextAcceptedOne) {
  auto item = Item("a");
  item.TotalCount = 4;
  ASSERT_TRUE(Init({item}).ok());
  auto& t = *gen->Task("a");
  auto one = Handed(t, "one", 1, 10);
  Handed(t, "two", 2, 20)->finish();
  Fail(*one, 1, "source said 404");

  // Unreachable, then refused: neither takes the report.
  api->updates = {Result<AgentUpdateResBody>(Status::Error("connection refused"))};
  EXPECT_FALSE(gen->taskUpdate(gen->updateDispatchCheckPoint()).ok());
  Fail(*Handed(t, "three", 3, 30), 1, "timeout");
  AgentUpdateResBody refused = UpdateOK();
  refused.StatusCode = 4;
  api->updates = {refused};
  EXPECT_FALSE(gen->taskUpdate(gen->updateDispatchCheckPoint()).ok());
  api->updates = {UpdateOK()};
  ASSERT_TRUE(gen->taskUpdate(gen->updateDispatchCheckPoint()).ok());

  ASSERT_EQ(api->updateCalls.size(), 3u);
  using Names = std::vector<std::string>;
  EXPECT_EQ(FailedNames(api->updateCalls[0].TaskUpdateInfo.at(0)), Names{"one"});
  EXPECT_EQ(FailedNames(api->updateCalls[1].TaskUpdateInfo.at(0)), (Names{"one", "three"}));
  const auto& accepted = api->updateCalls[2].TaskUpdateInfo.at(0);
  ASSERT_EQ(FailedNames(accepted), (Names{"one", "three"}));
  EXPECT_EQ(accepted.FailedTasks[0].ErrInfo, "source said 404");
  EXPECT_EQ(accepted.FailedTasks[1].ErrInfo, "timeout");
  EXPECT_EQ(accepted.FailedTasks[1].Size, 3);
  EXPECT_EQ(accepted.FinishedCount, 1);
  EXPECT_EQ(accepted.FailedCount, 2);
  EXPECT_EQ(accepted.Offset, 30);

  // Once accepted they are not sent again.
  ASSERT_TRUE(gen->taskUpdate(gen->updateDispatchCheckPoint()).ok());
  EXPECT_TRUE(api->updateCalls.back().TaskUpdateInfo.at(0).FailedTasks.empty());
  EXPECT_EQ(api->updateCalls.back().TaskUpdateInfo.at(0).FailedCount, 2);
}

// With a local buffer of 1 a report carries at most 2 failed objects of a
// job; the rest wait in a file in DataPath, and the reported position and
// counts stop short of the first failed object not yet carried, so a restart
// from what the control plane holds reads that object again.
TEST_F(GeneratorFaultTest, BoundedReportsNeverPassAnUnsentFailure) {
  cfg.Agent.LocalBufferTaskSize = 1;
  auto item = Item("a", "s1.txt");
  item.TotalCount = 7;
  ASSERT_TRUE(Init({item}).ok());
  auto& t = *gen->Task("a");
  struct Line {
    std::string name;
    bool ok;
  };
  const std::vector<Line> lines = {{"ok0", true}, {"f1", false}, {"f2", false}, {"f3", false},
                                   {"ok4", true}, {"f5", false}, {"f6", false}};
  for (size_t i = 0; i < lines.size(); ++i) {
    auto task = Handed(t, lines[i].name, static_cast<int64_t>(i + 1), static_cast<int64_t>(10 * (i + 1)));
    if (lines[i].ok) {
      task->finish();
    } else {
      Fail(*task, 1, "err " + lines[i].name);
    }
  }
  t.DispcheckPoint.Offset = 70;
  t.DispcheckPoint.CurrentSliceReadDone = true;

  struct Want {
    std::vector<std::string> failed;
    int64_t finished, failedCount, bytes, offset;
    bool sliceDone, done;
  };
  auto check = [&](const UpdateTaskReqItem& got, const Want& w) {
    EXPECT_EQ(FailedNames(got), w.failed);
    EXPECT_EQ(got.FinishedCount, w.finished);
    EXPECT_EQ(got.FailedCount, w.failedCount);
    EXPECT_EQ(got.TotalBytes, w.bytes);
    EXPECT_EQ(got.Offset, w.offset);
    EXPECT_EQ(got.SliceDispatchDone, w.sliceDone);
    EXPECT_EQ(got.NeedUpdateListUrl, w.sliceDone);
    EXPECT_EQ(got.DispatchDone, w.done);
  };
  // Stops before f3: ok0, f1 and f2 are counted.
  const Want first{{"f1", "f2"}, 1, 2, 6, 30, false, false};
  // Stops before f6.
  const Want second{{"f3", "f5"}, 2, 4, 21, 60, false, false};
  const Want last{{"f6"}, 2, 5, 28, 70, true, true};

  auto report = gen->updateDispatchCheckPoint();
  EXPECT_FALSE(DataFiles().empty()) << "the failed objects beyond memory wait in DataPath";
  api->updates = {UpdateOK()};
  ASSERT_TRUE(gen->taskUpdate(report).ok());
  {
    SCOPED_TRACE("first");
    check(api->updateCalls.at(0).TaskUpdateInfo.at(0), first);
  }

  // Every line is counted and the slice is drained; it is not reported done
  // while failed objects of it are still to be carried.
  t.DispcheckPoint.CurrentSliceDispatchDone = true;
  api->updates = {Result<AgentUpdateResBody>(Status::Error("connection refused"))};
  EXPECT_FALSE(gen->taskUpdate(gen->updateDispatchCheckPoint()).ok());
  // An answer naming a slice to a report that did not say "slice done" only
  // refreshes the current slice.
  api->updates = {UpdateOK({Next("a", "s1b.txt", "http://cp/s1b?x")})};
  ASSERT_TRUE(gen->taskUpdate(gen->updateDispatchCheckPoint()).ok());
  for (size_t i : {1u, 2u}) {
    SCOPED_TRACE("second, call " + std::to_string(i));
    check(api->updateCalls.at(i).TaskUpdateInfo.at(0), second);
  }
  EXPECT_EQ(t.DispcheckPoint.Offset.load(), 70);
  EXPECT_TRUE(t.DispcheckPoint.CurrentSliceDispatchDone.load());

  api->updates = {UpdateOK({Next("a", "s2.txt", "http://cp/s2?x")})};
  ASSERT_TRUE(gen->taskUpdate(gen->updateDispatchCheckPoint()).ok());
  {
    SCOPED_TRACE("last");
    check(api->updateCalls.at(3).TaskUpdateInfo.at(0), last);
  }
  EXPECT_EQ(t.LocalTaskFileName(), "s2.txt");
  EXPECT_EQ(t.DispcheckPoint.Offset.load(), 0);
  EXPECT_FALSE(t.DispcheckPoint.CurrentSliceDispatchDone.load());
  EXPECT_TRUE(DataFiles().empty());
}

// Failed objects that waited in the file come back as they went in, any
// bytes of their names and error texts included.
TEST_F(GeneratorFaultTest, FailedObjectsComeBackFromTheFileUnchanged) {
  cfg.Agent.LocalBufferTaskSize = 0;  // one failed object per report
  ASSERT_TRUE(Init({Item("a")}).ok());
  const std::vector<std::string> names = {"first", "line\nbreak \"quoted\" 100%", std::string("bin\xff\x01", 5),
                                          "\xe4\xb8\xad.txt"};
  for (size_t i = 0; i < names.size(); ++i) {
    Fail(*Handed(*gen->Task("a"), names[i], static_cast<int64_t>(i), static_cast<int64_t>(10 * (i + 1))), 1,
         "err " + names[i]);
  }
  api->updates = {UpdateOK()};
  std::vector<std::string> got;
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(gen->taskUpdate(gen->updateDispatchCheckPoint()).ok());
    const auto& item = api->updateCalls.back().TaskUpdateInfo.at(0);
    ASSERT_EQ(item.FailedTasks.size(), 1u) << i;
    EXPECT_EQ(item.FailedTasks[0].ErrInfo, "err " + names[i]);
    EXPECT_EQ(item.FailedTasks[0].Size, static_cast<int64_t>(i));
    got.push_back(item.FailedTasks[0].ObjectName);
  }
  EXPECT_EQ(got, names);
  EXPECT_TRUE(DataFiles().empty());
}

// Under a steady stream of failures the backlog never empties, so its file
// would only grow: once what was read back dominates, the rest moves to a new
// file. The file stays about the size of what it holds, and every object
// comes back once, in order.
TEST_F(GeneratorFaultTest, SpillFileIsCompactedUnderASteadyStreamOfFailures) {
  FailedBacklog backlog;
  backlog.Configure(dir.Join("failed_job_"), /*perReport=*/1);
  backlog.SetCompactBytes(4096);
  int pushed = 0;
  auto push = [&] {
    const std::string name = "obj-" + std::to_string(pushed);
    ASSERT_TRUE(backlog.Push(FailedTaskItem{name, pushed, "STANDARD", "source said 404"},
                             ReportPoint{pushed, 1, 0, 10 * pushed, false})
                    .ok());
    ++pushed;
  };
  std::vector<std::string> got;
  auto take = [&] {
    auto next = backlog.Next();
    ASSERT_EQ(next.size(), 1u);
    got.push_back(next[0].ObjectName);
    ASSERT_TRUE(backlog.Accept(1).ok());
  };
  for (int i = 0; i < 60; ++i) push();  // about 8 KiB wait in the file
  uintmax_t largest = 0;
  std::set<std::string> files;
  for (int round = 0; round < 3000; ++round) {
    ASSERT_NO_FATAL_FAILURE(push());
    ASSERT_NO_FATAL_FAILURE(take());
    ASSERT_LE(DataFiles().size(), 1u);
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(backlog.spillPath(), ec);
    if (!ec) largest = std::max(largest, size);
    files.insert(backlog.spillPath());
  }
  // Without compaction the file would hold all 3060 records (about 400 KiB).
  EXPECT_LT(largest, 40u * 1024) << largest;
  EXPECT_GT(files.size(), 10u);
  while (!backlog.empty()) ASSERT_NO_FATAL_FAILURE(take());
  ASSERT_EQ(got.size(), static_cast<size_t>(pushed));
  for (int i = 0; i < pushed; ++i) ASSERT_EQ(got[i], "obj-" + std::to_string(i));
  EXPECT_TRUE(DataFiles().empty());
}

// What waits unsent belongs to one run of a record: the control plane's
// position stops before it, so a record made again (the job dropped and
// listed again, a restart) reads those objects again and the waiting file is
// removed.
TEST_F(GeneratorFaultTest, RecordsMadeAgainDropWhatWaitsUnsent) {
  cfg.Agent.LocalBufferTaskSize = 0;  // one failed object per report
  ASSERT_TRUE(Init({Item("a", "a.txt")}).ok());
  for (int i = 0; i < 3; ++i) {
    Fail(*Handed(*gen->Task("a"), "f" + std::to_string(i), 1, 10 * (i + 1)), 1, "err");
  }
  api->updates = {Result<AgentUpdateResBody>(Status::Error("connection refused"))};
  EXPECT_FALSE(gen->taskUpdate(gen->updateDispatchCheckPoint()).ok());
  ASSERT_FALSE(DataFiles().empty());

  // The job leaves the list and comes back: made again from the answer.
  api->lists = {ListOK({})};
  ASSERT_TRUE(gen->updateDispatchTasks().ok());
  EXPECT_TRUE(DataFiles().empty());
  api->lists = {ListOK({Item("a", "a.txt")})};
  ASSERT_TRUE(gen->updateDispatchTasks().ok());
  api->updates = {UpdateOK()};
  ASSERT_TRUE(gen->taskUpdate(gen->updateDispatchCheckPoint()).ok());
  EXPECT_TRUE(api->updateCalls.back().TaskUpdateInfo.at(0).FailedTasks.empty());

  // A process that ends with failed objects waiting leaves a file; the next
  // one removes it at start.
  for (int i = 0; i < 3; ++i) {
    Fail(*Handed(*gen->Task("a"), "g" + std::to_string(i), 1, 10 * (i + 1)), 1, "err");
  }
  api->updates = {Result<AgentUpdateResBody>(Status::Error("connection refused"))};
  EXPECT_FALSE(gen->taskUpdate(gen->updateDispatchCheckPoint()).ok());
  ASSERT_FALSE(DataFiles().empty());
  Make();
  ASSERT_TRUE(Init({Item("a", "a.txt")}).ok());
  EXPECT_TRUE(DataFiles().empty());
}

// --- a job made again after a restart ---

TEST_F(GeneratorFaultTest, JobMadeAgainReportsDispatchDoneFromWhatItIsGiven) {
  struct Case {
    std::string id;
    bool serverDone;
    int64_t total, finished, failed, offset;
    std::string slice;  // the job's list file left by the earlier run; "" = none
    bool want;
  };
  const std::vector<Case> cases = {
      {"server-says-done", true, 10, 4, 0, 0, "", true},
      {"counts-reach-total", false, 10, 7, 3, 50, "", true},
      {"counts-short", false, 10, 7, 2, 50, "", false},
      {"slice-has-unread-lines", false, 10, 9, 1, 7, "o1 S 1\no2 S 1\n", false},
      {"slice-read-to-its-end", false, 10, 9, 1, 14, "o1 S 1\no2 S 1\n", true},
      {"nothing-counted-yet", false, 0, 0, 0, 0, "", false},
  };
  std::vector<TaskInfoItem> items;
  for (const auto& c : cases) {
    auto it = Item(c.id, c.id + ".txt");
    it.DispatchDone = c.serverDone;
    it.TotalCount = c.total;
    it.FinishedCount = c.finished;
    it.FailedCount = c.failed;
    it.Offset = c.offset;
    items.push_back(it);
  }
  // The earlier run: it wrote the list files, then the process ended.
  ASSERT_TRUE(Init(items).ok());
  for (const auto& c : cases) {
    if (!c.slice.empty()) dir.Write(BaseName(gen->LocalFilePath(*gen->Task(c.id))), c.slice);
  }
  Make();
  ASSERT_TRUE(Init(items).ok());

  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& got : gen->updateDispatchCheckPoint()) {
      for (const auto& c : cases) {
        if (c.id == got.TaskID) {
          EXPECT_EQ(got.DispatchDone, c.want) << c.id << " pass " << pass;
        }
      }
    }
    Pass(gen->Tasks());
  }
}

// --- one job's download and the others ---

TEST_F(GeneratorFaultTest, StalledListDownloadDoesNotHoldOtherJobs) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  download = [&](const std::string& url, const std::string& path) -> Status {
    if (url.find("/slow") != std::string::npos) {
      std::unique_lock<std::mutex> l(mu);
      cv.wait_for(l, 20s, [&] { return released; });
      return Status::Error("stalled");
    }
    return WriteListNamedByURL(url, path);
  };
  auto release = [&] {
    {
      std::lock_guard<std::mutex> l(mu);
      released = true;
    }
    cv.notify_all();
  };
  auto slow = Item("slow", "slow.txt");
  slow.ListFileSliceURL = "http://cp/slow.txt?sig=1";
  const std::vector<TaskInfoItem> items = {slow, Item("f1", "f1.txt"), Item("f2", "f2.txt")};
  ASSERT_TRUE(Init(items).ok());
  api->lists = {ListOK(items)};
  gen->SetDownloadWait(100ms);

  std::thread loop([&] { gen->TaskGeneratorLoop(); });
  auto handedOver = [&](const char* id) {
    auto& t = *gen->Task(id);
    std::lock_guard<std::mutex> l(t.TaskBuffer.Mu);
    return t.TaskBuffer.LocalTaskBuffer.empty() && t.TaskBuffer.HasDoneTask.size() == 2;
  };
  const bool others = WaitFor([&] { return handedOver("f1") && handedOver("f2"); }, 10s);
  release();
  ASSERT_TRUE(gen->Stop().ok());
  loop.join();
  EXPECT_TRUE(others) << "the other jobs' lines never reached the task manager";
}

// --- list URLs in log lines ---

TEST_F(GeneratorFaultTest, LogLinesShowListURLsWithoutTheirQuery) {
  download = [](const std::string&, const std::string&) { return Status::Error("connection refused"); };
  auto a = Item("a", "a.txt");
  a.ListFileSliceURL = "http://cp/a.txt?Signature=SECRET1&Expires=1";
  auto u = Item("u", "u.txt");
  u.SrcProvider = "HTTP";
  ASSERT_TRUE(Init({a, u}).ok());
  auto& ta = *gen->Task("a");
  const std::string path = gen->LocalFilePath(ta);
  Pass({gen->Task("a")});  // the download fails

  // A URL list naming a presigned object and a URL that does not parse.
  auto& tu = *gen->Task("u");
  dir.Write(BaseName(gen->LocalFilePath(tu)),
            "http://h/d/x.bin?X-Sig=SECRET2 S 1\nhttp://h:port/y?sig=SECRET3 S 2\n");
  gen->generateTaskTolocalBuffer(tu);

  // A fresh URL for the slice, then the next slice.
  api->updates = {UpdateOK({Next("a", "a2.txt", "http://cp/a2.txt?Signature=SECRET4")})};
  ASSERT_TRUE(gen->taskUpdate(gen->updateDispatchCheckPoint()).ok());
  ta.DispcheckPoint.CurrentSliceDispatchDone = true;
  api->updates = {UpdateOK({Next("a", "a3.txt", "http://cp/a3.txt?Signature=SECRET5")})};
  ASSERT_TRUE(gen->taskUpdate(gen->updateDispatchCheckPoint()).ok());

  for (const auto& m : sink->Messages()) EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
  EXPECT_TRUE(Logged("[task:a] download object list file to local " + path +
                     " from http://cp/a.txt err: connection refused"));
  EXPECT_TRUE(Logged("[task:a] update next slice url: http://cp/a3.txt, local file name: a3.txt"));
}

// --- list files belong to one job ---

TEST_F(GeneratorFaultTest, TwoJobsWithOneSliceNameReadTheirOwnLists) {
  cfg.Agent.LocalBufferTaskSize = 0;  // a line at a time: each file stays while it is read
  download = WriteListNamedByURL;
  ASSERT_TRUE(Init({Item("a", "slice_0.txt"), Item("b", "slice_0.txt")}).ok());
  Pass({gen->Task("a")});
  Pass({gen->Task("b")});
  EXPECT_EQ(Buffered(*gen->Task("a")), std::vector<std::string>{"a0"});
  EXPECT_EQ(Buffered(*gen->Task("b")), std::vector<std::string>{"b0"});
  EXPECT_NE(gen->LocalFilePath(*gen->Task("a")), gen->LocalFilePath(*gen->Task("b")));
}

TEST_F(GeneratorFaultTest, ACrashedRunsListsAreRemovedAndNeverReadByOtherJobs) {
  cfg.Agent.LocalBufferTaskSize = 0;
  download = WriteListNamedByURL;
  ASSERT_TRUE(Init({Item("gone", "slice_0.txt"), Item("gone2", "g2.txt"), Item("kept", "k.txt")}).ok());
  Pass(gen->Tasks());
  const std::string keptPath = gen->LocalFilePath(*gen->Task("kept"));
  ASSERT_EQ(DataFiles().size(), 3u);
  dir.Write("notes.txt", "not ours\n");

  // The process dies; the next one is given "kept" and a new job whose list
  // has the name a job no longer listed used.
  Make();
  ASSERT_TRUE(Init({Item("a", "slice_0.txt"), Item("kept", "k.txt")}).ok());
  for (const auto& f : DataFiles()) {
    EXPECT_EQ(FileText(dir.Join(f)).find("gone"), std::string::npos) << f << " is a leftover";
  }
  // The still-listed job reads on in its own file.
  EXPECT_EQ(StatPath(keptPath).state, PathState::kExists);
  EXPECT_EQ(StatPath(dir.Join("notes.txt")).state, PathState::kExists);
  Pass({gen->Task("a")});
  EXPECT_EQ(Buffered(*gen->Task("a")), std::vector<std::string>{"a0"});
}

// A download that ends after its job moved to another file name, or after
// the job was dropped, leaves no file behind, and the job reads the list of
// its current name.
TEST_F(GeneratorFaultTest, DownloadThatOutlivesItsNameLeavesNoFile) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int started = 0;
  download = [&](const std::string& url, const std::string& path) -> Status {
    if (url.find("/r1") != std::string::npos || url.find("/d1") != std::string::npos) {
      std::unique_lock<std::mutex> l(mu);
      ++started;
      cv.notify_all();
      cv.wait_for(l, 20s, [&] { return released; });
    }
    return WriteListNamedByURL(url, path);
  };
  auto r = Item("r", "r1.txt");
  r.ListFileSliceURL = "http://cp/r1.txt?sig=1";
  auto d = Item("d", "d1.txt");
  d.ListFileSliceURL = "http://cp/d1.txt?sig=1";
  ASSERT_TRUE(Init({r, d}).ok());
  auto tr = gen->Task("r");
  auto td = gen->Task("d");

  std::thread first([&] { Pass({tr, td}); });
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return started >= 1; }));
  }
  // While r1 downloads, the slice gets a fresh URL under a new name and d
  // is dropped by the task list.
  api->updates = {UpdateOK({Next("r", "r2.txt", "http://cp/r2.txt?sig=2")})};
  ASSERT_TRUE(gen->taskUpdate(gen->updateDispatchCheckPoint()).ok());
  api->lists = {ListOK({r})};
  ASSERT_TRUE(gen->updateDispatchTasks().ok());
  {
    std::lock_guard<std::mutex> l(mu);
    released = true;
  }
  cv.notify_all();
  first.join();

  ASSERT_TRUE(WaitFor(
      [&] {
        Pass({tr});
        return !Buffered(*tr).empty();
      },
      10s));
  EXPECT_EQ(Buffered(*tr), (std::vector<std::string>{"r20", "r21"}));
  // r2 was read to its end and removed; r1 and d1 never stay.
  EXPECT_TRUE(WaitFor([&] { return DataFiles().empty(); }, 5s))
      << ::testing::PrintToString(DataFiles());
}

}  // namespace
}  // namespace tarn::agent
