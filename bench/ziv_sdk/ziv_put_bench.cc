// Upload throughput of the LUM client against lum_emulator on loopback, each
// figure next to the ceiling for the same requests measured in the same run:
// a plain libcurl loop sending identical, pre-signed PUTs (same headers,
// signature and bytes) with none of the client's per-request work (body
// digest, request building, signing, retry bookkeeping, answer parsing).
//
//   single PUT of 4 KiB, 1 MiB and 64 MiB at 1 and 16 concurrent callers;
//   a 1 GiB multipart upload with 8 MiB parts, 8 in parallel;
//   client CPU seconds per GiB sent (the emulator runs in its own process).
//
// At the end the client/ceiling ratios are printed.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "lum_emulator/launcher.h"
#include "utils/crypto_util/crypto_util.h"
#include "ziv_sdk/services/lum/client.h"

namespace {

using namespace tarn::ziv;

// Client and ceiling benchmarks come in pairs and move the same shared bytes from Payload through
// one emulator process and one client, which main sets up before the first benchmark and releases
// after the last. The benchmarks publish bytes per second and cpu_s_per_GiB. RatioReporter stores
// both by run name and then matches BM_Client names to BM_Ceiling names by their common suffix.
// The two sides of a pair must therefore be registered with the same arguments, thread counts and
// settings, or no ratio is printed.
constexpr int64_t kMiB = 1 << 20;
constexpr double kGiB = 1024.0 * 1024 * 1024;

// Both globals are used by benchmark threads without a lock or a null check, so they must be set
// before the run and stay unchanged during it.
std::unique_ptr<lum_emulator::LumEmulatorProcess> g_emu;
std::shared_ptr<lum::Client> g_cli;

// Returns one shared buffer per size, filled on first use while the lock is held. Sixteen threads
// asking for 64 MiB thus share one copy instead of holding 1 GiB between them.
std::shared_ptr<const std::string> Payload(int64_t size) {
  static std::mutex mu;
  static std::map<int64_t, std::shared_ptr<const std::string>> cache;
  std::lock_guard<std::mutex> lock(mu);
  // A new size gets a null pointer from operator[], which is how an unfilled entry is recognised
  // below.
  auto& p = cache[size];
  if (!p) {
    std::string s(static_cast<size_t>(size), '\0');
    uint32_t x = 12345;
    for (auto& c : s) {
      x = x * 1664525u + 1013904223u;
      // The top byte is taken because the low bits of a generator that wraps at 2^32 repeat after
      // short periods. The fixed seed gives the same bytes on every run.
      c = static_cast<char>(x >> 24);
    }
    p = std::make_shared<const std::string>(std::move(s));
  }
  return p;
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What the ceiling sends: the client's own headers for this request, signed once.
curl_slist* PresignedHeaders(const std::string& uri,
                             const std::map<std::string, std::string>& params,
                             const std::shared_ptr<const std::string>& payload) {
  ZivRequest req;
  req.SetMethod("PUT");
  req.SetUri(uri);
  req.SetParams(params);
  req.SetEndpoint(g_emu->endpoint());
  // Set before buildHttpRequest, so the header is already there when the request is built and
  // signed.
  if (static_cast<int64_t>(payload->size()) >= lum::kExpect100Threshold) {
    req.SetHeader("Expect", "100-continue");
  }
  req.SetBody(NewBodyFromBytes(payload));
  g_cli->buildHttpRequest(req);
  curl_slist* list = nullptr;
  bool expect = false;
  for (const auto& [k, v] : req.Headers()) {
    // libcurl writes this header itself from the body size that RawPut sets.
    if (k == "Content-Length") continue;
    if (k == "Expect") expect = true;
    list = curl_slist_append(list, (k + ": " + v).c_str());
  }
  // A name with nothing after the colon makes libcurl drop a header it would add on its own.
  // Without these entries a POST-style body could bring in its own Expect, Accept and form
  // Content-Type, and the request would differ from the client's.
  if (!expect) list = curl_slist_append(list, "Expect:");
  list = curl_slist_append(list, "Accept:");
  list = curl_slist_append(list, "Content-Type:");
  // The caller owns the list. libcurl does not copy it, so it must outlive every transfer that
  // uses it and then go to curl_slist_free_all.
  return list;
}

// Without a write callback libcurl would print answers to stdout. Returning the full size matters,
// since a smaller count aborts the transfer.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// One pre-signed PUT on a kept-alive handle; the body is sent from memory.
bool RawPut(CURL* h, const std::string& url, curl_slist* headers, const std::string& payload) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // This replaces only the method word. POSTFIELDS is what attaches the body, so the result is a
  // PUT sent straight from memory.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
  // The payload holds zero bytes, so its length must be given or libcurl would measure it with
  // strlen. POSTFIELDS is not copied either, so payload must live until the transfer ends.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  // Handles run on several threads at once, where libcurl must not use signals for its timeouts.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_perform(h) != CURLE_OK) return false;
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // An HTTP error status still ends in CURLE_OK, so the status is checked separately.
  return code == 200;
}

// Called by each thread after its loop. The library adds up the bytes of all threads, but CPU time
// is already process-wide, so only thread 0 reports it, over the total of all threads. For 64 MiB,
// 3 iterations and 16 threads the divisor is 3 GiB.
void Finish(benchmark::State& state, int64_t bytesPerIteration, double cpu0) {
  state.SetBytesProcessed(state.iterations() * bytesPerIteration);
  if (state.thread_index() == 0) {
    double total = static_cast<double>(state.iterations() * bytesPerIteration * state.threads());
    state.counters["cpu_s_per_GiB"] = (ProcessCpuSeconds() - cpu0) / (total / kGiB);
  }
}

void BM_ClientPut(benchmark::State& state) {
  const int64_t size = state.range(0);
  auto payload = Payload(size);
  // The thread index keeps concurrent callers on separate objects. BM_CeilingPut builds the same
  // keys.
  std::string key = "put/" + std::to_string(size) + "/" + std::to_string(state.thread_index());
  // The digest is taken once, when the caller reads the object into a Body
  // (BM_BodyDigest measures that step); each request then sends the same
  // in-memory bytes through the client.
  const std::string md5 = NewBodyFromBytes(payload).ContentMD5();
  double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    Body body(std::make_shared<BytesReader>(payload), size, md5);
    auto r = lum::PutObject(*g_cli, "bkt", key, &body, nullptr);
    if (!r.ok()) {
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      state.SkipWithError(r.error().ToString().c_str());
      break;
    }
  }
  Finish(state, size, cpu0);
}

