/*
 * Exercises the byte-level half of the task RPC on strings alone, without a socket: records,
 * frames, and the HTTP heads that open a connection. Records are encoded, decoded and compared,
 * and damaged input must be refused rather than half accepted. The streaming writer for task lists
 * is held to the same bytes as encoding the converted tasks in one go. Frames are cut from a
 * growing buffer, where an incomplete frame is reported differently from a broken one.
 */
#include "common/rpc_codec.h"

#include <gtest/gtest.h>

namespace tarn::common::rpc {
namespace {

// Mixes awkward values: NUL and 0xff bytes, non-ASCII names, a negative size, and several fields
// left at their defaults. ErrTask is true, so the last byte of the encoded record is 1, which the
// test of bad bool values relies on.
TaskInfo SampleTask() {
  TaskInfo t;
  t.SrcType = 9;
  // The explicit length is needed because the literal starts with a NUL; built from the pointer
  // alone, the string would be empty.
  t.SrcAkEncrypt = std::string("\x00\xff\x10", 3);
  t.SrcBucketName = "b";
  t.SrcObjectName = "a_b/c.txt";
  t.DstObjectName = "päth/ü";
  t.EncryptionType = 1;
  t.TaskID = "_b_a_b/c.txt_1600000000_3f0c8e52-9d1a-4b7e-8f21-0c5d9e6a7b13";
  t.Strategy = 2;
  t.ObjectSize = -1;
  t.SrcObjectURL = "http://h/a_b/c.txt";
  t.ErrTask = true;
  return t;
}

template <typename R>
void ExpectRoundTrip(const R& r) {
  const std::string bytes = EncodeRecord(r);
  R back;
  ASSERT_TRUE(DecodeRecord(bytes, &back));
  EXPECT_EQ(back, r);
  // Every shorter prefix and any extra byte is the wrong shape.
  for (size_t n = 0; n < bytes.size(); ++n) {
    R cut;
    // Printing n on failure tells at which byte a cut record was wrongly accepted.
    ASSERT_FALSE(DecodeRecord(std::string_view(bytes).substr(0, n), &cut)) << n;
  }
  R longer;
  EXPECT_FALSE(DecodeRecord(bytes + '\0', &longer));
}

TEST(RpcCodecTest, RecordsRoundTripAndRejectWrongShapes) {
  ExpectRoundTrip(GetTaskRequest{-5, "tok\0en", "10.0.0.1"});
  ExpectRoundTrip(GetTaskResponse{{SampleTask(), TaskInfo{}}, 0});
  ExpectRoundTrip(GetTaskResponse{});
  // A size of 2^40 does not fit in 32 bits, so a narrowed field would show up here.
  ExpectRoundTrip(CompleteTaskRequest{0, "id", -1, "boom", "h", int64_t{1} << 40});
  ExpectRoundTrip(CompleteTaskResponse{459, "not found"});
  ExpectRoundTrip(RenewTaskRequest{0, "id"});
  ExpectRoundTrip(RenewTaskResponse{451, "bad"});
  ExpectRoundTrip(SampleTask());
}

// A transfer task whose every field the worker sees holds its own value.
TransferTask DistinctTransferTask(bool madeID) {
  TransferTask t;
  t.SrcType = 6;
  t.SrcAkEncrypt = std::string("\x00sak", 4);
  t.SrcSkEncrypt = "ssk";
  t.SrcEndpoint = "se";
  t.SrcBucketName = "sb";
  t.SrcObjectName = "so/ü_1";
  t.SrcRegion = "sr";
  t.SrcStorageClass = "ssc";
  t.SrcObjectURL = "http://h/so";
  t.DstAkEncrypt = "dak";
  t.DstSkEncrypt = "dsk";
  t.DstEndpoint = "de";
  t.DstBucketName = "db";
  t.DstObjectName = "do";
  t.DstRegion = "dr";
  t.DstPrefix = "dp/";
  t.DstStorageClass = "dsc";
  t.DstBucketStorageClass = "dbsc";
  t.DstACL = "private";
  t.EncryptionType = 1;
  t.MigTaskInfoID = "job";
  t.Strategy = 2;
  t.RequestID = "never sent";
  t.TaskCreatetime = 1600000000;
  t.ObjectSize = int64_t{1} << 40;
  t.ErrTask = true;
  if (madeID) {
    t.GenTransferID();
  } else {
    t.TaskID = "_an_assigned_id";
  }
  return t;
}

TEST(RpcCodecTest, TaskListWriterSpellsWhatToTranstaskGives) {
  const TransferTask made = DistinctTransferTask(true), assigned = DistinctTransferTask(false);
  // No task, one, and two: the count at the front of the record and the joins between tasks are
  // both covered, with a generated ID and an assigned one.
  const std::vector<std::vector<const TransferTask*>> lists = {{}, {&made}, {&made, &assigned}};
  for (const auto& list : lists) {
    GetTaskResponse want;
    std::string got = "head";  // the writer appends
    TaskListWriter w(&got);
    for (const TransferTask* t : list) {
      want.Tasks.push_back(toTranstask(*t));
      w.Add(*t);
    }
    // Finish closes the list, so it comes after the last Add, and also when nothing was added.
    w.Finish(0);
    EXPECT_EQ(got, "head" + EncodeRecord(want)) << list.size() << " tasks";
  }
  // What a worker decodes: the encrypted keys travel, plain keys and the
  // request ID stay empty, the ID is spelled out.
  std::string bytes;
  TaskListWriter w(&bytes);
  w.Add(made);
  w.Finish(0);
  GetTaskResponse back;
  ASSERT_TRUE(DecodeRecord(bytes, &back));
  ASSERT_EQ(back.Tasks.size(), 1u);
  const TaskInfo& i = back.Tasks[0];
  EXPECT_EQ(i.SrcAkEncrypt, std::string("\x00sak", 4));
  EXPECT_EQ(i.DstSkEncrypt, "dsk");
  EXPECT_TRUE(i.SrcAk.empty() && i.SrcSk.empty() && i.DstAk.empty() && i.DstSk.empty());
  EXPECT_EQ(i.RequestID, "");
  EXPECT_EQ(i.TaskID, made.TaskID.str());
  // Bucket "sb", object "so/ü_1" and the creation time each follow a "_". Only this prefix is
  // compared because the test does not choose the UUID after it; rfind from position 0 works as a
  // starts-with check.
  EXPECT_EQ(i.TaskID.rfind("_sb_so/ü_1_1600000000_", 0), 0u) << i.TaskID;
}

TEST(RpcCodecTest, HostileLengthsAndValues) {
  // A list that announces four billion tasks in a few bytes.
  std::string hugeList = "\xff\xff\xff\xff";
  // Twelve bytes in all, far too few for the 4,294,967,295 tasks announced.
  hugeList += std::string(8, '\0');
  GetTaskResponse r;
  EXPECT_FALSE(DecodeRecord(hugeList, &r));
  // A text longer than what follows.
  RenewTaskRequest renew;
  // Four zero bytes for the type, then a text length of 0x7fffffff (2,147,483,647) with only three
  // characters behind it.
  EXPECT_FALSE(DecodeRecord(std::string("\0\0\0\0\x7f\xff\xff\xff", 8) + "abc", &renew));
  // A bool other than 0 or 1.
  std::string bytes = EncodeRecord(SampleTask());
  bytes.back() = 2;
  TaskInfo t;
  EXPECT_FALSE(DecodeRecord(bytes, &t));
}

TEST(RpcCodecTest, FramesFromAStream) {
  std::string stream;
  AppendFrame(&stream, 1, "TaskServer.GetTask", "rec1");
  AppendFrame(&stream, 2, "", "");
  // After the header come 8 bytes of sequence number, 4 for the head's length, the 18 characters
  // of "TaskServer.GetTask" and the 4 of "rec1": 34 bytes.
  const size_t firstLen = kFrameHeaderBytes + 8 + 4 + 18 + 4;

  // Every cut, even the empty one, has to ask for more instead of failing, since a stream may
  // deliver a frame in pieces of any size.
  for (size_t n = 0; n < firstLen; ++n) {
    FrameView f;
    size_t used = 0;
    ASSERT_EQ(ParseFrame(std::string_view(stream).substr(0, n), kMaxRequestFrameBytes, &f, &used),
              FrameStatus::kNeedMore)
        << n;
  }
  FrameView f;
  size_t used = 0;
  ASSERT_EQ(ParseFrame(stream, kMaxRequestFrameBytes, &f, &used), FrameStatus::kOk);
  EXPECT_EQ(used, firstLen);
  EXPECT_EQ(f.seq, 1u);
  EXPECT_EQ(f.head, "TaskServer.GetTask");
  EXPECT_EQ(f.record, "rec1");
  // The substr argument reads the old value of used before ParseFrame stores the new one.
  ASSERT_EQ(ParseFrame(std::string_view(stream).substr(used), kMaxRequestFrameBytes, &f, &used),
            FrameStatus::kOk);
  EXPECT_EQ(f.seq, 2u);
  EXPECT_TRUE(f.head.empty());

  struct Case {
    std::string bytes;
    FrameStatus want;
  };
  // An oversized frame is refused from its four length bytes alone, without waiting for the body.
  // In the last case 12 bytes are announced: 8 for the sequence number and 4 for the head length
  // use them up, leaving none for a head of 5.
  const Case bad[] = {
      {std::string("\x00\x10\x00\x01", 4), FrameStatus::kTooLarge},  // 1 MiB + 1 announced
      {std::string("\xff\xff\xff\xff", 4), FrameStatus::kTooLarge},
      {std::string("\x00\x00\x00\x03xyz", 7), FrameStatus::kMalformed},  // no room for seq
      {std::string("\x00\x00\x00\x0c", 4) + std::string(8, '\0') +
           std::string("\x00\x00\x00\x05", 4),
       FrameStatus::kMalformed},  // head longer than the frame
  };
  for (const Case& c : bad) {
    EXPECT_EQ(ParseFrame(c.bytes, kMaxRequestFrameBytes, &f, &used), c.want);
  }
}

TEST(RpcCodecTest, HttpHeads) {
  HttpRequestLine line;
  ASSERT_TRUE(ParseRequestLine("CONNECT /_tarn_/task_rpc HTTP/1.0\r\nHost: x", &line));
  EXPECT_EQ(line.method, "CONNECT");
  EXPECT_EQ(line.target, kRPCPath);
  // These lack a part, have an empty method or target because of an extra space, or name a
  // protocol other than HTTP.
  for (const char* bad : {"", "GET", "GET /", "GET  / HTTP/1.1", " / HTTP/1.1", "GET / SPDY/3"}) {
    EXPECT_FALSE(ParseRequestLine(bad, &line)) << bad;
  }
  EXPECT_EQ(ParseStatusCode("HTTP/1.0 200 Connected to Tarn task RPC"), 200);
  EXPECT_EQ(ParseStatusCode("HTTP/1.1 404 Not Found\r\nX: y"), 404);
  // Four digits must not be read as status 200 with something after it.
  EXPECT_EQ(ParseStatusCode("HTTP/1.1 2000"), -1);
  EXPECT_EQ(ParseStatusCode("SSH-2.0-x"), -1);
}

}  // namespace
}  // namespace tarn::common::rpc
