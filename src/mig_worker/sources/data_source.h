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
#include <condition_variable>
#include <functional>
#include <thread>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/type_defs.h"
#include "log/logger.h"
#include "mig_worker/client_maps.h"
#include "mig_worker/sources/read_rules.h"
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
  // Whether the parts of one multipart upload are cut from a single read of
  // the whole object (an object whose answers carry no validator: nothing
  // could tell a part of one version from a part of another). Such parts
  // are asked for in order, each attempt under its own uploadID, and an
  // attempt after a failed one asks for every part again.
  virtual bool partsFromOneRead() const { return false; }
};

// The parts of an object cut from one read of the whole of it (see
// DataSource::partsFromOneRead). The first request of an upload (a new
// uploadID) starts the read, from the object's first byte; each part's
// request waits until the read has reached the part's end. The read waits
// while a finished part has not been taken, so besides the parts being
// uploaded at most one finished part and the one being filled are held.
// The read's answer must declare the object's size; at its end the bytes
// are checked against the digests the answer declares, before the last part
// is handed out. A request for a part the read has passed, for a part that
// does not start where the read stands, of a read that failed, or one left
// waiting longer than the stall limit fails. Thread-safe.
class OneReadParts {
 public:
  // Reads the whole object, handing its bytes to sink as they arrive, and
  // returns the answer's headers once the body is complete; an error from
  // sink ends the read with that error.
  using ReadFunc =
      std::function<Result<net::HeaderList>(const std::function<Status(std::string_view)>& sink)>;
  OneReadParts(int64_t objectSize, ReadFunc read, std::chrono::seconds stall);
  ~OneReadParts();
  OneReadParts(const OneReadParts&) = delete;
  OneReadParts& operator=(const OneReadParts&) = delete;

  Result<ziv::Body> Part(const LumUploadInfo& info);

 private:
  void Read(uint64_t generation, int64_t partSize);
  Status Deliver(uint64_t generation, std::string_view chunk, int64_t partSize);

  const int64_t size_;
  const ReadFunc read_;
  const std::chrono::seconds stall_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;          // guarded by mu_
  std::string uploadID_;             // the upload the current read serves; guarded by mu_
  int64_t taken_ = 0;                // bytes handed out as parts; guarded by mu_
  std::optional<ziv::Body> ready_;   // a finished part not yet taken; guarded by mu_
  int64_t readyAt_ = 0;              // its first byte; guarded by mu_
  Status failed_;                    // the read's failure; guarded by mu_
  bool done_ = false;                // the read has ended; guarded by mu_
  std::unique_ptr<ziv::BodyBuilder> filling_;  // the reader thread's own
  int64_t filled_ = 0;                         // bytes read; the reader thread's own
  std::unique_ptr<crypto_util::Md5Hasher> md5_;  // of every byte read; the reader's own
  uint64_t crc64_ = 0;                           // likewise
  std::vector<std::thread> readers_;  // guarded by mu_
};

// The default of SourceEnv::probeRangeBytes.
inline constexpr int64_t kProbeRangeBytes = 64 * 1024;
// The most bytes a probe reads whole for a job that may keep the
// destination's copy instead of writing: an object it then skips has cost
// no more transfer than this.
inline constexpr int64_t kProbeKeepBytesIfMaySkip = 256 * 1024;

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
  // The bytes a probe that reads the object's start asks for when the
  // listed size says the object will not be kept (it is larger than
  // probeBodyLimit): enough for the answer's headers, little to throw away.
  int64_t probeRangeBytes = kProbeRangeBytes;
  // Endpoint host names (lower case) whose S3 buckets are addressed in the
  // path, never as a host label; null or empty: none. Must outlive the env.
  const std::vector<std::string>* s3PathStyleHosts = nullptr;
};

