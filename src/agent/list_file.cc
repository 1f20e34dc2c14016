// Object-list files of the master: reading a downloaded slice from the saved
// offset, turning each line into a transfer task in the job's buffer, and
// handing the buffer to the task manager.
//
// Threads: run by dispatch consumers, one job per consumer per round; each
// function holds the job's buffer lock for its whole run.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "agent/task_generator.h"
#include "agent/util.h"
#include "common/errors.h"
#include "net/http_client.h"
#include "utils/files.h"
#include "utils/strings.h"

namespace tarn::agent {

namespace {

// Reads a list file line by line from a byte offset through one buffer of
// fixed size, so no line, however long, makes it allocate. A line longer
// than maxLine bytes (its line feed not counted) is skipped to its end and
// reported as such; the end of the file is only ever what read(2) says it
// is, a failed read is an error.
class LineReader {
 public:
  enum class Got { kLine, kTooLong, kEnd, kError };
  // How much of an over-long line is kept to name it.
  static constexpr size_t kHead = 1024;

  LineReader(int fd, size_t maxLine)
      : fd_(fd), maxLine_(maxLine), cap_(2 * maxLine + 2), buf_(new char[cap_]) {}
  ~LineReader() { ::close(fd_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // kLine: *line is the raw line (with its line feed, when it has one).
  // kTooLong: *line is its first bytes, *length its raw length. kError:
  // error() tells why.
  Got Next(std::string_view* line, int64_t* length) {
    for (;;) {
      const size_t have = end_ - begin_;
      if (const void* nl = memchr(buf_.get() + begin_, '\n', have); nl != nullptr) {
        const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - (buf_.get() + begin_)) + 1;
        *length = static_cast<int64_t>(n);
        if (n - 1 > maxLine_) {
          head_.assign(buf_.get() + begin_, std::min(kHead, n));
          *line = head_;
          begin_ += n;
          return Got::kTooLong;
        }
        *line = std::string_view(buf_.get() + begin_, n);
        begin_ += n;
        return Got::kLine;
      }
      if (have > maxLine_) return skipLong(line, length);
      if (eof_) {
        if (have == 0) return Got::kEnd;
        *line = std::string_view(buf_.get() + begin_, have);
        *length = static_cast<int64_t>(have);
        begin_ = end_;
        return Got::kLine;
      }
      if (!fill()) return Got::kError;
    }
  }
  int error() const { return err_; }

 private:
  // Moves what is unread to the front and reads more; false on a read error.
  bool fill() {
    if (begin_ > 0) {
      memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.get() + end_, cap_ - end_);
      if (n > 0) {
        end_ += static_cast<size_t>(n);
        return true;
      }
      if (n == 0) {
        eof_ = true;
        return true;
      }
      if (errno == EINTR) continue;
      err_ = errno;
      return false;
    }
  }

  Got skipLong(std::string_view* line, int64_t* length) {
    head_.assign(buf_.get() + begin_, std::min(kHead, end_ - begin_));
    int64_t total = 0;
    for (;;) {
      const size_t have = end_ - begin_;
      if (const void* nl = memchr(buf_.get() + begin_, '\n', have); nl != nullptr) {
        const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - (buf_.get() + begin_)) + 1;
        total += static_cast<int64_t>(n);
        begin_ += n;
        break;
      }
      total += static_cast<int64_t>(have);
      begin_ = end_ = 0;
      if (eof_) break;
      if (!fill()) return Got::kError;
    }
    *line = head_;
    *length = total;
    return Got::kTooLong;
  }

  const int fd_;
  const size_t maxLine_;
  const size_t cap_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
  int err_ = 0;
  std::string head_;
};

}  // namespace

std::optional<ListLine> ParseListLine(std::string_view raw) {
  const std::string_view line = TrimSpace(raw);
  if (line.empty()) return std::nullopt;
  // Fields are separated by single blanks; the first three count.
  std::string_view fields[3];
  size_t start = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (start > line.size()) return std::nullopt;
    const size_t sp = line.find(' ', start);
    fields[i] = line.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    start = sp == std::string_view::npos ? line.size() + 1 : sp + 1;
  }
  int64_t size = ParseInt64(fields[2]).value_or(0);
  if (size < 0) size = 0;
  return ListLine{fields[0], fields[1], size};
}

Result<std::string> URLObjectSegment(std::string_view url) {
  Result<std::string> path = URLDecodedPath(url);
  if (!path.ok()) {
    // The parser quotes the URL; the text shows it without its query.
    std::string err = path.status().message();
    const std::string quoted = Sprintf("%q", url);
    if (const size_t at = err.find(quoted); at != std::string::npos) {
      err.replace(at, quoted.size(), Sprintf("%q", net::RedactURL(url)));
    }
    return Status::Errorf("parse url fail, err:%s", err);
  }
  const std::string& p = path.value();
  const size_t slash = p.rfind('/');
  std::string part = slash == std::string::npos ? p : p.substr(slash + 1);
  if (part.empty()) return Status::Error("wrong url path");
  return part;
}

