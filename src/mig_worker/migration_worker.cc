/*
 * Pulls batches of migration tasks from a server and runs them on pool threads, renewing each one
 * so that the server does not hand it out again. Run enters a batch in a waiting table, charges
 * bandwidth, takes a slot and submits the task; doTask then decrypts, prepares and runs it, and
 * finishTask reports it and gives back the slot and charge. PreRenewTask loops beside Run on a
 * thread of its own, renewing what is still in the table, while renewals_ covers tasks a pool
 * thread has taken. The table, the started_ count and the two stop sources are shared between
 * these threads, the first two under their own mutexes.
 */
#include "mig_worker/migration_worker.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "utils/metrics.h"

namespace tarn::mig_worker {
namespace {

using common::kSrcTypeHTTP;

// duration_cast truncates toward zero, so 1999 microseconds count as 1 millisecond.
int64_t MillisSince(Clock& clock, Clock::TimePoint start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count();
}

// why: the system's refusal (std::system_error when it gives no thread,
// std::bad_alloc when there is no memory for what the thread is handed).
std::string NoThreadText(std::string_view why) {
  return "cannot start a thread for the task: " + std::string(why);
}

// One finished migration in the metrics: its object and bytes by source kind
// and result code.
void CountMigration(const common::TaskInfo& task, common::WorkerErrorCodeType code) {
  // Function-local statics are initialised once, even when several task threads arrive together,
  // so the counters are looked up on the first call and reused.
  static auto& objects = metrics::DefaultRegistry().Counters(
      "tarn_worker_objects_total", "Objects migrated or given up, by source kind and result code.",
      {"source", "result"});
  static auto& bytes = metrics::DefaultRegistry().Counters(
      "tarn_worker_bytes_total", "Bytes of those objects, by source kind and result code.",
      {"source", "result"});
  // The kind as the job names its provider: "MIGRATE_FROM_HTTP_TO_LUM" gives "HTTP".
  std::string kind = common::NameOf(common::DataSourceTypeMap, task.SrcType);
  constexpr std::string_view kFrom = "MIGRATE_FROM_", kTo = "_TO_LUM";
  // The strict size test keeps prefix and suffix from sharing characters. "MIGRATE_FROM_TO_LUM"
  // passes both affix tests, but its 19 characters are fewer than 13 + 7, and the subtraction
  // below would wrap around. A name that fails the test is used whole as the label.
  if (kind.starts_with(kFrom) && kind.ends_with(kTo) && kind.size() > kFrom.size() + kTo.size())
    kind = kind.substr(kFrom.size(), kind.size() - kFrom.size() - kTo.size());
  // The values must stand in the order of the label names given at registration: source, then
  // result.
  const std::vector<std::string> labels{kind, common::NameOf(common::WorkerErrorsMap, code)};
  objects.With(labels).Inc();
  if (task.ObjectSize > 0) bytes.With(labels).Inc(static_cast<double>(task.ObjectSize));
}

}  // namespace

// The name is ignored. std::jthread passes its own stop token to fn, and its constructor throws
// std::system_error when the system gives no thread.
std::jthread StartThread(const std::string&, std::function<void(std::stop_token)> fn) {
  return std::jthread(std::move(fn));
}

uint32_t getNewLogid() {
  // One generator per thread, so drawing an id takes no lock. Two draws of the random device are
  // joined into a 64-bit seed.
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }());
  const uint64_t r63 = rng() >> 1;  // 63 random bits
  // The remainder fits 12 bits, and the shift moves it to bits 20 to 31: pid 5000 gives 904 there.
  const uint32_t pidBits = static_cast<uint32_t>(getpid() % 4096) << 20;
  return pidBits | static_cast<uint32_t>(r63 >> 31);
}

