// The source adapters' contract: DataSource (probe results and the object's
// bytes, whole or one part at a time), LumUploadInfo (what the migrator asks
// for), the factory newDataSource that picks the adapter kind from the task's
// SrcType, and the rules every adapter shares (the thaw check, the size check
// of a read).
//
// Threads: an adapter is built on the task's thread; afterwards getMeta and
// getLastModified belong to that task's migrator, while getBodyStream may run
// on several part workers of the same task at once (it only reads the
// adapter's fields). The free functions may be called from any thread.
#ifndef TARN_MIG_WORKER_SOURCES_DATA_SOURCE_H_
#define TARN_MIG_WORKER_SOURCES_DATA_SOURCE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/type_defs.h"
#include "log/logger.h"
#include "mig_worker/client_maps.h"
#include "mig_worker/util.h"
#include "net/http_client.h"
#include "utils/clock.h"
#include "utils/status.h"
#include "ziv_sdk/services/lum/api/object.h"
#include "ziv_sdk/ziv/body.h"

namespace tarn::mig_worker {

// What the migrator asks a source for. A non-empty uploadID asks for the
// bytes rangeStart..rangeEnd (inclusive); an empty one for the whole object.
struct LumUploadInfo {
  std::string uploadID;
  int partNumber = 0;
  int64_t rangeStart = 0;
  int64_t rangeEnd = 0;
  int64_t contentLength = 0;  // bytes expected
};

// getMeta's answer: the source's class text (for log lines) and the upload
// arguments built by the probe, owned by the adapter; the migrator may change
// StorageClass in place.
struct SourceMeta {
  std::string srcStorageClass;
  ziv::lum::PutObjectArgs* args = nullptr;
};

class DataSource {
 public:
  virtual ~DataSource() = default;
  // The requested bytes held in memory once, with their size and Content-MD5.
  virtual Result<ziv::Body> getBodyStream(const LumUploadInfo& info) const = 0;
  // The object's last-modified time, RFC 1123 GMT form, possibly empty.
  virtual std::string getLastModified() const = 0;
  virtual SourceMeta getMeta() = 0;
};

// What the adapters use besides the task: the log, the clock (thaw check,
// back-off), the plain HTTP client, the client cache, and the probe's retry of
// a source that answers a transient failure status.
struct SourceEnv {
  log::Logger* logger = nullptr;
  Clock* clock = nullptr;
  net::Client* http = nullptr;  // the source clients' shared HTTP client
  ClientMaps* clients = nullptr;
  ziv::http::HttpTransport* lumTransport = nullptr;  // null: the process-wide one
  // Attempts of the HTTP probe when the server answers 429 or 5xx, and the
  // wait before the second attempt (doubled before each later one).
  int probeAttempts = 3;
  std::chrono::milliseconds probeBackoff{200};
  // A transfer on which no byte moves for this long fails (0: no limit).
  std::chrono::seconds ioStallTimeout{600};
  // A source whose probe is a GET of the whole object keeps the probe's body
  // when the object declares at most this many bytes (it goes in one PUT),
  // so the bytes are not asked for twice; 0 never keeps it.
  int64_t probeBodyLimit = 0;
  // Endpoint host names (lower case) whose S3 buckets are addressed in the
  // path, never as a host label; null or empty: none. Must outlive the env.
  const std::vector<std::string>* s3PathStyleHosts = nullptr;
};

// The worker's own: WorkerLogger, the system clock, *Statics().HTTPClient
// and Statics().S3PathStyleHosts (StaticVarInit must have run), GlobalClientMaps.
SourceEnv DefaultSourceEnv();

// Builds the adapter of the task's SrcType; "taskType: %d not suppost" for a
// kind this worker cannot read. The HTTP source writes the declared size into
// task.ObjectSize; no other kind changes the task.
Result<std::unique_ptr<DataSource>> newDataSource(common::TaskInfo& task, uint32_t logID);
Result<std::unique_ptr<DataSource>> newDataSource(common::TaskInfo& task, uint32_t logID,
                                                  const SourceEnv& env);

// The thaw check of an archived object: the restore text must split at its
// double quotes into exactly five pieces whose fourth is an RFC 1123 GMT date
// strictly later than now. Otherwise "source storage class: %s not allow
// download, it must be retrieved after thawing" with srcClass.
Status checkThawed(std::string_view restore, std::string_view srcClass, const Clock& clock);

// The size check of a read: "get body stream size: %d not match the actual
// content length: %d".
Status checkBodySize(int64_t bodySize, int64_t expected);
// The same with the length the source's answer declared: "get body stream
// size: %d not match the actual content length: %d, or content_length: %d".
Status checkBodySize(int64_t bodySize, int64_t expected, int64_t declared);

}  // namespace tarn::mig_worker

#endif  // TARN_MIG_WORKER_SOURCES_DATA_SOURCE_H_
