// A source dialect: the requests and answers of one kind of source store,
// served from the emulator's directory. Each dialect lives in its own file
// and is chosen by --dialect.
//
// Thread-safe: handlers run on the server's worker threads at once.
#ifndef TARN_TOOLS_SOURCE_EMULATOR_DIALECT_H_
#define TARN_TOOLS_SOURCE_EMULATOR_DIALECT_H_

#include <httplib.h>

#include <map>
#include <memory>
#include <string>

#include "file_store.h"
#include "object_meta.h"
#include "switches.h"

namespace source_emulator {

class Dialect {
 public:
  virtual ~Dialect() = default;
  // Adds the dialect's routes to the server.
  virtual void Register(httplib::Server& server) = 0;
};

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
