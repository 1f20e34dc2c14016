// The S3-compatible dialect of the LUM emulator, for S3 clients that copy
// into the same store the object API writes: path-style /<bucket>/<key>,
// Signature Version 4 checked with the emulators' own verifier, PUT object,
// multipart initiate / part / complete / abort, HEAD and GET of objects,
// HEAD of a bucket and the version 2 listing. Answers and errors are S3's
// XML documents; user metadata (x-amz-meta-*) is the same record the object
// API serves as x-ziv-meta-*.
//
// Thread-safe: Handle runs on any server thread at once.
#ifndef TARN_TOOLS_LUM_EMULATOR_S3_WRITE_DIALECT_H_
#define TARN_TOOLS_LUM_EMULATOR_S3_WRITE_DIALECT_H_

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "store.h"

namespace lum_emulator {

struct S3WriteOptions {
  std::map<std::string, std::string> credentials;  // access key -> secret key
  std::string region = "us-east-1";                 // of the signing scope
  int64_t maxSkewSeconds = 900;
  // Whether a bucket exists; empty: every bucket does.
  std::function<bool(const std::string& bucket)> bucketExists;
};

// The scheme word that sends a request to this dialect.
inline constexpr const char* kS3AuthorizationScheme = "AWS4-HMAC-SHA256";

class S3WriteDialect {
 public:
  // store must outlive the dialect.
  S3WriteDialect(Store* store, S3WriteOptions options);
  S3WriteDialect(const S3WriteDialect&) = delete;
  S3WriteDialect& operator=(const S3WriteDialect&) = delete;

  // Answers one request; bucket and key are the decoded path segments (key
  // empty for a bucket request), params the decoded query.
  void Handle(const httplib::Request& req, httplib::Response& res, const std::string& bucket,
              const std::string& key, const std::map<std::string, std::string>& params,
              const std::string& requestId);

 private:
  void Error(httplib::Response& res, int status, const std::string& code, const std::string& message,
             const std::string& requestId) const;
  void ServeBucket(const httplib::Request& req, httplib::Response& res, const std::string& bucket,
                   const std::string& requestId);
  void ServeObject(const httplib::Request& req, httplib::Response& res, const std::string& bucket,
                   const std::string& key, const std::string& requestId);
  void Complete(const httplib::Request& req, httplib::Response& res, const std::string& bucket,
                const std::string& key, const std::string& uploadId, const std::string& requestId);

  // Constant after construction.
  Store* const store_;
  const S3WriteOptions options_;
};

}  // namespace lum_emulator

#endif  // TARN_TOOLS_LUM_EMULATOR_S3_WRITE_DIALECT_H_
