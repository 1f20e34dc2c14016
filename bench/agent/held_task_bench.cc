// Master memory behind a transfer task that never finishes: one job with a
// 10,000,000-line list whose first task is handed out and held for the whole
// run, while every other task is completed as soon as it is handed out. The
// update pass can count nothing past the held task, so without a bound every
// later task would stay listed until the process runs out of memory; with
// it, reading pauses at MaxUncountedTasks and memory stays flat.
//
//   held_task_bench [--lines=10000000] [--seconds=90] [--max-uncounted=0]
//
// Prints one sample a second: seconds, lines read, tasks waiting to be
// counted, VmRSS; then the peak (VmHWM) and the RSS spread over the samples
// taken once the bound was reached. --max-uncounted=0 keeps the derived
// default (10 x (LocalBufferTaskSize + 1)); a large value shows the growth.
//
// In-process: the generator's steps, a real TaskManager and a worker thread
// that takes and completes tasks, with a scripted control plane.
//
// Measured (2 shared cores, Release, LocalBufferTaskSize 10000): the bound of
// 100,010 tasks is reached within the first second; VmRSS then stays at
// 49.7 MiB for the remaining 89 one-second samples (11.0 MiB before the run,
// peak VmHWM 49.8 MiB). With --max-uncounted=1000000000 the same run grows
// about 31 MiB a second (2.45 million tasks and 948 MiB after 29 s, about
// 390 bytes a task), on course for some 3.9 GB over the whole list.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/task_generator.h"
#include "common/task_manager.h"
#include "log/logger.h"
#include "scripted_agent_api.h"
#include "utils/clock.h"

namespace tarn::agent {
namespace {

constexpr const char* kJob = "held-task-bench";
// "photos%2F2023%2Fo<9 digits>.jpg STANDARD 1024\n"
constexpr int64_t kLineBytes = 45;

double ProcMiB(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024.0;
  }
  return 0;
}

int64_t Flag(int argc, char** argv, const std::string& name, int64_t def) {
  const std::string p = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind(p, 0) == 0) return std::stoll(argv[i] + p.size());
  }
  return def;
}

int Run(int argc, char** argv) {
  const int64_t lines = Flag(argc, argv, "lines", 10'000'000);
  const int64_t seconds = Flag(argc, argv, "seconds", 90);
  const int64_t maxUncounted = Flag(argc, argv, "max-uncounted", 0);

  const std::string dir = (std::filesystem::temp_directory_path() /
                           ("held_task_bench." + std::to_string(::getpid())))
                              .string();
  std::filesystem::create_directories(dir);
  Cfg cfg;
  cfg.Agent.DataPath = dir;
  cfg.Agent.DispatchConcurrency = 1;
  cfg.Agent.LocalBufferTaskSize = 10000;
  cfg.Agent.MaxUncountedTasks = maxUncounted;
  cfg.Agent.TaskExpireTime = int64_t{1} << 40;  // the held task never expires
  cfg.Agent.DispatchMaxRetryTimes = 3;

  log::Logger logger;  // no sinks
  auto tm = common::NewTaskManager(100000, {int64_t{1} << 40, int64_t{1} << 60, 60});
  AgentGenerator gen(cfg, *tm, SystemClock(), logger,
                     [](const std::string&, const std::string&) { return Status::Error("no downloads"); });
  if (Status s = gen.init(std::make_unique<ScriptedAgentAPI>(kJob, "slice.txt",
                                                        /*acceptUpdates=*/true));
      !s.ok()) {
    std::fprintf(stderr, "init: %s\n", s.message().c_str());
    return 1;
  }
  auto task = gen.Task(kJob);
  {
    std::FILE* f = std::fopen(gen.LocalFilePath(*task).c_str(), "w");
    if (f == nullptr) return 1;
    static char buf[1 << 20];
    std::setvbuf(f, buf, _IOFBF, sizeof buf);
    for (int64_t i = 0; i < lines; ++i) std::fprintf(f, "photos%%2F2023%%2Fo%09lld.jpg STANDARD 1024\n", static_cast<long long>(i));
    std::fclose(f);
  }
  tm->UpdateMigrationMap({kJob});
  std::printf("held_task_bench: %lld lines, bound %lld tasks, %lld s\n", static_cast<long long>(lines),
              static_cast<long long>(gen.MaxUncounted()), static_cast<long long>(seconds));
  const double rssBefore = ProcMiB("VmRSS:");

  // The worker: holds the first task it is given, completes every other one.
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    std::string held;
    while (!stop.load()) {
      auto got = tm->GetTask(1000);
      for (const auto& t : got) {
        if (held.empty()) {
          held = t->TaskID.str();
          continue;
        }
        common::CompleteTaskRequest req;
        req.TaskID = t->TaskID.str();
        req.ClientIP = "127.0.0.1";
        tm->CompleteTask(req);
      }
      tm->DoCheck();
      if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  const auto start = std::chrono::steady_clock::now();
  auto nextSample = start;
  std::vector<double> afterBound;
  bool boundReached = false;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now - start > std::chrono::seconds(seconds)) break;
    gen.sendTaskTotaskManager(*task);
    const int64_t before = task->DispcheckPoint.Offset.load();
    if (!task->DispcheckPoint.CurrentSliceReadDone.load()) gen.generateTaskTolocalBuffer(*task);
    if (task->DispcheckPoint.Offset.load() == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (now >= nextSample) {
      (void)gen.taskUpdate(gen.updateDispatchCheckPoint());
      size_t waiting;
      {
        std::lock_guard<std::mutex> l(task->TaskBuffer.Mu);
        waiting = task->TaskBuffer.HasDoneTask.size();
      }
      const double rss = ProcMiB("VmRSS:");
      const int64_t read = task->DispcheckPoint.Offset.load() / kLineBytes;
      if (static_cast<int64_t>(waiting) >= gen.MaxUncounted()) boundReached = true;
      if (boundReached) afterBound.push_back(rss);
      std::printf("t=%3.0fs read_lines=%9lld uncounted=%9zu rss_mib=%8.1f\n",
                  std::chrono::duration<double>(now - start).count(), static_cast<long long>(read), waiting,
                  rss);
      std::fflush(stdout);
      nextSample += std::chrono::seconds(1);
    }
    if (task->DispcheckPoint.CurrentSliceReadDone.load()) break;
  }
  stop = true;
  worker.join();
  std::printf("rss_before_mib=%.1f peak_rss_mib(VmHWM)=%.1f", rssBefore, ProcMiB("VmHWM:"));
  if (!afterBound.empty()) {
    const auto [lo, hi] = std::minmax_element(afterBound.begin(), afterBound.end());
    std::printf(" after_bound_samples=%zu rss_min_mib=%.1f rss_max_mib=%.1f", afterBound.size(), *lo, *hi);
  }
  std::printf(" read_done=%s\n", task->DispcheckPoint.CurrentSliceReadDone.load() ? "yes" : "no");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace
}  // namespace tarn::agent

int main(int argc, char** argv) { return tarn::agent::Run(argc, argv); }
