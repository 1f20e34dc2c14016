/*
 * Keeps counters, gauges and histograms in named families and writes them out as Prometheus text.
 * A caller gets a family from a Registry by name, then a child from the family by label values,
 * and updates that child with relaxed atomics, while the maps that hold families and children stay
 * behind mutexes. Render runs the collect hooks first, then walks the families and reads their
 * children into the text. Locks nest in one order: renderMu_, then the registry's mu_, then a
 * family's mu_. Dropping children raises a removal count shared by the registry's families, so
 * that holders of cached children know to look them up again.
 */
#include "utils/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tarn::metrics {

// Allocates one bucket more than there are bounds, for values above the last. The bounds must be
// ascending, as Observe searches them by halving; Registry::Histograms sorts them before they get
// here.
Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds), buckets_(new std::atomic<uint64_t>[bounds.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

// A value equal to a bound belongs to that bound's bucket: with bounds 1 and 5, v = 5 goes to
// bucket 1 and v = 6 to bucket 2, the last. The updates are separate relaxed steps, so a
// concurrent Read may see one without the others.
void Histogram::Observe(double v) {
  // Bucket i counts observations at most bounds_[i] (and above the bound
  // before it); the last one those above every bound.
  const size_t i = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

// Turns the per-bucket counts into running totals, as the exposition needs: buckets holding 2, 1
// and 1 become 2, 3 and 4. No lock is held, so under concurrent updates the sum may include an
// observation that the totals lack, or the reverse.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  uint64_t run = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    run += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(run);
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  // The count is the +Inf bucket, so the two always agree in one scrape.
  s.count = run;
  return s;
}

const std::vector<double>& LatencyBuckets() {
  static const std::vector<double> b{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                     0.5,   1,      2.5,   5,    10,    30,   60};
  return b;
}

// Brings the values to exactly one per label name, so that equivalent calls meet in one map entry.
// With two label names, {x} becomes {x, ""} and {x, y, z} becomes {x, y}. LabelText depends on
// this length when it indexes the values.
template <typename M>
std::vector<std::string> Family<M>::Key(const std::vector<std::string>& values) const {
  std::vector<std::string> key(values.begin(),
                               values.begin() + std::min(values.size(), labelNames_.size()));
  key.resize(labelNames_.size());
  return key;
}

// The temporary shared_ptr is gone on return, so the reference rests on the map's own share and
// dangles once the child is removed. Callers that may outlast a removal need Child.
template <typename M>
M& Family<M>::With(const std::vector<std::string>& values) {
  return *Child(values);
}

template <typename M>
std::shared_ptr<M> Family<M>::Child(const std::vector<std::string>& values) {
  std::vector<std::string> key = Key(values);
  // Lookup and insertion share one locked section, so two threads asking for the same new labels
  // get the same child.
  std::lock_guard lock(mu_);
  auto it = children_.find(key);
  if (it != children_.end()) return it->second;
  std::shared_ptr<M> m;
  // Only a histogram is built from bounds. The branch must be chosen at compile time, as Counter
  // and Gauge have no constructor that takes them.
  if constexpr (std::is_same_v<M, Histogram>) {
    m = std::make_shared<M>(bounds_);
  } else {
    m = std::make_shared<M>();
  }
  children_.emplace(std::move(key), m);
  return m;
}

// Looks the child up without making it, so asking for an unknown series gives 0 and adds nothing
// to the exposition. A histogram has no single value and gives 0.
template <typename M>
double Family<M>::ValueOf(const std::vector<std::string>& values) const {
  if constexpr (std::is_same_v<M, Histogram>) {
    return 0;
  } else {
    const std::vector<std::string> key = Key(values);
    std::lock_guard lock(mu_);
    auto it = children_.find(key);
    return it == children_.end() ? 0 : it->second->Value();
  }
}

// Copies the shared pointers under the lock, so the caller can read the metrics after it is
// released, even if a child is removed meanwhile.
template <typename M>
std::vector<std::pair<std::vector<std::string>, std::shared_ptr<const M>>> Family<M>::Children()
    const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::vector<std::string>, std::shared_ptr<const M>>> out;
  out.reserve(children_.size());
  for (const auto& [k, m] : children_) out.emplace_back(k, m);
  return out;
}

template <typename M>
void Family<M>::Remove(const std::vector<std::string>& values) {
  const std::vector<std::string> key = Key(values);
  std::shared_ptr<M> gone;  // freed outside the lock
  std::lock_guard lock(mu_);
  auto it = children_.find(key);
  if (it == children_.end()) return;
  gone = std::move(it->second);
  children_.erase(it);
  // Raised after the erase and still under the lock. A holder that sees the new count through
  // Removals and then calls Child therefore cannot get the dropped child back.
  if (removals_ != nullptr) removals_->fetch_add(1, std::memory_order_release);
}

template <typename M>
size_t Family<M>::RemoveWhere(const std::string& labelName, const std::string& value) {
  // The label's position in labelNames_ is also its position in each key, because Key keeps that
  // order and length.
  const auto at = std::find(labelNames_.begin(), labelNames_.end(), labelName);
  if (at == labelNames_.end()) return 0;
  const size_t index = static_cast<size_t>(at - labelNames_.begin());
  std::vector<std::shared_ptr<M>> gone;  // freed outside the lock
  std::lock_guard lock(mu_);
  for (auto it = children_.begin(); it != children_.end();) {
    if (it->first[index] == value) {
      gone.push_back(std::move(it->second));
      // Erasing invalidates this iterator, so the loop goes on from the one erase returns.
      it = children_.erase(it);
    } else {
      ++it;
    }
  }
  if (!gone.empty() && removals_ != nullptr) removals_->fetch_add(gone.size(), std::memory_order_release);
  return gone.size();
}

// The member templates are defined in this source file, so other files can link only against the
// metric types instantiated here.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

// The caller must hold mu_. The returned reference survives later insertions, because map nodes do
// not move. The kind is recorded only when the entry is new.
Registry::Entry& Registry::Find(const std::string& name, Kind kind) {
  auto [it, made] = families_.try_emplace(name);
  if (made) it->second.kind = kind;
  return it->second;
}

Family<Counter>& Registry::Counters(const std::string& name, const std::string& help,
                                    std::vector<std::string> labelNames) {
  std::lock_guard lock(mu_);
  Entry& e = Find(name, Kind::kCounter);
  if (!e.counters) {
    // Counters have no bounds, hence the empty vector. The family keeps a pointer to removals_, so
    // it must not outlive the registry that owns it.
    e.counters = std::make_unique<Family<Counter>>(name, help, std::move(labelNames),
                                                   std::vector<double>{}, &removals_);
  }
  return *e.counters;
}

Family<Gauge>& Registry::Gauges(const std::string& name, const std::string& help,
                                std::vector<std::string> labelNames) {
  std::lock_guard lock(mu_);
  Entry& e = Find(name, Kind::kGauge);
  if (!e.gauges) {
    e.gauges = std::make_unique<Family<Gauge>>(name, help, std::move(labelNames),
                                               std::vector<double>{}, &removals_);
  }
  return *e.gauges;
}

Family<Histogram>& Registry::Histograms(const std::string& name, const std::string& help,
                                        std::vector<std::string> labelNames,
                                        const std::vector<double>& bounds) {
  std::lock_guard lock(mu_);
  Entry& e = Find(name, Kind::kHistogram);
  if (!e.histograms) {
    // Observe needs ascending bounds, and a repeated bound would give two bucket lines with the
    // same labels. Bounds 5, 1, 5 become 1, 5.
    std::vector<double> sorted = bounds;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    e.histograms = std::make_unique<Family<Histogram>>(name, help, std::move(labelNames),
                                                       std::move(sorted), &removals_);
  }
  return *e.histograms;
}

// Holds the registry's lock while each family takes its own, so no family can be added halfway
// through.
void Registry::RemoveSeries(const std::string& labelName, const std::string& value) {
  std::lock_guard lock(mu_);
  for (auto& [name, e] : families_) {
    if (e.counters) e.counters->RemoveWhere(labelName, value);
    if (e.gauges) e.gauges->RemoveWhere(labelName, value);
    if (e.histograms) e.histograms->RemoveWhere(labelName, value);
  }
}

Registry::HookHandle& Registry::HookHandle::operator=(HookHandle&& o) noexcept {
  if (this != &o) {
    // Takes over the hook held so far, and unregisters it when this block ends. By then the handle
    // already has its new hook, and o is emptied so that its destructor does nothing.
    HookHandle gone(std::move(*this));
    r_ = o.r_;
    id_ = o.id_;
    o.r_ = nullptr;
  }
  return *this;
}

// The registry must outlive the handle. A handle must not be destroyed inside a hook, because the
// rendering thread already holds renderMu_ and would wait for itself.
Registry::HookHandle::~HookHandle() {
  if (!r_) return;
  // Waits for a render that may be running the hook.
  std::lock_guard render(r_->renderMu_);
  std::lock_guard lock(r_->mu_);
  r_->hooks_.erase(id_);
}

// Ids rise and are not reused, so hooks run in the order they were added and a handle erases only
// its own. A hook added while others are running waits for the next render.
Registry::HookHandle Registry::AddCollectHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  const uint64_t id = nextHook_++;
  hooks_.emplace(id, std::move(hook));
  return HookHandle(this, id);
}

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// Whole numbers below 1e15 in magnitude print without an exponent. Others get as few digits as
// survive a round trip: 0.1 needs no more than 15, while 0.1 + 0.2 needs 17 and prints as
// 0.30000000000000004. 17 digits are enough for any double.
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    // The shortest form that reads back as the same value.
    for (int digits = 15; digits <= 17; ++digits) {
      std::snprintf(buf, sizeof buf, "%.*g", digits, v);
      if (std::strtod(buf, nullptr) == v) break;
    }
  }
  return buf;
}

