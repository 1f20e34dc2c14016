#include "common/task_service.h"

#include <mutex>

#include "common/rpc_codec.h"
#include "utils/metrics.h"

namespace tarn::common {
namespace {

// Adapts a typed method to the byte-level handler of the RPC server.
template <typename Req, typename Resp, typename Fn>
rpc::RpcServer::Handler Typed(Fn fn) {
  return [fn](std::string_view in, std::string* out) -> tarn::Status {
    Req req;
    if (!rpc::DecodeRecord(in, &req)) {
      return tarn::Status::Error("rpc: malformed request record");
    }
    Resp resp;
    tarn::Status st = fn(req, &resp);
    if (st.ok()) *out = rpc::EncodeRecord(resp);
    return st;
  };
}

// Equal length and bytes, compared in time that does not depend on where the
// texts differ.
bool TokenEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Per worker connection: tasks handed out, and reports of success and of
// failure, keyed by the connection's "address:port".
metrics::Family<metrics::Counter>& WorkerTasks() {
  static auto& f = metrics::DefaultRegistry().Counters(
      "tarn_master_worker_tasks_total",
      "Tasks handed to a worker connection and the outcomes it reported.", {"peer", "event"});
  return f;
}

void CountForPeer(const char* event, double n) {
  const std::string& peer = rpc::RpcServer::CallPeer();
  if (!peer.empty() && n > 0) WorkerTasks().With({peer, event}).Inc(n);
}

}  // namespace

tarn::Status TaskServer::GetTask(const GetTaskRequest& req, GetTaskResponse* resp) {
  if (!TokenEquals(req.SecurityToken, securityToken_)) return tarn::Status::Error("invalid token");
  int64_t n = req.TaskNum < 1 ? 1 : req.TaskNum;
  if (n > kMaxTasksPerCall) n = kMaxTasksPerCall;
  resp->Tasks = taskManager_.GetTaskInfos(n);
  resp->Code = 0;
  CountForPeer("handed_out", static_cast<double>(resp->Tasks.size()));
  return tarn::Status::OK();
}

tarn::Status TaskServer::GetTaskRecord(const GetTaskRequest& req, std::string* record) {
  if (!TokenEquals(req.SecurityToken, securityToken_)) return tarn::Status::Error("invalid token");
  int64_t n = req.TaskNum < 1 ? 1 : req.TaskNum;
  if (n > kMaxTasksPerCall) n = kMaxTasksPerCall;
  rpc::TaskListWriter w(record);
  const int64_t given = taskManager_.GetTaskVisit(n, [&w](const TransferTask& t) { w.Add(t); });
  w.Finish(0);
  CountForPeer("handed_out", static_cast<double>(given));
  return tarn::Status::OK();
}

tarn::Status TaskServer::NotifyTask(const CompleteTaskRequest& req, CompleteTaskResponse* resp) {
  CodeResult r = taskManager_.CompleteTask(req);
  if (r.code == 0) CountForPeer(req.RetCode == 0 ? "completed" : "failed", 1);
  resp->Code = r.code;
  resp->ErrMsg = std::move(r.message);
  return tarn::Status::OK();
}

tarn::Status TaskServer::RenewTask(const RenewTaskRequest& req, RenewTaskResponse* resp) {
  CodeResult r = taskManager_.RenewTask(req.TaskType, req.TaskID);
  resp->Code = r.code;
  resp->ErrMsg = std::move(r.message);
  return tarn::Status::OK();
}

void TaskServer::RegisterOn(rpc::RpcServer& server) {
  WorkerTasks();  // the family shows from the first scrape on
  // The batch is encoded straight from the task records, under the one pool
  // lock acquisition that hands it out.
  server.Register(kMethodGetTask, [this](std::string_view in, std::string* out) -> tarn::Status {
    GetTaskRequest req;
    if (!rpc::DecodeRecord(in, &req)) return tarn::Status::Error("rpc: malformed request record");
    return GetTaskRecord(req, out);
  });
  server.Register(kMethodNotifyTask,
                  Typed<CompleteTaskRequest, CompleteTaskResponse>(
                      [this](const auto& q, auto* p) { return NotifyTask(q, p); }));
  server.Register(kMethodRenewTask,
                  Typed<RenewTaskRequest, RenewTaskResponse>(
                      [this](const auto& q, auto* p) { return RenewTask(q, p); }));
}

TaskService::TaskService(std::string token, TaskManager& m, rpc::ServerOptions o)
    : taskServer_(std::move(token), m), server_(std::make_unique<rpc::RpcServer>(o)) {
  taskServer_.RegisterOn(*server_);
}

Result<std::unique_ptr<TaskService>> TaskService::Start(int port, std::string securityToken,
                                                        TaskManager& taskManager, bool loopbackOnly,
                                                        int ioThreads) {
  rpc::ServerOptions o;
  o.port = port;
  o.loopbackOnly = loopbackOnly;
  o.ioThreads = ioThreads;
  std::unique_ptr<TaskService> s(new TaskService(std::move(securityToken), taskManager, o));
  tarn::Status st = s->server_->Start();
  if (!st.ok()) return st;
  return s;
}

tarn::Status StartTaskServer(int port, std::string securityToken, TaskManager& taskManager) {
  auto s = TaskService::Start(port, std::move(securityToken), taskManager);
  if (!s.ok()) return tarn::Status::Errorf("start task error:%s", s.status().message());
  // Process-wide: serves until the process ends and is never torn down.
  static std::mutex mu;
  static auto* services = new std::vector<std::unique_ptr<TaskService>>();
  std::lock_guard lock(mu);
  services->push_back(std::move(*s));
  return tarn::Status::OK();
}

}  // namespace tarn::common
