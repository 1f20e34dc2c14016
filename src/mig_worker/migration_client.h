// The worker's client of the master's task RPC service: fetches, renews and
// completes transfer tasks over one connection. Every call has a deadline;
// any call that finds the connection lost (or silent past its deadline)
// dials again, one dial at a time and with a growing pause after failed
// dials, and a renewal or report is then sent again on the new connection.
// A report is kept and tried again until the master answers it, so a
// network blip or a master restart in the middle of a long object loses no
// outcome.
//
// Thread safety: getTask, notifyTask and renewTask may run at the same time
// from different threads; calls share the one connection and may be in
// flight together. Replacing the connection is safe against calls running on
// the old one (they fail with "connection is shut down" and are retried).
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
#include "utils/clock.h"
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
  std::string securityToken;         // the key's source; sent only over the plain protocol; never logged
  std::string clientIP = "0.0.0.0";  // the worker's own address
  // RPCTLS and the certificate files; the token is securityToken.
  common::rpc::TlsSettings tls;
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds handshakeTimeout{10'000};
  // Longest wait for any one answer (0: none).
  std::chrono::milliseconds callTimeout{30'000};
  // How long a report that the master has not answered is tried again.
  std::chrono::milliseconds reportPatience{600'000};
  // Pause after a failed dial, doubling up to the maximum.
  std::chrono::milliseconds redialMin{250};
  std::chrono::milliseconds redialMax{10'000};
  // The pauses between report attempts are slept on this clock.
  Clock* clock = nullptr;  // null: the system clock
};

// Deadlines sized to the master's TaskExpireTime (seconds; 0 or less: the
// shipped 600): a call waits at most a third of it (2 to 60 s), so that a
// renewal that found the master silent is sent again, on a new connection,
// well before the task expires; a report is kept for the whole of it.
void SizeDeadlines(MigrationClientOptions& options, int64_t taskExpireSeconds);

class MigrationClientImp : public MigrationClient {
 public:
  MigrationClientImp(MigrationClientOptions options, std::shared_ptr<common::rpc::RpcClient> conn)
      : options_(std::move(options)),
        clock_(options_.clock ? *options_.clock : SystemClock()),
        rpcClient_(std::move(conn)) {}
  ~MigrationClientImp() override;

  std::vector<common::TaskInfo> getTask(int64_t n) override;
  tarn::Status notifyTask(const common::CompleteTaskRequest& req,
                          common::CompleteTaskResponse* resp) override;
  tarn::Status renewTask(common::TaskType taskType, const std::string& taskID) override;

 private:
  std::shared_ptr<common::rpc::RpcClient> current();
  Result<std::shared_ptr<common::rpc::RpcClient>> dial() const;
  // Dials again unless another caller already replaced `lost`, or the pause
  // after a failed dial has not passed; the connection to use, or the error.
  Result<std::shared_ptr<common::rpc::RpcClient>> reconnect(
      const std::shared_ptr<common::rpc::RpcClient>& lost);
  // One call; when the connection is lost, once more on a new one. *lost
  // tells whether it failed for want of a connection (lost, or no new one).
  Result<std::string> call(std::string_view method, const std::string& record, bool* lost);

  const MigrationClientOptions options_;
  Clock& clock_;
  std::mutex mu_;  // guards rpcClient_
  std::shared_ptr<common::rpc::RpcClient> rpcClient_;
  std::mutex dialMu_;  // one dial at a time; guards the two fields below
  std::chrono::steady_clock::time_point nextDial_{};
  std::chrono::milliseconds redialPause_{0};
};

// Connects to the master (TLS unless options.tls.mode is off). On failure
// writes "rpc dailing err: %s" to the worker log at level ERROR and returns
// the error.
Result<std::unique_ptr<MigrationClient>> NewMigrationClient(MigrationClientOptions options);

}  // namespace tarn::mig_worker

#endif  // TARN_MIG_WORKER_MIGRATION_CLIENT_H_
