// Shared answering steps of source_emulator's dialects (see serving.h).
#include "serving.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace source_emulator {
namespace {

// Holds the steps the dialects share: reading a Range header, writing Content-Range, sending an
// object's bytes, lengthening error bodies and keeping a history per object. SetObjectBody works
// out a BodyPlan from the switches and gives a copy to the HTTP library, which calls back with the
// offset reached until the body is complete or the callback returns false. A false return ends the
// transfer early, which is how cut-off bodies are made. ObjectHistory takes its own lock, so
// requests can share it.
constexpr size_t kChunk = 64 * 1024;

// What the body of one answer sends.
struct BodyPlan {
  std::shared_ptr<OpenFile> file;
  int64_t start = 0;      // file offset of the first byte
  int64_t sendLimit = 0;  // bytes actually sent
  bool breakAtEnd = false;  // break the connection after sendLimit bytes
  bool replaced = false;  // send the replaced object's bytes
  int64_t rate = 0;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();

  // Sends the bytes from `sent` on, one chunk; false on a write failure or
  // when the plan breaks the connection here.
  bool SendChunk(int64_t sent, httplib::DataSink& sink) const {
    if (sent >= sendLimit) return false;
    if (rate > 0) {
      // Pacing follows the total sent since began, so time lost in a slow write is made up later.
      // At rate 1000000, byte 500000 is due after 0.5 s.
      const auto due = began + std::chrono::microseconds(sent * 1000000 / rate);
      std::this_thread::sleep_until(due);
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(kChunk, sendLimit - sent));
    // Caps a chunk at about 50 ms of data, 5000 bytes at rate 100000, so the flow stays even. The
    // floor of 1 keeps a rate below 20 from giving an empty chunk.
    if (rate > 0) n = std::min<size_t>(n, static_cast<size_t>(std::max<int64_t>(1, rate / 20)));
    std::vector<char> buf(n);
    const long got = file->ReadAt(buf.data(), n, start + sent);
    if (got <= 0) return false;
    if (replaced) ReplaceBytes(buf.data(), static_cast<size_t>(got));
    return sink.write(buf.data(), static_cast<size_t>(got));
  }
};

}  // namespace

// Another unit or a list of ranges counts as no range, while a malformed single range is
// unsatisfiable. *out is written only for kRange. For size 50, bytes=10-99 is cut to start 10 and
// length 40.
RangeOutcome ParseRange(const std::string& header, int64_t size, ByteRange* out) {
  const std::string prefix = "bytes=";
  if (header.compare(0, prefix.size(), prefix) != 0) return RangeOutcome::kNone;
  const std::string rangeSet = header.substr(prefix.size());
  if (rangeSet.find(',') != std::string::npos) return RangeOutcome::kNone;
  const size_t dash = rangeSet.find('-');
  if (dash == std::string::npos) return RangeOutcome::kUnsatisfiable;
  auto num = [](const std::string& s) -> std::optional<int64_t> {
    // At most 18 digits keep v below 10^18, which fits int64_t without overflow.
    if (s.empty() || s.size() > 18) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  const std::string a = rangeSet.substr(0, dash);
  const std::string b = rangeSet.substr(dash + 1);
  // An empty first part asks for the last bytes: bytes=-20 of 50 gives start 30 and length 20, and
  // a count above size gives the whole object.
  if (a.empty()) {
    auto n = num(b);
    if (!n || *n == 0 || size == 0) return RangeOutcome::kUnsatisfiable;
    out->length = std::min(*n, size);
    out->start = size - out->length;
    return RangeOutcome::kRange;
  }
  auto first = num(a);
  if (!first || *first >= size) return RangeOutcome::kUnsatisfiable;
  int64_t last = size - 1;
  if (!b.empty()) {
    auto l = num(b);
    if (!l || *l < *first) return RangeOutcome::kUnsatisfiable;
    last = std::min(*l, size - 1);
  }
  out->start = *first;
  out->length = last - *first + 1;
  return RangeOutcome::kRange;
}

std::string ContentRangeValue(const ByteRange& r, int64_t size, bool wrong) {
  int64_t start = r.start;
  int64_t total = size;
  if (wrong) {
    // Each branch makes the header disagree with the bytes sent. Of 100 bytes, 0-9 becomes
    // 1-10/100, 90-99 becomes 89-98/100, and the full 0-99 keeps its range but claims a total of
    // 101.
    if (r.start + r.length < size) {
      start += 1;
    } else if (r.start > 0) {
      start -= 1;
    } else {
      total += 1;
    }
  }
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + r.length - 1) + "/" +
         std::to_string(total);
}

void SetObjectBody(httplib::Response& res, const std::shared_ptr<OpenFile>& file, int64_t start,
                   int64_t length, bool replaced, const Switches& sw, const std::string& contentType) {
  BodyPlan plan;
  plan.file = file;
  plan.start = start;
  plan.replaced = replaced;
  plan.rate = sw.rate;
  if (sw.noLength) {
    plan.sendLimit = sw.dropAfter >= 0 ? std::min(sw.dropAfter, length) : length;
    // Without a declared length the ending carries the difference: a complete body calls done(),
    // which sends the closing chunk, and a shortened one returns false, so the client sees an
    // unfinished stream.
    plan.breakAtEnd = plan.sendLimit < length;
    res.set_chunked_content_provider(contentType, [plan](size_t offset, httplib::DataSink& sink) {
      const auto sent = static_cast<int64_t>(offset);
      if (sent >= plan.sendLimit) {
        if (plan.breakAtEnd) return false;
        sink.done();
        return true;
      }
      return plan.SendChunk(sent, sink);
    });
    return;
  }
  // For length 100, a lengthDelta of 20 declares 120, sends 100 and then breaks off; a lengthDelta
  // of -10 declares and sends 90.
  const int64_t declared = std::max<int64_t>(0, length + sw.lengthDelta);
  plan.sendLimit = std::min(declared, length);
  if (sw.dropAfter >= 0) plan.sendLimit = std::min(plan.sendLimit, sw.dropAfter);
  plan.breakAtEnd = plan.sendLimit < declared;
  if (declared == 0) {
    res.set_content("", contentType);
    return;
  }
  res.set_content_provider(static_cast<size_t>(declared), contentType,
                           [plan](size_t offset, size_t, httplib::DataSink& sink) {
                             return plan.SendChunk(static_cast<int64_t>(offset), sink);
                           });
}

void PadErrorBody(std::string* body, size_t at, const Switches& sw) {
  // A body already as long as asked is left alone; a shorter one grows to exactly errorBodyBytes.
  if (sw.errorBodyBytes <= static_cast<int64_t>(body->size())) return;
  const size_t fill = static_cast<size_t>(sw.errorBodyBytes) - body->size();
  std::string filler;
  filler.reserve(fill);
  static const char kText[] = " The emulated store adds this text to make its error answer long.";
  while (filler.size() < fill) filler += kText;
  filler.resize(fill);
  body->insert(std::min(at, body->size()), filler);
}

long ObjectHistory::Count(const std::string& object) {
  std::lock_guard lock(mu_);
  return ++requests_[object];
}

std::time_t ObjectHistory::ReplacedAt(const std::string& object, std::time_t mtime) {
  std::lock_guard lock(mu_);
  auto [it, added] = replacedAt_.emplace(object, 0);
  // Fixed by the first call and kept for later ones, so answers agree. It is at least one second
  // after mtime, so the change shows in whole-second dates even for a file written just now.
  if (added) it->second = std::max(std::time(nullptr), mtime + 1);
  return it->second;
}

}  // namespace source_emulator
