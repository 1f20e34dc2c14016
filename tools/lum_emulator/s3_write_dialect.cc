// The S3-compatible dialect of the LUM emulator (see s3_write_dialect.h).
#include "s3_write_dialect.h"

#include <pugixml.hpp>

#include <cctype>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

#include "emulator_common/http_server.h"
#include "emulator_common/s3_listing.h"
#include "emulator_common/s3_sigv4_verify.h"
#include "object_body.h"

namespace lum_emulator {
namespace {

using json = nlohmann::json;
using tools_common::XmlEscape;

// The cast to unsigned char matters: std::tolower is undefined for a negative char, which a header
// byte above 127 can be.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// The leading space lets this follow an element name directly, as in
// "<InitiateMultipartUploadResult" + kXmlns + ">".
const char* kXmlns = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";

// The object headers an S3 PUT or initiation keeps, in the store's record.
bool CollectMeta(const httplib::Request& req, json* meta, std::string* code, std::string* message) {
  // The right-hand names are the keys of the stored record. ServeObject reads contentType back
  // under the same name, so a rename here must be made on the reading side too.
  static const std::vector<std::pair<const char*, const char*>> kKept = {
      {"Content-Type", "contentType"},
      {"Cache-Control", "cacheControl"},
      {"Content-Disposition", "contentDisposition"},
      {"Content-Encoding", "contentEncoding"},
      {"Content-Language", "contentLanguage"},
      {"Expires", "expires"}};
  // A header the client did not send leaves no entry in the record, so an absent header stays
  // distinct from an empty one.
  for (const auto& [h, k] : kKept) {
    if (req.has_header(h)) (*meta)[k] = req.get_header_value(h);
  }
  static const std::set<std::string> kClasses = {"STANDARD", "STANDARD_IA",  "COLD",
                                                 "ARCHIVE",  "MAZ_STANDARD", "MAZ_STANDARD_IA"};
  // get_header_value gives an empty string for a missing header. That passes the check and is
  // recorded as STANDARD, while an unknown class refuses the whole request before anything is
  // stored.
  const std::string sc = req.get_header_value("x-amz-storage-class");
  if (!sc.empty() && kClasses.count(sc) == 0) {
    *code = "InvalidStorageClass";
    *message = "The storage class you specified is not valid";
    return false;
  }
  (*meta)["storageClass"] = sc.empty() ? "STANDARD" : sc;
  json user = json::object();
  // Header names are case-insensitive, so they are lowered before the prefix test. The prefix is
  // 11 characters long: "X-Amz-Meta-Color" becomes "x-amz-meta-color" and is kept under "color".
  // Values keep their case.
  for (const auto& [k, v] : req.headers) {
    const std::string lk = Lower(k);
    if (lk.rfind("x-amz-meta-", 0) == 0) user[lk.substr(11)] = v;
  }
  if (!user.empty()) (*meta)["userMeta"] = user;
  return true;
}

}  // namespace

S3WriteDialect::S3WriteDialect(Store* store, S3WriteOptions options)
    : store_(store), options_(std::move(options)) {}

// Sets the status and the S3 error document in one step. It returns void, so callers write "return
// Error(...)" to answer and leave the handler together. All text is escaped here, so callers pass
// it raw.
void S3WriteDialect::Error(httplib::Response& res, int status, const std::string& code,
                           const std::string& message, const std::string& requestId) const {
  res.status = status;
  res.set_content(std::string(kXmlHead) + "<Error><Code>" + XmlEscape(code) + "</Code><Message>" +
                      XmlEscape(message) + "</Message><RequestId>" + XmlEscape(requestId) +
                      "</RequestId></Error>\n",
                  "application/xml");
}

// Checks run from the general to the specific: signature, bucket, body digest, then method and
// query. Each refusal answers and returns at once, so the store is not touched for a request whose
// signature fails.
void S3WriteDialect::Handle(const httplib::Request& req, httplib::Response& res, const std::string& bucket,
                            const std::string& key, const std::map<std::string, std::string>& params,
                            const std::string& requestId) {
  res.set_header("x-amz-request-id", requestId);
  // The check sees the request as it came. The body is lent to it rather
  // than copied (parts run to many MiB); the request is the server's own.
  tools_common::SignedRequest signedReq;
  signedReq.method = req.method;
  signedReq.target = req.target;
  signedReq.headers = tools_common::ClientHeaders(req);
  std::string& body = const_cast<std::string&>(req.body);
  // The body is empty from here until it is moved back below. Nothing in between may read
  // req.body, and no return may be added before that point, because PUT, Content-MD5 and Complete
  // all use it afterwards.
  signedReq.body = std::move(body);
  tools_common::S3VerifyConfig config;
  config.credentials = options_.credentials;
  config.region = options_.region;
  config.maxSkewSeconds = options_.maxSkewSeconds;
  const tools_common::VerifyOutcome verdict =
      tools_common::VerifyS3SigV4(signedReq, config, static_cast<int64_t>(std::time(nullptr)));
  body = std::move(signedReq.body);
  if (!verdict.ok) return Error(res, verdict.status, verdict.code, verdict.message, requestId);

  // An unset bucketExists skips this check, since calling an empty std::function would throw.
  if (options_.bucketExists && !options_.bucketExists(bucket)) {
    return Error(res, 404, "NoSuchBucket", "The specified bucket does not exist", requestId);
  }
  if (key.empty()) return ServeBucket(req, res, bucket, requestId);

  if (req.has_header("Content-MD5")) {
    const std::string given = req.get_header_value("Content-MD5");
    // An MD5 is 16 bytes, which is 24 characters in Base64, so a value of another length is
    // refused without hashing the body. The check comes before the method dispatch and so covers
    // whole objects and parts alike.
    if (given.size() != 24 || Base64(RawMd5(req.body)) != given) {
      return Error(res, 400, "BadDigest", "The Content-MD5 you specified did not match what we received.",
                   requestId);
    }
  }

  const std::string& m = req.method;
  const auto uploadId = params.find("uploadId");
  if (m == "GET" || m == "HEAD") return ServeObject(req, res, bucket, key, requestId);
  if (m == "PUT") {
    if (req.has_header("x-amz-copy-source")) {
      return Error(res, 501, "NotImplemented", "Copying is not emulated.", requestId);
    }
    // With an uploadId the PUT is one part of a multipart upload; without one it stores a whole
    // object. The upload must belong to this very bucket and key, so an id used on another path
    // gets the same 404 as an unknown one.
    if (uploadId != params.end()) {
      std::shared_ptr<Upload> up = store_->FindUpload(uploadId->second);
      if (!up || up->bucket != bucket || up->key != key) {
        return Error(res, 404, "NoSuchUpload", "The specified upload does not exist.", requestId);
      }
      const auto number = params.find("partNumber");
      int n = 0;
      try {
        size_t used = 0;
        // stoi stops at the first character that is no digit, so used is compared with the full
        // length: "12x" uses 2 of 3 characters and becomes 0. A missing, unreadable or overflowing
        // number ends as 0 too, and the range check below refuses them all.
        n = number == params.end() ? 0 : std::stoi(number->second, &used);
        if (used != number->second.size()) n = 0;
      } catch (const std::exception&) {
        n = 0;
      }
      if (n < 1 || n > 10000) {
        return Error(res, 400, "InvalidArgument", "Part number must be an integer between 1 and 10000.",
                     requestId);
      }
      std::string etag, err;
      if (!store_->PutPart(*up, n, req.body, &etag, &err)) {
        // The upload can be completed or aborted between FindUpload and PutPart. PutPart reports
        // that with this exact word, which is kept apart from disk failures so that the client
        // sees 404 and not 500.
        if (err == "NoSuchUpload") {
          return Error(res, 404, "NoSuchUpload", "The specified upload does not exist.", requestId);
        }
        return Error(res, 500, "InternalError", err, requestId);
      }
      res.status = 200;
      res.set_header("ETag", "\"" + etag + "\"");
      return;
    }
    json meta = json::object();
    std::string code, message, etag, err;
    // CollectMeta runs before the write, so a bad storage class leaves an existing object under
    // this key as it was.
    if (!CollectMeta(req, &meta, &code, &message)) return Error(res, 400, code, message, requestId);
    if (!store_->PutObject(bucket, key, std::move(meta), req.body, &etag, &err)) {
      return Error(res, 500, "InternalError", err, requestId);
    }
    res.status = 200;
    res.set_header("ETag", "\"" + etag + "\"");
    return;
  }
  if (m == "POST") {
    // Only the presence of "uploads" counts, as it comes without a value in "?uploads". The
    // headers sent now are held in the upload and become the object's metadata at completion,
    // since the completing request adds none.
    if (params.count("uploads")) {
      json meta = json::object();
      std::string code, message;
      if (!CollectMeta(req, &meta, &code, &message)) return Error(res, 400, code, message, requestId);
      std::shared_ptr<Upload> up = store_->NewUpload(bucket, key, std::move(meta));
      res.status = 200;
      res.set_content(std::string(kXmlHead) + "<InitiateMultipartUploadResult" + kXmlns + "><Bucket>" +
                          XmlEscape(bucket) + "</Bucket><Key>" + XmlEscape(key) + "</Key><UploadId>" +
                          up->meta["uploadId"].get<std::string>() +
                          "</UploadId></InitiateMultipartUploadResult>\n",
                      "application/xml");
      return;
    }
    if (uploadId != params.end()) return Complete(req, res, bucket, key, uploadId->second, requestId);
    return Error(res, 400, "InvalidRequest", "This POST is not emulated.", requestId);
  }
  if (m == "DELETE") {
    if (uploadId != params.end()) {
      if (!store_->AbortUpload(uploadId->second)) {
        return Error(res, 404, "NoSuchUpload", "The specified upload does not exist.", requestId);
      }
      res.status = 204;
      return;
    }
    // The result is ignored on purpose: deleting a key that does not exist also answers 204, as S3
    // does.
    store_->DeleteObject(bucket, key);
    res.status = 204;
    return;
  }
  Error(res, 405, "MethodNotAllowed", "The specified method is not allowed against this resource.", requestId);
}

// Turns the client's XML part list into number and ETag pairs and leaves the rest to
// Store::CompleteUpload, which checks order and tags and joins the files. Only the form of the
// list is judged here.
void S3WriteDialect::Complete(const httplib::Request& req, httplib::Response& res, const std::string& bucket,
                              const std::string& key, const std::string& uploadId,
                              const std::string& requestId) {
  std::shared_ptr<Upload> up = store_->FindUpload(uploadId);
  if (!up || up->bucket != bucket || up->key != key) {
    return Error(res, 404, "NoSuchUpload", "The specified upload does not exist.", requestId);
  }
  pugi::xml_document doc;
  const bool parsed = doc.load_buffer(req.body.data(), req.body.size());
  const pugi::xml_node root = doc.child("CompleteMultipartUpload");
  std::vector<std::pair<int, std::string>> parts;
  // A document that parses but has another root element gives an empty node, which makes ok false
  // just as a parse error does.
  bool ok = parsed && root;
  // The loop stops at the first bad part. A missing PartNumber reads as an empty string, on which
  // stoi throws, and a missing ETag reads as empty, so both end in MalformedXML. An upper bound is
  // not needed: a number that was never uploaded is refused by the store.
  for (pugi::xml_node p = root.child("Part"); ok && p; p = p.next_sibling("Part")) {
    const std::string number = p.child_value("PartNumber");
    const std::string etag = p.child_value("ETag");
    int n = 0;
    try {
      size_t used = 0;
      n = std::stoi(number, &used);
      ok = used == number.size() && n >= 1 && !etag.empty();
    } catch (const std::exception&) {
      ok = false;
    }
    if (ok) parts.emplace_back(n, etag);
  }
  if (!ok || parts.empty()) {
    return Error(res, 400, "MalformedXML",
                 "The XML you provided was not well-formed or did not validate against our published schema.",
                 requestId);
  }
  std::string etag, code, message;
  if (!store_->CompleteUpload(uploadId, parts, json::object(), &etag, &code, &message)) {
    // What remains after the two named codes is a fault in the client's list, such as InvalidPart
    // or InvalidPartOrder, and answers 400.
    const int status = code == "NoSuchUpload" ? 404 : code == "InternalError" ? 500 : 400;
    return Error(res, status, code, message, requestId);
  }
  res.status = 200;
  res.set_content(std::string(kXmlHead) + "<CompleteMultipartUploadResult" + kXmlns + "><Location>http://" +
                      XmlEscape(req.get_header_value("Host")) + "/" + XmlEscape(bucket) + "/" + XmlEscape(key) +
                      "</Location><Bucket>" + XmlEscape(bucket) + "</Bucket><Key>" + XmlEscape(key) +
                      "</Key><ETag>&quot;" + etag + "&quot;</ETag></CompleteMultipartUploadResult>\n",
                  "application/xml");
}

// Answers HEAD with a bare 200, because Handle has already checked that the bucket exists, and GET
// with one page of the listing.
void S3WriteDialect::ServeBucket(const httplib::Request& req, httplib::Response& res, const std::string& bucket,
                                 const std::string& requestId) {
  if (req.method == "HEAD") {
    res.status = 200;
    return;
  }
  if (req.method != "GET") {
    return Error(res, 501, "NotImplemented", "Bucket requests other than the listing are not emulated.",
                 requestId);
  }
  // The query is taken undecoded from the target, unlike the decoded params that Handle gets. The
  // view points into req.target and holds only as long as the request does.
  const size_t q = req.target.find('?');
  const std::string_view rawQuery =
      q == std::string::npos ? std::string_view() : std::string_view(req.target).substr(q + 1);
  tools_common::ListV2Query query;
  int status = 0;
  std::string code, message;
  if (!tools_common::ParseListV2Query(rawQuery, &query, &status, &code, &message)) {
    return Error(res, status, code, message, requestId);
  }
  const std::vector<json> all = store_->ListObjects(bucket);
  std::vector<std::string> keys;
  keys.reserve(all.size());
  // keys and all share their indexes, which the loop below relies on to get from a key back to its
  // record. ListObjects has sorted them by key.
  for (const json& o : all) keys.push_back(o["key"].get<std::string>());
  const tools_common::ListV2Page page = tools_common::PageOfKeys(keys, query);
  std::vector<tools_common::ListedObject> objects;
  // at only moves forward, so the whole page is matched in one pass over keys. This needs
  // page.keys to be a subset of keys in the same order. With keys a, b, c, d and a page of b, d,
  // at stops at 1 and then at 3.
  size_t at = 0;
  for (const std::string& key : page.keys) {
    while (at < keys.size() && keys[at] != key) ++at;  // the page's keys come in order
    const json& o = all[at];
    tools_common::ListedObject listed;
    listed.key = key;
    // The defaults stand in for fields a record does not hold, so one sparse record does not make
    // the listing throw.
    listed.size = o.value("size", uint64_t{0});
    listed.etag = "\"" + o.value("etag", std::string()) + "\"";
    listed.lastModified = o.value("lastModified", int64_t{0});
    listed.storageClass = o.value("storageClass", std::string("STANDARD"));
    objects.push_back(std::move(listed));
  }
  res.status = 200;
  res.set_content(tools_common::ListV2Document(bucket, query, page, objects), "application/xml");
}

void S3WriteDialect::ServeObject(const httplib::Request& req, httplib::Response& res, const std::string& bucket,
                                 const std::string& key, const std::string& requestId) {
  const bool head = req.method == "HEAD";
  const std::optional<ObjectInfo> obj = store_->GetObject(bucket, key);
  if (!obj) {
    // An answer to HEAD carries no body, so the error document is left out and the status alone
    // tells the client.
    if (head) {
      res.status = 404;
      return;
    }
    return Error(res, 404, "NoSuchKey", "The specified key does not exist.", requestId);
  }
  const json& m = obj->meta;
  SetStoredHeaders(res, m, "x-amz-meta-");
  const std::string storageClass = m.value("storageClass", std::string("STANDARD"));
  // S3 names the storage class only when it is not STANDARD, so a missing header means STANDARD to
  // the client.
  if (storageClass != "STANDARD") res.set_header("x-amz-storage-class", storageClass);
  res.set_header("Accept-Ranges", "bytes");
  const std::string contentType = m.value("contentType", std::string("application/octet-stream"));
  if (head) {
    res.status = 200;
    res.set_header("Content-Type", contentType);
    // No body is set for HEAD, so the length is stated by hand from the record.
    res.set_header("Content-Length", std::to_string(obj->size));
    return;
  }
  // The status is left to SetObjectBody, because it depends on the request's range.
  SetObjectBody(req, res, *obj, contentType);
}

}  // namespace lum_emulator
