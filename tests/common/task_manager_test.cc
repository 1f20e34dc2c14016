/*
 * Follows tasks through the manager: AddTask queues them, GetTask moves them to the online table,
 * and CompleteTask or RenewTask acts on them there. DoCheck then clears finished tasks and puts
 * failed or silent ones back in the queue. Time comes from a fake clock that the tests move by
 * hand, so expiry can be checked to the second. The last test runs hand-out, completion, checking
 * and reading at the same time on several threads.
 */
#include "common/task_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "utils/clock.h"

namespace tarn::common {
namespace {

using std::chrono::seconds;

class TaskManagerTest : public ::testing::Test {
 protected:
  // A task limit of 2 keeps the pool limits within easy reach, while the quota is large enough
  // never to refuse the few tasks added here.
  TaskManagerTest() : mgr_(NewTaskManager(2, {1'000'000, 1'000'000'000'000, 60}, clock_)) {
    // Tasks of a job missing from this set are dropped at hand-out, so "job" has to be registered
    // before GetTask can return anything.
    mgr_->UpdateMigrationMap({"job"});
  }

  // Builds a task without adding it, for tests that expect AddTask to refuse it. The counter gives
  // every task its own object name.
  TransferTaskPtr Make(const std::string& job = "job", int32_t maxRetry = 3) {
    auto t = std::make_shared<TransferTask>();
    t->MigTaskInfoID = job;
    t->SrcBucketName = "b";
    t->SrcObjectName = "o" + std::to_string(++made_);
    t->TaskCreatetime = clock_.NowUnix();
    t->Offset = made_;
    t->TaskExpiretime = 600;
    t->MaxRetryTime = maxRetry;
    // Comes after bucket, object and creation time are set, because the ID is made from them.
    t->GenTransferID();
    return t;
  }
  TransferTaskPtr Add(const std::string& job = "job", int32_t maxRetry = 3) {
    auto t = Make(job, maxRetry);
    EXPECT_TRUE(mgr_->AddTask(t).ok());
    return t;
  }
  // Reports as a worker would, by ID rather than through the pointer; ret 0 means success and the
  // tests use -1 for failure.
  CodeResult Complete(const TransferTaskPtr& t, int32_t ret, std::string err = "success",
                      int64_t size = 0) {
    return mgr_->CompleteTask({0, t->TaskID, ret, std::move(err), "1.2.3.4", size});
  }

  // Declared before mgr_ so that it is constructed first and destroyed last; the manager is built
  // with it.
  FakeClock clock_;
  std::unique_ptr<TaskManager> mgr_;
  int made_ = 0;
};

TEST_F(TaskManagerTest, OnlineTableLimit) {
  Add(), Add(), Add();
  ASSERT_EQ(mgr_->GetTask(2).size(), 2u);
  EXPECT_TRUE(mgr_->AddTask(Make()).ok());  // 2 online: not above the limit
  // Hand-out itself is not held to the limit: a third task goes online, and only then does AddTask
  // refuse, as 3 is above 2.
  ASSERT_EQ(mgr_->GetTask(1).size(), 1u);
  CodeResult r = mgr_->AddTask(Make());
  EXPECT_EQ(r.code, CODE_TASK_POOL_FULL);
  EXPECT_EQ(r.message, "task poll full, online tasks num: 3, max task num: 2");
}

TEST_F(TaskManagerTest, QueueLimitKeepsTheQuotaCharge) {
  // The queue limit is twice the task limit, 4, and is compared with "bigger than": the fifth task
  // finds 4 waiting and is taken, the sixth finds 5 and is refused.
  for (int i = 0; i < 5; ++i) Add();  // 2 x 2 + 1
  CodeResult r = mgr_->AddTask(Make());
  EXPECT_EQ(r.code, CODE_TASK_POOL_FULL);
  EXPECT_EQ(r.message, "task pool queue size is bigger than 4");
  // Six, not five: flow control charges a task before the queue length is checked, and the refusal
  // does not give the charge back.
  EXPECT_EQ(mgr_->flowControl().State(0)->totalAddUp.QPS, 6);
  EXPECT_EQ(mgr_->GetTaskPoolInfo(),
            "task queue len is 5, online tasks len is 0, and the online task max num is 2");
}

TEST_F(TaskManagerTest, FlowControlRefusalLeavesThePoolUnchanged) {
  FakeClock clock;
  auto mgr = NewTaskManager(10, {}, clock);  // no [FlowControl]: nothing ever passes
  CodeResult r = mgr->AddTask(Make());
  EXPECT_EQ(r.code, CODE_TASK_QUOTA_REACHED);
  EXPECT_EQ(r.message, "reach quota");
  EXPECT_TRUE(mgr->GetTask(1).empty());
}

TEST_F(TaskManagerTest, TasksOfStoppedJobsAreDroppedAtHandOut) {
  auto s1 = Add("stopped"), s2 = Add("stopped");
  auto a = Add(), b = Add(), c = Add();
  // The two stopped tasks at the front do not count towards the three asked for; GetTask goes on
  // past them.
  auto got = mgr_->GetTask(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(got[1], b);
  EXPECT_EQ(got[2], c);
  // A dropped task still gets a final, failed outcome, so whoever holds a reference to it learns
  // that it is over.
  for (auto& t : {s1, s2}) {
    auto out = t->FinishedOutcome();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->ErrorInfo, "the migrate task has been deleted");
    EXPECT_FALSE(out->Succeeded());
  }
  EXPECT_EQ(a->Status, TASK_STATUS_DISPATCHED);
  EXPECT_EQ(a->TaskSendtime, clock_.NowUnix());
  EXPECT_TRUE(mgr_->GetTask(1).empty());
  EXPECT_EQ(mgr_->GetTask(0).size(), 0u);
}

TEST_F(TaskManagerTest, FailedTaskReturnsAtTheFrontOnlyAfterTheCheck) {
  auto first = Add();
  ASSERT_EQ(mgr_->GetTask(1).size(), 1u);
  auto newer = Add();
  clock_.Advance(seconds(5));
  ASSERT_TRUE(Complete(first, -1, "boom").ok());
  // The failure changes the status and the retry count at once, but the task stays in the online
  // table until DoCheck moves it. That is why the second report still finds it.
  EXPECT_EQ(first->Status, TASK_STATUS_WAITING);
  EXPECT_EQ(first->CurRetryTime, 1);
  ASSERT_TRUE(Complete(first, -1, "boom").ok());  // a repeated report counts again
  EXPECT_EQ(first->CurRetryTime, 2);

  auto before = mgr_->GetTask(1);  // not yet re-queued
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0], newer);

