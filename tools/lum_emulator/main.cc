// lum_emulator: a local LUM object store for tests, benchmarks and the demo.
// It serves the path-style object API on one address, checks the
// "ziv-auth-v1" signature against the configured credentials, keeps objects
// on disk, and can inject faults, from flags at start or through its control
// endpoint while it runs. Requests signed for S3 (AWS4-HMAC-SHA256) go to an
// S3-compatible dialect over the same store. All is described in README.md.
//
// Threads: the HTTP server's worker pool runs the handlers; a signal thread
// stops the server on SIGINT/SIGTERM. The fault switches are atomics, set by
// the control endpoint and read by every handler.
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emulator_common/auth_check.h"
#include "emulator_common/http_server.h"
#include "object_body.h"
#include "s3_write_dialect.h"
#include "store.h"

namespace lum_emulator {
namespace {

using json = nlohmann::json;
using tools_common::AuthInput;
using tools_common::AuthOutcome;
using tools_common::CheckAuthorization;
using tools_common::PercentDecode;

// The settings from the command line, with the defaults used when a flag is missing. main fills
// one through ParseFlags, may put a temporary directory into dataDir, and hands a copy to the
// Emulator, which keeps it const. Only faultStatus and delayMs are start values that the control
// endpoint can change later.
struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string dataDir;
  std::set<std::string> buckets;  // empty = every bucket exists
  std::map<std::string, std::string> credentials;
  std::map<std::string, std::string> s3Credentials;  // for the S3-compatible dialect
  std::string s3Region = "us-east-1";
  bool allowAnonymous = false;
  int64_t maxSkewSeconds = 900;
  int threads = 64;
  std::string accessLog;
  int faultStatus = 503;
  double faultRate = 0;
  // The first N requests outside the control endpoint fail. dropFirst counts from the same start,
  // and drops are tested first: with dropFirst=2 and faultFirst=5, requests 0 and 1 are dropped
  // and 2, 3 and 4 get the fault status.
  long faultFirst = 0;
  double dropRate = 0;
  long dropFirst = 0;
  long delayMs = 0;
  std::string redirectTo;
  // Added to the size that a HEAD announces; a GET is not affected.
  long headLengthDelta = 0;
  uint64_t seed = 1;
};

const char* kUsage =
    "usage: lum_emulator [--host=127.0.0.1] [--port=0] [--data-dir=DIR]\n"
    "  [--bucket=NAME]... [--credentials=AK:SK]... [--allow-anonymous]\n"
    "  [--s3-credentials=AK:SK]... [--s3-region=us-east-1]\n"
    "  [--max-skew-seconds=900] [--threads=64] [--access-log=FILE|-]\n"
    "  [--fault-status=503] [--fault-rate=F] [--fault-first=N]\n"
    "  [--drop-rate=F] [--drop-first=N] [--delay-ms=N]\n"
    "  [--redirect-to=BASE_URL] [--head-length-delta=N] [--seed=N]\n";

// Reads the flags one by one into *o and stops with false at the first that is unknown or has a
// bad value; main then prints the usage and exits with 2. Fields set before that point stay set. A
// later flag overrides an earlier one, except that each --bucket adds to the set.
bool ParseFlags(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Matches one "--name=" prefix and, on a match, puts the rest into *out: for "--port=8080" the
    // prefix has 7 characters and *out becomes "8080". A flag given without "=" does not match,
    // and *out is then left alone.
    auto val = [&](const char* name, std::string* out) {
      std::string p = std::string("--") + name + "=";
      if (a.rfind(p, 0) != 0) return false;
      *out = a.substr(p.size());
      return true;
    };
    std::string v;
    try {
      if (val("host", &v))
        o->host = v;
      else if (val("port", &v))
        o->port = std::stoi(v);
      else if (val("data-dir", &v))
        o->dataDir = v;
      else if (val("bucket", &v))
        o->buckets.insert(v);
      else if (val("credentials", &v) || val("s3-credentials", &v)) {
        // The split is at the first colon, so a secret may hold colons itself: "a:b:c" gives the
        // key "a" and the secret "b:c". An empty key or an empty secret is refused.
        size_t c = v.find(':');
        if (c == std::string::npos || c == 0 || c + 1 == v.size()) return false;
        // Both flag names share this branch, so the table is picked by looking at the flag's own
        // prefix again.
        auto& table = a.rfind("--s3-", 0) == 0 ? o->s3Credentials : o->credentials;
        table[v.substr(0, c)] = v.substr(c + 1);
      } else if (val("s3-region", &v))
        o->s3Region = v;
      else if (a == "--allow-anonymous")
        o->allowAnonymous = true;
      else if (val("max-skew-seconds", &v))
        o->maxSkewSeconds = std::stoll(v);
      else if (val("threads", &v))
        o->threads = std::max(1, std::stoi(v));
      else if (val("access-log", &v))
        o->accessLog = v;
      else if (val("fault-status", &v))
        o->faultStatus = std::stoi(v);
      else if (val("fault-rate", &v))
        o->faultRate = std::stod(v);
      else if (val("fault-first", &v))
        o->faultFirst = std::stol(v);
      else if (val("drop-rate", &v))
        o->dropRate = std::stod(v);
      else if (val("drop-first", &v))
        o->dropFirst = std::stol(v);
      else if (val("delay-ms", &v))
        o->delayMs = std::stol(v);
      else if (val("redirect-to", &v))
        o->redirectTo = v;
      else if (val("head-length-delta", &v))
        o->headLengthDelta = std::stol(v);
      else if (val("seed", &v))
        o->seed = std::stoull(v);
      else
        return false;
    } catch (const std::exception&) {
      // The std::sto* functions throw on text that is no number and on a value out of range; both
      // end up as a usage error.
      return false;
    }
  }
  return true;
}

