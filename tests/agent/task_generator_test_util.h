// Shared pieces of the generator tests: a scripted control plane, a fixture
// with a real task manager, a fake clock and a captured log.
#ifndef TARN_TESTS_AGENT_TASK_GENERATOR_TEST_UTIL_H_
#define TARN_TESTS_AGENT_TASK_GENERATOR_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/task_generator.h"
#include "common/task_manager.h"
#include "log/logger.h"
#include "temp_dir.h"
#include "utils/clock.h"
#include "utils/files.h"

namespace tarn::agent::testutil {

// A control plane whose answers the test queues; the last answer of each kind
// repeats when the queue runs dry. Records every request.
class FakeAPI : public AgentAPI {
 public:
  struct State {
    std::mutex mu;
    std::deque<Result<AgentInitResBody>> inits;
    std::deque<Result<AgentListTaskResBody>> lists;
    std::deque<Result<AgentUpdateResBody>> updates;
    Status quit;
    std::vector<AgentInitializationConfig> initCalls;
    std::vector<std::string> listTokens;
    std::vector<AgentUpdateReqConfig> updateCalls;
    std::vector<AgentQuitReqConfig> quitCalls;
  };

  explicit FakeAPI(std::shared_ptr<State> st) : st_(std::move(st)) {}

  Result<AgentInitResBody> agentInitialization(const AgentInitializationConfig& body) override {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->initCalls.push_back(body);
    return Take(st_->inits, Result<AgentInitResBody>(Status::Error("no init answer")));
  }
  Result<AgentListTaskResBody> agentListTask(const std::string& token) override {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->listTokens.push_back(token);
    return Take(st_->lists, Result<AgentListTaskResBody>(Status::Error("no list answer")));
  }
  Result<AgentUpdateResBody> agentUpdataTask(const AgentUpdateReqConfig& body) override {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->updateCalls.push_back(body);
    return Take(st_->updates, Result<AgentUpdateResBody>(Status::Error("no update answer")));
  }
  Status agentQuitTask(const AgentQuitReqConfig& body) override {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->quitCalls.push_back(body);
    return st_->quit;
  }

 private:
  template <typename T>
  static T Take(std::deque<T>& q, T fallback) {
    if (q.empty()) return fallback;
    T v = q.front();
    if (q.size() > 1) q.pop_front();
    return v;
  }
  std::shared_ptr<State> st_;
};

inline TaskInfoItem Item(const std::string& id, const std::string& sliceName = "") {
  TaskInfoItem it;
  it.Name = "job-" + id;
  it.TaskID = id;
  it.RunningStatus = 2;
  it.SrcProvider = "COS";
  it.SrcBucket = "src";
  it.DstBucket = "dst";
  it.SrcAkEncrypt = "sak";
  it.DstAkEncrypt = "dak";
  it.TotalCount = 100;
  it.ListFileSliceURL = "http://cp/" + id + ".txt?sig=1";
  it.ListFileSliceName = sliceName;
  it.DailyStartTime = 0;
  it.DailyEndTime = 1439;
  return it;
}

inline AgentInitResBody InitOK(std::vector<TaskInfoItem> items, const std::string& token = "tok-1") {
  AgentInitResBody r;
  r.StatusCode = 1;
  r.Result = std::move(items);
  r.TotalCount = static_cast<int64_t>(r.Result.size());
  r.AgentToken = token;
  return r;
}

inline AgentListTaskResBody ListOK(std::vector<TaskInfoItem> items, int32_t code = 1) {
  AgentListTaskResBody r;
  r.StatusCode = code;
  r.Result = std::move(items);
  r.TotalCount = static_cast<int64_t>(r.Result.size());
  return r;
}

// A transfer task for one list line, buffered in the job as the list reader
// would buffer it.
inline common::TransferTaskPtr AddLine(MigrationTaskInfo& t, const std::string& name, int64_t size,
                                       int64_t offset, int32_t maxRetry = 3) {
  auto task = std::make_shared<common::TransferTask>();
  task->SrcObjectName = name;
  task->SrcStorageClass = "STANDARD";
  task->ObjectSize = size;
  task->Offset = offset;
  task->MaxRetryTime = maxRetry;
  std::lock_guard<std::mutex> l(t.TaskBuffer.Mu);
  EXPECT_TRUE(t.TaskBuffer.Add(task).ok());
  return task;
}

// A failed attempt (or `times` of them); the last one finishes the task.
inline void Fail(common::TransferTask& t, int times, const std::string& err) {
  t.CurRetryTime += times;
  t.ErrorInfo = err;
  if (t.CurRetryTime >= t.MaxRetryTime) t.finish();
}

// An update answer that names a slice for a job.
inline UpdateResItem Next(const std::string& id, const std::string& name, const std::string& url,
                          bool done = false) {
  UpdateResItem r;
  r.TaskID = id;
  r.NextSliceFileName = name;
  r.NextSliceFileUrl = url;
  r.NextUrlValid = true;
  r.DispatchDone = done;
  return r;
}

inline AgentUpdateResBody UpdateOK(std::vector<UpdateResItem> items = {}) {
  AgentUpdateResBody r;
  r.StatusCode = 1;
  r.Result = std::move(items);
  r.TotalCount = static_cast<int64_t>(r.Result.size());
  return r;
}

class GeneratorFixture : public ::testing::Test {
 protected:
  GeneratorFixture() {
    cfg.Agent.DataPath = dir.path();
    cfg.Agent.DispatchConcurrency = 2;
    cfg.Agent.LocalBufferTaskSize = 1000;
    cfg.Agent.TaskExpireTime = 300;
    cfg.Agent.DispatchMaxRetryTimes = 3;
    logger.AddSink(sink);
  }

  // Builds the task manager and the generator with the current settings.
  void Make(int64_t onlineTaskMaxNum = 100000) {
    common::QuotaCfg quota{1000000000, int64_t{1} << 50, 1};
    tm = common::NewTaskManager(onlineTaskMaxNum, quota, clock);
    gen = std::make_unique<AgentGenerator>(cfg, *tm, clock, logger, download);
  }

  // The next initialization answers these jobs.
  Status Init(std::vector<TaskInfoItem> items) {
    api->inits = {InitOK(std::move(items))};
    if (!gen) Make();
    return gen->init(std::make_unique<FakeAPI>(api));
  }

  bool Logged(const std::string& msg) const {
    auto m = sink->Messages();
    return std::find(m.begin(), m.end(), msg) != m.end();
  }

  // Writes a job's list file where the generator looks for it.
  std::string WriteList(const MigrationTaskInfo& t, const std::string& text) {
    return dir.Write(BaseName(gen->LocalFilePath(t)), text);
  }

  tarn::testutil::TempDir dir;
  Cfg cfg;
  FakeClock clock;
  log::Logger logger{clock};
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<FakeAPI::State> api = std::make_shared<FakeAPI::State>();
  AgentGenerator::Downloader download = [](const std::string&, const std::string&) {
    return Status::Error("no downloads in this test");
  };
  std::unique_ptr<common::TaskManager> tm;
  std::unique_ptr<AgentGenerator> gen;
};

}  // namespace tarn::agent::testutil

#endif  // TARN_TESTS_AGENT_TASK_GENERATOR_TEST_UTIL_H_
