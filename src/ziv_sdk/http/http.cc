// libcurl transport with one process-wide pool of kept-alive connections.
#include "ziv_sdk/http/http.h"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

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

using SteadyClock = std::chrono::steady_clock;

// DNS answers and TLS sessions shared by every handle of the pool.
class Share {
 public:
  Share() : sh_(curl_share_init()) {
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(sh_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return sh_; }

 private:
  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* u) {
    static_cast<Share*>(u)->mu_[d].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* u) { static_cast<Share*>(u)->mu_[d].unlock(); }

  CURLSH* sh_;
  std::mutex mu_[CURL_LOCK_DATA_LAST];
};

// Per-transfer state handed to the callbacks.
struct Transfer {
  ReadCloser* body = nullptr;
  BytesReader* seekable = nullptr;
  size_t seekBase = 0;
  int64_t length = 0;
  int64_t sent = 0;
  std::string bodyError;
  HttpResponse response;
  std::string data;
  bool finalHeaders = false;
  bool requestSent = false;
  SteadyClock::time_point sentAt;
  bool headerTimedOut = false;
  bool bodyInPlace = false;
  std::chrono::milliseconds headerTimeout{0};
  CURL* handle = nullptr;
};

size_t ReadCb(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  if (t->body == nullptr) return 0;
  size_t want = size * nitems;
  if (t->length > 0) want = static_cast<size_t>(std::min<int64_t>(want, t->length - t->sent));
  if (want == 0) return 0;
  Result<size_t> r = t->body->Read(buf, want);
  if (!r.ok()) {
    t->bodyError = r.status().message();
    return CURL_READFUNC_ABORT;
  }
  if (*r == 0) {
    if (t->length > 0) {
      // Never leave the peer waiting for bytes that will not come.
      t->bodyError = "unexpected EOF";
      return CURL_READFUNC_ABORT;
    }
    if (!t->requestSent) {
      t->requestSent = true;
      t->sentAt = SteadyClock::now();
    }
    return 0;
  }
  t->sent += static_cast<int64_t>(*r);
  if (t->length > 0 && t->sent >= t->length && !t->requestSent) {
    t->requestSent = true;
    t->sentAt = SteadyClock::now();
  }
  return *r;
}

int SeekCb(void* userdata, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userdata);
  if (t->seekable == nullptr || origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  t->seekable->Seek(t->seekBase + static_cast<size_t>(offset));
  t->sent = static_cast<int64_t>(offset);
  t->requestSent = false;
  return CURL_SEEKFUNC_OK;
}

size_t HeaderCb(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nitems;
  std::string_view line(buf, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (StartsWith(line, "HTTP/")) {
    // A new response (interim, redirect or final) starts over.
    t->response.headers.clear();
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : TrimSpace(line.substr(sp + 1));
    t->response.status = std::string(rest);
    int code = 0;
    if (rest.size() >= 3) {
      std::optional<int64_t> c = ParseInt64(rest.substr(0, 3));
      if (c) code = static_cast<int>(*c);
    }
    if (code >= 200) t->finalHeaders = true;
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                     std::string(TrimSpace(line.substr(colon + 1))));
  }
  return n;
}

size_t WriteCb(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  t->data.append(ptr, size * nmemb);
  return size * nmemb;
}

int ProgressCb(void* userdata, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(userdata);
  if (t->finalHeaders) return 0;
  if (!t->requestSent && t->bodyInPlace && ultotal > 0 && ulnow >= ultotal) {
    t->requestSent = true;
    t->sentAt = SteadyClock::now();
  }
  if (!t->requestSent && t->body == nullptr && !t->bodyInPlace) {
    curl_off_t pre = 0;
    curl_easy_getinfo(t->handle, CURLINFO_PRETRANSFER_TIME_T, &pre);
    if (pre > 0) {
      t->requestSent = true;
      t->sentAt = SteadyClock::now();
    }
  }
  if (t->requestSent && SteadyClock::now() - t->sentAt > t->headerTimeout) {
    t->headerTimedOut = true;
    return 1;  // abort
  }
  return 0;
}

// Path escaping of the request line: unreserved characters, "/" and the
// sub-delimiters that may stand in a path are kept, every other byte is %XX.
std::string EscapePath(std::string_view path) {
  return PercentEncode(path, "-_.~/$&+,:;=@");
}

class CurlHttpClient : public HttpTransport {
 public:
  explicit CurlHttpClient(const HttpClientOptions& options)
      : options_(options) {}

  ~CurlHttpClient() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  Result<HttpResponse> Execute(const ZivRequest& req) override;

