// Progress reporting of the master: the checkpoint pass that counts each
// job's finished transfer tasks in file order, and the update call whose
// answer moves a job to its next list slice or gives a fresh URL.
//
// Threads: TaskUpdateLoop runs on its own thread. The checkpoint pass holds
// the registry lock and, per job, the job's buffer lock; the call itself is
// made without any lock.
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "agent/task_generator.h"
#include "agent/util.h"
#include "net/http_client.h"
#include "utils/files.h"

namespace tarn::agent {

namespace {

using json = nlohmann::json;

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

void FailedBacklog::Configure(std::string spillPrefix, size_t perReport) {
  spillPrefix_ = std::move(spillPrefix);
  spillPath_ = spillPrefix_ + RandomLetters(10);
  perReport_ = std::max<size_t>(perReport, 1);
}

// How many objects the next report carries: all that are held when memory
// holds them all, else as many as leave one in memory, so the point before
// the first one left out is always known.
size_t FailedBacklog::carried() const {
  const size_t inMemory = mem_.size() == size_ ? mem_.size() : (mem_.empty() ? 0 : mem_.size() - 1);
  return std::min(perReport_, inMemory);
}

size_t FailedBacklog::ItemBytes(const FailedTaskItem& item) {
  // The texts and the members' names, numbers and punctuation around them.
  return item.ObjectName.size() + item.StorageClass.size() + item.ErrInfo.size() + 96;
}

size_t FailedBacklog::Fit(size_t maxObjects, size_t maxBytes) const {
  const size_t most = std::min(carried(), maxObjects);
  size_t n = 0, bytes = 0;
  while (n < most) {
    bytes += ItemBytes(mem_[n].item);
    if (bytes > maxBytes) break;
    ++n;
  }
  return n;
}

std::vector<FailedTaskItem> FailedBacklog::Next(size_t n) const {
  std::vector<FailedTaskItem> out;
  n = std::min(n, carried());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(mem_[i].item);
  return out;
}

std::optional<ReportPoint> FailedBacklog::StopPoint(size_t n) const {
  n = std::min(n, carried());
  if (n == size_) return std::nullopt;
  return mem_[n].before;
}

Status FailedBacklog::append(const Entry& e) {
  // Texts are escaped so that any bytes of a name come back unchanged.
  const json j = {{"objectName", QueryEscape(e.item.ObjectName)}, {"size", e.item.Size},
                  {"storageClass", QueryEscape(e.item.StorageClass)},
                  {"errInfo", QueryEscape(e.item.ErrInfo)}, {"finished", e.before.FinishedCount},
                  {"failed", e.before.FailedCount}, {"bytes", e.before.ObjectBytes},
                  {"offset", e.before.Offset}, {"done", e.before.DispatchDone}};
  const std::string line = j.dump() + "\n";
  std::unique_ptr<FILE, FileCloser> f(fopen(spillPath_.c_str(), "ae"));
  if (!f) return Status::Errorf("open %s: %s", spillPath_, ErrnoText(errno));
  // A record cut short by a failed write is never read: only the records
  // counted in spilled_ are, and later ones stay in memory until the file is
  // drained and removed.
  if (fwrite(line.data(), 1, line.size(), f.get()) != line.size() || fflush(f.get()) != 0) {
    return Status::Errorf("write %s: %s", spillPath_, ErrnoText(errno));
  }
  fileEnd_ += static_cast<int64_t>(line.size());
  return Status::OK();
}

Status FailedBacklog::compact() {
  const std::string next = spillPrefix_ + RandomLetters(10);
  std::unique_ptr<FILE, FileCloser> in(fopen(spillPath_.c_str(), "re"));
  if (!in) return Status::Errorf("open %s: %s", spillPath_, ErrnoText(errno));
  if (fseeko(in.get(), static_cast<off_t>(readPos_), SEEK_SET) != 0) {
    return Status::Errorf("seek %s: %s", spillPath_, ErrnoText(errno));
  }
  // Created new: never a file of another backlog.
  std::unique_ptr<FILE, FileCloser> out(fopen(next.c_str(), "wxe"));
  if (!out) return Status::Errorf("open %s: %s", next, ErrnoText(errno));
  auto fail = [&](const char* what, const std::string& path) {
    const Status s = Status::Errorf("%s %s: %s", what, path, ErrnoText(errno));
    out.reset();
    ::unlink(next.c_str());
    return s;
  };
  // Only the whole records: bytes of a write cut short stay behind.
  int64_t left = fileEnd_ - readPos_;
  char buf[64 * 1024];
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, sizeof buf));
    const size_t got = fread(buf, 1, want, in.get());
    if (got != want) {
      if (feof(in.get()) != 0) errno = ENODATA;
      return fail("read", spillPath_);
    }
    if (fwrite(buf, 1, got, out.get()) != got) return fail("write", next);
    left -= static_cast<int64_t>(got);
  }
  if (fflush(out.get()) != 0) return fail("write", next);
  in.reset();
  ::unlink(spillPath_.c_str());
  spillPath_ = next;
  fileEnd_ -= readPos_;
  readPos_ = 0;
  return Status::OK();
}