// Statics() must be filled before this call. The flow control, slots and keys are borrowed as raw
// pointers, so they must outlive the worker that uses this environment.
MigrationWorkerEnv DefaultMigrationWorkerEnv(const Cfg& cfg) {
  WorkerStatics& s = Statics();
  MigrationWorkerEnv env;
  env.renewTaskInterval = std::chrono::seconds(cfg.Worker.RenewTaskInterval);
  env.rpcRequestInterval = std::chrono::milliseconds(cfg.Worker.RPCRequestInterval);
  env.rpcFreeRequestInterval = std::chrono::milliseconds(cfg.Worker.RPCFreeRequestInterval);
  env.maxTasks = cfg.Worker.MaxTasks;
  env.clock = &SystemClock();
  env.logger = &log::WorkerLogger();
  env.accessLogger = &log::AccessLogger();
  env.flowControl = s.DefaultFlowControl.get();
  env.slots = s.MaxConcurrencyCh.get();
  env.keys = s.PrivateKey.get();
  env.clientIP = s.ClientLocalIP;
  // The returned closure shares ownership of the Task and so keeps it alive until it has run. The
  // Task itself holds a reference to info, which the caller must keep in place for as long as the
  // closure may be called.
  env.newTask = [](common::TaskInfo& info, uint32_t logID) -> Result<PreparedTask> {
    auto task = NewTask(info, logID);
    if (!task.ok()) return task.status();
    std::shared_ptr<Task> shared = std::move(task).value();
    return PreparedTask([shared] { return shared->Run(); });
  };
  return env;
}

// logger_, clock_, renewals_ and taskThreads_ are built from env_, not from the moved-from
// parameter, so env_ has to be declared before them. The renewal callback captures this, which
// ties the worker to its address. The pool gets one thread per slot, and at least one if the
// capacity is zero or less.
MigrationWorker::MigrationWorker(std::unique_ptr<MigrationClient> client, MigrationWorkerEnv env)
    : migrationClient_(std::move(client)),
      env_(std::move(env)),
      logger_(*env_.logger),
      clock_(*env_.clock),
      rpcRequestIntervalNs_(env_.rpcRequestInterval.count()),
      renewals_(clock_, env_.renewTaskInterval, env_.startThread,
                [this](common::TaskType type, const std::string& taskID, uint32_t logID) {
                  renewOnce(type, taskID, logID);
                }),
      taskThreads_(static_cast<size_t>(std::max(1, env_.slots->Capacity())), env_.startThread) {}

// Waits for submitted tasks to finish rather than cancelling them, and for PreRenewTask, which
// destroySource_ wakes from its sleep. Run is not counted in started_, so it must have returned
// before the worker is destroyed.
MigrationWorker::~MigrationWorker() {
  Stop();
  destroySource_.request_stop();
  std::unique_lock lock(startedMu_);
  startedCv_.wait(lock, [this] { return started_ == 0; });
}

// Ends Run at its next loop test and cuts its pause short; a batch already fetched is still
// submitted to the end. PreRenewTask listens to destroySource_ instead, so waiting tasks go on
// being renewed after this call. Calling it again changes nothing.
void MigrationWorker::Stop() {
  stopped_.store(true);
  stopSource_.request_stop();
}

// Counts the tasks in the waiting table, not those being migrated: an entry leaves once its own
// renewal is set up or, for HTTP, once its bandwidth is charged.
size_t MigrationWorker::onlineTasks() const {
  std::lock_guard lock(onlineTaskMu_);
  return onlineTaskMap_.size();
}

// Includes tasks submitted but not yet begun, and PreRenewTask itself, so an idle worker with that
// loop running reports 1.
int MigrationWorker::startedTasks() const {
  std::lock_guard lock(startedMu_);
  return started_;
}

// The pause Run chose after its latest fetch, or the configured request interval before the first
// one.
Clock::Duration MigrationWorker::rpcRequestInterval() const {
  return Clock::Duration(rpcRequestIntervalNs_.load());
}

// Erasing an id that is not in the table does nothing.
void MigrationWorker::releaseOnlineTask(const std::string& taskID) {
  std::lock_guard lock(onlineTaskMu_);
  onlineTaskMap_.erase(taskID);
}

