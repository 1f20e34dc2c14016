/*
 * Supplies the process-wide real clock and a fake one moved by hand. The fake keeps its wall and
 * monotonic readings, the recorded sleeps and the hook under one mutex, so a thread never sees a
 * half-made step.
 */
#include "utils/clock.h"

#include <thread>

namespace tarn {
namespace {

class RealClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  MonoTimePoint MonoNow() const override { return std::chrono::steady_clock::now(); }

  // Both waits below measure d on the steady clock.
  bool SleepFor(Duration d, std::stop_token stop) override {
    if (!stop.stop_possible()) {
      std::this_thread::sleep_for(d);
      return true;
    }
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate stays false, so a spurious wake-up goes back to waiting and wait_for ends only
    // on timeout or stop. It returns false in both cases; stop_requested tells them apart.
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }
};

// Where a FakeClock's monotonic reading starts: far from any wall time, so
// that a reading taken from the wrong clock shows.
constexpr Clock::MonoTimePoint kFakeMonoStart{std::chrono::hours(1000)};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(TimePoint start) : now_(start), mono_(kFakeMonoStart) {}

Clock::TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Clock::MonoTimePoint FakeClock::MonoNow() const {
  std::lock_guard lock(mu_);
  return mono_;
}

bool FakeClock::SleepFor(Duration d, std::stop_token stop) {
  std::function<void(Duration)> hook;
  {
    std::lock_guard lock(mu_);
    // A zero or negative d moves neither reading but is still recorded and passed to the hook.
    if (d > Duration::zero()) {
      now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    }
    sleeps_.push_back(d);
    hook = hook_;
  }
  // Runs on a copy and outside the lock, so the hook may call this clock, even SetSleepHook,
  // without deadlock. It runs before the stop check: a stop requested by the hook makes this very
  // sleep return false.
  if (hook) hook(d);
  return !stop.stop_requested();
}

void FakeClock::Set(TimePoint t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeClock::StepWall(Duration d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

void FakeClock::Advance(Duration d) {
  if (d <= Duration::zero()) return;
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

std::vector<Clock::Duration> FakeClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

void FakeClock::SetSleepHook(std::function<void(Duration)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

}  // namespace tarn
