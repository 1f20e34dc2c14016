// TimeFileLogWriter: the sink that writes one log file, rotates it every hour
// and keeps a bounded number of backups; RecordFormatter: the record layout
// ("%t %d %D %T %L %S %M" directives) of the two log set-ups.
//
// Threads: Offer() may be called from any thread at any time and never waits
// for the disk; a full queue drops the record. Each writer owns one background
// thread, the only one that renders records, touches the file, renames it and
// deletes backups, so records of one file appear in the order they were queued.
// A RecordFormatter is used by one thread at a time.
#ifndef TARN_LOG_TIME_FILE_LOG_WRITER_H_
#define TARN_LOG_TIME_FILE_LOG_WRITER_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "utils/clock.h"
#include "utils/metrics.h"
#include "utils/status.h"

namespace tarn::log {

// The two log set-ups differ in record directives and rotation details:
//
//                  agent                          worker
//   %t             "15:04" (hour:minute)          "15:04:05"
//   %d / %D        "03/07/21" / copied as is      copied as is / "2021-03-07"
//   %T, %S         copied as is                   "15:04:05.27" (ms, no leading zeros) / file:line
//   backup suffix  "%Y-%m-%d_%H"                  "%Y%m%d%H"
//   next rotation  now + 3600                     next multiple of 3600 after now
//   error prefix   "NewTimeFileLogWriter"         "FileLogWriter"
// %L (level tag) and %M (message) are common; every record ends with "\n".
//
// A backup name already taken (a local hour seen twice: the end of daylight
// saving time, a clock set back) is never freed by deleting what holds it:
// the backup takes the first free name with ".1", ".2", ... appended, which
// counts as a backup of that hour for LogSave and sorts right after it.
enum class WriterStyle { kAgent, kWorker };

class RecordFormatter {
 public:
  RecordFormatter(std::string_view format, WriterStyle style);
  // Appends the rendered record and a line feed to out. Dates and times are
  // local; the calendar fields are cached per second.
  void Render(const Record& record, std::string& out);

 private:
  enum class Piece { kText, kHourMinute, kHourMinuteSecond, kMonthDayYear, kIsoDate,
                     kTimeMillis, kLevel, kSource, kMessage };
  struct Part {
    Piece piece;
    std::string text;  // kText only
  };
  void Refresh(int64_t unix_seconds);

  std::vector<Part> parts_;
  int64_t cached_second_ = INT64_MIN;
  char hm_[8] = {};      // "HH:MM"
  char hms_[12] = {};    // "HH:MM:SS"
  char mdy_[12] = {};    // "MM/DD/YY"
  char ymd_[16] = {};    // "YYYY-MM-DD"
};

struct WriterOptions {
  std::string file_name;  // empty: standard output, never rotated
  std::string format;
  Level threshold = kInfo;
  WriterStyle style = WriterStyle::kWorker;
  int backup_count = 0;         // LogSave; 0 or less keeps every backup
  size_t buffer_length = 10240;  // queue capacity in records (at least 1)
  bool blocking = false;         // true: Offer waits for room instead of dropping
  // Where the rotation failures are counted (series labelled with the
  // file's base name); must outlive the writer.
  metrics::Registry* registry = &metrics::DefaultRegistry();
};

class TimeFileLogWriter : public Sink {
 public:
  // Makes the name absolute, computes the first rotation time from the file's
  // modification time (or from now when it is missing), runs the rotation step
  // once, opens the file (O_APPEND, created 0600) and starts the writer thread.
  // When the file cannot be opened the writer's message is also printed on
  // standard error, and the error names the file; an old file that cannot be
  // renamed is written on and its rotation tried again later (below). The
  // clock must outlive the writer.
  //
  // A rotation that fails (the rename or the opening of the new file: file
  // descriptors used up, a full disk) leaves the open file in place and the
  // writer writing to it; the rotation is tried again kRotationRetry later
  // (or at once when the clock was set back), until it succeeds. The first
  // failure of a run of them is printed once on standard error, each one is
  // counted in tarn_log_rotation_failures_total{file}, and
  // tarn_log_rotation_failing{file} is 1 until a rotation succeeds again.
  static Result<std::shared_ptr<TimeFileLogWriter>> Create(WriterOptions options,
                                                           Clock& clock = SystemClock());
  // Writes what is still queued, then stops the thread and closes the file.
  ~TimeFileLogWriter() override;
  TimeFileLogWriter(const TimeFileLogWriter&) = delete;
  TimeFileLogWriter& operator=(const TimeFileLogWriter&) = delete;

  Level threshold() const override { return options_.threshold; }
  void Offer(const Record& record) override;

  // Waits until every record queued so far has been written. For tests and
  // benchmarks.
  void WaitIdle();

  static constexpr int64_t kRotationRetry = 60;  // seconds

  // Records dropped because the queue was full.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // True from a failed rotation until one succeeds.
  bool rotation_failing() const { return rotation_failing_.load(std::memory_order_relaxed); }
  const std::string& file_name() const { return options_.file_name; }

 private:
  TimeFileLogWriter(WriterOptions options, Clock& clock);

  Status Start();
  void Run();
  // Renders and writes n queued records starting at ring index start.
  void WriteBatch(size_t start, size_t n);
  void Flush();
  // Whether a rotation is to be tried before the next record.
  bool RotationDue(int64_t now) const;
  // Renames the file to its backup name (when due and it exists) and opens
  // the file anew. On failure the file that was open stays open (and keeps
  // its name when it can be renamed back).
  Status RotateStep(bool due);
  // Counts and reports the outcome of a rotation tried while running.
  void NoteRotation(const Status& s, int64_t now);
  // The backup name for the hour that ends: the plain one, else the first
  // free one with ".N" appended; empty when none is free.
  std::string FreeBackupName() const;
  void DeleteOldBackups();
  // Whether s is a backup suffix: the set-up's pattern in full, optionally
  // followed by "." and a number (a second backup of the same hour).
  bool MatchesBackupFilter(std::string_view suffix) const;
  int64_t NextRotationAfter(int64_t unix_seconds) const;
  void ReportError(const std::string& text) const;

  const WriterOptions options_;
  Clock& clock_;
  const bool console_;
  std::string abs_path_;
  std::string dir_;
  std::string base_name_;
  int fd_ = -1;
  int64_t next_rotation_ = 0;
  // A failed rotation is tried again from retry_at_ on (or when the clock
  // reads before failed_at_, having been set back). Writer thread only.
  int64_t failed_at_ = 0;
  int64_t retry_at_ = 0;
  int64_t failures_ = 0;  // of the current run of failed rotations
  std::atomic<bool> rotation_failing_{false};
  std::shared_ptr<metrics::Counter> rotation_failures_;
  std::shared_ptr<metrics::Gauge> rotation_failing_gauge_;
  RecordFormatter formatter_;
  std::string out_;  // rendered records not yet written

  mutable std::mutex mu_;
  std::condition_variable work_cv_;   // the writer waits for records
  std::condition_variable room_cv_;   // WaitIdle and blocking producers
  std::vector<Record> ring_;          // slots keep their string buffers for reuse
  size_t head_ = 0;                   // oldest queued record
  size_t count_ = 0;                  // queued records, including the batch being written
  bool writer_waiting_ = false;
  bool closing_ = false;
  std::atomic<uint64_t> dropped_{0};

  std::jthread thread_;
};

}  // namespace tarn::log

#endif  // TARN_LOG_TIME_FILE_LOG_WRITER_H_
