// source_emulator: local source stores for tests, benchmarks and the demo.
// Serves the files of one directory in the dialect of one kind of source
// (plain HTTP URLs, S3, KS3), with switches that make it misbehave the ways
// real sources do. Flags are described in README.md.
//
// Threads: the HTTP server's worker pool runs the handlers; a signal thread
// stops the server on SIGINT/SIGTERM.
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "emulator_common/http_server.h"
#include "dialect.h"
#include "file_store.h"
#include "switches.h"

namespace source_emulator {
namespace {

// Turns the command line into a running HTTP server that answers in one chosen dialect. main
// parses the flags into Options, opens the file store, loads the optional metadata, builds the
// dialect and opens the access log, and only then binds the server, so a setup error ends the
// process before a port is announced. A request passes the pre-routing handler, which counts it or
// answers the counter query, then the dialect's routes, and at the end the logger. Worker threads
// share the counters through atomics and the log under a mutex.
struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string root;
  std::string dialect = "http";
  int threads = 64;
  std::string accessLog;
  Switches switches;
  BucketStoreOptions store;  // the bucket dialects
  std::string metaFile;      // the bucket dialects
};

const char* kUsage =
    "usage: source_emulator --root=DIR [--dialect=http|s3|ks3|oss|cos|obs|tos|fds|kodo] [--host=127.0.0.1] [--port=0]\n"
    "  [--threads=64] [--access-log=FILE|-]\n"
    "  s3, ks3, oss, cos, obs, tos, fds, kodo: --credentials=AK:SK (repeatable) [--region=us-east-1] [--meta=FILE]\n"
    "  [--no-length] [--ignore-range] [--no-md5] [--no-last-modified]\n"
    "  [--status=N] [--error-body-bytes=N] [--fail-first=N] [--fault-status=503]\n"
    "  [--delay-ms=N] [--rate=BYTES_PER_SECOND] [--length-delta=N] [--drop-after=BYTES]\n"
    "  [--wrong-content-range] [--change-after=N] [--redirect=3XX] [--explicit-standard]\n";

bool ParseFlags(int argc, char** argv, Options* o, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) {
      *error = "unexpected argument " + a;
      return false;
    }
    a = a.substr(2);
    // Only the first '=' splits, so a value may hold more of them. For --rate=100 the name is rate
    // and the value 100, while a keeps rate=100 for ApplySwitch. A flag with no '=' gets an empty
    // value.
    const size_t eq = a.find('=');
    const std::string name = a.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : a.substr(eq + 1);
    // std::stoi throws on an empty value, on text that does not start with a number and on a
    // number too large for int; the catch below turns these into a flag error.
    try {
      if (name == "host") {
        o->host = value;
      } else if (name == "port") {
        o->port = std::stoi(value);
      } else if (name == "root") {
        o->root = value;
      } else if (name == "dialect") {
        o->dialect = value;
      } else if (name == "threads") {
        o->threads = std::max(1, std::stoi(value));
      } else if (name == "access-log") {
        o->accessLog = value;
      } else if (name == "credentials") {
        // The first colon ends the access key, so the secret may contain colons. A missing colon
        // or an empty half is refused.
        const size_t colon = value.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) {
          *error = "--credentials takes AK:SK";
          return false;
        }
        o->store.credentials[value.substr(0, colon)] = value.substr(colon + 1);
      } else if (name == "region") {
        o->store.region = value;
        // The OSS dialect uses its own default region unless this is set; the region text alone
        // does not tell a given value from a default.
        o->store.regionGiven = true;
      } else if (name == "meta") {
        o->metaFile = value;
      } else if (!ApplySwitch(a, &o->switches, error)) {
        return false;
      }
    } catch (const std::exception&) {
      *error = "bad value in --" + a;
      return false;
    }
  }
  if (o->root.empty()) {
    *error = "--root is required";
    return false;
  }
  return true;
}

// Writes one line per answered request, or nothing if no target was named. Open runs before the
// server starts, so Write can test toStderr_ and file_ without the lock.
class AccessLog {
 public:
  bool Open(const std::string& where, std::string* error) {
    if (where.empty()) return true;
    if (where == "-") {
      toStderr_ = true;
      return true;
    }
    file_.open(where, std::ios::app);
    if (!file_) {
      *error = "cannot open access log " + where;
      return false;
    }
    return true;
  }
  void Write(const httplib::Request& req, const httplib::Response& res) {
    if (!toStderr_ && !file_.is_open()) return;
    // The line is built before the lock is taken, so the lock covers only the output, where it
    // keeps lines of different workers from mixing.
    std::string line = tools_common::UtcStamp() + " " + req.remote_addr + " " + req.method + " " +
                       req.target + " range=" + req.get_header_value("Range") + " " +
                       std::to_string(res.status) + "\n";
    std::lock_guard lock(mu_);
    if (toStderr_) {
      std::fputs(line.c_str(), stderr);
    } else {
      file_ << line;
      file_.flush();
    }
  }

 private:
  std::mutex mu_;
  std::ofstream file_;
  bool toStderr_ = false;
};