  // Closes the connections of every idle handle; transfers in flight keep
  // theirs and bring them back to the pool when they end.
  void CloseIdle() {
    std::vector<CURL*> idle;
    {
      std::lock_guard<std::mutex> lock(mu_);
      idle.swap(idle_);
    }
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

 private:
  CURL* TakeHandle() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  // Handles keep their options and buffers between requests: Execute sets
  // every option it relies on each time, so nothing of one request leaks
  // into the next, and large buffers are not freed and allocated again.
  void ReturnHandle(CURL* h) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < static_cast<size_t>(options_.maxIdleConnections)) {
      idle_.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  const HttpClientOptions options_;
  std::mutex mu_;
  Share share_;
  std::vector<CURL*> idle_;  // most recently used last
  std::string proxy_;
};

Result<HttpResponse> CurlHttpClient::Execute(const ZivRequest& req) {
  if (std::string bad = InvalidHeaderError(req.Headers()); !bad.empty()) {
    return Status::Error(bad);
  }
  std::string url = req.Protocol() + "://" + req.Host() + EscapePath(req.Uri());
  std::string query = req.QueryString();
  if (!query.empty()) url += "?" + query;

  std::string proxy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!req.ProxyUrl().empty()) proxy_ = req.ProxyUrl();  // for this and all later requests
    proxy = proxy_;
  }

  CURL* h = TakeHandle();
  if (h == nullptr) return Status::Error("curl_easy_init failed");
  Transfer t;
  t.handle = h;
  t.headerTimeout = options_.responseHeaderTimeout;
  t.length = req.Length();

  curl_slist* headers = nullptr;
  bool hasExpect = false;
  for (const auto& [name, value] : req.Headers()) {
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
    if (EqualFold(name, "Expect")) hasExpect = true;
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  if (!hasExpect) headers = curl_slist_append(headers, "Expect:");
  if (req.Header("Content-Type").empty()) headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Accept:");

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_SHARE, share_.get());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // A handle keeps the connection it used; a few, for the odd second host.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 4L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(options_.dialTimeout).count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.ioStallTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" = direct, environment ignored
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.redirectDisabled ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HeaderCb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteCb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &ProgressCb);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);

  const std::string& method = req.Method();
  bool sendsBody = req.Length() != 0 && req.BodyStream() != nullptr;
  // Back to a plain GET without body before choosing the method.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadCb);  // never a stale transfer
  curl_easy_setopt(h, CURLOPT_READDATA, &t);
  curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &SeekCb);
  curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(req.Timeout() > 0 ? req.Timeout() : 0));
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (auto* mem = sendsBody && req.Length() > 0
                             ? dynamic_cast<BytesReader*>(req.BodyStream().get())
                             : nullptr;
             mem != nullptr && mem->Remaining() >= static_cast<size_t>(req.Length())) {
    // An in-memory body of known length is sent straight from its buffer:
    // no copy into libcurl's upload buffer, headers and body in one write.
    t.bodyInPlace = true;
    t.length = req.Length();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Length()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, mem->Unread().data());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    mem->Seek(mem->position() + static_cast<size_t>(req.Length()));  // consumed, as a read would
  } else if (sendsBody || method == "PUT" || method == "POST") {
    // Length 0: "Content-Length: 0" and no body bytes, even with a stream.
    if (sendsBody) {
      t.body = req.BodyStream().get();
      t.seekable = dynamic_cast<BytesReader*>(t.body);
      if (t.seekable != nullptr) t.seekBase = t.seekable->position();
    }
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_off_t size = sendsBody ? (req.Length() > 0 ? req.Length() : -1) : 0;
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, size);  // -1: chunked
    if (method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_off_t startTransfer = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &startTransfer);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  ReturnHandle(h);

  if (rc != CURLE_OK) {
    std::string why;
    if (t.headerTimedOut)
      why = "timeout awaiting response headers";
    else if (!t.bodyError.empty())
      why = "reading request body: " + t.bodyError;
    else
      why = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!why.empty() && why.back() == '\n') why.pop_back();
    CloseIdle();
    return Status::Error(Sprintf("%s %q: %s", method, url, why));
  }
  HttpResponse resp = std::move(t.response);
  resp.statusCode = static_cast<int>(status);
  resp.body = std::make_shared<MemoryBody>(std::move(t.data));
  resp.elapsed = std::chrono::microseconds(startTransfer);
  if (resp.statusCode >= 400 && (method == "PUT" || method == "POST")) CloseIdle();
  return resp;
}

std::once_flag g_once;
CurlHttpClient* g_client = nullptr;

}  // namespace

bool InitClient(const HttpClientOptions& options) {
  bool created = false;
  std::call_once(g_once, [&] {
    curl_global_init(CURL_GLOBAL_ALL);
    g_client = new CurlHttpClient(options);  // lives until the process ends
    created = true;
  });
  return created;
}

HttpTransport& DefaultHttpClient() {
  InitClient(HttpClientOptions{});
  return *g_client;
}

void CloseIdleConnections() {
  InitClient(HttpClientOptions{});
  g_client->CloseIdle();
}

}  // namespace tarn::ziv::http
