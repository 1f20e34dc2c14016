// The master's migration-job registry and its two loops: the generator loop
// (keeps the registry in step with the control plane and, once per round,
// lets dispatch consumers download object-list files, turn their lines into
// transfer tasks and hand them to the task manager) and the update loop
// (counts finished transfer tasks per job in file order and reports progress,
// taking the next list slice from the answer).
//
// Files in DataPath: a job's list file is "slice_<job>_<name>" (<job> is the
// job id made safe for a file name, <name> the name the control plane gives
// or one made from the URL), so jobs never share a file; failed objects that
// wait to be reported beyond what memory keeps go to "failed_<job>_<random>".
// Every name, with the ".part.<random>" of a download in progress, stays
// within the file system's 255 bytes: a <name> too long for that is replaced
// by "~" and its hash. At start every such file that no current job names is
// removed.
//
// Bounds: reading a job's list pauses while more than MaxUncountedTasks of
// its transfer tasks wait to be counted (finished behind one that is not) or
// that many of its failed objects wait to be reported, and goes on as they
// drain; a list line longer than kMaxListLine becomes a failed object. One
// update call carries at most a budget of failed objects (a count and bytes,
// across jobs); each job's reported position stops before the first one left
// out.
//
// Threads: TaskGeneratorLoop and TaskUpdateLoop each run on a thread of their
// own; Stop is called from the shutdown path, possibly more than once. List
// downloads run on threads of their own (at most DispatchConcurrency at once),
// so a slow download never holds a round. Locks, when nested, are taken in
// this order: the registry lock (mutex_), a job's buffer lock (TaskBuffer.Mu),
// the task pool's lock (inside TaskManager). A record's slice lock (sliceMu_)
// is a leaf; so is the lock of the published job views (viewsMu_), and the
// download table's lock (downloadsMu_), under which only a download's own
// lock is taken. No lock is held across a control-plane call.
#ifndef TARN_AGENT_TASK_GENERATOR_H_
#define TARN_AGENT_TASK_GENERATOR_H_

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/agent_client.h"
#include "agent/configure.h"
#include "common/errors.h"
#include "common/task.h"
#include "common/task_manager.h"
#include "log/logger.h"
#include "utils/clock.h"
#include "utils/status.h"

namespace tarn::agent {

struct ProcessedCount {
  int64_t TotalObjectCount = 0;
  int64_t TotalObjectBytes = 0;
  int64_t TotalFinishedCount = 0;
  int64_t TotalFailCount = 0;
};

// Dispatch progress of one job. The flags and Offset are read and written by
// different threads without a common lock, hence atomic.
struct DispatchCheckPoint {
  ProcessedCount DispatchProcessedCount;  // update loop only, under the registry lock
  std::atomic<int64_t> Offset{0};
  std::atomic<bool> DispatchDone{false};
  int64_t ListFileSliceNum = 0;
  std::atomic<bool> CurrentSliceReadDone{false};
  std::atomic<bool> CurrentSliceDispatchDone{false};
};

// The last position reported to the control plane (update loop only).
struct SnapshotInfo {
  int64_t DispatchOffset = 0;
  bool DispatchDone = false;
};

// Where a job's report stands: counts and read position that belong together.
struct ReportPoint {
  int64_t FinishedCount = 0;
  int64_t FailedCount = 0;
  int64_t ObjectBytes = 0;
  int64_t Offset = 0;
  bool DispatchDone = false;
};

// The failed objects of one job that the control plane has not accepted yet,
// in file order, each with the report point just before it was counted. A
// report carries at most perReport of them and, when it cannot carry them
// all, the counts and offset of the point before the first one left out: the
// control plane never holds a position past a failed object it was not told
// about, so a restart from its position reads that object again.
//
// At most perReport + 1 objects are kept in memory; the rest go, one JSON
// record a line, to a file that is read back as the memory drains and removed
// once empty. Should the file fail, what it cannot take stays in memory.
// Once what was read back from the file is at least compactBytes and at
// least what is left to read, the rest moves to a new file (and the old one
// is removed), so a backlog that never empties under a steady stream of
// failures keeps a file about the size of what it holds.
//
// Not thread-safe: used under the registry lock only (by the update loop,
// and by the generator loop and Stop when they drop a record).
class FailedBacklog {
 public:
  FailedBacklog() = default;
  FailedBacklog(const FailedBacklog&) = delete;
  FailedBacklog& operator=(const FailedBacklog&) = delete;