void MigrationWorker::Run() {
  while (!stopped_.load()) {
    std::vector<common::TaskInfo> tasks = migrationClient_->getTask(env_.maxTasks);
    const int64_t n = static_cast<int64_t>(tasks.size());
    // An empty answer selects the free-request interval, so the server can be polled at a
    // different pace when it has no work.
    const Clock::Duration pause = n == 0 ? env_.rpcFreeRequestInterval : env_.rpcRequestInterval;
    rpcRequestIntervalNs_.store(pause.count());
    logger_.Info("migration-worker request %d tasks, get %d tasks actually", env_.maxTasks, n);
    {
      // The whole batch is entered before the first task is charged, because later tasks may wait
      // behind the charges and slots of earlier ones and must be renewed meanwhile. A repeated id
      // keeps one entry.
      std::lock_guard lock(onlineTaskMu_);
      for (const auto& t : tasks) onlineTaskMap_[t.TaskID] = t.Type;
    }
    for (auto& t : tasks) {
      const bool http = t.SrcType == kSrcTypeHTTP;
      int64_t charge = 0;
      // The size of an HTTP task is not known yet, so its charge stays 0 here and doTask makes it
      // after the source has answered.
      if (!http) charge = env_.flowControl->Check(t.ObjectSize);
      // Taken on this thread and released in finishTask, on whichever thread that runs.
      env_.slots->Acquire();
      // The task stays in the waiting table (renewed by PreRenewTask) until
      // doTask has its own renewal in place.
      {
        std::lock_guard lock(startedMu_);
        // Counted before the submit, so that the decrement of a quick task cannot come first and
        // the destructor cannot miss a queued one.
        ++started_;
      }
      // The task stays here until a pool thread has taken it: should no
      // thread come, it is failed from this one.
      auto task = std::make_shared<common::TaskInfo>(std::move(t));
      Status submitted = taskThreads_.Submit("task " + task->TaskID, [this, task, charge] {
        doTask(std::move(*task), charge);
        std::lock_guard lock(startedMu_);
        // Notified with the mutex held: the destructor cannot see zero and destroy the condition
        // variable between the decrement and the notification.
        if (--started_ == 0) startedCv_.notify_all();
      });
      // No thread took the task, so *task has not been moved from and can still be reported. No
      // renewal was registered either, hence the nullopt.
      if (!submitted.ok()) {
        const std::string why = NoThreadText(submitted.message());
        const uint32_t logID = getNewLogid();
        logger_.Error("[logid:%d] [taskid:%s] %s", logID, task->TaskID, why);
        finishTask(*task, logID, common::INIT_TASK_INSTANCE_ERROR, why, clock_.Now(), charge,
                   !http, std::nullopt);
        // finishTask removes the table entry itself when the task was not charged, which here is
        // the HTTP case; a charged task has to be removed separately.
        if (!http) releaseOnlineTask(task->TaskID);
        std::lock_guard lock(startedMu_);
        if (--started_ == 0) startedCv_.notify_all();
      }
    }
    clock_.SleepFor(pause, stopSource_.get_token());
  }
  logger_.Info("worker stoped");
}

void MigrationWorker::PreRenewTask() {
  {
    std::lock_guard lock(startedMu_);
    ++started_;
  }
  const std::stop_token stop = destroySource_.get_token();
  while (!stop.stop_requested()) {
    {
      // The lock is held through the whole pass, renewal calls included. Once releaseOnlineTask
      // returns, this loop therefore no longer renews that task, but releases and new batches wait
      // until the pass ends.
      std::lock_guard lock(onlineTaskMu_);
      for (const auto& [id, type] : onlineTaskMap_) {
        // A failed renewal is logged and the entry stays, so the next pass tries it again.
        Status s = migrationClient_->renewTask(type, id);
        if (!s.ok()) {
          logger_.Error("[taskid:%s] renew task error: %s", id, s);
        } else {
          logger_.Trace("[taskid:%s] renew task success", id);
        }
      }
      logger_.Trace("the number of tasks to be executed online is: %d", onlineTaskMap_.size());
    }
    clock_.SleepFor(env_.renewTaskInterval, stop);
  }
  std::lock_guard lock(startedMu_);
  if (--started_ == 0) startedCv_.notify_all();
}

