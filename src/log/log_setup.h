// The two log set-ups: the agent's (agent.log + agent.wf.log) and the
// worker's (worker.log.wf for its messages + worker.log for the access lines).
// Each opens its files once, at start-up, and adds their writers to its
// loggers; the writers then live until the process ends.
//
// Threads: the settings and Init() belong to the start-up thread. After Init
// the loggers may be used from any thread. WaitIdle() may be called from any
// thread.
#ifndef TARN_LOG_LOG_SETUP_H_
#define TARN_LOG_LOG_SETUP_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "log/time_file_log_writer.h"
#include "utils/clock.h"
#include "utils/status.h"

namespace tarn::log {

// Shared by both set-ups: the settings, the "Initialized Already" rule, the
// directory creation and the writers made.
class LogSetupBase {
 public:
  LogSetupBase(const LogSetupBase&) = delete;
  LogSetupBase& operator=(const LogSetupBase&) = delete;
  virtual ~LogSetupBase() = default;

  // Queue capacity of every writer created afterwards.
  size_t LogBufferLength = 10240;
  // False: a full queue drops records. True: logging calls wait for room.
  bool LogWithBlocking = false;

  // Opens the set-up's two files in dir, named after program, at the level
  // named by level (see LevelFromName). to_stdout adds a copy of the main
  // file's records on standard output. when is the rotation code; rotation is
  // hourly. backup_count is LogSave (0 or less keeps every backup). Succeeds
  // once; afterwards fails with "Initialized Already".
  Status Init(std::string_view program, std::string_view level, const std::string& dir,
              bool to_stdout, std::string_view when, int backup_count);

  // Waits until every writer has written what was queued so far.
  void WaitIdle();
  const std::vector<std::shared_ptr<TimeFileLogWriter>>& writers() const { return writers_; }

 protected:
  LogSetupBase(Clock& clock, WriterStyle style) : clock_(clock), style_(style) {}

  // The set-up's own checks of the arguments, before anything is created.
  virtual Status CheckWhen(std::string_view when) const = 0;
  // Creates the two files and adds them to the loggers.
  virtual Status OpenFiles(const std::string& program, Level level, const std::string& dir,
                           bool to_stdout, int backup_count) = 0;
  // The format of the main file, also used for the directory error on
  // standard output.
  virtual std::string MainFormat() const = 0;

  Result<std::shared_ptr<TimeFileLogWriter>> MakeWriter(std::string file, std::string format,
                                                        Level threshold, int backup_count);

  Clock& clock_;
  const WriterStyle style_;
  std::vector<std::shared_ptr<TimeFileLogWriter>> writers_;

 private:
  bool initialized_ = false;
};

// agent.log at the configured level and agent.wf.log at WARNING, both in
// LogFormat ("%t" is hour:minute, "%d" month/day/year); backups named
// agent.log.2021-03-07_14, rotated one hour after the previous rotation.
class AgentLog : public LogSetupBase {
 public:
  // logger and clock must outlive the set-up.
  explicit AgentLog(Logger& logger, Clock& clock = SystemClock())
      : LogSetupBase(clock, WriterStyle::kAgent), logger_(logger) {}

  std::string LogFormat = "[%t %d] [%L] %M";

 protected:
  Status CheckWhen(std::string_view when) const override;
  Status OpenFiles(const std::string& program, Level level, const std::string& dir,
                   bool to_stdout, int backup_count) override;
  std::string MainFormat() const override { return LogFormat; }

 private:
  Logger& logger_;
};

// worker.log.wf holds the worker logger's records at the configured level in
// "[%D %T] [%L] (%S) %M"; worker.log holds the access logger's lines at INFO
// in "[NOTICE] %D %t %M". Backups named worker.log.2021030714, rotated on hour
// boundaries.
class WorkerLog : public LogSetupBase {
 public:
  static constexpr const char* kMainFormat = "[%D %T] [%L] (%S) %M";
  static constexpr const char* kAccessFormat = "[NOTICE] %D %t %M";

  // The loggers and clock must outlive the set-up.
  WorkerLog(Logger& logger, Logger& access, Clock& clock = SystemClock())
      : LogSetupBase(clock, WriterStyle::kWorker), logger_(logger), access_(access) {}

 protected:
  Status CheckWhen(std::string_view) const override { return Status::OK(); }
  Status OpenFiles(const std::string& program, Level level, const std::string& dir,
                   bool to_stdout, int backup_count) override;
  std::string MainFormat() const override { return kMainFormat; }

 private:
  Logger& logger_;
  Logger& access_;
};

// The process-wide set-ups, writing to AgentLogger(), and to WorkerLogger()
// and AccessLogger(). Never destroyed, so threads still logging while the
// process exits find them intact.
AgentLog& AgentLogSetup();
WorkerLog& WorkerLogSetup();

}  // namespace tarn::log

#endif  // TARN_LOG_LOG_SETUP_H_