  static constexpr int64_t kCompactBytes = 1 << 20;

  // The files (made when memory is full) are spillPrefix followed by 10
  // random letters and digits; one report carries perReport objects (at
  // least 1).
  void Configure(std::string spillPrefix, size_t perReport);
  // How many bytes read back make the file worth compacting (kCompactBytes
  // by default).
  void SetCompactBytes(int64_t bytes) { compactBytes_ = std::max<int64_t>(bytes, 1); }
  // Appends a failed object; before is the report point just before it.
  // Error: the file could not take it (it is kept in memory instead).
  Status Push(FailedTaskItem item, const ReportPoint& before);
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // How many of the oldest objects fit in a report that may still take
  // maxObjects objects of maxBytes (ItemBytes) in all; at most perReport.
  size_t Fit(size_t maxObjects, size_t maxBytes) const;
  // The first n objects (n <= what memory holds), in order; all a report
  // may carry by default.
  std::vector<FailedTaskItem> Next(size_t n = SIZE_MAX) const;
  // The point before the first object left out when a report carries the
  // first n; nothing when it carries them all.
  std::optional<ReportPoint> StopPoint(size_t n = SIZE_MAX) const;
  // What one object adds to a report's body, about.
  static size_t ItemBytes(const FailedTaskItem& item);
  // The control plane took the first n objects (n <= Next().size()). Then
  // memory is filled again from the file; an error leaves that for later.
  Status Accept(size_t n);
  // Fills memory from the file (or what the file could not take).
  Status Refill();
  // Forgets every object and removes the file.
  void Discard();
  const std::string& spillPath() const { return spillPath_; }

 private:
  struct Entry {
    FailedTaskItem item;
    ReportPoint before;
  };
  size_t carried() const;
  Status append(const Entry& e);
  // Moves what is left to read to a new file.
  Status compact();

  std::string spillPrefix_;
  std::string spillPath_;
  size_t perReport_ = 1;
  int64_t compactBytes_ = kCompactBytes;
  size_t size_ = 0;         // every object held, wherever it is
  std::deque<Entry> mem_;   // the oldest objects
  int64_t spilled_ = 0;     // objects in the file not read back yet
  int64_t readPos_ = 0;     // byte offset of the first of them
  int64_t fileEnd_ = 0;     // byte offset just past the last whole record
  std::deque<Entry> tail_;  // the newest, when the file could not take them
};

// The master's record of one migration job. Shared by the registry and the
// threads of a round. Fields without a note are set at creation and never
// change afterwards.
struct MigrationTaskInfo {
  bool Stop = false;
  std::string TaskID;
  std::string Name;
  std::atomic<int64_t> RunningStatus{0};
  int32_t Strategy = 0;
  std::string SrcDataProvider;
  std::string SrcAk, SrcSk;
  std::string SrcAkEncrypt, SrcSkEncrypt;
  std::string SrcBucket;
  std::string SrcPrefix;
  std::string SrcEndpoint;
  std::string SrcRegion;
  std::string SrcObjectURL;
  std::string DstAk, DstSk;
  std::string DstAkEncrypt, DstSkEncrypt;
  std::string DstBucket;
  std::string DstPrefix;
  std::string DstEndpoint;
  std::string DstRegion;
  std::string DstACL;
  std::string DstStorageClass;
  std::string DstBucketStorageClass;
  int64_t BandWidth = 0;
  std::atomic<bool> IsListFileURLValid{true};
  std::atomic<int64_t> DailyStartTime{0};
  std::atomic<int64_t> DailyEndTime{0};
  int64_t MigrationDone = 0;
  common::TransferTaskBuffer TaskBuffer;
  // Under TaskBuffer.Mu. Every transfer task of the job starts as a copy of
  // TransferTemplate (made from the fields above on first use), so the tasks
  // share the job's keys, endpoints and buckets instead of copying them; and
  // consecutive lines of one storage class share LastStorageClass.
  std::shared_ptr<const common::TransferTask> TransferTemplate;
  common::SharedText LastStorageClass;
  DispatchCheckPoint DispcheckPoint;
  SnapshotInfo SnapShotCheckPoint;
  // Under the registry lock: failed objects not yet accepted by the control
  // plane, and how many of them the report in flight carries.
  FailedBacklog UnsentFailed;
  size_t FailedInFlight = 0;
  // How many failed objects wait unsent, for the list reader (written under
  // the registry lock, read without it).
  std::atomic<size_t> UnsentFailedCount{0};
  // Set when the record leaves the registry; a download still running for it
  // then leaves no file behind.
  std::atomic<bool> Dropped{false};

