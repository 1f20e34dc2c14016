/*
 * Writes log records to a file or standard output on a thread of the writer's own, and renames the
 * file to a dated backup about once an hour. Offer() copies a record into a ring buffer; Run()
 * takes whatever is queued as one batch, and WriteBatch() renders it, rotates when due and
 * flushes. mu_ guards the ring's position and count and the closing flag, but not the rendering or
 * writing. The descriptor, the rotation times and the formatter are set up before the thread
 * starts and then belong to it, so they need no lock.
 */
#include "log/time_file_log_writer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/files.h"

namespace tarn::log {
namespace {

constexpr int64_t kRotationPeriod = 3600;
constexpr size_t kFlushBytes = 64 * 1024;
constexpr std::chrono::milliseconds kGatherTime{5};
// How many ".N" names a backup of one hour may try.
constexpr int kMaxBackupTries = 1000;

// Looks at the name itself, so a dangling symbolic link counts as taken too. The check matters
// because rename() silently replaces an existing file.
bool Taken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Uses localtime_r because every writer has its own thread and localtime() would share one static
// buffer between them.
std::tm LocalTime(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// True for an empty string, so callers check the length first.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Division rounding down, also for times before the epoch: FloorDiv(-1, 3600) is -1, where plain
// division gives 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

// ---- RecordFormatter ----

RecordFormatter::RecordFormatter(std::string_view format, WriterStyle style) {
  // The format is split once into pieces, so Render() only walks a list. For the agent, "[%t %d]
  // %M" becomes the text "[", hour and minute, a space, the date, the text "] " and the message.
  const bool agent = style == WriterStyle::kAgent;
  std::string text;
  auto flush_text = [&] {
    if (!text.empty()) parts_.push_back({Piece::kText, std::move(text)});
    text.clear();
  };
  auto add = [&](Piece p) {
    flush_text();
    parts_.push_back({p, {}});
  };
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A lone "%" at the end of the format has no letter after it and is plain text.
    if (c != '%' || i + 1 == format.size()) {
      text += c;
      continue;
    }
    const char d = format[i + 1];
    bool known = true;
    switch (d) {
      case 't': add(agent ? Piece::kHourMinute : Piece::kHourMinuteSecond); break;
      case 'L': add(Piece::kLevel); break;
      case 'M': add(Piece::kMessage); break;
      case 'd': agent ? add(Piece::kMonthDayYear) : void(known = false); break;
      case 'D': !agent ? add(Piece::kIsoDate) : void(known = false); break;
      case 'T': !agent ? add(Piece::kTimeMillis) : void(known = false); break;
      case 'S': !agent ? add(Piece::kSource) : void(known = false); break;
      default: known = false;
    }
    if (known) {
      ++i;
    } else {
      // Only the "%" is copied and i stays on it, so the next character is looked at afresh. "%%t"
      // therefore gives a "%" followed by the time.
      text += c;  // not a directive of this set-up: copied as it stands
    }
  }
  flush_text();
}

void RecordFormatter::Refresh(int64_t unix_seconds) {
  // Local time is worked out once per second of log time; further records of the same second reuse
  // the texts.
  if (unix_seconds == cached_second_) return;
  cached_second_ = unix_seconds;
  const std::tm tm = LocalTime(unix_seconds);
  const int year = tm.tm_year + 1900;
  // The remainders bound the number of digits, so the texts keep to their fixed buffers.
  std::snprintf(hm_, sizeof hm_, "%02d:%02d", tm.tm_hour % 100, tm.tm_min % 100);
  std::snprintf(hms_, sizeof hms_, "%02d:%02d:%02d", tm.tm_hour % 100, tm.tm_min % 100,
                tm.tm_sec % 100);
  // Adding 100 before the second remainder keeps the two-digit year from going negative; 2021
  // gives 21.
  std::snprintf(mdy_, sizeof mdy_, "%02d/%02d/%02d", (tm.tm_mon + 1) % 100, tm.tm_mday % 100,
                ((year % 100) + 100) % 100);
  std::snprintf(ymd_, sizeof ymd_, "%04d-%02d-%02d", year % 100000, (tm.tm_mon + 1) % 100,
                tm.tm_mday % 100);
}

void RecordFormatter::Render(const Record& record, std::string& out) {
  const auto since_epoch = record.time.time_since_epoch();
  // floor, not a truncating cast, keeps the milliseconds from 0 to 999 before the epoch as well:
  // -1 ms is second -1 plus 999 ms.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - secs).count();
  bool refreshed = false;
  // Runs the time lookup at most once per record, and not at all for a format without time pieces.
  auto ensure_time = [&] {
    if (!refreshed) Refresh(secs.count());
    refreshed = true;
  };
  for (const Part& p : parts_) {
    switch (p.piece) {
      case Piece::kText: out += p.text; break;
      case Piece::kHourMinute: ensure_time(); out += hm_; break;
      case Piece::kHourMinuteSecond: ensure_time(); out += hms_; break;
      case Piece::kMonthDayYear: ensure_time(); out += mdy_; break;
      case Piece::kIsoDate: ensure_time(); out += ymd_; break;
      case Piece::kTimeMillis: {
        ensure_time();
        out += hms_;
        out += '.';
        char buf[8];
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int>(millis));
        out.append(buf, r.ptr);
        break;
      }
      case Piece::kLevel: out += LevelTag(record.level); break;
      case Piece::kSource: out += record.source; break;
      case Piece::kMessage: out += record.message; break;
    }
  }
  out += '\n';
}

// ---- TimeFileLogWriter ----

TimeFileLogWriter::TimeFileLogWriter(WriterOptions options, Clock& clock)
    : options_(std::move(options)),
      clock_(clock),
      console_(options_.file_name.empty()),
      formatter_(options_.format, options_.style),
      ring_(std::max<size_t>(options_.buffer_length, 1)) {}

// Opening can fail and a constructor cannot return a Status, so Start() is a separate step. On
// failure the message goes to standard error as well as to the caller, since the log itself is not
// available.
Result<std::shared_ptr<TimeFileLogWriter>> TimeFileLogWriter::Create(WriterOptions options,
                                                                     Clock& clock) {
  std::shared_ptr<TimeFileLogWriter> w(new TimeFileLogWriter(std::move(options), clock));
  Status s = w->Start();
  if (!s.ok()) {
    w->ReportError(s.message());
    const char* prefix =
        w->options_.style == WriterStyle::kAgent ? "NewTimeFileLogWriter" : "FileLogWriter";
    return Status::Errorf("%s(%q): %s", prefix, w->options_.file_name, s.message());
  }
  return w;
}

TimeFileLogWriter::~TimeFileLogWriter() {
  {
    // Set under the lock, so neither the writer thread nor a blocked Offer() can miss it between
    // testing its condition and going to sleep.
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  work_cv_.notify_all();
  room_cv_.notify_all();
  // Run() returns only once the ring is empty, so records already queued are still written. The
  // descriptor is closed after the join because the thread uses it until then.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0 && !console_) ::close(fd_);
}

Status TimeFileLogWriter::Start() {
  if (console_) {
    fd_ = STDOUT_FILENO;
  } else {
    abs_path_ = AbsPath(options_.file_name);
    const size_t slash = abs_path_.rfind('/');
    dir_ = slash == 0 ? "/" : abs_path_.substr(0, slash);
    base_name_ = abs_path_.substr(slash + 1);
    if (options_.registry != nullptr) {
      const std::vector<std::string> label{base_name_};
      rotation_failures_ = options_.registry
                               ->Counters("tarn_log_rotation_failures_total",
                                          "Hourly log rotations that failed (tried again later).",
                                          {"file"})
                               .Child(label);
      rotation_failing_gauge_ =
          options_.registry
              ->Gauges("tarn_log_rotation_failing",
                       "1 while a log file's rotation fails and records go on into the open file.",
                       {"file"})
              .Child(label);
    }
    // The file's last change stands in for the previous rotation, so a file left by an earlier run
    // is rotated at start if its hour has passed. For the agent, a file last written at 10:00 and
    // found at 11:05 was due at 11:00 and is renamed for hour 10.
    struct stat st {};
    const int64_t from =
        ::stat(abs_path_.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : clock_.NowUnix();
    next_rotation_ = NextRotationAfter(from);
    const int64_t now = clock_.NowUnix();
    const int64_t due_at = next_rotation_;
    if (Status s = RotateStep(now >= due_at); !s.ok()) {
      // An old file that cannot be renamed yet is written on, and its
      // rotation stays due; only a file that cannot be opened stops the start.
      if (Status opened = RotateStep(false); !opened.ok()) return opened;
      // The successful open has just moved next_rotation_ on. The old due time is put back so that
      // the rotation is tried again and the backup still gets the right hour.
      next_rotation_ = due_at;
      NoteRotation(s, now);
    }
  }
  // Last, because the thread uses the members set above without a lock.
  thread_ = std::jthread([this] { Run(); });
  return Status::OK();
}

// The agent counts one period from t; the worker goes to the next full hour. For t = 7199 that
// gives 10799 and 7200; for t = 7200 it gives 10800 in both, since an exact hour moves on to the
// following one.
int64_t TimeFileLogWriter::NextRotationAfter(int64_t t) const {
  if (options_.style == WriterStyle::kAgent) return t + kRotationPeriod;
  return (FloorDiv(t, kRotationPeriod) + 1) * kRotationPeriod;
}

// Decides which files DeleteOldBackups() may remove, so it must accept the names made by
// FreeBackupName() and nothing looser. For the worker, "2021030714" and "2021030714.2" match; "wf"
// and "2021030714.02" do not, so worker.log.wf survives the clean-up of worker.log.
bool TimeFileLogWriter::MatchesBackupFilter(std::string_view s) const {
  const size_t n = options_.style == WriterStyle::kWorker ? 10 : 13;
  if (s.size() > n) {
    // A second backup of the hour: ".N", N from 1 without leading zeros.
    const std::string_view more = s.substr(n);
    if (more.size() < 2 || more.size() > 5 || more[0] != '.' || more[1] == '0' ||
        !AllDigits(more.substr(1))) {
      return false;
    }
    s = s.substr(0, n);
  }
  if (options_.style == WriterStyle::kWorker) return s.size() == 10 && AllDigits(s);
  // dddd-dd-dd_dd
  return s.size() == 13 && AllDigits(s.substr(0, 4)) && s[4] == '-' &&
         AllDigits(s.substr(5, 2)) && s[7] == '-' && AllDigits(s.substr(8, 2)) && s[10] == '_' &&
         AllDigits(s.substr(11, 2));
}

std::string TimeFileLogWriter::FreeBackupName() const {
  // The backup is named after the start of the period that is ending, not the moment of renaming.
  // A worker file due at 15:00 gets hour 14 even if it is renamed later.
  const std::tm tm = LocalTime(next_rotation_ - kRotationPeriod);
  char suffix[64];
  const char* pattern = options_.style == WriterStyle::kAgent ? "%Y-%m-%d_%H" : "%Y%m%d%H";
  std::strftime(suffix, sizeof suffix, pattern, &tm);
  const std::string plain = abs_path_ + "." + suffix;
  if (!Taken(plain)) return plain;
  // The same local hour can come twice, for example when daylight saving time ends, so numbers .1
  // to .999 follow the plain name. An empty result tells RotateStep() that none is free.
  for (int i = 1; i < kMaxBackupTries; ++i) {
    std::string name = plain + "." + std::to_string(i);
    if (!Taken(name)) return name;
  }
  return {};
}

// Opens the log file, after moving the old one aside when due. The new descriptor is obtained
// before the old one is closed, so on any failure fd_ is still usable and next_rotation_
// unchanged.
Status TimeFileLogWriter::RotateStep(bool due) {
  struct stat st {};
  std::string backup;
  // Only a regular file is renamed: a device or directory at the log path is
  // never moved aside.
  if (due && ::stat(abs_path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    backup = FreeBackupName();
    if (backup.empty()) return Status::Errorf("Rotate: no free backup name for %s", abs_path_);
    if (::rename(abs_path_.c_str(), backup.c_str()) != 0) {
      return Status::Errorf("Rotate: rename %s %s: %s", abs_path_, backup, ErrnoText(errno));
    }
  }
  // Owner only, whatever the umask: log lines name buckets, objects and
  // peers. A backup keeps the mode of the file it was renamed from.
  const int fd = ::open(abs_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved first, because the rename below may overwrite errno.
    const int err = errno;
    // The open file takes its name back, so it stays the current file until
    // the rotation is tried again; if it cannot, the records go on into the
    // backup, which is where they belong anyway.
    if (!backup.empty()) ::rename(backup.c_str(), abs_path_.c_str());
    return Status::Errorf("%sopen %s: %s", fd_ >= 0 ? "Rotate: " : "", abs_path_, ErrnoText(err));
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  if (options_.backup_count > 0) DeleteOldBackups();
  // Counted from the present, so several hours without records lead to one rotation, not one for
  // each hour missed.
  next_rotation_ = NextRotationAfter(clock_.NowUnix());
  return Status::OK();
}

bool TimeFileLogWriter::RotationDue(int64_t now) const {
  if (now < next_rotation_) return false;
  // After a failure the next try waits for retry_at_. A clock now behind failed_at_ was set back,
  // and waiting for retry_at_ could then take far too long, so the try is made at once.
  return !rotation_failing() || now >= retry_at_ || now < failed_at_;
}

void TimeFileLogWriter::NoteRotation(const Status& s, int64_t now) {
  if (s.ok()) {
    if (!rotation_failing()) return;
    ReportError(Sprintf("Rotate: rotated after %d failed tries", failures_));
    failures_ = 0;
    rotation_failing_.store(false, std::memory_order_relaxed);
    if (rotation_failing_gauge_ != nullptr) rotation_failing_gauge_->Set(0);
    return;
  }
  // Only the first failure of a run is printed; later ones show in the counter, and the total is
  // printed when a rotation succeeds.
  if (failures_++ == 0) {
    ReportError(Sprintf("%s (writing on to the open file; trying again every %d seconds)",
                        s.message(), kRotationRetry));
  }
  failed_at_ = now;
  retry_at_ = now + kRotationRetry;
  rotation_failing_.store(true, std::memory_order_relaxed);
  if (rotation_failures_ != nullptr) rotation_failures_->Inc();
  if (rotation_failing_gauge_ != nullptr) rotation_failing_gauge_->Set(1);
}

void TimeFileLogWriter::DeleteOldBackups() {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;
  // Sorted by hour, then by the number of a second backup of the hour (the
  // plain name first).
  struct Backup {
    std::string name;
    std::string hour;
    int number = 0;
    // Hours are zero-padded and of fixed width, so text order is time order. The number is
    // compared as an integer, because as text ".10" would come before ".2".
    bool operator<(const Backup& o) const {
      return hour != o.hour ? hour < o.hour : number < o.number;
    }
  };
  std::vector<Backup> backups;
  const size_t hourLength = options_.style == WriterStyle::kWorker ? 10 : 13;
  const std::string prefix = base_name_ + ".";
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // The current file has no "." suffix after its base name and so is never a candidate.
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix &&
        MatchesBackupFilter(name.substr(prefix.size())))
      backups.push_back(Backup{std::string(name), {}, 0});
  }
  ::closedir(d);
  const size_t keep = static_cast<size_t>(options_.backup_count);
  if (backups.size() <= keep) return;
  for (Backup& b : backups) {
    const std::string_view suffix = std::string_view(b.name).substr(prefix.size());
    b.hour = std::string(suffix.substr(0, hourLength));
    if (suffix.size() > hourLength) {
      std::from_chars(suffix.data() + hourLength + 1, suffix.data() + suffix.size(), b.number);
    }
  }
  std::sort(backups.begin(), backups.end());
  // Removes from the oldest end: with 5 backups and 3 to keep, i takes 0 and 1.
  for (size_t i = 0; i + keep < backups.size(); ++i)
    ::unlink(JoinPath(dir_, backups[i].name).c_str());
}

void TimeFileLogWriter::ReportError(const std::string& text) const {
  const char* prefix =
      options_.style == WriterStyle::kAgent ? "NewTimeFileLogWriter" : "FileLogWriter";
  const std::string line = Sprintf("%s(%q): %s\n", prefix, options_.file_name, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void TimeFileLogWriter::Offer(const Record& record) {
  std::unique_lock lock(mu_);
  if (count_ == ring_.size()) {
    if (!options_.blocking || closing_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Waiting also ends on closing, so a blocked caller cannot hold up the shutdown; if the ring
    // is still full then, its record is dropped and counted.
    room_cv_.wait(lock, [&] { return count_ < ring_.size() || closing_; });
    if (count_ == ring_.size()) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  // Slots past the queued ones are never touched by the writer thread.
  Record& slot = ring_[(head_ + count_) % ring_.size()];
  slot.level = record.level;
  slot.time = record.time;
  slot.source.assign(record.source);
  slot.message.assign(record.message);
  ++count_;
  // A writer gathering records after a batch is woken early only when the
  // ring is filling up.
  if (writer_waiting_ || count_ == ring_.size() / 2) {
    // Cleared by the first record, so a burst arriving before the writer runs sends one
    // notification, not one for each record.
    writer_waiting_ = false;
    lock.unlock();
    work_cv_.notify_one();
  }
}

void TimeFileLogWriter::WaitIdle() {
  std::unique_lock lock(mu_);
  // The count falls only after WriteBatch() has returned, so zero means the records have been
  // through write(), not merely been taken from the ring.
  room_cv_.wait(lock, [&] { return count_ == 0; });
}

void TimeFileLogWriter::Run() {
  std::unique_lock lock(mu_);
  bool wrote = false;
  for (;;) {
    // After a batch the writer gathers records for a moment before it writes
    // again, instead of being woken (and writing) once per record: busy
    // loggers then cost one wake-up and one write per kGatherTime.
    if (wrote && !closing_) {
      work_cv_.wait_for(lock, kGatherTime,
                        [&] { return closing_ || count_ >= ring_.size() / 2; });
    }
    while (count_ == 0 && !closing_) {
      // Tells Offer() that a notification is needed. The loop tests again after each wake-up,
      // since a condition variable may wake without cause.
      writer_waiting_ = true;
      work_cv_.wait(lock);
    }
    writer_waiting_ = false;
    if (count_ == 0) return;  // closing with everything written
    const size_t start = head_;
    const size_t n = count_;
    lock.unlock();
    // The n slots from start stay ours until count_ is lowered below.
    WriteBatch(start, n);
    wrote = true;
    lock.lock();
    head_ = (start + n) % ring_.size();
    count_ -= n;
    // Blocked Offer() calls and WaitIdle() share this condition variable with different
    // conditions, so waking just one could pick the wrong waiter.
    room_cv_.notify_all();
  }
}

void TimeFileLogWriter::WriteBatch(size_t start, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Record& r = ring_[(start + i) % ring_.size()];
    if (!console_) {
      const int64_t now = clock_.NowUnix();
      // Tested before each record against the present time, not the record's. One logged just
      // before the hour but written after it goes into the new file.
      if (RotationDue(now)) {
        // Text already rendered must reach the old file before fd_ is replaced.
        Flush();
        NoteRotation(RotateStep(true), now);
      }
    }
    formatter_.Render(r, out_);
    if (out_.size() >= kFlushBytes) Flush();
  }
  Flush();
}

void TimeFileLogWriter::Flush() {
  size_t done = 0;
  // write() may take only part of the buffer, so the loop goes on from where it stopped.
  while (done < out_.size() && fd_ >= 0) {
    const ssize_t w = ::write(fd_, out_.data() + done, out_.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      ReportError(Sprintf("write %s: %s", console_ ? "/dev/stdout" : abs_path_, ErrnoText(errno)));
      break;
    }
    done += static_cast<size_t>(w);
  }
  // Clears what an error left unwritten too: that text is lost, but the buffer cannot grow without
  // limit while the disk is full.
  out_.clear();
}

}  // namespace tarn::log
