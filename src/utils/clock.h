// Injectable wall clock and sleep. Production code takes a Clock& (default
// SystemClock()); tests pass a FakeClock so that windows, expiry, renewal and
// rotation are checked without waiting.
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
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Sleeps for d, or less when stop is requested. Returns false when it woke
  // because of the stop request.
  virtual bool SleepFor(Duration d, std::stop_token stop = {}) = 0;

  int64_t NowUnix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
};

// The real clock: system time, real sleeps that a stop request interrupts.
Clock& SystemClock();

// A clock whose time moves only when told to. SleepFor advances the time by
// the requested duration at once, records it, and calls the sleep hook, which
// a test uses to stop a loop after a number of rounds.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1600000000)));

  TimePoint Now() const override;
  bool SleepFor(Duration d, std::stop_token stop = {}) override;

  void Set(TimePoint t);
  void SetUnix(int64_t seconds) { Set(TimePoint(std::chrono::seconds(seconds))); }
  void Advance(Duration d);
  std::vector<Duration> Sleeps() const;
  void SetSleepHook(std::function<void(Duration)> hook);

 private:
  mutable std::mutex mu_;
  TimePoint now_;
  std::vector<Duration> sleeps_;
  std::function<void(Duration)> hook_;
};

}  // namespace tarn

#endif  // TARN_UTILS_CLOCK_H_
