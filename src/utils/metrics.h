// The process's metrics: counters, gauges and histograms, each in a family
// named once with its help text and label names, and the Prometheus text
// exposition of all of them.
//
// Threads: every operation may be called from any thread. Updating a metric
// is one atomic operation (a histogram: three), taken without a lock; finding
// a labelled child takes the family's lock, so hot paths look their children
// up once and keep them (Child) until the registry's Removals count moves.
// Families live as long as the registry; a child lives until it is removed
// (a series whose subject is gone, such as a job's) and its last holder lets
// go. Collect hooks run on the thread that renders, one render at a time.
#ifndef TARN_UTILS_METRICS_H_
#define TARN_UTILS_METRICS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::metrics {

class Counter {
 public:
  void Inc(double n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Add(double n) { v_.fetch_add(n, std::memory_order_relaxed); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

// Observations counted into buckets with the given upper bounds (ascending);
// the exposition adds the +Inf bucket.
class Histogram {
 public:
  explicit Histogram(const std::vector<double>& bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Read() const;

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
  std::atomic<uint64_t> count_{0};
};

// Latency buckets in seconds, from 1 ms to 1 minute.
const std::vector<double>& LatencyBuckets();

enum class Kind { kCounter, kGauge, kHistogram };

template <typename M>
class Family {
 public:
  // removals, when given, counts every child this family drops.
  Family(std::string name, std::string help, std::vector<std::string> labelNames,
         std::vector<double> bounds = {}, std::atomic<uint64_t>* removals = nullptr)
      : name_(std::move(name)),
        help_(std::move(help)),
        labelNames_(std::move(labelNames)),
        bounds_(std::move(bounds)),
        removals_(removals) {}

  // The child with these label values (one per label name; missing ones are
  // empty, extra ones ignored), made on first use.
  M& With(const std::vector<std::string>& values);
  // The same child, shared: it stays valid for the holder after it is
  // removed (updates to it are then no longer shown).
  std::shared_ptr<M> Child(const std::vector<std::string>& values);
  // The child's value when it exists (counters and gauges).
  double ValueOf(const std::vector<std::string>& values) const;
  // Every child with its label values, in label order.
  std::vector<std::pair<std::vector<std::string>, std::shared_ptr<const M>>> Children() const;
  // Drops the child with these label values (a series whose subject is
  // gone). A reference from With must not be used after its child is dropped.
  void Remove(const std::vector<std::string>& values);
  // Drops every child whose value of the label labelName is value; returns
  // how many. Nothing when the family has no such label.
  size_t RemoveWhere(const std::string& labelName, const std::string& value);

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& labelNames() const { return labelNames_; }

 private:
  std::vector<std::string> Key(const std::vector<std::string>& values) const;

  const std::string name_, help_;
  const std::vector<std::string> labelNames_;
  const std::vector<double> bounds_;
  std::atomic<uint64_t>* const removals_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::shared_ptr<M>> children_;  // guarded by mu_
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The family of that name, made on first use; a later call with the same
  // name returns the first one (its help and labels stay).
  Family<Counter>& Counters(const std::string& name, const std::string& help,
                            std::vector<std::string> labelNames = {});
  Family<Gauge>& Gauges(const std::string& name, const std::string& help,
                        std::vector<std::string> labelNames = {});
  Family<Histogram>& Histograms(const std::string& name, const std::string& help,
                                std::vector<std::string> labelNames,
                                const std::vector<double>& bounds = LatencyBuckets());

  // A function run before each render, to set gauges from the state they
  // show. It stays until the returned handle is destroyed.
  class HookHandle {
   public:
    HookHandle() = default;
    HookHandle(Registry* r, uint64_t id) : r_(r), id_(id) {}
    HookHandle(HookHandle&& o) noexcept : r_(o.r_), id_(o.id_) { o.r_ = nullptr; }
    HookHandle& operator=(HookHandle&& o) noexcept;
    ~HookHandle();

   private:
    Registry* r_ = nullptr;
    uint64_t id_ = 0;
  };
  [[nodiscard]] HookHandle AddCollectHook(std::function<void()> hook);

  // Runs the hooks, then writes every family in the text exposition format
  // (version 0.0.4), families sorted by name.
  std::string Render();

  // Drops, in every family that has the label labelName, the series whose
  // value of it is value: what a job's, a file's or a peer's series are
  // removed with when their subject is gone.
  void RemoveSeries(const std::string& labelName, const std::string& value);
  // How many children the registry's families have dropped so far: a holder
  // of children (Child) looks them up again when it moves.
  uint64_t Removals() const { return removals_.load(std::memory_order_acquire); }

 private:
  struct Entry {
    Kind kind;
    std::unique_ptr<Family<Counter>> counters;
    std::unique_ptr<Family<Gauge>> gauges;
    std::unique_ptr<Family<Histogram>> histograms;
  };
  Entry& Find(const std::string& name, Kind kind);

  std::mutex mu_;
  std::map<std::string, Entry> families_;  // guarded by mu_
  std::atomic<uint64_t> removals_{0};
  std::mutex renderMu_;                    // one render at a time; taken before mu_
  std::map<uint64_t, std::function<void()>> hooks_;  // guarded by mu_
  uint64_t nextHook_ = 1;                            // guarded by mu_
};

// The process-wide registry that /metrics shows.
Registry& DefaultRegistry();

// Names the kind of peer ("source", "lum") the calling thread's HTTP
// requests go to while it lives, so that the HTTP layer can file their
// latency under it; scopes nest, the innermost wins. Current() is null
// outside any scope.
class PeerScope {
 public:
  explicit PeerScope(const char* peer);
  ~PeerScope();
  PeerScope(const PeerScope&) = delete;
  PeerScope& operator=(const PeerScope&) = delete;
  static const char* Current();

 private:
  const char* prev_;
};

// The content type of the exposition.
inline constexpr char kExpositionContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// A label value as the exposition writes it: backslash, double quote and
// newline escaped.
std::string EscapeLabelValue(std::string_view v);
// A sample value: integers without a fraction, +Inf/-Inf/NaN by name.
std::string FormatValue(double v);

}  // namespace tarn::metrics

#endif  // TARN_UTILS_METRICS_H_
