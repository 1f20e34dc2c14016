// The migration task against lum_emulator (and source_emulator) on
// 127.0.0.1: objects arrive byte for byte by single PUT and in parts, parts
// are carried across attempts, strategies meet an existing object, the
// storage-class and size rules, folder markers, and the store's failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "../agent/temp_dir.h"
#include "lum_emulator/launcher.h"
#include "mig_worker/lum_utils.h"
#include "mig_worker/migration_task.h"
#include "source_emulator/launcher.h"
#include "utils/crypto_util/crypto_util.h"
#include "ziv_sdk/services/lum/api/object.h"

namespace tarn::mig_worker {
namespace {

using lum_emulator::LumEmulatorProcess;
using source_emulator::SourceEmulatorProcess;

constexpr const char* kAk = "AK-dst";
constexpr const char* kSk = "SK-dst-secret";

std::string Pattern(size_t n, uint32_t seed = 7) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

std::string Md5Of(std::string_view s) { return crypto_util::Base64Encode(crypto_util::Md5(s)); }

// An in-memory source whose reads can be made to fail, and which records
// what was read and how many reads were in flight at once.
class FakeSource : public DataSource {
 public:
  explicit FakeSource(std::string content, std::string storageClass = "STANDARD")
      : content_(std::move(content)) {
    args_.ContentLength = static_cast<int64_t>(content_.size());
    args_.ContentType = "application/x-test";
    args_.ContentMD5 = Md5Of(content_);
    args_.StorageClass = std::move(storageClass);
    args_.UserMeta = {{"origin", "fake"}};
  }

  Result<ziv::Body> getBodyStream(const LumUploadInfo& info) const override {
    int now = ++inFlight_;
    {
      std::lock_guard<std::mutex> lock(mu_);
      maxInFlight_ = std::max(maxInFlight_, now);
      reads_.push_back(info.partNumber);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let reads overlap
    --inFlight_;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = failures_.find(info.partNumber);
    if (it != failures_.end() && it->second != 0) {
      if (it->second > 0) --it->second;
      return Status::Error("source read failed");
    }
    const size_t start = info.uploadID.empty() ? 0 : static_cast<size_t>(info.rangeStart);
    const size_t len = info.uploadID.empty() ? content_.size() : static_cast<size_t>(info.contentLength);
    return ziv::NewBodyFromBytes(content_.substr(start, len));
  }
  std::string getLastModified() const override { return lastModified_; }
  SourceMeta getMeta() override { return {"fake-class", withArgs_ ? &args_ : nullptr}; }

  // Part n (0: a whole-object read) fails its next `times` reads (-1: always).
  void FailPart(int n, int times) { failures_[n] = times; }
  std::vector<int> Reads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reads_;
  }
  void ClearReads() {
    std::lock_guard<std::mutex> lock(mu_);
    reads_.clear();
  }
  int MaxInFlight() const { return maxInFlight_; }

  std::string content_;
  ziv::lum::PutObjectArgs args_;
  std::string lastModified_;
  bool withArgs_ = true;

 private:
  mutable std::mutex mu_;
  mutable std::atomic<int> inFlight_{0};
  mutable int maxInFlight_ = 0;
  mutable std::vector<int> reads_;
  mutable std::map<int, int> failures_;
};

class MigrationTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { StartLum({}); }

  void StartLum(std::vector<std::string> extra) {
    lum_.reset();
    std::vector<std::string> flags = {std::string("--credentials=") + kAk + ":" + kSk,
                                      "--bucket=dst", "--bucket=maz", "--threads=16"};
    flags.insert(flags.end(), extra.begin(), extra.end());
    std::string err;
    lum_ = LumEmulatorProcess::Start(flags, &err);
    ASSERT_NE(lum_, nullptr) << err;
    sink_ = std::make_shared<log::MemorySink>();
    logger_ = std::make_unique<log::Logger>();
    logger_->AddSink(sink_);
    maps_ = std::make_unique<ClientMaps>();
    env_ = TaskEnv{};
    env_.logger = logger_.get();
    env_.maxRetry = 3;
    env_.blockSize = 1000;
    env_.multiMaxConcurrency = 3;
    env_.source = SourceEnv{logger_.get(), &SystemClock(), &http_, maps_.get()};
    env_.clients = maps_.get();
    auto c = getLumClient(kAk, kSk, lum_->endpoint(), *maps_);
    ASSERT_TRUE(c.ok()) << c.status().message();
    client_ = *c;
  }