void AgentGenerator::generateTaskTolocalBuffer(MigrationTaskInfo& task) {
  std::lock_guard<std::mutex> l(task.TaskBuffer.Mu);
  auto& cp = task.DispcheckPoint;
  log_.Trace("[task:%s] generate task from local object list, and send to local buffer, read offset: %d",
             task.TaskID, cp.Offset.load());
  const std::string path = LocalFilePath(task);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log_.Warning("[task:%s] open local file %s error: %s", task.TaskID, path,
                 Sprintf("open %s: %s", path, ErrnoText(errno)));
    return;
  }
  LineReader reader(fd, kMaxListLine);
  int64_t offset = cp.Offset.load();
  int count = 0;
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    log_.Error("[task:%s] read local file %s error: %s", task.TaskID, path,
               Sprintf("seek %s: %s", path, ErrnoText(errno)));
    log_.Info("[task:%s] generate %d tasks to local buffer", task.TaskID, count);
    return;
  }
  while (!stop_.load()) {
    // Behind a transfer task that does not finish, the ones after it wait
    // to be counted; reading pauses while too many wait (or too many failed
    // objects wait to be reported) and goes on as they drain.
    if (uncountedFull(task)) {
      log_.Info("[task:%s] %d transfer tasks wait to be counted and %d failed objects to be reported, "
                "reading paused at offset %d",
                task.TaskID, task.TaskBuffer.HasDoneTask.size(), task.UnsentFailedCount.load(), offset);
      break;
    }
    std::string_view raw;
    int64_t n = 0;
    const LineReader::Got got = reader.Next(&raw, &n);
    if (got == LineReader::Got::kError) {
      log_.Error("[task:%s] read local file %s error: %s", task.TaskID, path,
                 Sprintf("read %s: %s", path, ErrnoText(reader.error())));
      break;
    }
    if (got == LineReader::Got::kEnd) {
      log_.Info("[task:%s] local object list file read EOF", task.TaskID);
      cp.CurrentSliceReadDone = true;
      if (::unlink(path.c_str()) != 0) {
        log_.Warning("[task:%s] remove local file %s err: %s", task.TaskID, path,
                     Sprintf("remove %s: %s", path, ErrnoText(errno)));
      } else {
        log_.Trace("[task:%s] remove local file %s success", task.TaskID, path);
      }
      break;
    }
    // A last line without a line feed is read like any other: list files
    // only appear once completely downloaded, so it is a whole line.
    const int64_t next = offset + n;
    if (got == LineReader::Got::kTooLong) {
      addOverlongLine(task, raw, n, next);
      offset = next;
      cp.Offset = offset;
      continue;
    }
    const std::optional<ListLine> entry = ParseListLine(raw);
    if (!entry) {  // blank, or fewer than three fields
      offset = next;
      continue;
    }
    const std::string name(entry->name);
    if (Status s = processObjectTransfer(name, std::string(entry->storageClass), entry->size, next, task);
        !s.ok()) {
      log_.Warning("[task:%s] add task to local buffer err: %s", task.TaskID, s);
      break;
    }
    // A URL list may name presigned objects: their query stays out of the log.
    log_.Debug("[task:%s] read %s from local file with offset %d", task.TaskID,
               task.SrcDataProvider == "HTTP" ? net::RedactURL(name) : name, next);
    offset = next;
    cp.Offset = offset;
    ++count;
  }
  // Skipped lines at the end of what was read move the position too, so they
  // are not read again.
  if (offset > cp.Offset.load() && !stop_.load()) cp.Offset = offset;
  log_.Info("[task:%s] generate %d tasks to local buffer", task.TaskID, count);
}

bool AgentGenerator::uncountedFull(const MigrationTaskInfo& task) const {
  return static_cast<int64_t>(task.TaskBuffer.HasDoneTask.size()) >= maxUncounted_ ||
         static_cast<int64_t>(task.UnsentFailedCount.load()) >= maxUncounted_;
}

void AgentGenerator::addOverlongLine(MigrationTaskInfo& task, std::string_view head, int64_t length,
                                     int64_t offset) {
  // The object is named by as much of its first field as was kept.
  std::string_view field = head.substr(0, head.find(' '));
  std::string name(field);
  if (task.SrcDataProvider != "HTTP") {
    if (auto dec = QueryUnescape(name); dec.ok()) name = dec.value();
  } else {
    name = net::RedactURL(name);
  }
  const std::string why =
      Sprintf("the object list line is %d bytes long, more than the %d bytes a line may have", length,
              static_cast<int64_t>(kMaxListLine));
  log_.Warning("[task:%s] %s at offset %d", task.TaskID, why, offset);
  auto t = newTransferTask(task, std::move(name), offset);
  t->ErrTask = true;
  // Never handed to a worker: it is finished as failed at once and counted
  // in its place in file order.
  t->CurRetryTime = std::max(t->MaxRetryTime, 1);
  if (t->MaxRetryTime < 1) t->MaxRetryTime = 1;
  t->ErrorInfo = why;
  t->finish();
  task.TaskBuffer.HasDoneTask.push_back(std::move(t));
}

