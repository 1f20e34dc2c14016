#include "mig_worker/migration_client.h"

#include "common/rpc_codec.h"
#include "common/task_service.h"
#include "log/logger.h"

namespace tarn::mig_worker {

using common::rpc::RpcClient;

namespace {

Result<std::shared_ptr<RpcClient>> Dial(const MigrationClientOptions& o) {
  common::rpc::DialOptions d;
  d.tls = o.tls;
  d.tls.token = o.securityToken;
  d.connectTimeout = o.connectTimeout;
  d.handshakeTimeout = o.handshakeTimeout;
  return RpcClient::Dial(o.addr, d);
}

}  // namespace

Result<std::shared_ptr<RpcClient>> MigrationClientImp::dial() const { return Dial(options_); }

Result<std::unique_ptr<MigrationClient>> NewMigrationClient(MigrationClientOptions options) {
  auto conn = Dial(options);
  if (!conn.ok()) {
    log::WorkerLogger().Error("rpc dailing err: %s", conn.status());
    return conn.status();
  }
  return std::unique_ptr<MigrationClient>(
      std::make_unique<MigrationClientImp>(std::move(options), std::move(*conn)));
}

MigrationClientImp::~MigrationClientImp() {
  std::shared_ptr<RpcClient> conn = current();
  if (conn) conn->Close();
}

std::shared_ptr<RpcClient> MigrationClientImp::current() {
  std::lock_guard lock(mu_);
  return rpcClient_;
}

std::vector<common::TaskInfo> MigrationClientImp::getTask(int64_t n) {
  common::GetTaskRequest req;
  req.TaskNum = n;
  req.SecurityToken = options_.securityToken;
  req.ClientIP = options_.clientIP;
  std::shared_ptr<RpcClient> conn = current();
  Result<std::string> answer = conn->Call(common::kMethodGetTask, common::rpc::EncodeRecord(req));
  tarn::Status err;
  if (answer.ok()) {
    common::GetTaskResponse resp;
    if (common::rpc::DecodeRecord(*answer, &resp)) return std::move(resp.Tasks);
    err = tarn::Status::Error("rpc: malformed response record");
  } else {
    err = answer.status();
  }
  if (err.message() == common::rpc::kErrShutdown) {
    auto fresh = dial();
    if (fresh.ok()) {
      std::shared_ptr<RpcClient> old;
      {
        std::lock_guard lock(mu_);
        // Another request may have reconnected already; keep its connection.
        if (rpcClient_ == conn) {
          old = std::exchange(rpcClient_, std::move(*fresh));
        } else {
          old = std::move(*fresh);
        }
      }
      old->Close();
      log::WorkerLogger().Info("RPC client reconnect");
      return {};
    }
    err = fresh.status();
  }
  log::WorkerLogger().Error("getTask error: %s", err);
  return {};
}

namespace {

// The shared tail of notifyTask and renewTask: the call's error, a malformed
// answer, or the master's refusal as an error.
template <typename Resp>
tarn::Status Finish(const Result<std::string>& answer, Resp* resp) {
  if (!answer.ok()) return answer.status();
  if (!common::rpc::DecodeRecord(*answer, resp)) {
    return tarn::Status::Error("rpc: malformed response record");
  }
  if (resp->Code != 0) return tarn::Status::Error(resp->ErrMsg);
  return tarn::Status::OK();
}

}  // namespace

tarn::Status MigrationClientImp::notifyTask(const common::CompleteTaskRequest& req,
                                            common::CompleteTaskResponse* resp) {
  std::shared_ptr<RpcClient> conn = current();
  return Finish(conn->Call(common::kMethodNotifyTask, common::rpc::EncodeRecord(req)), resp);
}

tarn::Status MigrationClientImp::renewTask(common::TaskType /*taskType*/,
                                           const std::string& taskID) {
  common::RenewTaskRequest req;
  req.TaskType = common::kTaskTypeMigration;
  req.TaskID = taskID;
  common::RenewTaskResponse resp;
  std::shared_ptr<RpcClient> conn = current();
  return Finish(conn->Call(common::kMethodRenewTask, common::rpc::EncodeRecord(req)), &resp);
}

}  // namespace tarn::mig_worker
