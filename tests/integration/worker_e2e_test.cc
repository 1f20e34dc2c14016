// The worker end to end: a master (task manager and task RPC service) in this
// test process, tarn-agent worker processes, source_emulator serving HTTP URL
// sources and lum_emulator as the destination (and as a LUM source).
//
// Single-threaded test body; the master serves on its own RPC threads and its
// check loop runs on the manager's thread.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/task_manager.h"
#include "common/task_service.h"
#include "lum_emulator/launcher.h"
#include "mig_worker/client_maps.h"
#include "source_emulator/launcher.h"
#include "../support/test_key.h"
#include "subprocess.h"
#include "utils/clock.h"
#include "ziv_sdk/services/lum/api/object.h"

namespace tarn::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kAgent = TARN_AGENT_PATH;
constexpr const char* kAk = "e2e-ak";
constexpr const char* kSk = "e2e-sk-0123456789";
constexpr const char* kToken = "e2e-token-3b8f1d6a9c2e4075b1d8e6f3a0c9";
constexpr const char* kJob = "job-e2e";
constexpr int64_t kMiB = 1 << 20;

// The master's time: set by the test, so that a task expires exactly when the
// test says; sleeps are real, so the check loop runs at its interval.
class ManualClock : public Clock {
 public:
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool SleepFor(Duration d, std::stop_token stop = {}) override {
    return SystemClock().SleepFor(d, stop);
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_ = TimePoint(std::chrono::seconds(1700000000));
};

std::string Payload(int64_t size, uint32_t seed) {
  std::string s(static_cast<size_t>(size), '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

enum class Keys { kPlain, kRsa, kUndecryptable };

class WorkerE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    srcRoot_ = dir_ + "/src";
    std::filesystem::create_directories(srcRoot_);
    WriteText(dir_ + "/worker_key.pem", key_.Pkcs8Pem());

    std::string err;
    source_ = source_emulator::SourceEmulatorProcess::Start(srcRoot_, {"--threads=16"}, &err);
    ASSERT_NE(source_, nullptr) << err;

    manager_ = common::NewTaskManager(100, {1000, 1LL << 40, 1}, clock_);
    manager_->UpdateMigrationMap({kJob});
    manager_->Start(50ms);
    auto service = common::TaskService::Start(0, kToken, *manager_, /*loopbackOnly=*/true);
    ASSERT_TRUE(service.ok()) << service.status().message();
    service_ = std::move(service).value();
  }

  void TearDown() override {
    workers_.clear();
    if (service_) service_->Stop();
    if (manager_) manager_->Stop();
  }

  void StartLum(std::vector<std::string> extra = {}) {
    std::vector<std::string> flags = {std::string("--credentials=") + kAk + ":" + kSk,
                                      "--bucket=dst", "--bucket=src", "--threads=16"};
    flags.insert(flags.end(), extra.begin(), extra.end());
    std::string err;
    lum_ = lum_emulator::LumEmulatorProcess::Start(flags, &err);
    ASSERT_NE(lum_, nullptr) << err;
    auto c = mig_worker::getLumClient(kAk, kSk, lum_->endpoint(), maps_);
    ASSERT_TRUE(c.ok()) << c.status().message();
    lumClient_ = *c;
  }

  // A tarn-agent worker process with its own configuration directory.
  Subprocess& StartWorker() {
    const std::string conf = dir_ + "/worker" + std::to_string(workers_.size());
    std::filesystem::create_directories(conf);
    WriteText(conf + "/agent.conf",
              "[Account]\nAccessKeyID = cp-ak\nSecretAccessKey = cp-sk\n"
              "[Log]\nLogPath = " + conf + "/log\nLogLevel = INFO\nLogSave = 3\n"
              "[Server]\nHost = 127.0.0.1:1\n"
              "[Agent]\nType = worker\nMixWoker = false\nMaxCpus = 2\nRPCServerListenPort = " +
                  std::to_string(service_->port()) +
                  "\nDispatchConcurrency = 2\nLocalBufferTaskSize = 100\nOnlineTaskMaxNum = 100\n"
                  "TaskExpireTime = 60\nDispatchMaxRetryTimes = 3\nSecurityToken = " + kToken +
                  "\nDataPath = " + conf + "/data\nConfAutoLoadInterval = 30\n"
                  "[Worker]\nAgentServer = 127.0.0.1\nHTTPConnectTimeout = 2000\n"
                  "ShutdownTimeout = 5\nRenewTaskInterval = 1\nRPCRequestInterval = 20\n"
                  "RPCFreeRequestInterval = 50\nMaxConcurrency = 4\nMaxBandWidth = 1000000\n"
                  "RPCRequestMaxTasks = 8\nMigrateMaxRetryTimes = 3\nMultiMaxConcurrency = 2\n"
                  "BlockSize = " + std::to_string(kMiB) +
                  "\nPrivateKeyFile = " + dir_ + "/worker_key.pem\n"
                  "[FlowControl]\nQPS = 100\nBandWidth = 10\nFlowControlInterval = 10\n");
    workers_.push_back(std::make_unique<Subprocess>(std::vector<std::string>{kAgent, "-c", conf}, conf));
    return *workers_.back();
  }

  // Writes a source file served at source_->baseURL() + "/" + name.
  std::string AddSourceFile(const std::string& name, int64_t size, uint32_t seed) {
    std::string data = Payload(size, seed);
    WriteText(srcRoot_ + "/" + name, data);
    return data;
  }

  std::string AddLumSourceObject(const std::string& name, int64_t size, uint32_t seed) {
    std::string data = Payload(size, seed);
    ziv::Body body = ziv::NewBodyFromBytes(data);
    auto r = ziv::lum::PutObject(*lumClient_, "src", name, &body, nullptr);
    EXPECT_TRUE(r.ok()) << r.error().ToString();
    return data;
  }

  // A transfer task of the job, queued at the master. urlPath != "" makes an
  // HTTP URL source, else a LUM source object srcObject of srcSize bytes in
  // bucket "src" (its size as the object list gives it).
  common::TransferTaskPtr Queue(const std::string& urlPath, const std::string& srcObject,
                                const std::string& dstObject, int maxRetry = 3,
                                Keys keys = Keys::kPlain, int64_t srcSize = 0) {
    auto t = std::make_shared<common::TransferTask>();
    if (!urlPath.empty()) {
      t->SrcType = common::kSrcTypeHTTP;
      t->SrcObjectURL = source_->baseURL() + "/" + urlPath;
      t->SrcObjectName = urlPath;
    } else {
      t->SrcType = 8;
      t->SrcEndpoint = lum_->endpoint();
      t->SrcBucketName = "src";
      t->SrcObjectName = srcObject;
      t->SrcStorageClass = "STANDARD";
      t->ObjectSize = srcSize;
    }
    // An HTTP URL source has no keys of its own: its key fields carry empty
    // texts, encrypted like the others.
    const bool http = t->SrcType == common::kSrcTypeHTTP;
    std::string srcAk = http ? "" : kAk, srcSk = http ? "" : kSk;
    std::string ak = kAk, sk = kSk;
    if (keys != Keys::kPlain) {
      t->EncryptionType = common::kEncryptionRSA;
      ak = keys == Keys::kRsa ? key_.Encrypt(kAk) : std::string("not a ciphertext");
      sk = key_.Encrypt(kSk);
      srcAk = key_.Encrypt(srcAk);
      srcSk = key_.Encrypt(srcSk);
    }
    t->SrcAkEncrypt = srcAk;
    t->SrcSkEncrypt = srcSk;
    t->DstAkEncrypt = ak;
    t->DstSkEncrypt = sk;
    t->DstEndpoint = lum_->endpoint();
    t->DstBucketName = "dst";
    t->DstObjectName = dstObject;
    t->DstStorageClass = "STANDARD";
    t->MigTaskInfoID = kJob;
    t->Strategy = common::kStrategyForceOverwrite;
    t->TaskCreatetime = clock_.NowUnix();
    t->TaskExpiretime = 5;
    t->MaxRetryTime = maxRetry;
    t->GenTransferID();
    const common::CodeResult added = manager_->AddTask(t);
    EXPECT_TRUE(added.ok()) << added.message;
    return t;
  }

  // Waits until every task is finished at the master.
  void WaitFinished(const std::vector<common::TransferTaskPtr>& tasks,
                    std::chrono::milliseconds timeout = 20s) {
    const bool done = WaitUntil(
        [&] {
          for (const auto& t : tasks)
            if (!t->FinishedOutcome()) return false;
          return true;
        },
        timeout);
    ASSERT_TRUE(done) << manager_->GetTaskPoolInfo() << "\n" << WorkerLogs();
  }

  std::string GetDst(const std::string& key) {
    // An empty object is read by its HEAD: lum_emulator's GET of one never ends.
    auto head = ziv::lum::GetObjectMeta(*lumClient_, "dst", key);
    if (!head.ok()) return "<missing: " + head.error().ToString() + ">";
    if (head->ContentLength == 0) return "";
    auto r = ziv::lum::GetObject(*lumClient_, "dst", key, {}, {});
    if (!r.ok()) return "<missing: " + r.error().ToString() + ">";
    return r->Body->TakeAll();
  }

  std::string WorkerLogs() const {
    std::string all;
    for (size_t i = 0; i < workers_.size(); ++i) {
      const std::string log = dir_ + "/worker" + std::to_string(i) + "/log";
      if (!std::filesystem::exists(log)) continue;
      for (const auto& f : std::filesystem::directory_iterator(log))
        all += "== " + f.path().string() + "\n" + ReadText(f.path().string());
    }
    return all;
  }

  ManualClock clock_;
  TestKey key_{EVP_RSA_gen(1024)};  // the worker gets the private half
  std::string dir_, srcRoot_;
  std::unique_ptr<source_emulator::SourceEmulatorProcess> source_;
  std::unique_ptr<lum_emulator::LumEmulatorProcess> lum_;
  mig_worker::ClientMaps maps_;
  std::shared_ptr<ziv::lum::Client> lumClient_;
  std::unique_ptr<common::TaskManager> manager_;
  std::unique_ptr<common::TaskService> service_;
  std::vector<std::unique_ptr<Subprocess>> workers_;
};

struct Expected {
  common::TransferTaskPtr task;
  std::string dst;
  std::string bytes;
  int64_t httpSize;  // the size an HTTP task reports back; -1 for a LUM source
};

void ExpectCompleted(const std::vector<Expected>& want,
                     const std::function<std::string(const std::string&)>& get) {
  for (const Expected& w : want) {
    SCOPED_TRACE(w.dst);
    const auto outcome = w.task->FinishedOutcome();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->Succeeded()) << outcome->ErrorInfo;
    EXPECT_EQ(outcome->CurRetryTime, 0);
    EXPECT_EQ(outcome->ErrorInfo, "");
    if (w.httpSize >= 0) {
      EXPECT_EQ(outcome->ObjectSize, w.httpSize);
    }
    const std::string got = get(w.dst);
    EXPECT_EQ(got.size(), w.bytes.size());
    EXPECT_TRUE(got == w.bytes) << "content differs";
  }
}

