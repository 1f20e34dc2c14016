/*
 * Publishes the state of the master as metrics gauges, as a JSON document and as an HTML page that
 * refreshes itself. Snapshot gathers jobs, pool, quota, workers and fleet rates into one document;
 * Html embeds that document in a fixed page, whose script then polls the JSON address for newer
 * ones. SetGauges is separate and is registered as a collect hook of the registry. Job rates come
 * from samples that Snapshot itself records under mu_; the fleet rate comes from a ring of
 * per-second buckets under ringMu_, which fills only after ObserveFinishes has been called.
 */
#include "agent/status_page.h"

#include "agent/pacing.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace tarn::agent {
namespace {

using nlohmann::json;

// Keeps the fraction: a span of 0.4 s must not become 0 where rates are divided by it.
double Seconds(Clock::Duration d) { return std::chrono::duration<double>(d).count(); }

// The families the task manager and the task service count into.
struct JobFamilies {
  // Looks the families up by name, so names and label order must match those used where they are
  // counted. workerTasks takes the peer first and the event second, and Snapshot passes its values
  // in that order. The members are references into the registry, which must outlive this object.
  explicit JobFamilies(metrics::Registry& r)
      : done(r.Counters("tarn_job_objects_done_total", "", {"job"})),
        failed(r.Counters("tarn_job_objects_failed_total", "", {"job"})),
        bytesDone(r.Counters("tarn_job_bytes_done_total", "", {"job"})),
        bytesFailed(r.Counters("tarn_job_bytes_failed_total", "", {"job"})),
        dispatched(r.Counters("tarn_job_objects_dispatched_total", "", {"job"})),
        workerTasks(r.Counters("tarn_master_worker_tasks_total", "", {"peer", "event"})) {}
  metrics::Family<metrics::Counter>& done;
  metrics::Family<metrics::Counter>& failed;
  metrics::Family<metrics::Counter>& bytesDone;
  metrics::Family<metrics::Counter>& bytesFailed;
  metrics::Family<metrics::Counter>& dispatched;
  metrics::Family<metrics::Counter>& workerTasks;
};

common::rpc::PageAnswer Forbidden() {
  return {403, "text/plain; charset=utf-8", "403 Forbidden\n"};
}

}  // namespace

