// libcurl exchanges over a pool of easy handles keyed by the origin whose
// connection each one keeps alive.
#include "net/http_client.h"

#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>

#include "utils/fmt.h"
#include "utils/metrics.h"
#include "utils/strings.h"
#include "utils/url.h"

namespace tarn::net {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::once_flag g_globalInit;

std::string_view StripLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

bool IsTokenChar(unsigned char c) {
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  return std::isalnum(c) != 0 || kTokenExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

// The part of a URL that names the connection: scheme://host:port, lower
// case, without user information.
std::string Origin(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string out(url.substr(0, start));
  out.append(authority);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The user information of a URL ("user:password" of
// "scheme://user:password@host/..."); empty when there is none.
std::string_view UserInfo(std::string_view url) {
  size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  return at == std::string_view::npos ? std::string_view() : authority.substr(0, at);
}

// Header names whose values authorise a request.
bool IsCredentialHeader(std::string_view name) {
  const std::string lower = ToLower(name);
  if (lower == "authorization" || lower == "proxy-authorization" || lower == "cookie") return true;
  for (std::string_view word : {"token", "signature", "secret", "credential"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Every text of a request that may be a credential: the query and each of
// its values, the user information of the URL and of the proxy with their
// passwords, and the values of authorising headers, also percent-decoded.
std::vector<std::string> CredentialsOf(const Request& req, std::string_view proxy) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view s) {
    // Texts this short are words of any message, not secrets worth the name.
    if (s.size() < 4) return;
    out.emplace_back(s);
    if (Result<std::string> decoded = PercentDecode(s); decoded.ok() && *decoded != s) {
      out.push_back(std::move(decoded).value());
    }
  };
  std::string_view url = req.url;
  if (size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  if (size_t q = url.find('?'); q != std::string_view::npos) {
    std::string_view query = url.substr(q + 1);
    add(query);
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view item = query.substr(0, amp);
      size_t eq = item.find('=');
      add(eq == std::string_view::npos ? item : item.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  for (std::string_view info : {UserInfo(req.url), UserInfo(proxy)}) {
    add(info);
    if (size_t colon = info.find(':'); colon != std::string_view::npos) {
      add(info.substr(colon + 1));
    }
  }
  for (const auto& [name, value] : req.headers) {
    if (IsCredentialHeader(name)) add(value);
  }
  // The longest first, so a text is masked whole before any part of it.
  std::sort(out.begin(), out.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

// text with every credential of the request replaced by "***".
std::string MaskCredentials(std::string_view text, const Request& req, std::string_view proxy) {
  std::string out(text);
  for (const std::string& secret : CredentialsOf(req, proxy)) {
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3)) {
      out.replace(at, secret.size(), "***");
    }
  }
  return out;
}

// DNS answers and TLS sessions shared by every handle of one client.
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

// State of one exchange, handed to the callbacks. Callbacks never throw:
// each catches everything and records it in `error`.
struct Transfer {
  const Request* request = nullptr;
  CURL* handle = nullptr;
  bool head = false;

  // Response being received (interim answers and redirects start over).
  Response response;
  int status = 0;
  int64_t received = 0;  // body bytes of the current response
  bool errorBodyCut = false;
  bool stoppedAtHeaders = false;

  // Request body.
  int64_t sent = 0;
  bool bodyInPlace = false;
  int64_t inPlaceLength = 0;

  // Response-header limit.
  std::chrono::milliseconds headerTimeout{0};
  bool requestSent = false;
  bool finalHeaders = false;
  SteadyClock::time_point sentAt;

  std::string error;  // why the transfer was broken off by us

  void MarkSent() {
    if (!requestSent) {
      requestSent = true;
      sentAt = SteadyClock::now();
    }
  }
};

// Records the exception being handled as the transfer's error. Called only
// inside a catch block; throws nothing itself.
void RecordException(Transfer* t) noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      t->error = std::string("internal error: ") + e.what();
    }
  } catch (...) {
    try {
      t->error = "internal error";
    } catch (...) {
      // Out of memory: libcurl's own text stands.
    }
  }
}

size_t HeaderCb(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * nitems;
  try {
    std::string_view line(buf, n);
    int code = t->response.headers.ParseLine(line, &t->response.statusLine);
    if (code != 0) {
      t->status = code;
      t->received = 0;
      t->errorBodyCut = false;
      t->response.body.clear();
      return n;
    }
    if (!StripLineEnd(line).empty() || t->status < 200) return n;
    const Request& req = *t->request;
    if (req.followRedirects && t->status >= 300 && t->status <= 399 &&
        t->response.headers.Has("Location")) {
      return n;  // followed: the next answer is the one that counts
    }
    // End of the final response's headers.
    t->finalHeaders = true;
    std::optional<int64_t> declared = ParseInt64(TrimSpace(t->response.headers.Get("Content-Length")));
    t->response.status = t->status;
    t->response.declaredLength = declared && *declared >= 0 ? *declared : -1;
    if (req.onHeaders) {
      if (Status s = req.onHeaders(t->response); !s.ok()) {
        t->error = s.message();
        return 0;
      }
    }
    if (req.headersOnly || (req.readBody && !req.readBody(t->response))) {
      t->stoppedAtHeaders = true;
      return 0;
    }
    // Refuse a declared 2xx body past the limit before a byte of it is read.
    if (!t->head && declared && t->status >= 200 && t->status <= 299) {
      if (*declared > req.bodyLimit) {
        t->error = Sprintf("response body of %d bytes exceeds the limit of %d bytes", *declared,
                           req.bodyLimit);
        return 0;
      }
      if (!req.sink) t->response.body.reserve(static_cast<size_t>(*declared));
    }
    return n;
  } catch (...) {
    RecordException(t);
    return 0;
  }
}

size_t WriteCb(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * nmemb;
  try {
    const Request& req = *t->request;
    std::string_view chunk(ptr, n);
    if (t->status >= 200 && t->status <= 299) {
      if (t->received + static_cast<int64_t>(n) > req.bodyLimit) {
        t->error = Sprintf("response body exceeds the limit of %d bytes", req.bodyLimit);
        return 0;
      }
      t->received += static_cast<int64_t>(n);
      if (req.sink) {
        Status s = req.sink(chunk);
        if (!s.ok()) {
          t->error = s.message();
          return 0;
        }
        return n;
      }
      t->response.body.append(chunk);
      return n;
    }
    // An error body (or the body of an unfollowed redirect): its first bytes
    // are kept, the rest is not read.
    int64_t room = kErrorBodyLimit - t->received;
    if (static_cast<int64_t>(n) > room) {
      t->response.body.append(chunk.substr(0, static_cast<size_t>(std::max<int64_t>(room, 0))));
      t->received = kErrorBodyLimit;
      t->errorBodyCut = true;
      return 0;
    }
    t->received += static_cast<int64_t>(n);
    t->response.body.append(chunk);
    return n;
  } catch (...) {
    RecordException(t);
    return 0;
  }
}

size_t ReadCb(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  try {
    const Request& req = *t->request;
    size_t want = size * nitems;
    if (req.uploadLength >= 0) {
      want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want),
                                                   req.uploadLength - t->sent));
    }
    if (want == 0) {
      t->MarkSent();
      return 0;
    }
    Result<size_t> r = req.upload(buf, want);
    if (!r.ok()) {
      t->error = "reading request body: " + r.status().message();
      return CURL_READFUNC_ABORT;
    }
    if (*r == 0) {
      if (req.uploadLength >= 0) {
        // Never leave the peer waiting for bytes that will not come.
        t->error = "reading request body: unexpected EOF";
        return CURL_READFUNC_ABORT;
      }
      t->MarkSent();
      return 0;
    }
    size_t got = std::min(*r, want);
    t->sent += static_cast<int64_t>(got);
    if (req.uploadLength >= 0 && t->sent >= req.uploadLength) t->MarkSent();
    return got;
  } catch (...) {
    RecordException(t);
    return CURL_READFUNC_ABORT;
  }
}

int SeekCb(void* userdata, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userdata);
  try {
    const Request& req = *t->request;
    if (!req.uploadSeek || origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    if (!req.uploadSeek(static_cast<int64_t>(offset))) return CURL_SEEKFUNC_CANTSEEK;
    t->sent = static_cast<int64_t>(offset);
    t->requestSent = false;
    return CURL_SEEKFUNC_OK;
  } catch (...) {
    RecordException(t);
    return CURL_SEEKFUNC_FAIL;
  }
}

int ProgressCb(void* userdata, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(userdata);
  try {
    if (t->finalHeaders || t->headerTimeout.count() <= 0) return 0;
    if (t->bodyInPlace) {
      if (ultotal > 0 && ulnow >= ultotal) t->MarkSent();
    } else if (!t->request->upload) {
      curl_off_t pre = 0;
      curl_easy_getinfo(t->handle, CURLINFO_PRETRANSFER_TIME_T, &pre);
      if (pre > 0) t->MarkSent();
    }
    if (t->requestSent && SteadyClock::now() - t->sentAt > t->headerTimeout) {
      t->error = "timeout awaiting response headers";
      return 1;  // abort
    }
    return 0;
  } catch (...) {
    RecordException(t);
    return 1;
  }
}

}  // namespace

void GlobalInit() {
  std::call_once(g_globalInit, [] {
    curl_global_init(CURL_GLOBAL_ALL);
    // libcurl allocates its receive and send buffers (256 KiB each) for every
    // exchange and frees them at its end. With the allocator's default trim
    // threshold each free hands the top of the thread's heap back (an madvise
    // and a TLB flush on every core) and the next exchange faults the same
    // pages in again, a cost paid per request. A heap keeps up to 4 MiB free
    // for reuse instead; blocks of 1 MiB and more (object data) are mapped on
    // their own and returned as soon as they are freed, so resident memory
    // still follows the data in flight.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
  });
}

// ---------------------------------------------------------------------------
// HeaderList

void HeaderList::Add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

std::string HeaderList::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool HeaderList::Has(std::string_view name) const {
  for (const auto& item : items_) {
    if (EqualFold(item.first, name)) return true;
  }
  return false;
}

int HeaderList::ParseLine(std::string_view line, std::string* statusLine) {
  line = StripLineEnd(line);
  if (line.empty()) return 0;
  if (StartsWith(line, "HTTP/")) {
    // A new response starts over: "HTTP/1.1 200 OK", "HTTP/2 200".
    items_.clear();
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : TrimSpace(line.substr(sp + 1));
    if (statusLine != nullptr) *statusLine = std::string(rest);
    int code = 0;
    if (rest.size() >= 3 && std::isdigit(static_cast<unsigned char>(rest[0])) &&
        std::isdigit(static_cast<unsigned char>(rest[1])) &&
        std::isdigit(static_cast<unsigned char>(rest[2])) &&
        (rest.size() == 3 || rest[3] == ' ')) {
      code = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
    }
    return code;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous value.
    if (!items_.empty()) {
      std::string_view more = TrimSpace(line);
      std::string& value = items_.back().second;
      if (!more.empty()) {
        if (!value.empty()) value += ' ';
        value.append(more);
      }
    }
    return 0;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return 0;  // not a header line
  std::string_view name = line.substr(0, colon);
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return 0;
  }
  Add(std::string(name), std::string(TrimSpace(line.substr(colon + 1))));
  return 0;
}

// ---------------------------------------------------------------------------
// RedactURL

std::string RedactURL(std::string_view url) {
  if (size_t cut = url.find_first_of("?#"); cut != std::string_view::npos) {
    url = url.substr(0, cut);
  }
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find('/', start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out.append(authority.substr(at + 1));
  if (end != std::string_view::npos) out.append(url.substr(end));
  return out;
}

// ---------------------------------------------------------------------------
// Client

// Idle easy handles, each keeping the connection of its last exchange, by
// the origin (and proxy) of that connection; most recently used last.
struct Client::Pool {
  Share share;  // outlives every handle (declared first, destroyed last)
  std::mutex mu;
  std::map<std::string, std::vector<CURL*>> idle;  // guarded by mu
  long idleCount = 0;                              // guarded by mu

  ~Pool() { Drain(); }

  void Drain() {
    std::map<std::string, std::vector<CURL*>> all;
    {
      std::lock_guard<std::mutex> lock(mu);
      all.swap(idle);
      idleCount = 0;
    }
    for (auto& [key, handles] : all) {
      for (CURL* h : handles) curl_easy_cleanup(h);
    }
  }

  CURL* Take(const std::string& key) {
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = idle.find(key);
      if (it != idle.end() && !it->second.empty()) {
        CURL* h = it->second.back();
        it->second.pop_back();
        --idleCount;
        return h;
      }
    }
    return curl_easy_init();
  }

  void Return(const std::string& key, CURL* h, const ClientOptions& o) {
    {
      std::lock_guard<std::mutex> lock(mu);
      std::vector<CURL*>& list = idle[key];
      if (static_cast<long>(list.size()) < o.maxIdlePerHost && idleCount < o.maxIdle) {
        list.push_back(h);
        ++idleCount;
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

Client::Client(ClientOptions options) : options_(std::move(options)) {
  GlobalInit();
  pool_ = std::make_unique<Pool>();
}

Client::~Client() = default;

void Client::CloseIdle() const { pool_->Drain(); }

namespace {

// Files the exchange's time to its answer under the peer kind the calling
// code named (see metrics::PeerScope); nothing outside such a scope.
void ObserveLatency(const Response& resp) {
  const char* peer = metrics::PeerScope::Current();
  if (peer == nullptr) return;
  static auto& seconds = metrics::DefaultRegistry().Histograms(
      "tarn_worker_request_seconds",
      "Time from sending a request to the first byte of its answer, by peer.", {"peer"});
  // Every request passes here: each thread keeps the child of the peer kind
  // it last filed under, and looks the family up (a lock) only when the
  // kind changes. Children live as long as the registry.
  thread_local std::string lastPeer;
  thread_local metrics::Histogram* child = nullptr;
  if (child == nullptr || lastPeer != peer) {
    child = &seconds.With({peer});
    lastPeer = peer;
  }
  child->Observe(std::chrono::duration<double>(resp.timeToHeaders).count());
}

}  // namespace

Result<Response> Client::Do(const Request& req) const {
  const std::string& method = req.method;
  const std::string proxy = req.proxy ? *req.proxy : options_.proxy;
  // Every failure of an exchange is told here, and only here: libcurl's
  // texts and ours may quote the URL, the proxy or a header.
  auto fail = [&](std::string_view why) {
    return Status::Errorf("%s %q: %s", method, RedactURL(req.url),
                          MaskCredentials(why, req, proxy));
  };
  if (!StartsWith(req.url, "http://") && !StartsWith(req.url, "https://")) {
    return fail("unsupported protocol scheme");
  }
  for (const auto& [name, value] : req.headers) {
    bool nameOk = !name.empty();
    for (unsigned char c : name) nameOk = nameOk && IsTokenChar(c);
    if (!nameOk) return fail(Sprintf("invalid header field name %q", name));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail(Sprintf("invalid header field value for %q", name));
    }
  }

  const std::string key = proxy + " " + Origin(req.url);
  CURL* h = pool_->Take(key);
  if (h == nullptr) return fail("curl_easy_init failed");
  // Options are set afresh for every exchange; the handle keeps only its
  // connection, the shared caches and its buffers.
  curl_easy_reset(h);

  Transfer t;
  t.request = &req;
  t.handle = h;
  t.head = method == "HEAD";
  t.headerTimeout = options_.responseHeaderTimeout;

  curl_slist* headers = nullptr;
  bool hasExpect = false, hasContentType = false, hasAccept = false;
  for (const auto& [name, value] : req.headers) {
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
    hasExpect = hasExpect || EqualFold(name, "Expect");
    hasContentType = hasContentType || EqualFold(name, "Content-Type");
    hasAccept = hasAccept || EqualFold(name, "Accept");
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // Only the headers the caller gives: no "Expect: 100-continue" pause, no
  // form content type, no default Accept.
  if (!hasExpect) headers = curl_slist_append(headers, "Expect:");
  if (!hasContentType) headers = curl_slist_append(headers, "Content-Type:");
  if (!hasAccept) headers = curl_slist_append(headers, "Accept:");

  const std::chrono::milliseconds connectTimeout =
      req.connectTimeout.count() > 0 ? req.connectTimeout : options_.connectTimeout;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_SHARE, pool_->share.get());
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // A handle keeps one connection: the one of its last exchange.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
  const std::chrono::seconds lowSpeedTime = req.lowSpeedTime.value_or(options_.lowSpeedTime);
  if (lowSpeedTime.count() > 0 && options_.lowSpeedBytes > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options_.lowSpeedBytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(lowSpeedTime.count()));
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" = direct, environment ignored
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, options_.verifyTLS ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, options_.verifyTLS ? 2L : 0L);
  if (req.followRedirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HeaderCb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteCb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadCb);
  curl_easy_setopt(h, CURLOPT_READDATA, &t);
  curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &SeekCb);
  curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &ProgressCb);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // libcurl allocates the receive buffer at the start of every exchange and
  // frees it at the end, so a large one is asked for only where a large body
  // may come: a 256 KiB allocation per small request costs more (an mmap or
  // a heap trim each time) than the exchange itself.
  constexpr int64_t kLargeReceive = 64 * 1024;
  const bool largeReceive = !t.head && !req.headersOnly && req.bodyLimit > kLargeReceive;
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, largeReceive ? 256L * 1024 : 16L * 1024);
  // Setting the upload buffer's size frees the handle's buffer, so it is set
  // only for a body large enough to gain from it: a small request (most of
  // them) keeps the buffer of the handle's last exchange instead of a fresh
  // allocation every time.
  constexpr int64_t kLargeUpload = 1024 * 1024;
  const int64_t sendLength = req.upload ? req.uploadLength : static_cast<int64_t>(req.body.size());
  if ((req.upload && sendLength < 0) || sendLength >= kLargeUpload) {
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
  }

