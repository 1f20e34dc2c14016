// The worker loop against a scripted master: pacing of requests, in-order
// dispatch under the concurrency slots, exactly-once reports, renewals,
// bandwidth charges and the access-log line.
#include "mig_worker/migration_worker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "common/errors.h"

namespace tarn::mig_worker {
namespace {

using namespace std::chrono_literals;

// A master that hands out scripted batches and records every call.
class ScriptedMaster : public MigrationClient {
 public:
  // Each call uses up one scripted batch, and once the script has run out the answer is an empty
  // list. The requested count is recorded before that check, so requests that get nothing are
  // counted too.
  std::vector<common::TaskInfo> getTask(int64_t n) override {
    std::lock_guard lock(mu_);
    requested.push_back(n);
    if (batches.empty()) return {};
    auto b = std::move(batches.front());
    batches.pop_front();
    return b;
  }
  // The request is copied under the lock before the waiters wake, so WaitNotified sees the report
  // it was woken for.
  Status notifyTask(const common::CompleteTaskRequest& req,
                    common::CompleteTaskResponse* resp) override {
    std::lock_guard lock(mu_);
    notified.push_back(req);
    resp->Code = 0;
    cv_.notify_all();
    return Status::OK();
  }
  // The id is recorded before the outcome is chosen, so refused renewals count as attempts.
  Status renewTask(common::TaskType, const std::string& id) override {
    std::lock_guard lock(mu_);
    renewed.push_back(id);
    return failRenew ? Status::Error("renew refused") : Status::OK();
  }
  // Waits until n reports have arrived.
  bool WaitNotified(size_t n) {
    // The wait gives up after ten seconds and returns false, so a missing report fails the
    // caller's assertion instead of blocking it for good.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return notified.size() >= n; });
  }
  size_t Requests() {
    std::lock_guard lock(mu_);
    return requested.size();
  }
  std::vector<std::string> Renewed() {
    std::lock_guard lock(mu_);
    return renewed;
  }

  // Guards the fields below while the worker's threads call in. The tests fill batches and
  // failRenew before the worker is built, and read notified and requested directly only after Run
  // has returned.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<common::TaskInfo>> batches;
  std::vector<int64_t> requested;
  std::vector<common::CompleteTaskRequest> notified;
  std::vector<std::string> renewed;
  bool failRenew = false;
};

// The prefix and the object name are kept apart here, so the access log shows whether the worker
// has joined them: "a.txt" before the join, "pre/a.txt" after it.
common::TaskInfo MakeTask(const std::string& id, int32_t srcType = 1, int64_t size = 100) {
  common::TaskInfo t;
  t.Type = 0;
  t.TaskID = id;
  t.SrcType = srcType;
  t.ObjectSize = size;
  t.MigTaskInfoID = "job-1";
  t.SrcBucketName = "src";
  t.SrcObjectName = "a.txt";
  t.DstBucketName = "dst";
  t.DstObjectName = "a.txt";
  t.DstPrefix = "pre";
  t.EncryptionType = 0;
  return t;
}

// A gate each started task waits at, so the test decides when tasks end.
class Gate {
 public:
  // Permits add up, so opening the gate before a task arrives is not lost.
  void Open(int n = 1) {
    std::lock_guard lock(mu_);
    permits_ += n;
    cv_.notify_all();
  }
  // The id is recorded before the wait, so WaitStarted counts tasks that are still held here. A
  // permit belongs to no particular task: Open(1) with two tasks waiting lets either one through.
  // Both kinds of waiters share one condition variable, which is why notify_all is used.
  void Pass(const std::string& id) {
    std::unique_lock lock(mu_);
    started_.push_back(id);
    cv_.notify_all();
    cv_.wait(lock, [&] { return permits_ > 0; });
    --permits_;
  }
  bool WaitStarted(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return started_.size() >= n; });
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int permits_ = 0;
  std::vector<std::string> started_;
};

class WorkerFixture : public ::testing::Test {
 protected:
  // The bandwidth is 1 << 20 = 1048576 bytes and there are two slots, the numbers the tests count
  // against. The key text cannot decrypt anything, which matters only to tasks whose
  // EncryptionType asks for decryption.
  WorkerFixture()
      : logger(SystemClock()),
        access(SystemClock()),
        flow(1 << 20, 1 << 20, SystemClock(), logger, 1ms),
        slots(2),
        keys("not a key") {
    logger.AddSink(sink);
    access.AddSink(accessSink);
  }

