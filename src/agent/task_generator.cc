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
#include <set>
#include <system_error>
#include <thread>

#include "agent/util.h"
#include "net/http_client.h"
#include "utils/files.h"
#include "utils/strings.h"

namespace tarn::agent {

namespace {

constexpr std::string_view kSlicePrefix = "slice_";
constexpr std::string_view kFailedPrefix = "failed_";
constexpr size_t kRandomSuffix = 10;

// A job id as one piece of a file name: letters, digits, "." and "-" stay,
// every other byte becomes %XX (so "_" only ever separates the pieces). An
// id too long for a file name is replaced by "~" and its 64-bit FNV-1a hash.
uint64_t Fnv1a(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string HashTag(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const uint64_t h = Fnv1a(text);
  std::string hashed = "~";
  for (int shift = 60; shift >= 0; shift -= 4) hashed.push_back(kHex[(h >> shift) & 15]);
  return hashed;
}

std::string JobTag(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    if (std::isalnum(c) != 0 || c == '.' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (out.size() <= 96) return out;
  return HashTag(id);
}

// Room a download's temporary suffix (".part." and 10 characters) takes.
constexpr size_t kPartSuffix = 16;

// The variable part of a list file name, as it fits after prefix: unchanged
// when it does, else as much of its start as leaves room (cut before a
// UTF-8 continuation byte), "~" and the hash of the whole name, so two long
// names still differ.
std::string FitName(std::string_view prefix, const std::string& name) {
  const size_t room = AgentGenerator::kMaxFileName - kPartSuffix - prefix.size();
  if (name.size() <= room) return name;
  const std::string tag = HashTag(name);
  size_t keep = room > tag.size() ? room - tag.size() : 0;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep) + tag;
}

bool EndsWithRandomSuffix(std::string_view name, size_t from) {
  if (name.size() != from + kRandomSuffix) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(from), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Whether name is what an earlier version called the job's list file (the
// bare name from the control plane, or one made from the URL or the job with
// a random suffix). Such a file cannot be told from another job's file of
// the same name, so it is never read.
bool FormerListName(const std::string& name, const MigrationTaskInfo& task) {
  if (name == task.LocalTaskFileName()) return true;
  std::vector<std::string> bases;
  if (auto fromURL = GenFileNameFromURL(task.ListFileSliceURL()); fromURL.ok()) bases.push_back(fromURL.value());
  bases.push_back(GenMigrationTaskFileName(task));
  for (const auto& base : bases) {
    auto safe = SafeFileName(base + "_");
    if (safe && StartsWith(name, *safe) && EndsWithRandomSuffix(name, safe->size())) return true;
  }
  return false;
}

}  // namespace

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

AgentGenerator::~AgentGenerator() {
  std::map<const MigrationTaskInfo*, std::shared_ptr<ListDownload>> running;
  {
    std::lock_guard<std::mutex> l(downloadsMu_);
    running.swap(downloads_);
  }
  for (auto& [task, d] : running) {
    if (d->thread.joinable()) d->thread.join();
  }
}

AgentGenerator::AgentGenerator(const Cfg& cfg, common::TaskManager& taskManager, Clock& clock,
                               log::Logger& logger, Downloader download)
    : cfg_(cfg), taskManager_(taskManager), clock_(clock), log_(logger), download_(std::move(download)) {
  // Start-up refuses these through CheckGeneratorConfig; the generator itself
  // keeps going with the nearest workable value when it was not asked.
  if (cfg_.Agent.DispatchConcurrency < 1) cfg_.Agent.DispatchConcurrency = 1;
  if (cfg_.Agent.LocalBufferTaskSize < 0) cfg_.Agent.LocalBufferTaskSize = 0;
  // Both derived from the buffer's capacity, saturating for huge settings.
  const int64_t perBuffer = std::min<int64_t>(cfg_.Agent.LocalBufferTaskSize, int64_t{1} << 40) + 1;
  maxUncounted_ = cfg_.Agent.MaxUncountedTasks > 0 ? cfg_.Agent.MaxUncountedTasks
                                                   : std::max<int64_t>(10 * perBuffer, 10000);
  budgetObjects_ = static_cast<size_t>(perBuffer);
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

std::vector<AgentGenerator::JobView> AgentGenerator::JobViews() const {
  std::shared_ptr<const std::vector<JobView>> views;
  {
    std::lock_guard<std::mutex> l(viewsMu_);
    views = views_;
  }
  return views ? *views : std::vector<JobView>{};
}

void AgentGenerator::publishViews() {
  auto views = std::make_shared<std::vector<JobView>>();
  views->reserve(dispatchMap_.size());
  for (const auto& [id, t] : dispatchMap_) {
    views->push_back(JobView{t->TaskID, t->DispcheckPoint.DispatchProcessedCount.TotalObjectCount,
                             t->SnapShotCheckPoint.DispatchOffset,
                             t->DispcheckPoint.DispatchDone.load()});
  }
  std::lock_guard<std::mutex> l(viewsMu_);
  views_ = std::move(views);
}

std::string AgentGenerator::localFilePath(const std::string& taskID, const std::string& name) const {
  std::string file(kSlicePrefix);
  file += JobTag(taskID);
  file += '_';
  file += FitName(file, name);
  return JoinPath(cfg_.Agent.DataPath, file);
}

std::string AgentGenerator::LocalFilePath(const MigrationTaskInfo& task) const {
  return localFilePath(task.TaskID, task.LocalTaskFileName());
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
  cp.ListFileSliceNum = item.ListFileSliceIndex;

  std::optional<std::string> name;
  if (!item.ListFileSliceName.empty()) name = SafeFileName(item.ListFileSliceName);
  t->SetSlice(name ? *name : makeLocalFileName(*t, item.ListFileSliceURL), item.ListFileSliceURL);
  t->UnsentFailed.Configure(
      JoinPath(cfg_.Agent.DataPath, std::string(kFailedPrefix) + JobTag(item.TaskID) + "_"),
      static_cast<size_t>(cfg_.Agent.LocalBufferTaskSize) + 1);

  // A job made again (after a restart, or listed again after it was
  // dropped) whose objects were all counted before will count nothing more
  // in this run: it is done when the control plane says so, or when its
  // counts reach the total and no list file of it holds lines after the
  // resume offset.
  bool done = item.DispatchDone;
  if (!done && item.TotalCount > 0 && item.FinishedCount + item.FailedCount >= item.TotalCount) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(LocalFilePath(*t), ec);
    done = ec || static_cast<int64_t>(size) <= cp.Offset.load();
  }
  cp.DispatchDone = done;
  t->SnapShotCheckPoint.DispatchDone = done;

  log_.Trace("[task:%s] get new task from server [TotalCount: %d, FinishedCount: %d, FailedCount: %d, "
             "Offset: %d, ListFileSliceIndex: %d, DispatchDone: %t]",
             item.TaskID, item.TotalCount, item.FinishedCount, item.FailedCount, item.Offset,
             item.ListFileSliceIndex, item.DispatchDone);
  return t;
}

void AgentGenerator::dropRecord(MigrationTaskInfo& task) {
  task.Dropped = true;
  task.UnsentFailed.Discard();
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

// Removes what an earlier process left in DataPath: files of failed objects
// waiting to be reported (the control plane's position stops before the
// first of them, so this run reads them again), list files of jobs the
// control plane no longer lists or of slices a listed job has left, and
// list files under the names of an earlier version, which carried no job.
// Caller holds the registry lock.
void AgentGenerator::removeLeftovers() {
  std::set<std::string> current;
  for (const auto& [id, t] : dispatchMap_) current.insert(BaseName(LocalFilePath(*t)));
  std::error_code ec;
  std::filesystem::directory_iterator it(cfg_.Agent.DataPath, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code typeErr;
    if (!it->is_regular_file(typeErr)) continue;
    const std::string name = it->path().filename().string();
    bool leftover = false;
    if (StartsWith(name, kFailedPrefix)) {
      const size_t sep = name.rfind('_');
      leftover = sep >= kFailedPrefix.size() && EndsWithRandomSuffix(name, sep + 1);
    } else if (StartsWith(name, kSlicePrefix)) {
      leftover = current.count(name) == 0;
    } else {
      leftover = std::any_of(dispatchMap_.begin(), dispatchMap_.end(),
                             [&](const auto& e) { return FormerListName(name, *e.second); });
    }
    if (!leftover) continue;
    std::error_code rmErr;
    if (std::filesystem::remove(it->path(), rmErr)) log_.Info("remove leftover file %s", it->path().string());
  }
}

Status AgentGenerator::init(std::unique_ptr<AgentAPI> client) {
  if (!client) return Status::Error("agent client is not set");
  removeStaleDownloads();
  {
    std::lock_guard<std::mutex> l(mutex_);
    for (auto& [id, t] : dispatchMap_) dropRecord(*t);
    dispatchMap_.clear();
    publishViews();
  }
  stop_ = false;
  stopSource_ = std::stop_source();
  agentClient_ = std::move(client);
  Status s = loadTaskList();
  std::lock_guard<std::mutex> l(mutex_);
  if (s.ok()) removeLeftovers();
  return s;
}

Status AgentGenerator::loadTaskList() {
  AgentInitializationConfig body;
  body.TaskIDList = cfg_.Agent.MigrationTaskList;
  auto res = agentClient_->agentInitialization(body);
  std::lock_guard<std::mutex> l(mutex_);
  return applyInit(std::move(res));
}

Status AgentGenerator::applyInit(Result<AgentInitResBody> res) {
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
               item.TaskID, net::RedactURL(item.ListFileSliceURL), t->LocalTaskFileName());
    ids.push_back(item.TaskID);
  }
  taskManager_.UpdateMigrationMap(ids);
  publishViews();
  log_.Info("total get %d tasks, agent master init success", res->Result.size());
  return Status::OK();
}

Status AgentGenerator::reLoadTaskList() {
  // A token expiry only takes a new token: the jobs, their buffers, counts,
  // read positions, list files and failed objects waiting to be reported
  // stay as they are, so tasks already queued or at workers are counted
  // once, into the records that made them. The control plane's answer
  // changes only what a task list changes. The call is made without the
  // registry lock; an answer that is not a registration leaves everything,
  // the old token included, for the next round to try again.
  AgentInitializationConfig body;
  body.TaskIDList = cfg_.Agent.MigrationTaskList;
  auto res = agentClient_->agentInitialization(body);
  if (!res.ok()) return Status::Errorf("query server init agent error: %s", res.status());
  if (res->StatusCode != common::AGENT_STATUS_OK && res->StatusCode != common::AGENT_TASK_NOT_EXISTS) {
    return Status::Errorf("query server init agent ret status code is %d, message: %s", res->StatusCode,
                          res->Message);
  }
  std::lock_guard<std::mutex> l(mutex_);
  {
    std::lock_guard<std::mutex> tl(tokenMu_);
    agentToken_ = res->AgentToken;
  }
  if (res->StatusCode == common::AGENT_TASK_NOT_EXISTS) {
    log_.Info("there has no task to migrate, agent master init success");
    mergeTaskList({});
    return Status::OK();
  }
  mergeTaskList(res->Result);
  log_.Info("total get %d tasks, agent master init success", res->Result.size());
  return Status::OK();
}

void AgentGenerator::mergeTaskList(const std::vector<TaskInfoItem>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) {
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
    dropRecord(*it->second);
    log_.Warning("[task:%s] has not in running task maps, now delete it", it->first);
    it = dispatchMap_.erase(it);
  }
  publishViews();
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
    for (auto& [id, t] : dispatchMap_) dropRecord(*t);
    dispatchMap_.clear();
    publishViews();
    return Status::OK();
  }
  if (res->StatusCode != common::AGENT_STATUS_OK) {
    return Status::Errorf("query server list ret status code is %d, message: %s", res->StatusCode,
                          res->Message);
  }
  log_.Trace("query server get %d tasks", res->TotalCount);
  mergeTaskList(res->Result);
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
    const auto begin = clock_.MonoNow();
    if (Status s = updateDispatchTasks(); !s.ok()) log_.Error("update dispatch tasks err: %s", s);
    if (stop_.load()) break;
    reapDownloads();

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
    const double secs = std::chrono::duration<double>(clock_.MonoNow() - begin).count();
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
      // The path is taken afresh: an update may have renamed the slice while
      // the buffer was handed over.
      if (StatPath(LocalFilePath(task)).state == PathState::kMissing && task.IsListFileURLValid.load() &&
          !fetchListFile(t)) {
        continue;
      }
      generateTaskTolocalBuffer(task);
    }
  }
  sleep(kConsumerEndPause);
}