namespace {

// Help text stands unquoted on its line, so double quotes stay as they are, unlike in
// EscapeLabelValue.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// {a="x",b="y"} with an extra label appended when given; empty for none.
std::string LabelText(const std::vector<std::string>& names, const std::vector<std::string>& values,
                      std::string_view extraName = {}, std::string_view extraValue = {}) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    out += out.empty() ? "{" : ",";
    out += names[i] + "=\"" + EscapeLabelValue(values[i]) + "\"";
  }
  if (!extraName.empty()) {
    out += out.empty() ? "{" : ",";
    out += std::string(extraName) + "=\"" + EscapeLabelValue(extraValue) + "\"";
  }
  if (!out.empty()) out += "}";
  return out;
}

template <typename M>
void Header(std::string& out, const Family<M>& f, const char* type) {
  out += "# HELP " + f.name() + " " + EscapeHelp(f.help()) + "\n";
  out += "# TYPE " + f.name() + " " + type + "\n";
}

template <typename M>
void RenderSimple(std::string& out, const Family<M>& f, const char* type) {
  Header(out, f, type);
  for (const auto& [values, m] : f.Children()) {
    out += f.name() + LabelText(f.labelNames(), values) + " " + FormatValue(m->Value()) + "\n";
  }
}

// The totals have one entry more than the bounds, and that last one is written as +Inf. Bounds 1
// and 5 with totals 2, 3 and 4 give the le values 1, 5 and +Inf, then a count of 4.
void RenderHistogram(std::string& out, const Family<Histogram>& f) {
  Header(out, f, "histogram");
  for (const auto& [values, h] : f.Children()) {
    const Histogram::Snapshot s = h->Read();
    for (size_t i = 0; i < s.cumulative.size(); ++i) {
      const std::string le = i < s.bounds.size() ? FormatValue(s.bounds[i]) : "+Inf";
      out += f.name() + "_bucket" + LabelText(f.labelNames(), values, "le", le) + " " +
             std::to_string(s.cumulative[i]) + "\n";
    }
    const std::string labels = LabelText(f.labelNames(), values);
    out += f.name() + "_sum" + labels + " " + FormatValue(s.sum) + "\n";
    out += f.name() + "_count" + labels + " " + std::to_string(s.count) + "\n";
  }
}

}  // namespace

