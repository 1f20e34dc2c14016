// The OBS source.
#include "mig_worker/sources/obs_data_source.h"

#include "mig_worker/sources/s3_data_source.h"
#include "utils/url.h"

namespace tarn::mig_worker {
namespace sources {
namespace {

// Turns a migration task into an OBS object that can be read through the shared S3-protocol
// client, set up with an OBS dialect and signer. NewObsDataSource gets a cached ObsClient, probes
// the object, maps the reported storage class and fills the upload arguments from the answer.
// Archived objects must pass a thaw check first, which repairs one date form before judging it.
// getBodyStream then serves the probe's kept bytes or reads with the stored client, names and
// version.
std::string EncodeObsKey(std::string_view key) { return UriEncode(key, false); }

}  // namespace

const S3Dialect& S3DialectObs() {
  // A function-local static is built once and lives until the program ends, so the returned
  // reference stays valid for clients that hold it. COLD in thawClasses matches obsStorageClass,
  // which demands a thaw check for that class.
  static const S3Dialect d{.name = "obs",
                           .headerPrefix = "x-obs-",
                           .encodeKey = &EncodeObsKey,
                           .addressing = S3Addressing::kVirtualHostUnlessIP,
                           .readError = "get object error",
                           .sizeTextNamesDeclared = true,
                           .thawClasses = {"COLD"}};
  return d;
}

}  // namespace sources

namespace {

// The options arrive by value, so these overrides stay with the OBS transport and the caller's
// options are unchanged.
net::ClientOptions ObsTransportOptions(net::ClientOptions o) {
  o.lowSpeedTime = kObsSocketTimeout;
  o.lowSpeedBytes = 1;
  o.responseHeaderTimeout = kObsSocketTimeout;
  return o;
}

}  // namespace

// client_ is given http_, so http_ must be declared before it in the class: members are built in
// declaration order, whatever the order of this list.
ObsClient::ObsClient(sources::Endpoint endpoint, sources::Credentials creds,
                     const net::ClientOptions& baseOptions, Clock& clock)
    : http_(ObsTransportOptions(baseOptions)),
      client_(sources::S3DialectObs(), std::move(endpoint), sources::NewObsSigner(std::move(creds)),
              http_, clock) {}

Result<std::shared_ptr<ObsClient>> getObsClient(const std::string& ak, const std::string& sk,
                                                const std::string& endpoint,
                                                const SourceEnv& env) {
  const std::string key = ClientMaps::Key({"obs", ak, sk, endpoint});
  if (auto cached = env.clients->Load<ObsClient>(key)) return cached;
  Result<sources::Endpoint> ep = sources::ParseEndpoint(endpoint);
  if (!ep.ok()) {
    return Status::Errorf("wrong source information, init error: %s", ep.status().message());
  }
  // Only the options of the shared transport are taken; the new client owns a transport with its
  // own timeouts. Caching it under the credentials and endpoint lets later tasks reuse that
  // transport.
  auto client = std::make_shared<ObsClient>(*ep, sources::Credentials{ak, sk},
                                            env.http->options(), *env.clock);
  env.clients->Store(key, client);
  return client;
}

Status obsCheckThawed(std::string_view restore, std::string_view srcClass, const Clock& clock) {
  // restore: ongoing-request="false", expiry-date="Wed, 7 Nov 2012 00:00:00 GMT"
  // The date is the fourth piece between the double quotes.
  size_t quotes[4];
  size_t n = 0, from = 0;
  // Collects the positions of the first four double quotes. A value such as ongoing-request="true"
  // has two, so the loop stops with n at 2 and the last two slots unset.
  while (n < 4) {
    const size_t q = restore.find('"', from);
    if (q == std::string_view::npos) break;
    quotes[n++] = q;
    from = q + 1;
  }
  // n is tested first because quotes[2] and quotes[3] hold values only when all four were found.
  // "Wed, 7 Nov 2012 00:00:00 GMT" is 28 characters long; with a two-digit day it would be 29 and
  // need no padding.
  if (n == 4 && quotes[3] - quotes[2] - 1 == 28) {
    // "Www, " then a one-digit day: make it two digits.
    const size_t at = quotes[2] + 1 + 5;
    // For the sample above the third quote is at index 37, so at is 43, the position of the "7".
    // Inserting "0" there gives "Wed, 07 Nov 2012 00:00:00 GMT".
    std::string padded;
    padded.reserve(restore.size() + 1);
    padded.append(restore.substr(0, at)).append(1, '0').append(restore.substr(at));
    return checkThawed(padded, srcClass, clock);
  }
  // Everything else, including an empty or malformed value, goes on unchanged and checkThawed
  // decides.
  return checkThawed(restore, srcClass, clock);
}

Result<std::string> obsStorageClass(const std::string& reported, const std::string& restore,
                                    const Clock& clock) {
  if (reported.empty() || reported == "STANDARD") return std::string("STANDARD");
  if (reported == "WARM") return std::string("STANDARD_IA");
  if (reported == "COLD") {
    // COLD is checked even when restore is empty, unlike the KS3 rule, where an empty restore
    // skips the check.
    if (Status st = obsCheckThawed(restore, reported, clock); !st.ok()) return st;
    return std::string("COLD");
  }
  return Status::Errorf("source storage class: %s not support", reported);
}

Result<std::unique_ptr<ObsDataSource>> NewObsDataSource(const common::TaskInfo& task,
                                                       uint32_t logID, const SourceEnv& env) {
  log::Logger& logger = *env.logger;
  Result<std::shared_ptr<ObsClient>> client =
      getObsClient(task.SrcAk, task.SrcSk, task.SrcEndpoint, env);
  if (!client.ok()) {
    logger.Warning("[logid:%d] get obs client error: %s", logID, client.status().message());
    return client.status();
  }
  std::optional<ziv::Body> body;
  // The task's size shapes the probe and its recorded class goes along with the request. body
  // receives the object's bytes if the probe keeps them.
  Result<sources::ObjectHead> head = (*client)->s3().ProbeObject(
      task.SrcBucketName, task.SrcObjectName, PlanProbe(task.ObjectSize, env), &body,
      task.SrcStorageClass);
  if (!head.ok()) {
    logger.Warning("[logid:%d] get object meta data error: %s", logID, head.status().message());
    return head.status();
  }
  logger.Debug("[logid:%d] head object success", logID);
  std::unique_ptr<ObsDataSource> s(new ObsDataSource());
  s->args.ContentLength = head->contentLength;
  s->args.CacheControl = head->cacheControl;
  s->args.ContentDisposition = head->contentDisposition;
  s->args.ContentType = head->contentType;
  // User metadata is logged under its own name, never carried to the target.
  const size_t metaPrefix = sources::S3DialectObs().headerPrefix.size() + 5;  // "meta-"
  // Names here carry the full prefix: "x-obs-meta-color" loses 11 characters and is logged as
  // "color". A name shorter than the prefix would make substr throw.
  for (const auto& [name, value] : head->userMeta) {
    logger.Debug("[logid:%d] resource user meta %s: %s", logID, name.substr(metaPrefix), value);
  }
  // The class comes from the store's answer, not from the task, and is kept in srcStorageClass
  // below.
  Result<std::string> cls = obsStorageClass(head->storageClass, head->restore, *env.clock);
  if (!cls.ok()) return cls.status();
  s->args.StorageClass = *cls;
  s->lastModified = normalizeLastModified(head->lastModified);
  s->logID = logID;
  s->bucketName = task.SrcBucketName;
  s->objectName = task.SrcObjectName;
  s->obsClient = *client;
  s->srcStorageClass = head->storageClass;
  s->version = head->version;
  s->probeBody.Keep(std::move(body));
  return s;
}

Result<ziv::Body> ObsDataSource::getBodyStream(const LumUploadInfo& info) const {
  // A read the kept bytes cannot serve goes to the store, carrying the version seen by the probe.
  if (std::optional<ziv::Body> kept = probeBody.Take(info)) return std::move(*kept);
  return readS3Object(obsClient->s3(), bucketName, objectName, version, info);
}

}  // namespace tarn::mig_worker
