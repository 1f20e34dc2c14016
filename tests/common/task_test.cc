/*
 * Exercises a transfer task from id generation through hand-out, renewal, expiry and forced
 * failure, then provider-name lookup and the task buffer. Time is passed in rather than read from
 * a clock, so long waits are simulated without sleeping: send and renew take a wall-clock number
 * plus a monotonic point, while evaluateStatus takes only the monotonic one. No test shares a task
 * or buffer with another, so they can run in any order.
 */
#include "common/task.h"

#include <gtest/gtest.h>

#include <set>

#include "common/type_defs.h"

namespace tarn::common {
namespace {

using std::chrono::seconds;

// A monotonic time to measure from.
constexpr std::chrono::steady_clock::time_point kMono{std::chrono::hours(1000)};

// Canonical lower-case version-4 UUID text with the RFC 4122 variant.
bool IsUUIDv4(const std::string& u) {
  if (u.size() != 36) return false;
  for (size_t i = 0; i < u.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison covers both errors: a missing dash at a dash position and a stray dash
    // elsewhere.
    if (dash != (u[i] == '-')) return false;
    if (!dash && !((u[i] >= '0' && u[i] <= '9') || (u[i] >= 'a' && u[i] <= 'f'))) return false;
  }
  // The variant's top two bits are binary 10, which leaves 1000 to 1011, hence 8, 9, a or b.
  return u[14] == '4' && (u[19] == '8' || u[19] == '9' || u[19] == 'a' || u[19] == 'b');
}

TEST(TransferIDTest, FormatAndUniqueness) {
  TransferTask t;
  t.SrcBucketName = "b";
  t.SrcObjectName = "a_b/c.txt";
  t.TaskCreatetime = 1600000000;
  // The object name itself contains an underscore and a slash, so this also pins that both enter
  // the id unescaped.
  const std::string prefix = "_b_a_b/c.txt_1600000000_";
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    t.GenTransferID();
    const std::string id = t.TaskID;
    ASSERT_EQ(id.substr(0, prefix.size()), prefix);
    // Must pass before the substr below, which throws if the id is shorter than the prefix.
    ASSERT_EQ(id.size(), prefix.size() + 36);
    ASSERT_TRUE(IsUUIDv4(id.substr(prefix.size()))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);  // same object, same second: still unique
}

TEST(TransferTaskTest, ExpiryRule) {
  struct Case {
    int64_t sinceLastSend;
    int32_t curRetry, maxRetry;
    std::string errorBefore;
    TaskStaus want;
    int32_t wantRetry;
    std::string wantError;
  };
  // A retry is counted before the limit is compared: in the third row 2 becomes 3, which reaches
  // the maximum of 3 and finishes the task.
  const Case cases[] = {
      {600, 0, 3, "", TASK_STATUS_DISPATCHED, 0, ""},  // exactly TaskExpiretime: not expired
      {601, 0, 3, "", TASK_STATUS_WAITING, 1, ""},     // one second later: retried
      {601, 2, 3, "", TASK_STATUS_FINISHED, 3, "the migrate task has expired"},
      {601, 0, 1, "worker said no", TASK_STATUS_FINISHED, 1, "worker said no"},  // text kept
  };
  for (const Case& c : cases) {
    TransferTask t;
    t.TaskExpiretime = 600;
    t.CurRetryTime = c.curRetry;
    t.MaxRetryTime = c.maxRetry;
    t.ErrorInfo = c.errorBefore;
    t.send(1000, kMono);
    // This call also updates the task, so the retry count and error text are checked after it.
    EXPECT_EQ(t.evaluateStatus(kMono + seconds(c.sinceLastSend)), c.want) << c.sinceLastSend;
    EXPECT_EQ(t.CurRetryTime, c.wantRetry);
    EXPECT_EQ(t.ErrorInfo, c.wantError);
  }
  // Waiting and finished tasks are not subject to expiry.
  TransferTask waiting;
  waiting.MaxRetryTime = 3;
  EXPECT_EQ(waiting.evaluateStatus(kMono + seconds(1'000'000)), TASK_STATUS_WAITING);
  EXPECT_EQ(waiting.CurRetryTime, 0);
}

TEST(TransferTaskTest, SendRenewAndFastFailure) {
  TransferTask t;
  t.MaxRetryTime = 3;
  t.send(100, kMono);
  EXPECT_EQ(t.Status, TASK_STATUS_DISPATCHED);
  EXPECT_EQ(t.TaskSendtime, 100);
  t.renew(150, kMono + seconds(50));
  EXPECT_EQ(t.TaskLastestSendTime, 150);
  EXPECT_EQ(t.lastSendMono, kMono + seconds(50));
  // Set by hand, since a non-zero count is what marks the next send as a retry.
  t.CurRetryTime = 1;  // a retry keeps the time of the first hand-out
  t.send(200, kMono + seconds(100));
  EXPECT_EQ(t.TaskSendtime, 100);
  EXPECT_EQ(t.TaskLastestSendTime, 200);
  EXPECT_EQ(t.lastSendMono, kMono + seconds(100));
  EXPECT_FALSE(t.FinishedOutcome().has_value());

  t.fastFailure();
  auto out = t.FinishedOutcome();
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->Succeeded());
  // The count jumps from 1 to the maximum, leaving no retries.
  EXPECT_EQ(out->CurRetryTime, 3);
  EXPECT_EQ(out->ErrorInfo, "the migrate task has been deleted");
}

TEST(CodeTablesTest, ProviderNameInAnyCase) {
  EXPECT_EQ(CloudTypeOf("oss"), 2);
  EXPECT_EQ(CloudTypeOf("Kodo"), 4);
  EXPECT_EQ(CloudTypeOf("AZURE"), 0);
  // Unknown and empty names both map to 0.
  EXPECT_EQ(CloudTypeOf(""), 0);
  EXPECT_EQ(DataSourceTypeMap.at(CloudTypeOf("http")), "MIGRATE_FROM_HTTP_TO_LUM");
}

TEST(TransferTaskBufferTest, CapacityAndNext) {
  TransferTaskBuffer buf;
  buf.LocalBufferTaskSize = 0;
  EXPECT_EQ(buf.Next().status().message(), "the buffer is empty");
  auto a = std::make_shared<TransferTask>();
  auto b = std::make_shared<TransferTask>();
  EXPECT_TRUE(buf.Add(a).ok());  // capacity 0 still takes one
  EXPECT_EQ(buf.Add(b).message(), "the task buffer is full");
  ASSERT_TRUE(buf.Next().ok());
  EXPECT_EQ(*buf.Next(), a);
  EXPECT_EQ(buf.LocalTaskBuffer.size(), 1u);  // Next leaves it in place
  // Still one entry after two successful Next calls.
  EXPECT_EQ(buf.HasDoneTask.size(), 1u);
  // The task is shared, not copied: the buffer sees what the pool writes.
  a->fastFailure();
  EXPECT_TRUE(buf.HasDoneTask.front()->FinishedOutcome().has_value());
}

}  // namespace
}  // namespace tarn::common