void MigrationWorker::renewOnce(common::TaskType type, const std::string& taskID,
                                uint32_t logID) {
  Status s = migrationClient_->renewTask(type, taskID);
  if (!s.ok()) {
    logger_.Error("[logid:%d] renew task error: %s", logID, s);
  } else {
    logger_.Trace("[logid:%d] renew task success", logID);
  }
}

// Works on its own copy of the task, which outlives the prepared closure that refers to it. The
// steps run inside a lambda so that an early return still reaches finishTask, where the report is
// sent and the slot given back.
void MigrationWorker::doTask(common::TaskInfo task, int64_t charge) {
  const Clock::TimePoint start = clock_.Now();
  const uint32_t logID = getNewLogid();
  const bool http = task.SrcType == kSrcTypeHTTP;
  // Stands for the exits before the migration runs: they set errMsg and leave this code as it is.
  common::WorkerErrorCodeType code = common::INIT_TASK_INSTANCE_ERROR;
  std::string errMsg;
  bool httpTaskInitStatus = false;

  // The task is renewed from the moment it is taken until its report is
  // sent, whatever it does meanwhile: the probe in newTask may read up to
  // BlockSize bytes, which on a slow source outlasts the master's expiry.
  Result<uint64_t> renewal = renewals_.Add(task.Type, task.TaskID, logID);
  // Until here the waiting table renewed it; an HTTP task stays there until
  // its bandwidth is charged.
  if (!http) releaseOnlineTask(task.TaskID);

  [&] {
    if (!renewal.ok()) {
      // Unrenewed, the task would expire at the master and run twice.
      errMsg = NoThreadText(renewal.status().message());
      logger_.Error("[logid:%d] %s", logID, errMsg);
      return;
    }
    // Without a private key the task fails here, before a source or destination is contacted. The
    // report carries a fixed text, while the detailed status goes to the log.
    Status decrypted = env_.keys ? TransferTaskRsaDecrypt(task, *env_.keys)
                                 : Status::Error("private key error");
    if (!decrypted.ok()) {
      logger_.Warning("[logid:%d] ak or sk rsa decrypt error: %s", logID, decrypted);
      errMsg = "ak/sk decrypt failed";
      return;
    }
    (void)completeTaskInfo(task);
    logger_.Info(
        "[logid:%d] get a new transfer task, tasktype: %s, src_endpoind: %s, dst_bucket: %s, "
        "dst_object: %s",
        logID, common::NameOf(common::DataSourceTypeMap, task.SrcType), task.SrcEndpoint,
        task.DstBucketName, task.DstObjectName);
    Result<PreparedTask> prepared = env_.newTask(task, logID);
    if (!prepared.ok()) {
      logger_.Warning("[logid:%d] init task occurs an error: %s", logID, prepared.status());
      errMsg = prepared.status().message();
      return;
    }
    if (http) {
      // The size is known only now that the source has answered.
      charge = env_.flowControl->Check(task.ObjectSize);
      // From here finishTask must return the charge. An HTTP task that failed earlier, say at
      // decryption, still has this false and is removed from the waiting table instead.
      httpTaskInitStatus = true;
      releaseOnlineTask(task.TaskID);
    }
    TaskResult result = (*prepared)();
    code = result.code;
    errMsg = result.error.ok() ? "success" : result.error.message();
  }();

  finishTask(task, logID, code, errMsg, start, charge, !http || httpTaskInitStatus,
             renewal.ok() ? std::optional<uint64_t>(*renewal) : std::nullopt);
}

