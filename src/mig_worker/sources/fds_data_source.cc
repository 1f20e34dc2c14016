// The FDS source.
#include "mig_worker/sources/fds_data_source.h"

#include "mig_worker/sources/xml.h"
#include "utils/strings.h"
#include "utils/url.h"

namespace tarn::mig_worker {

// Turns a migration task into a readable source object. NewFdsDataSource takes a cached client,
// probes the object for its size and version, and fills the adapter; getBodyStream later fetches
// the bytes, whole or by range, pinned to that version. Requests start in NewRequest, gain their
// query and headers from the caller, and are signed while being sent. The probe has to come first,
// because the reads rely on the version it recorded and may be served from the bytes it kept.
FdsClient::FdsClient(sources::Endpoint endpoint, sources::Credentials creds, net::Client& http,
                     Clock& clock)
    : endpoint_(std::move(endpoint)),
      signer_(sources::NewFdsSigner(std::move(creds))),
      http_(http),
      clock_(clock) {}

sources::SignRequest FdsClient::NewRequest(const std::string& method, const std::string& bucket,
                                           const std::string& object) const {
  // Only the unsigned parts are filled in. Callers add the query and headers before sending, since
  // the signature is made during the send.
  sources::SignRequest req;
  req.method = method;
  req.scheme = endpoint_.scheme;
  req.host = endpoint_.HostPort();
  // Every byte but the unreserved ones is escaped: the store decodes the
  // path once, so '?', '#', '%', blanks and non-ASCII bytes name this object.
  req.path = "/";
  // The flag decides whether "/" is escaped too: object "a b/c?d" in bucket "b" gives
  // "/b/a%20b/c%3Fd".
  req.path.append(UriEncode(bucket, true)).append("/").append(UriEncode(object, false));
  return req;
}

Result<net::Response> FdsClient::Send(sources::SignRequest req, int64_t bodyLimit,
                                      std::function<Status(const net::Response&)> onHeaders,
                                      std::function<Status(std::string_view)> sink) const {
  return sources::SendSigned(*signer_, clock_, http_, std::move(req), bodyLimit,
                             std::move(onHeaders), std::move(sink));
}

Result<net::HeaderList> FdsClient::ProbeObject(const std::string& bucket,
                                               const std::string& object,
                                               const sources::ProbePlan& plan,
                                               std::optional<ziv::Body>* kept) const {
  sources::SignRequest req = NewRequest("GET", bucket, object);
  ProbeReader reader(plan);
  Result<net::Response> resp = reader.SendSigned(*signer_, clock_, http_, std::move(req));
  // The branch goes by reader.answer(), not by resp, so usable headers still count when the
  // exchange itself ended in an error; resp.ok() only tells TakeBody how it ended. The shape is
  // dereferenced unchecked and so must be present whenever an answer is.
  if (reader.answer()) {
    const sources::ProbeShape& shape = *reader.shape();
    net::HeaderList headers = sources::HeadHeadersOfProbe(reader.answer()->headers, shape);
    const std::string size = std::to_string(shape.size);
    if (!headers.Has(kFdsSizeHeader)) headers.Add(kFdsSizeHeader, size);
    // Sizes are compared as text. A header just added above matches trivially; one sent by the
    // store must be spelled the same, so "01024" against 1024 leads to the metadata query.
    if (headers.Get(kFdsSizeHeader) == size) {
      *kept = reader.TakeBody(resp.ok());
      return headers;
    }
  }
  // Refused, unreadable or contradicting itself: the metadata query decides.
  return GetObjectMetadata(bucket, object);
}

Status FdsClient::AnswerError(const std::string& what, const net::Response& resp) const {
  return sources::AnswerError("fds", what, resp);
}

Result<net::HeaderList> FdsClient::GetObjectMetadata(const std::string& bucket,
                                                     const std::string& object) const {
  sources::SignRequest req = NewRequest("GET", bucket, object);
  req.query.emplace_back("metadata", "");
  // The answer's body is empty; a store that sent the object instead breaks
  // off at the limit rather than being read.
  Result<net::Response> resp = Send(std::move(req), net::kErrorBodyLimit);
  if (!resp.ok()) return resp.status();
  // Two layers of failure: resp.ok() covers the exchange, resp->ok() the status the store answered
  // with.
  if (!resp->ok()) return AnswerError("get object metadata", *resp);
  return std::move(resp->headers);
}

Result<net::Response> FdsClient::GetObject(const std::string& bucket, const std::string& object,
                                           std::optional<std::pair<int64_t, int64_t>> range,
                                           const sources::ObjectVersion& pinned,
                                           int64_t expected) const {
  sources::SignRequest req = NewRequest("GET", bucket, object);
  if (range) req.headers.emplace_back("Range", sources::RangeHeader(range->first, range->second));
  // An empty name means the pinned version offers no condition to send; the version comparison in
  // judge still runs.
  if (auto [name, value] = pinned.Precondition(); !name.empty()) {
    req.headers.emplace_back(name, value);
  }
  const int64_t first = range ? range->first : 0;
  // Without a range the bounds cover the whole object: expected 100 gives 0..99, and expected 0
  // gives a last of -1.
  const int64_t last = range ? range->second : expected - 1;
  bool bodyStarted = false;
  // Send reports a single status, so judge records here which check stopped the read. It captures
  // these locals by reference and must not be used after this call returns.
  Status refused, wrongSize;
  // A 2xx answer is judged by its headers; an error answer's body is read
  // (up to the error limit) for the store's text.
  auto judge = [&](const net::Response& head) {
    if (!head.ok()) return Status::OK();
    // A negative declared length means none was given; such an answer goes on to the read rules,
    // and getBodyStream checks the size once the body is in.
    if (head.declaredLength >= 0 && head.declaredLength != expected) {
      wrongSize = checkBodySize(0, expected);  // no byte taken
      return wrongSize;
    }
    refused = sources::CheckReadAnswer(head, range.has_value(), first, last, expected);
    // The answer's own version is compared as well, which catches a store that ignored the
    // condition in the request.
    if (refused.ok()) refused = sources::CheckVersion(pinned, head.headers);
    bodyStarted = refused.ok();
    return refused;
  };
  // A negative expected size is clamped to a limit of 0.
  Result<net::Response> resp = Send(std::move(req), expected < 0 ? 0 : expected, judge);
  // The recorded verdicts are tested before resp so that their specific texts win over the general
  // error of a stopped request.
  if (!wrongSize.ok()) return wrongSize;
  if (!refused.ok()) return Status::Errorf("get source object error: %s", refused.message());
  if (!resp.ok()) {
    if (bodyStarted) return Status::Errorf("init bodyStream error: %s", resp.status().message());
    return Status::Errorf("get source object error: %s", resp.status().message());
  }
  if (!resp->ok()) {
    // 412 is the store's reply when the pinned condition no longer holds.
    if (resp->status == 412) {
      return Status::Error("get source object error: source object changed during migration");
    }
    return Status::Errorf("get source object error: %s", AnswerError("get object", *resp).message());
  }
  return resp;
}

Result<std::shared_ptr<FdsClient>> getFdsClient(const std::string& ak, const std::string& sk,
                                                const std::string& endpoint,
                                                const SourceEnv& env) {
  // The leading "fds" keeps this key apart from one built with another tag for the same
  // credentials and endpoint.
  const std::string key = ClientMaps::Key({"fds", ak, sk, endpoint});
  // A hit skips the checks below, because only clients that passed them are stored.
  if (auto cached = env.clients->Load<FdsClient>(key)) return cached;
  Result<sources::Endpoint> ep = sources::ParseEndpoint(endpoint);
  if (!ep.ok()) {
    return Status::Errorf("wrong source information, init error: %s", ep.status().message());
  }
  if (ak.empty() || sk.empty()) return Status::Error("wrong source information");
  auto client = std::make_shared<FdsClient>(*ep, sources::Credentials{ak, sk}, *env.http, *env.clock);
  env.clients->Store(key, client);
  return client;
}

Result<int64_t> fdsContentLength(const net::HeaderList& metadata) {
  if (!metadata.Has(kFdsSizeHeader)) {
    return Status::Errorf("the metadata answer has no %s header", kFdsSizeHeader);
  }
  const std::string text = metadata.Get(kFdsSizeHeader);
  bool digits = !text.empty();
  // Testing the characters first rejects signs and blanks, such as "-1", "+5" or "12 ", whatever
  // ParseInt64 would accept.
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  const std::optional<int64_t> n = digits ? ParseInt64(text) : std::nullopt;
  if (!n) return Status::Errorf("%s %q is not a decimal number", kFdsSizeHeader, text);
  return *n;
}

Result<std::unique_ptr<FdsDataSource>> NewFdsDataSource(const common::TaskInfo& task,
                                                       uint32_t logID, const SourceEnv& env) {
  log::Logger& logger = *env.logger;
  Result<std::shared_ptr<FdsClient>> client =
      getFdsClient(task.SrcAk, task.SrcSk, task.SrcEndpoint, env);
  if (!client.ok()) {
    logger.Warning("[logid:%d] get fds client error: %s", logID, client.status().message());
    return client.status();
  }
  std::optional<ziv::Body> kept;
  // The task's own ObjectSize only shapes the probe; the size used from here on is the one in the
  // answer.
  Result<net::HeaderList> metadata = (*client)->ProbeObject(
      task.SrcBucketName, task.SrcObjectName, PlanProbe(task.ObjectSize, env), &kept);
  if (!metadata.ok()) {
    logger.Warning("[logid:%d] get object meta error: %s", logID, metadata.status().message());
    return metadata.status();
  }
  logger.Debug("[logid:%d] head object success", logID);
  Result<int64_t> size = fdsContentLength(*metadata);
  if (!size.ok()) {
    logger.Warning("[logid:%d] parse Content-Length error: %s", logID, size.status().message());
    return size.status();
  }
  // The constructor is private and open to this function as a friend, which std::make_unique is
  // not.
  std::unique_ptr<FdsDataSource> s(new FdsDataSource());
  s->args.ContentLength = *size;
  s->args.CacheControl = metadata->Get("Cache-Control");
  s->args.ContentType = metadata->Get("Content-Type");
  s->args.ContentMD5 = metadata->Get("Content-Md5");
  // Whatever class the store reports, the object is written STANDARD; no
  // content disposition, and user metadata is neither copied nor logged.
  s->args.StorageClass = "STANDARD";
  s->lastModified = metadata->Get("Last-Modified");
  s->logID = logID;
  s->bucketName = task.SrcBucketName;
  s->objectName = task.SrcObjectName;
  s->fdsClient = *client;
  s->version = sources::VersionOf(*metadata);
  // Kept bytes of another length are dropped, and the first read then asks the store.
  if (kept && kept->Size() == *size) s->probeBody.Keep(std::move(kept));
  return s;
}

Result<ziv::Body> FdsDataSource::getBodyStream(const LumUploadInfo& info) const {
  if (std::optional<ziv::Body> kept = probeBody.Take(info)) return std::move(*kept);
  std::optional<std::pair<int64_t, int64_t>> range;
  // An empty uploadID marks a whole read. Otherwise the bounds are inclusive: 0..99 goes with a
  // contentLength of 100.
  if (!info.uploadID.empty()) range.emplace(info.rangeStart, info.rangeEnd);
  Result<net::Response> resp =
      fdsClient->GetObject(bucketName, objectName, range, version, info.contentLength);
  if (!resp.ok()) return resp.status();
  // The limit in GetObject only caps the body, so a short one, say 600 of 1000 bytes with no
  // declared length, is caught here.
  if (Status st = checkBodySize(static_cast<int64_t>(resp->body.size()), info.contentLength);
      !st.ok()) {
    return st;
  }
  ziv::Body body = ziv::NewBodyFromBytes(std::move(resp->body));
  // The digest check is for the whole object, so a part's bytes cannot be held against it.
  if (!range) {
    if (Status st = CheckWholeMD5(resp->headers, body); !st.ok()) return st;
  }
  return body;
}

}  // namespace tarn::mig_worker