bool AgentGenerator::fetchListFile(const MigrationTaskInfoPtr& t) {
  std::shared_ptr<ListDownload> d;
  bool started = false;
  {
    std::lock_guard<std::mutex> l(downloadsMu_);
    if (auto it = downloads_.find(t.get()); it != downloads_.end()) {
      d = it->second;
    } else {
      // At most DispatchConcurrency downloads at once; a job without a free
      // slot tries again in a later round.
      if (downloads_.size() >= static_cast<size_t>(cfg_.Agent.DispatchConcurrency)) return false;
      d = std::make_shared<ListDownload>();
      d->task = t;
      d->name = t->LocalTaskFileName();
      d->url = t->ListFileSliceURL();
      d->path = localFilePath(t->TaskID, d->name);
      try {
        d->thread = std::thread([this, d] {
          Status s = download_(d->url, d->path);
          {
            std::lock_guard<std::mutex> dl(d->mu);
            d->result = std::move(s);
            d->done = true;
          }
          d->cv.notify_all();
        });
      } catch (const std::system_error& e) {
        log_.Error("[task:%s] start object list file download: %s", t->TaskID, e.what());
        return false;
      }
      downloads_[t.get()] = d;
      started = true;
    }
  }
  {
    std::unique_lock<std::mutex> dl(d->mu);
    if (started) d->cv.wait_for(dl, downloadWait_, [&] { return d->done; });
    if (!d->done) {
      log_.Trace("[task:%s] object list file download to %s still running", t->TaskID, d->path);
      return false;
    }
  }
  return collectDownload(d);
}