  mgr_->DoCheck();
  auto after = mgr_->GetTask(5);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], first);
  // The clock moved 5 seconds between the two hand-outs, and the second one did not overwrite the
  // send time.
  EXPECT_EQ(first->TaskSendtime, clock_.NowUnix() - 5);  // first hand-out kept
}

TEST_F(TaskManagerTest, CompletionOutcomes) {
  // With a single try allowed, the first failure of "failed" is already final.
  auto ok = Add(), failed = Add("job", 1), http = Add();
  http->SrcType = kSrcTypeHTTP;
  ASSERT_EQ(mgr_->GetTask(3).size(), 3u);
  ASSERT_TRUE(Complete(ok, 0, "success", 99).ok());
  ASSERT_TRUE(Complete(failed, -1, "source said 403").ok());
  ASSERT_TRUE(Complete(http, 0, "success", 4096).ok());

  EXPECT_TRUE(ok->FinishedOutcome()->Succeeded());
  // The worker reported 99, but this source is not HTTP, so the size stays at the 0 it started
  // with.
  EXPECT_EQ(ok->FinishedOutcome()->ObjectSize, 0);  // only HTTP sources take the size
  auto f = failed->FinishedOutcome();
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(f->Succeeded());
  EXPECT_EQ(f->CurRetryTime, 1);
  EXPECT_EQ(f->ErrorInfo, "source said 403");
  EXPECT_EQ(http->FinishedOutcome()->ObjectSize, 4096);

  // A finished outcome is final: a late or repeated report is accepted and ignored.
  EXPECT_TRUE(Complete(ok, -1, "late failure", 7).ok());
  EXPECT_TRUE(Complete(http, -1, "late failure", 7).ok());
  EXPECT_TRUE(ok->FinishedOutcome()->Succeeded());
  EXPECT_EQ(http->FinishedOutcome()->ObjectSize, 4096);
  EXPECT_TRUE(http->FinishedOutcome()->Succeeded());

  // Renewing a finished task that the check has not cleared yet is harmless.
  EXPECT_TRUE(mgr_->RenewTask(0, ok->TaskID).ok());
  // Clears the finished tasks out of the online table; from here on a report for one is refused as
  // unknown instead of being ignored.
  mgr_->DoCheck();
  CodeResult gone = Complete(ok, 0);
  EXPECT_EQ(gone.code, CODE_INVALID_TASK_ID);
  EXPECT_EQ(gone.message,
            "tranfer_id: " + ok->TaskID + " not found in online task from client: 1.2.3.4");
}

