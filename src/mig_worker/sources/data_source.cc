// The adapter factory and the rules the adapters share.
#include "mig_worker/sources/data_source.h"

#include <algorithm>
#include <system_error>

#include "mig_worker/sources/cos_data_source.h"
#include "mig_worker/sources/fds_data_source.h"
#include "mig_worker/sources/http_data_source.h"
#include "mig_worker/sources/kodo_data_source.h"
#include "mig_worker/sources/ks3_data_source.h"
#include "mig_worker/sources/lum_data_source.h"
#include "mig_worker/sources/oss_data_source.h"
#include "mig_worker/sources/obs_data_source.h"
#include "mig_worker/sources/s3_data_source.h"
#include "mig_worker/sources/tos_data_source.h"
#include "utils/strings.h"

namespace tarn::mig_worker {

// Borrows process-wide objects and owns none of them. Fields not set here keep their defaults;
// with probeBodyLimit at 0, PlanProbe asks for a range and no probe body is kept unless the caller
// raises the limit.
SourceEnv DefaultSourceEnv() {
  SourceEnv env;
  env.logger = &log::WorkerLogger();
  env.clock = &SystemClock();
  env.http = Statics().HTTPClient.get();
  env.s3PathStyleHosts = &Statics().S3PathStyleHosts;
  env.clients = &GlobalClientMaps();
  return env;
}

// With a limit of 256 KiB, an object listed at 100 KiB is asked for whole, while one listed at 1
// MiB or at -1 (unknown) gets a range. A negative limit counts as 0.
sources::ProbePlan PlanProbe(int64_t listedSize, const SourceEnv& env) {
  sources::ProbePlan plan;
  // Set in the ranged plan too, so an answer that turns out to hold a whole small object can still
  // be kept by OnHeaders.
  plan.keepLimit = std::max<int64_t>(env.probeBodyLimit, 0);
  if (plan.keepLimit > 0 && listedSize >= 0 && listedSize <= plan.keepLimit) return plan;
  plan.rangeBytes = std::max<int64_t>(env.probeRangeBytes, 1);
  return plan;
}

void ProbeReader::AddRange(std::vector<std::pair<std::string, std::string>>& headers) const {
  // The end of the range is inclusive, hence the minus one: 65536 bytes are bytes 0 to 65535.
  if (plan_.rangeBytes > 0) headers.emplace_back("Range", sources::RangeHeader(0, plan_.rangeBytes - 1));
}

int64_t ProbeReader::BodyLimit() const {
  // Covers whichever is larger, the range or a whole kept object: 64 KiB and 256 KiB give 256 KiB.
  return std::max<int64_t>(std::max(plan_.rangeBytes, plan_.keepLimit), 1);
}

Result<net::Response> ProbeReader::SendSigned(const sources::Signer& signer, Clock& clock,
                                              net::Client& http, sources::SignRequest req) {
  // Must precede the signing call, since req is moved into it. The callbacks capture this reader,
  // which has to outlive the exchange.
  AddRange(req.headers);
  const int64_t limit = BodyLimit();
  return sources::SendSigned(
      signer, clock, http, std::move(req), limit, nullptr,
      [this](std::string_view chunk) { return OnChunk(chunk); },
      [this](const net::Response& head) { return OnHeaders(head); });
}

bool ProbeReader::OnHeaders(const net::Response& head) {
  // An error answer is read for its text, but shape_ and keep_ stay unset, so its bytes are never
  // taken for the object's.
  if (!head.ok()) return true;
  shape_ = sources::ShapeOfProbeAnswer(head, plan_);
  if (!shape_) return false;
  answer_ = head;
  keep_ = shape_->whole && shape_->size <= plan_.keepLimit;
  // Starting the checksum at 0 is what switches it on in OnChunk; it must happen before the first
  // chunk arrives. Without a declared CRC-64 it stays empty and costs nothing.
  if (keep_ && sources::DeclaredDigestOf(head.headers).crc64) crc64_ = 0;
  if (keep_) {
    bytes_.Reserve(static_cast<size_t>(shape_->size));
    return true;
  }
  return head.status == 206;
}

Status ProbeReader::OnChunk(std::string_view chunk) {
  received_ += static_cast<int64_t>(chunk.size());
  if (!keep_) return Status::OK();
  // Checked before the append, so the buffer never grows past the size reserved for it.
  if (received_ > shape_->size) return Status::Error("more bytes than declared");
  bytes_.Append(chunk);
  if (crc64_) crc64_ = sources::Crc64Ecma(*crc64_, chunk);
  return Status::OK();
}

// keep_ becomes true only after shape_ and answer_ are set, so testing it first makes both safe to
// dereference. Clearing it makes a second call return nullopt.
std::optional<ziv::Body> ProbeReader::TakeBody(bool transferOk) {
  if (!keep_ || !transferOk || received_ != shape_->size) return std::nullopt;
  keep_ = false;
  ziv::Body body = bytes_.Finish();
  if (!sources::CheckWholeDigest(sources::DeclaredDigestOf(answer_->headers), body.ContentMD5(),
                                 crc64_)
           .ok()) {
    return std::nullopt;
  }
  return body;
}

OneReadParts::OneReadParts(int64_t objectSize, ReadFunc read, std::chrono::seconds stall)
    : size_(objectSize), read_(std::move(read)), stall_(stall) {}

// Raises the generation and wakes a reader waiting for its part to be taken. The joins come after
// the lock is released, because the reader needs mu_ to notice that it is superseded.
OneReadParts::~OneReadParts() {
  std::vector<std::thread> readers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++generation_;  // the running read stops at its next chunk
    readers.swap(readers_);
    cv_.notify_all();
  }
  for (std::thread& t : readers) t.join();
}

