// The task pool and the renewal timer of the worker; see task_threads.h.
#include "mig_worker/task_threads.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace tarn::mig_worker {

// ---------------------------------------------------------------------------
// TaskThreads

TaskThreads::TaskThreads(size_t maxThreads, ThreadStarter start)
    : maxThreads_(std::max<size_t>(maxThreads, 1)), start_(std::move(start)) {}

TaskThreads::~TaskThreads() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (std::jthread& t : threads) {
    if (t.joinable()) t.join();
  }
}

size_t TaskThreads::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t TaskThreads::idleThreads() const {
  std::lock_guard lock(mu_);
  return idle_;
}

Status TaskThreads::Submit(const std::string& name, std::function<void()> job) {
  std::lock_guard lock(mu_);
  // A thread is started only when no idle one is left for this job and the
  // pool has room; otherwise the job waits for the first free thread.
  if (idle_ <= jobs_.size() && threads_.size() < maxThreads_) {
    try {
      threads_.push_back(start_(name, [this](std::stop_token) { Loop(); }));
    } catch (const std::exception& e) {
      return Status::Error(e.what());
    }
  }
  jobs_.push_back(std::move(job));
  cv_.notify_one();
  return Status::OK();
}

void TaskThreads::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping, nothing left to run
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // whatever the job holds goes before the thread waits again
    lock.lock();
  }
}

// ---------------------------------------------------------------------------
// RenewalTimer

RenewalTimer::RenewalTimer(Clock& clock, Clock::Duration interval, ThreadStarter start,
                           RenewFunc renew)
    : clock_(clock), interval_(interval), start_(std::move(start)), renew_(std::move(renew)) {}

RenewalTimer::~RenewalTimer() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

Result<uint64_t> RenewalTimer::Add(common::TaskType type, const std::string& taskID,
                                   uint32_t logID) {
  std::lock_guard lock(mu_);
  if (!thread_.joinable()) {
    try {
      thread_ = start_("renewals", [this](std::stop_token stop) { Loop(stop); });
    } catch (const std::exception& e) {
      return Status::Error(e.what());
    }
  }
  const uint64_t ticket = ++lastTicket_;
  entries_[ticket] = Entry{type, taskID, logID, clock_.MonoNow() + interval_};
  cv_.notify_all();
  return ticket;
}

void RenewalTimer::Remove(uint64_t ticket) {
  std::unique_lock lock(mu_);
  entries_.erase(ticket);
  cv_.wait(lock, [&] { return renewing_ != ticket; });
}

void RenewalTimer::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!cv_.wait(lock, stop, [this] { return !entries_.empty(); })) return;
    auto first = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.due < b.second.due;
    });
    const Clock::MonoTimePoint now = clock_.MonoNow();
    if (first->second.due > now) {
      // Every task added later is due later still, so nothing comes due
      // sooner than this one.
      const Clock::Duration wait = first->second.due - now;
      lock.unlock();
      clock_.SleepFor(wait, stop);
      lock.lock();
      continue;
    }
    const uint64_t ticket = first->first;
    const Entry entry = first->second;
    renewing_ = ticket;
    lock.unlock();
    renew_(entry.type, entry.taskID, entry.logID);
    lock.lock();
    renewing_ = 0;
    cv_.notify_all();
    // The next renewal one interval after this one ended.
    if (auto it = entries_.find(ticket); it != entries_.end()) {
      it->second.due = clock_.MonoNow() + interval_;
    }
  }
}

}  // namespace tarn::mig_worker
