// The HTTP-URL source over the worker's net::Client.
#include "mig_worker/sources/http_data_source.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "utils/strings.h"

namespace tarn::mig_worker {
namespace {

bool Success(int status) { return status >= 200 && status <= 299; }
bool Transient(int status) { return status == 429 || (status >= 500 && status <= 599); }

// Checks that url is an absolute http or https URL with a host.
Status CheckURL(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) {
    return Status::Errorf("parse %q: missing protocol scheme", net::RedactURL(url));
  }
  const std::string scheme = ToLower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") {
    return Status::Errorf("unsupported protocol scheme %q", scheme);
  }
  const std::string_view rest = std::string_view(url).substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.empty() || host.front() == ':') {
    return Status::Errorf("parse %q: no host in the URL", net::RedactURL(url));
  }
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) {
      return Status::Errorf("parse %q: invalid character in the URL", net::RedactURL(url));
    }
  }
  return Status::OK();
}

// The statuses, headers and stop reason of one read, as its callbacks saw them.
struct ReadExchange {
  enum class Stop { kNone, kStatus, kDeclaredMismatch, kRule, kChanged, kOversize };

  std::optional<net::Response> head;  // the final answer's status and headers
  Stop stop = Stop::kNone;
  Status ruleError;
  int64_t received = 0;
  ziv::BodyBuilder body;  // the bytes kept, hashed as they arrive
};

}  // namespace

std::string RedactURL(const std::string& url) { return net::RedactURL(url); }

Result<std::unique_ptr<HTTPDataSource>> NewHTTPDataSource(common::TaskInfo& task, uint32_t logID,
                                                         const SourceEnv& env) {
  log::Logger& logger = *env.logger;
  logger.Trace("[logid:%d] object url is %s,  object name is %s", logID,
               RedactURL(task.SrcObjectURL), task.SrcObjectName);
  if (Status st = CheckURL(task.SrcObjectURL); !st.ok()) {
    logger.Warning("[logid:%d] new http request error: %s", logID, st.message());
    return st;
  }

  // The probe: a GET of the whole object. Its body is read only when it is
  // the whole of an object that goes in one PUT, answered exactly as a whole
  // read must be; otherwise it is left unread. What the probe concludes is
  // decided by its headers alone: a body that then fails to arrive whole is
  // dropped, and the bytes are asked for again by the first read.
  net::Request req;
  req.url = task.SrcObjectURL;
  req.followRedirects = true;
  req.lowSpeedTime = env.ioStallTimeout;
  req.bodyLimit = std::max<int64_t>(env.probeBodyLimit, 0);
  std::optional<net::Response> keptHead;  // the answer whose body is being kept
  std::unique_ptr<ziv::BodyBuilder> kept;
  req.readBody = [&](const net::Response& head) {
    const int64_t declared = head.declaredLength;
    if (env.probeBodyLimit <= 0 || declared < 0 || declared > env.probeBodyLimit) return false;
    if (!sources::CheckReadAnswer(head, false, 0, declared - 1, declared).ok()) return false;
    keptHead = head;
    kept = std::make_unique<ziv::BodyBuilder>();
    kept->Reserve(static_cast<size_t>(declared));
    return true;
  };
  req.sink = [&](std::string_view chunk) {
    if (static_cast<int64_t>(kept->size() + chunk.size()) > keptHead->declaredLength) {
      return Status::Error("more bytes than declared");
    }
    kept->Append(chunk);
    return Status::OK();
  };
  net::Response probe;
  std::chrono::milliseconds backoff = env.probeBackoff;
  for (int attempt = 1;; ++attempt) {
    keptHead.reset();
    kept.reset();
    Result<net::Response> r = env.http->Do(req);
    if (!r.ok() && !keptHead) {
      logger.Warning("[logid:%d] Do http request error: %s", logID, r.status().message());
      return r.status();
    }
    if (keptHead &&
        (!r.ok() || static_cast<int64_t>(kept->size()) != keptHead->declaredLength)) {
      // The headers were fine; only the body went wrong: the read asks again.
      probe = std::move(*keptHead);
      kept.reset();
      break;
    }
    probe = std::move(r).value();
    if (!Transient(probe.status) || attempt >= env.probeAttempts) break;
    env.clock->SleepFor(backoff);
    backoff *= 2;
  }

  logger.Trace("[logid:%d] res.contentlenth:%d", logID, probe.declaredLength);
  if (probe.status == 404) {
    Status st = Status::Errorf("source object: %s not exits", task.SrcObjectName);
    logger.Warning("[logid:%d] %s", logID, st.message());
    return st;
  }
  if (!Success(probe.status)) {
    Status st = Status::Errorf("source object: %s get http status: %d", task.SrcObjectName,
                               probe.status);
    logger.Warning("[logid:%d] %s", logID, st.message());
    return st;
  }
  logger.Debug("[logid:%d] head object success", logID);

  std::unique_ptr<HTTPDataSource> s(new HTTPDataSource());
  s->args.ContentMD5 = probe.headers.Get("Content-Md5");
  logger.Debug("[logid:%d] get object Content-Md5: %s", logID, s->args.ContentMD5);
  s->args.UserMeta = {};
  s->args.ContentLength = probe.declaredLength;
  task.ObjectSize = probe.declaredLength;
  s->logID = logID;
  s->objectName = task.SrcObjectName;
  s->lastModified = probe.headers.Get("Last-Modified");
  s->version = sources::VersionOf(probe.headers);
  s->privateAccessURL = task.SrcObjectURL;
  s->http = env.http;
  s->ioStallTimeout = env.ioStallTimeout;
  if (s->version.Unpinned() && probe.declaredLength > 0) {
    const std::string url = task.SrcObjectURL;
    net::Client* http = env.http;
    const std::chrono::seconds stall = env.ioStallTimeout;
    const int64_t size = probe.declaredLength;
    s->oneRead = std::make_shared<OneReadParts>(
        size,
        [url, http, stall, size](const std::function<Status(std::string_view)>& sink)
            -> Result<net::HeaderList> {
          net::Request req;
          req.url = url;
          req.followRedirects = true;
          req.lowSpeedTime = stall;
          req.bodyLimit = std::numeric_limits<int64_t>::max();  // the sink stops at the size
          Status refused;
          req.onHeaders = [&](const net::Response& h) {
            if (!Success(h.status)) {
              refused = Status::Errorf("unexpected http status: %d", h.status);
            } else {
              refused = sources::CheckReadAnswer(h, false, 0, size - 1, size);
              if (refused.ok() && !sources::VersionOf(h.headers).Unpinned()) {
                // The object now names a version the probe did not see.
                refused = Status::Error("source object changed during migration");
              }
            }
            return refused;
          };
          req.sink = sink;
          Result<net::Response> r = http->Do(req);
          if (!refused.ok()) return refused;
          if (!r.ok()) return r.status();
          return std::move(r->headers);
        },
        env.ioStallTimeout);
  }
  if (kept) {
    // Bytes that do not match the answer's own digest are not kept: the
    // read asks again, and checks again.
    ziv::Body body = kept->Finish();
    if (CheckWholeMD5(probe.headers, body).ok()) s->probeBody.Keep(std::move(body));
  }
  return s;
}

