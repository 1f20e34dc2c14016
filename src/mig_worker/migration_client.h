// The worker's client of the master's task RPC service: fetches, renews and
// completes transfer tasks over one connection, which getTask replaces when
// the master has gone away and come back.
//
// Thread safety: getTask, notifyTask and renewTask may run at the same time
// from different threads; calls share the one connection and may be in
// flight together. Replacing the connection is safe against calls running on
// the old one (they fail with "connection is shut down").
#ifndef TARN_MIG_WORKER_MIGRATION_CLIENT_H_
#define TARN_MIG_WORKER_MIGRATION_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/rpc_client.h"
#include "common/type_defs.h"
#include "utils/status.h"

namespace tarn::mig_worker {

// What the worker loop needs from the master.
class MigrationClient {
 public:
  virtual ~MigrationClient() = default;
  // Up to n tasks; an empty list on any failure (logged to the worker log).
  virtual std::vector<common::TaskInfo> getTask(int64_t n) = 0;
  // Reports how a task ended; fails with the call's error or, when the master
  // refuses the report, with its ErrMsg.
  virtual tarn::Status notifyTask(const common::CompleteTaskRequest& req,
                                  common::CompleteTaskResponse* resp) = 0;
  // Renews a task; errors as for notifyTask.
  virtual tarn::Status renewTask(common::TaskType taskType, const std::string& taskID) = 0;
};

struct MigrationClientOptions {
  std::string addr;                  // the master, host ":" port (MigrationServer)
  std::string securityToken;         // sent with every task request; never logged
  std::string clientIP = "0.0.0.0";  // the worker's own address
  // RPCTLS and the certificate files; the token is securityToken.
  common::rpc::TlsSettings tls;
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds handshakeTimeout{10'000};
};

class MigrationClientImp : public MigrationClient {
 public:
  MigrationClientImp(MigrationClientOptions options, std::shared_ptr<common::rpc::RpcClient> conn)
      : options_(std::move(options)), rpcClient_(std::move(conn)) {}
  ~MigrationClientImp() override;

  std::vector<common::TaskInfo> getTask(int64_t n) override;
  tarn::Status notifyTask(const common::CompleteTaskRequest& req,
                          common::CompleteTaskResponse* resp) override;
  tarn::Status renewTask(common::TaskType taskType, const std::string& taskID) override;

 private:
  std::shared_ptr<common::rpc::RpcClient> current();
  Result<std::shared_ptr<common::rpc::RpcClient>> dial() const;

  const MigrationClientOptions options_;
  std::mutex mu_;  // guards rpcClient_
  std::shared_ptr<common::rpc::RpcClient> rpcClient_;
};

// Connects to the master (TLS unless options.tls.mode is off). On failure
// writes "rpc dailing err: %s" to the worker log at level ERROR and returns
// the error.
Result<std::unique_ptr<MigrationClient>> NewMigrationClient(MigrationClientOptions options);

}  // namespace tarn::mig_worker

#endif  // TARN_MIG_WORKER_MIGRATION_CLIENT_H_
