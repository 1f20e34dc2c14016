// A scripted HTTP transport for the client's unit tests: records what each
// attempt would have put on the wire and answers from a script.
#ifndef TARN_TESTS_ZIV_SDK_FAKE_TRANSPORT_H_
#define TARN_TESTS_ZIV_SDK_FAKE_TRANSPORT_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ziv_sdk/http/http.h"
#include "ziv_sdk/ziv/request.h"

namespace tarn::ziv::testing {

struct Sent {
  std::string method;
  std::string url;  // protocol://host + uri
  std::string uri;
  std::string query;
  std::map<std::string, std::string> headers;
  std::string body;
  int64_t length = 0;
};

inline http::HttpResponse Answer(int code, std::string status, std::string body = "",
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::HttpResponse r;
  r.statusCode = code;
  r.status = std::move(status);
  r.headers = std::move(headers);
  r.body = std::make_shared<MemoryBody>(std::move(body));
  return r;
}

class FakeTransport : public http::HttpTransport {
 public:
  // attempt counts every Execute call from 0. A script may read only part of
  // the body (cut > 0) and fail, like a connection reset mid-upload.
  using Script = std::function<Result<http::HttpResponse>(const Sent& sent, int attempt)>;
  explicit FakeTransport(Script script = nullptr) : script_(std::move(script)) {}

  void SetScript(Script s) { script_ = std::move(s); }
  // Bytes of the body read on the given attempt before it fails (0 = all).
  void CutBodyOnAttempt(int attempt, size_t bytes) { cuts_[attempt] = bytes; }

  Result<http::HttpResponse> Execute(const ZivRequest& r) override {
    Sent s;
    s.method = r.Method();
    s.uri = r.Uri();
    s.url = r.Protocol() + "://" + r.Host() + r.Uri();
    s.query = r.QueryString();
    s.headers = r.Headers();
    s.length = r.Length();
    int attempt = static_cast<int>(sent.size());
    if (r.BodyStream() && r.Length() != 0) {
      size_t limit = r.Length() > 0 ? static_cast<size_t>(r.Length()) : SIZE_MAX;
      auto cut = cuts_.find(attempt);
      if (cut != cuts_.end()) limit = std::min(limit, cut->second);
      char buf[4096];
      while (s.body.size() < limit) {
        Result<size_t> n = r.BodyStream()->Read(buf, std::min(sizeof(buf), limit - s.body.size()));
        if (!n.ok() || *n == 0) break;
        s.body.append(buf, *n);
      }
      if (cut != cuts_.end()) {
        sent.push_back(s);
        return Status::Error("write tcp: connection reset by peer");
      }
    }
    sent.push_back(s);
    if (!script_) return Answer(200, "200 OK");
    return script_(sent.back(), attempt);
  }

  std::vector<Sent> sent;

 private:
  Script script_;
  std::map<int, size_t> cuts_;
};

// A stream that is not in memory: hands out its bytes in small chunks.
class ChunkStream : public ReadCloser {
 public:
  explicit ChunkStream(std::string data, size_t chunk = 7)
      : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (failAt_ >= 0 && pos_ >= static_cast<size_t>(failAt_)) return Status::Error("boom");
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  void Close() override { ++closes; }
  void FailAt(long pos) { failAt_ = pos; }
  size_t position() const { return pos_; }
  int closes = 0;

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
  long failAt_ = -1;
};

}  // namespace tarn::ziv::testing

#endif  // TARN_TESTS_ZIV_SDK_FAKE_TRANSPORT_H_