namespace {

// Whole seconds since the epoch of the monotonic clock, the number that RateRing files its buckets
// under.
int64_t SecondOf(Clock::MonoTimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Each second maps to a slot by its remainder, and the slot remembers which second it holds. A
// slot left from an earlier lap is therefore noticed and restarted here, with no timer to clear
// it. If kSeconds were 30, seconds 65 and 95 would share slot 5, and the first finish in second 95
// would drop the figures of second 65.
void RateRing::Add(Clock::MonoTimePoint at, double objects, double bytes) {
  const int64_t second = SecondOf(at);
  // In C++ a remainder takes the sign of the dividend, so adding kSeconds and reducing again keeps
  // the index in range for negative seconds too: with 30 slots, -1 gives 29.
  Bucket& b = buckets_[static_cast<size_t>(((second % kSeconds) + kSeconds) % kSeconds)];
  if (b.second != second) b = Bucket{second, 0, 0};
  b.objects += objects;
  b.bytes += bytes;
}

// Adds up the buckets of the last kSeconds seconds, the current unfinished one included, and
// divides by the time that was really observed. With a ring of 30 s, 50 objects finished in the
// first 10 s after since give 5 per second, not 50 / 30.
RateRing::PerSecond RateRing::Rate(Clock::MonoTimePoint now, Clock::MonoTimePoint since) const {
  const int64_t last = SecondOf(now);
  PerSecond sum;
  for (const Bucket& b : buckets_) {
    // Slots nobody has written to lately still hold old seconds, so age is checked here. With 30
    // slots and last at 100, seconds 71 to 100 count.
    if (b.second <= last - kSeconds || b.second > last) continue;
    sum.objects += b.objects;
    sum.bytes += b.bytes;
  }
  // The lower limit avoids dividing by almost nothing just after the start; the upper one matches
  // the most the ring can hold.
  const double span = std::clamp(Seconds(now - since), 1.0, static_cast<double>(kSeconds));
  return {sum.objects / span, sum.bytes / span};
}

// The registry is required, while the task manager, the job list and the server may be absent and
// are tested before use. start_ is later the since of the fleet rate. The hook captures this, so
// it must not run once the object is gone.
MasterStatus::MasterStatus(StatusSources sources, Clock& clock)
    : src_(sources), clock_(clock), start_(clock.MonoNow()) {
  hook_ = src_.registry->AddCollectHook([this] { SetGauges(); });
}

// Copies current figures into gauges instead of tracking changes, so a gauge is as fresh as the
// last run of this hook. It takes neither mu_ nor ringMu_.
void MasterStatus::SetGauges() {
  metrics::Registry& r = *src_.registry;
  if (src_.taskManager) {
    auto& queued = r.Gauges("tarn_master_tasks_queued", "Transfer tasks waiting in the pool queue.",
                            {"type"});
    auto& online = r.Gauges("tarn_master_tasks_online",
                            "Transfer tasks at workers, finished ones not yet collected included.",
                            {"type"});
    auto& running = r.Gauges("tarn_master_tasks_running",
                             "Transfer tasks at workers and not finished.", {"type"});
    // One series per task type, labelled with the type's number; Snapshot, in contrast, shows the
    // migration type alone.
    for (common::TaskType t = 0; t < common::kTaskTypeCount; ++t) {
      const auto c = src_.taskManager->Counts(t);
      const std::string type = std::to_string(t);
      queued.With({type}).Set(static_cast<double>(c.queued));
      online.With({type}).Set(static_cast<double>(c.online));
      running.With({type}).Set(static_cast<double>(c.running));
    }
    const common::QuotaCfg q = src_.taskManager->GetFlowControl();
    r.Gauges("tarn_master_flow_control_qps", "Dispatch quota: tasks per second.")
        .With({})
        .Set(static_cast<double>(q.QPS));
    r.Gauges("tarn_master_flow_control_bandwidth_bytes", "Dispatch quota: bytes per second.")
        .With({})
        .Set(static_cast<double>(q.Bandwidth));
    r.Gauges("tarn_master_flow_control_interval_seconds", "Dispatch quota window.")
        .With({})
        .Set(static_cast<double>(q.FlowcontrolInterval));
  }
  if (src_.jobs) {
    auto& offset = r.Gauges("tarn_job_reported_offset",
                            "The list position last reported to the control plane.", {"job"});
    auto& done = r.Gauges("tarn_job_dispatch_done", "1 once a job's objects are all dispatched.",
                          {"job"});
    auto& total = r.Gauges("tarn_job_objects", "A job's object total (0: not known).", {"job"});
    // The ids met in this pass. With an empty job list it stays empty, and the sweep below then
    // removes every child of the three families.
    std::set<std::string> current;
    for (const auto& j : src_.jobs()) {
      current.insert(j.id);
      offset.With({j.id}).Set(static_cast<double>(j.reportedOffset));
      done.With({j.id}).Set(j.dispatchDone ? 1 : 0);
      total.With({j.id}).Set(static_cast<double>(j.totalObjects));
    }
    // A job that left the registry takes its gauges with it.
    for (auto* family : {&offset, &done, &total}) {
      for (const auto& [labels, gauge] : family->Children()) {
        // Position 0 is the job id, the single label these families are declared with.
        if (!current.contains(labels.at(0))) family->Remove(labels);
      }
    }
  }
}

// A failed object counts like a successful one, since the ring measures how fast work is finished,
// not how well. A negative size adds no bytes. The clock is read before locking, so ringMu_ covers
// nothing but the update of the ring.
void MasterStatus::RecordFinished(bool /*succeeded*/, int64_t objectSize) {
  const Clock::MonoTimePoint now = clock_.MonoNow();
  std::lock_guard lock(ringMu_);
  ring_.Add(now, 1, static_cast<double>(std::max<int64_t>(objectSize, 0)));
}

// Until this is called, the ring stays empty and the fleet rate is reported as 0. The observer
// captures this, so it has to be taken back before the object goes away, which the destructor
// does.
void MasterStatus::ObserveFinishes() {
  if (!src_.taskManager) return;
  src_.taskManager->SetFinishObserver(
      [this](bool succeeded, int64_t size) { RecordFinished(succeeded, size); });
  // Tells the destructor that there is an observer to remove; an object that installed none leaves
  // the task manager's observer alone.
  observing_ = true;
}

// The task manager must still exist at this point if ObserveFinishes installed an observer.
MasterStatus::~MasterStatus() {
  if (observing_) src_.taskManager->SetFinishObserver(nullptr);
}

// This is more than a read: each call adds a sample per job, so the callers' polling sets how
// finely job rates are measured, and all viewers share one history. mu_ and ringMu_ are taken one
// after the other, never together. One monotonic reading serves both the job samples and the fleet
// rate, so they refer to the same moment.
json MasterStatus::Snapshot() {
  JobFamilies fam(*src_.registry);
  const Clock::MonoTimePoint mono = clock_.MonoNow();
  json doc;
  doc["now"] = std::chrono::duration<double>(clock_.Now().time_since_epoch()).count();

  json jobs = json::array();
  int64_t dispatching = 0;
  if (src_.jobs) {
    // The list is fetched before mu_ is taken, so the callback does not run under this lock.
    const std::vector<AgentGenerator::JobView> views = src_.jobs();
    // Counts the jobs that still dispatch; the fleet's bound needs the number further down.
    for (const auto& j : views) dispatching += j.dispatchDone ? 0 : 1;
    std::lock_guard lock(mu_);
    std::set<std::string> seen;
    for (const auto& j : views) {
      seen.insert(j.id);
      const double done = fam.done.ValueOf({j.id});
      const double failed = fam.failed.ValueOf({j.id});
      const double bytesDone = fam.bytesDone.ValueOf({j.id});
      const double bytesFailed = fam.bytesFailed.ValueOf({j.id});
      // Rate: from the oldest sample inside the window (or the newest one
      // before it) to now.
      auto& s = samples_[j.id];
      // Failed objects are included, as they also use up the total. Adding the sample before
      // trimming makes back() the present moment. If the window were 30 s, samples at 0, 20, 40
      // and 60 s would be trimmed to 20, 40 and 60, and the rate would span 40 s. Two samples are
      // kept however old the first is, so a long gap between calls still yields a rate.
      s.push_back(Sample{mono, done + failed, bytesDone + bytesFailed});
      while (s.size() > 2 && s[1].at <= mono - kRateWindow) s.pop_front();
      double ops = 0, bps = 0;
      // On the first snapshot of a job front and back are the same sample, the span is 0 and both
      // rates stay 0.
      const double span = Seconds(s.back().at - s.front().at);
      if (span > 0) {
        ops = (s.back().objects - s.front().objects) / span;
        bps = (s.back().bytes - s.front().bytes) / span;
      }
      json job = {{"id", j.id},
                  {"objectsDone", static_cast<int64_t>(done)},
                  {"objectsFailed", static_cast<int64_t>(failed)},
                  {"bytesDone", static_cast<int64_t>(bytesDone)},
                  {"bytesFailed", static_cast<int64_t>(bytesFailed)},
                  {"reportedOffset", j.reportedOffset},
                  {"dispatchDone", j.dispatchDone},
                  {"objectsPerSecond", ops},
                  {"bytesPerSecond", bps},
                  {"objectsDispatched",
                   static_cast<int64_t>(fam.dispatched.ValueOf({j.id}))}};
      // A total of 0 means not known. It goes out as null, so that the page can fall back to the
      // number of dispatched objects.
      if (j.totalObjects > 0) {
        job["objectsTotal"] = j.totalObjects;
        // Held at 0 in case more objects finished than the total says. With 1000 in total, 700
        // done, 50 failed and 5 objects/s, 250 are left and secondsLeft is 50.
        const double left = std::max(0.0, static_cast<double>(j.totalObjects) - done - failed);
        // Tested before the rate, so a finished job whose rate has dropped to 0 shows no time left
        // instead of an unknown one.
        if (left == 0) {
          job["secondsLeft"] = 0.0;
        } else if (ops > 0) {
          job["secondsLeft"] = left / ops;
        } else {
          // Work remains but nothing moved within the samples, so no estimate is possible; the
          // page shows null as "unknown".
          job["secondsLeft"] = nullptr;
        }
      } else {
        job["objectsTotal"] = nullptr;
        job["secondsLeft"] = nullptr;
      }
      jobs.push_back(std::move(job));
    }
    // Drops the history of jobs no longer listed. Otherwise the map would keep growing, and an id
    // that came back would have its rate measured from an old sample.
    std::erase_if(samples_, [&](const auto& kv) { return !seen.contains(kv.first); });
  }
  doc["jobs"] = std::move(jobs);

  // These zeros keep the same keys in the document when there is no task manager; the page's
  // script reads them without checking.
  json pool = {{"queued", 0}, {"online", 0}, {"running", 0}, {"capacity", 0}};
  json flow = {{"qps", 0}, {"bandwidth", 0}, {"interval", 0}};
  if (src_.taskManager) {
    const auto c = src_.taskManager->Counts(common::kTaskTypeMigration);
    pool = {{"queued", c.queued},
            {"online", c.online},
            {"running", c.running},
            {"capacity", src_.taskManager->onlineTaskMaxNum()}};
    const common::QuotaCfg q = src_.taskManager->GetFlowControl();
    flow = {{"qps", q.QPS}, {"bandwidth", q.Bandwidth}, {"interval", q.FlowcontrolInterval}};
  }
  doc["pool"] = std::move(pool);

  json workers = json::array();
  if (src_.server) {
    auto peers = src_.server->Peers();
    // A fixed order keeps rows from changing places between refreshes.
    std::sort(peers.begin(), peers.end(),
              [](const auto& a, const auto& b) { return a.address < b.address; });
    // p.since is a steady_clock time, so the clock is read directly here and not through clock_.
    const auto now = std::chrono::steady_clock::now();
    // The counters are found by the peer's address, which must be spelled as in the "peer" label
    // they are counted under.
    for (const auto& p : peers) {
      workers.push_back(
          {{"peer", p.address},
           {"connectedSeconds", Seconds(now - p.since)},
           {"handedOut", static_cast<int64_t>(fam.workerTasks.ValueOf({p.address, "handed_out"}))},
           {"completed", static_cast<int64_t>(fam.workerTasks.ValueOf({p.address, "completed"}))},
           {"failed", static_cast<int64_t>(fam.workerTasks.ValueOf({p.address, "failed"}))}});
    }
  }
  doc["flowControl"] = std::move(flow);

  // The fleet at a glance: what it does beside what the pacing allows.
  RateRing::PerSecond rate;
  {
    // ringMu_ is held just for the sum, because finishing tasks need it in RecordFinished.
    std::lock_guard lock(ringMu_);
    rate = ring_.Rate(mono, start_);
  }
  metrics::Registry& r = *src_.registry;
  // The order matters: pool must already be stored in doc, since queued and online are read back
  // from it, and workers must not yet have been moved out, since its size is taken here. Done and
  // failed come from master-wide counters, not from adding up the listed jobs.
  json fleet = {
      {"objectsPerSecond", rate.objects},
      {"bytesPerSecond", rate.bytes},
      {"objectsDone",
       static_cast<int64_t>(r.Counters("tarn_master_tasks_completed_total", "").ValueOf({}))},
      {"objectsFailed",
       static_cast<int64_t>(r.Counters("tarn_master_tasks_failed_total", "").ValueOf({}))},
      {"queued", doc["pool"]["queued"]},
      {"online", doc["pool"]["online"]},
      {"workers", static_cast<int64_t>(workers.size())},
      {"dispatchBound", nullptr}};
  // A negative buffer size means it is not known. dispatchBound then stays null and the page
  // prints "not known".
  if (src_.taskManager && src_.localBufferTaskSize >= 0) {
    const common::QuotaCfg q = src_.taskManager->GetFlowControl();
    // Filled by hand and not through DispatchPacingOf, as the status page wants the quota the task
    // manager reports now and the real number of dispatching jobs, where that function reads the
    // configuration and assumes one job.
    DispatchPacing p;
    p.qps = q.QPS;
    p.bandwidth = q.Bandwidth;
    p.onlineTaskMaxNum = src_.taskManager->onlineTaskMaxNum();
    p.localBufferTaskSize = src_.localBufferTaskSize;
    // Three dispatching jobs triple the buffer term; with none, the bound is given as for one.
    p.jobs = std::max<int64_t>(dispatching, 1);
    p.round = AgentGenerator::kRoundPause;
    const DispatchBound b = DispatchRateBound(p);
    fleet["dispatchBound"] = {{"tasksPerSecond", b.tasksPerSecond},
                              {"setBy", b.setBy},
                              {"bytesPerSecond", b.bytesPerSecond}};
  }
  doc["fleet"] = std::move(fleet);
  doc["workers"] = std::move(workers);
  return doc;
}

std::string MasterStatus::Html() { return RenderStatusHtml(Snapshot()); }

// The two status handlers capture this, so the object must outlive their use by the server. Each
// handler holds its own copy of the allow list and checks the peer before anything else, so a
// refused request takes no snapshot and adds no sample.
void MasterStatus::ServeOn(common::rpc::RpcServer& server, AllowList allow) {
  server.RegisterPage(kMetricsPath, MetricsPage(allow, *src_.registry));
  server.RegisterPage(kStatusJsonPath, [this, allow](const common::rpc::PageRequest& req) {
    if (!allow.Allows(req.peer)) return Forbidden();
    return common::rpc::PageAnswer{200, "application/json", Json()};
  });
  server.RegisterPage(kStatusPath, [this, allow](const common::rpc::PageRequest& req) {
    if (!allow.Allows(req.peer)) return Forbidden();
    return common::rpc::PageAnswer{200, "text/html; charset=utf-8", Html()};
  });
}

// Needs no MasterStatus, so metrics can be served without a status page. The registry is captured
// by reference and must outlive the handler.
common::rpc::RpcServer::PageHandler MetricsPage(AllowList allow, metrics::Registry& registry) {
  return [allow = std::move(allow), &registry](const common::rpc::PageRequest& req) {
    if (!allow.Allows(req.peer)) return Forbidden();
    return common::rpc::PageAnswer{200, metrics::kExpositionContentType, registry.Render()};
  };
}

namespace {

// Ends inside an open script element of type application/json, which browsers do not execute; the
// document is placed right behind it. The data-field and data-fleet names must equal the keys the
// script looks up, most of them straight from Snapshot. The "30 s" in the headings is plain text
// and does not follow kSeconds.
constexpr char kPageHead[] = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tarn master status</title>
<style>
body { font-family: system-ui, sans-serif; margin: 1.5rem; color: #1d2430; background: #f6f7f9; }
h1 { font-size: 1.3rem; margin: 0 0 1rem; }
h2 { font-size: 1.05rem; margin: 1.5rem 0 .5rem; }
.job { background: #fff; border: 1px solid #d8dde5; border-radius: 6px; padding: .8rem 1rem; margin-bottom: .8rem; }
.job-id { font-weight: 600; font-family: ui-monospace, monospace; }
.bar { height: 14px; background: #e3e7ee; border-radius: 7px; overflow: hidden; margin: .5rem 0; }
.bar-fill { height: 100%; background: #2f7d4f; width: 0; transition: width .5s; }
.bar-fill.failing { background: #b8672a; }
table { border-collapse: collapse; background: #fff; }
td, th { border: 1px solid #d8dde5; padding: .25rem .6rem; text-align: right; }
th { background: #eef1f5; }
td.left, th.left { text-align: left; }
.muted { color: #6b7485; }
.figures span[data-field] { font-variant-numeric: tabular-nums; }
</style>
</head>
<body>
<h1>Tarn master status <span class="muted" id="updated"></span></h1>
<table id="fleet"><tr><th>Objects/s (30 s)</th><th>Bytes/s (30 s)</th><th>Dispatch bound (tasks/s)</th><th>Objects done</th><th>Failed</th><th>Queued</th><th>Online</th><th>Workers</th></tr>
<tr><td data-fleet="objectsPerSecond"></td><td data-fleet="bytesPerSecond"></td><td data-fleet="dispatchBound"></td><td data-fleet="objectsDone"></td><td data-fleet="objectsFailed"></td><td data-fleet="queued"></td><td data-fleet="online"></td><td data-fleet="workers"></td></tr></table>
<h2>Jobs</h2>
<div id="jobs"><p class="muted">No jobs.</p></div>
<h2>Task pool</h2>
<table id="pool"><tr><th>Queued</th><th>Online</th><th>Running</th><th>Capacity</th></tr>
<tr><td data-field="queued"></td><td data-field="online"></td><td data-field="running"></td><td data-field="capacity"></td></tr></table>
<h2>Workers</h2>
<table id="workers"><thead><tr><th class="left">Connection</th><th>Connected</th><th>Handed out</th><th>Completed</th><th>Failed</th></tr></thead><tbody></tbody></table>
<h2>Dispatch quota</h2>
<table id="flow"><tr><th>Tasks per second</th><th>Bytes per second</th><th>Window (s)</th></tr>
<tr><td data-field="qps"></td><td data-field="bandwidth"></td><td data-field="interval"></td></tr></table>
<script id="status-data" type="application/json">)html";

// Closes the data element and adds the script that draws it. The first drawing uses the embedded
// document, so figures appear before any request. The next fetch is scheduled 2 s after the
// previous one has ended, even in failure, so slow answers do not pile up, and a failed one leaves
// the old figures standing. Ids and addresses are set as text, not as HTML. Without a total the
// bar measures against dispatched objects: 30 done and 10 failed of 80 dispatched fill 50 %.
constexpr char kPageTail[] = R"html(</script>
<script>
(function () {
  "use strict";
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function bytes(n) {
    var u = ["B", "KiB", "MiB", "GiB", "TiB"], i = 0;
    while (n >= 1024 && i < u.length - 1) { n /= 1024; i++; }
    return (i === 0 ? n.toFixed(0) : n.toFixed(1)) + " " + u[i];
  }
  function duration(s) {
    if (s === null || s === undefined) return "unknown";
    s = Math.round(s);
    var h = Math.floor(s / 3600), m = Math.floor(s % 3600 / 60), r = s % 60;
    return (h ? h + "h " : "") + (h || m ? m + "m " : "") + r + "s";
  }
  function field(parent, name, value, shown) {
    var s = el("span", null, shown === undefined ? String(value) : shown);
    s.setAttribute("data-field", name);
    s.setAttribute("data-value", String(value));
    parent.appendChild(s);
    return s;
  }
  function cells(table, d) {
    var tds = table.querySelectorAll("td[data-field]");
    for (var i = 0; i < tds.length; i++) tds[i].textContent = String(d[tds[i].getAttribute("data-field")]);
  }
  function fleet(f) {
    var b = f.dispatchBound;
    var shown = {
      objectsPerSecond: f.objectsPerSecond.toFixed(1),
      bytesPerSecond: bytes(f.bytesPerSecond) + "/s",
      dispatchBound: b ? Math.floor(b.tasksPerSecond) + " (set by " + b.setBy + ")" : "not known",
      objectsDone: String(f.objectsDone), objectsFailed: String(f.objectsFailed),
      queued: String(f.queued), online: String(f.online), workers: String(f.workers)
    };
    var tds = document.querySelectorAll("#fleet td[data-fleet]");
    for (var i = 0; i < tds.length; i++) tds[i].textContent = shown[tds[i].getAttribute("data-fleet")];
  }
  function render(d) {
    document.getElementById("updated").textContent = "at " + new Date(d.now * 1000).toLocaleTimeString();
    fleet(d.fleet);
    var jobs = document.getElementById("jobs");
    jobs.textContent = "";
    if (!d.jobs.length) jobs.appendChild(el("p", "muted", "No jobs."));
    d.jobs.forEach(function (j) {
      var box = el("div", "job");
      box.setAttribute("data-job", j.id);
      box.appendChild(el("div", "job-id", j.id));
      var finished = j.objectsDone + j.objectsFailed;
      var of = j.objectsTotal !== null ? j.objectsTotal : j.objectsDispatched;
      var pct = of > 0 ? Math.min(100, 100 * finished / of) : 0;
      var bar = el("div", "bar"), fill = el("div", "bar-fill" + (j.objectsFailed ? " failing" : ""));
      fill.style.width = pct.toFixed(1) + "%";
      fill.setAttribute("data-percent", pct.toFixed(1));
      bar.appendChild(fill);
      box.appendChild(bar);
      var p = el("div", "figures");
      field(p, "objectsFinished", finished);
      p.appendChild(document.createTextNode(" of "));
      field(p, "objectsOf", of, j.objectsTotal !== null ? String(of) : of + " dispatched so far");
      p.appendChild(document.createTextNode(" objects: "));
      field(p, "objectsDone", j.objectsDone);
      p.appendChild(document.createTextNode(" done, "));
      field(p, "objectsFailed", j.objectsFailed);
      p.appendChild(document.createTextNode(" failed; bytes "));
      field(p, "bytesDone", j.bytesDone, bytes(j.bytesDone));
      p.appendChild(document.createTextNode(" done, "));
      field(p, "bytesFailed", j.bytesFailed, bytes(j.bytesFailed));
      p.appendChild(document.createTextNode(" failed"));
      box.appendChild(p);
      var q = el("div", "figures muted");
      field(q, "objectsPerSecond", j.objectsPerSecond, j.objectsPerSecond.toFixed(1));
      q.appendChild(document.createTextNode(" objects/s, "));
      field(q, "bytesPerSecond", j.bytesPerSecond, bytes(j.bytesPerSecond) + "/s");
      q.appendChild(document.createTextNode("; time left "));
      field(q, "secondsLeft", j.secondsLeft, duration(j.secondsLeft));
      q.appendChild(document.createTextNode("; reported offset "));
      field(q, "reportedOffset", j.reportedOffset);
      q.appendChild(document.createTextNode(j.dispatchDone ? "; dispatch done" : "; dispatching"));
      box.appendChild(q);
      jobs.appendChild(box);
    });
    cells(document.getElementById("pool"), d.pool);
    cells(document.getElementById("flow"), d.flowControl);
    var body = document.querySelector("#workers tbody");
    body.textContent = "";
    d.workers.forEach(function (w) {
      var tr = el("tr");
      tr.setAttribute("data-peer", w.peer);
      tr.appendChild(el("td", "left", w.peer));
      tr.appendChild(el("td", null, duration(w.connectedSeconds)));
      tr.appendChild(el("td", null, String(w.handedOut)));
      tr.appendChild(el("td", null, String(w.completed)));
      tr.appendChild(el("td", null, String(w.failed)));
      body.appendChild(tr);
    });
  }
  render(JSON.parse(document.getElementById("status-data").textContent));
  function refresh() {
    fetch("status.json", { cache: "no-store" })
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (d) { if (d) render(d); })
      .catch(function () {})
      .then(function () { setTimeout(refresh, 2000); });
  }
  setTimeout(refresh, 2000);
})();
</script>
</body>
</html>
)html";

}  // namespace

// The escape is ordinary JSON, so JSON.parse in the page gives the original character back and the
// script needs no decoding of its own.
std::string RenderStatusHtml(const json& doc) {
  // Inside a script element nothing may read as "</script>": every "<" of
  // the document (only ever inside strings) is written as an escape.
  std::string data;
  // dump() throws on a string that is not valid UTF-8, so ids and addresses in the document have
  // to be. Going byte by byte is fine, because in UTF-8 the byte of "<" does not occur inside a
  // longer character.
  for (char c : doc.dump()) {
    if (c == '<') {
      data += "\\u003c";
    } else {
      data += c;
    }
  }
  return std::string(kPageHead) + data + kPageTail;
}

}  // namespace tarn::agent