// Answers the requests of one server and holds all state shared between the worker threads:
// constant options, atomic counters and switches, and two mutexes, one for the random generator
// and one for the log. Handle takes each request and Log is called by the server for each answer.
// OpenLog must come before serving, because Log reads what it sets without a lock.
class Emulator {
 public:
  // The other members are built from o_, not from o, which has been moved from by then. This
  // relies on o_ being declared first, since members are initialized in the order of declaration.
  Emulator(Options o, Store* store)
      : o_(std::move(o)), store_(store), s3_(store, S3Options(o_)), rng_(o_.seed) {}

  void Handle(const httplib::Request& req, httplib::Response& res);
  void Log(const httplib::Request& req, const httplib::Response& res);
  bool OpenLog(std::string* error);

  // The path of the control endpoint (no bucket name can start with "_").
  static constexpr const char* kControlPath = "/_emulator/faults";

 private:
  // GET shows the switches; POST or PUT sets those named in the query.
  void Control(const httplib::Request& req, httplib::Response& res);
  // Takes one from a positive counter; false when it is at 0.
  static bool TakeOne(std::atomic<long>& counter) {
    // When another thread changes the counter first, the exchange fails and reloads v, and the
    // loop tests it again. With the counter at 1 and two threads, one takes it to 0 and the other
    // then sees 0 and returns false, so the counter never goes below 0.
    long v = counter.load();
    while (v > 0) {
      if (counter.compare_exchange_weak(v, v - 1)) return true;
    }
    return false;
  }
  void Error(httplib::Response& res, int status, const std::string& code,
             const std::string& message, const std::string& requestId);
  // Decides by chance whether a fault hits: at a rate of 0.25 a draw of 0.1 hits and one of 0.6
  // does not. A rate of 0 returns before the draw, so a fault that is switched off does not move
  // the seeded sequence on for the others. The lock is needed because the generator changes its
  // state with each draw.
  bool Roll(double rate) {
    if (rate <= 0) return false;
    std::lock_guard<std::mutex> lock(rngMu_);
    return std::uniform_real_distribution<double>(0, 1)(rng_) < rate;
  }
  void ServeObject(const httplib::Request& req, httplib::Response& res, const std::string& bucket,
                   const std::string& key, const std::string& rid, bool head);
  void PutObject(const httplib::Request& req, httplib::Response& res, const std::string& bucket,
                 const std::string& key, const std::string& rid, const std::string& ak);

  // Static because the constructor calls it while the object is still being built; it may use only
  // its argument.
  static S3WriteOptions S3Options(const Options& o) {
    S3WriteOptions s3;
    s3.credentials = o.s3Credentials;
    s3.region = o.s3Region;
    s3.maxSkewSeconds = o.maxSkewSeconds;
    if (!o.buckets.empty()) {
      // The lambda holds its own copy of the bucket set, so it does not depend on the life of the
      // Options. With no --bucket flag the check is left unset.
      s3.bucketExists = [buckets = o.buckets](const std::string& b) { return buckets.count(b) != 0; };
    }
    return s3;
  }

  // Must stay ahead of the members below, since s3_, rng_, failStatus_ and delayMs_ are
  // initialized from it. Being const, it can be read by all handlers without a lock.
  const Options o_;
  // Not owned; main declares the store before the emulator, so the store outlives it.
  Store* store_;
  S3WriteDialect s3_;
  std::mutex rngMu_;
  std::mt19937_64 rng_;
  // Requests taken outside the control endpoint. The value before the increment is a request's
  // number, counted from 0, which dropFirst and faultFirst are compared with.
  std::atomic<long> served_{0};
  // Switches of the control endpoint.
  std::atomic<long> failNext_{0};
  std::atomic<long> dropNext_{0};
  // The status of every injected fault, those from --fault-rate and --fault-first included, so
  // changing it through the control endpoint changes these too.
  std::atomic<int> failStatus_{o_.faultStatus};
  std::atomic<long> delayMs_{o_.delayMs};
  // Wall-clock milliseconds of the first request taken and of the last
  // answer sent (0: none yet), outside the control endpoint.
  std::atomic<int64_t> firstRequestMs_{0};
  std::atomic<int64_t> lastAnswerMs_{0};
  std::mutex logMu_;
  std::ofstream logFile_;
  bool logToStderr_ = false;
};

