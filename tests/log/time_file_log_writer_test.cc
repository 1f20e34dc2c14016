/*
 * Tests the record formatter and the rotating file writer directly, without loggers. Formatter
 * tests render records to strings; writer tests offer records to a writer whose clock is fake,
 * wait for its queue to drain and look at the files it leaves. Rotation, naming and clean-up of
 * backups are driven by moving that clock and by planting files with chosen modification times.
 * Slow or failing disks are staged with a FIFO, /dev/full and a directory that refuses renames.
 */
#include "log/time_file_log_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <future>
#include <sstream>
#include <thread>

#include "log_test_util.h"

namespace tarn::log {
namespace {

using testing::At;
using testing::Contents;
using testing::Files;
using testing::TempDir;
using FileMap = std::map<std::string, std::string>;

Record MakeRecord(std::string message, int64_t unix_seconds = At(14, 10), int millis = 0,
                  Level level = kInfo, std::string source = "x.cc:1") {
  Record r;
  r.level = level;
  r.time = Clock::TimePoint(std::chrono::seconds(unix_seconds) + std::chrono::milliseconds(millis));
  r.source = std::move(source);
  r.message = std::move(message);
  return r;
}

std::string Render(WriterStyle style, const std::string& format, const Record& r) {
  std::string out;
  // A fresh formatter per call keeps a time cached for an earlier record from influencing the
  // result.
  RecordFormatter(format, style).Render(r, out);
  return out;
}

// ---- Record layout ----

TEST(RecordFormatterTest, DirectivesOfEachStyle) {
  const auto A = WriterStyle::kAgent;
  const auto W = WriterStyle::kWorker;
  // Records are stamped 14:05:09, and the same directive differs by style: %t gives 14:05 for the
  // agent and 14:05:09 for the worker. The milliseconds after %T are a plain number, so 5 gives .5
  // and 999 gives .999. The formatter adds the final newline.
  struct Case {
    WriterStyle style;
    const char* format;
    int millis;
    Level level;
    const char* message;
    const char* want;
  } cases[] = {
      {A, "[%t %d] [%L] %M", 27, kInfo, "agent start success",
       "[14:05 03/07/21] [INFO] agent start success\n"},
      {W, "[%D %T] [%L] (%S) %M", 27, kWarning, "text",
       "[2021-03-07 14:05:09.27] [WARN] (file.cc:12) text\n"},
      {W, "%T", 0, kInfo, "", "14:05:09.0\n"},
      {W, "%T", 5, kInfo, "", "14:05:09.5\n"},
      {W, "%T", 999, kInfo, "", "14:05:09.999\n"},
      {W, "[NOTICE] %D %t %M", 0, kInfo, "access", "[NOTICE] 2021-03-07 14:05:09 access\n"},
      // Directives of the other set-up, unknown letters and a lone "%" are copied.
      {A, "%D %T %S %x 100%", 0, kInfo, "", "%D %T %S %x 100%\n"},
      {W, "%d %q", 0, kInfo, "", "%d %q\n"},
      // The message is never expanded again.
      {A, "%M", 0, kInfo, "50% %M %t", "50% %M %t\n"},
  };
  for (const Case& c : cases) {
    const Record r = MakeRecord(c.message, At(14, 5, 9), c.millis, c.level, "file.cc:12");
    EXPECT_EQ(Render(c.style, c.format, r), c.want) << c.format;
  }

  // Indexed by the numeric level, so the order must match the enum and there must be an entry up
  // to kCritical.
  const char* tags[] = {"FNST", "FINE", "DEBG", "TRAC", "INFO", "WARN", "EROR", "CRIT"};
  for (int l = kFinest; l <= kCritical; ++l)
    EXPECT_EQ(Render(W, "%L", MakeRecord("", 0, 0, static_cast<Level>(l))),
              std::string(tags[l]) + "\n");
}

TEST(RecordFormatterTest, CachedTimeFollowsEachRecord) {
  RecordFormatter f("%d %T", WriterStyle::kWorker);
  RecordFormatter a("%t %d", WriterStyle::kAgent);
  std::string w_out, a_out;
  // The steps change the second, then the hour, then the day, and finally go back to the first
  // time. A cache refreshed only when time moves forward would fail on the last step.
  for (int64_t t : {At(14, 5, 9), At(14, 5, 10), At(23, 59, 59), At(24, 0, 0), At(14, 5, 9)}) {
    f.Render(MakeRecord("", t, 1), w_out);
    a.Render(MakeRecord("", t), a_out);
  }
  EXPECT_EQ(w_out, "%d 14:05:09.1\n%d 14:05:10.1\n%d 23:59:59.1\n%d 00:00:00.1\n%d 14:05:09.1\n");
  EXPECT_EQ(a_out, "14:05 03/07/21\n14:05 03/07/21\n23:59 03/07/21\n00:00 03/08/21\n14:05 03/07/21\n");
}

// ---- Rotation through the clock ----

class WriterTest : public ::testing::Test {
 protected:
  // Makes a writer in dir_ whose files hold only the messages, one a line. ASSERT cannot be used
  // in a function that returns a value, so a failed Create is recorded with EXPECT and gives a
  // null pointer.
  std::shared_ptr<TimeFileLogWriter> Make(WriterStyle style, const std::string& name,
                                          int backup_count = 0, size_t buffer_length = 10240) {
    WriterOptions o;
    o.file_name = JoinPath(dir_, name);
    o.format = "%M";
    o.style = style;
    o.backup_count = backup_count;
    o.buffer_length = buffer_length;
    o.registry = &registry_;
    auto w = TimeFileLogWriter::Create(o, clock_);
    EXPECT_TRUE(w.ok()) << w.status().message();
    return w.ok() ? *w : nullptr;
  }
  // Writes one record at time t and returns the directory afterwards.
  FileMap LogAt(TimeFileLogWriter& w, int64_t t, const std::string& message) {
    // The clock moves first, so the writer already sees time t when it decides about rotation for
    // this record; WaitIdle then makes sure the record is in the file before the directory is
    // read.
    clock_.SetUnix(t);
    w.Offer(MakeRecord(message, t));
    w.WaitIdle();
    return Files(dir_);
  }
  void WriteFileWithMtime(const std::string& name, const std::string& data, int64_t mtime) {
    const std::string path = JoinPath(dir_, name);
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(data.c_str(), f);
    std::fclose(f);
    // Set after fclose, because flushing the buffer would change the modification time again.
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // Moves the test to a new empty directory.
  void FreshDir(const std::string& name) {
    dir_ = root_ / name;
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  }

  double Metric(const std::string& name, const std::string& file) {
    // The suffix decides the kind of metric: names ending in _total are counters, others are read
    // as gauges. The label is the bare file name, not the path.
    if (name.ends_with("_total")) return registry_.Counters(name, "", {"file"}).ValueOf({file});
    return registry_.Gauges(name, "", {"file"}).ValueOf({file});
  }

  TempDir root_;
  // Initialised from root_, so it must be declared after it.
  std::string dir_ = root_.path();
  metrics::Registry registry_;
  FakeClock clock_{Clock::TimePoint(std::chrono::seconds(At(14, 10)))};
};

TEST_F(WriterTest, WorkerRotatesOnHourBoundaries) {
  auto w = Make(WriterStyle::kWorker, "worker.log");
  EXPECT_EQ(LogAt(*w, At(14, 10), "a"), (FileMap{{"worker.log", "a\n"}}));
  // One second before the boundary the record still joins the old file; at 15:00 exactly the
  // rotation comes before the write, so c opens the new one.
  EXPECT_EQ(LogAt(*w, At(14, 59, 59), "b"), (FileMap{{"worker.log", "a\nb\n"}}));
  EXPECT_EQ(LogAt(*w, At(15, 0), "c"),
            (FileMap{{"worker.log", "c\n"}, {"worker.log.2021030714", "a\nb\n"}}));
  // The next one falls on the following boundary, not an hour after 15:00 + lag.
  EXPECT_EQ(LogAt(*w, At(15, 59, 59), "d").at("worker.log"), "c\nd\n");
  EXPECT_EQ(LogAt(*w, At(16, 0), "e"),
            (FileMap{{"worker.log", "e\n"},
                     {"worker.log.2021030714", "a\nb\n"},
                     {"worker.log.2021030715", "c\nd\n"}}));
}

TEST_F(WriterTest, AgentRotatesOneHourAfterThePreviousRotation) {
  // Created at 14:10, so the first rotation is due at 15:10.
  auto w = Make(WriterStyle::kAgent, "agent.log");
  EXPECT_EQ(LogAt(*w, At(14, 10), "a"), (FileMap{{"agent.log", "a\n"}}));
  EXPECT_EQ(LogAt(*w, At(15, 9, 59), "b"), (FileMap{{"agent.log", "a\nb\n"}}));
  // Late by 5 minutes: the backup takes the hour of 14:10, and the next
  // rotation is an hour after this moment.
  EXPECT_EQ(LogAt(*w, At(15, 15), "c"),
            (FileMap{{"agent.log", "c\n"}, {"agent.log.2021-03-07_14", "a\nb\n"}}));
  EXPECT_EQ(LogAt(*w, At(16, 14, 59), "d").at("agent.log"), "c\nd\n");
  EXPECT_EQ(LogAt(*w, At(16, 15), "e"),
            (FileMap{{"agent.log", "e\n"},
                     {"agent.log.2021-03-07_14", "a\nb\n"},
                     {"agent.log.2021-03-07_15", "c\nd\n"}}));
}

TEST_F(WriterTest, StartUpRotationFromModificationTime) {
  // The clock stands at 14:10. A worker file is rotated if it was last modified in an earlier
  // hour: 13:59 is, 14:01 is not, and 09:15 of the day before gives a name with that day and hour.
  // An agent file is rotated an hour after its modification: 13:05 was due at 14:05.
  struct Case {
    WriterStyle style;
    const char* name;
    int64_t mtime;
    const char* backup;  // nullptr: the old file is written on
  } cases[] = {
      {WriterStyle::kWorker, "worker.log", At(13, 59), "worker.log.2021030713"},
      {WriterStyle::kWorker, "worker.log", At(14, 1), nullptr},
      {WriterStyle::kWorker, "worker.log", At(-24 + 9, 15), "worker.log.2021030609"},
      {WriterStyle::kAgent, "agent.log", At(13, 5), "agent.log.2021-03-07_13"},
      {WriterStyle::kAgent, "agent.log", At(13, 30), nullptr},  // due at 14:30
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + std::string(" mtime ") + std::to_string(c.mtime));
    FreshDir("case" + std::to_string(&c - cases));
    // Must exist before Make, as the writer takes the age of the file when it starts.
    WriteFileWithMtime(c.name, "old\n", c.mtime);
    auto w = Make(c.style, c.name);
    FileMap want;
    if (c.backup) {
      want = {{c.name, "new\n"}, {c.backup, "old\n"}};
    } else {
      want = {{c.name, "old\nnew\n"}};
    }
    EXPECT_EQ(LogAt(*w, At(14, 10), "new"), want);
  }
}

// A backup name already taken is never freed by deleting what holds it: the
// rotated file takes the next free one.
TEST_F(WriterTest, BackupNameClashTakesTheNextFreeName) {
  {
    auto w = Make(WriterStyle::kWorker, "worker.log");
    LogAt(*w, At(14, 10), "a");
    WriteFileWithMtime("worker.log.2021030714", "earlier\n", At(14, 5));
    EXPECT_EQ(LogAt(*w, At(15, 0), "b"),
              (FileMap{{"worker.log", "b\n"},
                       {"worker.log.2021030714", "earlier\n"},
                       {"worker.log.2021030714.1", "a\n"}}));
  }
  {
    FreshDir("agent");
    // The block above left the clock at 15:00; a writer made then would not be due at 15:10.
    clock_.SetUnix(At(14, 10));
    auto w = Make(WriterStyle::kAgent, "agent.log");
    LogAt(*w, At(14, 10), "a");
    WriteFileWithMtime("agent.log.2021-03-07_14", "earlier\n", At(14, 5));
    WriteFileWithMtime("agent.log.2021-03-07_14.1", "earlier too\n", At(14, 6));
    EXPECT_EQ(LogAt(*w, At(15, 10), "b"),
              (FileMap{{"agent.log", "b\n"},
                       {"agent.log.2021-03-07_14", "earlier\n"},
                       {"agent.log.2021-03-07_14.1", "earlier too\n"},
                       {"agent.log.2021-03-07_14.2", "a\n"}}));
  }
}

// The end of daylight saving time shows 01:00-02:00 twice: both hours keep
// their backups, and LogSave keeps them in the order they were written.
TEST_F(WriterTest, RepeatedLocalHourKeepsBothBackups) {
  testing::ZoneScope zone("EST5EDT,M3.2.0,M11.1.0");
  constexpr int64_t kNov7 = 1636243200;  // 2021-11-07 00:00 UTC; 01:00 EDT is 05:00 UTC
  struct Case {
    WriterStyle style;
    const char* name;
    int64_t start;  // then one record an hour
    FileMap want;
  } cases[] = {
      {WriterStyle::kWorker, "worker.log", kNov7 + 5 * 3600 + 600,
       {{"worker.log", "d\n"},
        {"worker.log.2021110701.1", "b\n"},   // 01:00-02:00 EST
        {"worker.log.2021110702", "c\n"}}},  // the 01:00 EDT backup went beyond LogSave
      {WriterStyle::kAgent, "agent.log", kNov7 + 5 * 3600 + 600,
       {{"agent.log", "d\n"},
        {"agent.log.2021-11-07_01.1", "b\n"},
        {"agent.log.2021-11-07_02", "c\n"}}},
  };
  // With two backups kept, a goes to hour 01, and b finds that name taken and gets 01.1. When c
  // goes to 02 there are three, and the oldest, the plain 01, is deleted. The suffix must
  // therefore sort after the plain name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDir(std::string("dst-") + c.name);
    // Set before Make, since the agent counts its hour from the start, and the previous case left
    // the clock three hours later.
    clock_.SetUnix(c.start);
    auto w = Make(c.style, c.name, /*backup_count=*/2);
    LogAt(*w, c.start, "a");                                   // 01:10 EDT
    // Checked here because the last rotation deletes this backup.
    EXPECT_EQ(LogAt(*w, c.start + 3600, "b").at(std::string(c.name) +
                                                (c.style == WriterStyle::kWorker ? ".2021110701"
                                                                                 : ".2021-11-07_01")),
              "a\n");                                          // 01:10 EST
    LogAt(*w, c.start + 2 * 3600, "c");                        // 02:10 EST
    EXPECT_EQ(LogAt(*w, c.start + 3 * 3600, "d"), c.want);    // 03:10 EST
  }
}

TEST_F(WriterTest, LogSaveKeepsTheNewestMatchingBackups) {
  struct Style {
    WriterStyle style;
    const char* name;
    // Suffixes count as numbers: .2 comes before .10, and a name without one before both.
    std::vector<std::string> backups;  // in name order
    // Near misses of the pattern: a digit too few or too many, a letter, the other style's date,
    // or a suffix that is empty, zero-led, not a number or six digits long.
    std::vector<std::string> others;   // never taken for backups
  } styles[] = {
      {WriterStyle::kWorker,
       "worker.log",
       {"worker.log.2021030701", "worker.log.2021030702", "worker.log.2021030702.2",
        "worker.log.2021030702.10", "worker.log.2021030703", "worker.log.2021030704",
        "worker.log.2021030705"},
       {"worker.log.wf", "worker.log.wf.2021030701", "worker.log.202103070",
        "worker.log.20210307011", "worker.log.202103070x", "worker.log.2021-03-07_01",
        "other.log.2021030701", "worker.log.2021030701.0", "worker.log.2021030701.x",
        "worker.log.2021030701.", "worker.log.2021030701.123456"}},
      {WriterStyle::kAgent,
       "agent.log",
       {"agent.log.2021-03-06_23", "agent.log.2021-03-07_01", "agent.log.2021-03-07_01.1",
        "agent.log.2021-03-07_02", "agent.log.2021-03-07_03", "agent.log.2021-03-07_04"},
       {"agent.wf.log.2021-03-07_01", "agent.log.2021030701", "agent.log.2021-03-07-01",
        "agent.log.2021-03-07_1", "agent.log.2021-03-07_012", "agent.log.2021-0a-07_01",
        "agent.log.2021-03-07_01.01"}},
  };
  for (const Style& s : styles) {
    // 0 and -1 mean no limit. For the worker, 4 leaves 2021030702.10 and deletes 2021030702.2,
    // which an order by plain text would get the wrong way round.
    for (int keep : {3, 0, -1, 5, 4}) {
      SCOPED_TRACE(std::string(s.name) + " LogSave " + std::to_string(keep));
      FreshDir(std::string(s.name) + std::to_string(keep));
      // All files get the same modification time, so the order can come only from the names.
      for (const auto& n : s.backups) WriteFileWithMtime(n, n, At(10, 0));
      for (const auto& n : s.others) WriteFileWithMtime(n, n, At(10, 0));
      // No record is logged: making the writer is enough to trigger the clean-up.
      auto w = Make(s.style, s.name, keep);
      w->WaitIdle();
      FileMap want{{s.name, ""}};
      // Seven worker backups with 3 kept drop the first 4. The sign is tested before the cast,
      // which would turn -1 into a huge number.
      const size_t drop = keep > 0 && static_cast<size_t>(keep) < s.backups.size()
                              ? s.backups.size() - static_cast<size_t>(keep)
                              : 0;
      for (size_t i = drop; i < s.backups.size(); ++i) want[s.backups[i]] = s.backups[i];
      for (const auto& n : s.others) want[n] = n;
      EXPECT_EQ(Files(dir_), want);
    }
  }
}

TEST_F(WriterTest, RotationsDeleteBackupsBeyondLogSave) {
  auto w = Make(WriterStyle::kWorker, "worker.log", 1);
  LogAt(*w, At(14, 10), "a");
  LogAt(*w, At(15, 0), "b");
  // The file in use does not count towards the limit of 1; the backup of hour 14 goes when that of
  // hour 15 is made.
  EXPECT_EQ(LogAt(*w, At(16, 0), "c"),
            (FileMap{{"worker.log", "c\n"}, {"worker.log.2021030715", "b\n"}}));
}

TEST_F(WriterTest, LocalTimeNamesBackupsAndStampsRecords) {
  testing::ZoneScope zone("XST-5:30");  // UTC+05:30
  EXPECT_EQ(Render(WriterStyle::kAgent, "[%t %d]", MakeRecord("", At(20, 5))),
            "[01:35 03/08/21]\n");
  EXPECT_EQ(Render(WriterStyle::kWorker, "[%D %T]", MakeRecord("", At(14, 5, 9), 27)),
            "[2021-03-07 19:35:09.27]\n");
  auto agent = Make(WriterStyle::kAgent, "agent.log");
  auto worker = Make(WriterStyle::kWorker, "worker.log");
  LogAt(*agent, At(14, 10), "a");
  LogAt(*worker, At(14, 10), "a");
  LogAt(*agent, At(15, 10), "b");   // rotates the file of 19:40 local
  LogAt(*worker, At(15, 0), "b");   // Unix hour boundary, 20:30 local
  EXPECT_EQ(Files(dir_), (FileMap{{"agent.log", "b\n"},
                                         {"agent.log.2021-03-07_19", "a\n"},
                                         {"worker.log", "b\n"},
                                         {"worker.log.2021030719", "a\n"}}));
}

// ---- Queue, errors ----

TEST_F(WriterTest, FloodFillsTheQueueAndDropsWithoutBlocking) {
  // A FIFO that nobody reads yet stands for a disk slower than the log.
  const std::string path = JoinPath(dir_, "slow.log");
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  // Opening the read end without blocking returns at once, and the writer's open then finds a
  // reader.
  const int rfd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rfd, 0);
  auto w = Make(WriterStyle::kWorker, "slow.log", 0, /*buffer_length=*/64);