Status FailedBacklog::Push(FailedTaskItem item, const ReportPoint& before) {
  Entry e{std::move(item), before};
  ++size_;
  if (spilled_ == 0 && tail_.empty() && mem_.size() < perReport_ + 1) {
    mem_.push_back(std::move(e));
    return Status::OK();
  }
  if (tail_.empty() && !spillPath_.empty()) {
    Status s = append(e);
    if (s.ok()) {
      ++spilled_;
      return s;
    }
    tail_.push_back(std::move(e));
    return s;
  }
  tail_.push_back(std::move(e));
  return Status::OK();
}

Status FailedBacklog::Refill() {
  const size_t cap = perReport_ + 1;
  Status status;
  if (mem_.size() < cap && spilled_ > 0) {
    // What the file held is lost when it is gone or cut short (removed or
    // truncated by hand): it is dropped, so the job's report can move on.
    auto lose = [&](const std::string& why) {
      const int64_t lost = spilled_;
      size_ -= static_cast<size_t>(spilled_);
      spilled_ = 0;
      readPos_ = 0;
      fileEnd_ = 0;
      return Status::Errorf("%d failed objects waiting in %s are lost: %s", lost, spillPath_, why);
    };
    std::unique_ptr<FILE, FileCloser> f(fopen(spillPath_.c_str(), "re"));
    if (!f) {
      if (errno == ENOENT) return lose("the file is gone");
      return Status::Errorf("open %s: %s", spillPath_, ErrnoText(errno));
    }
    if (fseeko(f.get(), static_cast<off_t>(readPos_), SEEK_SET) != 0) {
      return Status::Errorf("seek %s: %s", spillPath_, ErrnoText(errno));
    }
    char* raw = nullptr;
    size_t rawCap = 0;
    std::unique_ptr<char, decltype(&free)> holder(nullptr, &free);
    while (mem_.size() < cap && spilled_ > 0) {
      const ssize_t n = getline(&raw, &rawCap, f.get());
      holder.release();
      holder.reset(raw);
      if (n <= 0) {
        // Only the end of the file means records are missing; a failed read
        // (or allocation) leaves them for the next try.
        if (feof(f.get()) != 0) {
          status = lose("the file ends early");
          break;
        }
        status = Status::Errorf("read %s: %s", spillPath_, ErrnoText(errno));
        break;
      }
      const json j = json::parse(std::string_view(raw, static_cast<size_t>(n)), nullptr, false);
      readPos_ += n;
      --spilled_;
      Entry e;
      bool read = j.is_object();
      if (read) {
        try {
          auto text = [&](const char* key) {
            auto v = QueryUnescape(j.value(key, std::string()));
            return v.ok() ? v.value() : std::string();
          };
          e.item.ObjectName = text("objectName");
          e.item.Size = j.value("size", int64_t{0});
          e.item.StorageClass = text("storageClass");
          e.item.ErrInfo = text("errInfo");
          e.before.FinishedCount = j.value("finished", int64_t{0});
          e.before.FailedCount = j.value("failed", int64_t{0});
          e.before.ObjectBytes = j.value("bytes", int64_t{0});
          e.before.Offset = j.value("offset", int64_t{0});
          e.before.DispatchDone = j.value("done", false);
        } catch (const json::exception&) {
          read = false;
        }
      }
      if (!read) {
        // A record damaged in the file: it is gone, and the report keeps to
        // what it can name.
        --size_;
        status = Status::Errorf("read %s: a damaged record", spillPath_);
        continue;
      }
      mem_.push_back(std::move(e));
    }
    if (spilled_ == 0) {
      ::unlink(spillPath_.c_str());
      readPos_ = 0;
      fileEnd_ = 0;
    } else if (readPos_ >= compactBytes_ && readPos_ >= fileEnd_ - readPos_) {
      f.reset();
      // A failed move leaves the file as it is, to be tried again.
      if (Status s = compact(); !s.ok() && status.ok()) status = s;
    }
  }
  while (mem_.size() < cap && spilled_ == 0 && !tail_.empty()) {
    mem_.push_back(std::move(tail_.front()));
    tail_.pop_front();
  }
  return status;
}

Status FailedBacklog::Accept(size_t n) {
  n = std::min(n, mem_.size());
  for (size_t i = 0; i < n; ++i) mem_.pop_front();
  size_ -= n;
  return Refill();
}

