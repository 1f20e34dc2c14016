// The Qiniu Kodo dialect of source_emulator: one process plays both of the
// store's hosts, told apart by the Host header (see README.md):
//   - the resource-management host (Host an IP literal or "localhost"):
//     GET or POST /stat/<EncodedEntryURI> with a "QBox" or "Qiniu"
//     authorization, answered with the file's JSON record;
//   - a bucket's download domain (Host "<bucket>.<anything>"): GET or HEAD
//     of /<encoded key>?e=<deadline>&token=AK:sign, with ranges, answered
//     with the object's bytes.
// Refusals and errors are JSON documents {"error":"..."}.
//
// Threads: handlers run on the server's worker threads; the per-object
// request history locks itself, the request counter is atomic.
#include <arpa/inet.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "dialect.h"
#include "emulator_common/http_server.h"
#include "emulator_common/kodo_verify.h"
#include "serving.h"

namespace source_emulator {
namespace {

using Json = nlohmann::ordered_json;
using tools_common::AsciiLower;

// JSON text of any bytes (keys need not be UTF-8).
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool IsManagementHost(const std::string& host) {
  unsigned char buf[16];
  if (AsciiLower(host) == "localhost" || inet_pton(AF_INET, host.c_str(), buf) == 1) return true;
  return host.size() > 2 && host.front() == '[' &&
         inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buf) == 1;
}

// Base64 of the MD5 of `length` bytes of the file from `start` (inverted
// when replaced): the digest of a partial answer covers what it carries.
std::string RangeContentMd5(const OpenFile& file, int64_t start, int64_t length, bool replaced) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::vector<char> buf(64 * 1024);
  for (int64_t done = 0; done < length;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), length - done));
    const long got = file.ReadAt(buf.data(), want, start + done);
    if (got <= 0) break;
    if (replaced) ReplaceBytes(buf.data(), static_cast<size_t>(got));
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(got));
    done += got;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  return tools_common::Base64Encode(std::string_view(reinterpret_cast<const char*>(md), n));
}

// The file type of a meta entry's storageClass: a decimal number is sent
// as a number; any other text as a string (a store that misreports).
Json TypeValue(const ObjectMeta& meta) {
  const std::string& t = meta.storageClassGiven ? meta.storageClass : std::string("0");
  if (!t.empty() && t.size() <= 9 && t.find_first_not_of("0123456789") == std::string::npos) {
    return std::stoi(t);
  }
  return t;
}

class KodoDialect : public StoreDialect {
 public:
  KodoDialect(const FileStore& store, const Switches& runSwitches, const MetaTable& meta,
              const BucketStoreOptions& options)
      : StoreDialect(store, runSwitches, meta) {
    config_.credentials = options.credentials;
  }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) override;
  void Stat(Exchange& x);
  void Download(Exchange& x, const std::string& bucket);
  // The faults of the switches that come before the object is looked at;
  // true when one answered.
  bool EarlyFault(Exchange& x, const std::string& object, long* count);
  void Error(Exchange& x, int status, const std::string& message) const;

  static tools_common::SignedRequest Signed(const httplib::Request& req) {
    tools_common::SignedRequest s;
    s.method = req.method;
    s.target = req.target;
    s.headers = tools_common::ClientHeaders(req);
    s.body = req.body;
    return s;
  }

  // Constant after construction.
  tools_common::KodoVerifyConfig config_;
};

void KodoDialect::Handle(const httplib::Request& req, httplib::Response& res) {
  Exchange x = Begin(req, res);
  res.set_header("X-Reqid", x.requestId);
  const std::string& host = x.host;
  if (host.empty()) return Error(x, 400, "the request has no Host header");
  if (IsManagementHost(host)) return Stat(x);
  Download(x, host.substr(0, host.find('.')));
}

void KodoDialect::Error(Exchange& x, int status, const std::string& message) const {
  x.res.status = status;
  if (x.head) return;  // answers to HEAD carry no body
  std::string body = "{\"error\":" + Dump(message);
  const size_t padAt = body.size() - 1;  // before the message's closing quote
  body += "}\n";
  PadErrorBody(&body, padAt, x.sw);
  x.res.set_content(body, "application/json");
}

bool KodoDialect::EarlyFault(Exchange& x, const std::string& object, long* count) {
  if (x.sw.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(x.sw.delayMs));
  if (x.sw.status != 0) {
    Error(x, x.sw.status, "emulated status");
    return true;
  }
  *count = x.sw.failFirst > 0 || x.sw.changeAfter >= 0 ? history_.Count(object) : 0;
  if (x.sw.failFirst > 0 && *count <= x.sw.failFirst) {
    Error(x, x.sw.faultStatus, "emulated failure");
    return true;
  }
  if (x.sw.redirect != 0) {
    // Another host on the loopback range, where nothing listens.
    x.res.set_header("Location", "http://127.0.0.2:" + std::to_string(x.req.local_port) + x.req.target);
    Error(x, x.sw.redirect, "emulated redirect");
    return true;
  }
  return false;
}

