// The job registry and the generator loop of the master: registration, task
// lists, rounds of dispatch with their daily windows, and the quit at
// shutdown.
//
// Threads: see task_generator.h.
#include "agent/task_generator.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "agent/util.h"
#include "utils/files.h"

namespace tarn::agent {

std::string MigrationTaskInfo::ListFileSliceURL() const {
  std::lock_guard<std::mutex> l(sliceMu_);
  return listFileSliceURL_;
}

std::string MigrationTaskInfo::LocalTaskFileName() const {
  std::lock_guard<std::mutex> l(sliceMu_);
  return localTaskFileName_;
}

void MigrationTaskInfo::SetSlice(std::string localFileName, std::string url) {
  std::lock_guard<std::mutex> l(sliceMu_);
  localTaskFileName_ = std::move(localFileName);
  listFileSliceURL_ = std::move(url);
}

Status CheckGeneratorConfig(const AgentCfg& agent) {
  if (agent.DispatchConcurrency < 1) {
    return Status::Errorf("Agent.DispatchConcurrency must be at least 1, got %d",
                          agent.DispatchConcurrency);
  }
  if (agent.LocalBufferTaskSize < 0) {
    return Status::Errorf("Agent.LocalBufferTaskSize must not be negative, got %d",
                          agent.LocalBufferTaskSize);
  }
  return Status::OK();
}

void DispatchQueue::Put(MigrationTaskInfoPtr task) {
  {
    std::lock_guard<std::mutex> l(mu_);
    items_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void DispatchQueue::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

MigrationTaskInfoPtr DispatchQueue::Take() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) return nullptr;
  auto t = std::move(items_.front());
  items_.pop_front();
  return t;
}

AgentGenerator::AgentGenerator(const Cfg& cfg, common::TaskManager& taskManager, Clock& clock,
                               log::Logger& logger, Downloader download)
    : cfg_(cfg), taskManager_(taskManager), clock_(clock), log_(logger), download_(std::move(download)) {
  // Start-up refuses these through CheckGeneratorConfig; the generator itself
  // keeps going with the nearest workable value when it was not asked.
  if (cfg_.Agent.DispatchConcurrency < 1) cfg_.Agent.DispatchConcurrency = 1;
  if (cfg_.Agent.LocalBufferTaskSize < 0) cfg_.Agent.LocalBufferTaskSize = 0;
  if (!download_) {
    download_ = [](const std::string& url, const std::string& path) {
      return downloadFile2Local(url, path);
    };
  }
}

bool AgentGenerator::sleep(Clock::Duration d) { return clock_.SleepFor(d, stopSource_.get_token()); }

std::string AgentGenerator::agentToken() const {
  std::lock_guard<std::mutex> l(tokenMu_);
  return agentToken_;
}

std::vector<MigrationTaskInfoPtr> AgentGenerator::Tasks() const {
  std::lock_guard<std::mutex> l(mutex_);
  std::vector<MigrationTaskInfoPtr> out;
  out.reserve(dispatchMap_.size());
  for (const auto& [id, t] : dispatchMap_) out.push_back(t);
  return out;
}

MigrationTaskInfoPtr AgentGenerator::Task(const std::string& id) const {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = dispatchMap_.find(id);
  return it == dispatchMap_.end() ? nullptr : it->second;
}

std::string AgentGenerator::LocalFilePath(const MigrationTaskInfo& task) const {
  return JoinPath(cfg_.Agent.DataPath, task.LocalTaskFileName());
}

std::string AgentGenerator::makeLocalFileName(const MigrationTaskInfo& task,
                                              const std::string& url) const {
  auto fromURL = GenFileNameFromURL(url);
  std::string base = fromURL.ok() ? fromURL.value() : GenMigrationTaskFileName(task);
  // Ids and bucket names come from the control plane: keep only the last
  // path element so the file stays directly inside the data directory. The
  // random suffix keeps it from being empty, "." or "..".
  std::string name = base + "_" + RandomLetters(10);
  return SafeFileName(name).value_or(RandomLetters(10));
}

MigrationTaskInfoPtr AgentGenerator::newTaskInfo(const TaskInfoItem& item) {
  auto t = std::make_shared<MigrationTaskInfo>();
  t->TaskID = item.TaskID;
  t->Name = item.Name;
  t->RunningStatus = item.RunningStatus;
  t->Strategy = item.Strategy;
  t->SrcDataProvider = item.SrcProvider;
  t->SrcAkEncrypt = item.SrcAkEncrypt;
  t->SrcSkEncrypt = item.SrcSkEncrypt;
  t->SrcBucket = item.SrcBucket;
  t->SrcPrefix = item.SrcPrefix;
  t->SrcEndpoint = cfg_.Agent.SrcInternalEndpoint.empty() ? item.SrcEndpoint : cfg_.Agent.SrcInternalEndpoint;
  t->SrcRegion = item.SrcRegion;
  t->SrcObjectURL = item.URLList;
  t->DstAkEncrypt = item.DstAkEncrypt;
  t->DstSkEncrypt = item.DstSkEncrypt;
  t->DstBucket = item.DstBucket;
  t->DstPrefix = item.DstPrefix;
  t->DstEndpoint = cfg_.Agent.DstInternalEndpoint.empty() ? item.DstEndpoint : cfg_.Agent.DstInternalEndpoint;
  t->DstRegion = item.DstRegion;
  t->DstACL = item.DstAcl;
  t->DstStorageClass = item.DstStorageClass;
  t->DstBucketStorageClass = item.DstBucketStorageClass;
  t->BandWidth = cfg_.FlowControl.BandWidth;
  t->IsListFileURLValid = true;
  t->DailyStartTime = item.DailyStartTime;
  t->DailyEndTime = item.DailyEndTime;
  t->MigrationDone = item.MigrationDone;
  t->TaskBuffer.LocalBufferTaskSize = cfg_.Agent.LocalBufferTaskSize;
  auto& cp = t->DispcheckPoint;
  cp.DispatchProcessedCount.TotalObjectCount = item.TotalCount;
  cp.DispatchProcessedCount.TotalFinishedCount = item.FinishedCount;
  cp.DispatchProcessedCount.TotalFailCount = item.FailedCount;
  cp.Offset = std::max<int64_t>(item.Offset, 0);
  // Until the first transfer task of this run is counted, the position to
  // report is where reading resumes: every line before it is already in the
  // counts carried over. Reporting 0 with those counts would make the
  // control plane hand the slice out from its start again, counting its
  // objects twice and ending the job before its later slices are read.
  t->SnapShotCheckPoint.DispatchOffset = cp.Offset.load();
  cp.DispatchDone = item.DispatchDone;
  cp.ListFileSliceNum = item.ListFileSliceIndex;

  std::optional<std::string> name;
  if (!item.ListFileSliceName.empty()) name = SafeFileName(item.ListFileSliceName);
  t->SetSlice(name ? *name : makeLocalFileName(*t, item.ListFileSliceURL), item.ListFileSliceURL);

  log_.Trace("[task:%s] get new task from server [TotalCount: %d, FinishedCount: %d, FailedCount: %d, "
             "Offset: %d, ListFileSliceIndex: %d, DispatchDone: %t]",
             item.TaskID, item.TotalCount, item.FinishedCount, item.FailedCount, item.Offset,
             item.ListFileSliceIndex, item.DispatchDone);
  return t;
}

void AgentGenerator::removeLocalFile(const MigrationTaskInfo& task) {
  const std::string path = LocalFilePath(task);
  if (StatPath(path).state == PathState::kMissing) return;
  if (::unlink(path.c_str()) != 0) {
    log_.Error("[task:%s] remove local file %s err: %s", task.TaskID, path,
               Sprintf("remove %s: %s", path, ErrnoText(errno)));
  } else {
    log_.Trace("[task:%s] remove local file %s success", task.TaskID, path);
  }
}

// Removes the temporary files of downloads that a killed process left
// behind ("<name>.part.<10 letters or digits>"); they are never read.
void AgentGenerator::removeStaleDownloads() {
  std::error_code ec;
  std::filesystem::directory_iterator it(cfg_.Agent.DataPath, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t p = name.rfind(".part.");
    if (p == std::string::npos || name.size() - p != 16 || !it->is_regular_file(ec)) continue;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(p + 6), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; })) {
      continue;
    }
    std::error_code rmErr;
    if (std::filesystem::remove(it->path(), rmErr)) log_.Trace("remove stale download %s", it->path().string());
  }
}

