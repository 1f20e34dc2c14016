// The shared bucket dialect of source_emulator (see bucket_dialect.h).
//
// Threads: handlers run on the server's worker threads; the per-object
// request history locks itself, the request counter is atomic.
#include "bucket_dialect.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <thread>

#include "emulator_common/http_server.h"
#include "emulator_common/s3_listing.h"
#include "serving.h"

namespace source_emulator {
namespace {

using tools_common::AsciiLower;
using tools_common::DecodePercent;

// Expects the host as HostName leaves it: port removed, IPv6 brackets kept. "[::1]" is therefore
// tested as "::1", while IPv6 text without brackets is not recognised. buf has room for either
// address family and its contents are discarded.
bool IsIpLiteral(const std::string& host) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return true;
  // The length test rejects "[]", which has no address between its brackets.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buf) == 1;
  }
  return false;
}

// The stores' error code for an emulated status.
const char* CodeForStatus(int status) {
  // Used for the emulated status and failure switches, where only a number is configured and the
  // document still needs a code.
  switch (status) {
    case 400: return "InvalidRequest";
    case 403: return "AccessDenied";
    case 404: return "NoSuchKey";
    case 405: return "MethodNotAllowed";
    case 409: return "OperationAborted";
    case 412: return "PreconditionFailed";
    case 416: return "InvalidRange";
    case 500: return "InternalError";
    case 501: return "NotImplemented";
    case 503: return "SlowDown";
    // Keeps an unlisted status in its class: 502 becomes InternalError, 418 becomes
    // InvalidRequest.
    default: return status >= 500 ? "InternalError" : "InvalidRequest";
  }
}

// Whether an If-Match value ("*" or a list of entity tags) names etag.
bool EtagMatches(std::string_view ifMatch, const std::string& etag) {
  // etag must already carry its two quotes; substr would throw on an empty string. The unquoted
  // form is kept because a client may send the bare hex.
  const std::string_view bare = std::string_view(etag).substr(1, etag.size() - 2);
  while (!ifMatch.empty()) {
    const size_t comma = ifMatch.find(',');
    // Without a comma, find returns npos and substr takes the whole remainder, so the last entry
    // needs no special case.
    std::string_view one = ifMatch.substr(0, comma);
    ifMatch = comma == std::string_view::npos ? std::string_view() : ifMatch.substr(comma + 1);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    // The comparison is exact, so hex in the other letter case or an entry with a W/ prefix does
    // not match.
    if (one == "*" || one == etag || one == bare) return true;
  }
  // Reached when no entry matched, which includes a list holding nothing but commas and spaces.
  return false;
}

// The S3 form of an error document.
std::string S3ErrorDocument(const ErrorDocument& e, size_t* padAt) {
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + XmlEscape(e.code) +
                     "</Code><Message>" + XmlEscape(e.message);
  *padAt = body.size();
  // padAt was taken just before this closing tag, so filler inserted there becomes part of the
  // message text and leaves the tags around it intact.
  body += "</Message>";
  // Only the texts are escaped. The names go into the tags as they are, so a caller must pass
  // names that are valid XML elements.
  for (const auto& [name, text] : e.details) body += "<" + name + ">" + XmlEscape(text) + "</" + name + ">";
  return body + "<RequestId>" + XmlEscape(e.requestId) + "</RequestId></Error>\n";
}

// The S3 form of an ACL answer.
std::string S3AclDocument(const AclContext& a, const std::string& groupPrefix, const std::string& ns) {
  const std::string xsi = " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
  // Builds one grant to a predefined group. name and permission are inserted unescaped, which
  // suits the literals passed below.
  auto group = [&](const char* name, const char* permission) {
    return "<Grant><Grantee" + xsi + " xsi:type=\"Group\"><URI>" + XmlEscape(groupPrefix) + name +
           "</URI></Grantee><Permission>" + permission + "</Permission></Grant>";
  };
  const std::string owner =
      "<ID>" + XmlEscape(a.ownerId) + "</ID><DisplayName>" + XmlEscape(a.ownerName) + "</DisplayName>";
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AccessControlPolicy";
  if (!ns.empty()) body += " xmlns=\"" + ns + "\"";
  body += "><Owner>" + owner + "</Owner><AccessControlList><Grant><Grantee" + xsi +
          " xsi:type=\"CanonicalUser\">" + owner + "</Grantee><Permission>FULL_CONTROL</Permission></Grant>";
  // The owner's FULL_CONTROL grant is already written, and these lines only add to it:
  // public-read-write yields both READ and WRITE for AllUsers, while private or an unlisted value
  // adds nothing.
  if (a.acl == "public-read" || a.acl == "public-read-write") body += group("AllUsers", "READ");
  if (a.acl == "public-read-write") body += group("AllUsers", "WRITE");
  if (a.acl == "authenticated-read") body += group("AuthenticatedUsers", "READ");
  return body + "</AccessControlList></AccessControlPolicy>\n";
}

