/*
 * Carries worker calls from the RPC server to the task manager and turns the manager's result
 * codes into responses. A fetch checks the token itself, and a match vouches for its connection,
 * which the later reports and renewals on that connection depend on. Token checks and per-worker
 * counters both learn the caller from the RPC server's call state, so the methods are meant to run
 * inside a call. The start functions build one keyring, share it between the listener and the
 * handlers, and register the handlers before listening.
 */
#include "common/task_service.h"

#include <mutex>

#include "common/rpc_codec.h"
#include "log/logger.h"
#include "utils/metrics.h"

namespace tarn::common {
namespace {

// Adapts a typed method to the byte-level handler of the RPC server.
template <typename Req, typename Resp, typename Fn>
rpc::RpcServer::Handler Typed(Fn fn) {
  // The response is encoded only when the method returns OK, so a method that wants its own code
  // and message to reach the worker must put them in the response and still return OK. A record
  // that doesn't decode never reaches the method.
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

// Per worker connection: tasks handed out, and reports of success and of
// failure, keyed by the connection's "address:port".
metrics::Family<metrics::Counter>& WorkerTasks() {
  static auto& f = metrics::DefaultRegistry().Counters(
      "tarn_master_worker_tasks_total",
      "Tasks handed to a worker connection and the outcomes it reported.", {"peer", "event"});
  return f;
}

metrics::Family<metrics::Counter>& InvalidTokens() {
  static auto& f = metrics::DefaultRegistry().Counters(
      "tarn_rpc_invalid_token_total",
      "Task RPC authentications refused: a TLS handshake without the fleet's key, a wrong token, "
      "a plain CONNECT to a TLS-only master, a call on a connection that presented no token.",
      {"reason"});
  return f;
}

// With no peer or a zero count no series is touched, so a worker that keeps polling an empty queue
// creates none.
void CountForPeer(const char* event, double n) {
  const std::string& peer = rpc::RpcServer::CallPeer();
  if (!peer.empty() && n > 0) WorkerTasks().With({peer, event}).Inc(n);
}

// The peer's address without its port.
std::string PeerIp(const std::string& peer) {
  // The last colon ends the address, so an IPv6 peer keeps its own colons: "[a::b]:70" becomes
  // "[a::b]", then "a::b". Text without a colon comes back whole.
  std::string ip = peer.substr(0, peer.rfind(':'));
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  return ip;
}

// Null when the token is empty, even if a previous one is given, or when Make rejects the pair.
// TokenAccepted then matches no presented token.
std::shared_ptr<rpc::Keyring> KeysOf(const std::string& token, const std::string& previous) {
  if (token.empty()) return nullptr;
  auto keys = rpc::Keyring::Make(token, previous);
  return keys.ok() ? std::move(keys).value() : nullptr;
}

}  // namespace

TaskServer::TaskServer(const std::string& securityToken, TaskManager& taskManager)
    : keys_(KeysOf(securityToken, "")), taskManager_(taskManager) {}

// Checks the token of a GetTask; a match authenticates the caller's
// connection.
bool TaskServer::TokenAccepted(std::string_view presented) const {
  // Over TLS the handshake proved the token; a token presented anyway must
  // still be one of ours.
  if (presented.empty() && rpc::RpcServer::CallAuthenticated()) return true;
  // Vouching marks the whole connection, so a worker's later NotifyTask and RenewTask calls need
  // no token of their own.
  if (keys_ && keys_->Accepts(presented)) {
    rpc::RpcServer::VouchForCaller();
    return true;
  }
  ReportAuthFailure(PeerIp(rpc::RpcServer::CallPeer()), "invalid_token");
  return false;
}

void ReportAuthFailure(const std::string& ip, std::string_view reason) {
  // Counted before the throttle below, so the metric includes refusals that get no log line.
  InvalidTokens().With({std::string(reason)}).Inc();
  static std::mutex mu;
  static std::chrono::steady_clock::time_point last;
  static bool logged = false;
  static uint64_t suppressed = 0;
  const auto now = std::chrono::steady_clock::now();
  uint64_t skipped;
  {
    // The lock covers only the throttle's state; the line is written after it is released, so a
    // slow log doesn't hold up other refusals.
    std::lock_guard lock(mu);
    // `logged` lets the first refusal through even if the steady clock still reads under ten
    // seconds. With refusals at 0, 3, 7 and 12 s, lines appear at 0 and 12, the second reporting 2
    // more.
    if (logged && now - last < kAuthLogInterval) {
      ++suppressed;
      return;
    }
    logged = true;
    last = now;
    skipped = std::exchange(suppressed, 0);
  }
  log::AgentLogger().Warning(
      "task RPC: refused a peer at %s (%s); %d more refusals since the last such line",
      ip.empty() ? std::string("unknown address") : ip, reason, skipped);
}

tarn::Status TaskServer::GetTask(const GetTaskRequest& req, GetTaskResponse* resp) {
  if (!TokenAccepted(req.SecurityToken)) return tarn::Status::Error("invalid token");
  // A TaskNum of 0 or -5 asks for 1 task, and 25000 is cut to 10000.
  int64_t n = req.TaskNum < 1 ? 1 : req.TaskNum;
  if (n > kMaxTasksPerCall) n = kMaxTasksPerCall;
  resp->Tasks = taskManager_.GetTaskInfos(n);
  resp->Code = 0;
  // Counts what the queue actually gave, which may be less than n.
  CountForPeer("handed_out", static_cast<double>(resp->Tasks.size()));
  return tarn::Status::OK();
}

// A refused token returns before the writer exists, so *record is left untouched. Limits and
// counting must stay in step with GetTask, which promises the same answer.
tarn::Status TaskServer::GetTaskRecord(const GetTaskRequest& req, std::string* record) {
  if (!TokenAccepted(req.SecurityToken)) return tarn::Status::Error("invalid token");
  int64_t n = req.TaskNum < 1 ? 1 : req.TaskNum;
  if (n > kMaxTasksPerCall) n = kMaxTasksPerCall;
  rpc::TaskListWriter w(record);
  // The visitor runs under the pool's lock, so it only encodes; anything slow here would stall
  // other users of the pool.
  const int64_t given = taskManager_.GetTaskVisit(n, [&w](const TransferTask& t) { w.Add(t); });
  w.Finish(0);
  CountForPeer("handed_out", static_cast<double>(given));
  return tarn::Status::OK();
}

tarn::Status TaskServer::NotifyTask(const CompleteTaskRequest& req, CompleteTaskResponse* resp) {
  CodeResult r = taskManager_.CompleteTask(req);
  // Only reports the manager accepted are counted; one answered with 451 or 459 changes no series.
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
  WorkerTasks();  // the families show from the first scrape on
  InvalidTokens();
  server.OnRpcConnectionClosed([](const std::string& peer) {
    // These names must match the events passed to CountForPeer. One missing here would leave its
    // series behind after the connection closes.
    for (const char* event : {"handed_out", "completed", "failed"})
      WorkerTasks().Remove({peer, event});
  });
  // The batch is encoded straight from the task records, under the one pool
  // lock acquisition that hands it out.
  server.Register(kMethodGetTask, [this](std::string_view in, std::string* out) -> tarn::Status {
    GetTaskRequest req;
    if (!rpc::DecodeRecord(in, &req)) return tarn::Status::Error("rpc: malformed request record");
    return GetTaskRecord(req, out);
  }, /*open=*/true);
  // Unlike GetTask, these two are not registered as open, so the connection must already be
  // authenticated, by its handshake or by an earlier GetTask with a matching token.
  server.Register(kMethodNotifyTask,
                  Typed<CompleteTaskRequest, CompleteTaskResponse>(
                      [this](const auto& q, auto* p) { return NotifyTask(q, p); }));
  server.Register(kMethodRenewTask,
                  Typed<RenewTaskRequest, RenewTaskResponse>(
                      [this](const auto& q, auto* p) { return RenewTask(q, p); }));
}

TaskService::TaskService(std::shared_ptr<rpc::Keyring> keys, TaskManager& m,
                         rpc::ServerOptions o)
    : taskServer_(std::move(keys), m), server_(std::make_unique<rpc::RpcServer>(o)) {
  // The handlers keep a pointer to taskServer_, which is declared before server_ and so is
  // destroyed after it.
  taskServer_.RegisterOn(*server_);
}

Result<std::unique_ptr<TaskService>> TaskService::Start(int port, std::string securityToken,
                                                        TaskManager& taskManager, bool loopbackOnly,
                                                        int ioThreads) {
  rpc::ServerOptions o;
  o.port = port;
  o.loopbackOnly = loopbackOnly;
  o.ioThreads = ioThreads;
  return Start(std::move(o), std::move(securityToken), taskManager);
}

Result<std::unique_ptr<TaskService>> TaskService::Start(rpc::ServerOptions o,
                                                        std::string securityToken,
                                                        TaskManager& taskManager) {
  o.tls.token = std::move(securityToken);
  // A keyring supplied by the caller wins over the tokens. Whichever is used goes to both the
  // listener and the TaskServer.
  if (!o.keys) o.keys = KeysOf(o.tls.token, o.tls.previousToken);
  if (!o.onAuthFailure) o.onAuthFailure = ReportAuthFailure;
  std::unique_ptr<TaskService> s(new TaskService(o.keys, taskManager, o));
  tarn::Status st = s->server_->Start();
  // Returning here destroys the service that failed to listen; the caller gets only the status.
  if (!st.ok()) return st;
  return s;
}

tarn::Status StartTaskServer(int port, std::string securityToken, TaskManager& taskManager) {
  auto s = TaskService::Start(port, std::move(securityToken), taskManager);
  if (!s.ok()) return tarn::Status::Errorf("start task error:%s", s.status().message());
  // Process-wide: serves until the process ends and is never torn down.
  static std::mutex mu;
  // Held through a pointer that is not deleted, so no destructor stops the services during exit.
  // Each successful call adds one.
  static auto* services = new std::vector<std::unique_ptr<TaskService>>();
  std::lock_guard lock(mu);
  services->push_back(std::move(*s));
  return tarn::Status::OK();
}

}  // namespace tarn::common
