// A source dialect: the requests and answers of one kind of source store,
// served from the emulator's directory. Each dialect lives in its own file
// and is chosen by --dialect.
//
// Thread-safe: handlers run on the server's worker threads at once.
#ifndef TARN_TOOLS_SOURCE_EMULATOR_DIALECT_H_
#define TARN_TOOLS_SOURCE_EMULATOR_DIALECT_H_

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "file_store.h"
#include "object_meta.h"
#include "serving.h"
#include "switches.h"

namespace source_emulator {

class Dialect {
 public:
  virtual ~Dialect() = default;
  // Adds the dialect's routes to the server.
  virtual void Register(httplib::Server& server) = 0;
};

// What the dialects of stores with objects, metadata and signatures (the
// bucket dialects, FDS, Kodo) share: every method goes to one handler, each
// request is answered through an Exchange with its own id and switches, and
// the files, run switches, metadata and per-object history are kept here.
//
// A request sent to the emulator as to an HTTP proxy (absolute form,
// "GET http://host:port/path") is answered as the proxy would forward it:
// the target cut to its path and query, the client's Host header as sent.
// So a test can name an endpoint the emulator cannot listen on (a default
// port, a made-up host) and still see the Host header a client sends.
//
// Threads: handlers run on the server's worker threads; the history locks
// itself, the request counter is atomic. store and meta must outlive the
// dialect.
class StoreDialect : public Dialect {
 public:
  // HEAD is answered by the GET route, without a body.
  void Register(httplib::Server& server) final;

 protected:
  StoreDialect(const FileStore& store, const Switches& runSwitches, const MetaTable& meta)
      : store_(store), run_(runSwitches), meta_(meta) {}

  // One request being answered.
  struct Exchange {
    const httplib::Request& req;
    httplib::Response& res;
    bool head;
    Switches sw;            // the run's switches, then the object's
    std::string requestId;  // "EMU" and 16 hexadecimal digits, fresh per request
    std::string host;       // the Host header without its port
  };

  // The start of every answer: ranges are left to the dialect (ignore-range
  // sends the whole object), a fresh request id.
  Exchange Begin(const httplib::Request& req, httplib::Response& res);

  virtual void Handle(const httplib::Request& req, httplib::Response& res) = 0;

  // Constant after construction.
  const FileStore& store_;
  const Switches run_;
  const MetaTable& meta_;

  ObjectHistory history_;

 private:
  std::atomic<uint64_t> requests_{0};
};

// The host of a Host header, without the port ("[::1]" kept in brackets).
std::string HostName(const std::string& header);

// Plain HTTP URLs: GET/HEAD of /path/to/file (see README.md).
std::unique_ptr<Dialect> NewHttpDialect(const FileStore& store, const Switches& runSwitches);

// What the bucket dialects (s3, ks3, oss, cos, obs, tos) need beyond the files and switches.
struct BucketStoreOptions {
  std::map<std::string, std::string> credentials;  // access key -> secret key
  std::string region = "us-east-1";                 // s3: the signing scope's region
  bool regionGiven = false;  // --region was given; without it tos uses its own default (cn-beijing),
                             // oss cn-hangzhou
};

// Amazon S3: objects ROOT/<bucket>/<key>, virtual-host or path-style
// addressing, Signature Version 4 checked on every request (see README.md).
// store and meta must outlive the dialect.
std::unique_ptr<Dialect> NewS3Dialect(const FileStore& store, const Switches& runSwitches,
                                      const MetaTable& meta, const BucketStoreOptions& options);
// Kingsoft KS3: the same objects, virtual-host addressing, "KSS" signatures.
std::unique_ptr<Dialect> NewKs3Dialect(const FileStore& store, const Switches& runSwitches,
                                       const MetaTable& meta, const BucketStoreOptions& options);
// Huawei OBS: the same objects, virtual-host addressing, "OBS AK:Signature"
// (the S3-compatible signatures are refused), x-obs-* headers.
std::unique_ptr<Dialect> NewObsDialect(const FileStore& store, const Switches& runSwitches,
                                       const MetaTable& meta, const BucketStoreOptions& options);
// Volcengine TOS: the same objects, virtual-host or (for an IP host) path
// addressing, TOS4-HMAC-SHA256, x-tos-* headers, JSON ACLs and errors.
std::unique_ptr<Dialect> NewTosDialect(const FileStore& store, const Switches& runSwitches,
                                       const MetaTable& meta, const BucketStoreOptions& options);
// Aliyun OSS: the same objects, virtual-host addressing, "OSS AK:Signature"
// (version 1) and OSS4-HMAC-SHA256 (version 4), x-oss-* headers.
std::unique_ptr<Dialect> NewOssDialect(const FileStore& store, const Switches& runSwitches,
                                       const MetaTable& meta, const BucketStoreOptions& options);
// Tencent COS: buckets "name-APPID" by virtual host, "q-sign" signatures,
// x-cos-* headers.
std::unique_ptr<Dialect> NewCosDialect(const FileStore& store, const Switches& runSwitches,
                                       const MetaTable& meta, const BucketStoreOptions& options);
// Xiaomi FDS: the same objects, path addressing always, "Galaxy-V2
// AK:Signature", the metadata query answered in x-xiaomi-meta-* headers.
std::unique_ptr<Dialect> NewFdsDialect(const FileStore& store, const Switches& runSwitches,
                                       const MetaTable& meta, const BucketStoreOptions& options);
// Qiniu Kodo: the stat of the resource-management host (Host an IP literal
// or "localhost"; "QBox" or "Qiniu" authorization) and private downloads
// from a bucket's domain (Host "<bucket>.<anything>"; e and token checked).
std::unique_ptr<Dialect> NewKodoDialect(const FileStore& store, const Switches& runSwitches,
                                        const MetaTable& meta, const BucketStoreOptions& options);

}  // namespace source_emulator

#endif  // TARN_TOOLS_SOURCE_EMULATOR_DIALECT_H_
