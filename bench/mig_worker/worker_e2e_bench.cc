// The worker end to end on loopback: source_emulator -> tarn-agent worker
// process -> lum_emulator, with the master (task manager and task RPC
// service) in this process. Each figure is printed next to its ceiling,
// measured in the same run: the same requests the worker sends, made by a
// bare loop (kept-alive libcurl handles for the source, the LUM client for
// the target) at the same concurrency: a whole GET and a PUT per small
// object; the probe, the initiate, ranged GETs each sent as an UploadPart,
// the complete and the result HEAD per multipart object; with none of the
// worker's own work (task RPC, checks, flow control, access log). The CPU
// seconds of the worker process and of the ceiling loop are printed too.
//
//   10,000 objects of 4 KiB      objects/s
//   200 objects of 16 MiB        MB/s
//   one 2 GiB object             MB/s (8 MiB parts, 4 in parallel)
//
// plus the worker process's peak resident memory (VmHWM) for each case.
// TARN_BENCH_QUICK=1 runs a small version of every case (a smoke check);
// TARN_BENCH_CASES=small,medium,large (any subset) runs only the cases named;
// TARN_BENCH_LOG_LEVEL sets the worker's log level (INFO by default) and
// TARN_BENCH_KEEP=1 keeps the run directory (the worker's logs) at the end.
//
// Single-threaded driver; the ceiling loop runs its own threads.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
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
constexpr const char* kToken = "bench-token-6e2d9a4c1f8b3075e9d2c6a1";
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
  double cpuSeconds = 0;  // user + system of the process doing the work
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

std::string LogLevel() {
  const char* level = std::getenv("TARN_BENCH_LOG_LEVEL");
  return level != nullptr && *level != '\0' ? level : "INFO";
}

class WorkerProcess {
 public:
  WorkerProcess(const std::string& dir, int masterPort, const Case& c) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/agent.conf")
        << "[Account]\nAccessKeyID = cp-ak\nSecretAccessKey = cp-sk\n"
        << "[Log]\nLogPath = " << dir << "/log\nLogLevel = " << LogLevel() << "\nLogSave = 3\n"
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
        << "\nBlockSize = " << c.blockSize << "\nPrivateKeyFile = " << TARN_DEMO_PRIVATE_KEY << "\n"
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
  // CPU seconds (user + system) the process has used so far (0 when unreadable).
  double CpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');  // the command name may hold spaces
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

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
  f.cpuSeconds = worker.CpuSeconds();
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

size_t CollectInto(char* p, size_t s, size_t n, void* out) {
  static_cast<ziv::BodyBuilder*>(out)->Append(std::string_view(p, s * n));
  return s * n;
}

// Ends a transfer at its first body byte: the probe reads headers only.
size_t Refuse(char*, size_t, size_t, void*) { return 0; }

// Source connections kept alive between GETs, as the worker's client keeps them.
class HandlePool {
 public:
  ~HandlePool() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }
  CURL* Take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.empty()) return curl_easy_init();
    CURL* h = idle_.back();
    idle_.pop_back();
    return h;
  }
  void Give(CURL* h) {
    std::lock_guard<std::mutex> lock(mu_);
    idle_.push_back(h);
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

// A GET of [first, last] (the whole object when first < 0) into body, or into
// builder when one is given; with probe set, the body is not read and the
// connection is dropped after the headers, as the worker's probe of an object
// too large for one PUT does. Received in blocks as large as the worker's.
bool Get(HandlePool& pool, const std::string& url, int64_t first, int64_t last, std::string* body,
         bool probe = false, ziv::BodyBuilder* builder = nullptr) {
  CURL* h = pool.Take();
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  if (builder != nullptr) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectInto);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, builder);
  } else {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, probe ? Refuse : Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, body);
  }
  const std::string range = first < 0 ? "" : std::to_string(first) + "-" + std::to_string(last);
  if (!range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  if (body != nullptr && !probe && first >= 0) body->reserve(static_cast<size_t>(last - first + 1));
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  pool.Give(h);
  return (rc == CURLE_OK || (probe && rc == CURLE_WRITE_ERROR)) && (status == 200 || status == 206);
}