void KodoDialect::Stat(Exchange& x) {
  const tools_common::VerifyOutcome verdict =
      tools_common::VerifyKodoManagement(Signed(x.req), config_, static_cast<int64_t>(std::time(nullptr)));
  if (!verdict.ok) return Error(x, verdict.status, verdict.message);
  const auto [rawPath, rawQuery] = tools_common::SplitTarget(x.req.target);
  const std::string_view prefix = "/stat/";
  if (rawPath.substr(0, prefix.size()) != prefix || !rawQuery.empty()) {
    return Error(x, 404, "the emulated store serves only /stat/<EncodedEntryURI> here");
  }
  if (x.req.method != "GET" && x.req.method != "POST") return Error(x, 405, "method not allowed");
  const std::string_view encoded = rawPath.substr(prefix.size());
  const auto entry = encoded.find('/') == std::string_view::npos ? tools_common::KodoDecodeEntry(encoded)
                                                                   : std::nullopt;
  if (!entry) return Error(x, 400, "invalid EncodedEntryURI");
  const auto& [bucket, key] = *entry;
  if (bucket.empty() || bucket.find('/') != std::string::npos || !store_.HasBucket(bucket)) {
    return Error(x, 631, "no such bucket");
  }

  const ObjectMeta& meta = meta_.Find(bucket, key);
  std::string ignored;
  ApplySwitchList(meta.switches, &x.sw, &ignored);  // checked when the meta file was read
  const std::string object = bucket + "/" + key;
  long count = 0;
  if (EarlyFault(x, object, &count)) return;
  FileFacts facts;
  switch (store_.OpenObject(bucket, key, &facts)) {
    case FileStore::Lookup::kFound:
      break;
    case FileStore::Lookup::kNotFound:
      return Error(x, 612, "no such file or directory");
    case FileStore::Lookup::kForbidden:
      return Error(x, 403, "access denied");
  }
  const bool replaced = x.sw.changeAfter >= 0 && count > x.sw.changeAfter;
  const std::string hex = tools_common::HexEncode(store_.Md5(facts, replaced));
  Json doc = {{"fsize", facts.size}, {"hash", hex}, {"mimeType", meta.contentType}};
  const std::time_t mtime = replaced ? history_.ReplacedAt(object, facts.mtime) : facts.mtime;
  doc["putTime"] = replaced ? static_cast<int64_t>(mtime) * 10000000 : facts.mtimeNs / 100;
  if (!(meta.storageClassGiven && meta.storageClass.empty())) doc["type"] = TypeValue(meta);
  if (!x.sw.noMd5) doc["md5"] = hex;
  if (meta.restore == "ongoing") doc["restoreStatus"] = 1;
  if (meta.restore == "done") doc["restoreStatus"] = 2;
  x.res.status = 200;
  if (!x.head) x.res.set_content(Dump(doc), "application/json");
}

void KodoDialect::Download(Exchange& x, const std::string& bucket) {
  const tools_common::VerifyOutcome verdict = tools_common::VerifyKodoDownload(
      Signed(x.req), "http", config_, static_cast<int64_t>(std::time(nullptr)));
  if (!verdict.ok) return Error(x, verdict.status, verdict.message);
  if (x.req.method != "GET" && x.req.method != "HEAD") return Error(x, 405, "method not allowed");
  const std::string_view rawPath = tools_common::SplitTarget(x.req.target).first;
  const auto key = rawPath.empty() ? std::nullopt : tools_common::DecodePercent(rawPath.substr(1));
  if (!key) return Error(x, 400, "malformed path");
  if (key->empty() || !store_.HasBucket(bucket)) return Error(x, 404, "Document not found");

  const ObjectMeta& meta = meta_.Find(bucket, *key);
  std::string ignored;
  ApplySwitchList(meta.switches, &x.sw, &ignored);  // checked when the meta file was read
  const std::string object = bucket + "/" + *key;
  long count = 0;
  if (EarlyFault(x, object, &count)) return;
  FileFacts facts;
  switch (store_.OpenObject(bucket, *key, &facts)) {
    case FileStore::Lookup::kFound:
      break;
    case FileStore::Lookup::kNotFound:
      return Error(x, 404, "Document not found");
    case FileStore::Lookup::kForbidden:
      return Error(x, 403, "access denied");
  }
  const bool replaced = x.sw.changeAfter >= 0 && count > x.sw.changeAfter;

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
        return Error(x, 416, "requested range not satisfiable");
      case RangeOutcome::kRange:
        x.res.status = 206;
        start = r.start;
        length = r.length;
        x.res.set_header("Content-Range", ContentRangeValue(r, facts.size, x.sw.wrongContentRange));
        break;
    }
  }
  x.res.set_header("Accept-Ranges", "bytes");
  if (!x.sw.noMd5) {
    x.res.set_header("ETag", "\"" + tools_common::HexEncode(store_.Md5(facts, replaced)) + "\"");
    x.res.set_header("Content-Md5", x.res.status == 200 ? store_.ContentMd5(facts, replaced)
                                                        : RangeContentMd5(*facts.file, start, length, replaced));
  }
  if (!x.sw.noLastModified) {
    x.res.set_header("Last-Modified", HttpDate(replaced ? history_.ReplacedAt(object, facts.mtime) : facts.mtime));
  }
  if (!meta.cacheControl.empty()) x.res.set_header("Cache-Control", meta.cacheControl);
  if (!meta.contentDisposition.empty()) x.res.set_header("Content-Disposition", meta.contentDisposition);
  for (const auto& [k, v] : meta.userMeta) x.res.set_header("X-Qn-Meta-" + k, v);
  SetObjectBody(x.res, facts.file, start, length, replaced, x.sw, meta.contentType);
}

}  // namespace

std::unique_ptr<Dialect> NewKodoDialect(const FileStore& store, const Switches& runSwitches,
                                        const MetaTable& meta, const BucketStoreOptions& options) {
  return std::make_unique<KodoDialect>(store, runSwitches, meta, options);
}

}  // namespace source_emulator