std::string Registry::Render() {
  std::lock_guard render(renderMu_);
  std::vector<std::function<void()>*> hooks;
  {
    std::lock_guard lock(mu_);
    // Pointers to the map's elements stay valid after mu_ is released, since inserting into a map
    // does not move them.
    for (auto& [id, h] : hooks_) hooks.push_back(&h);
  }
  // Not under mu_: hooks look families up. A hook cannot go away meanwhile,
  // as removing one waits for renderMu_.
  for (auto* h : hooks) (*h)();
  std::string out;
  std::lock_guard lock(mu_);
  for (const auto& [name, e] : families_) {
    if (e.counters) RenderSimple(out, *e.counters, "counter");
    if (e.gauges) RenderSimple(out, *e.gauges, "gauge");
    if (e.histograms) RenderHistogram(out, *e.histograms);
  }
  return out;
}

namespace {
thread_local const char* tPeer = nullptr;
}  // namespace

// Keeps the pointer, not the text, so the string must outlive the scope. Scopes must end in
// reverse order on the thread that opened them, or the wrong previous value is restored.
PeerScope::PeerScope(const char* peer) : prev_(tPeer) { tPeer = peer; }
PeerScope::~PeerScope() { tPeer = prev_; }
const char* PeerScope::Current() { return tPeer; }

Registry& DefaultRegistry() {
  // Never destroyed: threads that outlive main may still count.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace tarn::metrics
