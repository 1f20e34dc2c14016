/*
 * Checks the settings, creates the log directory, opens the writers of one set-up and attaches
 * them to its loggers. Init() runs the steps in that order and hands the opening of files to the
 * subclass's OpenFiles(), which makes its writers through MakeWriter(). OpenFiles() adds sinks
 * only after its last writer has opened, so a failed start leaves the loggers as they were.
 * writers_ holds what was opened, for WaitIdle() and for clearing up after a failure.
 */
#include "log/log_setup.h"

#include <cstdio>
#include <source_location>

#include "utils/files.h"
#include "utils/strings.h"

namespace tarn::log {

Status LogSetupBase::Init(std::string_view program, std::string_view level,
                          const std::string& dir, bool to_stdout, std::string_view when,
                          int backup_count) {
  // Set only at the very end, so an Init() that failed can be called again.
  if (initialized_) return Status::Error("Initialized Already");
  if (Status s = CheckWhen(when); !s.ok()) return s;
  // Private to the agent's user, like every file the agent writes.
  if (Status s = MkdirAll(dir, 0700); !s.ok()) {
    // No writer exists yet, so a logging call would go nowhere. The record is built and rendered
    // by hand, in the main file's format, and goes to standard output.
    const auto loc = std::source_location::current();
    Record rec;
    rec.level = kError;
    rec.time = clock_.Now();
    rec.source = BaseName(loc.file_name()) + ":" + std::to_string(loc.line());
    rec.message = Sprintf("Init(), in logDirCreate(%s)", dir);
    std::string out;
    RecordFormatter(MainFormat(), style_).Render(rec, out);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return s;
  }
  if (Status s = OpenFiles(std::string(program), LevelFromName(level), dir, to_stdout,
                           backup_count);
      !s.ok()) {
    // One writer may have opened before another failed. No logger holds it yet, so dropping it
    // here ends its thread and closes its file.
    writers_.clear();
    return s;
  }
  initialized_ = true;
  return Status::OK();
}

void LogSetupBase::WaitIdle() {
  for (const auto& w : writers_) w->WaitIdle();
}

Result<std::shared_ptr<TimeFileLogWriter>> LogSetupBase::MakeWriter(std::string file,
                                                                    std::string format,
                                                                    Level threshold,
                                                                    int backup_count) {
  // The public settings are copied at this point, so a change to LogWithBlocking after Init() has
  // no effect on the writers already made.
  WriterOptions o;
  o.file_name = std::move(file);
  o.format = std::move(format);
  o.threshold = threshold;
  o.style = style_;
  o.backup_count = backup_count;
  o.buffer_length = LogBufferLength;
  o.blocking = LogWithBlocking;
  auto w = TimeFileLogWriter::Create(std::move(o), clock_);
  if (w.ok()) writers_.push_back(*w);
  return w;
}

Status AgentLog::CheckWhen(std::string_view when) const {
  // Letter case does not matter: "midnight" passes, an empty string fails.
  const std::string upper = ToUpper(when);
  for (const char* code : {"D", "H", "M", "MIDNIGHT", "NEXTHOUR"})
    if (upper == code) return Status::OK();
  return Status::Errorf("invalid value of when: %s", when);
}

Status AgentLog::OpenFiles(const std::string& program, Level level, const std::string& dir,
                           bool to_stdout, int backup_count) {
  auto main = MakeWriter(JoinPath(dir, program + ".log"), LogFormat, level, backup_count);
  if (!main.ok()) return main.status();
  // The threshold is fixed at WARNING whatever the configured level. With level INFO, a warning
  // lands in both files and an info record only in the main one.
  auto wf = MakeWriter(JoinPath(dir, program + ".wf.log"), LogFormat, kWarning, backup_count);
  if (!wf.ok()) return wf.status();
  std::shared_ptr<TimeFileLogWriter> console;
  if (to_stdout) {
    // An empty file name makes the writer use standard output, which has no backups to count.
    auto c = MakeWriter("", LogFormat, level, 0);
    if (!c.ok()) return c.status();
    console = *c;
  }
  logger_.AddSink(*main);
  logger_.AddSink(*wf);
  if (console) logger_.AddSink(console);
  return Status::OK();
}

Status WorkerLog::OpenFiles(const std::string& program, Level level, const std::string& dir,
                            bool to_stdout, int backup_count) {
  auto main = MakeWriter(JoinPath(dir, program + ".log.wf"), kMainFormat, level, backup_count);
  if (!main.ok()) return main.status();
  auto access = MakeWriter(JoinPath(dir, program + ".log"), kAccessFormat, kInfo, backup_count);
  if (!access.ok()) return access.status();
  std::shared_ptr<TimeFileLogWriter> console;
  if (to_stdout) {
    auto c = MakeWriter("", kMainFormat, level, 0);
    if (!c.ok()) return c.status();
    console = *c;
  }
  logger_.AddSink(*main);
  // Access lines go to their own logger, so the console copy, attached to logger_ alone, does not
  // show them.
  access_.AddSink(*access);
  if (console) logger_.AddSink(console);
  return Status::OK();
}

AgentLog& AgentLogSetup() {
  static AgentLog* const setup = new AgentLog(AgentLogger());
  return *setup;
}

WorkerLog& WorkerLogSetup() {
  static WorkerLog* const setup = new WorkerLog(WorkerLogger(), AccessLogger());
  return *setup;
}

}  // namespace tarn::log