  // 20000 records of over 100 bytes make about 2 MB, far beyond a default pipe and the 64 queue
  // slots, so records must be dropped.
  constexpr int kOffered = 20000;
  const std::string pad(100, 'x');
  auto flood = std::async(std::launch::async, [&] {
    for (int i = 0; i < kOffered; ++i) w->Offer(MakeRecord(std::to_string(i) + " " + pad));
  });
  // The limit turns a call that blocks into a test failure instead of a hang.
  const bool returned = flood.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "logging calls waited for the stalled writer";

  ::fcntl(rfd, F_SETFL, 0);
  std::string data;
  // Blocking mode was restored first, so read waits for data and returns 0 only when the write end
  // is closed. Starting the reader also frees a flood that did get stuck.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(rfd, buf, sizeof buf)) > 0;) data.append(buf, n);
  });
  flood.wait();
  const uint64_t dropped = w->dropped();
  w->WaitIdle();
  w.reset();  // closes the write end: the reader sees the end
  // data belongs to the reader thread until this join.
  reader.join();
  ::close(rfd);

  EXPECT_GT(dropped, 0u);
  std::istringstream lines(data);
  std::string line;
  int count = 0;
  long last = -1;
  while (std::getline(lines, line)) {
    const long seq = std::stol(line.substr(0, line.find(' ')));
    EXPECT_GT(seq, last);
    last = seq;
    ++count;
  }
  EXPECT_EQ(static_cast<uint64_t>(count), kOffered - dropped);
  EXPECT_EQ(data.substr(0, 2), "0 ");  // the first records were queued, later ones dropped
}