// Picks where Log writes: nowhere for an empty name, stderr for "-", otherwise a file opened for
// appending, so that earlier runs stay in it.
bool Emulator::OpenLog(std::string* error) {
  if (o_.accessLog.empty()) return true;
  if (o_.accessLog == "-") {
    logToStderr_ = true;
    return true;
  }
  logFile_.open(o_.accessLog, std::ios::app);
  if (!logFile_) {
    *error = "cannot open access log " + o_.accessLog;
    return false;
  }
  return true;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Emulator::Log(const httplib::Request& req, const httplib::Response& res) {
  // Stamped before the test for a log, so the control endpoint can report the time even when no
  // access log is kept. Requests to the control endpoint are left out, or asking for the time
  // would change it.
  if (req.path != kControlPath) lastAnswerMs_.store(NowMs());
  if (!logToStderr_ && !logFile_.is_open()) return;
  std::string line = tools_common::UtcStamp() + " " + req.remote_addr + " " + req.method + " " +
                     req.target + " " + std::to_string(res.status) +
                     " in=" + std::to_string(req.body.size()) +
                     " rid=" + req.get_header_value("x-ziv-request-id") + "\n";
  // The line is built outside the lock and written whole under it, so lines of different threads
  // do not mix.
  std::lock_guard<std::mutex> lock(logMu_);
  if (logToStderr_) {
    std::fputs(line.c_str(), stderr);
  } else {
    logFile_ << line;
    logFile_.flush();
  }
}

// Answers with a JSON error in the shape of the object API. It returns void, so a handler can
// write "return Error(...)" to answer and leave in one step.
void Emulator::Error(httplib::Response& res, int status, const std::string& code,
                     const std::string& message, const std::string& requestId) {
  res.status = status;
  json j = {{"code", code}, {"message", message}, {"requestId", requestId}};
  res.set_content(j.dump(), "application/json");
}

// The HTTP library reads a request body by its Content-Type: a form is
// parsed (and refused past 8 KiB), a multipart body is split. An object's
// bytes are neither, whatever type they carry, so the header is put aside
// under this name before the body is read and put back before the handler
// looks at the request.
constexpr const char* kContentTypeAside = "X-Lum-Emulator-Content-Type";

httplib::Server::HandlerResponse PutContentTypeAside(const httplib::Request& req) {
  // The library hands its hooks a const request, though the header map has to change here.
  auto& headers = const_cast<httplib::Headers&>(req.headers);
  auto [first, last] = headers.equal_range("Content-Type");
  // A header may occur more than once, so all values are copied out first; erasing the range would
  // leave its iterators invalid. Restoring works the same way in the other direction.
  std::vector<std::string> values;
  for (auto it = first; it != last; ++it) values.push_back(it->second);
  headers.erase(first, last);
  for (std::string& v : values) headers.emplace(kContentTypeAside, std::move(v));
  // Unhandled tells the library to go on with its normal routing after this hook.
  return httplib::Server::HandlerResponse::Unhandled;
}

// Has to run before Emulator::Handle, which passes the client's headers to the signature check and
// stores the Content-Type with the object.
void RestoreContentType(const httplib::Request& req) {
  auto& headers = const_cast<httplib::Headers&>(req.headers);
  auto [first, last] = headers.equal_range(kContentTypeAside);
  std::vector<std::string> values;
  for (auto it = first; it != last; ++it) values.push_back(it->second);
  headers.erase(first, last);
  for (std::string& v : values) headers.emplace("Content-Type", std::move(v));
}

std::string Lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char above 0x7F can have.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Query parameters from the raw target (name -> decoded value).
bool ParseQuery(const std::string& raw, std::map<std::string, std::string>* out) {
  size_t start = 0;
  // The bound includes raw.size(), so an empty string and a trailing "&" each give one last empty
  // item, which is skipped. The text is split before it is decoded, so "a=x%26y" stays one
  // parameter with the value "x&y".
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    std::string item =
        raw.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!item.empty()) {
      size_t eq = item.find('=');
      std::string k, v;
      // Without "=", eq is npos and the whole item is the name: "uploads" gives the name "uploads"
      // with an empty value. Handlers therefore test such switches with count(), not by value.
      // When a name is repeated, the last value wins.
      if (!PercentDecode(item.substr(0, eq), &k)) return false;
      if (eq != std::string::npos && !PercentDecode(item.substr(eq + 1), &v)) return false;
      (*out)[k] = v;
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return true;
}

const std::set<std::string>& StorageClasses() {
  static const std::set<std::string> k = {"STANDARD", "STANDARD_IA",  "COLD",
                                          "ARCHIVE",  "MAZ_STANDARD", "MAZ_STANDARD_IA"};
  return k;
}

// Turns a canned ACL name into the list form that GET ?acl returns. The owner gets FULL_CONTROL in
// every case; "public-read" adds READ for "*", "public-read-write" adds READ and WRITE, and
// "private" adds nothing. CollectMeta has already refused other names.
json CannedAcl(const std::string& canned, const std::string& owner) {
  json list = json::array();
  list.push_back({{"grantee", {{{"id", owner}}}}, {"permission", {"FULL_CONTROL"}}});
  if (canned == "public-read") {
    list.push_back({{"grantee", {{{"id", "*"}}}}, {"permission", {"READ"}}});
  } else if (canned == "public-read-write") {
    list.push_back({{"grantee", {{{"id", "*"}}}}, {"permission", {"READ", "WRITE"}}});
  }
  return {{"accessControlList", list}};
}

// Headers of a PUT or an initiation that the object keeps.
bool CollectMeta(const httplib::Request& req, const std::string& owner, json* meta,
                 std::string* code, std::string* message) {
  static const std::vector<std::pair<const char*, const char*>> kKept = {
      {"Content-Type", "contentType"},
      {"Cache-Control", "cacheControl"},
      {"Content-Disposition", "contentDisposition"},
      {"Content-Encoding", "contentEncoding"},
      {"Content-Language", "contentLanguage"},
      {"Expires", "expires"},
      {"x-ziv-content-sha256", "contentSha256"},
      {"x-ziv-content-crc32", "contentCrc32"}};
  // Only headers that were sent leave an entry, so readers of the metadata must expect missing
  // keys. On a false return *meta may be partly filled; both callers then answer with the error
  // and drop it.
  for (const auto& [h, k] : kKept) {
    if (req.has_header(h)) (*meta)[k] = req.get_header_value(h);
  }
  // A missing or empty header is stored as STANDARD, so the entry is there for every object that
  // passes through here.
  std::string sc = req.get_header_value("x-ziv-storage-class");
  if (!sc.empty() && StorageClasses().count(sc) == 0) {
    *code = "InvalidStorageClass";
    *message = "invalid storage class";
    return false;
  }
  (*meta)["storageClass"] = sc.empty() ? "STANDARD" : sc;
  std::string acl = req.get_header_value("x-ziv-acl");
  if (!acl.empty()) {
    if (acl != "private" && acl != "public-read" && acl != "public-read-write") {
      *code = "InvalidArgument";
      *message = "invalid canned acl";
      return false;
    }
    (*meta)["acl"] = CannedAcl(acl, owner);
  }
  // User metadata is kept under the lower-case name without its prefix of 11 characters:
  // "X-Ziv-Meta-Color: red" is stored as "color" with the value "red".
  json user = json::object();
  for (const auto& [k, v] : req.headers) {
    std::string lk = Lower(k);
    if (lk.rfind("x-ziv-meta-", 0) == 0) user[lk.substr(11)] = v;
  }
  if (!user.empty()) (*meta)["userMeta"] = user;
  return true;
}

// Stores the whole body as one object. The access key goes to CollectMeta as the owner in a canned
// ACL. The store gives back a bare ETag, and the quotes that HTTP wants are added here.
void Emulator::PutObject(const httplib::Request& req, httplib::Response& res,
                         const std::string& bucket, const std::string& key, const std::string& rid,
                         const std::string& ak) {
  json meta = json::object();
  std::string code, message;
  if (!CollectMeta(req, ak, &meta, &code, &message)) return Error(res, 400, code, message, rid);
  std::string etag, err;
  if (!store_->PutObject(bucket, key, std::move(meta), req.body, &etag, &err)) {
    return Error(res, 500, "InternalError", err, rid);
  }
  res.status = 200;
  res.set_header("ETag", "\"" + etag + "\"");
}

// Answers GET and HEAD from one lookup: the stored headers are set first, for both, and then a
// HEAD gets only a length while a GET goes on to SetObjectBody, which handles ranges and may
// answer 416 instead.
void Emulator::ServeObject(const httplib::Request& req, httplib::Response& res,
                           const std::string& bucket, const std::string& key,
                           const std::string& rid, bool head) {
  std::optional<ObjectInfo> obj = store_->GetObject(bucket, key);
  if (!obj) {
    // An answer to a HEAD carries no body, so the JSON error is left out and only the status
    // tells.
    if (head) {
      res.status = 404;
      return;
    }
    return Error(res, 404, "NoSuchKey", "The specified key does not exist.", rid);
  }
  const json& m = obj->meta;
  SetStoredHeaders(res, m, "x-ziv-meta-");
  static const std::vector<std::pair<const char*, const char*>> kOut = {
      {"contentMd5", "Content-Md5"},
      {"contentSha256", "x-ziv-content-sha256"},
      {"contentCrc32", "x-ziv-content-crc32"},
      {"storageClass", "x-ziv-storage-class"}};
  for (const auto& [k, h] : kOut) {
    if (m.contains(k) && m[k].is_string() && !m[k].get<std::string>().empty()) {
      res.set_header(h, m[k].get<std::string>());
    }
  }
  // An archived object is reported as having no restore under way, and its bytes are served like
  // those of any other class.
  if (m.value("storageClass", std::string()) == "ARCHIVE") {
    res.set_header("x-ziv-restore", "ongoing-request=\"false\"");
  }
  std::string contentType = m.value("contentType", std::string("application/octet-stream"));
  if (head) {
    res.status = 200;
    res.set_header("Content-Type", contentType);
    // The length only; no body. A HEAD may be told to lie about it.
    long long size = static_cast<long long>(obj->size) + o_.headLengthDelta;
    // Clamped at 0: an object of 10 bytes with a delta of -20 would come to -10, which is no valid
    // length.
    res.set_header("Content-Length", std::to_string(size < 0 ? 0 : size));
    return;
  }
  SetObjectBody(req, res, *obj, contentType);
}

// Works only on the atomics and answers with the state of all of them, after a change as well as
// for a GET. Handle calls it ahead of its own steps, so these requests need no signature, are not
// counted and are not hit by delays or faults.
void Emulator::Control(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "POST" || req.method == "PUT") {
    std::map<std::string, std::string> params;
    size_t q = req.target.find('?');
    if (q != std::string::npos && !ParseQuery(req.target.substr(q + 1), &params)) {
      return Error(res, 400, "InvalidURI", "The request URI is malformed", "");
    }
    // Every value is checked before any switch changes.
    std::map<std::string, long> values;
    for (const auto& [k, v] : params) {
      if (k != "fail-next" && k != "fail-status" && k != "drop-next" && k != "delay-ms") {
        return Error(res, 400, "InvalidArgument", "unknown switch " + k, "");
      }
      try {
        // stol stops at the first character that is no digit, so the count of characters used is
        // compared with the length: "5x" uses 1 of 2 and is refused. The exception thrown here
        // joins those of stol in the one handler below.
        size_t used = 0;
        long n = std::stol(v, &used);
        if (used != v.size() || n < 0) throw std::invalid_argument(v);
        values[k] = n;
      } catch (const std::exception&) {
        return Error(res, 400, "InvalidArgument", k + " must be a count", "");
      }
    }
    if (auto it = values.find("fail-status"); it != values.end()) {
      if (it->second < 100 || it->second > 599) {
        return Error(res, 400, "InvalidArgument", "fail-status must be an HTTP status", "");
      }
    }
    // The status is stored ahead of the counters, so a handler that takes a fault from fail-next
    // finds the status sent along with it. The counters are replaced, not added to: setting
    // fail-next to 3 when 2 are left gives 3.
    if (values.count("fail-status")) failStatus_.store(static_cast<int>(values["fail-status"]));
    if (values.count("delay-ms")) delayMs_.store(values["delay-ms"]);
    if (values.count("drop-next")) dropNext_.store(values["drop-next"]);
    if (values.count("fail-next")) failNext_.store(values["fail-next"]);
  } else if (req.method != "GET") {
    return Error(res, 405, "MethodNotAllowed", "method not allowed", "");
  }
  res.status = 200;
  res.set_content(json{{"failNext", failNext_.load()},
                       {"failStatus", failStatus_.load()},
                       {"dropNext", dropNext_.load()},
                       {"delayMs", delayMs_.load()},
                       {"served", served_.load()},
                       {"firstRequestMs", firstRequestMs_.load()},
                       {"lastAnswerMs", lastAnswerMs_.load()}}
                      .dump(),
                  "application/json");
}

