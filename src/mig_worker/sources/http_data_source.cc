// The HTTP-URL source over libcurl.
#include "mig_worker/sources/http_data_source.h"

#include <curl/curl.h>

#include <map>
#include <optional>

#include "utils/strings.h"

namespace tarn::mig_worker {
namespace {

bool Success(long status) { return status >= 200 && status <= 299; }
bool Transient(long status) { return status == 429 || (status >= 500 && status <= 599); }

std::optional<int64_t> ParseLength(std::string_view v) {
  if (v.empty() || v.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
};

// One exchange: the headers of the last response (redirects and interim
// answers start over) and what the body callback decided.
struct Exchange {
  enum class Mode { kProbe, kRead };
  enum class Stop { kNone, kProbed, kBadStatus, kDeclaredMismatch, kOversize };

  Mode mode = Mode::kProbe;
  int64_t expected = -1;  // bytes wanted by a read; -1: none can match

  bool haveStatus = false;
  long status = 0;
  int64_t declared = -1;
  std::map<std::string, std::string> headers;  // lower-case names, first value

  Stop stop = Stop::kNone;
  bool bodyStarted = false;
  int64_t received = 0;
  std::string body;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

size_t OnHeader(char* p, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  std::string_view line(p, len);
  if (StartsWith(line, "HTTP/")) {
    ex->haveStatus = true;
    ex->status = 0;
    ex->declared = -1;
    ex->headers.clear();
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      if (auto v = ParseLength(code)) ex->status = static_cast<long>(*v);
    }
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name = ToLower(TrimSpace(line.substr(0, colon)));
  std::string value(TrimSpace(line.substr(colon + 1)));
  if (name == "content-length") {
    if (auto v = ParseLength(value)) ex->declared = *v;
  }
  ex->headers.emplace(std::move(name), std::move(value));
  return len;
}

// Returning less than offered stops the transfer.
size_t OnBody(char* p, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (ex->mode == Exchange::Mode::kProbe) {
    ex->stop = Exchange::Stop::kProbed;  // only the headers are wanted
    return 0;
  }
  if (!ex->bodyStarted) {
    ex->bodyStarted = true;
    if (!Success(ex->status)) {
      ex->stop = Exchange::Stop::kBadStatus;  // an error page is never read as content
      return 0;
    }
    if (ex->declared >= 0 && ex->declared != ex->expected) {
      ex->stop = Exchange::Stop::kDeclaredMismatch;
      return 0;
    }
    if (ex->expected > 0) ex->body.reserve(static_cast<size_t>(ex->expected));
  }
  if (ex->expected < 0) {  // no size can match: count what comes, keep nothing
    ex->received += static_cast<int64_t>(len);
    return len;
  }
  if (ex->received + static_cast<int64_t>(len) > ex->expected) {
    ex->received += static_cast<int64_t>(len);
    ex->stop = Exchange::Stop::kOversize;
    return 0;
  }
  ex->body.append(p, len);
  ex->received += static_cast<int64_t>(len);
  return len;
}

// Checks that url is an absolute http or https URL.
Status CheckURL(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return Status::Error("out of memory");
  Status st;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    st = Status::Error(curl_url_strerror(rc));
  } else {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      const std::string s = ToLower(scheme);
      if (s != "http" && s != "https") st = Status::Errorf("unsupported protocol scheme %q", s);
      curl_free(scheme);
    }
  }
  curl_url_cleanup(u);
  return st;
}

struct Performed {
  CURLcode code = CURLE_OK;
  std::string error;  // the transfer's failure text
};

Performed Perform(const PlainHTTPClient& client, const std::string& url, const std::string& range,
                  std::chrono::seconds ioStall, Exchange& ex) {
  Performed out;
  CurlEasyPtr h = client.NewHandle();
  if (!h) {
    out.code = CURLE_OUT_OF_MEMORY;
    out.error = curl_easy_strerror(out.code);
    return out;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  CurlSlist headers;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &ex);
  if (ioStall.count() > 0) {
    curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(ioStall.count()));
  }
  if (!range.empty()) {
    headers.list = curl_slist_append(nullptr, ("Range: " + range).c_str());
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.list);
  }
  out.code = curl_easy_perform(h.get());
  if (out.code != CURLE_OK) out.error = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(out.code);
  return out;
}

}  // namespace