// Takes its argument by value so that callers can move the digest in. The cast to unsigned char
// matters because toupper is undefined for negative char values.
std::string UpperHex(std::string hex) {
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// Dates are computed from the current time, one day (86400 seconds) ahead or back, so "done" and
// "expired" stay true whenever the emulator runs.
std::string RestoreValue(const std::string& restore) {
  const std::time_t now = std::time(nullptr);
  if (restore == "ongoing") return "ongoing-request=\"true\"";
  if (restore == "done") return "ongoing-request=\"false\", expiry-date=\"" + HttpDate(now + 86400) + "\"";
  if (restore == "expired") {
    return "ongoing-request=\"false\", expiry-date=\"" + HttpDate(now - 86400) + "\"";
  }
  // Any other text becomes the header value verbatim, which lets a meta file spell out its own.
  return restore;
}

// One instance answers requests on several threads at once. Its own fields are constant, and the
// methods that use the shared history, Handle and ServeObject, are the non-const ones.
class BucketDialect : public StoreDialect {
 public:
  BucketDialect(const FileStore& store, const Switches& runSwitches, const MetaTable& meta,
                BucketFlavour flavour)
      : StoreDialect(store, runSwitches, meta),
        flavour_(std::move(flavour)),
        ownerId_(flavour_.ownerId.empty() ? tools_common::HexEncode(tools_common::Sha256(flavour_.ownerName))
                                          : flavour_.ownerId) {}

 private:
  using Details = std::vector<std::pair<std::string, std::string>>;

  void Handle(const httplib::Request& req, httplib::Response& res) override;
  void Error(Exchange& x, int status, const std::string& code, const std::string& message,
             Details details = {}) const;
  void Redirect(Exchange& x, const std::string& bucket, std::string_view rawKey,
                std::string_view rawQuery) const;
  void ServeAcl(Exchange& x, const ObjectMeta& meta) const;
  // HEAD of a bucket, or its listing.
  void ServeBucket(Exchange& x, const std::string& bucket, std::string_view rawQuery) const;
  // count is the object's number from the history, or 0 when no switch needed counting.
  void ServeObject(Exchange& x, const std::string& object, const ObjectMeta& meta,
                   const FileFacts& facts, long count);

  // Constant after construction.
  const BucketFlavour flavour_;
  // Must stay declared after flavour_: members are initialised in declaration order, and this
  // one's initialiser reads flavour_ after the constructor argument has been moved from.
  const std::string ownerId_;
};

// The first failing check decides the answer: addressing, bucket name, signature, method, bucket,
// key, query, switches, then the file. A wrongly signed request for an absent bucket thus gets the
// signature error, not a 404.
void BucketDialect::Handle(const httplib::Request& req, httplib::Response& res) {
  Exchange x = Begin(req, res);
  // Set before the first check so that error answers carry it too.
  res.set_header(flavour_.headerPrefix + "request-id", x.requestId);

  // Addressing: the bucket from the Host header, or from the first path
  // segment when the host is an IP literal or "localhost".
  const std::string& host = x.host;
  // Both parts stay percent-encoded. The path is split at its slashes before decoding, so an
  // encoded slash cannot act as a separator.
  const auto [rawPath, rawQuery] = tools_common::SplitTarget(req.target);
  if (host.empty()) return Error(x, 400, "InvalidRequest", "The request has no Host header.");
  if (rawPath.empty() || rawPath[0] != '/') {
    return Error(x, 400, "InvalidURI", "Couldn't parse the specified URI.");
  }
  std::string bucket;
  std::string_view rawKey;
  if (IsIpLiteral(host) || AsciiLower(host) == "localhost") {
    if (!flavour_.pathStyle) {
      return Error(x, 400, "InvalidRequest",
                   "Buckets are addressed by virtual host (bucket.endpoint), not by path.");
    }
    // "/b/x%20y" gives bucket "b" and raw key "x%20y"; "/b" and "/b/" both leave the key empty and
    // so become bucket requests.
    const std::string_view rest = rawPath.substr(1);
    const size_t slash = rest.find('/');
    const auto decoded = DecodePercent(rest.substr(0, slash));
    if (!decoded) return Error(x, 400, "InvalidURI", "Couldn't parse the specified URI.");
    bucket = *decoded;
    rawKey = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  } else {
    // "b1.example.com" names bucket "b1"; a host without a dot is taken whole, because find then
    // returns npos.
    bucket = host.substr(0, host.find('.'));
    rawKey = rawPath.substr(1);
  }
  // Comes before the signature check, so a refused name gets 400 even when the request is
  // unsigned.
  if (flavour_.validBucket && !flavour_.validBucket(bucket)) {
    return Error(x, 400, "InvalidBucketName", "The specified bucket is not valid.", {{"BucketName", bucket}});
  }

  // Every request is signed; the check sees the request as it came.
  tools_common::SignedRequest signedReq;
  signedReq.method = req.method;
  // Passed undecoded, since decoding would change the bytes the client signed. An absolute-form
  // target has already been cut to its path and query by ToOriginForm.
  signedReq.target = req.target;
  signedReq.headers = tools_common::ClientHeaders(req);
  signedReq.body = req.body;
  // The flavour must supply verify: unlike the document builders it has no default here, and
  // calling an empty std::function throws.
  const tools_common::VerifyOutcome verdict =
      flavour_.verify(signedReq, bucket, static_cast<int64_t>(std::time(nullptr)));
  if (!verdict.ok) {
    Details details;
    if (!verdict.stringToSign.empty()) details.emplace_back("StringToSign", verdict.stringToSign);
    if (!verdict.canonicalRequest.empty()) details.emplace_back("CanonicalRequest", verdict.canonicalRequest);
    return Error(x, verdict.status, verdict.code, verdict.message, std::move(details));
  }

  // Checked after the signature, so a wrongly signed PUT is answered with the signature error
  // rather than 405.
  if (req.method != "GET" && req.method != "HEAD") {
    return Error(x, 405, "MethodNotAllowed", "The specified method is not allowed against this resource.");
  }
  if (!store_.HasBucket(bucket)) {
    return Error(x, 404, "NoSuchBucket", "The specified bucket does not exist.", {{"BucketName", bucket}});
  }
  const auto key = DecodePercent(rawKey);
  if (!key) return Error(x, 400, "InvalidURI", "Couldn't parse the specified URI.");
  if (key->empty()) {
    // The query goes over unparsed because listings have their own parameters; the loop below,
    // with its ?acl, applies to object requests only.
    if (!flavour_.listRoot.empty()) return ServeBucket(x, bucket, rawQuery);
    return Error(x, 501, "NotImplemented", "Bucket requests are not emulated.");
  }

  // The query: the ACL sub-resource and the SDKs' operation marker.
  bool acl = false;
  std::string_view query = rawQuery;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Only the name is decoded and examined, so "acl", "acl=" and "acl=1" all select the ACL.
    // Empty items, as in "a&&b", are passed over.
    const auto name = DecodePercent(item.substr(0, item.find('=')));
    if (!name) return Error(x, 400, "InvalidURI", "Couldn't parse the specified URI.");
    if (*name == "acl") {
      acl = true;
    } else if (!name->empty() && std::find(flavour_.ignoredQuery.begin(), flavour_.ignoredQuery.end(),
                                           *name) == flavour_.ignoredQuery.end()) {
      // With the default list, "x-id=GetObject&acl" passes; a flavour with an empty list refuses
      // "x-id" as well.
      return Error(x, 400, "InvalidArgument", "The emulated store does not serve the query parameter " + *name + ".");
    }
  }

  const ObjectMeta& meta = meta_.Find(bucket, *key);
  std::string ignored;
  // Changes the exchange's own copy of the run's switches, so one object's settings cannot reach
  // other requests. Must come before the switch tests below; errors returned earlier are shaped by
  // the run's switches alone.
  ApplySwitchList(meta.switches, &x.sw, &ignored);  // checked when the meta file was read
  // The key for the history, the same for both addressing styles, so that requests made either way
  // share one count.
  const std::string object = bucket + "/" + *key;
  // Blocks this worker thread. The emulated errors and redirects below are delayed too, but the
  // refusals above are not.
  if (x.sw.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(x.sw.delayMs));
  if (x.sw.status != 0) return Error(x, x.sw.status, CodeForStatus(x.sw.status), "Emulated status.");
  // The history is asked only when a switch depends on it. One number serves both: with failFirst
  // 2 and changeAfter 3, counts 1 and 2 fail, 3 gets the original object and 4 the replaced one.
  const long count = x.sw.failFirst > 0 || x.sw.changeAfter >= 0 ? history_.Count(object) : 0;
  if (x.sw.failFirst > 0 && count <= x.sw.failFirst) {
    return Error(x, x.sw.faultStatus, CodeForStatus(x.sw.faultStatus), "Emulated failure.");
  }
  // Decided before the file is opened, so an object that does not exist is redirected as well.
  if (x.sw.redirect != 0) return Redirect(x, bucket, rawKey, rawQuery);

  FileFacts facts;
  // Precedes the ACL branch, so ?acl of an absent or forbidden object gets 404 or 403 instead of a
  // document.
  switch (store_.OpenObject(bucket, *key, &facts)) {
    case FileStore::Lookup::kFound:
      break;
    case FileStore::Lookup::kNotFound:
      return Error(x, 404, "NoSuchKey", "The specified key does not exist.", {{"Key", *key}});
    case FileStore::Lookup::kForbidden:
      return Error(x, 403, "AccessDenied", "Access Denied");
  }
  if (acl) return ServeAcl(x, meta);
  ServeObject(x, object, meta, facts, count);
}

