// The Kodo source: objects read over plain HTTP from signed private download
// addresses under the bucket's download domain (the task's SrcEndpoint), and
// the file-information query (stat) of the resource-management host, both
// sent with the worker's shared HTTP client.
//
// Every request for the object's bytes (the probe and each read) carries a
// download address signed at that moment, so no read depends on how long
// ago the probe ran. The key is percent-encoded in the address (every byte
// but A-Z a-z 0-9 - . _ ~ and "/"), and that encoded address is what is
// signed. Only the statuses of success count: the probe takes 200 or 206,
// a read 200 for the whole object or 206 with exactly the range asked for,
// answered by the version the probe saw; an error answer is never content.
// The download token is a credential: addresses in texts are cut before
// their query.
//
// The resource-management host is https://rs.qiniuapi.com unless the
// environment variable TARN_KODO_RS_HOST names another (scheme://host[:port]).
//
// Threads: built on the task's thread; getBodyStream may run on several part
// workers at once (it only reads the adapter's fields). Credentials objects
// and bucket managers are immutable after construction and shared by every
// task with the same key.
#ifndef TARN_MIG_WORKER_SOURCES_KODO_DATA_SOURCE_H_
#define TARN_MIG_WORKER_SOURCES_KODO_DATA_SOURCE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mig_worker/sources/data_source.h"
#include "mig_worker/sources/read_rules.h"
#include "mig_worker/sources/signer.h"

namespace tarn::mig_worker {

// Lifetime of a signed download address, in seconds from its signing.
inline constexpr int64_t kKodoDownloadTTLSeconds = 1800;

// The Kodo credentials: the key pair with its two signers (the private
// download address and the "Qiniu" management authorization).
class KodoMac {
 public:
  explicit KodoMac(sources::Credentials creds);

  const std::string& accessKey() const { return creds_.accessKey; }
  // The private download address of publicURL (an http or https address
  // without a query) signed at nowUnix: "?e=<nowUnix +
  // kKodoDownloadTTLSeconds>&token=AK:sign" appended, the token written raw
  // as the store's own clients write it.
  Result<std::string> SignedURL(std::string_view publicURL, int64_t nowUnix) const;
  // Adds "X-Qiniu-Date" and the "Qiniu" Authorization to req.
  Status SignManagement(sources::SignRequest& req, int64_t nowUnix) const;

 private:
  const sources::Credentials creds_;
  const std::unique_ptr<sources::Signer> download_;
  const std::unique_ptr<sources::Signer> management_;
};

// Where the resource-management requests go.
struct KodoRsHost {
  std::string scheme;    // "http" or "https"
  std::string hostPort;  // host[:port]
};

// "https://rs.qiniuapi.com", or the value of TARN_KODO_RS_HOST when set.
// Error: "TARN_KODO_RS_HOST %q: <reason>" for a value not of the form
// scheme://host[:port] (a lone trailing "/" is allowed).
Result<KodoRsHost> KodoRsHostFromEnv();
Result<KodoRsHost> ParseKodoRsHost(std::string_view value);

// What a stat answer says of a file.
struct KodoFileInfo {
  int64_t fsize = 0;
  int64_t type = 0;  // 0 standard, 1 IA, 2 archive, 3 deep archive, ...
  std::string hash;
  std::string md5;  // hex, when the store keeps one
  std::string mimeType;
  int64_t putTime = 0;  // 100 ns units
};

// Whether a probe's answer is of the version the stat describes (the stat
// comes from the store; the download domain may be a CDN holding a stale
// copy). The probe's ETag is compared with the stat's hash only when both
// have the same form (the store's 28-character URL-safe Base64 etag, or 32
// hex digits); a CDN's own ETag is not. Otherwise what the stat offers is
// compared: md5 with the answer's Content-Md5 of a whole object (or with the
// digest of the bytes read, kept), and fsize with the size the answer gives
// (probeSize; -1 when unknown). Error: "source object changed during
// migration". etagCompared tells whether the ETag could be compared.
struct KodoVersionCheck {
  Status status;
  bool etagCompared = false;
};
KodoVersionCheck kodoCheckProbeAgainstStat(const net::HeaderList& probe, bool wholeAnswer,
                                           int64_t probeSize, const ziv::Body* kept,
                                           const KodoFileInfo& info);

// The URL-safe Base64 (padding kept) of "bucket:key".
std::string KodoEncodedEntryURI(std::string_view bucket, std::string_view key);

// The management client of one rs host. http and clock must outlive it.
class KodoBucketManager {
 public:
  KodoBucketManager(std::shared_ptr<const KodoMac> mac, KodoRsHost rsHost, net::Client& http,
                    Clock& clock);

