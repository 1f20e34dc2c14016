// Object-list files of the master: reading a downloaded slice from the saved
// offset, turning each line into a transfer task in the job's buffer, and
// handing the buffer to the task manager.
//
// Threads: run by dispatch consumers, one job per consumer per round; each
// function holds the job's buffer lock for its whole run.
#include <stdio.h>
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

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

struct FreeDeleter {
  void operator()(char* p) const { free(p); }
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
  std::unique_ptr<FILE, FileCloser> f(fopen(path.c_str(), "rbe"));
  if (!f) {
    log_.Warning("[task:%s] open local file %s error: %s", task.TaskID, path,
                 Sprintf("open %s: %s", path, ErrnoText(errno)));
    return;
  }
  static constexpr size_t kReadBuffer = 4096;
  setvbuf(f.get(), nullptr, _IOFBF, kReadBuffer);
  int64_t offset = cp.Offset.load();
  int count = 0;
  if (fseeko(f.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
    log_.Error("[task:%s] read local file %s error: %s", task.TaskID, path,
               Sprintf("seek %s: %s", path, ErrnoText(errno)));
    log_.Info("[task:%s] generate %d tasks to local buffer", task.TaskID, count);
    return;
  }
  char* raw = nullptr;
  size_t cap = 0;
  std::unique_ptr<char, FreeDeleter> holder;
  while (!stop_.load()) {
    errno = 0;
    const ssize_t n = getline(&raw, &cap, f.get());
    holder.release();
    holder.reset(raw);
    if (n < 0) {
      if (ferror(f.get())) {
        log_.Error("[task:%s] read local file %s error: %s", task.TaskID, path,
                   Sprintf("read %s: %s", path, ErrnoText(errno)));
        break;
      }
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
    const std::optional<ListLine> entry = ParseListLine(std::string_view(raw, static_cast<size_t>(n)));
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

  if (!task.TransferTemplate) task.TransferTemplate = transferTemplate(task);
  auto t = std::make_shared<common::TransferTask>(*task.TransferTemplate);
  if (task.SrcDataProvider == "HTTP") t->SrcObjectURL = objectName;
  t->ErrTask = errTask;
  t->SrcObjectName = name;
  t->DstObjectName = t->SrcObjectName;  // one text for both
  if (task.LastStorageClass != storageClass) task.LastStorageClass = storageClass;
  t->SrcStorageClass = task.LastStorageClass;
  t->ObjectSize = objectSize;
  t->TaskCreatetime = clock_.NowUnix();
  t->TaskExpiretime = cfg_.Agent.TaskExpireTime;
  t->MaxRetryTime = cfg_.Agent.DispatchMaxRetryTimes;
  t->Offset = offset;
  t->GenTransferID();
  return task.TaskBuffer.Add(std::move(t));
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