// Ends a task, whether it ran or not. The report comes before the renewal is dropped, so the task
// cannot expire while the report is under way. charged tells whether flow control holds charge for
// the task; if not, the waiting table still holds its entry.
void MigrationWorker::finishTask(const common::TaskInfo& task, uint32_t logID,
                                 common::WorkerErrorCodeType code, const std::string& errMsg,
                                 Clock::TimePoint start, int64_t charge, bool charged,
                                 std::optional<uint64_t> renewal) {
  common::CompleteTaskRequest req;
  req.TaskType = 0;
  req.TaskID = task.TaskID;
  // The server gets just 0 or -1 with the error text; the exact code goes to the access log and
  // the metrics.
  req.RetCode = code == common::LUM_OK ? 0 : -1;
  req.ErrInfo = errMsg;
  req.ClientIP = env_.clientIP;
  req.ObjectSize = task.ObjectSize;
  common::CompleteTaskResponse resp;
  // A failed report is logged and the function goes on, since the slot and the charge must be
  // given back regardless.
  if (Status s = migrationClient_->notifyTask(req, &resp); !s.ok()) {
    logger_.Error("[logid:%d] notify task error: %s", logID, s);
  } else {
    logger_.Info("[logid:%d] task: %s complete, response code is: %d", logID, task.TaskID,
                 resp.Code);
  }
  // Reported: the master no longer waits for renewals of this task.
  if (renewal) renewals_.Remove(*renewal);
  printAccessLog(logID, task, code, start, errMsg);
  CountMigration(task, code);

  env_.slots->Release();
  if (charged) {
    env_.flowControl->Reset(charge);
  } else {
    releaseOnlineTask(task.TaskID);
  }
}

// Arguments match the format by position, 21 of each, so a new field needs both in the same place.
// taskid is MigTaskInfoID here, whereas other log lines print TaskID; logid links them. cost_time
// includes sending the report, which finishTask does first.
void MigrationWorker::printAccessLog(uint32_t logID, const common::TaskInfo& task,
                                     common::WorkerErrorCodeType code, Clock::TimePoint start,
                                     const std::string& errMsg) {
  env_.accessLogger->Info(
      "request_id=%s logid=%d taskid=%s task_type=%s status=%s cost_time=%d object_size=%d "
      "src_bucket=%s src_object=%s src_endpoint=%s src_region=%s src_storage_class=%s "
      "dst_bucket=%s dst_object=%s dst_prefix=%s dst_endpoint=%s dst_storage_class=%s "
      "dst_acl=%s strategy=%s encryption_type=%d err_msg=%s",
      task.RequestID, logID, task.MigTaskInfoID, common::NameOf(common::DataSourceTypeMap, task.SrcType),
      common::NameOf(common::WorkerErrorsMap, code), MillisSince(clock_, start), task.ObjectSize,
      task.SrcBucketName, task.SrcObjectName, task.SrcEndpoint, task.SrcRegion,
      task.SrcStorageClass, task.DstBucketName, task.DstObjectName, task.DstPrefix,
      task.DstEndpoint, task.DstStorageClass, task.DstACL,
      common::NameOf(common::StrategyTypeMap, task.Strategy), task.EncryptionType, errMsg);
}

// Reads Statics(), which must be filled beforehand. A bad TLS mode or a client that cannot be made
// is returned as a status, and no worker is built.
Result<std::unique_ptr<MigrationWorker>> NewMigrationWorker(const Cfg& cfg) {
  MigrationClientOptions options;
  options.addr = cfg.Worker.MigrationServer;
  options.securityToken = cfg.Worker.SecurityToken;
  auto tlsMode = common::rpc::ParseTlsMode(cfg.Worker.RPCTLS);
  if (!tlsMode.ok()) return Status::Errorf("RPCTLS: %s", tlsMode.status().message());
  // Filled by position: mode, token, certificate, key, CA file.
  options.tls = {*tlsMode, cfg.Worker.SecurityToken, cfg.Worker.RPCCertFile,
                 cfg.Worker.RPCKeyFile, cfg.Worker.RPCCAFile};
  options.clientIP = Statics().ClientLocalIP;
  // Has to come before the options are moved into the client.
  SizeDeadlines(options, cfg.Worker.TaskExpireTime);
  auto client = NewMigrationClient(std::move(options));
  if (!client.ok()) return client.status();
  return std::make_unique<MigrationWorker>(std::move(client).value(),
                                           DefaultMigrationWorkerEnv(cfg));
}

}  // namespace tarn::mig_worker