  common::TaskInfo Info(const std::string& key, int64_t size) const {
    common::TaskInfo t;
    t.SrcType = 8;
    t.SrcAk = kAk;
    t.SrcSk = kSk;
    t.SrcEndpoint = lum_->endpoint();
    t.SrcBucketName = "dst";
    t.SrcObjectName = key;
    t.DstAk = kAk;
    t.DstSk = kSk;
    t.DstEndpoint = lum_->endpoint();
    t.DstBucketName = "dst";
    t.DstObjectName = key;
    t.DstStorageClass = "STANDARD";
    t.ObjectSize = size;
    return t;
  }

  // A task over a FakeSource (kept in *source for inspection).
  std::unique_ptr<Task> FakeTask(common::TaskInfo& info, std::string content, FakeSource** source,
                                 std::string srcClass = "STANDARD") {
    auto s = std::make_unique<FakeSource>(std::move(content), std::move(srcClass));
    *source = s.get();
    return std::make_unique<Task>(info, 9, std::move(s), client_, env_, false);
  }

  std::string Get(const std::string& bucket, const std::string& key) {
    auto r = ziv::lum::GetObject(*client_, bucket, key, {}, {});
    if (!r.ok()) return "<missing: " + r.error().ToString() + ">";
    return r->Body->TakeAll();
  }

  ziv::lum::ObjectMeta Head(const std::string& bucket, const std::string& key) {
    auto r = ziv::lum::GetObjectMeta(*client_, bucket, key);
    EXPECT_TRUE(r.ok()) << key << ": " << r.error().ToString();
    return r.ok() ? *r : ziv::lum::ObjectMeta{};
  }

  int Count(const std::string& text) const {
    int n = 0;
    for (const std::string& m : sink_->Messages()) n += m == text ? 1 : 0;
    return n;
  }

