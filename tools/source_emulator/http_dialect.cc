// The plain HTTP-URL dialect of source_emulator: every file under the root is
// an object at its path. GET and HEAD answer with Content-Length,
// Last-Modified and Content-Md5 and honour a single byte range; the
// behaviour switches of the run can be changed per request by a first path
// segment "~SWITCHES" or a query parameter "emu=SWITCHES" (see README.md).
//
// Threads: handlers run on the server's worker threads; the per-object
// failure counters are guarded by a lock.
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "dialect.h"

namespace source_emulator {
namespace {

constexpr size_t kChunk = 64 * 1024;

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

enum class RangeOutcome { kNone, kRange, kUnsatisfiable };

// A single "bytes=A-B", "bytes=A-" or "bytes=-N" against an object of `size`
// bytes. Several ranges or another unit count as no range (the whole object).
RangeOutcome ParseRange(const std::string& header, int64_t size, ByteRange* out) {
  const std::string prefix = "bytes=";
  if (header.compare(0, prefix.size(), prefix) != 0) return RangeOutcome::kNone;
  const std::string rangeSet = header.substr(prefix.size());
  if (rangeSet.find(',') != std::string::npos) return RangeOutcome::kNone;
  const size_t dash = rangeSet.find('-');
  if (dash == std::string::npos) return RangeOutcome::kUnsatisfiable;
  auto num = [](const std::string& s) -> std::optional<int64_t> {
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

// The value of the query parameter "emu", percent-decoded. Read from the raw
// target because switch values hold "=" themselves ("emu=status=503").
std::optional<std::string> EmuParam(const std::string& target) {
  const size_t q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view query(target);
  query.remove_prefix(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.substr(0, 4) == "emu=") {
      std::string out;
      const std::string_view v = piece.substr(4);
      for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '%' && i + 2 < v.size() && std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
          out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          out += v[i] == '+' ? ' ' : v[i];
        }
      }
      return out;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

void ErrorPage(httplib::Response& res, int status, const std::string& what) {
  res.status = status;
  res.set_content("<html><body><h1>" + std::to_string(status) + " " + what +
                      "</h1><p>source_emulator</p></body></html>\n",
                  "text/html");
}

// What the body of one answer sends.
struct BodyPlan {
  std::shared_ptr<OpenFile> file;
  int64_t start = 0;      // file offset of the first byte
  int64_t sendLimit = 0;  // bytes actually sent
  bool breakAtEnd = false;  // break the connection after sendLimit bytes
  int64_t rate = 0;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();

  // Sends the bytes from `sent` on, one chunk; false on a write failure or
  // when the plan breaks the connection here.
  bool SendChunk(int64_t sent, httplib::DataSink& sink) const {
    if (sent >= sendLimit) return false;
    if (rate > 0) {
      const auto due = began + std::chrono::microseconds(sent * 1000000 / rate);
      std::this_thread::sleep_until(due);
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(kChunk, sendLimit - sent));
    if (rate > 0) n = std::min<size_t>(n, static_cast<size_t>(std::max<int64_t>(1, rate / 20)));
    std::vector<char> buf(n);
    const long got = file->ReadAt(buf.data(), n, start + sent);
    if (got <= 0) return false;
    return sink.write(buf.data(), static_cast<size_t>(got));
  }
};

class HttpDialect : public Dialect {
 public:
  HttpDialect(const FileStore& store, const Switches& runSwitches)
      : store_(store), run_(runSwitches) {}

  void Register(httplib::Server& server) override {
    // HEAD is answered by the GET route, without a body.
    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Handle(req, res);
    });
  }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);
  bool TakeFailure(const std::string& path, long failFirst) {
    std::lock_guard lock(mu_);
    return ++requests_[path] <= failFirst;
  }