  // The slice URL and the local file name change together when an update
  // brings a new URL; readers take a consistent copy.
  std::string ListFileSliceURL() const;
  std::string LocalTaskFileName() const;
  void SetSlice(std::string localFileName, std::string url);

 private:
  mutable std::mutex sliceMu_;
  std::string listFileSliceURL_;
  std::string localTaskFileName_;
};

using MigrationTaskInfoPtr = std::shared_ptr<MigrationTaskInfo>;

// One line of an object-list file: "<name> <storage class> <size>", fields
// separated by single blanks, anything after the third ignored, a size that
// does not parse (or is negative) taken as 0. No value for a blank line or
// one with fewer than three fields. The views point into line.
struct ListLine {
  std::string_view name;
  std::string_view storageClass;
  int64_t size = 0;
};
std::optional<ListLine> ParseListLine(std::string_view line);

// The last segment of a URL's decoded path, as the URL list names an object
// by it (still query-escaped). Errors: "parse url fail, err:%s" (the URL
// quoted without its query) and "wrong url path" for a path ending in "/".
Result<std::string> URLObjectSegment(std::string_view url);

// Refuses settings with which the generator could not make progress:
// Agent.DispatchConcurrency below 1 (no consumer would take a ready job) and
// Agent.LocalBufferTaskSize below 0 (the buffer would refuse every task).
// Start-up calls it before building the generator.
Status CheckGeneratorConfig(const AgentCfg& agent);

// A queue of the jobs of one round: the producer puts, consumers take until
// it is closed and drained.
class DispatchQueue {
 public:
  void Put(MigrationTaskInfoPtr task);
  void Close();
  // The next job, or null once the queue is closed and empty.
  MigrationTaskInfoPtr Take();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<MigrationTaskInfoPtr> items_;
  bool closed_ = false;
};

class AgentGenerator {
 public:
  static constexpr std::chrono::seconds kIdlePause{5};
  static constexpr std::chrono::seconds kRoundPause{10};
  static constexpr std::chrono::seconds kSliceDonePause{10};
  static constexpr std::chrono::milliseconds kConsumerEndPause{50};
  static constexpr std::chrono::seconds kFlowControlPause{2};
  static constexpr std::chrono::seconds kUpdatePause{10};
  // How long a consumer waits for a list download it started before it
  // moves on to its next job; the job is read in a later round.
  static constexpr std::chrono::seconds kDownloadWait{2};
  // The longest list line read; a longer one becomes a failed object.
  static constexpr size_t kMaxListLine = 64 * 1024;
  // What one update call carries of failed objects by default: at most
  // LocalBufferTaskSize + 1 of them, and about this many bytes (a body well
  // under the 1 MiB that gateways commonly accept).
  static constexpr size_t kUpdateFailedBytes = 512 * 1024;
  // A job's list file name, with its ".part.<10>" while downloading, stays
  // within this many bytes.
  static constexpr size_t kMaxFileName = 255;

  using Downloader = std::function<Status(const std::string& url, const std::string& path)>;

