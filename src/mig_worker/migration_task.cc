// The migration of one object into LUM; see migration_task.h.
#include "mig_worker/migration_task.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/type_defs.h"
#include "mig_worker/lum_utils.h"
#include "mig_worker/util.h"
#include "utils/fmt.h"
#include "utils/metrics.h"
#include "ziv_sdk/services/lum/api/object.h"

namespace tarn::mig_worker {

using common::WorkerErrorCodeType;

namespace {

// Shared by NewTask, for a folder name with a nonzero size, and migrator, for a length that
// differs from the task's, so both cases report the same text.
constexpr const char* kChangedText =
    "the source object information does not match, it may has changed";

TaskResult Fail(WorkerErrorCodeType code, std::string text) {
  return TaskResult{code, Status::Error(std::move(text))};
}

bool IsMazBucket(const std::string& bucketClass) {
  return bucketClass == "MAZ_STANDARD" || bucketClass == "MAZ_STANDARD_IA";
}

bool IsExplicitClass(const std::string& c) {
  for (const std::string& valid : ziv::lum::VALID_STORAGE_CLASS_TYPE()) {
    if (c == valid) return true;
  }
  return false;
}

// Retries of whole migrations and part uploads by outcome.
metrics::Counter& RetryCount() {
  // The reference is static, so the registry is asked once, at the first call; the language makes
  // that initialization thread-safe.
  static auto& c = metrics::DefaultRegistry()
                       .Counters("tarn_worker_retries_total",
                                 "Migration attempts started again after a failed one.")
                       .With({});
  return c;
}
void CountPartUpload(bool ok) {
  // Only the family is cached, because the label depends on each part's result.
  static auto& f = metrics::DefaultRegistry().Counters(
      "tarn_worker_part_uploads_total", "Part uploads of multipart migrations, by result.",
      {"result"});
  f.With({ok ? "ok" : "error"}).Inc();
}

// A part's upload info written out with its field names.
std::string UploadInfoText(const LumUploadInfo& i) {
  return Sprintf(
      "mig_worker.LumUploadInfo{uploadID:%q, partNumber:%d, rangeStart:%d, rangeEnd:%d, "
      "contentLength:%d}",
      i.uploadID, i.partNumber, i.rangeStart, i.rangeEnd, i.contentLength);
}

}  // namespace

// The limits are copied when this is called, so a later change of the worker's statics does not
// reach an environment already made, while the logger and client maps are pointers to shared
// objects.
TaskEnv DefaultTaskEnv() {
  TaskEnv env;
  WorkerStatics& s = Statics();
  env.logger = &log::WorkerLogger();
  env.maxRetry = s.MaxRetry;
  env.blockSize = s.BlockSize;
  env.multiMaxConcurrency = s.MultiMaxConcurrency;
  env.source = DefaultSourceEnv();
  env.clients = &GlobalClientMaps();
  return env;
}

// The logger is chosen from the member env_, which therefore has to be declared before logger_ in
// the class.
Task::Task(common::TaskInfo& taskInfo, uint32_t logID, std::unique_ptr<DataSource> dataSource,
           std::shared_ptr<ziv::lum::Client> lumClient, TaskEnv env, bool isFolder)
    : lumClient_(std::move(lumClient)),
      dataSource_(std::move(dataSource)),
      taskInfo_(taskInfo),
      logID_(logID),
      env_(std::move(env)),
      logger_(env_.logger != nullptr ? *env_.logger : log::WorkerLogger()),
      isFolder_(isFolder) {}

// Part numbers start at 1 and both range ends are inclusive. For size 25 and blockSize 10, part 1
// covers 0 to 9 and part 3 covers 20 to 24 with length 5, because its end is cut from 29 to size -
// 1.
LumUploadInfo Task::PartInfo(const std::string& uploadID, int64_t k, int64_t size,
                             int64_t blockSize) {
  LumUploadInfo info;
  info.uploadID = uploadID;
  info.partNumber = static_cast<int>(k);
  info.rangeStart = (k - 1) * blockSize;
  info.rangeEnd = std::min(k * blockSize - 1, size - 1);
  info.contentLength = info.rangeEnd - info.rangeStart + 1;
  return info;
}

// Repeats migrator until it succeeds, the attempts run out or forceQuit_ is set. The upload ID,
// the finished parts and the missing parts live in members, so a later attempt can continue a
// multipart upload instead of starting over.
TaskResult Task::Run() {
  // Returned only if the loop body never runs; otherwise the last failure replaces it.
  TaskResult last = Fail(common::GET_OBJECT_ERROR, "no migration attempt was made");
  int attempts = 0;
  // Requests from here on go to LUM unless a narrower scope names the source.
  metrics::PeerScope lumScope("lum");
  while (attempts < env_.maxRetry && !forceQuit_) {
    TaskResult r = migrator();
    if (r.code == common::LUM_OK) {
      // Without an upload there is nothing to compare: the destination's copy was kept, or a
      // folder object was written. The flag stays set for later attempts, so one that skips after
      // an earlier upload is still checked.
      if (!realUpload_) return r;
      logger_.Trace("[logid:%d] check destination and source side object size started", logID_);
      if (checkMigrationResult(*lumClient_, taskInfo_.DstBucketName, taskInfo_.DstObjectName,
                               taskInfo_.ObjectSize, logID_, logger_)) {
        return r;
      }
      logger_.Warning(
          "[logid:%d] destination object does not exist or check error, migration task failed",
          logID_);
      // A failed check turns the success into a failure that can be retried, since forceQuit_ is
      // not set here.
      r = Fail(common::LUM_CHECK_OBJECT_ERROR, "destination object check failed");
    }
    last = std::move(r);
    // maxRetry counts all attempts, not just the repeated ones: with 3, the first attempt may be
    // followed by two more.
    ++attempts;
    // Counted only when another attempt follows, so three failures with maxRetry 3 add 2 to the
    // counter.
    if (attempts < env_.maxRetry && !forceQuit_) {
      logger_.Warning("[logid:%d] migration task failed, will retry", logID_);
      RetryCount().Inc();
    }
  }
  // Reached only on failure. A multipart upload that never completed is still open on the store
  // under uploadID_, and no later attempt will use it.
  abortUpload();
  return last;
}

// Ends the open multipart upload, if there is one; an empty uploadID_ means there is none. Failure
// to abort is only logged, so it never changes the task's result.
void Task::abortUpload() {
  if (uploadID_.empty()) return;
  ziv::ZivError err = ziv::lum::AbortMultipartUpload(*lumClient_, taskInfo_.DstBucketName,
                                                     taskInfo_.DstObjectName, uploadID_);
  if (!err.ok()) {
    logger_.Warning("[logid:%d] abort multipart upload error: %s, uploadId: %s", logID_,
                    err.ToString(), uploadID_);
  }
  // Cleared even after a failed abort, so the same upload is not aborted a second time.
  uploadID_.clear();
}

// A folder is an empty object under the destination name. It needs no data source, and realUpload_
// stays false, so Run accepts the result without the length check.
TaskResult Task::putFolder() {
  auto r = lumClient_->PutObjectFromString(taskInfo_.DstBucketName, taskInfo_.DstObjectName, "",
                                           nullptr);
  return putOutcome(r, "Destnation error, %s");
}

// Shared by the folder and single PUT paths, which differ only in the error format; that format
// must hold exactly one %s for the error text.
TaskResult Task::putOutcome(const ziv::ZivResult<std::string>& r, std::string_view errorFormat) {
  if (r.ok()) {
    logger_.Info("[logid:%d] put object success, get etag: %s", logID_, *r);
    return TaskResult{};
  }
  auto [service, text] = getLumErrorInfo(r.error());
  // Any error answer from the store ends the retries, whatever its status. A client-side error
  // leaves forceQuit_ alone, so Run may try again.
  if (service) forceQuit_ = true;
  logger_.Warning("[logid:%d] put object error: %s", logID_, text);
  return Fail(common::LUM_PUT_OBJECT_ERROR, Sprintf(errorFormat, text));
}

// Makes one attempt. The destination is looked at first, so that a skipped object costs no source
// work; then come the source's metadata, the size rules and the storage class, and only then the
// upload. Steps whose failure a repeat cannot cure set forceQuit_.
TaskResult Task::migrator() {
  if (isFolder_) return putFolder();

  // 1. What to do with an object that is already at the destination.
  if (taskInfo_.Strategy != common::kStrategyForceOverwrite) {
    // The first attempt uses the answer that NewTask already got, if there is one; later attempts
    // ask the store again.
    LumObjectLookup dst =
        firstLookup_ ? std::move(*firstLookup_)
                     : checkLumObjectExist(*lumClient_, taskInfo_.DstBucketName,
                                           taskInfo_.DstObjectName);
    // Moving from an optional leaves it holding a moved-from value. Without this reset, the next
    // attempt would take that value for an answer.
    firstLookup_.reset();
    if (!dst.error.ok()) {
      // The lookup neither found the object nor learned that it is missing:
      // the attempt fails like any other destination failure.
      auto [service, text] = getLumErrorInfo(dst.error);
      if (service) forceQuit_ = true;
      logger_.Warning("[logid:%d] head destination object error: %s", logID_, text);
      return Fail(common::GET_DST_OBJECT_LASTMODIFIED_ERROR,
                  Sprintf("Destnation error: %s", text));
    }
    if (dst.exists && taskInfo_.Strategy == common::kStrategyKeepDestination) {
      logger_.Info(
          "[logid:%d] the destination object exits, bucket: %s, object: %s, and the strategy "
          "is: %s, migration task success",
          logID_, taskInfo_.DstBucketName, taskInfo_.DstObjectName, "KEEP_DESTINATION");
      return TaskResult{};
    }
    if (dst.exists && taskInfo_.Strategy == common::kStrategyKeepNewer) {
      auto dstTime = parseGMTToUnix(dst.lastModified);
      if (!dstTime.ok()) {
        logger_.Warning("[logid:%d] get destination object lastmodified error: %s", logID_,
                        dstTime.status().message());
        // forceQuit_ is not set for an unreadable time, on either side, so the next attempt looks
        // the destination up afresh.
        return Fail(common::GET_DST_OBJECT_LASTMODIFIED_ERROR,
                    Sprintf("Destnation error: %s", dstTime.status().message()));
      }
      // dataSource_ cannot be null here: NewTask leaves it out only for folders, handled above,
      // and for the keep-destination strategy, which does not enter this branch.
      auto srcTime = parseGMTToUnix(dataSource_->getLastModified());
      if (!srcTime.ok()) {
        logger_.Warning("[logid:%d] get source object lastmodified error: %s", logID_,
                        srcTime.status().message());
        return Fail(common::GET_OBJECT_LASTMODIFIED_ERROR, "get source object meta data failed");
      }
      // Equal times keep the destination's copy, so a source modified in the same second as the
      // destination is not copied again.
      if (*dstTime >= *srcTime) {
        logger_.Info(
            "[logid:%d] destination object last modified newer than source object, migration "
            "task success",
            logID_);
        return TaskResult{};
      }
      logger_.Info("[logid:%d] destination object: %s exist, will be over write", logID_,
                   taskInfo_.DstObjectName);
    }
  }

  // 2. The probe's upload arguments.
  if (dataSource_ == nullptr) {
    // Only a kept destination leaves a task without its probe; it was
    // found gone again since.
    forceQuit_ = true;
    logger_.Warning("[logid:%d] source object meta is nil", logID_);
    return Fail(common::GET_OBJECT_META_ERROR, "unknown error");
  }
  SourceMeta meta = dataSource_->getMeta();
  // The upload paths below read their headers, length and storage class through this pointer, so a
  // source without it cannot be migrated and is not tried again.
  if (meta.args == nullptr) {
    forceQuit_ = true;
    logger_.Warning("[logid:%d] source object meta is nil", logID_);
    return Fail(common::GET_OBJECT_META_ERROR, "unknown error");
  }
  ziv::lum::PutObjectArgs& args = *meta.args;

  // 3, 4. Size rules.
  if (args.ContentLength > kMaxObjectSize) {
    forceQuit_ = true;
    logger_.Warning("[logid:%d] source object size: %d out of range", logID_, args.ContentLength);
    return Fail(common::OBJECT_SIZE_OUT_OF_RANGE,
                Sprintf("source object size: %d out of range", args.ContentLength));
  }
  // The task carries the size the object had when the task was made. A different length now means
  // another object version, and repeating the attempt would not bring the old one back.
  if (args.ContentLength != taskInfo_.ObjectSize) {
    forceQuit_ = true;
    logger_.Warning("[logid:%d] head object content length is: %d, but taskinfo.ObjectSize is: %d",
                    logID_, args.ContentLength, taskInfo_.ObjectSize);
    return Fail(common::CONTENT_LENGTH_NOT_EQUAL, kChangedText);
  }

  logger_.Debug("[logid:%d] destination canned acl: %s", logID_, args.CannedAcl);

  // 6. Storage class, always mapped from the class the adapter derived.
  if (!adapterStorageClass_) adapterStorageClass_ = args.StorageClass;
  const std::string& wanted = taskInfo_.DstStorageClass;
  std::string chosen;
  Status classError;
  // An explicitly requested class is used as it is, without the MAZ mapping, whatever the class of
  // the destination bucket.
  if (IsExplicitClass(wanted)) {
    chosen = wanted;
  } else if (wanted == "SAME_AS_SOURCE") {
    chosen = *adapterStorageClass_;
    // In a MAZ bucket, only the two classes with a MAZ counterpart can be carried over: STANDARD
    // becomes MAZ_STANDARD and STANDARD_IA becomes MAZ_STANDARD_IA. For other buckets the source's
    // class is kept unchanged.
    if (IsMazBucket(taskInfo_.DstBucketStorageClass)) {
      if (chosen == "STANDARD") {
        chosen = "MAZ_STANDARD";
      } else if (chosen == "STANDARD_IA") {
        chosen = "MAZ_STANDARD_IA";
      } else {
        classError = Status::Errorf("the destination storageClass: %s not support migrate to lum MAZ",
                                    *adapterStorageClass_);
      }
    }
  } else {
    // Also reached for an empty class name, unless the list of valid classes contains one.
    classError = Status::Errorf("the destination storageClass: %s not supported", wanted);
  }
  if (!classError.ok()) {
    // The class depends only on the task and the saved source class, so another attempt would fail
    // the same way.
    forceQuit_ = true;
    logger_.Warning("[logid:%d] %s", logID_, classError.message());
    return TaskResult{common::DESTINATION_STORAGE_CLASS_ERROR, classError};
  }
  // Set before the upload is chosen, because both the single PUT and the start of a multipart
  // upload take the class from args.
  args.StorageClass = chosen;
  logger_.Info(
      "[logid:%d] the source object storage class is: %s, and the destination storage class is: %s",
      logID_, meta.srcStorageClass, chosen);

  // From here on a success means that bytes were written, so Run compares the destination's length
  // before it accepts the result.
  realUpload_ = true;

  // An object of exactly blockSize bytes still goes in one PUT, which matches the probe limit that
  // NewTask sets for forced overwrites.
  if (args.ContentLength > env_.blockSize) {
    // Both empty means that no multipart upload is under way: on the first attempt, after a failed
    // start, or after a completed upload whose result check failed. If all parts arrived but
    // completing failed, partEtags_ is full and the upload is continued.
    if (partEtags_.empty() && failedMultipartInfo_.empty()) return firstMultipartUpload(args);
    if (dataSource_->partsFromOneRead()) {
      // The parts of a new read must not join those of an earlier one,
      // which may hold another version: every part again, in a new upload.
      abortUpload();
      partEtags_.clear();
      failedMultipartInfo_.clear();
      return firstMultipartUpload(args);
    }
    // Sources whose parts are read independently keep the finished parts and send only the missing
    // ones.
    return retryMultipartUpload(args);
  }
  return singleUpload(args);
}

// Sends the whole object in one PUT. Neither a failed read nor a client-side PUT error sets
// forceQuit_, so both leave the task open to another attempt.
TaskResult Task::singleUpload(const ziv::lum::PutObjectArgs& args) {
  logger_.Info("[logid:%d] start a sigle file upload", logID_);
  LumUploadInfo whole;
  whole.contentLength = args.ContentLength;
  // The range end is inclusive, so 10 bytes end at 9. An empty object would give -1, so its
  // rangeEnd keeps the default instead.
  if (args.ContentLength > 0) whole.rangeEnd = args.ContentLength - 1;
  // The lambda limits the source scope to the read; the PUT that follows is again counted under
  // the lum scope opened in Run.
  auto body = [&] {
    metrics::PeerScope sourceScope("source");
    return dataSource_->getBodyStream(whole);
  }();
  if (!body.ok()) {
    logger_.Warning("[logid:%d] get source object error: %s", logID_, body.status().message());
    // Bytes that their own answer's digest refutes are reported as such: the
    // source (or the way to it) corrupts, which no timeout explains.
    if (sources::IsDigestMismatch(body.status())) {
      return Fail(common::GET_OBJECT_ERROR, body.status().message());
    }
    // Other read errors are reported with this fixed text; their actual cause appears only in the
    // log.
    return Fail(common::GET_OBJECT_ERROR, "migration task timeout");
  }
  logger_.Info("[logid:%d] get source object success", logID_);
  auto r = ziv::lum::PutObject(*lumClient_, taskInfo_.DstBucketName, taskInfo_.DstObjectName,
                               &*body, &args);
  // Closed after the PUT whether it succeeded or not; putOutcome needs only the result.
  if (body->Stream()) body->Stream()->Close();
  return putOutcome(r, "Destnation error, Message: %s");
}

// Starts a new upload and sends every part. All parts are first noted as failed and collectParts
// then removes those that arrived, so whatever remains is exactly the work of the next attempt.
TaskResult Task::firstMultipartUpload(const ziv::lum::PutObjectArgs& args) {
  logger_.Info("[logid:%d] start a multipart file upload", logID_);
  failedMultipartInfo_.clear();
  const int64_t size = args.ContentLength;
  // Rounds up: 25 bytes in blocks of 10 make 3 parts, 20 bytes make 2.
  totalPartNum_ = size / env_.blockSize + (size % env_.blockSize != 0 ? 1 : 0);
  if (totalPartNum_ > kMaxPartNum) {
    // The object's size and the block size stay the same for the task, so every further attempt
    // would hit the same limit.
    forceQuit_ = true;
    logger_.Warning("[logid:%d] Maximum part limit exceeded, totalPartNum: %d", logID_,
                    totalPartNum_);
    return Fail(common::MAXIMUM_PART_LIMIT_EXCEEDED, "The object size exceeds migration limit");
  }

  // The user metadata is not given here; completeMultipartUpload passes it when the parts are
  // joined.
  ziv::lum::InitiateMultipartUploadArgs init;
  init.CacheControl = args.CacheControl;
  init.ContentDisposition = args.ContentDisposition;
  init.StorageClass = args.StorageClass;
  init.CannedAcl = args.CannedAcl;
  auto up = ziv::lum::InitiateMultipartUpload(*lumClient_, taskInfo_.DstBucketName,
                                              taskInfo_.DstObjectName, args.ContentType, &init);
  // No part is recorded yet when this fails, so the next attempt, if one is allowed, comes back to
  // this method and not to the continuation.
  if (!up.ok()) {
    auto [service, text] = getLumErrorInfo(up.error());
    if (service) forceQuit_ = true;
    logger_.Warning("[logid:%d] init multipart upload error: %s", logID_, text);
    return Fail(common::LUM_INIT_MULTIPART_UPLOAD_ERROR,
                Sprintf("Destnation error, Message: %s", text));
  }
  // Kept in the member for later attempts, which add their parts to this upload, and for
  // abortUpload if the task fails.
  uploadID_ = up->UploadId;
  logger_.Info("[logid:%d] init multipart upload success, uploadId: %s, totalPartNum: %d", logID_,
               uploadID_, totalPartNum_);

  std::vector<LumUploadInfo> parts;
  parts.reserve(static_cast<size_t>(totalPartNum_));
  for (int64_t k = 1; k <= totalPartNum_; ++k) {
    parts.push_back(PartInfo(uploadID_, k, size, env_.blockSize));
    failedMultipartInfo_[static_cast<int>(k)] = parts.back();
  }
  collectParts(uploadParts(parts));

  // partEtags_ gains one entry for each part that arrived, so a smaller count means that some are
  // missing. The upload stays open and Run may continue it.
  if (static_cast<int64_t>(partEtags_.size()) < totalPartNum_) {
    logger_.Warning(
        "[logid:%d] multipart upload failed, totalPartNum: %d, %d part success, and %d part "
        "failed",
        logID_, totalPartNum_, partEtags_.size(), failedMultipartInfo_.size());
    return Fail(common::LUM_MULTIPART_UPLOAD_ERROR, "migration task timeout");
  }
  return complete(args, /*continuation=*/false);
}

// Sends only the missing parts, under the upload ID and ranges saved with them: if part 2 of 3
// failed, only part 2 is read again. With nothing missing, uploadParts returns at once and just
// the completion is repeated.
TaskResult Task::retryMultipartUpload(const ziv::lum::PutObjectArgs& args) {
  std::vector<LumUploadInfo> parts;
  parts.reserve(failedMultipartInfo_.size());
  for (const auto& [k, info] : failedMultipartInfo_) parts.push_back(info);
  collectParts(uploadParts(parts));

  if (static_cast<int64_t>(partEtags_.size()) < totalPartNum_) {
    logger_.Warning("[logid:%d] multipart upload error, totalPartNum: %d, %d success, %d failed",
                    logID_, totalPartNum_, partEtags_.size(), failedMultipartInfo_.size());
    return Fail(common::LUM_MULTIPART_UPLOAD_ERROR, "migration task timeout");
  }
  return complete(args, /*continuation=*/true);
}

// Moves the parts that arrived from the failed set to the finished list. It runs on the task's own
// thread after all part threads have been joined, so these members need no lock.
void Task::collectParts(const std::vector<std::pair<int, std::string>>& results) {
  for (const auto& [partNumber, etag] : results) {
    // An empty ETag is how multipartUpload reports failure; the part stays in failedMultipartInfo_
    // for the next attempt.
    if (etag.empty()) continue;
    failedMultipartInfo_.erase(partNumber);
    partEtags_.push_back({partNumber, etag});
  }
}

// Joins the uploaded parts into the object. On failure the upload ID and parts are kept: after a
// client-side error the next attempt can complete again without sending bytes, and after an error
// answer from the store Run stops and aborts the upload.
TaskResult Task::complete(const ziv::lum::PutObjectArgs& args, bool continuation) {
  ziv::ZivError err = completeMultipartUpload(*lumClient_, taskInfo_.DstBucketName,
                                              taskInfo_.DstObjectName, uploadID_, partEtags_, args);
  if (err.ok()) {
    logger_.Info(continuation ? "[logid:%d] lum complete multipart upload success, uploadId: %s"
                              : "[logid:%d] complete multipart upload success, uploadId: %s",
                 logID_, uploadID_);
    // The upload no longer exists on the store: should the result check fail,
    // the next attempt starts a new one, and there is nothing left to abort.
    uploadID_.clear();
    partEtags_.clear();
    failedMultipartInfo_.clear();
    totalPartNum_ = 0;
    return TaskResult{};
  }
  auto [service, text] = getLumErrorInfo(err);
  if (service) forceQuit_ = true;
  logger_.Warning(continuation ? "[logid:%d] lum complete multipart upload error: %s"
                               : "[logid:%d] complete multipart upload error: %s",
                  logID_, text);
  return Fail(common::LUM_COMPLETE_MULTIPART_UPLOAD_ERROR,
              Sprintf("Destnation error, Message: %s", text));
}

std::vector<std::pair<int, std::string>> Task::uploadParts(
    const std::vector<LumUploadInfo>& parts) {
  std::vector<std::pair<int, std::string>> results;  // in the order the parts finish
  results.reserve(parts.size());
  if (parts.empty()) return results;
  std::mutex mu;
  std::atomic<size_t> next{0};
  // Each worker holds one slot: it reads one part, uploads it and drops its
  // bytes before it takes the next part, so at most multiMaxConcurrency parts
  // are in memory, started in the given order.
  auto worker = [&] {
    for (;;) {
      // The atomic increment gives each index to one worker only, so no part is sent twice in one
      // round.
      const size_t i = next.fetch_add(1);
      if (i >= parts.size()) return;
      std::string etag = multipartUpload(parts[i]);
      // The lock covers just the append, after the transfer, so the parts themselves move in
      // parallel.
      std::lock_guard<std::mutex> lock(mu);
      results.emplace_back(parts[i].partNumber, std::move(etag));
    }
  };
  // Never more threads than parts: 3 parts with a limit of 8 start 3 threads. A limit below 1
  // counts as 1.
  const size_t slots =
      std::min(parts.size(), static_cast<size_t>(std::max(1, env_.multiMaxConcurrency)));
  std::vector<std::thread> threads;
  threads.reserve(slots);
  for (size_t t = 0; t < slots; ++t) {
    // If the system refuses another thread, those already running finish all parts through the
    // shared counter. Letting the exception escape would destroy joinable threads, which
    // terminates the process.
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error& e) {
      logger_.Warning("[logid:%d] cannot start a part upload thread: %s", logID_, e.what());
      break;
    }
  }
  // When not even one thread could be started, the calling thread sends the parts one after
  // another.
  if (threads.empty()) worker();
  // The workers use this function's locals by reference, so all must have ended before it returns.
  for (std::thread& t : threads) t.join();
  return results;
}