  // GET <rs host>/stat/<EncodedEntryURI>. A store's refusal is an error
  // with its own text ("kodo stat: status 612, message \"no such file or
  // directory\""); an answer without a usable fsize or type is an error.
  Result<KodoFileInfo> Stat(const std::string& bucket, const std::string& key) const;

 private:
  const std::shared_ptr<const KodoMac> mac_;
  const KodoRsHost rsHost_;
  net::Client& http_;
  Clock& clock_;
};

// The cached credentials object of (ak, sk). Error: "wrong source
// information, init error: %s" for an empty key.
Result<std::shared_ptr<KodoMac>> getKodoClient(const std::string& ak, const std::string& sk,
                                               const SourceEnv& env);
// The cached bucket manager of (ak, sk, bucket) for the rs host in force.
Result<std::shared_ptr<KodoBucketManager>> getKodoBucketManager(const std::string& ak,
                                                                const std::string& sk,
                                                                const std::string& bucket,
                                                                const SourceEnv& env);

// The public address of key under the download domain: the domain without
// its trailing "/" (a path in it is kept), "/", and the key with every byte
// but A-Z a-z 0-9 - . _ ~ and "/" percent-encoded. Error: a domain that is
// not an http or https address with a host, or that carries a query or
// fragment.
Result<std::string> KodoMakePublicURL(std::string_view domain, std::string_view key);

// The target class of a Kodo file type: 0 STANDARD, 1 STANDARD_IA, 2 COLD,
// 3 ARCHIVE (no restore check); any other "source storage class: %d not
// support".
Result<std::string> kodoStorageClass(int64_t type);

class KodoDataSource : public DataSource {
 public:
  Result<ziv::Body> getBodyStream(const LumUploadInfo& info) const override;
  std::string getLastModified() const override { return lastModified; }
  // The file type number in decimal, and the upload arguments.
  SourceMeta getMeta() override { return {srcStorageClass, &args}; }

 private:
  friend Result<std::unique_ptr<KodoDataSource>> NewKodoDataSource(const common::TaskInfo&,
                                                                   uint32_t, const SourceEnv&);
  KodoDataSource() = default;

  // A GET of the object's address signed at this moment.
  Result<net::Request> SignedGet() const;

  uint32_t logID = 0;
  std::string objectName;
  std::shared_ptr<const KodoMac> kodoMac;
  // The unsigned address; each request signs it afresh.
  std::string publicURL;
  ziv::lum::PutObjectArgs args;
  std::string lastModified;
  std::string srcStorageClass;
  // The version the probe saw: a read answered by another one fails.
  sources::ObjectVersion version;
  // The probe's bytes, for the first whole read.
  mutable KeptProbeBody probeBody;
  net::Client* http = nullptr;
  Clock* clock = nullptr;
  std::chrono::seconds ioStallTimeout{0};
};

// The probe: a signed GET of the object's start as PlanProbe plans (the whole
// object when it is listed small enough to keep, else its first
// probeRangeBytes; 200 or 206; an empty object's 416 "bytes */0" too), then
// the stat for the size and the file type; the bytes of an answer that held
// the whole object, as many as the stat says, serve the first whole read. Errors:
// those of the client getters; "source object: %s not exits" (404); "head
// source object: %s ret code: %s" (any other refusal, with the status
// line); the stat's; the storage-class text of kodoStorageClass.
Result<std::unique_ptr<KodoDataSource>> NewKodoDataSource(const common::TaskInfo& task,
                                                         uint32_t logID, const SourceEnv& env);

}  // namespace tarn::mig_worker

#endif  // TARN_MIG_WORKER_SOURCES_KODO_DATA_SOURCE_H_
