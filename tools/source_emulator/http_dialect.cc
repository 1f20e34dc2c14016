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
#include <optional>
#include <thread>

#include "dialect.h"
#include "serving.h"

namespace source_emulator {
namespace {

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

void ErrorPage(httplib::Response& res, int status, const std::string& what, const Switches& sw) {
  res.status = status;
  std::string page = "<html><body><h1>" + std::to_string(status) + " " + what +
                     "</h1><p>source_emulator</p></body></html>\n";
  PadErrorBody(&page, page.find("</p>"), sw);
  res.set_content(page, "text/html");
}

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

  const FileStore& store_;
  const Switches run_;
  ObjectHistory history_;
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
    if (!ApplySwitchList(list, &sw, &error)) return ErrorPage(res, 400, error, sw);
  }
  if (auto list = EmuParam(req.target); list && !ApplySwitchList(*list, &sw, &error)) {
    return ErrorPage(res, 400, error, sw);
  }

  if (sw.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sw.delayMs));
  if (sw.status != 0) return ErrorPage(res, sw.status, "Emulated Status", sw);
  const long count = sw.failFirst > 0 || sw.changeAfter >= 0 ? history_.Count(path) : 0;
  if (sw.failFirst > 0 && count <= sw.failFirst) return ErrorPage(res, sw.faultStatus, "Emulated Failure", sw);
  if (sw.redirect != 0) {
    res.status = sw.redirect;
    res.set_header("Location", "http://127.0.0.2:" + std::to_string(req.local_port) + req.target);
    return;
  }

  FileFacts facts;
  switch (store_.Open(path, &facts)) {
    case FileStore::Lookup::kFound:
      break;
    case FileStore::Lookup::kNotFound:
      return ErrorPage(res, 404, "Not Found", sw);
    case FileStore::Lookup::kForbidden:
      return ErrorPage(res, 403, "Forbidden", sw);
  }
  const bool replaced = sw.changeAfter >= 0 && count > sw.changeAfter;

  int64_t start = 0;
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
        return ErrorPage(res, 416, "Range Not Satisfiable", sw);
      case RangeOutcome::kRange:
        res.status = 206;
        start = r.start;
        length = r.length;
        res.set_header("Content-Range", ContentRangeValue(r, facts.size, sw.wrongContentRange));
        break;
    }
  }
  res.set_header("Accept-Ranges", "bytes");
  if (!sw.noLastModified) {
    res.set_header("Last-Modified",
                   HttpDate(replaced ? history_.ReplacedAt(path, facts.mtime) : facts.mtime));
  }
  // The digest describes the whole object, so it goes with whole answers only.
  if (!sw.noMd5 && res.status == 200) {
    res.set_header("Content-Md5", store_.ContentMd5(facts, replaced));
  }
  SetObjectBody(res, facts.file, start, length, replaced, sw, "application/octet-stream");
}

}  // namespace

std::unique_ptr<Dialect> NewHttpDialect(const FileStore& store, const Switches& runSwitches) {
  return std::make_unique<HttpDialect>(store, runSwitches);
}

}  // namespace source_emulator
