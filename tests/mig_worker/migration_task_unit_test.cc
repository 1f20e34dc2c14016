// The migration task's rules that need no store: part ranges, the split of
// store errors, and what NewTask refuses before it builds anything.
#include <gtest/gtest.h>

#include "mig_worker/lum_utils.h"
#include "mig_worker/migration_task.h"

namespace tarn::mig_worker {
namespace {

// Parts count from 1 and rangeEnd is inclusive, so part k starts at (k - 1) * B and its length is
// rangeEnd - rangeStart + 1. With 3001 bytes in parts of 1000, part 4 starts at 3000, ends at the
// last byte, also 3000, and has length 1.
TEST(PartInfoTest, RangesCoverTheObjectExactly) {
  constexpr int64_t B = 1000;
  struct Case {
    int64_t size;
    int64_t k;
    int64_t start, end, length;
  };
  const Case cases[] = {
      {3 * B, 1, 0, B - 1, B},              // first part
      {3 * B, 3, 2 * B, 3 * B - 1, B},      // the last part is full
      {3 * B + 1, 3, 2 * B, 3 * B - 1, B},  // not last any more
      {3 * B + 1, 4, 3 * B, 3 * B, 1},      // a one-byte last part
      {B + 1, 2, B, B, 1},
  };
  for (const Case& c : cases) {
    LumUploadInfo info = Task::PartInfo("U", c.k, c.size, B);
    EXPECT_EQ(info.uploadID, "U");
    EXPECT_EQ(info.partNumber, c.k);
    EXPECT_EQ(info.rangeStart, c.start) << c.size << "/" << c.k;
    EXPECT_EQ(info.rangeEnd, c.end) << c.size << "/" << c.k;
    EXPECT_EQ(info.contentLength, c.length) << c.size << "/" << c.k;
  }
}

// The flag tells the two kinds apart, and the text depends on the kind: a service error gives its
// code and message without the status or request id, a client error gets a "message: " prefix, and
// an Other error passes through unchanged.
TEST(LumErrorInfoTest, OnlyAnAnswerOfTheStoreIsAServiceError) {
  ziv::ZivServiceError se;
  se.Code = "AccessDenied";
  se.Message = "no";
  se.StatusCode = 403;
  se.RequestId = "rid";
  EXPECT_EQ(getLumErrorInfo(se), std::make_pair(true, std::string("Code: AccessDenied, Message: no")));
  EXPECT_EQ(getLumErrorInfo(ziv::ZivError::Client("bad bucket")),
            std::make_pair(false, std::string("message: bad bucket")));
  EXPECT_EQ(getLumErrorInfo(ziv::ZivError::Other("unexpected EOF")),
            std::make_pair(false, std::string("unexpected EOF")));
  EXPECT_FALSE(getLumErrorInfo(ziv::ZivError::Transport("connection refused")).first);
}

// Each refusal test starts from this task and spoils one thing, in the task or in the environment,
// so the refusal can be traced to it.
common::TaskInfo ValidTask() {
  common::TaskInfo t;
  t.SrcType = common::kSrcTypeHTTP;
  t.SrcObjectURL = "http://127.0.0.1:1/x";
  t.SrcObjectName = "x";
  t.DstAk = "ak";
  t.DstSk = "sk";
  t.DstEndpoint = "127.0.0.1:1";
  t.DstBucketName = "dst";
  t.DstObjectName = "x";
  return t;
}

TEST(NewTaskTest, RefusesBeforeTouchingAnyStore) {
  auto sink = std::make_shared<log::MemorySink>();
  log::Logger logger;
  logger.AddSink(sink);
  ClientMaps maps;
  TaskEnv env;
  env.logger = &logger;
  env.clients = &maps;

  // Each tuple zeroes one limit and keeps the other two positive, so every limit has to be refused
  // on its own.
  for (auto [retry, block, multi] : {std::tuple{0, 10, 1}, {1, 0, 1}, {1, 10, 0}}) {
    TaskEnv bad = env;
    bad.maxRetry = retry;
    bad.blockSize = block;
    bad.multiMaxConcurrency = multi;
    common::TaskInfo t = ValidTask();
    auto r = NewTask(t, 1, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.status().message().find("at least 1"), std::string::npos) << r.status().message();
  }

  common::TaskInfo noDst = ValidTask();
  noDst.DstSk.clear();
  auto r = NewTask(noDst, 2, env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "destination information error, please check again");

  common::TaskInfo folder = ValidTask();
  folder.SrcObjectName = "dir/";
  // The trailing slash set above together with a non-zero size is the mismatch under test.
  folder.ObjectSize = 5;
  r = NewTask(folder, 3, env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(),
            "the source object information does not match, it may has changed");
  // The 3 in the log prefix is the id passed to NewTask.
  EXPECT_EQ(sink->Messages().back(), "[logid:3] the object ends with a slash, but size is: 5");
  // The copies of env carry the same pointer to maps, so this count covers all five refusals
  // above.
  EXPECT_EQ(maps.Size(), 0u) << "no client is built for a refused task";
}

}  // namespace
}  // namespace tarn::mig_worker