// Runs on the reader thread as the sink of read_: cuts the byte stream into parts and publishes
// each finished one in ready_. An error returned from here ends the read.
Status OneReadParts::Deliver(uint64_t generation, std::string_view chunk, int64_t partSize) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (generation_ != generation) return Status::Error("read superseded");
  }
  while (!chunk.empty()) {
    if (filled_ >= size_) return Status::Error("more bytes than the object's size");
    if (!filling_) {
      filling_ = std::make_unique<ziv::BodyBuilder>();
      filling_->Reserve(static_cast<size_t>(std::min(partSize, size_ - filled_)));
    }
    // With an object of 20 bytes and parts of 8, filled_ at 10 with 2 bytes in filling_ gives a
    // start of 8 and a length of 8, so up to 6 more bytes are taken. The part starting at 16 is
    // cut to 4.
    const int64_t partStart = filled_ - static_cast<int64_t>(filling_->size());
    const int64_t partLen = std::min(partSize, size_ - partStart);
    const size_t n = static_cast<size_t>(
        std::min<int64_t>(partLen - static_cast<int64_t>(filling_->size()),
                          static_cast<int64_t>(chunk.size())));
    filling_->Append(chunk.substr(0, n));
    // Both hashes run over the whole object across part borders, because the declared digests
    // cover the whole.
    md5_->Update(chunk.substr(0, n));
    crc64_ = sources::Crc64Ecma(crc64_, chunk.substr(0, n));
    filled_ += static_cast<int64_t>(n);
    chunk.remove_prefix(n);
    // The last part waits for the end of the read and its digest check.
    if (static_cast<int64_t>(filling_->size()) < partLen || filled_ == size_) continue;
    std::unique_lock<std::mutex> lock(mu_);
    // Holds the reader back until the previous part is taken, which bounds the memory used. A new
    // generation also ends the wait, or a join on this thread would never return.
    cv_.wait(lock, [&] { return generation_ != generation || !ready_; });
    if (generation_ != generation) return Status::Error("read superseded");
    ready_ = filling_->Finish();
    readyAt_ = partStart;
    filling_.reset();
    cv_.notify_all();
  }
  return Status::OK();
}

