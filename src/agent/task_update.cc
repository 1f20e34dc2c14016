// Progress reporting of the master: the checkpoint pass that counts each
// job's finished transfer tasks in file order, and the update call whose
// answer moves a job to its next list slice or gives a fresh URL.
//
// Threads: TaskUpdateLoop runs on its own thread. The checkpoint pass holds
// the registry lock and, per job, the job's buffer lock; the call itself is
// made without any lock.
#include <unistd.h>

#include <cerrno>

#include "agent/task_generator.h"
#include "agent/util.h"
#include "utils/files.h"

namespace tarn::agent {

void AgentGenerator::TaskUpdateLoop() {
  while (!stop_.load()) {
    const auto begin = clock_.Now();
    auto list = updateDispatchCheckPoint();
    if (!list.empty()) {
      if (Status s = taskUpdate(list); !s.ok()) log_.Warning("query server update task err: %s", s);
    }
    const double secs = std::chrono::duration<double>(clock_.Now() - begin).count();
    log_.Info("end of a round of update tasks in %f seconds", secs);
    sleep(kUpdatePause);
  }
}

std::vector<UpdateTaskReqItem> AgentGenerator::updateDispatchCheckPoint() {
  std::vector<UpdateTaskReqItem> list;
  std::lock_guard<std::mutex> l(mutex_);
  for (auto& [id, tp] : dispatchMap_) {
    auto& task = *tp;
    auto& cp = task.DispcheckPoint;
    auto& pc = cp.DispatchProcessedCount;
    auto& snap = task.SnapShotCheckPoint;
    UpdateTaskReqItem item;
    item.Name = task.Name;
    item.TaskID = task.TaskID;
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
          pc.TotalFailCount += 1;
          log_.Debug("[task:%s] %s migration failed: %s", task.TaskID, t->SrcObjectName, outcome->ErrorInfo);
          item.FailedTasks.push_back(
              FailedTaskItem{t->SrcObjectName, outcome->ObjectSize, t->SrcStorageClass, outcome->ErrorInfo});
        }
        pc.TotalObjectBytes += outcome->ObjectSize;
        if (pc.TotalFinishedCount + pc.TotalFailCount == pc.TotalObjectCount) {
          cp.DispatchDone = true;
          snap.DispatchDone = true;
        }
        snap.DispatchOffset = t->Offset;
        done.pop_front();
      }
    }
    log_.Trace("[task:%s] dispatch checkpoint update success", task.TaskID);
    item.FinishedCount = pc.TotalFinishedCount;
    item.FailedCount = pc.TotalFailCount;
    item.TotalBytes = pc.TotalObjectBytes;
    item.Offset = snap.DispatchOffset;
    item.SliceDispatchDone = cp.CurrentSliceDispatchDone.load();
    item.DispatchDone = snap.DispatchDone;
    item.NeedUpdateListUrl = !task.IsListFileURLValid.load() || cp.CurrentSliceDispatchDone.load();
    list.push_back(std::move(item));
    log_.Trace("[task:%s] update task info [TotalObjectCount: %d, TotalFinishedCount: %d, TotalFailCount: %d, "
               "Offset: %d, CurrentSliceDispatchDone: %t, CurrentSliceReadDone: %t, DispatchDone: %t]",
               task.TaskID, pc.TotalObjectCount, pc.TotalFinishedCount, pc.TotalFailCount, cp.Offset.load(),
               cp.CurrentSliceDispatchDone.load(), cp.CurrentSliceReadDone.load(), cp.DispatchDone.load());
  }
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
  for (const auto& r : res->Result) {
    auto found = dispatchMap_.find(r.TaskID);
    if (found == dispatchMap_.end()) continue;
    auto& task = *found->second;
    auto& cp = task.DispcheckPoint;
    if (r.NextUrlValid) {
      // The control plane names the file; keep only its last path element so
      // it lands directly inside the data directory, or make a name when
      // nothing usable is left.
      std::optional<std::string> name = SafeFileName(r.NextSliceFileName);
      const std::string newName = name ? *name : makeLocalFileName(task, r.NextSliceFileUrl);
      const std::string oldName = task.LocalTaskFileName();
      if (cp.CurrentSliceDispatchDone.load()) {
        task.SetSlice(newName, r.NextSliceFileUrl);
        cp.CurrentSliceReadDone = false;
        cp.Offset = 0;
        task.SnapShotCheckPoint.DispatchOffset = 0;
        cp.CurrentSliceDispatchDone = false;
        task.IsListFileURLValid = true;
      } else {
        task.SetSlice(newName, r.NextSliceFileUrl);
        task.IsListFileURLValid = true;
      }
      // A copy of the slice under the old name would never be read or
      // removed again.
      if (oldName != newName) {
        const std::string oldPath = JoinPath(cfg_.Agent.DataPath, oldName);
        if (StatPath(oldPath).state == PathState::kExists) ::unlink(oldPath.c_str());
      }
      log_.Trace("[task:%s] update next slice url: %s, local file name: %s", task.TaskID, r.NextSliceFileUrl,
                 newName);
    }
    cp.DispatchDone = r.DispatchDone;
  }
  return Status::OK();
}

}  // namespace tarn::agent
