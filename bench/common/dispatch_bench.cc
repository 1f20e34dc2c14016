// Dispatch core figures.
//
//   BM_InProcessCycle      AddTask + GetTask + CompleteTask + check, tasks/s
//   BM_LoopbackDispatch/N  tasks/s handed out by GetTask batches of 50 and
//                          completed by one NotifyTask each, N worker
//                          connections, over 127.0.0.1
//   BM_LoopbackCeiling/N   the same call pattern (one call, then 50 calls in
//                          flight) with a no-op method on the same server:
//                          the transport's ceiling; compare items_per_second
//   BM_QueuedTaskMemory/K  resident bytes per queued task with 1e6 queued
//                          (K=1: with four 344-byte encrypted keys per task)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/rpc_client.h"
#include "common/rpc_codec.h"
#include "common/task_manager.h"
#include "common/task_service.h"

namespace tarn::common {
namespace {

constexpr QuotaCfg kUnlimited{int64_t{1} << 40, int64_t{1} << 60, 60};
constexpr int kBatch = 50;

TransferTaskPtr NewTask(uint64_t n, bool withKeys = false) {
  auto t = std::make_shared<TransferTask>();
  t->SrcType = 6;
  t->SrcEndpoint = "s3.us-east-1.example.com";
  t->SrcBucketName = "source-bucket";
  t->SrcObjectName = "photos/2024/05/17/IMG_" + std::to_string(n) + ".jpg";
  t->DstEndpoint = "lum.example.com";
  t->DstBucketName = "target-bucket";
  t->DstObjectName = t->SrcObjectName;
  t->EncryptionType = 1;
  t->MigTaskInfoID = "9b2f6c1e-4d7a-4e0b-a1c3-5f8e2d9b7a64";
  t->TaskCreatetime = 1700000000;
  t->TaskExpiretime = 600;
  t->MaxRetryTime = 3;
  t->ObjectSize = 1 << 20;
  t->Offset = static_cast<int64_t>(n) * 64;
  if (withKeys) {
    for (std::string* k :
         {&t->SrcAkEncrypt, &t->SrcSkEncrypt, &t->DstAkEncrypt, &t->DstSkEncrypt}) {
      k->assign(344, 'K');
    }
  }
  // The format of GenTransferID without the kernel call, so that the
  // producer stays cheap next to what is measured.
  t->TaskID = "_" + t->SrcBucketName + "_" + t->SrcObjectName + "_1700000000_" + std::to_string(n);
  return t;
}

void BM_InProcessCycle(benchmark::State& state) {
  auto mgr = NewTaskManager(1'000'000, kUnlimited);
  mgr->UpdateMigrationMap({"9b2f6c1e-4d7a-4e0b-a1c3-5f8e2d9b7a64"});
  uint64_t n = 0;
  std::vector<TransferTaskPtr> batch;
  for (auto _ : state) {
    state.PauseTiming();
    batch.clear();
    for (int i = 0; i < kBatch; ++i) batch.push_back(NewTask(n++));
    state.ResumeTiming();
    for (auto& t : batch) mgr->AddTask(t);
    auto got = mgr->GetTask(kBatch);
    for (auto& t : got) mgr->CompleteTask({0, t->TaskID, 0, "success", "w", 0});
    mgr->DoCheck();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_InProcessCycle);

// One master for the loopback benchmarks, with a producer that keeps its
// queue topped up and runs the check often enough to keep the table small.
struct Master {
  Master() {
    mgr = NewTaskManager(50'000, kUnlimited);
    mgr->UpdateMigrationMap({"9b2f6c1e-4d7a-4e0b-a1c3-5f8e2d9b7a64"});
    auto s = TaskService::Start(0, "bench-token", *mgr, /*loopbackOnly=*/true);
    if (!s.ok()) std::abort();
    svc = std::move(*s);
    svc->server().Register("Bench.Ping",
                           [](std::string_view, std::string*) { return tarn::Status::OK(); });
    producer = std::jthread([this](std::stop_token st) {
      uint64_t n = 0;
      while (!st.stop_requested()) {
        for (int i = 0; i < 2000; ++i) {
          if (!mgr->AddTask(NewTask(n++)).ok()) break;
        }
        mgr->DoCheck();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  std::unique_ptr<TaskManager> mgr;
  std::unique_ptr<TaskService> svc;
  std::jthread producer;
};

Master& TheMaster() {
  static Master* m = new Master();  // lives until the process ends, as in the agent
  return *m;
}

// Waits for a number of pipelined answers.
class Latch {
 public:
  void Reset(int n) {
    std::lock_guard l(mu_);
    left_ = n;
  }
  void Done() {
    std::lock_guard l(mu_);
    if (--left_ == 0) cv_.notify_one();
  }
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_ = 0;
};

std::shared_ptr<rpc::RpcClient> Connect() {
  auto c = rpc::RpcClient::Dial("127.0.0.1:" + std::to_string(TheMaster().svc->port()));
  if (!c.ok()) std::abort();
  return *c;
}

void BM_LoopbackDispatch(benchmark::State& state) {
  auto conn = Connect();
  const std::string getReq = rpc::EncodeRecord(GetTaskRequest{kBatch, "bench-token", "127.0.0.1"});
  Latch latch;
  std::atomic<int> failures{0};
  int64_t tasks = 0;
  for (auto _ : state) {
    auto answer = conn->Call(kMethodGetTask, getReq);
    GetTaskResponse resp;
    if (!answer.ok() || !rpc::DecodeRecord(*answer, &resp)) {
      state.SkipWithError("GetTask failed");
      break;
    }
    if (resp.Tasks.empty()) continue;
    latch.Reset(static_cast<int>(resp.Tasks.size()));
    for (const TaskInfo& t : resp.Tasks) {
      conn->Go(kMethodNotifyTask,
               rpc::EncodeRecord(CompleteTaskRequest{0, t.TaskID, 0, "success", "127.0.0.1", 0}),
               [&](const tarn::Status& err, std::string_view rec) {
                 CompleteTaskResponse r;
                 if (!err.ok() || !rpc::DecodeRecord(rec, &r) || r.Code != 0) ++failures;
                 latch.Done();
               });
    }
    latch.Wait();
    tasks += static_cast<int64_t>(resp.Tasks.size());
  }
  if (failures > 0) state.SkipWithError("NotifyTask failed");
  state.SetItemsProcessed(tasks);
}
BENCHMARK(BM_LoopbackDispatch)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(2.0);

void BM_LoopbackCeiling(benchmark::State& state) {
  auto conn = Connect();
  Latch latch;
  int64_t items = 0;
  for (auto _ : state) {
    if (!conn->Call("Bench.Ping", "").ok()) {
      state.SkipWithError("Ping failed");
      break;
    }
    latch.Reset(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      conn->Go("Bench.Ping", "", [&](const tarn::Status&, std::string_view) { latch.Done(); });
    }
    latch.Wait();
    items += kBatch;
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_LoopbackCeiling)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(2.0);

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

void BM_QueuedTaskMemory(benchmark::State& state) {
  constexpr int kTasks = 1'000'000;
  const bool withKeys = state.range(0) == 1;
  for (auto _ : state) {
    const int64_t before = ResidentBytes();
    auto mgr = NewTaskManager(kTasks, kUnlimited);
    for (int i = 0; i < kTasks; ++i) mgr->AddTask(NewTask(static_cast<uint64_t>(i), withKeys));
    const int64_t after = ResidentBytes();
    state.counters["bytes_per_task"] = static_cast<double>(after - before) / kTasks;
    state.counters["queued"] = static_cast<double>(kTasks);
  }
}
BENCHMARK(BM_QueuedTaskMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarn::common
