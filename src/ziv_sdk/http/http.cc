// The request pipeline's transport on the process's libcurl foundation, with
// one process-wide pool of kept-alive connections.
#include "ziv_sdk/http/http.h"

#include <cctype>
#include <mutex>
#include <optional>

#include "net/http_client.h"

#include "utils/fmt.h"
#include "utils/strings.h"
#include "ziv_sdk/util/util.h"

namespace tarn::ziv::http {

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string InvalidHeaderError(const std::map<std::string, std::string>& headers) {
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  for (const auto& [name, value] : headers) {
    bool nameOk = !name.empty();
    for (unsigned char c : name) {
      if (!(std::isalnum(c) || kTokenExtra.find(static_cast<char>(c)) != std::string_view::npos)) {
        nameOk = false;
      }
    }
    if (!nameOk) return Sprintf("invalid header field name %q", name);
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Sprintf("invalid header field value for %q", name);
    }
  }
  return "";
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::map<std::string, std::string> HttpResponse::Headers() const {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : headers) out.emplace(CanonicalHeaderKey(k), v);
  return out;
}

namespace {

// Path escaping of the request line: unreserved characters, "/" and the
// sub-delimiters that may stand in a path are kept, every other byte is %XX.
std::string EscapePath(std::string_view path) {
  return PercentEncode(path, "-_.~/$&+,:;=@");
}

// The length of a closed "bytes=first-last" range; 0 for any other value.
int64_t ClosedRangeLength(std::string_view range) {
  if (!StartsWith(range, "bytes=")) return 0;
  range.remove_prefix(6);
  size_t dash = range.find('-');
  if (dash == std::string_view::npos || range.find(',') != std::string_view::npos) return 0;
  std::optional<int64_t> first = ParseInt64(range.substr(0, dash));
  std::optional<int64_t> last = ParseInt64(range.substr(dash + 1));
  if (!first || !last || *first < 0 || *last < *first) return 0;
  return *last - *first + 1;
}

net::ClientOptions NetOptions(const HttpClientOptions& o) {
  net::ClientOptions n;
  n.connectTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(o.dialTimeout);
  n.lowSpeedTime = o.ioStallTimeout;
  n.lowSpeedBytes = 1;
  n.responseHeaderTimeout = o.responseHeaderTimeout;
  n.maxIdlePerHost = o.maxIdleConnections;
  n.maxIdle = o.maxIdleConnections;
  return n;
}

class NetHttpClient : public HttpTransport {
 public:
  explicit NetHttpClient(const HttpClientOptions& options)
      : options_(options), client_(NetOptions(options)) {}

  Result<HttpResponse> Execute(const ZivRequest& req) override {
    return Send(req, !options_.redirectDisabled);
  }
  Result<HttpResponse> Send(const ZivRequest& req, bool followRedirects);

  void CloseIdle() { client_.CloseIdle(); }

 private:
  const HttpClientOptions options_;
  net::Client client_;
  std::mutex mu_;
  std::string proxy_;  // guarded by mu_; the last proxy a request named
};

Result<HttpResponse> NetHttpClient::Send(const ZivRequest& req, bool followRedirects) {
  if (std::string bad = InvalidHeaderError(req.Headers()); !bad.empty()) {
    return Status::Error(bad);
  }
  net::Request nr;
  nr.method = req.Method();
  nr.url = req.Protocol() + "://" + req.Host() + EscapePath(req.Uri());
  std::string query = req.QueryString();
  if (!query.empty()) nr.url += "?" + query;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!req.ProxyUrl().empty()) proxy_ = req.ProxyUrl();  // for this and all later requests
    nr.proxy = proxy_;
  }
  nr.headers.assign(req.Headers().begin(), req.Headers().end());
  nr.followRedirects = followRedirects;
  nr.timeout = std::chrono::seconds(req.Timeout() > 0 ? req.Timeout() : 0);
  // Every answer is read whole into memory, so each has a bound: the
  // caller's, else a closed range's length, else the client's default.
  nr.bodyLimit = req.BodyLimit() > 0 ? req.BodyLimit() : ClosedRangeLength(req.Header("Range"));
  if (nr.bodyLimit <= 0) nr.bodyLimit = options_.maxBodyBytes;

  const bool sendsBody = req.Length() != 0 && req.BodyStream() != nullptr;
  ReadCloser* stream = sendsBody ? req.BodyStream().get() : nullptr;
  auto* mem = dynamic_cast<BytesReader*>(stream);
  size_t seekBase = 0;
  if (nr.method == "HEAD") {
    // No body either way.
  } else if (mem != nullptr && req.Length() > 0 &&
             mem->Remaining() >= static_cast<size_t>(req.Length())) {
    // An in-memory body of known length is sent straight from its buffer.
    nr.body = mem->Unread().substr(0, static_cast<size_t>(req.Length()));
    mem->Seek(mem->position() + static_cast<size_t>(req.Length()));  // consumed, as a read would
  } else if (stream != nullptr) {
    nr.uploadLength = req.Length() > 0 ? req.Length() : -1;
    nr.upload = [stream](char* buf, size_t n) { return stream->Read(buf, n); };
    if (mem != nullptr) {
      seekBase = mem->position();
      nr.uploadSeek = [mem, seekBase](int64_t offset) {
        mem->Seek(seekBase + static_cast<size_t>(offset));
        return true;
      };
    }
  }

  Result<net::Response> r = client_.Do(nr);
  if (!r.ok()) {
    CloseIdle();
    return r.status();
  }
  HttpResponse resp;
  resp.statusCode = r->status;
  resp.status = std::move(r->statusLine);
  resp.headers = r->headers.items();
  resp.body = std::make_shared<MemoryBody>(std::move(r->body));
  resp.elapsed = r->timeToHeaders;
  if (resp.statusCode >= 400 && (nr.method == "PUT" || nr.method == "POST")) CloseIdle();
  return resp;
}

// The process-wide client with a redirect policy of its own.
class RedirectPolicyView : public HttpTransport {
 public:
  RedirectPolicyView(NetHttpClient* client, bool follow) : client_(client), follow_(follow) {}
  Result<HttpResponse> Execute(const ZivRequest& req) override {
    return client_->Send(req, follow_);
  }

 private:
  NetHttpClient* const client_;
  const bool follow_;
};

std::once_flag g_once;
NetHttpClient* g_client = nullptr;

}  // namespace

bool InitClient(const HttpClientOptions& options) {
  bool created = false;
  std::call_once(g_once, [&] {
    net::GlobalInit();
    g_client = new NetHttpClient(options);  // lives until the process ends
    created = true;
  });
  return created;
}

HttpTransport& DefaultHttpClient() {
  InitClient(HttpClientOptions{});
  return *g_client;
}

HttpTransport& DefaultHttpClient(bool redirectDisabled) {
  InitClient(HttpClientOptions{});
  static RedirectPolicyView following(g_client, true);
  static RedirectPolicyView notFollowing(g_client, false);
  return redirectDisabled ? static_cast<HttpTransport&>(notFollowing) : following;
}

void CloseIdleConnections() {
  InitClient(HttpClientOptions{});
  g_client->CloseIdle();
}

}  // namespace tarn::ziv::http