  // The environment holds plain pointers to the fixture's members, so a worker built from it must
  // not outlive the fixture. The one-hour renewal interval keeps renewals out of tests that don't
  // shorten it, and the two request intervals differ so that a test can tell which one was chosen.
  MigrationWorkerEnv Env(NewTaskFunc newTask) {
    MigrationWorkerEnv env;
    env.renewTaskInterval = 1h;
    env.rpcRequestInterval = 1ms;
    env.rpcFreeRequestInterval = 2ms;
    env.maxTasks = 5;
    env.clock = &SystemClock();
    env.logger = &logger;
    env.accessLogger = &access;
    env.flowControl = &flow;
    env.slots = &slots;
    env.keys = &keys;
    env.clientIP = "10.0.0.7";
    env.newTask = std::move(newTask);
    return env;
  }

  // Starts Run on its own thread; the returned future ends with it.
  std::future<void> StartRun(MigrationWorker& w) {
    // The worker is captured by reference and must outlive the run. Call Stop before get on the
    // future, since get waits for Run to return.
    return std::async(std::launch::async, [&w] { w.Run(); });
  }

  // Waits until every started task has released its slot and charge.
  static void WaitIdle(const MigrationWorker& w) {
    // A report can reach the master before the task has given back its slot and charge, so checks
    // on those need this wait as well. It polls for about ten seconds (10000 sleeps of 1 ms) and
    // then returns anyway, leaving the caller's checks to show what is still held.
    for (int i = 0; i < 10000 && w.startedTasks() > 0; ++i) std::this_thread::sleep_for(1ms);
  }
  bool Logged(const log::MemorySink& s, const std::string& text) const {
    auto m = s.Messages();
    return std::any_of(m.begin(), m.end(),
                       [&](const std::string& x) { return x.find(text) != std::string::npos; });
  }

