// A control plane for the master's benchmarks: the initialization answers one
// COS job whose list slice is already on disk under sliceName; updates are
// accepted (or refused, where a benchmark never sends one); no network.
#ifndef TARN_BENCH_AGENT_SCRIPTED_AGENT_API_H_
#define TARN_BENCH_AGENT_SCRIPTED_AGENT_API_H_

#include <string>
#include <utility>

#include "agent/task_generator.h"

namespace tarn::agent {

class ScriptedAgentAPI : public AgentAPI {
 public:
  ScriptedAgentAPI(std::string jobID, std::string sliceName, bool acceptUpdates)
      : jobID_(std::move(jobID)), sliceName_(std::move(sliceName)), acceptUpdates_(acceptUpdates) {}

  Result<AgentInitResBody> agentInitialization(const AgentInitializationConfig&) override {
    TaskInfoItem it;
    it.Name = "bench";
    it.TaskID = jobID_;
    it.RunningStatus = 2;
    it.SrcProvider = "COS";
    it.SrcBucket = "source-bucket";
    it.SrcEndpoint = "cos.example.com";
    it.DstBucket = "target-bucket";
    it.DstEndpoint = "lum.example.com";
    it.SrcAkEncrypt = std::string(344, 'K');
    it.SrcSkEncrypt = std::string(344, 'K');
    it.DstAkEncrypt = std::string(344, 'K');
    it.DstSkEncrypt = std::string(344, 'K');
    it.ListFileSliceURL = "http://cp.invalid/" + sliceName_ + "?expires=1";
    it.ListFileSliceName = sliceName_;
    it.DailyStartTime = 0;
    it.DailyEndTime = 1439;
    AgentInitResBody r;
    r.StatusCode = 1;
    r.Result = {it};
    r.TotalCount = 1;
    r.AgentToken = "bench-token";
    return r;
  }
  Result<AgentListTaskResBody> agentListTask(const std::string&) override {
    return Status::Error("not used");
  }
  Result<AgentUpdateResBody> agentUpdataTask(const AgentUpdateReqConfig&) override {
    if (!acceptUpdates_) return Status::Error("not used");
    AgentUpdateResBody r;
    r.StatusCode = 1;
    return r;
  }
  Status agentQuitTask(const AgentQuitReqConfig&) override { return Status::OK(); }

 private:
  std::string jobID_;
  std::string sliceName_;
  bool acceptUpdates_;
};

}  // namespace tarn::agent

#endif  // TARN_BENCH_AGENT_SCRIPTED_AGENT_API_H_