void BucketDialect::Error(Exchange& x, int status, const std::string& code, const std::string& message,
                          Details details) const {
  // Headers set earlier on the response are kept; Redirect and the 416 answer rely on this for
  // Location and Content-Range.
  x.res.status = status;
  if (x.head) return;  // answers to HEAD carry no body
  ErrorDocument doc;
  doc.status = status;
  doc.code = code;
  doc.message = message;
  doc.details = std::move(details);
  doc.requestId = x.requestId;
  doc.host = x.host;
  doc.resource = std::string(tools_common::SplitTarget(x.req.target).first);
  size_t padAt = 0;
  std::string body = flavour_.errorDocument ? flavour_.errorDocument(doc, &padAt) : S3ErrorDocument(doc, &padAt);
  // Padding comes last because padAt is an offset into the finished body.
  PadErrorBody(&body, padAt, x.sw);
  x.res.set_content(body, flavour_.errorContentType);
}

void BucketDialect::Redirect(Exchange& x, const std::string& bucket, std::string_view rawKey,
                             std::string_view rawQuery) const {
  // Another host on the loopback range, where nothing listens: a client
  // that follows the redirect fails to connect rather than reaching out.
  const std::string endpoint = "127.0.0.2:" + std::to_string(x.req.local_port);
  // Uses the raw key so that the URL stays encoded: "x y" goes out as "x%20y". The bucket is put
  // in the path even if the request named it by host.
  std::string location = "http://" + endpoint + "/" + bucket + "/" + std::string(rawKey);
  if (!rawQuery.empty()) location.append("?").append(rawQuery);
  x.res.set_header("Location", location);
  if (!flavour_.redirectRegion.empty()) {
    x.res.set_header(flavour_.headerPrefix + "bucket-region", flavour_.redirectRegion);
  }
  const int status = x.sw.redirect;
  // A status other than 301 or 307, such as 302, gets the plain code "Redirect".
  const char* code = status == 301 ? "PermanentRedirect" : status == 307 ? "TemporaryRedirect" : "Redirect";
  // Called after the headers are set; for HEAD it adds only the status, leaving Location as the
  // useful part of the answer.
  Error(x, status, code,
        "The bucket you are attempting to access must be addressed using the specified endpoint.",
        {{"Endpoint", endpoint}, {"Bucket", bucket}});
}

