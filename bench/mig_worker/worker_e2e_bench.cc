// The worker end to end on loopback: source_emulator -> tarn-agent worker
// process -> lum_emulator, with the master (task manager and task RPC
// service) in this process. Each figure is printed next to its ceiling,
// measured in the same run: the same bytes moved by a bare loop of GET (one
// reused libcurl handle per thread) then PUT (the LUM client) at the same
// number of concurrent transfers, with none of the worker's own work (task
// RPC, checks, probes, flow control, result HEAD, access log).
//
//   10,000 objects of 4 KiB      objects/s
//   200 objects of 16 MiB        MB/s
//   one 2 GiB object             MB/s (8 MiB parts, 4 in parallel)
//
// plus the worker process's peak resident memory (VmHWM) for each case.
// TARN_BENCH_QUICK=1 runs a small version of every case (a smoke check).
//
// Single-threaded driver; the ceiling loop runs its own threads.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/task_manager.h"
#include "common/task_service.h"
#include "lum_emulator/launcher.h"
#include "mig_worker/client_maps.h"
#include "source_emulator/launcher.h"
#include "ziv_sdk/services/lum/api/object.h"

extern char** environ;

namespace {

using namespace tarn;
using Clock = std::chrono::steady_clock;

constexpr const char* kAk = "bench-ak";
constexpr const char* kSk = "bench-sk-0123456789";
constexpr const char* kToken = "bench-token";
constexpr const char* kJob = "job-bench";
constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * 1024;

struct Case {
  std::string name;
  int objects;
  int64_t size;
  int distinctFiles;  // source files the objects are spread over
  int maxConcurrency;
  int multiMaxConcurrency;
  int64_t blockSize;
  bool objectsPerSecond;
};

struct Figures {
  double seconds = 0;
  int64_t peakKiB = 0;
  bool ok = true;
};

void Die(const std::string& why) {
  std::fprintf(stderr, "worker_e2e_bench: %s\n", why.c_str());
  std::exit(1);
}

void WriteFile(const std::string& path, int64_t size, uint32_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string chunk(static_cast<size_t>(std::min<int64_t>(size, 4 * kMiB)), '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : chunk) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  for (int64_t left = size; left > 0;) {
    const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(chunk.size()));
    out.write(chunk.data(), n);
    chunk[0] = static_cast<char>(chunk[0] + 1);  // no two chunks alike
    left -= n;
  }
  if (!out) Die("cannot write " + path);
}

std::string SourcePath(const Case& c, int i) {
  return c.name + "/f" + std::to_string(i % c.distinctFiles) + ".bin";
}

// ---- the worker process ----

class WorkerProcess {
 public:
  WorkerProcess(const std::string& dir, int masterPort, const Case& c) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/agent.conf")
        << "[Account]\nAccessKeyID = cp-ak\nSecretAccessKey = cp-sk\n"
        << "[Log]\nLogPath = " << dir << "/log\nLogLevel = INFO\nLogSave = 3\n"
        << "[Server]\nHost = 127.0.0.1:1\n"
        << "[Agent]\nType = worker\nMixWoker = false\nMaxCpus = 2\nRPCServerListenPort = "
        << masterPort
        << "\nDispatchConcurrency = 2\nLocalBufferTaskSize = 100\nOnlineTaskMaxNum = 100\n"
        << "TaskExpireTime = 600\nDispatchMaxRetryTimes = 3\nSecurityToken = " << kToken
        << "\nDataPath = " << dir << "/data\nConfAutoLoadInterval = 0\n"
        << "[Worker]\nAgentServer = 127.0.0.1\nHTTPConnectTimeout = 5000\nShutdownTimeout = 5\n"
        << "RenewTaskInterval = 60\nRPCRequestInterval = 1\nRPCFreeRequestInterval = 10\n"
        << "MaxConcurrency = " << c.maxConcurrency << "\nMaxBandWidth = 10000000\n"
        << "RPCRequestMaxTasks = " << std::max(16, 4 * c.maxConcurrency)
        << "\nMigrateMaxRetryTimes = 3\nMultiMaxConcurrency = " << c.multiMaxConcurrency
        << "\nBlockSize = " << c.blockSize << "\nPrivateKeyFile = " << dir << "/none.pem\n"
        << "[FlowControl]\nQPS = 100\nBandWidth = 10\nFlowControlInterval = 10\n";
    const std::string conf = dir;
    std::vector<std::string> args = {TARN_AGENT_PATH, "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir + "/stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir + "/stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ < 0) Die("cannot start tarn-agent");
  }
  ~WorkerProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // Peak resident memory so far, KiB (0 when unreadable).
  int64_t PeakKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
    return 0;
  }
  bool Alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// ---- the worker run ----