  if (t.head) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.upload) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(req.uploadLength));  // -1: chunked
    if (method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (!req.body.empty() || method == "PUT" || method == "POST") {
    // An in-memory body goes straight from the caller's buffer.
    t.bodyInPlace = true;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.empty() ? "" : req.body.data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_off_t startTransfer = 0;
  const char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &startTransfer);
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  std::string effectiveURL = effective != nullptr ? effective : req.url;
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  pool_->Return(proxy + " " + Origin(effectiveURL), h, options_);

  const bool cutErrorBody = rc == CURLE_WRITE_ERROR && t.errorBodyCut && t.error.empty();
  const bool stopped = rc == CURLE_WRITE_ERROR && t.stoppedAtHeaders && t.error.empty();
  if (rc != CURLE_OK && !cutErrorBody && !stopped) {
    std::string why = t.error;
    if (why.empty()) why = errbuf[0] != 0 ? std::string(errbuf) : curl_easy_strerror(rc);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    return fail(why);
  }
  Response resp = std::move(t.response);
  resp.status = static_cast<int>(status);
  resp.bodyTruncated = cutErrorBody;
  resp.effectiveURL = std::move(effectiveURL);
  resp.timeToHeaders = std::chrono::microseconds(startTransfer);
  std::optional<int64_t> declared = ParseInt64(TrimSpace(resp.headers.Get("Content-Length")));
  resp.declaredLength = declared && *declared >= 0 ? *declared : -1;
  ObserveLatency(resp);
  return resp;
}


}  // namespace tarn::net
