// The Kodo source over the worker's net::Client.
#include "mig_worker/sources/kodo_data_source.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "mig_worker/sources/xml.h"
#include "utils/crypto_util/crypto_util.h"
#include "utils/http_date.h"
#include "utils/strings.h"
#include "utils/url.h"

namespace tarn::mig_worker {
namespace {

// Operators can redirect management requests by setting this variable. It is read again on each
// getKodoBucketManager call, and the host it gives is part of that cache key, so a changed value
// leads to another manager instead of reusing the old one.
constexpr const char* kRsHostVariable = "TARN_KODO_RS_HOST";
constexpr const char* kCentralRsHost = "https://rs.qiniuapi.com";

// Keeps the "=" padding and swaps only the two characters that clash with addresses. A "/" left in
// the result would split the entry into extra path segments in the "/stat/" address that Stat
// builds.
std::string UrlSafeBase64(std::string_view bytes) {
  std::string s = crypto_util::Base64Encode(bytes);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// An http or https address split for signing: scheme, host[:port] as
// written, and the path (possibly empty).
Result<URLParts> SplitHttpURL(std::string_view url) {
  Result<URLParts> parts = SplitURL(url);
  if (!parts.ok()) return parts.status();
  if (parts->scheme.empty()) return Status::Error("missing protocol scheme");
  if (parts->scheme != "http" && parts->scheme != "https") {
    return Status::Errorf("unsupported protocol scheme %q", parts->scheme);
  }
  return parts;
}

// The request of an http(s) address without query, before signing.
Result<sources::SignRequest> RequestFor(std::string_view url) {
  // Only scheme, host and path are carried over. A query in the address would be dropped without
  // an error, so callers pass addresses that have none; KodoMakePublicURL refuses a domain with
  // one and percent-encodes any "?" in the key.
  Result<URLParts> parts = SplitHttpURL(url);
  if (!parts.ok()) return parts.status();
  sources::SignRequest req;
  req.scheme = parts->scheme;
  req.host = parts->HostPort();
  // A request line needs a path, and the signature has to cover the same path that is sent, so an
  // empty one becomes "/" before signing.
  req.path = parts->path.empty() ? "/" : parts->path;
  return req;
}

// A member of a stat answer that must be a non-negative integer when present.
Status ReadCount(const nlohmann::json& doc, const char* name, bool required, int64_t* out) {
  auto it = doc.find(name);
  if (it == doc.end()) {
    if (required) return Status::Errorf("kodo stat: the answer has no %s", name);
    return Status::OK();
  }
  // The type test comes first because get<int64_t>() on a string or an object throws. An unsigned
  // number above the int64_t range turns negative in the conversion and is refused by the same
  // test.
  if (!it->is_number_integer() || it->get<int64_t>() < 0) {
    return Status::Errorf("kodo stat: %s %s is not a non-negative integer", name, it->dump());
  }
  *out = it->get<int64_t>();
  return Status::OK();
}

// A missing member and one of another type both give the empty string. kodoCheckProbeAgainstStat
// takes an empty hash or md5 as nothing to compare, so neither makes the stat fail.
std::string JsonText(const nlohmann::json& doc, const char* name) {
  auto it = doc.find(name);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An ETag without its surrounding quotes.
std::string Unquote(std::string_view etag) {
  // A weak tag such as W/"abc" starts with W, so its quotes stay. FormOf then finds no known form
  // in it, and the version check falls back to size and md5.
  etag = TrimSpace(etag);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  return std::string(etag);
}

// An empty object answers a range with 416 and "bytes */0".
bool EmptyObjectAnswer(const net::Response& r) {
  // Both halves are needed: a range request on zero bytes has nothing to satisfy it, so 416 is the
  // normal answer there, while a 416 naming any other size is a real refusal.
  return r.status == 416 && TrimSpace(r.headers.Get("Content-Range")) == "bytes */0";
}

}  // namespace

// ---- credentials and management ----

KodoMac::KodoMac(sources::Credentials creds)
    : creds_(std::move(creds)),
      download_(sources::NewKodoPrivateURLSigner(creds_, kKodoDownloadTTLSeconds)),
      management_(sources::NewKodoQiniuSigner(creds_)) {}

// Sign puts its parameters into req->query, and the loop writes them out in that order, the first
// after "?" and the later ones after "&". The address is rebuilt from the signed fields and not
// from publicURL, so what is sent cannot differ from what was signed.
Result<std::string> KodoMac::SignedURL(std::string_view publicURL, int64_t nowUnix) const {
  Result<sources::SignRequest> req = RequestFor(publicURL);
  if (!req.ok()) return req.status();
  if (Status st = download_->Sign(*req, nowUnix); !st.ok()) return st;
  // The address that was signed, then its parameters as they are ("e" is
  // decimal, the token "AK:" and URL-safe Base64: nothing to escape).
  std::string url = req->scheme + "://" + req->host + req->path;
  char sep = '?';
  for (const auto& [name, value] : req->query) {
    url += sep + name + "=" + value;
    sep = '&';
  }
  return url;
}

// Scheme, host, path and any other header must be final before this call, since the authorization
// is made from req as it stands. The date header is set first for the same reason.
Status KodoMac::SignManagement(sources::SignRequest& req, int64_t nowUnix) const {
  // The date binds the authorization to the moment it was made.
  req.SetHeader("X-Qiniu-Date", FormatISO8601Compact(nowUnix));
  return management_->Sign(req, nowUnix);
}

Result<KodoRsHost> ParseKodoRsHost(std::string_view value) {
  auto bad = [&](std::string_view why) {
    return Status::Errorf("%s %q: %s (want scheme://host[:port])", kRsHostVariable, value, why);
  };
  Result<URLParts> parts = SplitURL(value);
  if (!parts.ok()) return bad(parts.status().message());
  if (parts->scheme.empty()) return bad("no scheme");
  if (parts->scheme != "http" && parts->scheme != "https") return bad("the scheme is not http or https");
  // The raw text is searched as well as the parsed parts, so a bare trailing "?" with an empty
  // query, or a "#", is refused too.
  if ((!parts->path.empty() && parts->path != "/") || !parts->query.empty() ||
      value.find_first_of("?#") != std::string_view::npos) {
    return bad("a path, query or fragment is not allowed");
  }
  return KodoRsHost{parts->scheme, parts->HostPort()};
}

Result<KodoRsHost> KodoRsHostFromEnv() {
  const char* value = std::getenv(kRsHostVariable);
  // A variable set to the empty string counts as unset. The default goes through the same parser,
  // so both cases give the same split form.
  if (value == nullptr || *value == '\0') return ParseKodoRsHost(kCentralRsHost);
  return ParseKodoRsHost(value);
}

// Bucket "b" and key "k" give "b:k", encoded as "Yjpr". Slashes in a key vanish into the encoding,
// so the entry stays one path segment however deep the key is.
std::string KodoEncodedEntryURI(std::string_view bucket, std::string_view key) {
  std::string entry(bucket);
  entry += ':';
  entry += key;
  return UrlSafeBase64(entry);
}

KodoBucketManager::KodoBucketManager(std::shared_ptr<const KodoMac> mac, KodoRsHost rsHost,
                                     net::Client& http, Clock& clock)
    : mac_(std::move(mac)), rsHost_(std::move(rsHost)), http_(http), clock_(clock) {}

// Signs a GET, sends it and reads the JSON answer. Nothing is cached, so each call asks the store
// for its current state; NewKodoDataSource relies on this to notice a stale copy on the download
// domain.
Result<KodoFileInfo> KodoBucketManager::Stat(const std::string& bucket,
                                             const std::string& key) const {
  sources::SignRequest req;
  req.scheme = rsHost_.scheme;
  req.host = rsHost_.hostPort;
  req.path = "/stat/" + KodoEncodedEntryURI(bucket, key);
  if (Status st = mac_->SignManagement(req, clock_.NowUnix()); !st.ok()) return st;
  net::Request r;
  // The address is built before the headers are moved out on the next line; req is not used after
  // that.
  r.url = req.URL();
  r.headers = std::move(req.headers);
  // The cap is set before the status is known, so it holds for the JSON of a success as well as
  // for an error text.
  r.bodyLimit = net::kErrorBodyLimit;
  r.followRedirects = false;  // a signed request never follows a redirect
  Result<net::Response> resp = http_.Do(r);
  if (!resp.ok()) return resp.status();
  if (resp->status != 200) {
    std::string text = sources::ReadStoreError(resp->status, resp->body).Text();
    // Since redirects are not followed, a 3xx arrives here as a failure, and its target is added
    // to the text to show where the store pointed.
    if (resp->status >= 300 && resp->status <= 399) text += sources::RedirectText(resp->headers);
    return Status::Errorf("kodo stat: %s", text);
  }
  const nlohmann::json doc = nlohmann::json::parse(resp->body, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a parse failure yields a discarded value, which is not an object. Broken
  // JSON and valid JSON of another shape therefore end in the same error.
  if (!doc.is_object()) return Status::Error("kodo stat: the answer is not a JSON object");
  KodoFileInfo info;
  // The size is required because it becomes the ContentLength of the upload and the measure for
  // the probe's bytes; a default of 0 would pass a file off as empty.
  if (Status st = ReadCount(doc, "fsize", true, &info.fsize); !st.ok()) return st;
  // A standard file may be reported without a type.
  if (Status st = ReadCount(doc, "type", false, &info.type); !st.ok()) return st;
  if (Status st = ReadCount(doc, "putTime", false, &info.putTime); !st.ok()) return st;
  info.hash = JsonText(doc, "hash");
  info.md5 = JsonText(doc, "md5");
  info.mimeType = JsonText(doc, "mimeType");
  return info;
}

Result<std::shared_ptr<KodoMac>> getKodoClient(const std::string& ak, const std::string& sk,
                                               const SourceEnv& env) {
  // The leading "kodo" keeps these entries apart from the bucket managers, which use "kodo-bucket"
  // in the same map. The empty-key check stands before Store, so an empty pair is not cached here.
  const std::string key = ClientMaps::Key({"kodo", ak, sk});
  if (auto mac = env.clients->Load<KodoMac>(key)) return mac;
  if (ak.empty() || sk.empty()) {
    return Status::Error("wrong source information, init error: empty access key or secret key");
  }
  // Load and Store are separate steps: two tasks that miss at the same moment can each build an
  // object and go on with their own. That works because a KodoMac does not change after
  // construction.
  auto mac = std::make_shared<KodoMac>(sources::Credentials{ak, sk});
  env.clients->Store(key, mac);
  return mac;
}

Result<std::shared_ptr<KodoBucketManager>> getKodoBucketManager(const std::string& ak,
                                                                const std::string& sk,
                                                                const std::string& bucket,
                                                                const SourceEnv& env) {
  Result<std::shared_ptr<KodoMac>> mac = getKodoClient(ak, sk, env);
  if (!mac.ok()) return mac.status();
  Result<KodoRsHost> rs = KodoRsHostFromEnv();
  if (!rs.ok()) return rs.status();
  // The rs host is part of what the manager is built from.
  const std::string key =
      ClientMaps::Key({"kodo-bucket", ak, sk, bucket, rs->scheme + "://" + rs->hostPort});
  if (auto manager = env.clients->Load<KodoBucketManager>(key)) return manager;
  // The cached manager keeps references to the http client and clock of the call that built it,
  // and neither is part of the key. Later callers with the same key get those, whatever their own
  // env holds.
  auto manager = std::make_shared<KodoBucketManager>(*mac, *rs, *env.http, *env.clock);
  env.clients->Store(key, manager);
  return manager;
}

// ---- addresses and classes ----

Result<std::string> KodoMakePublicURL(std::string_view domain, std::string_view key) {
  std::string_view base = TrimSpace(domain);
  const size_t sep = base.find("://");
  const size_t authority = sep == std::string_view::npos ? 0 : sep + 3;
  while (base.size() > authority && base.back() == '/') base.remove_suffix(1);
  // The key is appended to the end of this text, so behind a "?" or "#" it would land in the query
  // or fragment instead of the path.
  if (base.find_first_of("?#") != std::string_view::npos) {
    return Status::Errorf("kodo domain %q: a query or fragment is not allowed", domain);
  }
  // Parsed only to validate; the result is built from the trimmed text, which keeps a path in the
  // domain as written. A key "a b/c" becomes "a%20b/c", and a key that starts with "/" gives a
  // double slash.
  Result<URLParts> parts = SplitHttpURL(base);
  if (!parts.ok()) return Status::Errorf("kodo domain %q: %s", domain, parts.status().message());
  return std::string(base) + "/" + UriEncode(key, false);
}

Result<std::string> kodoStorageClass(int64_t type) {
  switch (type) {
    case 0: return std::string("STANDARD");
    case 1: return std::string("STANDARD_IA");
    // Archived types are mapped as they are: the store has no restore state
    // that this source waits for.
    case 2: return std::string("COLD");
    case 3: return std::string("ARCHIVE");
    // NewKodoDataSource passes this error on, so an object of an unknown type fails before any
    // upload arguments are handed out, rather than landing in a guessed class.
    default: return Status::Errorf("source storage class: %d not support", type);
  }
}

namespace {

// Two hashes are comparable only when both have the same known form; kOther never takes part in a
// comparison.
enum class HashForm { kQetag, kHexMd5, kOther };

// Judges by length and alphabet alone, so it tells what a value looks like, not how it was
// computed. The two known forms differ in length (32 and 28), so no value fits both.
HashForm FormOf(std::string_view h) {
  auto all = [&](auto pred) {
    for (char c : h) {
      // The cast matters: the <cctype> functions are undefined for negative values, which a plain
      // char above 127 can have.
      if (!pred(static_cast<unsigned char>(c))) return false;
    }
    return true;
  };
  if (h.size() == 32 && all([](unsigned char c) { return std::isxdigit(c) != 0; })) {
    return HashForm::kHexMd5;
  }
  if (h.size() == 28 && (h.front() == 'F' || h.front() == 'l') &&
      all([](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '='; })) {
    return HashForm::kQetag;
  }
  return HashForm::kOther;
}

// The Base64 form of a hex MD5; empty when it is none.
std::string HexMd5ToBase64(std::string_view hex) {
  // An absent md5 ends here too, and the empty result tells the caller to skip the digest
  // comparison.
  if (hex.size() != 32) return "";
  std::string raw;
  for (size_t i = 0; i < 32; i += 2) {
    const std::string pair(hex.substr(i, 2));
    char* end = nullptr;
    const long v = std::strtol(pair.c_str(), &end, 16);
    // Both characters must be consumed: "4g" stops after the 4 and is refused, while "ff" gives
    // 255 and one raw byte. Sixteen pairs make the 16 bytes that are then encoded.
    if (end != pair.c_str() + 2) return "";
    raw.push_back(static_cast<char>(v));
  }
  return crypto_util::Base64Encode(raw);
}

// Jobs whose ETag could not be compared have been logged once.
bool FirstNoticeForJob(const std::string& job) {
  // Tasks on different threads share this set, hence the mutex. The insert reports true only for
  // the first caller with a given job, so testing and marking are one step.
  static std::mutex mu;
  static std::set<std::string> seen;
  std::lock_guard<std::mutex> lock(mu);
  return seen.insert(job).second;
}

}  // namespace

KodoVersionCheck kodoCheckProbeAgainstStat(const net::HeaderList& probe, bool wholeAnswer,
                                           int64_t probeSize, const ziv::Body* kept,
                                           const KodoFileInfo& info) {
  const Status changed = Status::Error("source object changed during migration");
  KodoVersionCheck out;
  const std::string etag = Unquote(probe.Get("ETag"));
  // When the forms match, the ETag alone decides and the function returns without looking at size
  // or md5. An unequal pair of different forms proves nothing, so it falls through to the weaker
  // checks.
  if (!etag.empty() && !info.hash.empty() && FormOf(info.hash) != HashForm::kOther &&
      FormOf(etag) == FormOf(info.hash)) {
    out.etagCompared = true;
    // Hex digits mean the same in either case, but in Base64 the case of a letter is part of the
    // value, so that form is compared exactly.
    const bool same = FormOf(etag) == HashForm::kHexMd5 ? EqualFold(etag, info.hash)
                                                        : etag == info.hash;
    if (!same) out.status = changed;
    return out;
  }
  // A negative probeSize means the answer did not tell the size, and the test is skipped. With 100
  // probed and an fsize of 120 the version counts as changed.
  if (probeSize >= 0 && probeSize != info.fsize) {
    out.status = changed;
    return out;
  }
  const std::string statMd5 = HexMd5ToBase64(ToLower(info.md5));
  if (!statMd5.empty()) {
    const std::string declared(TrimSpace(probe.Get("Content-Md5")));
    // The declared digest is used only for a 200, as that of a partial answer does not describe
    // the whole object. The kept bytes are checked separately, which also works when the answer
    // declares no digest.
    if (wholeAnswer && !declared.empty() && declared != statMd5) out.status = changed;
    if (kept != nullptr && kept->ContentMD5() != statMd5) out.status = changed;
  }
  return out;
}

// ---- the adapter ----

Result<std::unique_ptr<KodoDataSource>> NewKodoDataSource(const common::TaskInfo& task,
                                                         uint32_t logID, const SourceEnv& env) {
  log::Logger& logger = *env.logger;
  Result<std::shared_ptr<KodoMac>> mac = getKodoClient(task.SrcAk, task.SrcSk, env);
  if (!mac.ok()) {
    logger.Warning("[logid:%d] get kodoClient error: %s", logID, mac.status().message());
    return mac.status();
  }
  Result<std::shared_ptr<KodoBucketManager>> manager =
      getKodoBucketManager(task.SrcAk, task.SrcSk, task.SrcBucketName, env);
  if (!manager.ok()) {
    logger.Warning("[logid:%d] get kod693oBucketManager error: %s", logID,
                   manager.status().message());
    return manager.status();
  }
  Result<std::string> publicURL = KodoMakePublicURL(task.SrcEndpoint, task.SrcObjectName);
  if (!publicURL.ok()) {
    logger.Warning("[logid:%d] get privateAccessURL error: %s", logID,
                   publicURL.status().message());
    return publicURL.status();
  }

  // The constructor is private and this function is a friend, so make_unique could not reach it.
  std::unique_ptr<KodoDataSource> s(new KodoDataSource());
  s->logID = logID;
  s->objectName = task.SrcObjectName;
  // SignedGet reads the credentials, publicURL, clock and stall timeout from the object, so these
  // fields must be filled before the probe request is made below.
  s->kodoMac = *mac;
  s->publicURL = *publicURL;
  s->http = env.http;
  s->clock = env.clock;
  s->ioStallTimeout = env.ioStallTimeout;

  // The probe: a GET of the object's start as PlanProbe plans. Its headers
  // decide; the bytes of an answer that held the whole object serve the
  // first whole read once the stat agrees with them. A body that breaks off
  // after the headers leaves the headers.
  Result<net::Request> req = s->SignedGet();
  if (!req.ok()) {
    logger.Warning("[logid:%d] new http request error: %s", logID, req.status().message());
    return req.status();
  }
  ProbeReader reader(PlanProbe(task.ObjectSize, env));
  // The Range header can be added after signing because the signature sits in the address and was
  // made from scheme, host and path only.
  reader.AddRange(req->headers);
  req->bodyLimit = reader.BodyLimit();
  std::optional<net::Response> seen;
  req->readBody = [&](const net::Response& head) {
    // The headers are copied before any of the body is read, so they survive when the transfer
    // fails later and Do returns only an error.
    seen = head;
    return reader.OnHeaders(head);
  };
  req->sink = [&reader](std::string_view chunk) { return reader.OnChunk(chunk); };
  Result<net::Response> probe = env.http->Do(*req);
  // This has to come before the next line, which may replace a failed result with the saved
  // headers. After that probe.ok() would be true for a body that broke off, and TakeBody would be
  // told it was complete.
  std::optional<ziv::Body> kept = reader.TakeBody(probe.ok());
  if (!probe.ok() && seen) probe = std::move(*seen);
  if (!probe.ok()) {
    logger.Warning("[logid:%d] Do http request error: %s", logID, probe.status().message());
    return probe.status();
  }
  if (probe->status == 404) {
    Status st = Status::Errorf("source object: %s not exits", task.SrcObjectName);
    logger.Warning("[logid:%d] %s", logID, st.message());
    return st;
  }
  if (probe->status != 200 && probe->status != 206 && !EmptyObjectAnswer(*probe)) {
    Status st = Status::Errorf("head source object: %s ret code: %s", task.SrcObjectName,
                               probe->statusLine);
    logger.Warning("[logid:%d] %s", logID, st.message());
    return st;
  }
  logger.Debug("[logid:%d] head object success", logID);
  // A 206's digest covers the byte sent, not the object.
  if (probe->status == 200) s->args.ContentMD5 = probe->headers.Get("Content-Md5");
  for (const auto& [name, value] : probe->headers.items()) {
    if (name.size() >= 9 && EqualFold(std::string_view(name).substr(0, 9), "X-Qn-Meta")) {
      logger.Debug("[logid:%d] resource user meta %s: X-Qn-Meta-%s", logID, name, value);
    }
  }

  Result<KodoFileInfo> info = (*manager)->Stat(task.SrcBucketName, task.SrcObjectName);
  if (!info.ok()) {
    logger.Warning("[logid:%d] kodo get file info error: %s", logID, info.status().message());
    return info.status();
  }
  // The probe claims an empty object while the store lists bytes, so the 416 is treated as an
  // ordinary refusal.
  if (EmptyObjectAnswer(*probe) && info->fsize != 0) {
    return Status::Errorf("head source object: %s ret code: %s", task.SrcObjectName,
                          probe->statusLine);
  }
  // The download domain is usually a CDN: a stale copy there agrees with
  // itself on every read. The stat comes from the store, so it names the
  // current version; a probe that names another one read a stale copy.
  int64_t probeSize = -1;
  // A 200 declares the size of the whole object, while for other answers the total comes from what
  // the reader learned. If neither gives one, -1 stays and the size is not compared.
  if (probe->status == 200) {
    probeSize = probe->declaredLength;
  } else if (reader.shape()) {
    probeSize = reader.shape()->size;
  }
  const KodoVersionCheck same = kodoCheckProbeAgainstStat(
      probe->headers, probe->status == 200, probeSize, kept ? &*kept : nullptr, *info);
  // FirstNoticeForJob marks the job as seen when called, so it must stand last; placed earlier it
  // would use up the one notice on an object that has nothing to report.
  if (!same.etagCompared && !probe->headers.Get("ETag").empty() &&
      FirstNoticeForJob(task.MigTaskInfoID)) {
    logger.Warning(
        "[logid:%d] the download domain's ETag %s cannot be compared with the stored hash %s; "
        "the stat's md5 and size are compared instead for the objects of job %s",
        logID, probe->headers.Get("ETag"), info->hash, task.MigTaskInfoID);
  }
  if (!same.status.ok()) {
    logger.Warning("[logid:%d] %s", logID, same.status.message());
    return same.status;
  }
  // The length comes from the stat and not from the probe, whose answer may be partial or declare
  // none.
  s->args.ContentLength = info->fsize;
  Result<std::string> cls = kodoStorageClass(info->type);
  if (!cls.ok()) return cls.status();
  s->args.StorageClass = *cls;
  s->lastModified = probe->headers.Get("Last-Modified");
  s->srcStorageClass = Sprintf("%d", info->type);
  // Taken from the download domain's headers and not from the stat, because later reads are
  // answered by that domain and are compared like with like.
  s->version = sources::VersionOf(probe->headers);
  // A kept body of another length is dropped, and the first whole read then sends its own request.
  if (kept && kept->Size() == info->fsize) s->probeBody.Keep(std::move(kept));
  return s;
}

Result<net::Request> KodoDataSource::SignedGet() const {
  Result<std::string> url = kodoMac->SignedURL(publicURL, clock->NowUnix());
  if (!url.ok()) return url.status();
  net::Request req;
  req.url = std::move(*url);
  req.followRedirects = false;  // a signed request never follows a redirect
  req.lowSpeedTime = ioStallTimeout;
  return req;
}

Result<ziv::Body> KodoDataSource::getBodyStream(const LumUploadInfo& info) const {
  // Take decides from info whether the probe's bytes serve this read. When it yields them, no
  // request is sent at all.
  if (std::optional<ziv::Body> kept = probeBody.Take(info)) return std::move(*kept);
  Result<net::Request> req = SignedGet();
  if (!req.ok()) return Status::Errorf("new http request error: %s", req.status().message());
  // An upload ID marks a part of a multipart upload, which is read by range; without one the whole
  // object is read.
  const bool ranged = !info.uploadID.empty();
  const int64_t expected = info.contentLength;
  if (ranged) req->headers.emplace_back("Range", sources::RangeHeader(info.rangeStart, info.rangeEnd));
  const int64_t first = ranged ? info.rangeStart : 0;
  // The last position is inclusive: a whole read of 10 bytes runs from 0 to 9, and an empty object
  // gives -1.
  const int64_t last = ranged ? info.rangeEnd : expected - 1;
  const std::string where = net::RedactURL(publicURL);

  // The answer is judged at its headers: no byte of a refused one is taken.
  std::optional<Status> refused;
  bool bodyStarted = false;
  int64_t received = 0;
  std::string body;
  req->bodyLimit = std::numeric_limits<int64_t>::max();  // the sink keeps at most `expected`
  req->onHeaders = [&](const net::Response& head) {
    if (head.status == 404) {
      refused = Status::Errorf("source object: %s not exits", objectName);
    } else if (!head.ok()) {
      refused = Status::Errorf("http GET privateAccessURL: %s error: unexpected http status: %s",
                               where, head.statusLine);
    } else if (head.declaredLength >= 0 && head.declaredLength != expected) {
      refused = checkBodySize(0, expected);
    } else if (Status rule = sources::CheckReadAnswer(head, ranged, first, last, expected);
               !rule.ok()) {
      refused = Status::Errorf("http GET privateAccessURL: %s error: %s", where, rule.message());
    } else if (Status same = sources::CheckVersion(version, head.headers); !same.ok()) {
      refused = same;
    }
    if (refused) return *refused;
    bodyStarted = true;
    // The guard keeps a negative length from turning into a huge size_t. Reserving once also
    // avoids repeated copies as the chunks arrive.
    if (expected > 0) body.reserve(static_cast<size_t>(expected));
    return Status::OK();
  };
  bool oversize = false;
  req->sink = [&](std::string_view chunk) {
    // Counted before appending, so the body never grows past expected. With 10 expected and chunks
    // of 8 and 4, the count reaches 12, the second chunk is refused and 8 bytes are held.
    received += static_cast<int64_t>(chunk.size());
    if (received > expected) {
      oversize = true;
      return Status::Error("more bytes than asked for");
    }
    body.append(chunk);
    return Status::OK();
  };
  Result<net::Response> resp = http->Do(*req);
  // The order of these tests matters: a refusal or an overflow also makes Do fail, so both
  // specific causes are reported before the general transport error.
  if (refused) return *refused;
  if (oversize) return checkBodySize(received, expected);
  if (!resp.ok()) {
    // Tells a transfer that broke off after accepted headers from one that never got that far,
    // such as a failed connection.
    if (bodyStarted) return Status::Errorf("init bodyStream error: %s", resp.status().message());
    return Status::Errorf("http GET privateAccessURL: %s error: %s", where,
                          resp.status().message());
  }
  // Catches a body that ended early without a transport error, which can happen when the answer
  // declared no length.
  if (Status st = checkBodySize(received, expected); !st.ok()) return st;
  ziv::Body out = ziv::NewBodyFromBytes(std::move(body));
  // Only a whole read is checked against the answer's digest, since a part's bytes cannot be
  // matched with a digest of the full object.
  if (!ranged) {
    if (Status st = CheckWholeMD5(resp->headers, out); !st.ok()) return st;
  }
  return out;
}

}  // namespace tarn::mig_worker