TEST_F(WorkerE2ETest, SmallAndMultipartObjectsFromHttpAndLumArriveWholeAndComplete) {
  ASSERT_NO_FATAL_FAILURE(StartLum());
  struct Obj {
    std::string name;
    int64_t size;
  };
  // Empty, small, exactly one part, and several parts with a short last one.
  const Obj objs[] = {{"empty.bin", 0}, {"small.bin", 1000}, {"one-part.bin", kMiB},
                      {"dir/multi.bin", 3 * kMiB + 12345}};
  std::vector<Expected> want;
  uint32_t seed = 1;
  for (const Obj& o : objs) {
    const Keys keys = ++seed % 2 == 0 ? Keys::kRsa : Keys::kPlain;
    std::string http = AddSourceFile(std::filesystem::path(o.name).filename().string(), o.size, seed);
    want.push_back({Queue(std::filesystem::path(o.name).filename().string(), "", "http/" + o.name, 3,
                          keys),
                    "http/" + o.name, http, o.size});
    // lum_emulator answers a GET of an empty object with neither a length
    // nor a close, so the empty object is sent from the HTTP source only.
    if (o.size == 0) continue;
    std::string lum = AddLumSourceObject(o.name, o.size, seed + 100);
    want.push_back(
        {Queue("", o.name, "lum/" + o.name, 3, keys, o.size), "lum/" + o.name, lum, -1});
  }
  StartWorker();
  std::vector<common::TransferTaskPtr> tasks;
  for (const auto& w : want) tasks.push_back(w.task);
  ASSERT_NO_FATAL_FAILURE(WaitFinished(tasks));
  ExpectCompleted(want, [&](const std::string& k) { return GetDst(k); });

  // One access-log line per task, each a success.
  const std::string logs = WorkerLogs();
  size_t lines = 0;
  for (size_t at = logs.find("status=LUM_OK"); at != std::string::npos;
       at = logs.find("status=LUM_OK", at + 1))
    ++lines;
  EXPECT_EQ(lines, want.size()) << logs;
}

