// The master's task RPC service: `TaskServer` answers "TaskServer.GetTask",
// "TaskServer.NotifyTask" and "TaskServer.RenewTask" over the task manager,
// and StartTaskServer / TaskService put it on a TCP port.
//
// Thread safety: TaskServer's methods run on the RPC I/O threads, several at
// once; they meet only in the task manager. The task manager must outlive the
// service.
#ifndef TARN_COMMON_TASK_SERVICE_H_
#define TARN_COMMON_TASK_SERVICE_H_

#include <chrono>
#include <memory>
#include <string_view>
#include <string>

#include "common/rpc_server.h"
#include "common/task_manager.h"
#include "common/type_defs.h"
#include "utils/status.h"

namespace tarn::common {

inline constexpr char kTaskServiceName[] = "TaskServer";
inline constexpr char kMethodGetTask[] = "TaskServer.GetTask";
inline constexpr char kMethodNotifyTask[] = "TaskServer.NotifyTask";
inline constexpr char kMethodRenewTask[] = "TaskServer.RenewTask";
// Most tasks one GetTask call hands out, so that an answer stays well inside
// the response frame limit.
inline constexpr int64_t kMaxTasksPerCall = 10000;

class TaskServer {
 public:
  // Accepts the tokens of `keys` (null: none); share it with the RPC server
  // so that a reload changes both.
  TaskServer(std::shared_ptr<rpc::Keyring> keys, TaskManager& taskManager)
      : keys_(std::move(keys)), taskManager_(taskManager) {}
  // Accepts exactly `securityToken` (empty: none).
  TaskServer(const std::string& securityToken, TaskManager& taskManager);

  // On a connection already authenticated (a TLS handshake with the fleet's
  // key, or a plain CONNECT with the token) the request may carry no token;
  // otherwise it fails with "invalid token" unless its token is one of those
  // accepted. Hands out up to TaskNum tasks (at least 1, at most
  // kMaxTasksPerCall).
  tarn::Status GetTask(const GetTaskRequest& req, GetTaskResponse* resp);
  // The same answer as GetTask, appended to *record as its encoded
  // GetTaskResponse: what the RPC method sends.
  tarn::Status GetTaskRecord(const GetTaskRequest& req, std::string* record);
  // Never fails: the manager's code and message travel in the response.
  tarn::Status NotifyTask(const CompleteTaskRequest& req, CompleteTaskResponse* resp);
  tarn::Status RenewTask(const RenewTaskRequest& req, RenewTaskResponse* resp);

  // Registers the three methods on `server`: GetTask checks its own token
  // (and, when it matches, authenticates its connection); NotifyTask and
  // RenewTask need an authenticated connection. Also drops a connection's
  // per-worker metric series when it goes.
  void RegisterOn(rpc::RpcServer& server);

 private:
  bool TokenAccepted(std::string_view presented) const;

  const std::shared_ptr<rpc::Keyring> keys_;
  TaskManager& taskManager_;
};

// A running task RPC service: the listener, its I/O threads and the
// TaskServer. Destroying it closes the listener and every connection.
class TaskService {
 public:
  // Listens on `port` (0: an ephemeral one) on all interfaces, or on
  // 127.0.0.1 only with loopbackOnly; serves on `ioThreads` threads, with
  // TLS keyed from the token.
  static Result<std::unique_ptr<TaskService>> Start(int port, std::string securityToken,
                                                    TaskManager& taskManager,
                                                    bool loopbackOnly = false, int ioThreads = 2);
  // The same with every listener option given (options.tls.token is set
  // from securityToken; options.tls.previousToken is accepted too).
  static Result<std::unique_ptr<TaskService>> Start(rpc::ServerOptions options,
                                                    std::string securityToken,
                                                    TaskManager& taskManager);
  uint16_t port() const { return server_->port(); }
  rpc::RpcServer& server() { return *server_; }
  void Stop() { server_->Stop(); }

 private:
  TaskService(std::shared_ptr<rpc::Keyring> keys, TaskManager& m, rpc::ServerOptions o);
  TaskServer taskServer_;
  std::unique_ptr<rpc::RpcServer> server_;
};

// The start-up entry: starts the service on `port` on all interfaces and
// returns once it listens; it then serves on its own threads until the
// process ends. Fails with "start task error:%s".
tarn::Status StartTaskServer(int port, std::string securityToken, TaskManager& taskManager);

// Counts a refused authentication on the task RPC (tarn_rpc_invalid_token_total,
// by reason) and logs it to the agent log at level WARNING with the peer's
// address, at most one line per kAuthLogInterval (the lines in between are
// counted in the next one). Never sees a presented token. Any thread.
inline constexpr std::chrono::seconds kAuthLogInterval{10};
void ReportAuthFailure(const std::string& ip, std::string_view reason);

}  // namespace tarn::common

#endif  // TARN_COMMON_TASK_SERVICE_H_