TEST_F(TaskManagerTest, RefusedReportsAndRenewals) {
  auto t = Add();
  ASSERT_EQ(mgr_->GetTask(1).size(), 1u);
  struct Case {
    CodeResult got;
    MigrationErrorCodeType code;
    std::string message;
  };
  // The calls run while the array is being built, before the loop. "x" is an unknown ID as well,
  // so the first two cases show that the type is checked before the ID.
  const Case cases[] = {
      {mgr_->CompleteTask({1, "x", 0, "", "1.2.3.4", 0}), CODE_INVALID_TASK_TYPE,
       "tranfer_id: x type: 1 invalid in complete task from client: 1.2.3.4"},
      {mgr_->CompleteTask({-1, "x", 0, "", "h", 0}), CODE_INVALID_TASK_TYPE,
       "tranfer_id: x type: -1 invalid in complete task from client: h"},
      {mgr_->CompleteTask({0, "x", 0, "", "h", 0}), CODE_INVALID_TASK_ID,
       "tranfer_id: x not found in online task from client: h"},
      {mgr_->RenewTask(1, t->TaskID), CODE_INVALID_TASK_TYPE, "task type 1 invalid in renew task"},
      {mgr_->RenewTask(0, "x"), CODE_INVALID_TASK_ID, "tranfer_id x not found in online task"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.code, c.code);
    EXPECT_EQ(c.got.message, c.message);
  }
  EXPECT_EQ(t->Status, TASK_STATUS_DISPATCHED);
}

TEST_F(TaskManagerTest, CheckTakesBackSilentTasks) {
  auto renewed = Add(), silent = Add(), last = Add("job", 1);
  ASSERT_EQ(mgr_->GetTask(3).size(), 3u);
  clock_.Advance(seconds(300));
  ASSERT_TRUE(mgr_->RenewTask(0, renewed->TaskID).ok());
  // Exactly 600 s is not yet expired; the age has to exceed TaskExpiretime.
  clock_.Advance(seconds(300));  // silent and last: exactly 600 s
  mgr_->DoCheck();
  EXPECT_EQ(silent->Status, TASK_STATUS_DISPATCHED);
  clock_.Advance(seconds(1));  // 601 s
  mgr_->DoCheck();
  EXPECT_EQ(renewed->Status, TASK_STATUS_DISPATCHED);
  EXPECT_EQ(silent->Status, TASK_STATUS_WAITING);
  // Expiry uses up a try: "last" had only one and is finished, while "silent" has tries left and
  // goes back to the queue.
  EXPECT_EQ(last->FinishedOutcome()->ErrorInfo, "the migrate task has expired");
  // One queued (silent) and one online (renewed, 301 s after its renewal); "last" left the table
  // in the same pass.
  EXPECT_EQ(mgr_->GetTaskPoolInfo(),
            "task queue len is 1, online tasks len is 1, and the online task max num is 2");
}

// Expiry is measured on the monotonic clock: a step of the system time
// forwards does not take back every running task, and a step backwards does
// not keep a silent task out for as long as the step. The times kept in the
// record stay wall times.
TEST_F(TaskManagerTest, WallClockStepsNeitherExpireNorHoldTasks) {
  auto renewed = Add(), silent = Add();
  ASSERT_EQ(mgr_->GetTask(2).size(), 2u);
  // A whole day forward, far beyond the 600 s, yet no monotonic time has passed.
  clock_.StepWall(seconds(86400));
  mgr_->DoCheck();
  EXPECT_EQ(renewed->Status, TASK_STATUS_DISPATCHED);
  EXPECT_EQ(silent->Status, TASK_STATUS_DISPATCHED);

  clock_.Advance(seconds(300));
  ASSERT_TRUE(mgr_->RenewTask(0, renewed->TaskID).ok());
  EXPECT_EQ(renewed->TaskLastestSendTime, clock_.NowUnix());
  // Two days back leaves the wall clock a day behind where it began, so an age taken from it would
  // be negative.
  clock_.StepWall(-seconds(2 * 86400));
  clock_.Advance(seconds(301));  // the silent task: 601 s since its hand-out
  mgr_->DoCheck();
  EXPECT_EQ(silent->Status, TASK_STATUS_WAITING);
  EXPECT_EQ(renewed->Status, TASK_STATUS_DISPATCHED);
  // 301 + 300 = 601 s, one past the limit.
  clock_.Advance(seconds(300));  // the renewed one: 601 s since its renewal
  mgr_->DoCheck();
  EXPECT_EQ(renewed->Status, TASK_STATUS_WAITING);
  EXPECT_EQ(mgr_->GetTaskPoolInfo(),
            "task queue len is 2, online tasks len is 0, and the online task max num is 2");
}