void BucketDialect::ServeAcl(Exchange& x, const ObjectMeta& meta) const {
  const AclContext acl{ownerId_, flavour_.ownerName, meta.acl};
  x.res.status = 200;
  x.res.set_content(flavour_.aclDocument ? flavour_.aclDocument(acl)
                                         : S3AclDocument(acl, flavour_.aclGroupPrefix, flavour_.aclNamespace),
                    flavour_.aclContentType);
}

// The keys of a bucket: the paths of the regular files below its
// directory, in ascending byte order.
std::vector<std::string> BucketKeys(const std::filesystem::path& dir) {
  std::vector<std::string> keys;
  // The error_code overloads keep filesystem failures from throwing on a server thread. A
  // directory that cannot be opened gives an empty list, and a failed step ends the walk with the
  // keys found so far.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           dir, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Keys are relative with forward slashes: ROOT/b/x/y.txt in bucket b becomes "x/y.txt".
    // Directories themselves are not keys.
    if (it->is_regular_file(ec)) keys.push_back(it->path().lexically_relative(dir).generic_string());
  }
  // Traversal order is unspecified and differs from key order: "a-b" sorts before "a/b", since '-'
  // is the smaller byte.
  std::sort(keys.begin(), keys.end());
  return keys;
}

void BucketDialect::ServeBucket(Exchange& x, const std::string& bucket, std::string_view rawQuery) const {
  // Handle has already established that the bucket exists, so HEAD succeeds without looking at the
  // query.
  if (x.head) {
    x.res.status = 200;
    return;
  }
  tools_common::ListV2Query query;
  int status = 0;
  std::string code, message;
  if (!tools_common::ParseListV2Query(rawQuery, &query, &status, &code, &message)) {
    return Error(x, status, code, message);
  }
  // The directory is walked anew for each page, so files added or removed between two pages show
  // up in the later one.
  const tools_common::ListV2Page page =
      tools_common::PageOfKeys(BucketKeys(std::filesystem::path(flavour_.listRoot) / bucket), query);
  std::vector<tools_common::ListedObject> objects;
  for (const std::string& key : page.keys) {
    FileFacts facts;
    // A file that disappeared since the walk, or may not be read, is left out of objects, while
    // page still holds its key.
    if (store_.OpenObject(bucket, key, &facts) != FileStore::Lookup::kFound) continue;
    const ObjectMeta& meta = meta_.Find(bucket, key);
    tools_common::ListedObject o;
    o.key = key;
    o.size = static_cast<uint64_t>(facts.size);
    // false asks for the digest of the original content: a listing neither counts as an object
    // request nor shows the replacement made by changeAfter.
    std::string hex = tools_common::HexEncode(store_.Md5(facts, false));
    o.etag = "\"";
    o.etag.append(flavour_.upperCaseEtag ? UpperHex(std::move(hex)) : hex).append("\"");
    o.lastModified = facts.mtime;
    // The listing states the standard class even for flavours that leave it out of object headers.
    o.storageClass = meta.storageClassGiven ? meta.storageClass : flavour_.standardClass;
    objects.push_back(std::move(o));
  }
  x.res.status = 200;
  x.res.set_content(tools_common::ListV2Document(bucket, query, page, objects), "application/xml");
}