// Body of the reader thread. It resets the reader's own fields without a lock, which works because
// Part joins the earlier reader before it starts this one.
void OneReadParts::Read(uint64_t generation, int64_t partSize) {
  filling_.reset();
  filled_ = 0;
  md5_ = std::make_unique<crypto_util::Md5Hasher>();
  crc64_ = 0;
  Result<net::HeaderList> answer =
      read_([&](std::string_view chunk) { return Deliver(generation, chunk, partSize); });
  Status end = answer.ok() ? Status::OK() : answer.status();
  // A read that ended without an error can still be short; it is refused before its digests are
  // compared.
  if (end.ok() && filled_ != size_) end = checkBodySize(filled_, size_);
  if (end.ok()) {
    const crypto_util::Md5Digest md5 = md5_->Final();
    end = sources::CheckWholeDigest(sources::DeclaredDigestOf(*answer),
                                    crypto_util::Base64Encode(md5), crc64_);
  }
  std::unique_lock<std::mutex> lock(mu_);
  // A superseded read must not touch failed_ and done_: Part has already reset them for the next
  // upload.
  if (generation_ != generation) return;
  // Deliver left the last part in filling_. After a failed check it is not published, so the
  // upload cannot complete with bytes that do not match.
  if (end.ok() && filling_) {
    // The last part, checked with the whole.
    cv_.wait(lock, [&] { return generation_ != generation || !ready_; });
    if (generation_ != generation) return;
    readyAt_ = filled_ - static_cast<int64_t>(filling_->size());
    ready_ = filling_->Finish();
    filling_.reset();
  }
  failed_ = end;
  // Set under the same lock as the last ready_, so a waiting Part sees the part together with the
  // end of the read.
  done_ = true;
  cv_.notify_all();
}

// Starts a read when the uploadID changes, then waits until the wanted part is ready or can no
// longer come. Parts have to be asked for in order, as each byte passes only once.
Result<ziv::Body> OneReadParts::Part(const LumUploadInfo& info) {
  std::vector<std::thread> finished;
  std::unique_lock<std::mutex> lock(mu_);
  if (info.uploadID != uploadID_) {
    // A new upload (a new attempt): a new read from the first byte.
    ++generation_;
    uploadID_ = info.uploadID;
    taken_ = 0;
    ready_.reset();
    failed_ = Status::OK();
    done_ = false;
    cv_.notify_all();
    finished.swap(readers_);
    // The old reader locks mu_ to see the new generation; joining it with the lock held would
    // deadlock.
    lock.unlock();
    for (std::thread& t : finished) t.join();  // a superseded read stops at once
    lock.lock();
    const uint64_t generation = generation_;
    // Every part but the last has the size of the first.
    const int64_t partSize = info.partNumber > 1 ? info.rangeStart / (info.partNumber - 1)
                                                 : info.contentLength;
    try {
      readers_.emplace_back([this, generation, partSize] { Read(generation, partSize); });
    } catch (const std::system_error& e) {
      // Recorded as a read that has already failed, so the wait below ends at once and the caller
      // gets this text.
      failed_ = Status::Errorf("cannot start the read of the object: %s", e.what());
      done_ = true;
    }
  }
  const uint64_t generation = generation_;
  // A stall limit of 0 means none; a year takes its place because wait_for needs a duration.
  const std::chrono::seconds limit = stall_.count() > 0 ? stall_ : std::chrono::hours(24 * 365);
  // Besides the wanted part, the wait ends on what rules it out: a newer upload, a read already
  // past this offset, a read that ended with nothing left, or a finished part that lies further
  // on.
  const bool arrived = cv_.wait_for(lock, limit, [&] {
    return generation_ != generation || (ready_ && readyAt_ == info.rangeStart) ||
           taken_ > info.rangeStart || (done_ && !ready_) ||
           (ready_ && readyAt_ > info.rangeStart);
  });
  if (generation_ != generation) return Status::Error("get source object error: read superseded");
  // Tested before failed_, so a part finished before the read broke off is still handed out.
  if (ready_ && readyAt_ == info.rangeStart) {
    if (ready_->Size() != info.contentLength) {
      return checkBodySize(ready_->Size(), info.contentLength);
    }
    ziv::Body part = std::move(*ready_);
    // A moved-from optional still holds a value, so without the reset the reader would go on
    // waiting for the slot to empty.
    ready_.reset();
    taken_ = info.rangeStart + info.contentLength;
    cv_.notify_all();
    return part;
  }
  if (!failed_.ok()) return Status::Errorf("get source object error: %s", failed_.message());
  if (!arrived) {
    return Status::Errorf("get source object error: no bytes of part %d for %d s",
                          info.partNumber, static_cast<int64_t>(stall_.count()));
  }
  return Status::Errorf("get source object error: bytes %d-%d are not where the read stands",
                        info.rangeStart, info.rangeEnd);
}

void KeptProbeBody::Keep(std::optional<ziv::Body> body) {
  std::lock_guard<std::mutex> lock(mu_);
  body_ = std::move(body);
}

