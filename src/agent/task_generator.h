// The master's migration-job registry and its two loops: the generator loop
// (keeps the registry in step with the control plane and, once per round,
// lets dispatch consumers download object-list files, turn their lines into
// transfer tasks and hand them to the task manager) and the update loop
// (counts finished transfer tasks per job in file order and reports progress,
// taking the next list slice from the answer).
//
// Threads: TaskGeneratorLoop and TaskUpdateLoop each run on a thread of their
// own; Stop is called from the shutdown path, possibly more than once. Locks,
// when nested, are taken in this order: the registry lock (mutex_), a job's
// buffer lock (TaskBuffer.Mu), the task pool's lock (inside TaskManager). A
// record's slice lock (sliceMu_) is a leaf: nothing else is taken under it.
#ifndef TARN_AGENT_TASK_GENERATOR_H_
#define TARN_AGENT_TASK_GENERATOR_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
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
  DispatchCheckPoint DispcheckPoint;
  SnapshotInfo SnapShotCheckPoint;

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

  using Downloader = std::function<Status(const std::string& url, const std::string& path)>;

  // cfg is copied; taskManager must outlive the generator. download defaults
  // to the process-wide DefaultHTTPClient.
  AgentGenerator(const Cfg& cfg, common::TaskManager& taskManager, Clock& clock = SystemClock(),
                 log::Logger& logger = log::AgentLogger(), Downloader download = nullptr);
  AgentGenerator(const AgentGenerator&) = delete;
  AgentGenerator& operator=(const AgentGenerator&) = delete;

  // Empties the registry, clears the stop flag, removes temporary download
  // files left in DataPath by an earlier process, takes the control-plane
  // client and loads the job list (registration). An error stops the start.
  Status init(std::unique_ptr<AgentAPI> client);
  // Initialization call and registry fill. Caller holds the registry lock.
  Status loadTaskList();
  // Drops every job (deleting its local file) and loads again.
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
  common::MigrationErrorCodeType sendTaskTotaskManager(MigrationTaskInfo& task);

  // Progress.
  void TaskUpdateLoop();
  std::vector<UpdateTaskReqItem> updateDispatchCheckPoint();
  Status taskUpdate(const std::vector<UpdateTaskReqItem>& list);

  // For start-up wiring and tests.
  std::string agentToken() const;
  std::vector<MigrationTaskInfoPtr> Tasks() const;
  MigrationTaskInfoPtr Task(const std::string& id) const;
  std::string LocalFilePath(const MigrationTaskInfo& task) const;
  // Whether a job takes part in a round.
  static bool Ready(MigrationTaskInfo& task);
  // Whether local minute-of-day m (or m - 1440) is in the job's window.
  static bool InWindow(const MigrationTaskInfo& task, int64_t m);

 private:
  MigrationTaskInfoPtr newTaskInfo(const TaskInfoItem& item);
  std::string makeLocalFileName(const MigrationTaskInfo& task, const std::string& url) const;
  void removeLocalFile(const MigrationTaskInfo& task);
  void removeStaleDownloads();
  bool sleep(Clock::Duration d);

  Cfg cfg_;
  common::TaskManager& taskManager_;
  Clock& clock_;
  log::Logger& log_;
  Downloader download_;

  mutable std::mutex mutex_;  // the registry lock
  std::map<std::string, MigrationTaskInfoPtr> dispatchMap_;
  std::atomic<bool> stop_{false};
  std::stop_source stopSource_;
  mutable std::mutex tokenMu_;  // leaf lock for agentToken_
  std::string agentToken_;
  std::shared_ptr<AgentAPI> agentClient_;
};

}  // namespace tarn::agent

#endif  // TARN_AGENT_TASK_GENERATOR_H_