  const FileStore& store_;
  const Switches run_;
  std::mutex mu_;
  std::map<std::string, long> requests_;  // guarded by mu_
};

void HttpDialect::Handle(const httplib::Request& req, httplib::Response& res) {
  // The server library would cut ranges out of every answer by itself; this
  // dialect decides about ranges on its own (ignore-range must be able to
  // send the whole object). The request object is the server's own, not const.
  const_cast<httplib::Request&>(req).ranges.clear();

  Switches sw = run_;
  std::string path = req.path;
  std::string error;
  if (path.size() > 2 && path[0] == '/' && path[1] == '~') {
    const size_t slash = path.find('/', 1);
    const std::string list = path.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    path = slash == std::string::npos ? "/" : path.substr(slash);
    if (!ApplySwitchList(list, &sw, &error)) return ErrorPage(res, 400, error);
  }
  if (auto list = EmuParam(req.target); list && !ApplySwitchList(*list, &sw, &error)) {
    return ErrorPage(res, 400, error);
  }

  if (sw.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sw.delayMs));
  if (sw.status != 0) return ErrorPage(res, sw.status, "Emulated Status");
  if (sw.failFirst > 0 && TakeFailure(path, sw.failFirst)) {
    return ErrorPage(res, sw.faultStatus, "Emulated Failure");
  }

  FileFacts facts;
  switch (store_.Open(path, &facts)) {
    case FileStore::Lookup::kFound:
      break;
    case FileStore::Lookup::kNotFound:
      return ErrorPage(res, 404, "Not Found");
    case FileStore::Lookup::kForbidden:
      return ErrorPage(res, 403, "Forbidden");
  }

  BodyPlan plan;
  plan.file = facts.file;
  plan.rate = sw.rate;
  int64_t length = facts.size;
  res.status = 200;
  const std::string rangeHeader = req.get_header_value("Range");
  if (!sw.ignoreRange && !rangeHeader.empty()) {
    ByteRange r;
    switch (ParseRange(rangeHeader, facts.size, &r)) {
      case RangeOutcome::kNone:
        break;
      case RangeOutcome::kUnsatisfiable:
        res.set_header("Content-Range", "bytes */" + std::to_string(facts.size));
        return ErrorPage(res, 416, "Range Not Satisfiable");
      case RangeOutcome::kRange:
        res.status = 206;
        plan.start = r.start;
        length = r.length;
        res.set_header("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                            std::to_string(r.start + r.length - 1) + "/" +
                                            std::to_string(facts.size));
        break;
    }
  }
  res.set_header("Accept-Ranges", "bytes");
  if (!sw.noLastModified) res.set_header("Last-Modified", HttpDate(facts.mtime));
  // The digest describes the whole object, so it goes with whole answers only.
  if (!sw.noMd5 && res.status == 200) res.set_header("Content-Md5", store_.ContentMd5(facts));

  const std::string type = "application/octet-stream";
  if (sw.noLength) {
    plan.sendLimit = sw.dropAfter >= 0 ? std::min(sw.dropAfter, length) : length;
    plan.breakAtEnd = plan.sendLimit < length;
    res.set_chunked_content_provider(type, [plan](size_t offset, httplib::DataSink& sink) {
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
  const int64_t declared = std::max<int64_t>(0, length + sw.lengthDelta);
  plan.sendLimit = std::min(declared, length);
  if (sw.dropAfter >= 0) plan.sendLimit = std::min(plan.sendLimit, sw.dropAfter);
  plan.breakAtEnd = plan.sendLimit < declared;
  if (declared == 0) {
    res.set_content("", type);
    return;
  }
  res.set_content_provider(static_cast<size_t>(declared), type,
                           [plan](size_t offset, size_t, httplib::DataSink& sink) {
                             return plan.SendChunk(static_cast<int64_t>(offset), sink);
                           });
}

}  // namespace

std::unique_ptr<Dialect> NewHttpDialect(const FileStore& store, const Switches& runSwitches) {
  return std::make_unique<HttpDialect>(store, runSwitches);
}

}  // namespace source_emulator
