#include "mig_worker/migration_client.h"

#include <algorithm>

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

void SizeDeadlines(MigrationClientOptions& options, int64_t taskExpireSeconds) {
  const int64_t expire = taskExpireSeconds > 0 ? taskExpireSeconds : 600;
  options.callTimeout = std::chrono::milliseconds(std::clamp<int64_t>(expire * 1000 / 3, 2000, 60000));
  options.reportPatience = std::chrono::milliseconds(expire * 1000);
}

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

namespace {

// A call that failed because the connection is gone (closed, lost, or
// silent past the deadline): worth a new connection.
bool ConnectionLost(const tarn::Status& err) {
  const std::string& m = err.message();
  return m == common::rpc::kErrShutdown || m.starts_with(common::rpc::kErrDeadline);
}

}  // namespace

Result<std::shared_ptr<RpcClient>> MigrationClientImp::reconnect(
    const std::shared_ptr<RpcClient>& lost) {
  std::lock_guard dialing(dialMu_);
  if (std::shared_ptr<RpcClient> now = current(); now != lost) return now;  // done already
  const auto now = std::chrono::steady_clock::now();
  if (now < nextDial_) {
    return tarn::Status::Errorf("%s (reconnecting: next dial in %d ms)", common::rpc::kErrShutdown,
                                std::chrono::duration_cast<std::chrono::milliseconds>(nextDial_ - now).count());
  }
  auto fresh = dial();
  if (!fresh.ok()) {
    redialPause_ = std::clamp(redialPause_ * 2, options_.redialMin, options_.redialMax);
    nextDial_ = std::chrono::steady_clock::now() + redialPause_;
    log::WorkerLogger().Error("RPC client reconnect failed: %s", fresh.status());
    return fresh.status();
  }
  redialPause_ = std::chrono::milliseconds(0);
  std::shared_ptr<RpcClient> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(rpcClient_, *fresh);
  }
  if (old) old->Close();
  log::WorkerLogger().Info("RPC client reconnect");
  return fresh;
}

Result<std::string> MigrationClientImp::call(std::string_view method, const std::string& record,
                                             bool* lost) {
  *lost = false;
  std::shared_ptr<RpcClient> conn = current();
  Result<std::string> answer = conn->Call(method, record, options_.callTimeout);
  if (answer.ok() || !ConnectionLost(answer.status())) return answer;
  *lost = true;
  auto fresh = reconnect(conn);
  if (!fresh.ok()) return fresh.status();
  answer = (*fresh)->Call(method, record, options_.callTimeout);
  *lost = !answer.ok() && ConnectionLost(answer.status());
  return answer;
}

std::vector<common::TaskInfo> MigrationClientImp::getTask(int64_t n) {
  common::GetTaskRequest req;
  req.TaskNum = n;
  // Over TLS the handshake proved the token: it travels only over the plain
  // protocol.
  if (options_.tls.mode == common::rpc::TlsMode::kOff) req.SecurityToken = options_.securityToken;
  req.ClientIP = options_.clientIP;
  std::shared_ptr<RpcClient> conn = current();
  Result<std::string> answer =
      conn->Call(common::kMethodGetTask, common::rpc::EncodeRecord(req), options_.callTimeout);
  tarn::Status err;
  if (answer.ok()) {
    common::GetTaskResponse resp;
    if (common::rpc::DecodeRecord(*answer, &resp)) return std::move(resp.Tasks);
    err = tarn::Status::Error("rpc: malformed response record");
  } else {
    err = answer.status();
  }
  // A lost connection is replaced, and this request answered with no tasks:
  // tasks handed out on a connection whose answer never came are the
  // master's to expire and hand out again.
  if (ConnectionLost(err)) {
    auto fresh = reconnect(conn);
    if (fresh.ok()) return {};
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
  const std::string record = common::rpc::EncodeRecord(req);
  const auto giveUp = clock_.MonoNow() + options_.reportPatience;
  std::chrono::milliseconds pause = options_.redialMin;
  for (;;) {
    bool lost = false;
    Result<std::string> answer = call(common::kMethodNotifyTask, record, &lost);
    // An answer, even a refusal, is the master's word on the report; only a
    // lost connection (and no new one yet) leaves it undelivered.
    if (!lost || clock_.MonoNow() >= giveUp) return Finish(answer, resp);
    log::WorkerLogger().Warning("[taskid:%s] report not delivered (%s): trying again in %d ms",
                                req.TaskID, answer.status(), pause.count());
    clock_.SleepFor(pause);
    pause = std::min(pause * 2, options_.redialMax);
  }
}

tarn::Status MigrationClientImp::renewTask(common::TaskType /*taskType*/,
                                           const std::string& taskID) {
  common::RenewTaskRequest req;
  req.TaskType = common::kTaskTypeMigration;
  req.TaskID = taskID;
  common::RenewTaskResponse resp;
  bool lost = false;
  return Finish(call(common::kMethodRenewTask, common::rpc::EncodeRecord(req), &lost), &resp);
}

}  // namespace tarn::mig_worker