TEST_F(TaskManagerTest, CheckLoopRunsAtOnceThenEveryInterval) {
  auto t = Add();
  ASSERT_EQ(mgr_->GetTask(1).size(), 1u);
  ASSERT_TRUE(Complete(t, 0).ok());
  std::atomic<int> sleeps{0};
  // The hook runs on the loop's own thread, so Stop is called from inside the loop it ends. The
  // counter is atomic because the test thread reads it meanwhile.
  clock_.SetSleepHook([&](Clock::Duration) {
    if (++sleeps == 3) mgr_->Stop();
  });
  mgr_->Start(seconds(10));
  while (!mgr_->Stopped()) std::this_thread::yield();
  // The first pass ran before the first sleep and cleared the finished task.
  EXPECT_EQ(mgr_->GetTaskPoolInfo(),
            "task queue len is 0, online tasks len is 0, and the online task max num is 2");
  // The count is already past 3, so the hook does not stop this second loop; it runs until the
  // manager is destroyed.
  mgr_->Start(seconds(10));  // a restart joins the old loop first
  while (sleeps < 6) std::this_thread::yield();
  // Joining here ends the hook's use of sleeps, a local, before the test returns.
  mgr_.reset();  // joins
  EXPECT_GE(clock_.Sleeps().size(), 6u);
  EXPECT_EQ(clock_.Sleeps().front(), seconds(10));
}

TEST_F(TaskManagerTest, FlowControlUpdates) {
  EXPECT_TRUE(mgr_->UploadFlowControl(mgr_->GetFlowControl()).ok());
  const QuotaCfg q{7, 8, 9};
  EXPECT_TRUE(mgr_->UploadFlowControl(q).ok());
  EXPECT_EQ(mgr_->GetFlowControl(), q);
}

// Workers complete tasks while the check runs and a checkpoint reader polls
// the tasks through its own references, as the job buffer does. Whenever the
// reader sees "finished" it must see that task's final outcome.
TEST_F(TaskManagerTest, FinishedOutcomeIsPublishedWithTheStatus) {
  constexpr int kTasks = 3000;
  // This clock is never advanced, so no task expires and DoCheck re-queues only those that failed.
  FakeClock clock;
  auto mgr = NewTaskManager(kTasks, {1'000'000, 1'000'000'000'000, 60}, clock);
  mgr->UpdateMigrationMap({"job"});
  std::vector<TransferTaskPtr> tasks;  // the reader's references
  // Filled before the threads start and only read afterwards, so the workers look tasks up without
  // a lock.
  std::map<std::string, int> index;
  for (int i = 0; i < kTasks; ++i) {
    auto t = Make("job", 2);
    t->SrcType = kSrcTypeHTTP;
    ASSERT_TRUE(mgr->AddTask(t).ok());
    index[t->TaskID] = i;
    tasks.push_back(t);
  }
  // Task i: even ones succeed with size i; odd ones fail twice with "fail i".
  auto expected = [](int i) {
    // Task 4 ends as {0, 2, "", 4} and task 5 as {2, 2, "fail 5", 5}. Workers send the "fail" text
    // with successes too, so the empty string also shows that a success does not keep it.
    return i % 2 == 0 ? TaskOutcome{0, 2, "", i}
                      : TaskOutcome{2, 2, "fail " + std::to_string(i), i};
  };
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&] {
      while (!done) {
        for (const TransferTaskPtr& t : mgr->GetTask(7)) {
          const int i = index.at(t->TaskID);
          mgr->CompleteTask(
              {0, t->TaskID, i % 2 == 0 ? 0 : -1, "fail " + std::to_string(i), "w", i});
        }
      }
    });
  }
  // Odd tasks depend on this thread: after their first failure only DoCheck puts them back for the
  // second, final try.
  std::thread checker([&] {
    while (!done) mgr->DoCheck();
  });
  int seen = 0;
  std::vector<bool> counted(kTasks, false);
  while (seen < kTasks) {
    for (int i = 0; i < kTasks; ++i) {
      if (counted[i]) continue;
      // The reader polls without any lock of its own, so outcome fields written after the finished
      // status would show up here as a mismatch.
      auto out = tasks[i]->FinishedOutcome();
      if (!out) continue;
      const TaskOutcome want = expected(i);
      ASSERT_EQ(out->CurRetryTime, want.CurRetryTime) << i;
      ASSERT_EQ(out->ErrorInfo, want.ErrorInfo) << i;
      ASSERT_EQ(out->ObjectSize, want.ObjectSize) << i;
      counted[i] = true;
      ++seen;
    }
  }
  // Set only once every task has been seen finished, since the reader needs both the workers and
  // the checker to get there.
  done = true;
  for (auto& w : workers) w.join();
  checker.join();
}

}  // namespace
}  // namespace tarn::common