// Requests taken, by method, for benchmarks to read before and after a run.
// Answered at kRequestsPath ahead of the dialect's routes, and that request
// itself is not counted.
class RequestCounts {
 public:
  static constexpr const char* kRequestsPath = "/_emulator/requests";

  void Add(const std::string& method) {
    // Methods other than GET and HEAD share one counter. Relaxed order is enough, since each
    // counter stands alone and guards no other data.
    std::atomic<uint64_t>& c = method == "GET" ? get_ : method == "HEAD" ? head_ : other_;
    c.fetch_add(1, std::memory_order_relaxed);
  }
  // The counters are loaded one after another, so a reading taken during traffic may not show them
  // at a single moment.
  std::string Json() const {
    return "{\"GET\":" + std::to_string(get_.load(std::memory_order_relaxed)) +
           ",\"HEAD\":" + std::to_string(head_.load(std::memory_order_relaxed)) +
           ",\"other\":" + std::to_string(other_.load(std::memory_order_relaxed)) + "}\n";
  }

 private:
  std::atomic<uint64_t> get_{0};
  std::atomic<uint64_t> head_{0};
  std::atomic<uint64_t> other_{0};
};

}  // namespace
}  // namespace source_emulator

int main(int argc, char** argv) {
  using namespace source_emulator;
  Options o;
  std::string err;
  if (!ParseFlags(argc, argv, &o, &err)) {
    std::fprintf(stderr, "source_emulator: %s\n%s", err.c_str(), kUsage);
    return 2;
  }
  FileStore store(o.root);
  if (!store.Init(&err)) {
    std::fprintf(stderr, "source_emulator: %s\n", err.c_str());
    return 1;
  }
  MetaTable meta;
  // The file is loaded whatever the dialect, so a bad one stops the start even for http, which is
  // not given the table.
  if (!o.metaFile.empty() && !meta.Load(o.metaFile, &err)) {
    std::fprintf(stderr, "source_emulator: %s\n", err.c_str());
    return 2;
  }
  const bool bucketStore = o.dialect == "s3" || o.dialect == "ks3" || o.dialect == "obs" || o.dialect == "tos" ||
                           o.dialect == "oss" || o.dialect == "cos" || o.dialect == "fds" ||
                           o.dialect == "kodo";
  // An unknown dialect name is not a bucket store, so it passes here and gets its own message at
  // the end of the chain below.
  if (bucketStore && o.store.credentials.empty()) {
    std::fprintf(stderr, "source_emulator: the %s dialect needs --credentials=AK:SK\n", o.dialect.c_str());
    return 2;
  }
  std::unique_ptr<Dialect> dialect;
  if (o.dialect == "http") {
    dialect = NewHttpDialect(store, o.switches);
  } else if (o.dialect == "s3") {
    dialect = NewS3Dialect(store, o.switches, meta, o.store);
  } else if (o.dialect == "ks3") {
    dialect = NewKs3Dialect(store, o.switches, meta, o.store);
  } else if (o.dialect == "obs") {
    dialect = NewObsDialect(store, o.switches, meta, o.store);
  } else if (o.dialect == "tos") {
    dialect = NewTosDialect(store, o.switches, meta, o.store);
  } else if (o.dialect == "oss") {
    dialect = NewOssDialect(store, o.switches, meta, o.store);
  } else if (o.dialect == "cos") {
    dialect = NewCosDialect(store, o.switches, meta, o.store);
  } else if (o.dialect == "fds") {
    dialect = NewFdsDialect(store, o.switches, meta, o.store);
  } else if (o.dialect == "kodo") {
    dialect = NewKodoDialect(store, o.switches, meta, o.store);
  } else {
    std::fprintf(stderr, "source_emulator: unknown dialect %s\n%s", o.dialect.c_str(), kUsage);
    return 2;
  }
  AccessLog log;
  if (!log.Open(o.accessLog, &err)) {
    std::fprintf(stderr, "source_emulator: %s\n", err.c_str());
    return 1;
  }

  // Signals are taken by one thread; the server threads never see them.
  const sigset_t sigs = tools_common::BlockTerminationSignals();
  // Built after the signals are blocked, because threads inherit the mask of the thread that
  // starts them. Declared after log, so the log outlives the server whose logger refers to it.
  httplib::Server svr;
  tools_common::ConfigureServer(svr, o.threads);
  dialect->Register(svr);
  RequestCounts counts;
  svr.set_pre_routing_handler([&counts](const httplib::Request& req, httplib::Response& res) {
    if (req.path == RequestCounts::kRequestsPath) {
      res.status = 200;
      res.set_content(counts.Json(), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    counts.Add(req.method);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The logger sees counter queries too, so the log can hold more lines than the counters add up
  // to.
  svr.set_logger([&log](const httplib::Request& req, const httplib::Response& res) {
    log.Write(req, res);
  });

  if (!tools_common::BindAndAnnounce(svr, o.host, o.port, "source_emulator")) return 1;
  return tools_common::ServeUntilSignal(svr, sigs);
}