void BM_CeilingPut(benchmark::State& state) {
  const int64_t size = state.range(0);
  auto payload = Payload(size);
  std::string uri = "/bkt/put/" + std::to_string(size) + "/" + std::to_string(state.thread_index());
  // Signing and handle creation stay outside the timed loop. Each thread has its own handle, as an
  // easy handle cannot be used by two threads at once.
  curl_slist* headers = PresignedHeaders(uri, {}, payload);
  std::string url = "http://" + g_emu->endpoint() + uri;
  CURL* h = curl_easy_init();
  double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    if (!RawPut(h, url, headers, *payload)) {
      state.SkipWithError("ceiling PUT failed");
      break;
    }
  }
  Finish(state, size, cpu0);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
}

// 128 parts of 8 MiB make exactly 1 GiB.
constexpr int kParts = 128;
constexpr int64_t kPartSize = 8 * kMiB;
constexpr int kPartWorkers = 8;

void BM_ClientMultipart1GiB(benchmark::State& state) {
  auto part = Payload(kPartSize);
  const std::string md5 = NewBodyFromBytes(part).ContentMD5();
  double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    auto init = lum::InitiateMultipartUpload(*g_cli, "bkt", "mp/client", "", nullptr);
    if (!init.ok()) {
      state.SkipWithError(init.error().ToString().c_str());
      return;
    }
    // Sized up front so that each worker writes only its own slot without a lock, and the parts
    // end up in number order whatever order they finish in. Index 4 holds part 5.
    std::vector<lum::UploadInfoType> done(kParts);
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < kPartWorkers; ++w) {
      workers.emplace_back([&] {
        // fetch_add hands out each index once. A failed part does not stop the others; the failure
        // is checked after the join.
        for (int i; (i = next.fetch_add(1)) < kParts;) {
          Body body(std::make_shared<BytesReader>(part), kPartSize, md5);
          auto e =
              lum::UploadPart(*g_cli, "bkt", "mp/client", init->UploadId, i + 1, &body, nullptr);
          if (!e.ok())
            failed = true;
          else
            done[static_cast<size_t>(i)] = {i + 1, *e};
        }
      });
    }
    for (auto& t : workers) t.join();
    lum::CompleteMultipartUploadArgs args;
    args.Parts = done;
    if (failed ||
        !g_cli->CompleteMultipartUploadFromStruct("bkt", "mp/client", init->UploadId, args).ok()) {
      state.SkipWithError("client multipart failed");
      return;
    }
  }
  Finish(state, kParts * kPartSize, cpu0);
}

