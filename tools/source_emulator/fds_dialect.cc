// The Xiaomi FDS dialect of source_emulator: objects ROOT/<bucket>/<key>
// addressed by path ("/bucket/key") whatever the Host, "Galaxy-V2
// AK:Signature" checked on every request, the metadata query
// ("GET /bucket/key?metadata") answered in headers with an empty body, GET
// with ranges, JSON error answers (see README.md).
//
// Threads: handlers run on the server's worker threads; the per-object
// request history locks itself, the request counter is atomic.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "dialect.h"
#include "emulator_common/fds_verify.h"
#include "emulator_common/http_server.h"
#include "serving.h"

namespace source_emulator {
namespace {

using tools_common::DecodePercent;

// Joined in front of "request-id", "meta-content-length", "meta-storage-class" and the user
// metadata names, so a user entry "color" goes out as "x-xiaomi-meta-color".
constexpr const char kPrefix[] = "x-xiaomi-";

// Names the error code for statuses that a switch imposes; genuine refusals pass their own code.
// Unlisted values fall back by class: 502 gives InternalError, 429 gives InvalidRequest.
const char* CodeForStatus(int status) {
  switch (status) {
    case 400: return "InvalidRequest";
    case 403: return "AccessDenied";
    case 404: return "NoSuchObject";
    case 405: return "MethodNotAllowed";
    case 416: return "InvalidRange";
    case 501: return "NotImplemented";
    case 503: return "ServiceUnavailable";
    default: return status >= 500 ? "InternalError" : "InvalidRequest";
  }
}

// Handle runs the checks in a fixed order, applies the object's switches, opens the file and hands
// the open file to ServeMetadata or ServeObject. Each failed step ends the request through Error.
class FdsDialect : public StoreDialect {
 public:
  FdsDialect(const FileStore& store, const Switches& runSwitches, const MetaTable& meta,
             const BucketStoreOptions& options)
      : StoreDialect(store, runSwitches, meta) {
    verify_.credentials = options.credentials;
  }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) override;
  // A non-empty stringToSign is added to the error document; only the refusal of a signature
  // passes one.
  void Error(Exchange& x, int status, const std::string& code, const std::string& message,
             const std::string& stringToSign = "") const;
  void ServeMetadata(Exchange& x, const ObjectMeta& meta, const FileFacts& facts, bool replaced,
                     std::time_t lastModified) const;
  void ServeObject(Exchange& x, const ObjectMeta& meta, const FileFacts& facts, bool replaced,
                   std::time_t lastModified) const;
  // The headers an object's metadata and its GET answers share.
  void SetObjectHeaders(Exchange& x, const ObjectMeta& meta, std::time_t lastModified) const;

  // Constant after construction.
  tools_common::FdsVerifyConfig verify_;
};

// The signature is checked before method, bucket and query, so a request that fails it learns
// nothing about which buckets exist. Delay, emulated status, counted failures and redirect come
// after all of these, and so act only on verified requests that name an object in an existing
// bucket.
void FdsDialect::Handle(const httplib::Request& req, httplib::Response& res) {
  Exchange x = Begin(req, res);
  // Set before the first return so that refusals carry the id too.
  res.set_header(std::string(kPrefix) + "request-id", x.requestId);

  const auto [rawPath, rawQuery] = tools_common::SplitTarget(req.target);
  // The steps below rely on a leading slash: substr(1) drops it without looking.
  if (rawPath.empty() || rawPath[0] != '/') return Error(x, 400, "InvalidURI", "Couldn't parse the specified URI.");

  // Every request is signed; the check sees the request as it came.
  tools_common::SignedRequest signedReq;
  signedReq.method = req.method;
  signedReq.target = req.target;
  signedReq.headers = tools_common::ClientHeaders(req);
  const tools_common::VerifyOutcome verdict =
      tools_common::VerifyFds(signedReq, verify_, static_cast<int64_t>(std::time(nullptr)));
  if (!verdict.ok) return Error(x, verdict.status, verdict.code, verdict.message, verdict.stringToSign);

  if (req.method != "GET" && req.method != "HEAD") {
    return Error(x, 405, "MethodNotAllowed", "The specified method is not allowed against this resource.");
  }
  // Path style always: the first segment is the bucket, the rest the key.
  const std::string_view rest = rawPath.substr(1);
  // The split comes before decoding, so an encoded slash can't move the boundary.
  // "/photos/a/b.txt" gives bucket "photos" and key "a/b.txt"; "/photos" has no second slash and
  // gives an empty key.
  const size_t slash = rest.find('/');
  const auto bucket = DecodePercent(rest.substr(0, slash));
  const auto key = DecodePercent(slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1));
  if (!bucket || !key) return Error(x, 400, "InvalidURI", "Couldn't parse the specified URI.");
  // "/" leaves the bucket empty, and "/photos%2Fa/b" decodes to the bucket "photos/a", which would
  // name a nested directory.
  if (bucket->empty() || bucket->find('/') != std::string::npos) {
    return Error(x, 501, "NotImplemented", "Service requests are not emulated.");
  }
  if (!store_.HasBucket(*bucket)) return Error(x, 404, "NoSuchBucket", "The specified bucket does not exist.");
  if (key->empty()) return Error(x, 501, "NotImplemented", "Bucket requests are not emulated.");