Status AgentGenerator::init(std::unique_ptr<AgentAPI> client) {
  if (!client) return Status::Error("agent client is not set");
  removeStaleDownloads();
  std::lock_guard<std::mutex> l(mutex_);
  dispatchMap_.clear();
  stop_ = false;
  stopSource_ = std::stop_source();
  agentClient_ = std::move(client);
  return loadTaskList();
}

Status AgentGenerator::loadTaskList() {
  AgentInitializationConfig body;
  body.TaskIDList = cfg_.Agent.MigrationTaskList;
  auto res = agentClient_->agentInitialization(body);
  if (!res.ok()) return Status::Errorf("query server init agent error: %s", res.status());
  {
    std::lock_guard<std::mutex> l(tokenMu_);
    agentToken_ = res->AgentToken;
  }
  if (res->StatusCode == common::AGENT_TASK_NOT_EXISTS) {
    log_.Info("there has no task to migrate, agent master init success");
    return Status::OK();
  }
  if (res->StatusCode != common::AGENT_STATUS_OK) return Status::Error(res->Message);
  std::vector<std::string> ids;
  for (const auto& item : res->Result) {
    auto t = newTaskInfo(item);
    dispatchMap_[item.TaskID] = t;
    log_.Debug("[task:%s] get taskinfo from server, object list url: %s, local file name: %s",
               item.TaskID, item.ListFileSliceURL, t->LocalTaskFileName());
    ids.push_back(item.TaskID);
  }
  taskManager_.UpdateMigrationMap(ids);
  log_.Info("total get %d tasks, agent master init success", res->Result.size());
  return Status::OK();
}

