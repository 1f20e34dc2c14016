// Level-filtered loggers that hand records to sinks (normally the
// time-rotated file writers of log_setup.h).
//
// A call below the threshold of every sink of its logger costs one atomic load
// and one comparison: the message is not formatted. Any thread may log at any
// time; sinks must accept records from several threads at once and must never
// block the caller.
#ifndef TARN_LOG_LOGGER_H_
#define TARN_LOG_LOGGER_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.h"
#include "utils/fmt.h"

namespace tarn::log {

enum Level : int {
  kFinest = 0,
  kFine = 1,
  kDebug = 2,
  kTrace = 3,
  kInfo = 4,
  kWarning = 5,
  kError = 6,
  kCritical = 7,
};

// The level of a configured name, by its upper-case form; anything that is
// not one of DEBUG, TRACE, INFO, WARNING, ERROR, CRITICAL gives kInfo.
Level LevelFromName(std::string_view name);
// True for the six configuration names, without regard to letter case.
bool IsLevelName(std::string_view name);
// The tag printed in records: "FNST", "FINE", "DEBG", "TRAC", "INFO", "WARN", "EROR", "CRIT".
const char* LevelTag(Level level);

struct Record {
  Level level = kInfo;
  Clock::TimePoint time;
  std::string source;  // base name of the source file, ":", line
  std::string message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual Level threshold() const = 0;
  // Takes the record or drops it; never blocks.
  virtual void Offer(const Record& record) = 0;
};

// A format string together with the place it was written.
struct FmtLoc {
  template <typename S>
  FmtLoc(const S& f, std::source_location l = std::source_location::current())  // NOLINT
      : format(f), loc(l) {}
  std::string_view format;
  std::source_location loc;
};

class Logger {
 public:
  explicit Logger(Clock& clock = SystemClock()) : clock_(&clock) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Adds a sink; the logger shares its ownership.
  void AddSink(std::shared_ptr<Sink> sink);
  void SetClock(Clock& clock) { clock_ = &clock; }

  bool Enabled(Level level) const {
    return level >= min_threshold_.load(std::memory_order_relaxed);
  }

  template <typename... Args>
  void Log(Level level, FmtLoc f, const Args&... args) {
    if (!Enabled(level)) return;
    // With no arguments the format is the message, "%" and all.
    if constexpr (sizeof...(Args) == 0) {
      Emit(level, f.loc, std::string(f.format));
    } else {
      Emit(level, f.loc, Sprintf(f.format, args...));
    }
  }
  template <typename... Args>
  void Debug(FmtLoc f, const Args&... args) { Log(kDebug, f, args...); }
  template <typename... Args>
  void Trace(FmtLoc f, const Args&... args) { Log(kTrace, f, args...); }
  template <typename... Args>
  void Info(FmtLoc f, const Args&... args) { Log(kInfo, f, args...); }
  template <typename... Args>
  void Warning(FmtLoc f, const Args&... args) { Log(kWarning, f, args...); }
  template <typename... Args>
  void Error(FmtLoc f, const Args&... args) { Log(kError, f, args...); }
  template <typename... Args>
  void Critical(FmtLoc f, const Args&... args) { Log(kCritical, f, args...); }

 private:
  // Above every level: a logger without sinks writes nothing.
  static constexpr int kNoSink = 100;
  void Emit(Level level, const std::source_location& loc, std::string message);

  Clock* clock_;
  std::atomic<int> min_threshold_{kNoSink};
  std::mutex mu_;  // guards sinks_ changes
  std::shared_ptr<const std::vector<std::shared_ptr<Sink>>> sinks_ =
      std::make_shared<const std::vector<std::shared_ptr<Sink>>>();
};

// The process-wide loggers. They write nothing until their set-up is opened
// (log_setup.h); messages for a role whose log is not open go nowhere.
Logger& AgentLogger();   // agent.log and agent.wf.log
Logger& WorkerLogger();  // worker.log.wf
Logger& AccessLogger();  // worker.log: the access-log lines

// A sink that keeps records in memory, for tests.
class MemorySink : public Sink {
 public:
  explicit MemorySink(Level threshold = kFinest) : threshold_(threshold) {}
  Level threshold() const override { return threshold_; }
  void Offer(const Record& record) override;
  std::vector<Record> Records() const;
  std::vector<std::string> Messages() const;

 private:
  Level threshold_;
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace tarn::log

#endif  // TARN_LOG_LOGGER_H_