Figures RunWorker(const Case& c, const std::string& runDir, const std::string& sourceURL,
                  const std::string& lumEndpoint) {
  auto manager = common::NewTaskManager(2 * c.objects + 10, {1000000000, 1LL << 50, 1});
  manager->UpdateMigrationMap({kJob});
  manager->Start(std::chrono::seconds(1));
  auto service = common::TaskService::Start(0, kToken, *manager, true, 2);
  if (!service.ok()) Die(service.status().message());
  WorkerProcess worker(runDir + "/worker-" + c.name, (*service)->port(), c);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // connected and polling

  std::vector<common::TransferTaskPtr> tasks;
  tasks.reserve(static_cast<size_t>(c.objects));
  const auto start = Clock::now();
  for (int i = 0; i < c.objects; ++i) {
    auto t = std::make_shared<common::TransferTask>();
    t->SrcType = common::kSrcTypeHTTP;
    t->SrcObjectName = SourcePath(c, i);
    t->SrcObjectURL = sourceURL + "/" + t->SrcObjectName;
    t->DstAkEncrypt = kAk;
    t->DstSkEncrypt = kSk;
    t->DstEndpoint = lumEndpoint;
    t->DstBucketName = "dst";
    t->DstObjectName = "w/" + c.name + "/" + std::to_string(i);
    t->DstStorageClass = "STANDARD";
    t->MigTaskInfoID = kJob;
    t->TaskCreatetime = SystemClock().NowUnix();
    t->TaskExpiretime = 600;
    t->MaxRetryTime = 3;
    t->GenTransferID();
    if (!manager->AddTask(t).ok()) Die("the master refused a task");
    tasks.push_back(std::move(t));
  }
  Figures f;
  size_t done = 0;
  while (done < tasks.size()) {
    while (done < tasks.size() && tasks[done]->FinishedOutcome()) ++done;
    if (done == tasks.size()) break;
    if (!worker.Alive()) Die("the worker process ended");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.peakKiB = worker.PeakKiB();
  for (const auto& t : tasks) {
    const auto o = t->FinishedOutcome();
    if (!o->Succeeded() || o->CurRetryTime != 0) {
      f.ok = false;
      std::fprintf(stderr, "task %s: retries %d, %s\n", t->DstObjectName.c_str(), o->CurRetryTime,
                   o->ErrorInfo.c_str());
      break;
    }
  }
  service.value()->Stop();
  manager->Stop();
  return f;
}

// ---- the ceiling ----

size_t Collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// Every object is moved as the worker moves it: a whole GET and one PUT when
// it fits a block, else ranged GETs of BlockSize each PUT as its own object.
// Transfers in flight: maxConcurrency x min(parts, multiMaxConcurrency).
Figures RunCeiling(const Case& c, const std::string& sourceURL, const std::string& lumEndpoint) {
  mig_worker::ClientMaps maps;
  auto client = mig_worker::getLumClient(kAk, kSk, lumEndpoint, maps);
  if (!client.ok()) Die(client.status().message());
  struct Piece {
    int object;
    int64_t first, last;  // -1 for a whole GET
  };
  std::vector<Piece> pieces;
  const int64_t parts = c.size <= c.blockSize ? 1 : (c.size + c.blockSize - 1) / c.blockSize;
  for (int i = 0; i < c.objects; ++i) {
    if (parts == 1) {
      pieces.push_back({i, -1, -1});
      continue;
    }
    for (int64_t p = 0; p < parts; ++p)
      pieces.push_back({i, p * c.blockSize, std::min(c.size, (p + 1) * c.blockSize) - 1});
  }
  const int threads =
      c.maxConcurrency * static_cast<int>(std::min<int64_t>(parts, c.multiMaxConcurrency));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int th = 0; th < threads; ++th) {
    pool.emplace_back([&] {
      CURL* h = curl_easy_init();
      std::string body;
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
      for (size_t k; (k = next.fetch_add(1)) < pieces.size();) {
        const Piece& p = pieces[k];
        body.clear();
        const std::string url = sourceURL + "/" + SourcePath(c, p.object);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        const std::string range =
            p.first < 0 ? "" : std::to_string(p.first) + "-" + std::to_string(p.last);
        curl_easy_setopt(h, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
        long status = 0;
        if (curl_easy_perform(h) != CURLE_OK ||
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
            (status != 200 && status != 206)) {
          failed = true;
          break;
        }
        ziv::Body put = ziv::NewBodyFromBytes(std::move(body));
        body = std::string();
        const std::string key = "c/" + c.name + "/" + std::to_string(p.object) + "." +
                                std::to_string(p.first < 0 ? 0 : p.first);
        if (!ziv::lum::PutObject(**client, "dst", key, &put, nullptr).ok()) {
          failed = true;
          break;
        }
      }
      curl_easy_cleanup(h);
    });
  }
  for (auto& t : pool) t.join();
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.ok = !failed;
  return f;
}

std::unique_ptr<lum_emulator::LumEmulatorProcess> StartLum() {
  std::string err;
  auto lum = lum_emulator::LumEmulatorProcess::Start(
      {std::string("--credentials=") + kAk + ":" + kSk, "--bucket=dst", "--threads=64"}, &err,
      "/dev/shm");
  if (!lum) Die("lum_emulator: " + err);
  return lum;
}

}  // namespace

