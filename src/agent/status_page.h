// The master's live status: the JSON document at /status.json, the HTML page
// at /status that draws it and refreshes itself, the master's gauges in the
// metrics registry, and the pages' registration on the RPC listener (with
// /metrics), each served only to clients the allow-list admits (403 for
// others).
//
// It opens with the fleet's totals: objects and bytes per second over the
// last 30 s (from every task the workers finish), objects done and failed,
// queued and online tasks, workers connected, and beside them the largest
// rate the configured dispatch pacing allows.
//
// What it shows per job: objects and bytes done and failed as workers finish
// them, the rate over the last half minute and the time left when the total
// is known; then the task pool, the connected workers (per RPC connection)
// and the dispatch quota. It never shows keys, tokens, signatures or URLs.
//
// Threads: every method may be called from any thread (pages are built on
// the RPC I/O threads); the rate samples are guarded by one leaf lock. The
// task manager, generator, server, registry and clock must outlive it.
#ifndef TARN_AGENT_STATUS_PAGE_H_
#define TARN_AGENT_STATUS_PAGE_H_

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/task_generator.h"
#include "common/rpc_server.h"
#include "common/task_manager.h"
#include "utils/allow_list.h"
#include "utils/clock.h"
#include "utils/metrics.h"

namespace tarn::agent {

inline constexpr char kStatusPath[] = "/status";
inline constexpr char kStatusJsonPath[] = "/status.json";
inline constexpr char kMetricsPath[] = "/metrics";

// Where the status comes from. Each may be left empty (nothing of it shown).
struct StatusSources {
  common::TaskManager* taskManager = nullptr;
  // The jobs (AgentGenerator::JobViews in the master).
  std::function<std::vector<AgentGenerator::JobView>()> jobs;
  const common::rpc::RpcServer* server = nullptr;
  metrics::Registry* registry = &metrics::DefaultRegistry();
  // [Agent] LocalBufferTaskSize, for the dispatch bound shown beside the
  // fleet's rate; negative: not known, no bound shown.
  int64_t localBufferTaskSize = -1;
};

// Finished tasks per second over the last `window`, one bucket per second of
// the monotonic clock.
class RateRing {
 public:
  static constexpr int kSeconds = 30;
  // Counts `objects` finished tasks of `bytes` in all at `at`.
  void Add(Clock::MonoTimePoint at, double objects, double bytes);
  struct PerSecond {
    double objects = 0;
    double bytes = 0;
  };
  // The buckets of the last kSeconds seconds up to `now`, divided by the time
  // they cover (from `since` when that is later, at least one second).
  PerSecond Rate(Clock::MonoTimePoint now, Clock::MonoTimePoint since) const;

 private:
  struct Bucket {
    int64_t second = INT64_MIN;
    double objects = 0;
    double bytes = 0;
  };
  std::array<Bucket, kSeconds> buckets_{};
};

class MasterStatus {
 public:
  // Rates are measured over this window.
  static constexpr std::chrono::seconds kRateWindow{30};

  // Adds the collect hook that sets the master's gauges before each scrape.
  explicit MasterStatus(StatusSources sources, Clock& clock = SystemClock());
  // Detaches from the task manager's finishes (see ObserveFinishes).
  ~MasterStatus();
  MasterStatus(const MasterStatus&) = delete;
  MasterStatus& operator=(const MasterStatus&) = delete;

  // The status document (see the page's shape in the project notes): now,
  // jobs, pool, workers, flowControl. Each call also takes a rate sample.
  nlohmann::json Snapshot();
  std::string Json() { return Snapshot().dump(); }
  // A task finished (the task manager's finish observer): feeds the fleet's
  // rate. Takes only a leaf lock.
  void RecordFinished(bool succeeded, int64_t objectSize);
  // Makes the task manager's finish observer RecordFinished, until this
  // status is destroyed.
  void ObserveFinishes();

  // The page, with the current document inside it.
  std::string Html();

  // Registers /metrics, /status and /status.json on server (before its
  // Start), answered to clients that allow admits.
  void ServeOn(common::rpc::RpcServer& server, AllowList allow);

 private:
  struct Sample {
    Clock::MonoTimePoint at;
    double objects = 0;
    double bytes = 0;
  };
  void SetGauges();

  const StatusSources src_;
  Clock& clock_;
  const Clock::MonoTimePoint start_;
  std::mutex mu_;
  std::map<std::string, std::deque<Sample>> samples_;  // guarded by mu_, per job
  std::mutex ringMu_;
  RateRing ring_;  // guarded by ringMu_: the whole fleet's finished tasks
  bool observing_ = false;
  metrics::Registry::HookHandle hook_;
};

// The page handler that answers `registry`'s exposition to admitted clients.
common::rpc::RpcServer::PageHandler MetricsPage(AllowList allow,
                                                metrics::Registry& registry =
                                                    metrics::DefaultRegistry());

// The HTML page around a status document (the page's script draws it and
// then refreshes it from /status.json every two seconds).
std::string RenderStatusHtml(const nlohmann::json& doc);

}  // namespace tarn::agent

#endif  // TARN_AGENT_STATUS_PAGE_H_