// Reads one part from the source and sends it, returning its ETag or an empty string on failure.
// Several part threads run this at once on the same task, so it is const and leaves all
// bookkeeping to collectParts.
std::string Task::multipartUpload(const LumUploadInfo& info) const {
  const Clock& clock = env_.source.clock != nullptr ? *env_.source.clock : SystemClock();
  const Clock::MonoTimePoint start = clock.MonoNow();
  auto costMs = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.MonoNow() - start).count();
  };
  auto body = [&] {
    metrics::PeerScope sourceScope("source");
    return dataSource_->getBodyStream(info);
  }();
  if (!body.ok()) {
    logger_.Warning("[logid:%d] getBodyStream occur an error: %s, cost time: %d, upload info: %s",
                    logID_, body.status().message(), costMs(), UploadInfoText(info));
    CountPartUpload(false);
    return "";
  }
  metrics::PeerScope lumScope("lum");  // a part thread of its own: no scope inherited
  auto r = ziv::lum::UploadPart(*lumClient_, taskInfo_.DstBucketName, taskInfo_.DstObjectName,
                                info.uploadID, info.partNumber, &*body, nullptr);
  // Closed on success and failure alike, before the worker goes on to its next part.
  if (body->Stream()) body->Stream()->Close();
  // Counts each try, so a part that fails once and then succeeds adds one error and one ok; a
  // failed source read is counted above.
  CountPartUpload(r.ok());
  if (!r.ok()) {
    logger_.Warning("[logid:%d] UploadPart occur an error: %s, partNumber: %d, cost time: %d",
                    logID_, r.error().ToString(), info.partNumber, costMs());
    return "";
  }
  logger_.Debug("[logid:%d] partNumber %d upload success, cost time: %d", logID_, info.partNumber,
                costMs());
  return *r;
}