TEST_F(WriterTest, BlockingModeLosesNothingAcrossProducers) {
  WriterOptions o;
  o.file_name = JoinPath(dir_, "w.log");
  o.format = "%M";
  o.buffer_length = 3;  // wraps around constantly
  o.blocking = true;
  auto w = TimeFileLogWriter::Create(o, clock_);
  ASSERT_TRUE(w.ok());
  constexpr int kThreads = 4, kEach = 500;
  {
    // jthread joins when the scope ends, so every Offer has returned before WaitIdle.
    std::vector<std::jthread> producers;
    for (int t = 0; t < kThreads; ++t)
      producers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          (*w)->Offer(MakeRecord(std::to_string(t) + " " + std::to_string(i)));
      });
  }
  (*w)->WaitIdle();
  EXPECT_EQ((*w)->dropped(), 0u);
  std::istringstream lines(Contents(o.file_name));
  // Order is kept per producer only; the threads may interleave, so each has its own next expected
  // number.
  std::vector<int> next(kThreads, 0);
  int total = 0;
  for (int t, i; lines >> t >> i; ++total) {
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++) << "thread " << t;
  }
  EXPECT_EQ(total, kThreads * kEach);
}

TEST_F(WriterTest, WriteErrorsAreReportedAndTheWriterGoesOn) {
  const std::string path = JoinPath(dir_, "full.log");
  // /dev/full can be opened but fails every write with no space left, so Make succeeds and the
  // writes fail.
  ASSERT_EQ(::symlink("/dev/full", path.c_str()), 0);
  auto w = Make(WriterStyle::kWorker, "full.log");
  ::testing::internal::CaptureStderr();
  LogAt(*w, At(14, 10), "a");
  LogAt(*w, At(14, 11), "b");
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string want =
      "FileLogWriter(\"" + path + "\"): write " + path + ": no space left on device\n";
  EXPECT_EQ(err, want + want);

  // Once the path is writable again, the next rotation reopens it and records land.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The writer still held /dev/full open, so removing the link changed nothing until this rotation
  // reopens the path and creates a plain file. With nothing at the path to rename, no backup
  // appears.
  EXPECT_EQ(LogAt(*w, At(15, 0), "c"), (FileMap{{"full.log", "c\n"}}));
  EXPECT_FALSE(w->rotation_failing());
}

