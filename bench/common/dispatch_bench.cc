// Dispatch core figures.
//
//   BM_InProcessCycle      AddTask + GetTask + CompleteTask + check, tasks/s
//   BM_LoopbackDispatch/N  tasks/s handed out by GetTask batches of 50 and
//                          completed by one NotifyTask each, N worker
//                          connections, over 127.0.0.1
//   BM_LoopbackCeiling/N   the same call pattern (one call, then 50 calls in
//                          flight) with a no-op method on the same server:
//                          the transport's ceiling; compare items_per_second
//   BM_DispatchVsCeiling/N both of the above at N connections, alternated
//                          second by second, and their ratio
//   BM_TlsVsPlain/N        dispatch over TLS (the default) and over the plain
//                          protocol, and the plain ceiling, at N connections,
//                          alternated second by second; tls_over_plain is
//                          the TLS rate over the plain one
//   BM_QueuedTaskMemory/K  heap bytes per queued task with 1e6 queued
//                          (K=1: the job has four 344-byte encrypted keys),
//                          the object name's length, and the bytes beyond it
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "common/rpc_client.h"
#include "common/rpc_codec.h"
#include "common/task_manager.h"
#include "common/task_service.h"

namespace tarn::common {
namespace {

constexpr QuotaCfg kUnlimited{int64_t{1} << 40, int64_t{1} << 60, 60};
constexpr int kBatch = 50;

constexpr char kJob[] = "9b2f6c1e-4d7a-4e0b-a1c3-5f8e2d9b7a64";

// What every task of the job shares, made once, as the generator does.
const TransferTask& JobTemplate(bool withKeys) {
  static const TransferTask* tmpl[2] = {};
  static std::once_flag once;
  std::call_once(once, [] {
    for (int k = 0; k < 2; ++k) {
      auto* t = new TransferTask();
      t->SrcType = 6;
      t->SrcEndpoint = "s3.us-east-1.example.com";
      t->SrcBucketName = "source-bucket";
      t->DstEndpoint = "lum.example.com";
      t->DstBucketName = "target-bucket";
      t->EncryptionType = 1;
      t->MigTaskInfoID = kJob;
      t->TaskExpiretime = 600;
      t->MaxRetryTime = 3;
      if (k == 1) {
        // Four RSA-2048 ciphertexts in Base64 are 344 bytes each.
        t->SrcAkEncrypt = std::string(344, 'A');
        t->SrcSkEncrypt = std::string(344, 'B');
        t->DstAkEncrypt = std::string(344, 'C');
        t->DstSkEncrypt = std::string(344, 'D');
      }
      tmpl[k] = t;
    }
  });
  return *tmpl[withKeys ? 1 : 0];
}

std::string ObjectName(uint64_t n) { return "photos/2024/05/17/IMG_" + std::to_string(n) + ".jpg"; }

TransferTaskPtr NewTask(uint64_t n, bool withKeys = false) {
  static const SharedText kStandard("STANDARD");
  auto t = std::make_shared<TransferTask>(JobTemplate(withKeys));
  t->SrcObjectName = ObjectName(n);
  t->DstObjectName = t->SrcObjectName;
  t->SrcStorageClass = kStandard;
  t->TaskCreatetime = 1700000000;
  t->ObjectSize = 1 << 20;
  t->Offset = static_cast<int64_t>(n) * 64;
  t->GenTransferID();
  return t;
}

void BM_InProcessCycle(benchmark::State& state) {
  auto mgr = NewTaskManager(1'000'000, kUnlimited);
  mgr->UpdateMigrationMap({kJob});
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
    mgr->UpdateMigrationMap({kJob});
    // Both protocols on one port, as a master with RPCTLS = allow.
    rpc::ServerOptions o;
    o.loopbackOnly = true;
    o.tls.mode = rpc::TlsMode::kAllow;
    auto s = TaskService::Start(o, "bench-token", *mgr);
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

// A worker connection: the plain protocol unless tls.
std::shared_ptr<rpc::RpcClient> Connect(bool tls = false) {
  rpc::DialOptions d;
  d.tls.mode = tls ? rpc::TlsMode::kOn : rpc::TlsMode::kOff;
  d.tls.token = "bench-token";
  auto c = rpc::RpcClient::Dial("127.0.0.1:" + std::to_string(TheMaster().svc->port()), d);
  if (!c.ok()) std::abort();
  return *c;
}

// One worker's round: GetTask for a batch, then one NotifyTask per task with
// all of them in flight. Returns the tasks completed, or -1 on a failed call.
int64_t DispatchRound(rpc::RpcClient& conn, const std::string& getReq, Latch& latch) {
  auto answer = conn.Call(kMethodGetTask, getReq);
  GetTaskResponse resp;
  if (!answer.ok() || !rpc::DecodeRecord(*answer, &resp)) return -1;
  if (resp.Tasks.empty()) return 0;
  std::atomic<int> failures{0};
  latch.Reset(static_cast<int>(resp.Tasks.size()));
  for (const TaskInfo& t : resp.Tasks) {
    conn.Go(kMethodNotifyTask,
            rpc::EncodeRecord(CompleteTaskRequest{0, t.TaskID, 0, "success", "127.0.0.1", 0}),
            [&](const tarn::Status& err, std::string_view rec) {
              CompleteTaskResponse r;
              if (!err.ok() || !rpc::DecodeRecord(rec, &r) || r.Code != 0) ++failures;
              latch.Done();
            });
  }
  latch.Wait();
  return failures > 0 ? -1 : static_cast<int64_t>(resp.Tasks.size());
}

// The same call pattern on the no-op method: one call, then kBatch in flight.
int64_t PingRound(rpc::RpcClient& conn, Latch& latch) {
  if (!conn.Call("Bench.Ping", "").ok()) return -1;
  latch.Reset(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    conn.Go("Bench.Ping", "", [&](const tarn::Status&, std::string_view) { latch.Done(); });
  }
  latch.Wait();
  return kBatch;
}

const std::string& GetTaskRequestBytes() {
  static const std::string req =
      rpc::EncodeRecord(GetTaskRequest{kBatch, "bench-token", "127.0.0.1"});
  return req;
}

void BM_LoopbackDispatch(benchmark::State& state) {
  auto conn = Connect();
  Latch latch;
  int64_t tasks = 0;
  for (auto _ : state) {
    const int64_t n = DispatchRound(*conn, GetTaskRequestBytes(), latch);
    if (n < 0) {
      state.SkipWithError("GetTask or NotifyTask failed");
      break;
    }
    tasks += n;
  }
  state.SetItemsProcessed(tasks);
}
BENCHMARK(BM_LoopbackDispatch)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(2.0);

void BM_LoopbackCeiling(benchmark::State& state) {
  auto conn = Connect();
  Latch latch;
  int64_t items = 0;
  for (auto _ : state) {
    const int64_t n = PingRound(*conn, latch);
    if (n < 0) {
      state.SkipWithError("Ping failed");
      break;
    }
    items += n;
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_LoopbackCeiling)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(2.0);

// One dispatch round with the usual GetTask request.
int64_t GetTaskRound(rpc::RpcClient& conn, Latch& latch) {
  return DispatchRound(conn, GetTaskRequestBytes(), latch);
}

// Runs `round` on every connection for about a second; returns items/s, or
// -1 when a call failed.
template <typename Round>
double RatePerSecond(std::vector<std::shared_ptr<rpc::RpcClient>>& conns, Round round) {
  std::atomic<int64_t> done{0};
  std::atomic<bool> stop{false}, failed{false};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (auto& c : conns) {
    workers.emplace_back([&, c] {
      Latch latch;
      while (!stop.load()) {
        const int64_t n = round(*c, latch);
        if (n < 0) failed = true;
        done += n < 0 ? 0 : n;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop = true;
  for (auto& w : workers) w.join();
  if (failed) return -1;
  return static_cast<double>(done.load()) /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Dispatch beside its ceiling in the same stretch of machine time: N
// connections run dispatch rounds for a second, then ping rounds for a
// second, three times over. Counters: both rates (per second) and
// dispatch / ceiling.
void BM_DispatchVsCeiling(benchmark::State& state) {
  std::vector<std::shared_ptr<rpc::RpcClient>> conns;
  for (int64_t i = 0; i < state.range(0); ++i) conns.push_back(Connect());
  double sum[2] = {0, 0};
  int reps = 0;
  for (auto _ : state) {
    for (int rep = 0; rep < 3; ++rep, ++reps) {
      const double r[2] = {RatePerSecond(conns, GetTaskRound), RatePerSecond(conns, PingRound)};
      for (int i = 0; i < 2; ++i) {
        if (r[i] < 0) state.SkipWithError("a call failed");
        sum[i] += r[i];
      }
    }
  }
  const double dispatchRate = sum[0] / reps, ceiling = sum[1] / reps;
  state.counters["dispatch_per_s"] = dispatchRate;
  state.counters["ceiling_per_s"] = ceiling;
  state.counters["ratio"] = ceiling > 0 ? dispatchRate / ceiling : 0;
}
BENCHMARK(BM_DispatchVsCeiling)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TlsVsPlain(benchmark::State& state) {
  std::vector<std::shared_ptr<rpc::RpcClient>> plain, tls;
  for (int64_t i = 0; i < state.range(0); ++i) {
    plain.push_back(Connect(false));
    tls.push_back(Connect(true));
  }
  double sum[3] = {0, 0, 0};
  int reps = 0;
  for (auto _ : state) {
    for (int rep = 0; rep < 3; ++rep, ++reps) {
      const double r[3] = {RatePerSecond(plain, GetTaskRound), RatePerSecond(tls, GetTaskRound),
                           RatePerSecond(plain, PingRound)};
      for (int i = 0; i < 3; ++i) {
        if (r[i] < 0) state.SkipWithError("a call failed");
        sum[i] += r[i];
      }
    }
  }
  const double p = sum[0] / reps, t = sum[1] / reps, ceiling = sum[2] / reps;
  state.counters["plain_per_s"] = p;
  state.counters["tls_per_s"] = t;
  state.counters["ceiling_per_s"] = ceiling;
  state.counters["tls_over_plain"] = p > 0 ? t / p : 0;
}
BENCHMARK(BM_TlsVsPlain)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Bytes the allocator hands out (chunk headers and rounding included), so the
// figure does not depend on what earlier runs left to the process.
int64_t HeapInUse() {
  const struct mallinfo2 mi = ::mallinfo2();
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
}

void BM_QueuedTaskMemory(benchmark::State& state) {
  constexpr int kTasks = 1'000'000;
  const bool withKeys = state.range(0) == 1;
  for (auto _ : state) {
    JobTemplate(withKeys);  // the job's own texts are not the tasks'
    ::malloc_trim(0);       // what earlier runs freed leaves the resident set
    const int64_t heapBefore = HeapInUse();
    const int64_t rssBefore = ResidentBytes();
    auto mgr = NewTaskManager(kTasks, kUnlimited);
    for (int i = 0; i < kTasks; ++i) mgr->AddTask(NewTask(static_cast<uint64_t>(i), withKeys));
    const double perTask = static_cast<double>(HeapInUse() - heapBefore) / kTasks;
    // The names run from IMG_0 to IMG_999999: most are this long.
    const double nameBytes = static_cast<double>(ObjectName(kTasks / 2).size());
    state.counters["bytes_per_task"] = perTask;
    state.counters["name_bytes"] = nameBytes;
    state.counters["bytes_beyond_name"] = perTask - nameBytes;
    // Resident growth: the same figure plus page rounding.
    state.counters["rss_per_task"] = static_cast<double>(ResidentBytes() - rssBefore) / kTasks;
    state.counters["queued"] = static_cast<double>(kTasks);
  }
}
BENCHMARK(BM_QueuedTaskMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarn::common
