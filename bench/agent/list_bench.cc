// Master list-file throughput: lines per second that the generator turns into
// queued transfer tasks (generateTaskTolocalBuffer + sendTaskTotaskManager
// into a real TaskManager), and the process memory while it does so.
//
//   BM_ListToQueue/N   N-line list file, one job, LocalBufferTaskSize 10000.
//                      Each batch is queued, then (timing paused) taken from
//                      the pool, completed and counted off by the checkpoint
//                      pass, as workers and the update loop would.
//                      Counters: items_per_second (lines/s), rss_peak_growth_MiB
//                      (highest VmRSS seen during the run minus VmRSS before
//                      it), vm_hwm_MiB (process peak after the run).
//   BM_ListToQueueNoDrain/N  the same without pausing for the drain: the
//                      whole cycle, reading to counting, in lines/s.
//
// Single-threaded: the benchmark drives the generator's steps itself, with a
// scripted control plane and no network.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include <algorithm>

#include "agent/task_generator.h"
#include "common/task_manager.h"
#include "log/logger.h"
#include "scripted_agent_api.h"
#include "utils/clock.h"

namespace tarn::agent {
namespace {

constexpr int64_t kBufferTasks = 10000;
constexpr const char* kJob = "9b2f6c1e-4d7a-4e0b-a1c3-5f8e2d9b7a64";

int64_t ProcStatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string want = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(want, 0) == 0) return std::stoll(line.substr(want.size()));
  return 0;
}

std::vector<std::string>& ListDirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

// The list file of n lines, written once per size and kept for the run.
std::string ListDir(int64_t n) {
  const std::string dir = std::filesystem::temp_directory_path().string() + "/tarn-list-bench-" +
                          std::to_string(::getpid()) + "-" + std::to_string(n);
  const std::string path = dir + "/slice.txt";
  if (std::filesystem::exists(path + ".orig")) return dir;
  std::filesystem::create_directories(dir);
  ListDirs().push_back(dir);
  std::FILE* f = std::fopen((path + ".orig").c_str(), "w");
  for (int64_t i = 0; i < n; ++i)
    std::fprintf(f, "photos%%2F2024%%2F05%%2F17%%2FIMG_%08lld.jpg STANDARD %lld\n",
                 static_cast<long long>(i), static_cast<long long>(1024 + i % 100000));
  std::fclose(f);
  return dir;
}

void Run(benchmark::State& state, bool pauseForDrain) {
  const int64_t n = state.range(0);
  const std::string dir = ListDir(n);
  const int64_t rssBefore = ProcStatusKiB("VmRSS");
  int64_t rssPeak = rssBefore;
  for (auto _ : state) {
    state.PauseTiming();
    Cfg cfg;
    cfg.Agent.DataPath = dir;
    cfg.Agent.DispatchConcurrency = 1;
    cfg.Agent.LocalBufferTaskSize = kBufferTasks;
    cfg.Agent.TaskExpireTime = 300;
    cfg.Agent.DispatchMaxRetryTimes = 3;
    FakeClock clock;
    log::Logger logger{clock};  // no sinks: log lines cost their formatting only
    auto tm = common::NewTaskManager(int64_t{1} << 40, {int64_t{1} << 40, int64_t{1} << 60, 60}, clock);
    AgentGenerator gen(cfg, *tm, clock, logger,
                       [](const std::string&, const std::string&) { return Status::Error("no download"); });
    if (Status s = gen.init(std::make_unique<ScriptedAgentAPI>(kJob, "slice.txt",
                                                        /*acceptUpdates=*/false));
      !s.ok()) {
      state.SkipWithError(s.message().c_str());
      return;
    }
    auto task = gen.Task(kJob);
    auto& cp = task->DispcheckPoint;
    // The list as downloaded, under the generator's own name for it (it
    // removes the file once it has read it to the end).
    std::filesystem::copy_file(dir + "/slice.txt.orig", gen.LocalFilePath(*task),
                               std::filesystem::copy_options::overwrite_existing);
    state.ResumeTiming();

    int64_t queued = 0;
    while (!cp.CurrentSliceReadDone.load() || !task->TaskBuffer.LocalTaskBuffer.empty()) {
      const int64_t before = queued;
      gen.generateTaskTolocalBuffer(*task);
      if (gen.sendTaskTotaskManager(*task) != common::CODE_OK) {
        state.SkipWithError("the task manager refused a batch");
        return;
      }
      if (pauseForDrain) state.PauseTiming();
      // Workers take and finish the batch; the checkpoint pass counts it off.
      auto got = tm->GetTask(kBufferTasks * 2);
      queued += static_cast<int64_t>(got.size());
      for (const auto& t : got) tm->CompleteTask({0, t->TaskID, 0, "success", "bench", t->ObjectSize});
      tm->DoCheck();
      gen.updateDispatchCheckPoint();
      rssPeak = std::max(rssPeak, ProcStatusKiB("VmRSS"));
      if (pauseForDrain) state.ResumeTiming();
      if (queued == before && !cp.CurrentSliceReadDone.load()) {
        state.SkipWithError("the generator read no line of the list");
        return;
      }
    }
    state.PauseTiming();
    const int64_t finished = cp.DispatchProcessedCount.TotalFinishedCount;
    if (queued != n || finished != n) {
      state.SkipWithError(("queued " + std::to_string(queued) + ", counted " + std::to_string(finished) +
                           " of " + std::to_string(n))
                              .c_str());
      return;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["rss_peak_growth_MiB"] = static_cast<double>(rssPeak - rssBefore) / 1024.0;
  state.counters["vm_hwm_MiB"] = static_cast<double>(ProcStatusKiB("VmHWM")) / 1024.0;
}

void BM_ListToQueue(benchmark::State& state) { Run(state, /*pauseForDrain=*/true); }
void BM_ListToQueueNoDrain(benchmark::State& state) { Run(state, /*pauseForDrain=*/false); }

BENCHMARK(BM_ListToQueue)->Arg(100'000)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListToQueueNoDrain)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarn::agent

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  for (const auto& d : tarn::agent::ListDirs()) std::filesystem::remove_all(d, ec);
  return 0;
}