// Keeps every file of a directory where it is for one scope (the immutable
// flag for root, who may rename anything, else no write permission): renames
// fail, while files already open are written on.
class PinnedDirectory {
 public:
  // Pinning can fail, for instance where the file system has no such flag; pinned() then stays
  // false and callers must check it.
  explicit PinnedDirectory(const std::string& dir) : dir_(dir) {
    if (::geteuid() != 0) {
      pinned_ = ::chmod(dir.c_str(), 0555) == 0;
      return;
    }
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags_) == 0) {
      int pinned = flags_ | FS_IMMUTABLE_FL;
      pinned_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &pinned) == 0;
    }
  }
  // Without the release, the scratch directory could not be removed.
  ~PinnedDirectory() { Release(); }
  bool pinned() const { return pinned_; }
  void Release() {
    // Release may run by hand and again in the destructor; the second run does nothing.
    if (!pinned_) return;
    // An open descriptor means the flag was used; otherwise the permission bits were changed.
    if (fd_ >= 0) {
      EXPECT_EQ(::ioctl(fd_, FS_IOC_SETFLAGS, &flags_), 0);
    } else {
      EXPECT_EQ(::chmod(dir_.c_str(), 0755), 0);
    }
    pinned_ = false;
  }

 private:
  std::string dir_;
  int fd_ = -1;
  int flags_ = 0;
  bool pinned_ = false;
};