TEST_F(WorkerE2ETest, FailuresComeBackWithTheirTexts) {
  ASSERT_NO_FATAL_FAILURE(StartLum());
  AddSourceFile("short.bin", 5000, 7);
  AddSourceFile("fine.bin", 5000, 8);
  struct Case {
    std::string dst;
    common::TransferTaskPtr task;
    std::string error;  // the text the master keeps
  };
  // One attempt at the master each, so the first report is final.
  std::vector<Case> cases = {
      {"missing", Queue("missing.bin", "", "missing", 1), "source object: missing.bin not exits"},
      // Declares 100 bytes more than it sends, then closes the connection.
      {"short", Queue("~length-delta=100/short.bin", "", "short", 1), "migration task timeout"},
      {"undecryptable", Queue("fine.bin", "", "undecryptable", 1, Keys::kUndecryptable),
       "ak/sk decrypt failed"},
  };
  StartWorker();
  std::vector<common::TransferTaskPtr> tasks;
  for (const auto& c : cases) tasks.push_back(c.task);
  ASSERT_NO_FATAL_FAILURE(WaitFinished(tasks));
  const std::string logs = WorkerLogs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    const auto outcome = c.task->FinishedOutcome();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->Succeeded());
    EXPECT_EQ(outcome->ErrorInfo, c.error) << logs;
    EXPECT_THAT(GetDst(c.dst), HasSubstr("<missing:"));
  }
  EXPECT_THAT(logs, HasSubstr("status=INIT_TASK_INSTANCE_ERROR"));
  // The keys never reach the logs, in clear or encrypted.
  EXPECT_THAT(logs, ::testing::Not(HasSubstr(kSk)));
  EXPECT_EQ(workers_[0]->Wait(0ms), -1) << "the worker must survive failing tasks";
}