  std::unique_ptr<LumEmulatorProcess> lum_;
  net::Client http_{WorkerHTTPOptions(2000)};
  std::unique_ptr<ClientMaps> maps_;
  std::unique_ptr<log::Logger> logger_;
  std::shared_ptr<log::MemorySink> sink_;
  TaskEnv env_;
  std::shared_ptr<ziv::lum::Client> client_;
};

TEST_F(MigrationTaskTest, HttpSourceBySinglePutAndInParts) {
  testutil::TempDir dir;
  const std::string small = Pattern(1000, 1);  // exactly BlockSize: one PUT
  const std::string big = Pattern(4321, 2);    // 5 parts
  std::ofstream(dir.Join("small.bin"), std::ios::binary) << small;
  std::ofstream(dir.Join("big.bin"), std::ios::binary) << big;
  std::string err;
  auto src = SourceEmulatorProcess::Start(dir.path(), {}, &err);
  ASSERT_NE(src, nullptr) << err;

  for (const auto& [name, content] : {std::pair{"small.bin", &small}, {"big.bin", &big}}) {
    common::TaskInfo t = Info(std::string("http/") + name, 0);
    t.SrcType = common::kSrcTypeHTTP;
    t.SrcObjectURL = src->baseURL() + "/" + name;
    auto task = NewTask(t, 40, env_);
    ASSERT_TRUE(task.ok()) << task.status().message();
    TaskResult r = (*task)->Run();
    ASSERT_EQ(r.code, common::LUM_OK) << r.error.message();
    EXPECT_TRUE(Get("dst", t.DstObjectName) == *content) << name;
  }
  EXPECT_EQ(Count("[logid:40] start a sigle file upload"), 1);
  EXPECT_EQ(Count("[logid:40] start a multipart file upload"), 1);
  EXPECT_EQ(Count("[logid:40] check destination and source side object size started"), 2);
}

TEST_F(MigrationTaskTest, LumSourceInPartsKeepsMetadataAndClass) {
  const std::string content = Pattern(3001, 3);  // 4 parts, the last one byte
  ziv::lum::PutObjectArgs put;
  put.ContentType = "image/png";
  put.StorageClass = "STANDARD_IA";
  ASSERT_TRUE(client_->PutObjectFromString("dst", "src/obj", content, &put).ok());

  common::TaskInfo t = Info("src/obj", 3001);
  t.DstObjectName = "copy/obj";
  t.DstStorageClass = "SAME_AS_SOURCE";
  t.DstBucketName = "maz";
  t.DstBucketStorageClass = "MAZ_STANDARD";
  auto task = NewTask(t, 41, env_);
  ASSERT_TRUE(task.ok()) << task.status().message();
  TaskResult r = (*task)->Run();
  ASSERT_EQ(r.code, common::LUM_OK) << r.error.message();
  EXPECT_TRUE(Get("maz", "copy/obj") == content);
  ziv::lum::ObjectMeta m = Head("maz", "copy/obj");
  EXPECT_EQ(m.ContentType, "image/png");
  EXPECT_EQ(m.StorageClass, "MAZ_STANDARD_IA");
  bool init = false;
  for (const std::string& msg : sink_->Messages()) {
    init |= msg.find("[logid:41] init multipart upload success") == 0 &&
            msg.find("totalPartNum: 4") != std::string::npos;
  }
  EXPECT_TRUE(init);
}

TEST_F(MigrationTaskTest, ConcurrencyIsBoundedAndOneSlotKeepsOrder) {
  for (int slots : {3, 1}) {
    env_.multiMaxConcurrency = slots;
    const std::string content = Pattern(9500, 4);  // 10 parts
    common::TaskInfo t = Info("conc/" + std::to_string(slots), 9500);
    FakeSource* src = nullptr;
    auto task = FakeTask(t, content, &src);
    TaskResult r = task->Run();
    ASSERT_EQ(r.code, common::LUM_OK) << r.error.message();
    EXPECT_TRUE(Get("dst", t.DstObjectName) == content);
    EXPECT_LE(src->MaxInFlight(), slots);
    EXPECT_EQ(Head("dst", t.DstObjectName).UserMeta.value_or(std::map<std::string, std::string>{}),
              (std::map<std::string, std::string>{{"Origin", "fake"}}))
        << "the source's user metadata is given with the completion (names as the SDK reads them)";
    if (slots == 1) {
      EXPECT_EQ(src->Reads(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    } else {
      EXPECT_GT(src->MaxInFlight(), 1) << "parts should overlap";
    }
  }
}

TEST_F(MigrationTaskTest, FailedPartsAreCarriedToTheNextAttempt) {
  const std::string content = Pattern(4500, 5);  // 5 parts
  common::TaskInfo t = Info("carry/obj", 4500);
  FakeSource* src = nullptr;
  auto task = FakeTask(t, content, &src);
  src->FailPart(2, 1);
  src->FailPart(4, 1);

  TaskResult first = task->migrator();
  EXPECT_EQ(first.code, common::LUM_MULTIPART_UPLOAD_ERROR);
  EXPECT_EQ(first.error.message(), "migration task timeout");
  EXPECT_FALSE(task->forceQuit());
  const std::string uploadID = task->uploadID();
  ASSERT_FALSE(uploadID.empty());
  EXPECT_EQ(task->partEtags().size(), 3u);
  std::set<int> left;
  for (const auto& [k, info] : task->failedMultipartInfo()) {
    left.insert(k);
    EXPECT_EQ(info.uploadID, uploadID);
    EXPECT_EQ(info.rangeStart, (k - 1) * 1000);
  }
  EXPECT_EQ(left, (std::set<int>{2, 4}));
  EXPECT_EQ(Count("[logid:9] multipart upload failed, totalPartNum: 5, 3 part success, and 2 "
                  "part failed"),
            1);

  src->ClearReads();
  TaskResult second = task->migrator();
  ASSERT_EQ(second.code, common::LUM_OK) << second.error.message();
  std::vector<int> reads = src->Reads();
  std::sort(reads.begin(), reads.end());
  EXPECT_EQ(reads, (std::vector<int>{2, 4})) << "only the missing parts are uploaded again";
  EXPECT_TRUE(Get("dst", "carry/obj") == content);  // completed with parts sorted 1..5
  EXPECT_EQ(Count("[logid:9] lum complete multipart upload success, uploadId: " + uploadID), 1);
}

TEST_F(MigrationTaskTest, GivingUpAbortsTheUpload) {
  env_.maxRetry = 3;
  common::TaskInfo t = Info("abort/obj", 2500);
  FakeSource* src = nullptr;
  auto task = FakeTask(t, Pattern(2500), &src);
  src->FailPart(3, -1);
  TaskResult r = task->Run();
  EXPECT_EQ(r.code, common::LUM_MULTIPART_UPLOAD_ERROR);
  EXPECT_EQ(r.error.message(), "migration task timeout");
  EXPECT_EQ(Count("[logid:9] migration task failed, will retry"), 2);
  EXPECT_EQ(Count("[logid:9] multipart upload error, totalPartNum: 3, 2 success, 1 failed"), 2);
  std::vector<int> reads = src->Reads();
  EXPECT_EQ(std::count(reads.begin(), reads.end(), 1), 1) << "part 1 is uploaded once";
  // The upload is gone: a part cannot be added to it any more.
  auto part = ziv::lum::UploadPart(*client_, "dst", "abort/obj", task->uploadID(), 3, nullptr,
                                   nullptr);
  EXPECT_FALSE(part.ok());
  EXPECT_FALSE(ziv::lum::GetObjectMeta(*client_, "dst", "abort/obj").ok());
  for (const std::string& m : sink_->Messages()) {
    EXPECT_EQ(m.find("abort multipart upload error"), std::string::npos) << m;
  }
}

TEST_F(MigrationTaskTest, AServiceErrorBurstIsRiddenOut) {
  StartLum({"--fault-first=2", "--fault-status=503"});
  const std::string content = Pattern(2200, 6);
  common::TaskInfo t = Info("burst/obj", 2200);
  FakeSource* src = nullptr;
  auto task = FakeTask(t, content, &src);
  TaskResult r = task->Run();
  ASSERT_EQ(r.code, common::LUM_OK) << r.error.message();
  EXPECT_TRUE(Get("dst", "burst/obj") == content);
}

TEST_F(MigrationTaskTest, DroppedConnectionsAreRetriedByTheNextAttempt) {
  // The client's own retries are used up by the first PUT (1 + 3 sends).
  StartLum({"--drop-first=4"});
  const std::string content = Pattern(700, 8);
  common::TaskInfo t = Info("drop/obj", 700);
  FakeSource* src = nullptr;
  auto task = FakeTask(t, content, &src);
  TaskResult r = task->Run();
  ASSERT_EQ(r.code, common::LUM_OK) << r.error.message();
  EXPECT_EQ(Count("[logid:9] migration task failed, will retry"), 1);
  EXPECT_TRUE(Get("dst", "drop/obj") == content);
}

TEST_F(MigrationTaskTest, StrategiesWithAnExistingObject) {
  auto gmt = [](int64_t unix) {
    char buf[64];
    time_t tt = static_cast<time_t>(unix);
    struct tm tmv;
    gmtime_r(&tt, &tmv);
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tmv);
    return std::string(buf);
  };
  struct Case {
    int32_t strategy;
    int64_t srcAge;  // source time minus the destination's, seconds
    bool overwrites;
    bool readsSource;
  };
  const Case cases[] = {
      {common::kStrategyKeepDestination, 100, false, false},
      {common::kStrategyKeepNewer, 0, false, false},  // equal: kept
      {common::kStrategyKeepNewer, 1, true, true},    // one second newer
      {common::kStrategyForceOverwrite, -100, true, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    // The destination's time is read after each put: a put in a later
    // second moves it.
    ASSERT_TRUE(client_->PutObjectFromString("dst", "strat/obj", "old", nullptr).ok());
    auto dstTime = parseGMTToUnix(Head("dst", "strat/obj").LastModified);
    ASSERT_TRUE(dstTime.ok());
    const std::string srcTime = gmt(*dstTime + c.srcAge);
    const std::string content = Pattern(500, 20 + i++);
    common::TaskInfo t = Info("strat/obj", 500);
    t.Strategy = c.strategy;
    FakeSource* src = nullptr;
    auto task = FakeTask(t, content, &src);
    src->lastModified_ = srcTime;
    TaskResult r = task->Run();
    ASSERT_EQ(r.code, common::LUM_OK) << c.strategy << ": " << r.error.message();
    EXPECT_EQ(Get("dst", "strat/obj") == content, c.overwrites) << c.strategy << " " << srcTime;
    EXPECT_EQ(!src->Reads().empty(), c.readsSource) << c.strategy;
    EXPECT_EQ(task->realUpload(), c.overwrites);
  }

  // KEEP_NEWER without a source time fails and is retried.
  env_.maxRetry = 2;
  common::TaskInfo t = Info("strat/obj", 500);
  t.Strategy = common::kStrategyKeepNewer;
  FakeSource* src = nullptr;
  auto task = FakeTask(t, Pattern(500), &src);
  TaskResult r = task->Run();
  EXPECT_EQ(r.code, common::GET_OBJECT_LASTMODIFIED_ERROR);
  EXPECT_EQ(r.error.message(), "get source object meta data failed");
  EXPECT_EQ(Count("[logid:9] migration task failed, will retry"), 1);
  EXPECT_TRUE(src->Reads().empty());
}

// The probe reads an object that goes in one PUT whole and that read is the
// PUT's (one GET, whose range up to the keep bound holds the whole object:
// 206); a job that keeps the destination's copy looks at the destination
// first, so an object it skips is never asked of the source.
TEST_F(MigrationTaskTest, ProbeReadsWholeOnlyWhatTheJobWillWrite) {
  testutil::TempDir dir;
  const std::string log = dir.Join("access.log");
  ASSERT_NO_FATAL_FAILURE(StartLum({"--access-log=" + log}));
  env_.blockSize = 1 << 20;
  const std::string content = Pattern(300 * 1024, 4);  // above the skip bound, one PUT
  ASSERT_TRUE(client_->PutObjectFromString("dst", "probe/src", content, nullptr).ok());
  ASSERT_TRUE(client_->PutObjectFromString("dst", "probe/dst", "old", nullptr).ok());
  auto sourceGets = [&] {
    std::ifstream in(log);
    std::vector<std::string> statuses;
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(" GET /dst/probe/src ");
      if (at != std::string::npos) statuses.push_back(line.substr(at + 20, 3));
    }
    return statuses;
  };
  struct Case {
    int32_t strategy;
    bool overwrites;
    std::vector<std::string> gets;
  };
  const Case cases[] = {
      {common::kStrategyKeepDestination, false, {}},
      {common::kStrategyForceOverwrite, true, {"206"}},
  };
  for (const Case& c : cases) {
    std::filesystem::resize_file(log, 0);
    common::TaskInfo t = Info("probe/src", static_cast<int64_t>(content.size()));
    t.DstObjectName = "probe/dst";
    t.Strategy = c.strategy;
    auto task = NewTask(t, 42, env_);
    ASSERT_TRUE(task.ok()) << task.status().message();
    TaskResult r = (*task)->Run();
    ASSERT_EQ(r.code, common::LUM_OK) << c.strategy << ": " << r.error.message();
    EXPECT_EQ(Get("dst", "probe/dst") == content, c.overwrites) << c.strategy;
    EXPECT_EQ(sourceGets(), c.gets) << c.strategy;
  }
}

TEST_F(MigrationTaskTest, AFailingDestinationLookupFailsTheAttempt) {
  // A client whose secret the store does not accept: the HEAD answers 403.
  ClientMaps other;
  auto bad = getLumClient(kAk, "wrong-secret", lum_->endpoint(), other);
  ASSERT_TRUE(bad.ok());
  common::TaskInfo t = Info("lookup/obj", 10);
  t.Strategy = common::kStrategyKeepDestination;
  auto task = std::make_unique<Task>(t, 9, std::make_unique<FakeSource>(Pattern(10)), *bad, env_,
                                     false);
  TaskResult r = task->Run();
  EXPECT_EQ(r.code, common::GET_DST_OBJECT_LASTMODIFIED_ERROR);
  EXPECT_EQ(r.error.message().rfind("Destnation error: ", 0), 0u) << r.error.message();
  EXPECT_TRUE(task->forceQuit()) << "the store answered";
  EXPECT_FALSE(task->realUpload());
}

TEST_F(MigrationTaskTest, StorageClassAndSizeRules) {
  struct Case {
    std::string dstClass, bucketClass, srcClass;
    int64_t contentLength;  // 0: the content's own
    common::WorkerErrorCodeType code;
    std::string errorOrClass;  // the error text, or the class written
  };
  const Case cases[] = {
      {"COLD", "MAZ_STANDARD", "STANDARD", 0, common::LUM_OK, "COLD"},
      {"SAME_AS_SOURCE", "MAZ_STANDARD_IA", "STANDARD", 0, common::LUM_OK, "MAZ_STANDARD"},
      {"SAME_AS_SOURCE", "", "COLD", 0, common::LUM_OK, "COLD"},
      {"SAME_AS_SOURCE", "MAZ_STANDARD", "COLD", 0, common::DESTINATION_STORAGE_CLASS_ERROR,
       "the destination storageClass: COLD not support migrate to lum MAZ"},
      {"", "", "STANDARD", 0, common::DESTINATION_STORAGE_CLASS_ERROR,
       "the destination storageClass:  not supported"},
      {"GLACIER", "", "STANDARD", 0, common::DESTINATION_STORAGE_CLASS_ERROR,
       "the destination storageClass: GLACIER not supported"},
      {"STANDARD", "", "STANDARD", kMaxObjectSize + 1, common::OBJECT_SIZE_OUT_OF_RANGE,
       "source object size: 5497558138881 out of range"},
      {"STANDARD", "", "STANDARD", kMaxObjectSize, common::MAXIMUM_PART_LIMIT_EXCEEDED,
       "The object size exceeds migration limit"},
      {"STANDARD", "", "STANDARD", 10001 * 1000, common::MAXIMUM_PART_LIMIT_EXCEEDED,
       "The object size exceeds migration limit"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string content = Pattern(100, 40 + i);
    common::TaskInfo t = Info("class/" + std::to_string(i++), 100);
    t.DstStorageClass = c.dstClass;
    t.DstBucketStorageClass = c.bucketClass;
    FakeSource* src = nullptr;
    auto task = FakeTask(t, content, &src, c.srcClass);
    if (c.contentLength != 0) {
      src->args_.ContentLength = c.contentLength;
      t.ObjectSize = c.contentLength;
    }
    TaskResult r = task->Run();
    ASSERT_EQ(r.code, c.code) << c.dstClass << "/" << c.srcClass << ": " << r.error.message();
    if (c.code == common::LUM_OK) {
      EXPECT_EQ(Head("dst", t.DstObjectName).StorageClass, c.errorOrClass);
    } else {
      EXPECT_EQ(r.error.message(), c.errorOrClass);
      EXPECT_TRUE(task->forceQuit());
      EXPECT_TRUE(task->uploadID().empty()) << "nothing was initiated";
      EXPECT_TRUE(src->Reads().empty());
    }
  }
  EXPECT_EQ(Count("[logid:9] migration task failed, will retry"), 0);
}

TEST_F(MigrationTaskTest, MazMappingStartsFromTheSourceClassOnEveryAttempt) {
  common::TaskInfo t = Info("maz/obj", 300);
  t.DstBucketName = "maz";
  t.DstStorageClass = "SAME_AS_SOURCE";
  t.DstBucketStorageClass = "MAZ_STANDARD";
  FakeSource* src = nullptr;
  const std::string content = Pattern(300, 9);
  auto task = FakeTask(t, content, &src);
  src->FailPart(0, 1);  // the first whole-object read fails
  TaskResult r = task->Run();
  ASSERT_EQ(r.code, common::LUM_OK) << r.error.message();
  EXPECT_EQ(Count("[logid:9] get source object error: source read failed"), 1);
  EXPECT_EQ(Head("maz", "maz/obj").StorageClass, "MAZ_STANDARD");
  EXPECT_TRUE(Get("maz", "maz/obj") == content);
}

TEST_F(MigrationTaskTest, SourceChangesAndMissingMetaStopAtOnce) {
  common::TaskInfo t = Info("changed/obj", 101);
  FakeSource* src = nullptr;
  auto task = FakeTask(t, Pattern(100), &src);
  TaskResult r = task->Run();
  EXPECT_EQ(r.code, common::CONTENT_LENGTH_NOT_EQUAL);
  EXPECT_EQ(r.error.message(), "the source object information does not match, it may has changed");
  EXPECT_EQ(Count("[logid:9] head object content length is: 100, but taskinfo.ObjectSize is: 101"), 1);

  common::TaskInfo t2 = Info("nometa/obj", 100);
  auto task2 = FakeTask(t2, Pattern(100), &src);
  src->withArgs_ = false;
  r = task2->Run();
  EXPECT_EQ(r.code, common::GET_OBJECT_META_ERROR);
  EXPECT_EQ(r.error.message(), "unknown error");
  EXPECT_EQ(Count("[logid:9] migration task failed, will retry"), 0);
}

TEST_F(MigrationTaskTest, RefusedPutStopsAndBadLengthFailsTheCheck) {
  // A digest that does not match the bytes: the store refuses, no retry.
  common::TaskInfo t = Info("digest/obj", 100);
  FakeSource* src = nullptr;
  auto task = FakeTask(t, Pattern(100), &src);
  src->args_.ContentMD5 = Md5Of("something else");
  TaskResult r = task->Run();
  EXPECT_EQ(r.code, common::LUM_PUT_OBJECT_ERROR);
  EXPECT_EQ(r.error.message().rfind("Destnation error, Message: Code: BadDigest, Message: ", 0), 0u)
      << r.error.message();
  EXPECT_EQ(src->Reads().size(), 1u);

  // A store whose HEAD reports a wrong length: every attempt fails the check.
  StartLum({"--head-length-delta=1"});
  env_.maxRetry = 2;
  common::TaskInfo t2 = Info("check/obj", 1500);
  auto task2 = FakeTask(t2, Pattern(1500), &src);
  r = task2->Run();
  EXPECT_EQ(r.code, common::LUM_CHECK_OBJECT_ERROR);
  EXPECT_EQ(r.error.message(), "destination object check failed");
  EXPECT_EQ(Count("[logid:9] check result:dst content length 1501, src objectsize 1500"), 2);
  EXPECT_EQ(Count("[logid:9] migration task failed, will retry"), 1);
  std::vector<int> reads = src->Reads();
  EXPECT_EQ(std::count(reads.begin(), reads.end(), 1), 2)
      << "a completed upload is not continued: the second attempt uploads anew";
}

TEST_F(MigrationTaskTest, ResultCheckWantsTheExactExpectedLength) {
  auto put = client_->PutObjectFromString("dst", "five", "12345", nullptr);
  ASSERT_TRUE(put.ok()) << put.error().ToString();
  struct Case {
    std::string key;
    int64_t size;
    bool want;
  };
  const Case cases[] = {
      {"five", 5, true},
      {"five", -1, false},  // an unknown expected size proves nothing about the object
      {"five", 4, false},
      {"five", 6, false},
      {"missing", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkMigrationResult(*client_, "dst", c.key, c.size, 9, *logger_), c.want)
        << c.key << " " << c.size;
  }
}

TEST_F(MigrationTaskTest, FolderMarkers) {
  common::TaskInfo t = Info("dir/", 0);
  t.SrcType = common::kSrcTypeHTTP;
  t.SrcObjectURL = "http://127.0.0.1:1/never-read/";
  t.DstStorageClass = "COLD";
  t.DstACL = "public-read";
  auto task = NewTask(t, 44, env_);
  ASSERT_TRUE(task.ok()) << task.status().message();
  EXPECT_TRUE((*task)->isFolder());
  TaskResult r = (*task)->Run();
  ASSERT_EQ(r.code, common::LUM_OK) << r.error.message();
  ziv::lum::ObjectMeta m = Head("dst", "dir/");
  EXPECT_EQ(m.ContentLength, 0);
  EXPECT_NE(m.StorageClass, "COLD") << "a folder marker carries no class";
  EXPECT_FALSE(ziv::lum::GetObjectAcl(*client_, "dst", "dir/").ok()) << "and no ACL";
  EXPECT_EQ(Count("[logid:44] check destination and source side object size started"), 0);

  // Into a bucket that does not exist: the store answers, no retry.
  common::TaskInfo t2 = Info("dir2/", 0);
  t2.SrcType = common::kSrcTypeHTTP;
  t2.DstBucketName = "nobucket";
  auto task2 = NewTask(t2, 45, env_);
  ASSERT_TRUE(task2.ok());
  r = (*task2)->Run();
  EXPECT_EQ(r.code, common::LUM_PUT_OBJECT_ERROR);
  EXPECT_EQ(r.error.message().rfind("Destnation error, Code: NoSuchBucket", 0), 0u)
      << r.error.message();
  EXPECT_EQ(Count("[logid:45] migration task failed, will retry"), 0);
}

// A destination that answers every request with a redirect to the real
// store: nothing is sent on there, and no object, whatever its shape or the
// job's strategy, is reported migrated.
TEST_F(MigrationTaskTest, ARedirectingStoreNeverHasAnObjectReportedMigrated) {
  std::string err;
  auto redirecting = LumEmulatorProcess::Start(
      {std::string("--credentials=") + kAk + ":" + kSk, "--redirect-to=http://" + lum_->endpoint()},
      &err);
  ASSERT_NE(redirecting, nullptr) << err;
  auto c = getLumClient(kAk, kSk, redirecting->endpoint(), *maps_);
  ASSERT_TRUE(c.ok()) << c.status().message();
  struct Case {
    const char* key;
    int64_t size;
    int32_t strategy;
  };
  const Case cases[] = {
      {"redirect/dir/", 0, common::kStrategyForceOverwrite},  // folder marker
      {"redirect/empty", 0, common::kStrategyForceOverwrite},
      {"redirect/single", 500, common::kStrategyForceOverwrite},
      {"redirect/parts", 2500, common::kStrategyForceOverwrite},
      {"redirect/kept", 500, common::kStrategyKeepDestination},
      {"redirect/newer", 500, common::kStrategyKeepNewer},
  };
  for (const Case& k : cases) {
    common::TaskInfo t = Info(k.key, k.size);
    t.Strategy = k.strategy;
    const bool folder = std::string(k.key).back() == '/';
    auto src = std::make_unique<FakeSource>(Pattern(static_cast<size_t>(k.size)));
    src->lastModified_ = "Mon, 02 Jan 2006 15:04:05 GMT";
    Task task(t, 9, folder ? nullptr : std::move(src), *c, env_, folder);
    TaskResult r = task.Run();
    EXPECT_NE(r.code, common::LUM_OK) << k.key << " was reported migrated";
    EXPECT_NE(r.error.message().find("unexpected http status: 307"), std::string::npos)
        << k.key << ": " << r.error.message();
    EXPECT_EQ(Get("dst", k.key).rfind("<missing: ", 0), 0u) << k.key << " reached the store";
  }
}

}  // namespace
}  // namespace tarn::mig_worker