  // Every query parameter is a signed sub-resource or refused; of those only
  // the metadata query is served.
  bool metadata = false;
  const auto query = tools_common::DecodedQuery(rawQuery);
  if (!query) return Error(x, 400, "InvalidURI", "Couldn't parse the specified URI.");
  // The first parameter other than "metadata" ends the request, so after the loop the flag alone
  // tells the two kinds of answer apart. The parameter's value is not looked at.
  for (const auto& [name, value] : *query) {
    if (!tools_common::IsFdsSignedSubresource(name)) {
      return Error(x, 400, "InvalidArgument", "The query parameter " + name + " is not a signed sub-resource.");
    }
    if (name != "metadata") return Error(x, 501, "NotImplemented", "The sub-resource " + name + " is not emulated.");
    metadata = true;
  }

  const ObjectMeta& meta = meta_.Find(*bucket, *key);
  std::string ignored;
  // The object's own switches are laid over those already in x.sw, so this must precede every test
  // of a switch below.
  ApplySwitchList(meta.switches, &x.sw, &ignored);  // checked when the meta file was read
  // The same string must go to Count and ReplacedAt, as it identifies the object in the history.
  const std::string object = *bucket + "/" + *key;
  // Sleeping first delays the emulated errors below as well; the worker thread is held meanwhile.
  if (x.sw.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(x.sw.delayMs));
  // Answered before the file is looked up, so an emulated 503 also hides that an object is
  // missing.
  if (x.sw.status != 0) return Error(x, x.sw.status, CodeForStatus(x.sw.status), "Emulated status.");
  // One count serves both switches, so refused requests also move the object towards its
  // replacement. A changeAfter of 0 is a real setting and a negative one means off, hence the test
  // with >= 0.
  const long count = x.sw.failFirst > 0 || x.sw.changeAfter >= 0 ? history_.Count(object) : 0;
  // With failFirst 2, counts 1 and 2 are refused and count 3 goes on.
  if (x.sw.failFirst > 0 && count <= x.sw.failFirst) {
    return Error(x, x.sw.faultStatus, CodeForStatus(x.sw.faultStatus), "Emulated failure.");
  }
  if (x.sw.redirect != 0) {
    // Another host on the loopback range, where nothing listens.
    res.set_header("Location", "http://127.0.0.2:" + std::to_string(req.local_port) + req.target);
    return Error(x, x.sw.redirect, "Redirect", "The object must be addressed at another endpoint.");
  }

  FileFacts facts;
  switch (store_.OpenObject(*bucket, *key, &facts)) {
    case FileStore::Lookup::kFound:
      break;
    case FileStore::Lookup::kNotFound:
      return Error(x, 404, "NoSuchObject", "The specified object does not exist.");
    case FileStore::Lookup::kForbidden:
      return Error(x, 403, "AccessDenied", "Access Denied");
  }
  // With changeAfter 3, counts 1 to 3 see the file's own bytes and count 4 onwards the inverted
  // ones.
  const bool replaced = x.sw.changeAfter >= 0 && count > x.sw.changeAfter;
  // Worked out once here, so that the metadata query and GET follow the same rule for the date.
  const std::time_t lastModified = replaced ? history_.ReplacedAt(object, facts.mtime) : facts.mtime;
  if (metadata) return ServeMetadata(x, meta, facts, replaced, lastModified);
  ServeObject(x, meta, facts, replaced, lastModified);
}

