/*
 * Maps level names and tags, and passes each record from a logger to the sinks that want it.
 * Logger keeps its sinks in an immutable list behind a shared pointer: AddSink() replaces the list
 * under mu_, while Emit() reads it without that lock. The lowest sink threshold is kept beside the
 * list, so that calls no sink wants can stop before their message is formatted.
 */
#include "log/logger.h"

#include <algorithm>

#include "utils/strings.h"

namespace tarn::log {
namespace {

struct LevelName {
  const char* name;
  Level level;
};
// FINEST and FINE have no entry, so as configured names they count as unknown and LevelFromName()
// gives INFO.
constexpr LevelName kNames[] = {
    {"DEBUG", kDebug}, {"TRACE", kTrace},   {"INFO", kInfo},
    {"WARNING", kWarning}, {"ERROR", kError}, {"CRITICAL", kCritical},
};

std::string_view BaseNameOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Level LevelFromName(std::string_view name) {
  const std::string upper = ToUpper(name);
  for (const auto& n : kNames)
    if (upper == n.name) return n.level;
  return kInfo;
}

bool IsLevelName(std::string_view name) {
  const std::string upper = ToUpper(name);
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](const LevelName& n) { return upper == n.name; });
}

const char* LevelTag(Level level) {
  static const char* const kTags[] = {"FNST", "FINE", "DEBG", "TRAC",
                                      "INFO", "WARN", "EROR", "CRIT"};
  const int i = static_cast<int>(level);
  // A value outside 0 to 7, possible through a cast, must not index the table.
  return (i >= 0 && i < 8) ? kTags[i] : "INFO";
}

void Logger::AddSink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(mu_);
  // The list is copied and extended, not changed in place, because an Emit() on another thread may
  // be walking the old one.
  auto next = std::make_shared<std::vector<std::shared_ptr<Sink>>>(*std::atomic_load(&sinks_));
  next->push_back(std::move(sink));
  int min = kNoSink;
  for (const auto& s : *next) min = std::min(min, static_cast<int>(s->threshold()));
  std::atomic_store(&sinks_, std::shared_ptr<const std::vector<std::shared_ptr<Sink>>>(next));
  min_threshold_.store(min, std::memory_order_relaxed);
}

void Logger::Emit(Level level, const std::source_location& loc, std::string message) {
  Record rec;
  rec.level = level;
  rec.time = clock_->Now();
  rec.source = std::string(BaseNameOf(loc.file_name())) + ":" + std::to_string(loc.line());
  rec.message = std::move(message);
  // One snapshot serves the whole loop and keeps its sinks alive. Each threshold is tested again
  // because the minimum shows only that some sink wants the level: with sinks at INFO and WARNING,
  // an info record reaches just the first.
  const auto sinks = std::atomic_load(&sinks_);
  for (const auto& s : *sinks)
    if (level >= s->threshold()) s->Offer(rec);
}

Logger& AgentLogger() {
  static Logger* const logger = new Logger;  // never destroyed: threads may log during exit
  return *logger;
}

Logger& WorkerLogger() {
  static Logger* const logger = new Logger;  // never destroyed: threads may log during exit
  return *logger;
}

Logger& AccessLogger() {
  static Logger* const logger = new Logger;  // never destroyed: threads may log during exit
  return *logger;
}

void MemorySink::Offer(const Record& record) {
  std::lock_guard lock(mu_);
  records_.push_back(record);
}

std::vector<Record> MemorySink::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<std::string> MemorySink::Messages() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

}  // namespace tarn::log