Status AgentGenerator::reLoadTaskList() {
  std::lock_guard<std::mutex> l(mutex_);
  for (auto& [id, t] : dispatchMap_) removeLocalFile(*t);
  dispatchMap_.clear();
  return loadTaskList();
}

Status AgentGenerator::updateDispatchTasks() {
  const std::string token = agentToken();
  auto res = agentClient_->agentListTask(token);
  if (!res.ok()) {
    log_.Error("query server get task list err: %s", res.status());
    return res.status();
  }
  if (res->StatusCode == common::AGENT_TOKEN_EXPIRE) {
    log_.Warning("current agent token: %s has been expire, reload it now", MaskToken(token));
    return reLoadTaskList();
  }
  std::lock_guard<std::mutex> l(mutex_);
  if (res->StatusCode == common::AGENT_TASK_NOT_EXISTS) {
    log_.Trace("there has no task to migrate, place wait");
    dispatchMap_.clear();
    return Status::OK();
  }
  if (res->StatusCode != common::AGENT_STATUS_OK) {
    return Status::Errorf("query server list ret status code is %d, message: %s", res->StatusCode,
                          res->Message);
  }
  log_.Trace("query server get %d tasks", res->TotalCount);
  std::vector<std::string> ids;
  for (const auto& item : res->Result) {
    ids.push_back(item.TaskID);
    auto it = dispatchMap_.find(item.TaskID);
    if (it != dispatchMap_.end()) {
      auto& t = *it->second;
      t.RunningStatus = item.RunningStatus;
      t.DispcheckPoint.DispatchDone = item.DispatchDone;
      t.DailyStartTime = item.DailyStartTime;
      t.DailyEndTime = item.DailyEndTime;
    } else {
      dispatchMap_[item.TaskID] = newTaskInfo(item);
      log_.Trace("[task:%s] join in local dispatch map", item.TaskID);
    }
  }
  taskManager_.UpdateMigrationMap(ids);
  for (auto it = dispatchMap_.begin(); it != dispatchMap_.end();) {
    if (std::find(ids.begin(), ids.end(), it->first) != ids.end()) {
      ++it;
      continue;
    }
    removeLocalFile(*it->second);
    log_.Warning("[task:%s] has not in running task maps, now delete it", it->first);
    it = dispatchMap_.erase(it);
  }
  return Status::OK();
}

bool AgentGenerator::Ready(MigrationTaskInfo& task) {
  if (task.RunningStatus.load() == 3) return false;
  if (!task.DispcheckPoint.CurrentSliceDispatchDone.load()) return true;
  std::lock_guard<std::mutex> l(task.TaskBuffer.Mu);
  return !task.TaskBuffer.LocalTaskBuffer.empty();
}

bool AgentGenerator::InWindow(const MigrationTaskInfo& task, int64_t m) {
  const int64_t y = m - 1440;
  const int64_t start = task.DailyStartTime.load();
  const int64_t end = task.DailyEndTime.load();
  return (start <= m && m <= end) || (start <= y && y <= end);
}

void AgentGenerator::TaskGeneratorLoop() {
  log_.Trace("task genenrator loop start");
  while (!stop_.load()) {
    const auto begin = clock_.Now();
    if (Status s = updateDispatchTasks(); !s.ok()) log_.Error("update dispatch tasks err: %s", s);
    if (stop_.load()) break;

    std::vector<MigrationTaskInfoPtr> tasks = Tasks();
    int ready = 0;
    for (auto& t : tasks) {
      if (!Ready(*t)) continue;
      size_t buffered;
      {
        std::lock_guard<std::mutex> l(t->TaskBuffer.Mu);
        buffered = t->TaskBuffer.LocalTaskBuffer.size();
      }
      log_.Trace("[task:%s] dispatch status %t, transfer task buffer len %d", t->TaskID,
                 t->DispcheckPoint.CurrentSliceDispatchDone.load(), buffered);
      ++ready;
    }
    log_.Trace("local has %d tasks ready for dispatch", ready);
    if (ready == 0) {
      sleep(kIdlePause);
      continue;
    }
    log_.Trace("agent ready for dispatch task num is %d", ready);
    DispatchQueue queue;
    std::vector<std::thread> consumers;
    for (int i = 0; i < cfg_.Agent.DispatchConcurrency; ++i) {
      consumers.emplace_back([this, &queue] { dispatchConsumer(queue); });
    }
    std::thread producer([this, &queue, &tasks] { dispatchProducer(queue, tasks); });
    producer.join();
    for (auto& c : consumers) c.join();
    log_.Trace("now the task manger info: %s", taskManager_.GetTaskPoolInfo());
    const double secs = std::chrono::duration<double>(clock_.Now() - begin).count();
    log_.Trace("end of a round of dispatch tasks in %f seconds", secs);
    sleep(kRoundPause);
  }
}