Result<ziv::Body> HTTPDataSource::getBodyStream(const LumUploadInfo& info) const {
  if (Status st = CheckURL(privateAccessURL); !st.ok()) {
    return Status::Errorf("new http request error: %s", st.message());
  }
  const bool ranged = !info.uploadID.empty();
  const int64_t expected = info.contentLength;
  // The probe's bytes serve the first whole read; a later one (a retry)
  // asks the source again.
  if (std::optional<ziv::Body> kept = probeBody.Take(info)) return std::move(*kept);
  if (ranged && oneRead) return oneRead->Part(info);

  ReadExchange ex;
  net::Request req;
  req.url = privateAccessURL;
  req.followRedirects = true;
  req.lowSpeedTime = ioStallTimeout;
  // The sink below keeps at most the bytes asked for.
  req.bodyLimit = std::numeric_limits<int64_t>::max();
  if (ranged) req.headers.emplace_back("Range", sources::RangeHeader(info.rangeStart, info.rangeEnd));
  // The server is asked to refuse another version; one that ignores the
  // condition is caught by comparing the answer's own version.
  if (auto [name, value] = version.PinFor(sources::PinningOfKind(common::kSrcTypeHTTP));
      !name.empty()) {
    req.headers.emplace_back(name, value);
  }
  req.onHeaders = [&](const net::Response& head) {
    ex.head = head;
    if (!Success(head.status)) {
      ex.stop = ReadExchange::Stop::kStatus;  // an error page is never read as content
      return Status::Error("error status");
    }
    if (head.declaredLength >= 0 && head.declaredLength != expected) {
      ex.stop = ReadExchange::Stop::kDeclaredMismatch;
      return Status::Error("declared length");
    }
    Status rule = sources::CheckReadAnswer(head, ranged, info.rangeStart, info.rangeEnd, expected);
    ex.stop = ReadExchange::Stop::kRule;
    if (rule.ok()) {
      rule = sources::CheckVersion(version, head.headers);
      ex.stop = ReadExchange::Stop::kChanged;
    }
    if (!rule.ok()) {
      ex.ruleError = rule;
      return rule;
    }
    ex.stop = ReadExchange::Stop::kNone;
    if (expected > 0) ex.body.Reserve(static_cast<size_t>(expected));
    return Status::OK();
  };
  req.sink = [&](std::string_view chunk) {
    ex.received += static_cast<int64_t>(chunk.size());
    if (expected < 0) return Status::OK();  // no size can match: count what comes, keep nothing
    if (ex.received > expected) {
      ex.stop = ReadExchange::Stop::kOversize;
      return Status::Error("oversize");
    }
    ex.body.Append(chunk);
    return Status::OK();
  };
  Result<net::Response> r = http->Do(req);

  switch (ex.stop) {
    case ReadExchange::Stop::kStatus:
      if (ex.head->status == 404) return Status::Errorf("source object: %s not exits", objectName);
      if (ex.head->status == 412) return Status::Error("source object changed during migration");
      return Status::Errorf("http GET privateAccessURL error: unexpected http status: %d",
                            ex.head->status);
    case ReadExchange::Stop::kDeclaredMismatch:
      return checkBodySize(ex.head->declaredLength, expected);
    case ReadExchange::Stop::kRule:
      return Status::Errorf("http GET privateAccessURL error: %s", ex.ruleError.message());
    case ReadExchange::Stop::kChanged:
      return ex.ruleError;
    case ReadExchange::Stop::kOversize:
      return checkBodySize(ex.received, expected);
    case ReadExchange::Stop::kNone:
      break;
  }
  if (!r.ok()) {
    if (!ex.head) return Status::Errorf("http GET privateAccessURL error: %s", r.status().message());
    return Status::Errorf("init bodyStream error: %s", r.status().message());
  }
  if (Status st = checkBodySize(ex.received, expected); !st.ok()) return st;
  ziv::Body body = ex.body.Finish();
  if (!ranged) {
    if (Status st = CheckWholeMD5(ex.head->headers, body); !st.ok()) return st;
  }
  return body;
}

}  // namespace tarn::mig_worker