  // cfg is copied; taskManager must outlive the generator. download defaults
  // to the process-wide DefaultHTTPClient; it may run on several threads at
  // once.
  AgentGenerator(const Cfg& cfg, common::TaskManager& taskManager, Clock& clock = SystemClock(),
                 log::Logger& logger = log::AgentLogger(), Downloader download = nullptr);
  // Waits for list downloads still running.
  ~AgentGenerator();
  AgentGenerator(const AgentGenerator&) = delete;
  AgentGenerator& operator=(const AgentGenerator&) = delete;

  // Empties the registry, clears the stop flag, takes the control-plane
  // client and loads the job list (registration). Then it removes what an
  // earlier process left in DataPath: temporary download files, files of
  // failed objects waiting to be reported, and list files that no job of the
  // list names. An error stops the start.
  Status init(std::unique_ptr<AgentAPI> client);
  // Initialization call and registry fill. The call is made without the
  // registry lock; the fill takes it.
  Status loadTaskList();
  // After a token expiry: registers again for a new token and merges the
  // answer's jobs as a task list does (records kept with their buffers,
  // counts, positions and failed objects; only running status, dispatch
  // done and daily window refreshed; new jobs added, jobs not named
  // dropped). A failed registration changes nothing, token included.
  Status reLoadTaskList();
  // One task-list call and the registry update.
  Status updateDispatchTasks();

  // The round loop; returns once Stop has been called.
  void TaskGeneratorLoop();
  void dispatchProducer(DispatchQueue& queue, const std::vector<MigrationTaskInfoPtr>& tasks);
  void dispatchConsumer(DispatchQueue& queue);
  // Tells the control plane that the agent quits and removes the local list
  // files. Ends both loops. May be called more than once.
  Status Stop();
  bool Stopped() const { return stop_.load(); }

  // List files and transfer tasks.
  void generateTaskTolocalBuffer(MigrationTaskInfo& task);
  Status processObjectTransfer(const std::string& objectName, const std::string& storageClass,
                               int64_t objectSize, int64_t offset, MigrationTaskInfo& task);
  // What every transfer task of the job shares: the job's texts, codes and
  // strategy (per-task fields empty).
  std::shared_ptr<const common::TransferTask> transferTemplate(const MigrationTaskInfo& task) const;
  // A task of the job for one listed object: the template, the object's name
  // at both ends, times, retries, offset and transfer id.
  common::TransferTaskPtr newTransferTask(MigrationTaskInfo& task, std::string name, int64_t offset);
  common::MigrationErrorCodeType sendTaskTotaskManager(MigrationTaskInfo& task);

  // Progress.
  void TaskUpdateLoop();
  std::vector<UpdateTaskReqItem> updateDispatchCheckPoint();
  Status taskUpdate(const std::vector<UpdateTaskReqItem>& list);

  // For start-up wiring and tests.
  std::string agentToken() const;
  std::vector<MigrationTaskInfoPtr> Tasks() const;
  MigrationTaskInfoPtr Task(const std::string& id) const;
  // A job as the status page shows it: the object total the control plane
  // gave (0: unknown), the position last reported to it and whether
  // dispatching is done. JobViews returns what the loops last published; it
  // never waits for the registry lock (which a reload holds across a
  // control-plane call), so the RPC threads serving the pages never do.
  struct JobView {
    std::string id;
    int64_t totalObjects = 0;
    int64_t reportedOffset = 0;
    bool dispatchDone = false;
  };
  std::vector<JobView> JobViews() const;
  // The job's list file: DataPath/slice_<job>_<LocalTaskFileName>.
  std::string LocalFilePath(const MigrationTaskInfo& task) const;
  // Whether a job takes part in a round.
  static bool Ready(MigrationTaskInfo& task);
  // Whether local minute-of-day m (or m - 1440) is in the job's window.
  static bool InWindow(const MigrationTaskInfo& task, int64_t m);
  // Sets how long a consumer waits for a download it started (kDownloadWait
  // by default). Call before the loops start.
  void SetDownloadWait(Clock::Duration d) { downloadWait_ = d; }
  // What one update call may carry of failed objects, across jobs (see
  // kUpdateFailedBytes). Call before the loops start.
  void SetUpdateBudget(size_t objects, size_t bytes) {
    budgetObjects_ = std::max<size_t>(objects, 1);
    budgetBytes_ = bytes;
  }
  // How many transfer tasks of a job may wait to be counted, or failed
  // objects to be reported, before its list reading pauses.
  int64_t MaxUncounted() const { return maxUncounted_; }