int main() {
  const bool quick = std::getenv("TARN_BENCH_QUICK") != nullptr &&
                     std::string(std::getenv("TARN_BENCH_QUICK")) != "0";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<Case> cases = {
      {"small-4KiB", quick ? 1000 : 10000, 4 * kKiB, quick ? 1000 : 10000, 16, 4, 8 * kMiB, true},
      {"medium-16MiB", quick ? 20 : 200, 16 * kMiB, 8, 4, 4, 8 * kMiB, false},
      {"large-2GiB", 1, quick ? 256 * kMiB : 2048 * kMiB, 1, 1, 4, 8 * kMiB, false},
  };
  const std::string runDir =
      "/tmp/tarn_worker_e2e_bench." + std::to_string(::getpid());
  const std::string srcRoot = runDir + "/src";
  for (const Case& c : cases) {
    std::filesystem::create_directories(srcRoot + "/" + c.name);
    for (int i = 0; i < c.distinctFiles; ++i)
      WriteFile(srcRoot + "/" + SourcePath(c, i), c.size, static_cast<uint32_t>(i + 1));
  }
  std::string err;
  auto source = source_emulator::SourceEmulatorProcess::Start(srcRoot, {"--threads=64"}, &err);
  if (!source) Die("source_emulator: " + err);

  std::printf("%-14s %8s %12s %12s %7s %14s\n", "case", "objects", "worker", "ceiling", "ratio",
              "worker VmHWM");
  for (const Case& c : cases) {
    Figures ceiling, worker;
    {
      auto lum = StartLum();  // a fresh store per run keeps /dev/shm small
      ceiling = RunCeiling(c, source->baseURL(), lum->endpoint());
    }
    {
      auto lum = StartLum();
      worker = RunWorker(c, runDir, source->baseURL(), lum->endpoint());
    }
    const double bytes = static_cast<double>(c.size) * c.objects;
    auto rate = [&](const Figures& f) {
      return c.objectsPerSecond ? c.objects / f.seconds : bytes / f.seconds / 1e6;
    };
    const char* unit = c.objectsPerSecond ? "obj/s" : "MB/s";
    std::printf("%-14s %8d %6.0f %-5s %6.0f %-5s %6.1f%% %10.1f MiB%s\n", c.name.c_str(),
                c.objects, rate(worker), unit, rate(ceiling), unit,
                100.0 * rate(worker) / rate(ceiling), static_cast<double>(worker.peakKiB) / 1024,
                worker.ok && ceiling.ok ? "" : "  (FAILURES)");
    std::fflush(stdout);
  }
  source.reset();
  std::error_code ec;
  std::filesystem::remove_all(runDir, ec);
  curl_global_cleanup();
  return 0;
}