// CPU seconds (user + system) of the calling process so far.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Every object goes on the wire as the worker sends it. One that fits a block:
// a whole GET and one PUT. A larger one: the probe (a whole GET whose body is
// left unread), the initiate, ranged GETs of BlockSize each sent as an
// UploadPart, min(parts, multiMaxConcurrency) at once, then the complete and
// the result HEAD. maxConcurrency objects at once. None of the worker's own
// work (task RPC, checks, flow control, access log) is done.
Figures RunCeiling(const Case& c, const std::string& sourceURL, const std::string& lumEndpoint) {
  mig_worker::ClientMaps maps;
  auto clientOr = mig_worker::getLumClient(kAk, kSk, lumEndpoint, maps);
  if (!clientOr.ok()) Die(clientOr.status().message());
  const ziv::lum::Client& client = **clientOr;
  const int64_t parts = c.size <= c.blockSize ? 1 : (c.size + c.blockSize - 1) / c.blockSize;
  HandlePool pool;
  std::atomic<int> nextObject{0};
  std::atomic<bool> failed{false};

  auto moveObject = [&](int i) -> bool {
    const std::string url = sourceURL + "/" + SourcePath(c, i);
    const std::string key = "c/" + c.name + "/" + std::to_string(i);
    if (parts == 1) {
      std::string bytes;
      if (!Get(pool, url, -1, -1, &bytes)) return false;
      ziv::Body put = ziv::NewBodyFromBytes(std::move(bytes));
      return ziv::lum::PutObject(client, "dst", key, &put, nullptr).ok();
    }
    if (!Get(pool, url, -1, -1, nullptr, /*probe=*/true)) return false;
    auto up = ziv::lum::InitiateMultipartUpload(client, "dst", key, "", nullptr);
    if (!up.ok()) return false;
    std::atomic<int64_t> nextPart{0};
    std::atomic<bool> partFailed{false};
    std::mutex mu;
    ziv::lum::CompleteMultipartUploadArgs done;
    auto partLoop = [&] {
      for (int64_t p; !partFailed && (p = nextPart.fetch_add(1)) < parts;) {
        // Collected and hashed as it arrives, into a buffer a finished part
        // left (the worker's own way of holding a part).
        ziv::BodyBuilder bytes;
        const int64_t first = p * c.blockSize;
        const int64_t last = std::min(c.size, first + c.blockSize) - 1;
        bytes.Reserve(static_cast<size_t>(last - first + 1));
        if (!Get(pool, url, first, last, nullptr, /*probe=*/false, &bytes)) {
          partFailed = true;
          return;
        }
        ziv::Body body = bytes.Finish();
        auto etag = ziv::lum::UploadPart(client, "dst", key, up->UploadId, static_cast<int>(p + 1),
                                         &body, nullptr);
        if (!etag.ok()) {
          partFailed = true;
          return;
        }
        std::lock_guard<std::mutex> lock(mu);
        done.Parts.push_back({static_cast<int>(p + 1), *etag});
      }
    };
    std::vector<std::thread> partThreads;
    for (int64_t t = 0; t < std::min<int64_t>(parts, c.multiMaxConcurrency); ++t)
      partThreads.emplace_back(partLoop);
    for (auto& t : partThreads) t.join();
    if (partFailed) return false;
    std::sort(done.Parts.begin(), done.Parts.end(),
              [](const auto& a, const auto& b) { return a.PartNumber < b.PartNumber; });
    if (!client.CompleteMultipartUploadFromStruct("dst", key, up->UploadId, done).ok()) return false;
    auto head = ziv::lum::GetObjectMeta(client, "dst", key);
    return head.ok();
  };

  const double cpuBefore = ProcessCpuSeconds();
  const auto start = Clock::now();
  std::vector<std::thread> objectThreads;
  for (int th = 0; th < std::min(c.maxConcurrency, c.objects); ++th) {
    objectThreads.emplace_back([&] {
      for (int i; !failed && (i = nextObject.fetch_add(1)) < c.objects;) {
        if (!moveObject(i)) failed = true;
      }
    });
  }
  for (auto& t : objectThreads) t.join();
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.cpuSeconds = ProcessCpuSeconds() - cpuBefore;
  f.ok = !failed;
  return f;
}

// The source emulator works out an object's digest once, on its first whole
// GET, and keeps it: asked here for every file before anything is timed, so
// neither the ceiling nor the worker (whichever came first) pays for it.
void WarmSource(const Case& c, const std::string& sourceURL) {
  HandlePool pool;
  for (int i = 0; i < c.distinctFiles; ++i) {
    if (!Get(pool, sourceURL + "/" + SourcePath(c, i), -1, -1, nullptr, /*probe=*/true))
      Die("source_emulator does not answer " + SourcePath(c, i));
  }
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
  if (const char* only = std::getenv("TARN_BENCH_CASES"); only != nullptr && *only != '\0') {
    const std::string wanted = std::string(",") + only + ",";
    std::erase_if(cases, [&](const Case& c) {
      const std::string prefix = c.name.substr(0, c.name.find('-'));
      return wanted.find("," + prefix + ",") == std::string::npos;
    });
    if (cases.empty()) Die("TARN_BENCH_CASES names no case (small, medium, large)");
  }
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

  std::printf("%-14s %8s %12s %12s %7s %14s %16s\n", "case", "objects", "worker", "ceiling",
              "ratio", "worker VmHWM", "CPU s w/ceiling");
  for (const Case& c : cases) {
    Figures ceiling, worker;
    WarmSource(c, source->baseURL());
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
    std::printf("%-14s %8d %6.0f %-5s %6.0f %-5s %6.1f%% %10.1f MiB %7.2f/%-7.2f%s\n",
                c.name.c_str(), c.objects, rate(worker), unit, rate(ceiling), unit,
                100.0 * rate(worker) / rate(ceiling), static_cast<double>(worker.peakKiB) / 1024,
                worker.cpuSeconds, ceiling.cpuSeconds,
                worker.ok && ceiling.ok ? "" : "  (FAILURES)");
    std::fflush(stdout);
  }
  source.reset();
  if (const char* keep = std::getenv("TARN_BENCH_KEEP"); keep != nullptr && std::string(keep) == "1") {
    std::printf("run directory kept: %s\n", runDir.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(runDir, ec);
  }
  curl_global_cleanup();
  return 0;
}