// Takes a request through fixed stages: control endpoint, delay, redirect, drop, fault, parsing of
// the target, S3 dialect, authentication, bucket and digest checks, and at last the method. Each
// stage that answers returns at once. Since injection comes before parsing and authentication, it
// also hits requests that would be refused later.
void Emulator::Handle(const httplib::Request& req, httplib::Response& res) {
  if (req.path == kControlPath) return Control(req, res);
  // The exchange succeeds only while the stored time is still 0, so just the first request sets
  // it, even when several arrive together.
  int64_t none = 0;
  firstRequestMs_.compare_exchange_strong(none, NowMs());
  std::string rid = req.get_header_value("x-ziv-request-id");
  if (rid.empty()) rid = "emu-" + std::to_string(served_.load());
  res.set_header("x-ziv-request-id", rid);
  res.set_header("x-ziv-debug-id", "lum-emulator");
  long n = served_.fetch_add(1);

  // The sleep holds a worker thread, so a long delay also limits how many requests are served at
  // once to the number of threads.
  if (long delay = delayMs_.load(); delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  // With a redirect set, every request ends here and no drops or faults follow. The raw target is
  // appended, so the encoding of the path and the query reach the new address unchanged.
  if (!o_.redirectTo.empty()) {
    res.status = 307;
    res.set_header("Location", o_.redirectTo + req.target);
    return;
  }
  // The order of the tests matters: a request already hit by drop-first or the rate does not use
  // up one of dropNext_, and a dropped request leaves failNext_ untouched as well. The same holds
  // for the fault test below.
  if (n < o_.dropFirst || Roll(o_.dropRate) || TakeOne(dropNext_)) {
    // Announce a body and break off in its middle: a reset mid-answer.
    res.status = 200;
    res.set_content_provider(1024, "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink& sink) {
                               sink.write("partial", 7);
                               return false;
                             });
    return;
  }
  if (n < o_.faultFirst || Roll(o_.faultRate) || TakeOne(failNext_)) {
    const int status = failStatus_.load();
    return Error(res, status, status == 503 ? "ServiceUnavailable" : "InternalError",
                 "injected fault", rid);
  }

  // Target: /bucket/key?query
  std::string rawPath = req.target, rawQuery;
  // The query is cut off before the path is decoded, so an encoded "?" in a key stays part of the
  // key.
  size_t q = req.target.find('?');
  if (q != std::string::npos) {
    rawPath = req.target.substr(0, q);
    rawQuery = req.target.substr(q + 1);
  }
  std::string path;
  std::map<std::string, std::string> params;
  if (!PercentDecode(rawPath, &path) || !ParseQuery(rawQuery, &params) || path.empty() ||
      path[0] != '/') {
    return Error(res, 400, "InvalidURI", "The request URI is malformed", rid);
  }
  // For "/b/dir/a.txt" the slash is at 2, which gives the bucket "b" and the key "dir/a.txt"; only
  // the first slash separates. "/b" has an empty key, and "//x" an empty bucket, which is refused.
  size_t slash = path.find('/', 1);
  std::string bucket = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string key = slash == std::string::npos ? "" : path.substr(slash + 1);
  if (bucket.empty()) return Error(res, 400, "InvalidBucketName", "bucket name is missing", rid);

  // Requests signed for S3 go to the S3-compatible dialect (when it has
  // keys); everything else is the object API.
  std::string authz = req.get_header_value("Authorization");
  // This branch leaves before the checks below, so the dialect gets its own credentials, region,
  // clock skew and bucket test through S3Options. Without S3 keys such a request goes on to the
  // normal signature check.
  if (!o_.s3Credentials.empty() && authz.rfind(kS3AuthorizationScheme, 0) == 0) {
    return s3_.Handle(req, res, bucket, key, params, rid);
  }

  // Authentication.
  std::string ak = "anonymous";
  // Anonymous access covers only requests with no Authorization header; one that has a header is
  // checked even with --allow-anonymous. The name kept in ak becomes the owner in canned ACLs.
  if (!(authz.empty() && o_.allowAnonymous)) {
    AuthInput in{req.method, req.target, tools_common::ClientHeaders(req), authz};
    AuthOutcome a = CheckAuthorization(in, o_.credentials, std::time(nullptr), o_.maxSkewSeconds);
    if (!a.ok) return Error(res, 403, a.code, a.message, rid);
    ak = a.accessKey;
  }

  // Comes after authentication, so a caller with a bad signature gets 403 and does not learn which
  // buckets exist.
  if (!o_.buckets.empty() && o_.buckets.count(bucket) == 0) {
    return Error(res, 404, "NoSuchBucket", "The specified bucket does not exist", rid);
  }
  if (key.empty()) return Error(res, 400, "InvalidObjectName", "object name is missing", rid);

  // Content-Md5 is checked against the bytes received.
  if (req.has_header("Content-Md5")) {
    std::string given = req.get_header_value("Content-Md5");
    // The header holds the 16 raw bytes of the MD5 in Base64, which always makes 24 characters;
    // another length, such as the 32 of a hex digest, is refused without hashing the body.
    if (given.size() != 24 || Base64(RawMd5(req.body)) != given) {
      return Error(res, 400, "BadDigest",
                   "The Content-Md5 you specified did not match what we received", rid);
    }
  }

  const std::string& m = req.method;
  bool head = m == "HEAD";
  if (m == "GET" || head) {
    if (params.count("acl")) {
      std::optional<ObjectInfo> obj = store_->GetObject(bucket, key);
      if (!obj) return Error(res, 404, "NoSuchKey", "The specified key does not exist.", rid);
      // An object has this entry only if it was stored with x-ziv-acl or given a list by PUT ?acl;
      // without one the answer is 404, not a default list.
      if (!obj->meta.contains("acl")) {
        return Error(res, 404, "ObjectAclNotExists", "The object has no access control list", rid);
      }
      res.status = 200;
      res.set_content(obj->meta["acl"].dump(), "application/json");
      return;
    }
    return ServeObject(req, res, bucket, key, rid, head);
  }
  if (m == "PUT") {
    if (params.count("acl")) {
      // With the last argument false the parser returns a discarded value for bad JSON instead of
      // throwing.
      json acl = json::parse(req.body, nullptr, false);
      if (acl.is_discarded() || !acl.is_object() || !acl.contains("accessControlList") ||
          !acl["accessControlList"].is_array()) {
        return Error(res, 400, "MalformedJSON", "The access control list is malformed", rid);
      }
      std::optional<ObjectInfo> obj = store_->GetObject(bucket, key);
      if (!obj) return Error(res, 404, "NoSuchKey", "The specified key does not exist.", rid);
      // The list is set in a copy of the full metadata, so the other entries are written back as
      // they were.
      json meta = obj->meta;
      meta["acl"] = acl;
      std::string err;
      if (!store_->UpdateMeta(bucket, key, meta, &err))
        return Error(res, 500, "InternalError", err, rid);
      res.status = 200;
      return;
    }
    // Either name is enough to enter, so a part upload that lacks the other one gets an error here
    // and does not fall through to replace the whole object.
    if (params.count("uploadId") || params.count("partNumber")) {
      std::shared_ptr<Upload> up = store_->FindUpload(params["uploadId"]);
      // An upload belongs to the bucket and key it was started for; its id under another path is
      // treated as unknown.
      if (!up || up->bucket != bucket || up->key != key) {
        return Error(res, 404, "NoSuchUpload", "The specified upload does not exist", rid);
      }
      int number = 0;
      try {
        size_t used = 0;
        number = std::stoi(params["partNumber"], &used);
        // A value with trailing text such as "12x" or outside 1 to 10000 joins the exceptions of
        // stoi, which a missing partNumber also raises, in one 400 answer.
        if (used != params["partNumber"].size() || number < 1 || number > 10000) throw 0;
      } catch (...) {
        return Error(res, 400, "InvalidArgument", "partNumber must be 1 to 10000", rid);
      }
      std::string etag, err;
      if (!store_->PutPart(*up, number, req.body, &etag, &err)) {
        // The upload was found above but may be gone by the time the part is written; the store
        // reports this through err, and it is told apart from a real failure.
        if (err == "NoSuchUpload")
          return Error(res, 404, err, "The specified upload does not exist", rid);
        return Error(res, 500, "InternalError", err, rid);
      }
      res.status = 200;
      res.set_header("ETag", "\"" + etag + "\"");
      return;
    }
    return PutObject(req, res, bucket, key, rid, ak);
  }
  if (m == "POST") {
    if (params.count("uploads")) {
      json meta = json::object();
      std::string code, message;
      if (!CollectMeta(req, ak, &meta, &code, &message)) return Error(res, 400, code, message, rid);
      meta.erase("userMeta");  // user metadata travels with the completion
      std::shared_ptr<Upload> up = store_->NewUpload(bucket, key, meta);
      res.status = 200;
      res.set_content(
          json{{"bucket", bucket}, {"key", key}, {"uploadId", up->meta["uploadId"]}}.dump(),
          "application/json");
      return;
    }
    if (params.count("uploadId")) {
      std::shared_ptr<Upload> up = store_->FindUpload(params["uploadId"]);
      if (!up || up->bucket != bucket || up->key != key) {
        return Error(res, 404, "NoSuchUpload", "The specified upload does not exist", rid);
      }
      json body = json::parse(req.body, nullptr, false);
      std::vector<std::pair<int, std::string>> parts;
      bool ok = body.is_object() && body.contains("parts") && body["parts"].is_array();
      if (ok) {
        // Types are tested before the values are read, since get() throws on a wrong type. One bad
        // entry refuses the whole list. The parts go to the store in the order the client sent
        // them.
        for (const json& p : body["parts"]) {
          if (!p.is_object() || !p.contains("partNumber") || !p["partNumber"].is_number_integer() ||
              !p.contains("eTag") || !p["eTag"].is_string()) {
            ok = false;
            break;
          }
          parts.emplace_back(p["partNumber"].get<int>(), p["eTag"].get<std::string>());
        }
      }
      if (!ok) return Error(res, 400, "MalformedJSON", "The part list is malformed", rid);
      // User metadata is read from the headers of this request and passed on apart from what the
      // initiation stored.
      json extra = json::object();
      json user = json::object();
      for (const auto& [k, v] : req.headers) {
        std::string lk = Lower(k);
        if (lk.rfind("x-ziv-meta-", 0) == 0) user[lk.substr(11)] = v;
      }
      if (!user.empty()) extra["userMeta"] = user;
      std::string etag, code, message;
      if (!store_->CompleteUpload(params["uploadId"], parts, extra, &etag, &code, &message)) {
        int status = code == "NoSuchUpload" ? 404 : code == "InternalError" ? 500 : 400;
        return Error(res, status, code, message, rid);
      }
      res.status = 200;
      res.set_content(
          json{{"location", "http://" + req.get_header_value("Host") + "/" + bucket + "/" + key},
               {"bucket", bucket},
               {"key", key},
               {"eTag", etag}}
              .dump(),
          "application/json");
      return;
    }
    return Error(res, 400, "InvalidRequest", "unsupported POST", rid);
  }
  if (m == "DELETE") {
    // Tested before the plain delete, so aborting an upload leaves a stored object of the same key
    // in place.
    if (params.count("uploadId")) {
      if (!store_->AbortUpload(params["uploadId"])) {
        return Error(res, 404, "NoSuchUpload", "The specified upload does not exist", rid);
      }
      res.status = 204;
      return;
    }
    // No result is looked at, so deleting a key that does not exist is answered with 204 too.
    store_->DeleteObject(bucket, key);
    res.status = 204;
    return;
  }
  Error(res, 405, "MethodNotAllowed", "method not allowed", rid);
}


}  // namespace
}  // namespace lum_emulator