void AgentGenerator::dispatchProducer(DispatchQueue& queue, const std::vector<MigrationTaskInfoPtr>& tasks) {
  const time_t now = Clock::TimePoint::clock::to_time_t(clock_.Now());
  struct tm local {};
  localtime_r(&now, &local);
  const int64_t m = local.tm_hour * 60 + local.tm_min;
  const int64_t y = m - 1440;
  for (const auto& t : tasks) {
    if (!Ready(*t)) continue;
    if (InWindow(*t, m)) {
      queue.Put(t);
    } else {
      log_.Info("[task:%s] now: [%d or %d] not in migrate section: [%d, %d]", t->TaskID, m, y,
                t->DailyStartTime.load(), t->DailyEndTime.load());
    }
  }
  queue.Close();
}

void AgentGenerator::dispatchConsumer(DispatchQueue& queue) {
  while (auto t = queue.Take()) {
    auto& task = *t;
    const std::string path = LocalFilePath(task);
    log_.Trace("[task:%s] start to dispatch, local file: %s", task.TaskID, path);
    auto& cp = task.DispcheckPoint;
    if (cp.CurrentSliceDispatchDone.load()) {
      log_.Info("[task:%s] current slice has dispatched done", task.TaskID);
      continue;
    }
    if (cp.DispatchDone.load()) {
      log_.Info("[task:%s] has been dispatched done", task.TaskID);
      continue;
    }
    if (task.RunningStatus.load() != 2) {
      log_.Trace("[task:%s] running status is: %d not allow dispatch", task.TaskID, task.RunningStatus.load());
      continue;
    }
    if (sendTaskTotaskManager(task) != common::CODE_OK) continue;
    if (cp.CurrentSliceDispatchDone.load()) {
      sleep(kSliceDonePause);
      log_.Trace("[task:%s] dispatch done: %t, running status: %d", task.TaskID, cp.DispatchDone.load(),
                 task.RunningStatus.load());
    } else if (cp.CurrentSliceReadDone.load()) {
      log_.Debug("[task:%s] current slice read done", task.TaskID);
      std::lock_guard<std::mutex> l(task.TaskBuffer.Mu);
      if (task.TaskBuffer.HasDoneTask.empty()) cp.CurrentSliceDispatchDone = true;
    } else {
      if (StatPath(path).state == PathState::kMissing && task.IsListFileURLValid.load()) {
        const std::string url = task.ListFileSliceURL();
        if (Status s = download_(url, path); !s.ok()) {
          log_.Error("[task:%s] download object list file to local %s from %s err: %s", task.TaskID, path,
                     url, s);
          task.IsListFileURLValid = false;
          continue;
        }
        log_.Trace("[task:%s] download object list file to local: %s success", task.TaskID, path);
        task.IsListFileURLValid = true;
      }
      generateTaskTolocalBuffer(task);
    }
  }
  sleep(kConsumerEndPause);
}

Status AgentGenerator::Stop() {
  stop_ = true;
  stopSource_.request_stop();
  if (!agentClient_) return Status::Error("agent client is not set");
  AgentQuitReqConfig body;
  body.AgentToken = agentToken();
  if (Status s = agentClient_->agentQuitTask(body); !s.ok()) {
    log_.Error("agent query server quit err: %s", s);
    return s;
  }
  {
    std::lock_guard<std::mutex> l(mutex_);
    for (auto& [id, t] : dispatchMap_) {
      std::lock_guard<std::mutex> bl(t->TaskBuffer.Mu);
      const std::string path = LocalFilePath(*t);
      if (StatPath(path).state == PathState::kMissing) continue;
      if (::unlink(path.c_str()) != 0) {
        log_.Error("[task:%s] try delete local data file %s err: %s", id, path,
                   Sprintf("remove %s: %s", path, ErrnoText(errno)));
      } else {
        log_.Trace("[task:%s] try delete local data file %s success", id, path);
      }
    }
  }
  log_.Info("agent query server quit success");
  return Status::OK();
}

}  // namespace tarn::agent