void BM_CeilingMultipart1GiB(benchmark::State& state) {
  auto part = Payload(kPartSize);
  // RawPut discards the answers, so the ETag that the complete call needs is computed here as the
  // hex MD5. All parts carry the same bytes, so one value serves all 128.
  std::string etag = tarn::crypto_util::HexEncode(tarn::crypto_util::Md5(*part));
  // PauseTiming does not stop the process CPU clock, so the CPU time of the timed stretch is
  // summed by hand instead of going through Finish.
  double cpuSpent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto init = lum::InitiateMultipartUpload(*g_cli, "bkt", "mp/ceiling", "", nullptr);
    if (!init.ok()) {
      state.SkipWithError(init.error().ToString().c_str());
      return;
    }
    std::vector<curl_slist*> headers(kParts);
    for (int i = 0; i < kParts; ++i) {
      // The part number and upload id belong to the signed request, so each part needs its own
      // list, and none can be made before the initiate has returned.
      headers[static_cast<size_t>(i)] = PresignedHeaders(
          "/bkt/mp/ceiling", {{"uploadId", init->UploadId}, {"partNumber", std::to_string(i + 1)}},
          part);
    }
    std::string base = "http://" + g_emu->endpoint() + "/bkt/mp/ceiling?uploadId=" + init->UploadId;
    double cpu0 = ProcessCpuSeconds();
    state.ResumeTiming();
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < kPartWorkers; ++w) {
      workers.emplace_back([&] {
        CURL* h = curl_easy_init();
        for (int i; (i = next.fetch_add(1)) < kParts;) {
          std::string url = base + "&partNumber=" + std::to_string(i + 1);
          if (!RawPut(h, url, headers[static_cast<size_t>(i)], *part)) failed = true;
        }
        curl_easy_cleanup(h);
      });
    }
    // The workers use the lists and the counters by reference, so they must end before the lists
    // are freed below.
    for (auto& t : workers) t.join();
    lum::CompleteMultipartUploadArgs args;
    for (int i = 0; i < kParts; ++i) args.Parts.push_back({i + 1, etag});
    bool ok =
        !failed &&
        g_cli->CompleteMultipartUploadFromStruct("bkt", "mp/ceiling", init->UploadId, args).ok();
    cpuSpent += ProcessCpuSeconds() - cpu0;
    state.PauseTiming();
    for (auto* hd : headers) curl_slist_free_all(hd);
    // The timer must be running again before the next pass, which starts by pausing it.
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("ceiling multipart failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kParts * kPartSize);
  state.counters["cpu_s_per_GiB"] =
      cpuSpent / (static_cast<double>(state.iterations() * kParts * kPartSize) / kGiB);
}

// The caller's side of a body: one pass that keeps the bytes and takes the MD5.
void BM_BodyDigest(benchmark::State& state) {
  auto payload = Payload(state.range(0));
  double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) benchmark::DoNotOptimize(NewBodyFromBytes(payload).ContentMD5());
  Finish(state, state.range(0), cpu0);
}
BENCHMARK(BM_BodyDigest)->Arg(64 * kMiB)->Iterations(4)->UseRealTime();

// Rates are taken from wall time. The default, CPU time of the benchmark thread, would leave out
// waiting on the network and the work of the part threads.
void PutArgs(benchmark::internal::Benchmark* b) { b->UseRealTime()->Unit(benchmark::kMillisecond); }