ziv::ZivError completeMultipartUpload(const ziv::lum::Client& client, const std::string& bucket,
                                      const std::string& object, const std::string& uploadID,
                                      std::vector<ziv::lum::UploadInfoType>& partEtags,
                                      const ziv::lum::PutObjectArgs& args) {
  // Parts are listed in the order they finished, possibly over several attempts. Sorting turns 3,
  // 1, 2 into 1, 2, 3 for the request and reorders the caller's vector in place.
  std::sort(partEtags.begin(), partEtags.end(),
            [](const ziv::lum::UploadInfoType& a, const ziv::lum::UploadInfoType& b) {
              return a.PartNumber < b.PartNumber;
            });
  ziv::lum::CompleteMultipartUploadArgs complete;
  complete.Parts = partEtags;
  complete.UserMeta = args.UserMeta;
  auto r = client.CompleteMultipartUploadFromStruct(bucket, object, uploadID, complete);
  // A default ZivError stands for success; the caller tests it with ok().
  if (r.ok()) return ziv::ZivError();
  return r.error();
}

Result<std::unique_ptr<Task>> NewTask(common::TaskInfo& taskInfo, uint32_t logID) {
  return NewTask(taskInfo, logID, DefaultTaskEnv());
}

// Builds a task that is ready to run: it checks the limits and the task, may look up the
// destination, probes the source and gets the destination's client. An error here means that no
// attempt is made at all.
Result<std::unique_ptr<Task>> NewTask(common::TaskInfo& taskInfo, uint32_t logID,
                                      const TaskEnv& env) {
  // Run would make no attempt with maxRetry 0, and the part count divides by blockSize, so values
  // below 1 are refused before any request is sent.
  if (env.maxRetry < 1 || env.blockSize < 1 || env.multiMaxConcurrency < 1) {
    return Status::Errorf(
        "invalid worker limits: MaxRetry %d, BlockSize %d, MultiMaxConcurrency %d (each must be "
        "at least 1)",
        env.maxRetry, env.blockSize, env.multiMaxConcurrency);
  }
  Status checked = checkTaskInfo(taskInfo);
  if (!checked.ok()) return checked;

  log::Logger& logger = env.logger != nullptr ? *env.logger : log::WorkerLogger();
  std::unique_ptr<DataSource> source;
  // The empty test must come first, because back() on an empty string is undefined.
  const bool isFolder = !taskInfo.SrcObjectName.empty() && taskInfo.SrcObjectName.back() == '/';
  if (isFolder && taskInfo.ObjectSize != 0) {
    logger.Warning("[logid:%d] the object ends with a slash, but size is: %d", logID,
                   taskInfo.ObjectSize);
    return Status::Error(kChangedText);
  }
  // The destination's client, built only for a task that goes ahead.
  ClientMaps& maps = env.clients != nullptr ? *env.clients : GlobalClientMaps();
  std::shared_ptr<ziv::lum::Client> lum;
  // Runs at most once for a task: early for the keep-destination strategy, otherwise after the
  // probe, so that a failed probe costs no client.
  auto buildLum = [&]() -> Status {
    auto client =
        getLumClient(taskInfo.DstAk, taskInfo.DstSk, taskInfo.DstEndpoint, maps, env.lumTransport);
    if (!client.ok()) return client.status();
    lum = std::move(client).value();
    return Status::OK();
  };
  // A job that keeps the destination's copy: one HEAD of the destination
  // costs less than the probe of an object it then skips.
  std::optional<LumObjectLookup> lookup;
  if (!isFolder && taskInfo.Strategy == common::kStrategyKeepDestination) {
    if (Status st = buildLum(); !st.ok()) return st;
    metrics::PeerScope lumScope("lum");
    lookup = checkLumObjectExist(*lum, taskInfo.DstBucketName, taskInfo.DstObjectName);
    if (lookup->error.ok() && lookup->exists) {
      // The task gets no data source, because its first attempt finds the saved lookup and
      // succeeds without reading the source.
      auto task = std::make_unique<Task>(taskInfo, logID, nullptr, std::move(lum), env, false);
      task->firstLookup_ = std::move(lookup);
      return task;
    }
    // Missing: the first attempt need not ask again. Unknown: it asks.
    if (!lookup->error.ok()) lookup.reset();
  }
  if (!isFolder) {
    metrics::PeerScope sourceScope("source");  // the probe
    // An object of at most BlockSize bytes goes in one PUT: the probe reads
    // it whole and keeps its bytes for that PUT. When the strategy may keep
    // the destination's copy, only small objects are read whole, so a
    // skipped object is not downloaded for nothing.
    SourceEnv sourceEnv = env.source;
    sourceEnv.probeBodyLimit = taskInfo.Strategy == common::kStrategyForceOverwrite
                                   ? env.blockSize
                                   : std::min<int64_t>(env.blockSize, kProbeKeepBytesIfMaySkip);
    auto s = newDataSource(taskInfo, logID, sourceEnv);
    if (!s.ok()) return s.status();
    source = std::move(*s);
  }
  // Already set if the destination was looked up above; that client is reused.
  if (!lum) {
    if (Status st = buildLum(); !st.ok()) return st;
  }

  auto task = std::make_unique<Task>(taskInfo, logID, std::move(source), std::move(lum), env,
                                     isFolder);
  // Holds a value only if the early lookup found the object missing; otherwise it is empty and the
  // first attempt asks the store itself when its strategy needs to know.
  task->firstLookup_ = std::move(lookup);
  return task;
}

}  // namespace tarn::mig_worker
