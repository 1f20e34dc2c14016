// Tests of list-file reading: line decoding and offsets, URL-list names and
// error tasks, the bounded buffer handed to the task manager batch by batch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/task_generator.h"
#include "common/errors.h"
#include "task_generator_test_util.h"
#include "utils/files.h"

namespace tarn::agent {
namespace {

using testutil::Item;

// Puts hand-written list files through the generator on the test's own thread and checks the tasks
// that come out. Init makes the job record first, and a list is written before the call that reads
// it. generateTaskTolocalBuffer then turns lines into tasks and moves the read position, and
// sendTaskTotaskManager passes buffered tasks to the task manager. A sent task leaves
// LocalTaskBuffer but stays in HasDoneTask until a checkpoint pass counts it, so the tests use
// HasDoneTask as the record of what was read.
class ListFileTest : public testutil::GeneratorFixture {
 protected:
  // Copies the pointers under the lock, so callers can walk the result without holding Mu. The
  // tasks themselves are still the generator's own, which the storage-sharing checks rely on.
  std::vector<common::TransferTaskPtr> Buffered(MigrationTaskInfo& t) {
    std::lock_guard<std::mutex> l(t.TaskBuffer.Mu);
    return {t.TaskBuffer.HasDoneTask.begin(), t.TaskBuffer.HasDoneTask.end()};
  }
};

TEST_F(ListFileTest, LinesDecodeWithRawOffsets) {
  auto item = Item("a", "a.txt");
  item.Strategy = 2;
  item.DstPrefix = "pre/";
  ASSERT_TRUE(Init({item}).ok());
  auto& t = *gen->Task("a");
  // An offset is the position in the file just past a line, counted in raw bytes: escapes, the CR
  // and skipped lines all count. "crlf" therefore ends at 38 + 18 + 1 + 5 + 11 = 73 although it is
  // only the second task. Editing any line here shifts the expected offsets of the lines after it.
  const std::string text =
      "photos%2F2020%2Fa+b.jpg STANDARD 1024\n"  // 38 bytes
      "only-two STANDARD\n"                      // skipped, 18 bytes
      "\n"                                       // blank
      "   \r\n"                                  // blank after trimming
      "crlf IA 7\r\n"                            // CR dropped
      "nan STANDARD 12x extra\n"                 // non-numeric size: 0
      "bad%zzname STANDARD -5\n"                 // bad escape kept, negative size 0
      "two  spaces 3\n"                          // empty second field, size "spaces"
      "last STANDARD 9";                         // no final line feed
  WriteList(t, text);
  gen->generateTaskTolocalBuffer(t);

  struct Want {
    std::string name, cls;
    int64_t size, offset;
  };
  const std::vector<Want> want = {
      {"photos/2020/a b.jpg", "STANDARD", 1024, 38},
      {"crlf", "IA", 7, 38 + 18 + 1 + 5 + 11},
      {"nan", "STANDARD", 0, 73 + 23},
      {"bad%zzname", "STANDARD", 0, 96 + 23},
      {"two", "", 0, 119 + 14},
      {"last", "STANDARD", 9, static_cast<int64_t>(text.size())},
  };
  auto got = Buffered(t);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i]->SrcObjectName, want[i].name) << i;
    // The destination name is the bare decoded name; "pre/" is not joined to it but travels
    // separately in DstPrefix.
    EXPECT_EQ(got[i]->DstObjectName, want[i].name) << i;
    EXPECT_EQ(got[i]->SrcStorageClass, want[i].cls) << i;
    EXPECT_EQ(got[i]->ObjectSize, want[i].size) << i;
    EXPECT_EQ(got[i]->Offset, want[i].offset) << i;
  }
  const auto& first = *got[0];
  EXPECT_EQ(first.SrcType, common::CloudTypeOf("COS"));
  EXPECT_EQ(first.MigTaskInfoID, "a");
  EXPECT_EQ(first.Strategy, 2);
  EXPECT_EQ(first.DstPrefix, "pre/");
  EXPECT_EQ(first.SrcAkEncrypt, "sak");
  EXPECT_EQ(first.EncryptionType, 1);
  EXPECT_EQ(first.MaxRetryTime, 3);
  EXPECT_EQ(first.TaskExpiretime, 300);
  EXPECT_EQ(first.TaskCreatetime, clock.NowUnix());
  // With a start position of 0, rfind can match only at the front, so this is a "starts with"
  // check. What follows the last underscore is left open.
  EXPECT_EQ(first.TaskID.str().rfind("_" + first.SrcBucketName + "_photos/2020/a b.jpg_" +
                                         std::to_string(clock.NowUnix()) + "_",
                                     0),
            0u)
      << first.TaskID;
  EXPECT_TRUE(first.SrcObjectURL.empty());
  // The job's texts are held once for all its tasks; a task's two names are
  // one text; lines of one storage class in a row share it.
  for (size_t i = 1; i < got.size(); ++i) {
    for (auto field : {&common::TransferTask::SrcAkEncrypt, &common::TransferTask::SrcSkEncrypt,
                       &common::TransferTask::DstAkEncrypt, &common::TransferTask::DstSkEncrypt,
                       &common::TransferTask::SrcEndpoint, &common::TransferTask::DstEndpoint,
                       &common::TransferTask::MigTaskInfoID}) {
      EXPECT_TRUE(((*got[i]).*field).SharesWith(first.*field)) << i;
    }
    EXPECT_TRUE(got[i]->DstObjectName.SharesWith(got[i]->SrcObjectName)) << i;
  }
  // These are "bad%zzname" and "nan", neighbours with the same class. The first task is also
  // STANDARD but is not compared, because the IA line stands between them.
  EXPECT_TRUE(got[3]->SrcStorageClass.SharesWith(got[2]->SrcStorageClass));
  EXPECT_TRUE(t.DispcheckPoint.CurrentSliceReadDone.load());
  // Reading to the end removes the list file, so the finished state is held by
  // CurrentSliceReadDone rather than by the file.
  EXPECT_EQ(StatPath(gen->LocalFilePath(t)).state, PathState::kMissing);
  EXPECT_TRUE(Logged("[task:a] generate 6 tasks to local buffer"));
}