 private:
  // A list download on a thread of its own, for one job and one file name.
  struct ListDownload {
    MigrationTaskInfoPtr task;
    std::string name, path, url;
    std::thread thread;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
    Status result;      // guarded by mu
  };

  MigrationTaskInfoPtr newTaskInfo(const TaskInfoItem& item);
  // The fill of loadTaskList from an initialization answer (or its error).
  // Caller holds the registry lock.
  Status applyInit(Result<AgentInitResBody> res);
  // Brings the registry in line with a list of the jobs assigned: existing
  // records get the items' running status, dispatch done and daily window,
  // new ids get records, records not named are dropped with their list
  // files; the task manager learns the ids. Caller holds the registry lock.
  void mergeTaskList(const std::vector<TaskInfoItem>& items);
  std::string makeLocalFileName(const MigrationTaskInfo& task, const std::string& url) const;
  std::string localFilePath(const std::string& taskID, const std::string& name) const;
  void removeLocalFile(const MigrationTaskInfo& task);
  void removeStaleDownloads();
  void removeLeftovers();
  // Takes a record out of the registry's care. Caller holds the registry lock.
  void dropRecord(MigrationTaskInfo& task);
  // Whether the job's list file is in place for its current name. Starts a
  // download when none runs for the job and a slot is free, and waits up to
  // downloadWait_ for it; false while it runs, after a failure (the URL is
  // then marked invalid) or when the name changed meanwhile.
  bool fetchListFile(const MigrationTaskInfoPtr& task);
  // Applies a finished download to its job (see fetchListFile).
  bool collectDownload(const std::shared_ptr<ListDownload>& d);
  // Collects finished downloads of jobs that no longer want them.
  void reapDownloads();
  bool sleep(Clock::Duration d);
  // Publishes the jobs for JobViews. Caller holds the registry lock.
  void publishViews();
  // Whether a job's reading must pause for what waits to be counted or
  // reported. Caller holds the job's buffer lock.
  bool uncountedFull(const MigrationTaskInfo& task) const;
  // Buffers a line too long to read as a failed object (counted in file
  // order, never sent to a worker). Caller holds the job's buffer lock.
  void addOverlongLine(MigrationTaskInfo& task, std::string_view head, int64_t length, int64_t offset);

  Cfg cfg_;
  common::TaskManager& taskManager_;
  Clock& clock_;
  log::Logger& log_;
  Downloader download_;
  Clock::Duration downloadWait_ = kDownloadWait;
  int64_t maxUncounted_ = 0;
  size_t budgetObjects_ = 1;
  size_t budgetBytes_ = kUpdateFailedBytes;

  mutable std::mutex mutex_;  // the registry lock
  std::map<std::string, MigrationTaskInfoPtr> dispatchMap_;
  // Under the registry lock: the record whose report is in flight, per job,
  // so an answer is applied to it and never to a record made again since.
  std::map<std::string, std::weak_ptr<MigrationTaskInfo>> reporters_;
  mutable std::mutex viewsMu_;  // leaf lock for views_
  std::shared_ptr<const std::vector<JobView>> views_;
  std::atomic<bool> stop_{false};
  std::stop_source stopSource_;
  mutable std::mutex tokenMu_;  // leaf lock for agentToken_
  std::string agentToken_;
  std::shared_ptr<AgentAPI> agentClient_;
  std::mutex downloadsMu_;  // leaf lock for downloads_
  std::map<const MigrationTaskInfo*, std::shared_ptr<ListDownload>> downloads_;
};

}  // namespace tarn::agent

#endif  // TARN_AGENT_TASK_GENERATOR_H_
