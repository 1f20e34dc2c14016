// Cost of a logging call and throughput of one log file's writer.
//
//   BM_LogBelowThreshold   a call below every threshold (one comparison)
//   BM_LogDiscarded        baseline: a call at the threshold whose record a
//                          sink throws away (message formatting and record
//                          building only)
//   BM_LogQueued           a call at the threshold whose record is queued
//                          (the queue is drained, untimed, before it fills)
//   BM_LogFlood            calls at the threshold without pause: the writer
//                          falls behind and the queue drops; "queued" is the
//                          share of records that were kept
//   BM_WriterToDisk        records per second one writer renders and appends
//                          to a file (agent and worker formats)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "log/logger.h"
#include "log/time_file_log_writer.h"

namespace tarn::log {
namespace {

constexpr size_t kQueue = 10240;

// A writer on a scratch file, removed with the bench object.
struct BenchFile {
  explicit BenchFile(WriterStyle style, const char* format) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarn-log-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    WriterOptions o;
    o.file_name = dir + "/bench.log";
    o.format = format;
    o.style = style;
    o.buffer_length = kQueue;
    auto w = TimeFileLogWriter::Create(o);
    if (!w.ok()) std::abort();
    writer = *w;
    logger.AddSink(writer);
  }
  ~BenchFile() {
    writer->WaitIdle();
    std::filesystem::remove_all(dir);
  }
  // Keeps the scratch file small between timed rounds.
  void Trim() {
    writer->WaitIdle();
    if (std::filesystem::file_size(dir + "/bench.log") > (64u << 20))
      std::filesystem::resize_file(dir + "/bench.log", 0);
  }

  std::string dir;
  std::shared_ptr<TimeFileLogWriter> writer;
  Logger logger;
};

constexpr const char* kAgentFormat = "[%t %d] [%L] %M";
constexpr const char* kWorkerFormat = "[%D %T] [%L] (%S) %M";

void BM_LogBelowThreshold(benchmark::State& state) {
  BenchFile f(WriterStyle::kWorker, kWorkerFormat);  // threshold INFO
  int64_t i = 0;
  for (auto _ : state) {
    f.logger.Debug("[logid:%d] object %s probed, size %d", i, "bucket/key", i * 7);
    ++i;
  }
  benchmark::DoNotOptimize(i);
}
BENCHMARK(BM_LogBelowThreshold);

class NullSink : public Sink {
 public:
  Level threshold() const override { return kInfo; }
  void Offer(const Record& r) override { benchmark::DoNotOptimize(r.message.data()); }
};

void BM_LogDiscarded(benchmark::State& state) {
  Logger logger;
  logger.AddSink(std::make_shared<NullSink>());
  int64_t i = 0;
  for (auto _ : state) {
    logger.Info("[logid:%d] object %s migrated, size %d", i, "bucket/key", i * 7);
    ++i;
  }
}
BENCHMARK(BM_LogDiscarded);

void BM_LogQueued(benchmark::State& state) {
  BenchFile f(WriterStyle::kWorker, kWorkerFormat);
  int64_t i = 0;
  for (auto _ : state) {
    f.logger.Info("[logid:%d] object %s migrated, size %d", i, "bucket/key", i * 7);
    if (++i % (kQueue - 1) == 0) {
      state.PauseTiming();
      f.Trim();
      state.ResumeTiming();
    }
  }
  if (f.writer->dropped() != 0) state.SkipWithError("records were dropped");
}
BENCHMARK(BM_LogQueued);

void BM_LogFlood(benchmark::State& state) {
  static BenchFile* shared = nullptr;
  if (state.thread_index() == 0) shared = new BenchFile(WriterStyle::kWorker, kWorkerFormat);
  // Other threads wait at the loop's start until thread 0 has set up.
  int64_t i = 0;
  for (auto _ : state) {
    shared->logger.Info("[logid:%d] object %s migrated, size %d", i, "bucket/key", i * 7);
    ++i;
  }
  if (state.thread_index() == 0) {
    shared->writer->WaitIdle();
    const double total = static_cast<double>(state.iterations()) * state.threads();
    state.counters["queued"] = 1.0 - static_cast<double>(shared->writer->dropped()) / total;
    delete shared;
    shared = nullptr;
  }
}
BENCHMARK(BM_LogFlood)->Threads(1)->Threads(2);

void BM_WriterToDisk(benchmark::State& state) {
  const bool agent = state.range(0) == 0;
  BenchFile f(agent ? WriterStyle::kAgent : WriterStyle::kWorker,
              agent ? kAgentFormat : kWorkerFormat);
  state.SetLabel(agent ? "agent format" : "worker format");
  Record r;
  r.level = kInfo;
  r.source = "migration_task.cc:214";
  r.message = "[logid:123456] object bucket/path/to/some/object.bin migrated, size 1048576";
  for (auto _ : state) {
    for (size_t i = 0; i < kQueue; ++i) {
      r.time = SystemClock().Now();
      f.writer->Offer(r);
    }
    f.writer->WaitIdle();
    state.PauseTiming();
    f.Trim();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kQueue));
  if (f.writer->dropped() != 0) state.SkipWithError("records were dropped");
}
BENCHMARK(BM_WriterToDisk)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarn::log