// Exercises the line parser alone. Names come back still escaped ("a%2Fb"), so decoding is a later
// step, and a line with fewer than three fields gives no value at all.
TEST(ListLineTest, FieldsOfALine) {
  struct Case {
    std::string line;
    bool parses;
    std::string name, storageClass;
    int64_t size;
  } cases[] = {
      {"a%2Fb STANDARD 12\n", true, "a%2Fb", "STANDARD", 12},
      {"  a S 3 trailing words \r\n", true, "a", "S", 3},  // outer blanks trimmed, extras ignored
      {"a  S 3", true, "a", "", 0},                         // single blanks separate: "S" is the size
      {"a S -4", true, "a", "S", 0},                         // a negative size counts as 0
      {"a S 99999999999999999999", true, "a", "S", 0},     // so does one that does not fit
      {"a S", false, "", "", 0},
      {"", false, "", "", 0},
      {" \t \n", false, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = ParseListLine(c.line);
    ASSERT_EQ(got.has_value(), c.parses);
    if (!got) continue;
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->storageClass, c.storageClass);
    EXPECT_EQ(got->size, c.size);
  }
}

// Names from a URL list are decoded twice: "a%2520b.png" becomes "a%20b.png", then "a b.png". The
// URL itself is kept as written.
TEST_F(ListFileTest, UrlListNamesAndErrorTasks) {
  auto item = Item("u", "u.txt");
  item.SrcProvider = "HTTP";
  auto lower = Item("l", "l.txt");
  lower.SrcProvider = "http";
  ASSERT_TRUE(Init({item, lower}).ok());
  auto& u = *gen->Task("u");
  WriteList(u,
            "http://h/dir/a%2520b.png S 1\n"
            "http://h/dir/ S 2\n"
            "http://h:port/x S 3\n"
            "http://h/dir/50%25zz S 4\n");
  gen->generateTaskTolocalBuffer(u);
  auto got = Buffered(u);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]->SrcObjectName, "a b.png");
  EXPECT_EQ(got[0]->SrcObjectURL, "http://h/dir/a%2520b.png");
  EXPECT_FALSE(got[0]->ErrTask);
  EXPECT_EQ(got[0]->SrcType, common::kSrcTypeHTTP);
  // A URL with nothing after its last slash, or with a port that is not a number, still yields a
  // task, marked ErrTask, so the line is not lost from the job's tasks.
  EXPECT_TRUE(got[1]->ErrTask);
  EXPECT_TRUE(got[2]->ErrTask);
  EXPECT_FALSE(got[3]->ErrTask);
  EXPECT_EQ(got[3]->SrcObjectName, "50%zz");  // second decoding failed: kept once decoded
  EXPECT_TRUE(Logged("[taskid: u] wrong url path"));

  // "http" in lower case is an ordinary listing of names with the HTTP code.
  auto& l = *gen->Task("l");
  WriteList(l, "http://h/dir/a%2520b.png S 1\n");
  gen->generateTaskTolocalBuffer(l);
  got = Buffered(l);
  ASSERT_EQ(got.size(), 1u);
  // An ordinary listing decodes just once, so "%2520" stops at "%20", and the whole text is the
  // name.
  EXPECT_EQ(got[0]->SrcObjectName, "http://h/dir/a%20b.png");
  EXPECT_TRUE(got[0]->SrcObjectURL.empty());
  EXPECT_EQ(got[0]->SrcType, common::kSrcTypeHTTP);
}