void BucketDialect::ServeObject(Exchange& x, const std::string& object, const ObjectMeta& meta,
                                const FileFacts& facts, long count) {
  // A negative changeAfter turns replacement off. With 2, counts 1 and 2 see the original and 3
  // onwards the replacement; with 0, the first counted request already sees it. The flag goes to
  // the digests, the date and the body alike so that they describe the same content.
  const bool replaced = x.sw.changeAfter >= 0 && count > x.sw.changeAfter;
  std::string hex = tools_common::HexEncode(store_.Md5(facts, replaced));
  if (flavour_.upperCaseEtag) hex = UpperHex(std::move(hex));
  const std::string etag = "\"" + hex + "\"";
  const std::string ifMatch = x.req.get_header_value("If-Match");
  // Tested before the range, so a stale ETag gets 412 even if the range is unsatisfiable too. It
  // also applies when noMd5 withholds the ETag header.
  if (!ifMatch.empty() && !EtagMatches(ifMatch, etag)) {
    return Error(x, 412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold",
                 {{"Condition", "If-Match"}});
  }

  int64_t start = 0;
  int64_t length = facts.size;
  x.res.status = 200;
  // Read from the header itself because Begin emptied the server library's parsed ranges.
  const std::string rangeHeader = x.req.get_header_value("Range");
  if (!x.sw.ignoreRange && !rangeHeader.empty()) {
    ByteRange r;
    switch (ParseRange(rangeHeader, facts.size, &r)) {
      // No usable range: the defaults set above stand, and the whole object goes out with 200.
      case RangeOutcome::kNone:
        break;
      case RangeOutcome::kUnsatisfiable:
        x.res.set_header("Content-Range", "bytes */" + std::to_string(facts.size));
        return Error(x, 416, "InvalidRange", "The requested range is not satisfiable",
                     {{"RangeRequested", rangeHeader}, {"ActualObjectSize", std::to_string(facts.size)}});
      case RangeOutcome::kRange:
        // For "bytes=10-19" of a 100-byte file, start is 10 and length is 10.
        x.res.status = 206;
        start = r.start;
        length = r.length;
        x.res.set_header("Content-Range", ContentRangeValue(r, facts.size, x.sw.wrongContentRange));
        break;
    }
  }

  const std::string& prefix = flavour_.headerPrefix;
  x.res.set_header("Accept-Ranges", "bytes");
  if (!x.sw.noMd5) {
    x.res.set_header("ETag", etag);
    // The digest covers the whole object, so it would not match the partial body of a 206. noMd5
    // drops it along with the ETag, but leaves the CRC-64 header alone.
    if (flavour_.contentMd5 && x.res.status == 200) {
      x.res.set_header("Content-MD5", store_.ContentMd5(facts, replaced));
    }
  }
  if (!flavour_.crc64Header.empty()) {
    x.res.set_header(flavour_.crc64Header, std::to_string(store_.Crc64Ecma(facts, replaced)));
  }
  if (!x.sw.noLastModified) {
    x.res.set_header("Last-Modified",
                     HttpDate(replaced ? history_.ReplacedAt(object, facts.mtime) : facts.mtime));
  }
  if (!meta.cacheControl.empty()) x.res.set_header("Cache-Control", meta.cacheControl);
  if (!meta.contentDisposition.empty()) x.res.set_header("Content-Disposition", meta.contentDisposition);
  // With prefix "x-amz-", a meta entry "color" is sent as "x-amz-meta-color".
  for (const auto& [k, v] : meta.userMeta) x.res.set_header(prefix + "meta-" + k, v);
  // A class named in the meta file is sent as given (an empty one not at
  // all); the store's standard class only where the store announces it.
  const std::string& storageClass = meta.storageClassGiven ? meta.storageClass : flavour_.standardClass;
  // Compares values, so an object whose meta entry names the standard class counts as standard
  // too, and its header then needs announceStandard or explicitStandard.
  const bool standard = storageClass == flavour_.standardClass;
  // head-only-meta: a store whose GET answers leave these to its HEAD answers.
  const bool describe = x.head || !x.sw.headOnlyMeta;
  if (describe && !storageClass.empty() &&
      (!standard || flavour_.announceStandard || x.sw.explicitStandard)) {
    x.res.set_header(prefix + "storage-class", storageClass);
  }
  if (describe && !meta.restore.empty()) {
    x.res.set_header(prefix + "restore", RestoreValue(meta.restore));
  }
  // HEAD takes this path as well, so its headers are prepared exactly as for GET; the body is left
  // out when the answer is sent.
  SetObjectBody(x.res, facts.file, start, length, replaced, x.sw, meta.contentType);
}

}  // namespace

// runSwitches is copied into the dialect, so it need not outlive this call as store and meta must.
// Unset document builders in flavour select the S3 forms.
std::unique_ptr<Dialect> NewBucketDialect(const FileStore& store, const Switches& runSwitches,
                                          const MetaTable& meta, BucketFlavour flavour) {
  return std::make_unique<BucketDialect>(store, runSwitches, meta, std::move(flavour));
}

}  // namespace source_emulator