BENCHMARK(BM_CeilingPut)->Arg(4096)->Threads(1)->Threads(16)->MinTime(1.0)->Apply(PutArgs);
BENCHMARK(BM_ClientPut)->Arg(4096)->Threads(1)->Threads(16)->MinTime(1.0)->Apply(PutArgs);
BENCHMARK(BM_CeilingPut)->Arg(kMiB)->Threads(1)->Threads(16)->MinTime(1.0)->Apply(PutArgs);
BENCHMARK(BM_ClientPut)->Arg(kMiB)->Threads(1)->Threads(16)->MinTime(1.0)->Apply(PutArgs);
// A fixed count bounds the data sent: 16 threads with 3 iterations of 64 MiB already move 3 GiB.
BENCHMARK(BM_CeilingPut)->Arg(64 * kMiB)->Threads(1)->Threads(16)->Iterations(3)->Apply(PutArgs);
BENCHMARK(BM_ClientPut)->Arg(64 * kMiB)->Threads(1)->Threads(16)->Iterations(3)->Apply(PutArgs);
BENCHMARK(BM_CeilingMultipart1GiB)->Iterations(1)->Apply(PutArgs);
BENCHMARK(BM_ClientMultipart1GiB)->Iterations(1)->Apply(PutArgs);

// Console output plus, at the end, each client figure as a share of its ceiling.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      // With repetitions, the median stands for the figure.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto bps = r.counters.find("bytes_per_second");
      auto cpu = r.counters.find("cpu_s_per_GiB");
      // The run name carries no aggregate suffix, so a median reported after its repetitions
      // overwrites their figures under the same key.
      Figures& f = figures_[r.run_name.str()];
      if (bps != r.counters.end()) f.bps = bps->second.value;
      if (cpu != r.counters.end()) f.cpu = cpu->second.value;
    }
  }
  void PrintRatios() const {
    std::printf("\nclient / ceiling (same requests, same run):\n");
    std::printf("%-48s %12s %12s %10s %14s\n", "benchmark", "client MiB/s", "ceiling MiB/s",
                "ratio", "CPU s/GiB c/x");
    for (const auto& [name, f] : figures_) {
      if (name.rfind("BM_BodyDigest", 0) == 0) {
        std::printf("%-48s %12.1f %12s %10s %6.3f s/GiB\n", name.c_str(), f.bps / kMiB, "-", "-",
                    f.cpu);
      }
      if (name.rfind("BM_Client", 0) != 0) continue;
      // "BM_Client" is nine characters long, so BM_ClientPut/4096 looks up BM_CeilingPut/4096.
      std::string ceilingName = "BM_Ceiling" + name.substr(9);
      auto c = figures_.find(ceilingName);
      // A ceiling that was filtered out or failed has no entry, and its client line is left out.
      // The zero check also guards the division.
      if (c == figures_.end() || c->second.bps <= 0) continue;
      std::printf("%-48s %12.1f %12.1f %9.1f%% %6.3f/%-6.3f\n", name.c_str(), f.bps / kMiB,
                  c->second.bps / kMiB, 100.0 * f.bps / c->second.bps, f.cpu, c->second.cpu);
    }
  }

 private:
  struct Figures {
    double bps = 0;
    double cpu = 0;
  };
  std::map<std::string, Figures> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string err;
  // Memory-backed storage is preferred so that disk speed weighs less on the figures; /tmp is used
  // when /dev/shm is not writable.
  g_emu = lum_emulator::LumEmulatorProcess::Start({"--credentials=AK:SK", "--threads=64"}, &err,
                                                  access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  if (!g_emu) {
    std::fprintf(stderr, "cannot start lum_emulator: %s\n", err.c_str());
    return 1;
  }
  auto cli = lum::NewClientWithConfig({"AK", "SK", g_emu->endpoint(), true});
  if (!cli.ok()) return 1;
  g_cli = *cli;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  // The client goes before the emulator it talks to, and neither is left to static destruction.
  g_cli.reset();
  g_emu.reset();
  return 0;
}