TEST_F(ListFileTest, BufferIsHandedOverBatchByBatch) {
  cfg.Agent.LocalBufferTaskSize = 3;
  ASSERT_TRUE(Init({Item("a", "a.txt")}).ok());
  auto& t = *gen->Task("a");
  std::string text;
  std::vector<int64_t> ends;
  for (int i = 0; i < 10; ++i) {
    text += "obj" + std::to_string(i) + " STANDARD 1\n";
    ends.push_back(static_cast<int64_t>(text.size()));
  }
  WriteList(t, text);

  gen->generateTaskTolocalBuffer(t);
  // Reading stops only once the buffer exceeds the configured size, so a setting of 3 holds 4
  // tasks. The ten lines arrive as batches of 4, 4 and 2.
  EXPECT_EQ(t.TaskBuffer.LocalTaskBuffer.size(), 4u);
  EXPECT_EQ(t.DispcheckPoint.Offset.load(), ends[3]);
  // A full buffer reads nothing more and keeps the position.
  gen->generateTaskTolocalBuffer(t);
  EXPECT_EQ(t.TaskBuffer.LocalTaskBuffer.size(), 4u);
  EXPECT_EQ(t.DispcheckPoint.Offset.load(), ends[3]);

  std::vector<std::string> names;
  for (int batch = 0; batch < 3; ++batch) {
    ASSERT_EQ(gen->sendTaskTotaskManager(t), common::CODE_OK);
    EXPECT_TRUE(t.TaskBuffer.LocalTaskBuffer.empty());
    for (const auto& info : tm->GetTaskInfos(100)) names.push_back(info.SrcObjectName);
    // Refills for the next batch. After the second batch this reads the last two lines and ends
    // the slice; after the third there is nothing left to read.
    gen->generateTaskTolocalBuffer(t);
  }
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back("obj" + std::to_string(i));
  EXPECT_EQ(names, want);
  EXPECT_TRUE(t.TaskBuffer.LocalTaskBuffer.empty());
  EXPECT_TRUE(t.DispcheckPoint.CurrentSliceReadDone.load());
  EXPECT_EQ(t.TaskBuffer.HasDoneTask.size(), 10u);  // all wait to be counted
}

TEST_F(ListFileTest, FlowControlRefusalKeepsTheTaskFirst) {
  Make(/*onlineTaskMaxNum=*/1);  // the pool queues at most 3
  ASSERT_TRUE(Init({Item("a", "a.txt")}).ok());
  auto& t = *gen->Task("a");
  WriteList(t, "o1 S 1\no2 S 1\no3 S 1\no4 S 1\no5 S 1\n");
  gen->generateTaskTolocalBuffer(t);
  // The pool accepts o1 to o3 and refuses o4. The send stops there after one two-second pause,
  // leaving o4 and o5 buffered in list order for a later attempt.
  EXPECT_EQ(gen->sendTaskTotaskManager(t), common::CODE_TASK_POOL_FULL);
  EXPECT_EQ(clock.Sleeps(), std::vector<Clock::Duration>{std::chrono::seconds(2)});
  ASSERT_EQ(t.TaskBuffer.LocalTaskBuffer.size(), 2u);
  EXPECT_EQ(t.TaskBuffer.LocalTaskBuffer.front()->SrcObjectName, "o4");
  EXPECT_TRUE(Logged("[task:a] actual send 3 tasks to taskManager"));
}

TEST_F(ListFileTest, ReadingResumesAtTheSavedOffset) {
  auto item = Item("a", "a.txt");
  item.Offset = 7;  // after "o1 S 1\n"
  ASSERT_TRUE(Init({item}).ok());
  auto& t = *gen->Task("a");
  WriteList(t, "o1 S 1\no2 S 1\n");
  gen->generateTaskTolocalBuffer(t);
  auto got = Buffered(t);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->SrcObjectName, "o2");
  // The offset counts from the start of the file, not from where reading resumed: 7 + 7 = 14.
  EXPECT_EQ(got[0]->Offset, 14);

  // A missing file buffers nothing.
  gen->generateTaskTolocalBuffer(t);
  EXPECT_EQ(Buffered(t).size(), 1u);
}

TEST_F(ListFileTest, ConsumerMarksSliceDoneOnceDrained) {
  ASSERT_TRUE(Init({Item("a", "a.txt")}).ok());
  auto& t = *gen->Task("a");
  // Set by hand in place of reading a list, so only the uncounted task below keeps the slice from
  // being done.
  t.DispcheckPoint.CurrentSliceReadDone = true;
  auto run = [&] {
    DispatchQueue q;
    q.Put(gen->Task("a"));
    // Closing the queue before the consumer runs lets it return after this one job.
    q.Close();
    gen->dispatchConsumer(q);
  };
  auto task = std::make_shared<common::TransferTask>();
  {
    std::lock_guard<std::mutex> l(t.TaskBuffer.Mu);
    t.TaskBuffer.HasDoneTask.push_back(task);
  }
  run();
  EXPECT_FALSE(t.DispcheckPoint.CurrentSliceDispatchDone.load());
  // With zero retries even a finished task counts as failed, so one is allowed before finish().
  task->MaxRetryTime = 1;
  task->finish();
  // Finishing alone is not enough: this pass counts the task and takes it out of HasDoneTask, and
  // only then can the next run mark the slice done.
  gen->updateDispatchCheckPoint();
  run();
  EXPECT_TRUE(t.DispcheckPoint.CurrentSliceDispatchDone.load());
  run();  // a slice that is done is skipped
  EXPECT_TRUE(Logged("[task:a] current slice has dispatched done"));
}

}  // namespace
}  // namespace tarn::agent
