#include "common/task_service.h"

#include <mutex>

#include "common/rpc_codec.h"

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

}  // namespace

tarn::Status TaskServer::GetTask(const GetTaskRequest& req, GetTaskResponse* resp) {
  if (!TokenEquals(req.SecurityToken, securityToken_)) return tarn::Status::Error("invalid token");
  int64_t n = req.TaskNum < 1 ? 1 : req.TaskNum;
  if (n > kMaxTasksPerCall) n = kMaxTasksPerCall;
  resp->Tasks = taskManager_.GetTaskInfos(n);
  resp->Code = 0;
  return tarn::Status::OK();
}

tarn::Status TaskServer::NotifyTask(const CompleteTaskRequest& req, CompleteTaskResponse* resp) {
  CodeResult r = taskManager_.CompleteTask(req);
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
  server.Register(kMethodGetTask, Typed<GetTaskRequest, GetTaskResponse>(
                                      [this](const auto& q, auto* p) { return GetTask(q, p); }));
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