  // Members are built in this order, whatever the initializer list says. The flow control is
  // handed the logger, so the logger has to be declared above it.
  log::Logger logger;
  log::Logger access;
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<log::MemorySink> accessSink = std::make_shared<log::MemorySink>();
  FlowControl flow;
  CountingSemaphore slots;
  TaskKeyDecryptor keys;
};

// The fake clock's hook records the pace chosen before each sleep. The empty first batch gives the
// 2 ms free interval, the batch with t1 gives 1 ms, and the empty third gives 2 ms again; the
// third sleep then stops the worker, so Run can be called on the test's own thread.
TEST_F(WorkerFixture, PacesRequestsByWhetherTasksCame) {
  auto master = std::make_unique<ScriptedMaster>();
  ScriptedMaster* m = master.get();
  FakeClock clock;
  int sleeps = 0;
  // The hook needs the worker, but the clock has to exist before it, so the pointer is filled in
  // after construction and before Run makes the first sleep.
  MigrationWorker* wp = nullptr;
  std::vector<Clock::Duration> paces;
  clock.SetSleepHook([&](Clock::Duration d) {
    if (d > 1min) return;  // the renewal timer's sleep (up to the 1h interval)
    paces.push_back(wp->rpcRequestInterval());
    if (++sleeps == 3) wp->Stop();
  });
  m->batches = {{}, {MakeTask("t1")}, {}};
  auto env = Env([](common::TaskInfo&, uint32_t) -> Result<PreparedTask> {
    return PreparedTask([] { return TaskResult{}; });
  });
  env.clock = &clock;
  MigrationWorker w(std::move(master), env);
  wp = &w;
  w.Run();
  // The end of Run does not show that t1 has reported, so its report is waited for.
  ASSERT_TRUE(m->WaitNotified(1));
  EXPECT_EQ(paces, (std::vector<Clock::Duration>{2ms, 1ms, 2ms}));
  // Every request asks for the full maxTasks of 5, whatever the previous one brought.
  EXPECT_EQ(m->requested, (std::vector<int64_t>{5, 5, 5}));
  EXPECT_TRUE(Logged(*sink, "migration-worker request 5 tasks, get 1 tasks actually"));
  EXPECT_TRUE(Logged(*sink, "worker stoped"));
}

// Five tasks meet two slots: two stand at the gate and 5 - 2 = 3 stay in the waiting table. Each
// permit ends one task, whose slot then goes to the next one waiting.
TEST_F(WorkerFixture, DispatchesInOrderUnderTheSlotsAndAsksAgainOnlyAfterTheBatch) {
  auto master = std::make_unique<ScriptedMaster>();
  ScriptedMaster* m = master.get();
  m->batches = {{MakeTask("t1"), MakeTask("t2"), MakeTask("t3"), MakeTask("t4"), MakeTask("t5")}};
  Gate gate;
  MigrationWorker w(std::move(master), Env([&](common::TaskInfo& t, uint32_t) {
                      return Result<PreparedTask>(PreparedTask([&gate, id = t.TaskID] {
                        gate.Pass(id);
                        return TaskResult{};
                      }));
                    }));
  auto run = StartRun(w);
  ASSERT_TRUE(gate.WaitStarted(2));
  // Nothing signals that a third task did not start, so the test allows some time for a wrong
  // start or an early request to show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate.Started().size(), 2u) << "a third task started without a free slot";
  EXPECT_EQ(m->Requests(), 1u) << "asked for more while the batch still waited";
  EXPECT_EQ(w.onlineTasks(), 3u) << "waiting tasks are kept for the renewal pass";

  gate.Open();
  ASSERT_TRUE(gate.WaitStarted(3));
  gate.Open();
  ASSERT_TRUE(gate.WaitStarted(4));
  EXPECT_EQ(m->Requests(), 1u);
  gate.Open();
  ASSERT_TRUE(gate.WaitStarted(5));
  // All five have started but two are still at the gate, so the second request must come without
  // waiting for tasks to finish.
  for (int i = 0; i < 1000 && m->Requests() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GE(m->Requests(), 2u) << "no request after the whole batch had started";
  // Three permits were given above and these two make five, one for each task.
  gate.Open(2);
  ASSERT_TRUE(m->WaitNotified(5));
  w.Stop();
  run.get();
  WaitIdle(w);
  std::vector<std::string> order = gate.Started();
  // Only the tail is compared, so t1 and t2 may start in either order. Had t3 been among the first
  // two, t1 or t2 would be in the tail and the comparison would fail.
  std::sort(order.begin() + 2, order.end());  // the first two race each other
  EXPECT_EQ(std::vector<std::string>(order.begin() + 2, order.end()),
            (std::vector<std::string>{"t3", "t4", "t5"}));
  EXPECT_EQ(slots.Held(), 0);
  EXPECT_EQ(flow.availableBandWidth(), 1 << 20);
  EXPECT_EQ(m->notified.size(), 5u) << "each task is reported exactly once";
}

TEST_F(WorkerFixture, UndecryptableKeysAreReportedAsInitErrorWithoutThePrefix) {
  auto master = std::make_unique<ScriptedMaster>();
  ScriptedMaster* m = master.get();
  common::TaskInfo t = MakeTask("transfer-9");
  // A non-zero type makes the worker decrypt the keys before it calls newTask. The fixture's key
  // fails at that, so the prepared flag below must stay false.
  t.EncryptionType = 1;
  t.SrcAkEncrypt = "garbage";
  m->batches = {{t}};
  bool prepared = false;
  MigrationWorker w(std::move(master), Env([&](common::TaskInfo&, uint32_t) {
                      prepared = true;
                      return Result<PreparedTask>(PreparedTask([] { return TaskResult{}; }));
                    }));
  auto run = StartRun(w);
  ASSERT_TRUE(m->WaitNotified(1));
  w.Stop();
  run.get();
  WaitIdle(w);
  EXPECT_FALSE(prepared);
  const auto& req = m->notified[0];
  EXPECT_EQ(req.TaskID, "transfer-9");
  EXPECT_EQ(req.RetCode, -1);
  EXPECT_EQ(req.ErrInfo, "ak/sk decrypt failed");
  EXPECT_EQ(req.ClientIP, "10.0.0.7");
  EXPECT_TRUE(Logged(*sink, "ak or sk rsa decrypt error: "));
  auto lines = accessSink->Messages();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // rfind with position 0 matches only at the start of the line, so this is a prefix check.
  EXPECT_EQ(line.rfind("request_id= logid=", 0), 0u) << line;
  // The two adjacent literals without a comma form one string, so dst_object and dst_prefix must
  // follow each other in the log. The object name is still bare because the task failed before the
  // prefix was joined.
  for (const char* part :
       {" taskid=job-1 task_type=MIGRATE_FROM_", " status=INIT_TASK_INSTANCE_ERROR cost_time=",
        " object_size=100 src_bucket=src src_object=a.txt ", " dst_bucket=dst dst_object=a.txt "
        "dst_prefix=pre ", " strategy=FORCE_OVERWRITE encryption_type=1 err_msg=ak/sk decrypt failed"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  }
}

// The three tasks end in three ways: success, a failure while running, and a refusal by newTask.
// In both failures the status message becomes the report's ErrInfo, while the access log names the
// stage in its status field.
TEST_F(WorkerFixture, ReportsTheMigrationOutcomeAndJoinsThePrefix) {
  auto master = std::make_unique<ScriptedMaster>();
  ScriptedMaster* m = master.get();
  m->batches = {{MakeTask("ok"), MakeTask("bad"), MakeTask("noinit")}};
  MigrationWorker w(std::move(master), Env([](common::TaskInfo& t, uint32_t) -> Result<PreparedTask> {
                      if (t.TaskID == "noinit") return Status::Error("source object: x not exits");
                      bool bad = t.TaskID == "bad";
                      return PreparedTask([bad] {
                        return bad ? TaskResult{common::LUM_PUT_OBJECT_ERROR, Status::Error("boom")}
                                   : TaskResult{};
                      });
                    }));
  auto run = StartRun(w);
  ASSERT_TRUE(m->WaitNotified(3));
  w.Stop();
  run.get();
  WaitIdle(w);
  std::map<std::string, common::CompleteTaskRequest> by;
  // Tasks share two slots and may report in any order, so reports are looked up by id.
  for (auto& r : m->notified) by[r.TaskID] = r;
  EXPECT_EQ(by["ok"].RetCode, 0);
  EXPECT_EQ(by["ok"].ErrInfo, "success");
  EXPECT_EQ(by["bad"].RetCode, -1);
  EXPECT_EQ(by["bad"].ErrInfo, "boom");
  EXPECT_EQ(by["noinit"].ErrInfo, "source object: x not exits");
  EXPECT_TRUE(Logged(*sink, "init task occurs an error: source object: x not exits"));
  EXPECT_TRUE(Logged(*accessSink, "status=LUM_OK"));
  EXPECT_TRUE(Logged(*accessSink, "dst_object=pre/a.txt"));
  EXPECT_TRUE(Logged(*accessSink, "status=INIT_TASK_INSTANCE_ERROR"));
}

// newTask stands in for the probe and writes the size the server declares into the task. The
// charge must follow that value, so while h-ok runs 1048576 - 4000 = 1044576 bytes are left, with
// nothing held for the 100 bytes either task was listed with.
TEST_F(WorkerFixture, HttpTasksAreChargedTheDeclaredSizeOnlyOnceProbed) {
  auto master = std::make_unique<ScriptedMaster>();
  ScriptedMaster* m = master.get();
  // The list says 100 bytes; the server declares 4000.
  m->batches = {{MakeTask("h-ok", common::kSrcTypeHTTP, 100),
                 MakeTask("h-404", common::kSrcTypeHTTP, 100)}};
  std::mutex mu;
  int64_t availableDuringRun = -1;
  // The task body asks the worker for its table size, but newTask has to be made before the worker
  // is, so the pointer is set before Run starts.
  MigrationWorker* wp = nullptr;
  size_t onlineDuringRun = 99;
  MigrationWorker w(std::move(master), Env([&](common::TaskInfo& t, uint32_t) -> Result<PreparedTask> {
                      if (t.TaskID == "h-404") return Status::Error("source object: h not exits");
                      t.ObjectSize = 4000;
                      return PreparedTask([&] {
                        std::lock_guard lock(mu);
                        availableDuringRun = flow.availableBandWidth();
                        onlineDuringRun = wp->onlineTasks();
                        return TaskResult{};
                      });
                    }));
  wp = &w;
  auto run = StartRun(w);
  ASSERT_TRUE(m->WaitNotified(2));
  w.Stop();
  run.get();
  WaitIdle(w);
  EXPECT_EQ(availableDuringRun, (1 << 20) - 4000);
  // One entry is allowed because h-404 may still be waiting or probing while h-ok runs.
  EXPECT_LE(onlineDuringRun, 1u) << "the probed task left the waiting table";
  EXPECT_EQ(w.onlineTasks(), 0u) << "a task whose probe failed must leave the table too";
  EXPECT_EQ(flow.availableBandWidth(), 1 << 20);
  for (auto& r : m->notified) {
    if (r.TaskID == "h-ok") {
      // The report carries the probed size, not the 100 from the list.
      EXPECT_EQ(r.ObjectSize, 4000);
    }
  }
}

TEST_F(WorkerFixture, RunningTasksAreRenewedByTheirOwnLoopWaitingOnesByThePass) {
  auto master = std::make_unique<ScriptedMaster>();
  ScriptedMaster* m = master.get();
  // Every renewal is refused, so the counts of two or more below also show that a refusal does not
  // end the renewing.
  m->failRenew = true;
  m->batches = {{MakeTask("quick"), MakeTask("slow"), MakeTask("waiting")}};
  Gate gate;
  auto env = Env([&](common::TaskInfo& t, uint32_t) {
    return Result<PreparedTask>(PreparedTask([&gate, id = t.TaskID] {
      // Only quick skips the gate. It frees its slot at once, so waiting may move from the table
      // to a slot during the test and be renewed by either path.
      if (id != "quick") gate.Pass(id);
      return TaskResult{};
    }));
  });
  env.renewTaskInterval = 20ms;
  auto w = std::make_unique<MigrationWorker>(std::move(master), env);
  auto run = StartRun(*w);
  // The pass keeps running until the worker is destroyed, so it needs a thread of its own.
  std::thread pre([&] { w->PreRenewTask(); });
  ASSERT_TRUE(gate.WaitStarted(1));
  // 150 ms holds about seven intervals of 20 ms; asking for two renewals leaves room for a slow
  // machine.
  std::this_thread::sleep_for(150ms);
  auto renewed = m->Renewed();
  // A task that ended before the interval was renewed at most by the pass
  // over waiting tasks, while it waited for its own renewal: never after.
  EXPECT_LE(std::count(renewed.begin(), renewed.end(), "quick"), 1)
      << "a task that ended before the interval was renewed by its own loop";
  EXPECT_GE(std::count(renewed.begin(), renewed.end(), "slow"), 2);
  EXPECT_GE(std::count(renewed.begin(), renewed.end(), "waiting"), 2);
  EXPECT_TRUE(Logged(*sink, "renew task error: renew refused"));
  EXPECT_FALSE(Logged(*sink, "renew task success"));
  gate.Open(2);
  ASSERT_TRUE(m->WaitNotified(3));
  w->Stop();
  run.get();
  // The order matters: joining first would wait for a pass that only the worker's destruction
  // ends.
  w.reset();  // ends the renewal pass and waits for it
  pre.join();
}

// A task is renewed by its own loop from the moment it is taken until its
// report is sent: here the probe in newTask (which may read a whole object
// from a slow source) outlasts several intervals, with no waiting-table pass
// running, for an object-store task and an HTTP one alike. Once reported, it
// is not renewed again.
TEST_F(WorkerFixture, ATaskIsRenewedWhileItsProbeRunsAndNoLongerOnceReported) {
  auto master = std::make_unique<ScriptedMaster>();
  ScriptedMaster* m = master.get();
  m->batches = {{MakeTask("s3-task", 6), MakeTask("http-task", 9)}};
  Gate probe;
  auto env = Env([&](common::TaskInfo& t, uint32_t) {
    // Here the gate stands inside newTask, not in the task body, so any renewal seen while it is
    // shut happened during the probe.
    probe.Pass(t.TaskID);  // the probe reads until the test lets it end
    return Result<PreparedTask>(PreparedTask([] { return TaskResult{}; }));
  });
  env.renewTaskInterval = 20ms;
  auto w = std::make_unique<MigrationWorker>(std::move(master), env);
  auto run = StartRun(*w);
  // Both probes are held at the same time, which also shows that one slow probe does not keep the
  // other task from being dispatched.
  ASSERT_TRUE(probe.WaitStarted(2));
  std::this_thread::sleep_for(150ms);
  auto renewed = m->Renewed();
  EXPECT_GE(std::count(renewed.begin(), renewed.end(), "s3-task"), 2);
  EXPECT_GE(std::count(renewed.begin(), renewed.end(), "http-task"), 2);
  probe.Open(2);
  ASSERT_TRUE(m->WaitNotified(2));
  // The count is taken only after both tasks have let go of everything, so that a renewal already
  // under way at report time is not mistaken for a late one.
  WaitIdle(*w);
  const size_t afterReport = m->Renewed().size();
  // 100 ms is five intervals, enough for a leftover renewal loop to show itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(m->Renewed().size(), afterReport) << "a reported task was renewed";
  EXPECT_EQ(w->onlineTasks(), 0u);
  w->Stop();
  run.get();
}

// The system may refuse a thread (too many threads, no memory for a
// stack): the task that needed it fails with a text that says so, its slot,
// charge and waiting-table entry are given back, and the worker goes on
// serving the tasks after it. Here the pool's first thread is refused to h1,
// and the renewal timer's thread to t1, which must then not run unrenewed.
TEST_F(WorkerFixture, AThreadThatCannotStartFailsOnlyItsTask) {
  auto master = std::make_unique<ScriptedMaster>();
  ScriptedMaster* m = master.get();
  m->batches = {{MakeTask("h1", common::kSrcTypeHTTP), MakeTask("t1")},
                {MakeTask("t2"), MakeTask("t3")}};
  std::mutex mu;
  std::vector<std::string> ran;
  auto env = Env([&](common::TaskInfo& t, uint32_t) {
    // The body runs after newTask has returned, so it keeps its own copy of the id instead of a
    // reference to t.
    return Result<PreparedTask>(PreparedTask([&, id = t.TaskID] {
      std::lock_guard lock(mu);
      ran.push_back(id);
      return TaskResult{};
    }));
  });
  // One slot: each task ends before the next starts, so the refusals meet
  // the tasks named above whatever the timing.
  CountingSemaphore oneSlot(1);
  env.slots = &oneSlot;
  std::set<std::string> refused = {"task h1", "renewals"};  // each once
  // erase returns 1 the first time a listed name is asked for, and that start throws the error
  // std::thread itself gives when the system has no thread to spare. The name is then gone from
  // the set, so a later start under it gets a real thread.
  env.startThread = [&](const std::string& name, std::function<void(std::stop_token)> fn) {
    if (refused.erase(name) != 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::jthread(std::move(fn));
  };
  MigrationWorker w(std::move(master), env);
  auto run = StartRun(w);
  // All four reports are awaited, the two failures included, which shows that the loop took the
  // second batch after both refusals.
  ASSERT_TRUE(m->WaitNotified(4));
  w.Stop();
  run.get();
  WaitIdle(w);

  std::map<std::string, common::CompleteTaskRequest> by;
  for (auto& r : m->notified) by[r.TaskID] = r;
  // The map folds repeated ids together, so four entries mean four different tasks; the four
  // access-log lines checked at the end rule out a second line for any of them.
  ASSERT_EQ(by.size(), 4u) << "each task is reported exactly once";
  for (const char* id : {"h1", "t1"}) {
    EXPECT_EQ(by[id].RetCode, -1) << id;
    EXPECT_EQ(by[id].ErrInfo.rfind("cannot start a thread for the task: ", 0), 0u)
        << id << ": " << by[id].ErrInfo;
  }
  EXPECT_EQ(by["t2"].RetCode, 0);
  EXPECT_EQ(by["t3"].RetCode, 0);
  std::sort(ran.begin(), ran.end());  // t2 and t3 may run side by side
  EXPECT_EQ(ran, (std::vector<std::string>{"t2", "t3"})) << "a task ran without its renewal";
  // The slot checked is the local one, since env.slots was pointed away from the fixture's two.
  EXPECT_EQ(oneSlot.Held(), 0);
  EXPECT_EQ(flow.availableBandWidth(), 1 << 20);
  EXPECT_EQ(w.onlineTasks(), 0u);
  EXPECT_TRUE(Logged(*accessSink, "taskid=job-1 task_type="));
  EXPECT_EQ(accessSink->Messages().size(), 4u);
}

TEST(LogID, CarriesTheProcessIdInTheHighBits) {
  const uint32_t a = getNewLogid();
  const uint32_t b = getNewLogid();
  // The remainder is below 4096 and so takes 12 bits, which the shift puts in bits 20 to 31. A
  // process id of 5000 gives 904, and 904 << 20 is 947912704. The cast comes before the shift
  // because 4095 << 20 would not fit in a signed 32-bit int.
  const uint32_t pidBits = static_cast<uint32_t>(getpid() % 4096) << 20;
  EXPECT_EQ(a & pidBits, pidBits);
  EXPECT_EQ(b & pidBits, pidBits);
  // Both ids share the process bits, so the difference has to come from the rest of the value.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tarn::mig_worker