// Sets the status and, except for HEAD, a JSON body. Headers set earlier, such as Location or
// Content-Range, stay in place.
void FdsDialect::Error(Exchange& x, int status, const std::string& code, const std::string& message,
                       const std::string& stringToSign) const {
  x.res.status = status;
  if (x.head) return;  // answers to HEAD carry no body
  // The ordered type keeps members in the order of insertion. The message must stay last, because
  // the padding position below is counted from the end of the text.
  nlohmann::ordered_json doc;
  doc["code"] = code;
  doc["requestId"] = x.requestId;
  // The path as it was sent, still percent-encoded and without the query.
  doc["resource"] = std::string(tools_common::SplitTarget(x.req.target).first);
  if (!stringToSign.empty()) doc["stringToSign"] = stringToSign;
  doc["message"] = message;
  std::string body = doc.dump();
  // The filler of error-body-bytes goes inside the message, the last member.
  PadErrorBody(&body, body.size() - 2, x.sw);
  x.res.set_content(body, "application/json");
}

// Empty meta values leave their header out. Content-Type is not set here, since both callers pass
// it along with the body.
void FdsDialect::SetObjectHeaders(Exchange& x, const ObjectMeta& meta, std::time_t lastModified) const {
  if (!x.sw.noLastModified) x.res.set_header("Last-Modified", HttpDate(lastModified));
  if (!meta.cacheControl.empty()) x.res.set_header("Cache-Control", meta.cacheControl);
  if (!meta.contentDisposition.empty()) x.res.set_header("Content-Disposition", meta.contentDisposition);
  for (const auto& [k, v] : meta.userMeta) x.res.set_header(std::string(kPrefix) + "meta-" + k, v);
}

void FdsDialect::ServeMetadata(Exchange& x, const ObjectMeta& meta, const FileFacts& facts, bool replaced,
                               std::time_t lastModified) const {
  // The object's size and class travel in headers; the answer's own body is empty.
  x.res.status = 200;
  SetObjectHeaders(x, meta, lastModified);
  if (!x.sw.noLength) x.res.set_header(std::string(kPrefix) + "meta-content-length", std::to_string(facts.size));
  // Three cases: no class given announces STANDARD, a given class is sent as it stands, and a
  // class given as empty drops the header.
  const std::string storageClass = meta.storageClassGiven ? meta.storageClass : "STANDARD";
  if (!storageClass.empty()) x.res.set_header(std::string(kPrefix) + "meta-storage-class", storageClass);
  // Always the digest of the whole object, inverted when replaced. The size above needs no such
  // distinction, as inverting bytes keeps the length.
  if (!x.sw.noMd5) x.res.set_header("Content-MD5", store_.ContentMd5(facts, replaced));
  x.res.set_content("", meta.contentType);
}

// Starts from a 200 with the whole file and lets a usable Range narrow it to a 206.
void FdsDialect::ServeObject(Exchange& x, const ObjectMeta& meta, const FileFacts& facts, bool replaced,
                             std::time_t lastModified) const {
  int64_t start = 0;
  int64_t length = facts.size;
  x.res.status = 200;
  const std::string rangeHeader = x.req.get_header_value("Range");
  if (!x.sw.ignoreRange && !rangeHeader.empty()) {
    ByteRange r;
    switch (ParseRange(rangeHeader, facts.size, &r)) {
      case RangeOutcome::kNone:
        break;
      case RangeOutcome::kUnsatisfiable:
        x.res.set_header("Content-Range", "bytes */" + std::to_string(facts.size));
        return Error(x, 416, "InvalidRange", "The requested range is not satisfiable.");
      case RangeOutcome::kRange:
        x.res.status = 206;
        start = r.start;
        length = r.length;
        // The wrongContentRange switch is handed only to the header's text; start and length are
        // taken from the parsed range either way.
        x.res.set_header("Content-Range", ContentRangeValue(r, facts.size, x.sw.wrongContentRange));
        break;
    }
  }
  x.res.set_header("Accept-Ranges", "bytes");
  SetObjectHeaders(x, meta, lastModified);
  // On a 206 this digest would not match the bytes sent, so partial answers go without it.
  if (!x.sw.noMd5 && x.res.status == 200) x.res.set_header("Content-MD5", store_.ContentMd5(facts, replaced));
  // Passes on the file opened during the lookup, not its path, so a file renamed into its place
  // meanwhile doesn't get mixed with the size and date already announced.
  SetObjectBody(x.res, facts.file, start, length, replaced, x.sw, meta.contentType);
}

}  // namespace

// The class is in an unnamed namespace, so other files can create the dialect only through this
// function.
std::unique_ptr<Dialect> NewFdsDialect(const FileStore& store, const Switches& runSwitches, const MetaTable& meta,
                                       const BucketStoreOptions& options) {
  return std::make_unique<FdsDialect>(store, runSwitches, meta, options);
}

}  // namespace source_emulator