bool AgentGenerator::collectDownload(const std::shared_ptr<ListDownload>& d) {
  {
    std::lock_guard<std::mutex> l(downloadsMu_);
    auto it = downloads_.find(d->task.get());
    // Another thread collected it first.
    if (it == downloads_.end() || it->second != d) return false;
    downloads_.erase(it);
  }
  if (d->thread.joinable()) d->thread.join();
  auto& task = *d->task;
  // A record made again for the job (listed again after it was dropped) may
  // name the same file.
  bool wanted = false;
  {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = dispatchMap_.find(task.TaskID);
    wanted = it != dispatchMap_.end() && LocalFilePath(*it->second) == d->path;
  }
  // Under the buffer lock: a rename of the slice by the update loop happens
  // wholly before or after this check.
  std::lock_guard<std::mutex> bl(task.TaskBuffer.Mu);
  if (task.Dropped.load() || task.LocalTaskFileName() != d->name) {
    if (d->result.ok() && !wanted && ::unlink(d->path.c_str()) == 0) {
      log_.Trace("[task:%s] remove local file %s success", task.TaskID, d->path);
    }
    return false;
  }
  if (!d->result.ok()) {
    log_.Error("[task:%s] download object list file to local %s from %s err: %s", task.TaskID, d->path,
               net::RedactURL(d->url), d->result);
    task.IsListFileURLValid = false;
    return false;
  }
  log_.Trace("[task:%s] download object list file to local: %s success", task.TaskID, d->path);
  task.IsListFileURLValid = true;
  return true;
}

void AgentGenerator::reapDownloads() {
  std::vector<std::shared_ptr<ListDownload>> finished;
  {
    std::lock_guard<std::mutex> l(downloadsMu_);
    for (auto& [task, d] : downloads_) {
      std::lock_guard<std::mutex> dl(d->mu);
      if (d->done) finished.push_back(d);
    }
  }
  for (auto& d : finished) collectDownload(d);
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
      t->UnsentFailed.Discard();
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