void FailedBacklog::Discard() {
  mem_.clear();
  tail_.clear();
  size_ = 0;
  spilled_ = 0;
  readPos_ = 0;
  fileEnd_ = 0;
  if (!spillPath_.empty()) ::unlink(spillPath_.c_str());
}

void AgentGenerator::TaskUpdateLoop() {
  while (!stop_.load()) {
    const auto begin = clock_.MonoNow();
    auto list = updateDispatchCheckPoint();
    if (!list.empty()) {
      if (Status s = taskUpdate(list); !s.ok()) log_.Warning("query server update task err: %s", s);
    }
    const double secs = std::chrono::duration<double>(clock_.MonoNow() - begin).count();
    log_.Info("end of a round of update tasks in %f seconds", secs);
    sleep(kUpdatePause);
  }
}

std::vector<UpdateTaskReqItem> AgentGenerator::updateDispatchCheckPoint() {
  std::vector<UpdateTaskReqItem> list;
  std::lock_guard<std::mutex> l(mutex_);
  // What this call may still carry of failed objects, across jobs.
  size_t objectsLeft = budgetObjects_;
  size_t bytesLeft = budgetBytes_;
  reporters_.clear();
  for (auto& [id, tp] : dispatchMap_) {
    auto& task = *tp;
    auto& cp = task.DispcheckPoint;
    auto& pc = cp.DispatchProcessedCount;
    auto& snap = task.SnapShotCheckPoint;
    auto& unsent = task.UnsentFailed;
    auto point = [&] {
      return ReportPoint{pc.TotalFinishedCount, pc.TotalFailCount, pc.TotalObjectBytes, snap.DispatchOffset,
                         snap.DispatchDone};
    };
    UpdateTaskReqItem item;
    item.Name = task.Name;
    item.TaskID = task.TaskID;
    if (Status s = unsent.Refill(); !s.ok()) log_.Error("[task:%s] read failed objects back: %s", task.TaskID, s);
    {
      std::lock_guard<std::mutex> bl(task.TaskBuffer.Mu);
      auto& done = task.TaskBuffer.HasDoneTask;
      while (!done.empty()) {
        const common::TransferTaskPtr& t = done.front();
        // Only a finished task carries its final outcome; later ones wait so
        // the counted part is always a prefix of the file.
        auto outcome = t->FinishedOutcome();
        if (!outcome) break;
        if (outcome->Succeeded()) {
          log_.Debug("[task:%s] %s migration success", task.TaskID, t->SrcObjectName);
          pc.TotalFinishedCount += 1;
        } else {
          const ReportPoint before = point();
          pc.TotalFailCount += 1;
          log_.Debug("[task:%s] %s migration failed: %s", task.TaskID, t->SrcObjectName, outcome->ErrorInfo);
          Status s = unsent.Push(
              FailedTaskItem{t->SrcObjectName, outcome->ObjectSize, t->SrcStorageClass, outcome->ErrorInfo}, before);
          if (!s.ok()) log_.Error("[task:%s] keep failed object %s: %s", task.TaskID, t->SrcObjectName, s);
        }
        pc.TotalObjectBytes += outcome->ObjectSize;
        // Counts carried over from the control plane may already be past the
        // total; the job is done from the moment they reach it.
        if (pc.TotalObjectCount > 0 && pc.TotalFinishedCount + pc.TotalFailCount >= pc.TotalObjectCount) {
          cp.DispatchDone = true;
          snap.DispatchDone = true;
        }
        snap.DispatchOffset = t->Offset;
        done.pop_front();
      }
    }
    log_.Trace("[task:%s] dispatch checkpoint update success", task.TaskID);
    // The report carries the oldest failed objects not yet accepted; when it
    // cannot carry them all it stops at the point before the first one left
    // out, so the position the control plane keeps never passes an object
    // whose failure it has not been told.
    size_t carry = unsent.Fit(objectsLeft, bytesLeft);
    // One object always goes with a call that carries nothing yet, however
    // large, so a job is never held for good.
    if (carry == 0 && objectsLeft == budgetObjects_ && bytesLeft == budgetBytes_) carry = unsent.Fit(1, SIZE_MAX);
    item.FailedTasks = unsent.Next(carry);
    for (const auto& f : item.FailedTasks) {
      objectsLeft -= std::min<size_t>(objectsLeft, 1);
      bytesLeft -= std::min(bytesLeft, FailedBacklog::ItemBytes(f));
    }
    task.FailedInFlight = item.FailedTasks.size();
    task.UnsentFailedCount = unsent.size();
    reporters_[task.TaskID] = tp;
    const std::optional<ReportPoint> stop = unsent.StopPoint(carry);
    const ReportPoint at = stop ? *stop : point();
    item.FinishedCount = at.FinishedCount;
    item.FailedCount = at.FailedCount;
    item.TotalBytes = at.ObjectBytes;
    item.Offset = at.Offset;
    item.DispatchDone = at.DispatchDone;
    item.SliceDispatchDone = !stop && cp.CurrentSliceDispatchDone.load();
    item.NeedUpdateListUrl = !task.IsListFileURLValid.load() || item.SliceDispatchDone;
    list.push_back(std::move(item));
    log_.Trace("[task:%s] update task info [TotalObjectCount: %d, TotalFinishedCount: %d, TotalFailCount: %d, "
               "Offset: %d, CurrentSliceDispatchDone: %t, CurrentSliceReadDone: %t, DispatchDone: %t]",
               task.TaskID, pc.TotalObjectCount, pc.TotalFinishedCount, pc.TotalFailCount, cp.Offset.load(),
               cp.CurrentSliceDispatchDone.load(), cp.CurrentSliceReadDone.load(), cp.DispatchDone.load());
  }
  publishViews();
  return list;
}