// How a probe that reads the object's start asks for the object listed with
// listedSize bytes (-1: unknown): the whole object when it is listed at most
// env.probeBodyLimit bytes (it goes in one PUT and its bytes are kept), else
// its first env.probeRangeBytes bytes (at least 1).
sources::ProbePlan PlanProbe(int64_t listedSize, const SourceEnv& env);

// The body side of a probe GET planned by PlanProbe: decides at the answer's
// headers whether to read its body (a 2xx whose shape ShapeOfProbeAnswer
// reads: a whole object of at most keepLimit bytes is kept, a partial answer
// of at most rangeBytes is read to its end and dropped so the connection
// stays open, a 200 too large to keep is left unread; an error answer's
// small body is read for its text) and keeps the bytes of a whole one,
// hashed as they arrive, never more than its size. Thread-compatible: one
// probe.
class ProbeReader {
 public:
  explicit ProbeReader(sources::ProbePlan plan) : plan_(plan) {}
  ProbeReader(const ProbeReader&) = delete;
  ProbeReader& operator=(const ProbeReader&) = delete;

  const sources::ProbePlan& plan() const { return plan_; }
  // Adds the Range of the plan to headers, when it asks for a part.
  void AddRange(std::vector<std::pair<std::string, std::string>>& headers) const;
  // The bodyLimit the request needs.
  int64_t BodyLimit() const;
  // Adds the plan's Range to req, signs it and sends it (sources::SendSigned)
  // with this reader taking the answer.
  Result<net::Response> SendSigned(const sources::Signer& signer, Clock& clock, net::Client& http,
                                   sources::SignRequest req);
  // net::Request::readBody and net::Request::sink.
  bool OnHeaders(const net::Response& head);
  Status OnChunk(std::string_view chunk);

  // The 2xx answer whose shape was read (nullopt: the answer said nothing
  // usable, or none came).
  const std::optional<net::Response>& answer() const { return answer_; }
  const std::optional<sources::ProbeShape>& shape() const { return shape_; }
  // The kept bytes when the exchange ended well (transferOk), all of them
  // came and they match every digest the answer declares; nullopt otherwise
  // (the first read then asks the source again, and checks again).
  std::optional<ziv::Body> TakeBody(bool transferOk);

 private:
  const sources::ProbePlan plan_;
  std::optional<net::Response> answer_;
  std::optional<sources::ProbeShape> shape_;
  bool keep_ = false;
  int64_t received_ = 0;
  std::optional<uint64_t> crc64_;  // of the kept bytes, when the answer declares one
  ziv::BodyBuilder bytes_;
};

// The bytes of a probe answer that held the whole object, kept for the first
// whole read of exactly their size; a later read (a retry) asks the source
// again. Holds at most one body. Thread-safe.
class KeptProbeBody {
 public:
  void Keep(std::optional<ziv::Body> body);
  // The kept bytes for a whole read (no uploadID) of info.contentLength bytes
  // when they are that many; nullopt otherwise. Each body is given once.
  std::optional<ziv::Body> Take(const LumUploadInfo& info);

 private:
  std::mutex mu_;
  std::optional<ziv::Body> body_;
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

// The check of a whole read's bytes against the Content-MD5 its own answer
// declares (nothing to check when it declares none): "source object digest
// mismatch: ...". The CRC-64 some stores declare is checked where the bytes
// flow (sources::CheckWholeDigest).
Status CheckWholeMD5(const net::HeaderList& answer, const ziv::Body& body);
Status CheckWholeMD5(std::string_view declaredContentMD5, const ziv::Body& body);

// The size check of a read: "get body stream size: %d not match the actual
// content length: %d".
Status checkBodySize(int64_t bodySize, int64_t expected);
// The same with the length the source's answer declared: "get body stream
// size: %d not match the actual content length: %d, or content_length: %d".
Status checkBodySize(int64_t bodySize, int64_t expected, int64_t declared);

}  // namespace tarn::mig_worker

#endif  // TARN_MIG_WORKER_SOURCES_DATA_SOURCE_H_