Status AgentGenerator::processObjectTransfer(const std::string& objectName, const std::string& storageClass,
                                             int64_t objectSize, int64_t offset, MigrationTaskInfo& task) {
  std::string name;
  bool errTask = false;
  if (task.SrcDataProvider == "HTTP") {
    log_.Info("[taskId:%s] this is an url file list task", task.TaskID);
    Result<std::string> part = URLObjectSegment(objectName);
    if (!part.ok()) {
      log_.Warning("[taskid: %s] %s", task.TaskID, part.status().message());
      errTask = true;
    } else if (auto dec = QueryUnescape(part.value()); dec.ok()) {
      name = dec.value();
    } else {
      log_.Warning("[taskId:%s] Unescape srcObjectName err:%s", task.TaskID, dec.status());
      name = part.value();
    }
  } else {
    auto dec = QueryUnescape(objectName);
    name = dec.ok() ? dec.value() : objectName;
  }

  auto t = newTransferTask(task, std::move(name), offset);
  if (task.SrcDataProvider == "HTTP") t->SrcObjectURL = objectName;
  t->ErrTask = errTask;
  if (task.LastStorageClass != storageClass) task.LastStorageClass = storageClass;
  t->SrcStorageClass = task.LastStorageClass;
  t->ObjectSize = objectSize;
  return task.TaskBuffer.Add(std::move(t));
}

common::TransferTaskPtr AgentGenerator::newTransferTask(MigrationTaskInfo& task, std::string name,
                                                        int64_t offset) {
  if (!task.TransferTemplate) task.TransferTemplate = transferTemplate(task);
  auto t = std::make_shared<common::TransferTask>(*task.TransferTemplate);
  t->SrcObjectName = std::move(name);
  t->DstObjectName = t->SrcObjectName;  // one text for both
  t->TaskCreatetime = clock_.NowUnix();
  t->TaskExpiretime = cfg_.Agent.TaskExpireTime;
  t->MaxRetryTime = cfg_.Agent.DispatchMaxRetryTimes;
  t->Offset = offset;
  t->GenTransferID();
  return t;
}

std::shared_ptr<const common::TransferTask> AgentGenerator::transferTemplate(const MigrationTaskInfo& task) const {
  auto t = std::make_shared<common::TransferTask>();
  t->SrcType = common::CloudTypeOf(task.SrcDataProvider);
  t->SrcAkEncrypt = task.SrcAkEncrypt;
  t->SrcSkEncrypt = task.SrcSkEncrypt;
  t->SrcEndpoint = task.SrcEndpoint;
  t->SrcBucketName = task.SrcBucket;
  t->SrcRegion = task.SrcRegion;
  t->DstAkEncrypt = task.DstAkEncrypt;
  t->DstSkEncrypt = task.DstSkEncrypt;
  t->DstEndpoint = task.DstEndpoint;
  t->DstBucketName = task.DstBucket;
  t->DstRegion = task.DstRegion;
  t->DstACL = task.DstACL;
  t->DstStorageClass = task.DstStorageClass;
  t->DstBucketStorageClass = task.DstBucketStorageClass;
  t->DstPrefix = task.DstPrefix;
  t->EncryptionType = common::kEncryptionRSA;
  t->MigTaskInfoID = task.TaskID;
  t->Strategy = task.Strategy;
  return t;
}

common::MigrationErrorCodeType AgentGenerator::sendTaskTotaskManager(MigrationTaskInfo& task) {
  std::lock_guard<std::mutex> l(task.TaskBuffer.Mu);
  int count = 0;
  while (!stop_.load()) {
    log_.Debug("[task:%s] start to send migTask to taskManager", task.TaskID);
    auto next = task.TaskBuffer.Next();
    if (!next.ok()) {
      log_.Warning("[task:%s] get local task buffer front error: %s", task.TaskID, next.status());
      break;
    }
    const common::TransferTaskPtr& t = next.value();
    const common::CodeResult r = taskManager_.AddTask(t);
    if (r.code == common::CODE_TASK_POOL_FULL || r.code == common::CODE_TASK_QUOTA_REACHED) {
      log_.Warning("[task:%s] add to task manger failed due to flow control, ret: %s, err: %s", task.TaskID,
                   common::NameOf(common::StatusCodeMap, r.code), r.message);
      sleep(kFlowControlPause);
      log_.Info("[task:%s] actual send %d tasks to taskManager", task.TaskID, count);
      return r.code;
    }
    log_.Debug("[task:%s] %s add to task manager success", task.TaskID, t->SrcObjectName);
    task.TaskBuffer.LocalTaskBuffer.pop_front();
    ++count;
  }
  log_.Info("[task:%s] actual send %d tasks to taskManager", task.TaskID, count);
  return common::CODE_OK;
}

}  // namespace tarn::agent
