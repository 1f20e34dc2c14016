// The HTTP-URL source: an object behind a plain URL, probed with a GET and
// read with GETs of its own (ranged for a part), sent
// through the worker's plain HTTP client (redirects followed). A read keeps
// the read rules: a part is answered 206 with exactly its Content-Range, a
// whole read 200 with the expected length, an error answer is never
// content, and an answer naming another version than the probe's ETag (or
// Last-Modified) fails with "source object changed during migration".
//
// The probe reads its own body only for an object that goes in one PUT
// (SourceEnv::probeBodyLimit) and only when its answer is exactly what a
// whole read must be (200, the declared length received in full); the first
// whole read then takes those bytes instead of asking the source again. Any
// other probe leaves its body unread. Each read takes the digest of its
// bytes while they arrive.
//
// An object whose probe answer names neither an ETag nor a Last-Modified has
// nothing by which a read could tell one version from another: its parts
// are cut from one read of the whole object (OneReadParts), never read with
// requests of their own.
//
// Threads: built on the task's thread; getBodyStream may run on several part
// workers at once, each call with its own request. Never holds more of a body
// in memory than the bytes asked for (the probe's: at most probeBodyLimit).
#ifndef TARN_MIG_WORKER_SOURCES_HTTP_DATA_SOURCE_H_
#define TARN_MIG_WORKER_SOURCES_HTTP_DATA_SOURCE_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mig_worker/sources/data_source.h"
#include "mig_worker/sources/read_rules.h"

namespace tarn::mig_worker {

class HTTPDataSource : public DataSource {
 public:
  Result<ziv::Body> getBodyStream(const LumUploadInfo& info) const override;
  std::string getLastModified() const override { return lastModified; }
  SourceMeta getMeta() override { return {"unknown", &args}; }
  bool partsFromOneRead() const override { return oneRead != nullptr; }

 private:
  friend Result<std::unique_ptr<HTTPDataSource>> NewHTTPDataSource(common::TaskInfo&, uint32_t,
                                                                   const SourceEnv&);
  HTTPDataSource() = default;

  uint32_t logID = 0;
  std::string objectName;
  std::string lastModified;
  std::string privateAccessURL;
  ziv::lum::PutObjectArgs args;
  // The version the probe saw (its ETag, else its Last-Modified): a read
  // whose answer names another one fails.
  sources::ObjectVersion version;
  net::Client* http = nullptr;
  std::chrono::seconds ioStallTimeout{0};
  // The object's bytes as the probe read them, until the first whole read
  // takes them; empty when the probe left its body unread.
  // The probe's bytes, for the first whole read.
  mutable KeptProbeBody probeBody;
  // For an object whose probe named neither ETag nor Last-Modified: its
  // parts are cut from one read of the whole, so what lands is one version.
  std::shared_ptr<OneReadParts> oneRead;
};

// Probes task.SrcObjectURL and writes the declared length (-1 when none) into
// task.ObjectSize. A server answering 404 gives "source object: %s not
// exits"; any other status outside 2xx fails the probe too (429 and 5xx after
// env.probeAttempts tries), so an error page is never taken for the object.
Result<std::unique_ptr<HTTPDataSource>> NewHTTPDataSource(common::TaskInfo& task, uint32_t logID,
                                                         const SourceEnv& env);

// The URL without user information and query, for log lines: a signed URL's
// query may carry a signature or token.
std::string RedactURL(const std::string& url);

}  // namespace tarn::mig_worker

#endif  // TARN_MIG_WORKER_SOURCES_HTTP_DATA_SOURCE_H_
