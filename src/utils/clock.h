// Injectable clocks and sleep. Production code takes a Clock& (default
// SystemClock()); tests pass a FakeClock so that windows, expiry, renewal and
// rotation are checked without waiting.
//
// A Clock has two readings. Now() is the wall clock: what peers and people
// see (request dates, log stamps, daily windows, times in records); it may
// jump either way when the system time is set. MonoNow() is the monotonic
// clock: it only moves forward, at the pace of real time, and is what every
// interval, expiry and quota window is measured on.
//
// Thread-safe: both clocks may be used from any thread.
#ifndef TARN_UTILS_CLOCK_H_
#define TARN_UTILS_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

namespace tarn {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using MonoTimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // The monotonic reading. A clock without a monotonic source of its own (a
  // test's hand-set clock) counts on its wall time, which it then must only
  // move forward.
  virtual MonoTimePoint MonoNow() const { return MonoTimePoint(Now().time_since_epoch()); }
  // Sleeps for d (measured on the monotonic clock), or less when stop is
  // requested. Returns false when it woke because of the stop request.
  virtual bool SleepFor(Duration d, std::stop_token stop = {}) = 0;

  int64_t NowUnix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
};

// Whole seconds from `since` to `now` on the monotonic clock (rounded down).
inline int64_t MonoSecondsSince(Clock::MonoTimePoint since, Clock::MonoTimePoint now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

// The real clock: system time, the steady clock, real sleeps that a stop
// request interrupts.
Clock& SystemClock();

// A clock whose time moves only when told to. Time passing (Advance, SleepFor)
// moves both readings; a step of the system time (Set, SetUnix, StepWall)
// moves the wall reading only. SleepFor advances the time by the requested
// duration at once, records it, and calls the sleep hook, which a test uses
// to stop a loop after a number of rounds.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1600000000)));

  TimePoint Now() const override;
  MonoTimePoint MonoNow() const override;
  bool SleepFor(Duration d, std::stop_token stop = {}) override;

  // Sets the wall time; the monotonic reading stays.
  void Set(TimePoint t);
  void SetUnix(int64_t seconds) { Set(TimePoint(std::chrono::seconds(seconds))); }
  // Steps the wall time by d, forwards or backwards; the monotonic reading stays.
  void StepWall(Duration d);
  // Lets d pass: both readings move forward by d (a negative d moves neither).
  void Advance(Duration d);
  std::vector<Duration> Sleeps() const;
  void SetSleepHook(std::function<void(Duration)> hook);

 private:
  mutable std::mutex mu_;
  TimePoint now_;
  MonoTimePoint mono_;
  std::vector<Duration> sleeps_;
  std::function<void(Duration)> hook_;
};

}  // namespace tarn

#endif  // TARN_UTILS_CLOCK_H_