int main(int argc, char** argv) {
  using namespace lum_emulator;
  Options o;
  if (!ParseFlags(argc, argv, &o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // True only for a temporary directory made here; one given with --data-dir is kept when the
  // program ends.
  bool ownDir = false;
  if (o.dataDir.empty()) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array,
    // not a pointer to a literal.
    char tmpl[] = "/tmp/lum_emulator.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    o.dataDir = tmpl;
    ownDir = true;
  }
  // The emulator keeps a pointer to the store and the server's handlers refer to the emulator, so
  // the three are declared in this order and destroyed in reverse.
  Store store(o.dataDir);
  std::string err;
  if (!store.Init(&err)) {
    std::fprintf(stderr, "lum_emulator: %s\n", err.c_str());
    return 1;
  }
  Emulator emu(o, &store);
  if (!emu.OpenLog(&err)) {
    std::fprintf(stderr, "lum_emulator: %s\n", err.c_str());
    return 1;
  }

  // Signals are taken by one thread; the server threads never see them.
  const sigset_t sigs = tools_common::BlockTerminationSignals();
  httplib::Server svr;
  tools_common::ConfigureServer(svr, o.threads);
  auto handler = [&emu](const httplib::Request& req, httplib::Response& res) {
    RestoreContentType(req);
    emu.Handle(req, res);
  };
  svr.set_pre_routing_handler(
      [](const httplib::Request& req, httplib::Response&) { return PutContentTypeAside(req); });
  tools_common::RouteAll(svr, handler);
  svr.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // Emulator::Error always sets a body, so a 400 with an empty one points to a request that the
    // library refused itself; it gets the same JSON shape as the other errors.
    if (res.status == 400 && res.body.empty()) {
      nlohmann::json j = {{"code", "InvalidHTTPRequest"},
                          {"message", "The request is malformed"},
                          {"requestId", req.get_header_value("x-ziv-request-id")}};
      res.set_content(j.dump(), "application/json");
    }
  });
  svr.set_logger(
      [&emu](const httplib::Request& req, const httplib::Response& res) { emu.Log(req, res); });

  if (!tools_common::BindAndAnnounce(svr, o.host, o.port, "lum_emulator")) return 1;
  // Every object file is renamed into place whole, so nothing is half written
  // when the emulator ends.
  const std::string dataDir = o.dataDir;
  // The cleanup holds copies of the flag and the path. The error_code form of remove_all does not
  // throw for file system errors, so a directory that cannot be removed does not turn the shutdown
  // into a crash.
  return tools_common::ServeUntilSignal(svr, sigs, [ownDir, dataDir] {
    if (ownDir) {
      std::error_code ec;
      std::filesystem::remove_all(dataDir, ec);
    }
  });
}