// A rotation that cannot rename the file keeps it open and writing; it is
// tried again a minute later and, once it succeeds, the backup holds every
// record written meanwhile.
TEST_F(WriterTest, FailedRotationKeepsWritingAndTriesAgain) {
  auto w = Make(WriterStyle::kAgent, "agent.log", 0, /*buffer_length=*/4);
  LogAt(*w, At(14, 10), "a");
  ::testing::internal::CaptureStderr();
  {
    // Ends with the inner scope, before the try at 15:12:30 that has to succeed.
    PinnedDirectory pin(dir_);
    if (!pin.pinned()) {
      (void)::testing::internal::GetCapturedStderr();
      GTEST_SKIP() << "cannot keep " << dir_ << " from changing here";
    }
    LogAt(*w, At(15, 10), "b");      // due: fails
    LogAt(*w, At(15, 10, 30), "c");  // within the minute: not tried
    EXPECT_EQ(Metric("tarn_log_rotation_failures_total", "agent.log"), 1);
    // Tried again: fails again, said once only.
    EXPECT_EQ(LogAt(*w, At(15, 11, 30), "d"), (FileMap{{"agent.log", "a\nb\nc\nd\n"}}));
    EXPECT_EQ(Metric("tarn_log_rotation_failures_total", "agent.log"), 2);
    EXPECT_EQ(Metric("tarn_log_rotation_failing", "agent.log"), 1);
    EXPECT_TRUE(w->rotation_failing());
  }
  // The backup is named for 14:10, when the file's period began, not for the hour of the
  // successful try.
  EXPECT_EQ(LogAt(*w, At(15, 12, 30), "e"),
            (FileMap{{"agent.log", "e\n"}, {"agent.log.2021-03-07_14", "a\nb\nc\nd\n"}}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string prefix = "NewTimeFileLogWriter(\"" + JoinPath(dir_, "agent.log") + "\"): ";
  // The system's error text is left out of the expectation, since it differs between the
  // permission and the immutable flag.
  const std::string failed = prefix + "Rotate: rename " + JoinPath(dir_, "agent.log") + " " +
                             JoinPath(dir_, "agent.log.2021-03-07_14") + ": ";
  const std::string retried = " (writing on to the open file; trying again every 60 seconds)\n" + prefix +
                              "Rotate: rotated after 2 failed tries\n";
  EXPECT_EQ(err.rfind(failed, 0), 0u) << err;
  EXPECT_TRUE(err.ends_with(retried)) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_FALSE(w->rotation_failing());
  EXPECT_EQ(Metric("tarn_log_rotation_failing", "agent.log"), 0);
  EXPECT_EQ(w->dropped(), 0u);
  // The next rotation falls an hour after the one that succeeded.
  EXPECT_EQ(LogAt(*w, At(16, 12, 29), "f").at("agent.log"), "e\nf\n");
}

TEST_F(WriterTest, CreationFailureNamesTheFile) {
  ASSERT_EQ(::mkdir(JoinPath(dir_, "agent.log").c_str(), 0755), 0);
  WriterOptions o;
  o.file_name = JoinPath(dir_, "agent.log");
  o.style = WriterStyle::kAgent;
  ::testing::internal::CaptureStderr();
  // Called directly, because Make would count the expected failure as a failed test.
  auto w = TimeFileLogWriter::Create(o, clock_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(w.ok());
  const std::string want = "NewTimeFileLogWriter(\"" + o.file_name + "\"): open " + o.file_name +
                           ": is a directory";
  EXPECT_EQ(w.status().message(), want);
  EXPECT_EQ(err, want + "\n");
}

}  // namespace
}  // namespace tarn::log