std::string RedactURL(const std::string& url) {
  std::string out = url;
  const size_t q = out.find_first_of("?#");
  if (q != std::string::npos) out.resize(q);
  const size_t scheme = out.find("://");
  const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t pathStart = out.find('/', hostStart);
  const size_t at = out.rfind('@', pathStart == std::string::npos ? out.size() : pathStart);
  if (at != std::string::npos && at >= hostStart) out.erase(hostStart, at + 1 - hostStart);
  return out;
}

Result<std::unique_ptr<HTTPDataSource>> NewHTTPDataSource(common::TaskInfo& task, uint32_t logID,
                                                         const SourceEnv& env) {
  log::Logger& logger = *env.logger;
  logger.Trace("[logid:%d] object url is %s,  object name is %s", logID,
               RedactURL(task.SrcObjectURL), task.SrcObjectName);
  if (Status st = CheckURL(task.SrcObjectURL); !st.ok()) {
    logger.Warning("[logid:%d] new http request error: %s", logID, st.message());
    return st;
  }

  Exchange ex;
  std::chrono::milliseconds backoff = env.probeBackoff;
  for (int attempt = 1;; ++attempt) {
    ex = Exchange{};
    Performed p = Perform(*env.httpClient, task.SrcObjectURL, "", env.ioStallTimeout, ex);
    if (p.code != CURLE_OK && ex.stop != Exchange::Stop::kProbed) {
      logger.Warning("[logid:%d] Do http request error: %s", logID, p.error);
      return Status::Error(p.error);
    }
    if (!Transient(ex.status) || attempt >= env.probeAttempts) break;
    env.clock->SleepFor(backoff);
    backoff *= 2;
  }

  logger.Trace("[logid:%d] res.contentlenth:%d", logID, ex.declared);
  if (ex.status == 404) {
    Status st = Status::Errorf("source object: %s not exits", task.SrcObjectName);
    logger.Warning("[logid:%d] %s", logID, st.message());
    return st;
  }
  if (!Success(ex.status)) {
    Status st = Status::Errorf("source object: %s get http status: %d", task.SrcObjectName,
                               ex.status);
    logger.Warning("[logid:%d] %s", logID, st.message());
    return st;
  }
  logger.Debug("[logid:%d] head object success", logID);

  std::unique_ptr<HTTPDataSource> s(new HTTPDataSource());
  s->args.ContentMD5 = ex.Header("content-md5");
  logger.Debug("[logid:%d] get object Content-Md5: %s", logID, s->args.ContentMD5);
  s->args.UserMeta = {};
  s->args.ContentLength = ex.declared;
  task.ObjectSize = ex.declared;
  s->logID = logID;
  s->objectName = task.SrcObjectName;
  s->lastModified = ex.Header("last-modified");
  s->privateAccessURL = task.SrcObjectURL;
  s->httpClient = env.httpClient;
  s->ioStallTimeout = env.ioStallTimeout;
  return s;
}

Result<ziv::Body> HTTPDataSource::getBodyStream(const LumUploadInfo& info) const {
  if (Status st = CheckURL(privateAccessURL); !st.ok()) {
    return Status::Errorf("new http request error: %s", st.message());
  }
  std::string range;
  if (!info.uploadID.empty()) range = Sprintf("bytes=%d-%d", info.rangeStart, info.rangeEnd);

  Exchange ex;
  ex.mode = Exchange::Mode::kRead;
  ex.expected = info.contentLength;
  Performed p = Perform(*httpClient, privateAccessURL, range, ioStallTimeout, ex);

  if (ex.stop == Exchange::Stop::kBadStatus || (p.code == CURLE_OK && !Success(ex.status))) {
    if (ex.status == 404) return Status::Errorf("source object: %s not exits", objectName);
    return Status::Errorf("http GET privateAccessURL error: unexpected http status: %d",
                          ex.status);
  }
  switch (ex.stop) {
    case Exchange::Stop::kDeclaredMismatch:
      return checkBodySize(ex.declared, info.contentLength);
    case Exchange::Stop::kOversize:
      return checkBodySize(ex.received, info.contentLength);
    default:
      break;
  }
  if (p.code != CURLE_OK) {
    if (!ex.haveStatus) return Status::Errorf("http GET privateAccessURL error: %s", p.error);
    return Status::Errorf("init bodyStream error: %s", p.error);
  }
  if (Status st = checkBodySize(ex.received, info.contentLength); !st.ok()) return st;
  return ziv::NewBodyFromBytes(std::move(ex.body));
}

}  // namespace tarn::mig_worker