Status AgentGenerator::taskUpdate(const std::vector<UpdateTaskReqItem>& list) {
  AgentUpdateReqConfig body;
  body.TaskUpdateInfo = list;
  body.AgentToken = agentToken();
  auto res = agentClient_->agentUpdataTask(body);
  if (!res.ok()) {
    log_.Error("query server update task info err: %s", res.status());
    return res.status();
  }
  if (res->StatusCode != common::AGENT_STATUS_OK) {
    return Status::Errorf("query server update ret status code is: %s, message: %s",
                          AgentStatusName(res->StatusCode), res->Message);
  }
  std::lock_guard<std::mutex> l(mutex_);
  // The record that sent a job's report, when it is still the registry's:
  // answers are matched to it, never to a record made again (the job
  // dropped and listed again) while the call was in flight, whose slice and
  // offset the answer does not describe.
  auto sender = [&](const std::string& id) -> MigrationTaskInfoPtr {
    auto found = dispatchMap_.find(id);
    if (found == dispatchMap_.end()) return nullptr;
    auto rep = reporters_.find(id);
    if (rep == reporters_.end() || rep->second.lock() != found->second) return nullptr;
    return found->second;
  };
  // The control plane took the report: what it carried is off the backlog.
  // A record made again since the report was built carries nothing yet.
  std::map<std::string, bool> reportedSliceDone;
  for (const auto& item : list) {
    reportedSliceDone[item.TaskID] = item.SliceDispatchDone;
    MigrationTaskInfoPtr tp = sender(item.TaskID);
    if (!tp) continue;
    auto& task = *tp;
    if (Status s = task.UnsentFailed.Accept(task.FailedInFlight); !s.ok()) {
      log_.Error("[task:%s] read failed objects back: %s", task.TaskID, s);
    }
    task.FailedInFlight = 0;
    task.UnsentFailedCount = task.UnsentFailed.size();
  }
  for (const auto& r : res->Result) {
    MigrationTaskInfoPtr tp = sender(r.TaskID);
    if (!tp) continue;
    auto& task = *tp;
    auto& cp = task.DispcheckPoint;
    if (r.NextUrlValid) {
      // The control plane names the file; keep only its last path element so
      // it lands directly inside the data directory, or make a name when
      // nothing usable is left.
      std::optional<std::string> name = SafeFileName(r.NextSliceFileName);
      const std::string newName = name ? *name : makeLocalFileName(task, r.NextSliceFileUrl);
      // The slice moves on only when this report said it was done: a slice
      // held back for failed objects not yet carried is not done yet.
      auto said = reportedSliceDone.find(r.TaskID);
      const bool next = cp.CurrentSliceDispatchDone.load() && said != reportedSliceDone.end() && said->second;
      // Under the buffer lock, so the list reader sees the old file or the
      // new one with its own offset, never a mix.
      std::lock_guard<std::mutex> bl(task.TaskBuffer.Mu);
      const std::string oldName = task.LocalTaskFileName();
      task.SetSlice(newName, r.NextSliceFileUrl);
      if (next) {
        cp.CurrentSliceReadDone = false;
        cp.Offset = 0;
        task.SnapShotCheckPoint.DispatchOffset = 0;
        cp.CurrentSliceDispatchDone = false;
      }
      task.IsListFileURLValid = true;
      // A copy of the slice under the old name would never be read or
      // removed again.
      if (oldName != newName) {
        const std::string oldPath = localFilePath(task.TaskID, oldName);
        if (StatPath(oldPath).state == PathState::kExists) ::unlink(oldPath.c_str());
      }
      log_.Trace("[task:%s] update next slice url: %s, local file name: %s", task.TaskID,
                 net::RedactURL(r.NextSliceFileUrl), newName);
    }
    cp.DispatchDone = r.DispatchDone;
  }
  publishViews();
  return Status::OK();
}

}  // namespace tarn::agent