TEST_F(WorkerE2ETest, LumBurstOf503IsRiddenOut) {
  // The first requests the store sees fail with 503: the worker's probe of
  // the destination, its part uploads and its retries must ride them out.
  ASSERT_NO_FATAL_FAILURE(StartLum({"--fault-first=4", "--fault-status=503"}));
  std::vector<Expected> want;
  want.push_back({nullptr, "small", AddSourceFile("small.bin", 2000, 21), 2000});
  want.push_back({nullptr, "multi", AddSourceFile("multi.bin", 2 * kMiB + 1, 22), 2 * kMiB + 1});
  want[0].task = Queue("small.bin", "", "small");
  want[1].task = Queue("multi.bin", "", "multi");
  StartWorker();
  ASSERT_NO_FATAL_FAILURE(WaitFinished({want[0].task, want[1].task}));
  ExpectCompleted(want, [&](const std::string& k) { return GetDst(k); });
}

TEST_F(WorkerE2ETest, TaskOfAKilledWorkerExpiresAndASecondWorkerFinishesIt) {
  ASSERT_NO_FATAL_FAILURE(StartLum());
  const int64_t size = 4 * kMiB;
  const std::string data = AddSourceFile("slow.bin", size, 31);
  // Every read of the source runs at about 2 MiB/s, so the upload of its
  // four parts (two at a time) takes about a second.
  auto task = Queue("~rate=2097152/slow.bin", "", "slow");
  Subprocess& first = StartWorker();

  // Kill the worker once the multipart upload is under way.
  const std::string uploads = lum_->dataDir() + "/uploads";
  auto uploadStarted = [&] {
    std::error_code ec;
    for (const auto& d : std::filesystem::directory_iterator(uploads, ec))
      if (!std::filesystem::is_empty(d.path(), ec)) return true;
    return false;
  };
  ASSERT_TRUE(WaitUntil(uploadStarted, 15s)) << WorkerLogs();
  first.Signal(SIGKILL);
  first.Wait(5s);
  ASSERT_TRUE(first.signaled());
  EXPECT_FALSE(task->FinishedOutcome().has_value());
  EXPECT_THAT(GetDst("slow"), HasSubstr("<missing:"));

  // Nothing renews the task any more: once its expiry time has passed at the
  // master, the check loop puts it back in the queue for another worker.
  clock_.Advance(std::chrono::seconds(task->TaskExpiretime + 1));
  ASSERT_TRUE(WaitUntil([&] { return manager_->GetTaskPoolInfo().find("task queue len is 1,") == 0; },
                        5s))
      << manager_->GetTaskPoolInfo();

  StartWorker();
  ASSERT_NO_FATAL_FAILURE(WaitFinished({task}));
  const auto outcome = task->FinishedOutcome();
  EXPECT_TRUE(outcome->Succeeded()) << outcome->ErrorInfo;
  EXPECT_EQ(outcome->CurRetryTime, 1);  // the expiry counted as one attempt
  EXPECT_EQ(outcome->ObjectSize, size);
  EXPECT_TRUE(GetDst("slow") == data);
}

}  // namespace
}  // namespace tarn::testing