// Only a whole read of exactly the kept size gets the body; a request of another size leaves it in
// place. The reset is needed because moving from an optional does not empty it.
std::optional<ziv::Body> KeptProbeBody::Take(const LumUploadInfo& info) {
  if (!info.uploadID.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  if (!body_ || body_->Size() != info.contentLength) return std::nullopt;
  std::optional<ziv::Body> out = std::move(body_);
  body_.reset();
  return out;
}

Result<std::unique_ptr<DataSource>> newDataSource(common::TaskInfo& task, uint32_t logID) {
  return newDataSource(task, logID, DefaultSourceEnv());
}

// Each factory returns a unique_ptr to its own adapter type; erase passes on its error or moves
// the adapter into a DataSource pointer owned by the caller.
Result<std::unique_ptr<DataSource>> newDataSource(common::TaskInfo& task, uint32_t logID,
                                                  const SourceEnv& env) {
  auto erase = [](auto built) -> Result<std::unique_ptr<DataSource>> {
    if (!built.ok()) return built.status();
    return std::unique_ptr<DataSource>(std::move(*built));
  };
  switch (task.SrcType) {
    case common::kSrcTypeS3:
      return erase(NewS3DataSource(task, logID, env));
    case common::kSrcTypeKS3:
      return erase(NewKs3DataSource(task, logID, env));
    case common::kSrcTypeLUM:
      return erase(NewLumDataSource(task, logID, env));
    case common::kSrcTypeHTTP:
      return erase(NewHTTPDataSource(task, logID, env));
    case common::kSrcTypeCOS:
      return erase(NewCosDataSource(task, logID, env));
    case common::kSrcTypeOSS:
      return erase(NewOssDataSource(task, logID, env));
    case common::kSrcTypeOBS:
      return erase(NewObsDataSource(task, logID, env));
    case common::kSrcTypeTOS:
      return erase(NewTosDataSource(task, logID, env));
    case common::kSrcTypeKodo:
      return erase(NewKodoDataSource(task, logID, env));
    case common::kSrcTypeFDS:
      return erase(NewFdsDataSource(task, logID, env));
    default:
      return Status::Errorf("taskType: %d not suppost", task.SrcType);
  }
}

// Four double quotes make five pieces. A text like ongoing-request="false", expiry-date="D" puts D
// in the fourth; ongoing-request="true" gives three and an empty text one, and both are refused.
Status checkThawed(std::string_view restore, std::string_view srcClass, const Clock& clock) {
  const Status refused = Status::Errorf(
      "source storage class: %s not allow download, it must be retrieved after thawing",
      srcClass);
  std::vector<std::string_view> pieces;
  size_t from = 0;
  while (true) {
    const size_t q = restore.find('"', from);
    if (q == std::string_view::npos) {
      pieces.push_back(restore.substr(from));
      break;
    }
    pieces.push_back(restore.substr(from, q - from));
    from = q + 1;
  }
  if (pieces.size() != 5) return refused;
  Result<int64_t> expiry = parseGMTToUnix(pieces[3]);
  // An expiry equal to the current second is already refused, as is a date that does not parse.
  if (!expiry.ok() || *expiry <= clock.NowUnix()) return refused;
  return Status::OK();
}

// Puts the header text, trimmed of surrounding space, into a DeclaredDigest and passes no CRC-64,
// so only the MD5 is compared here.
Status CheckWholeMD5(std::string_view declaredContentMD5, const ziv::Body& body) {
  sources::DeclaredDigest d;
  d.contentMD5 = std::string(TrimSpace(declaredContentMD5));
  return sources::CheckWholeDigest(d, body.ContentMD5(), std::nullopt);
}

Status CheckWholeMD5(const net::HeaderList& answer, const ziv::Body& body) {
  return CheckWholeMD5(answer.Get("Content-MD5"), body);
}

Status checkBodySize(int64_t bodySize, int64_t expected) {
  if (bodySize == expected) return Status::OK();
  return Status::Errorf("get body stream size: %d not match the actual content length: %d",
                        bodySize, expected);
}

// Both lengths must match: a body of 100 bytes with 100 expected still fails when the answer
// declared 120.
Status checkBodySize(int64_t bodySize, int64_t expected, int64_t declared) {
  if (bodySize == expected && declared == expected) return Status::OK();
  return Status::Errorf(
      "get body stream size: %d not match the actual content length: %d, or content_length: %d",
      bodySize, expected, declared);
}

}  // namespace tarn::mig_worker
