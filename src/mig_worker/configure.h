// The worker configuration record: the worker's view of agent.conf, derived
// from the validated agent record (never read from a file) and validated
// once before the worker starts.
//
// Threads: built and validated by the main thread at start; read-only after
// that, so any thread may read it.
#ifndef TARN_MIG_WORKER_CONFIGURE_H_
#define TARN_MIG_WORKER_CONFIGURE_H_

#include <cstdint>
#include <iostream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/configure.h"
#include "utils/status.h"

namespace tarn::mig_worker {

struct ServerCfg {
  std::string LogPath;
  std::string LogLevel;
  int LogSave = 0;
  int MaxCpus = 0;
};

struct HTTPCfg {
  int32_t ConnectTimeout = 0;  // milliseconds
};

struct WorkerCfg {
  std::string MigrationServer;  // "host:port" of the master's task RPC service
  int ShutdownTimeout = 0;         // seconds
  int RenewTaskInterval = 0;       // seconds
  // The master's TaskExpireTime (seconds, from this file's [Agent]; 0: the
  // shipped 600): sizes the task RPC's deadlines.
  int64_t TaskExpireTime = 0;
  int RPCRequestInterval = 0;      // milliseconds
  int RPCFreeRequestInterval = 0;  // milliseconds
  int MaxConcurrency = 0;
  int64_t MaxBandWidth = 0;  // 2^20 bits per second; bytes per second after CheckValid
  int MaxTasks = 0;
  int MaxRetry = 0;
  std::string SecurityToken;  // never logged
  std::string PrivateKeyFile;
  // "host:port" of the /metrics listener; empty: none. Checked by CheckValid.
  std::string MetricsListenAddress;
  // Who may read /metrics (see agent::AgentCfg::StatusAllowList).
  std::string StatusAllowList;
  // Task RPC security, from [Agent]: "on" or "off" ("allow" of an agent
  // with MixWoker becomes "on"), and the certificate files.
  std::string RPCTLS;
  std::string RPCCertFile;
  std::string RPCKeyFile;
  std::string RPCCAFile;
  // Endpoint host names of S3 sources addressed in the path, lower case.
  std::vector<std::string> S3PathStyleHosts;
};

struct MigrationCfg {
  int MultiMaxConcurrency = 0;
  int64_t BlockSize = 0;  // bytes
};

struct Cfg {
  ServerCfg Server;
  HTTPCfg HTTP;
  WorkerCfg Worker;
  MigrationCfg Migration;

  // Validates and normalises in place, printing each message to out: creates
  // a missing LogPath, resets an unknown LogLevel to "INFO" and a MaxCpus
  // below 2 to 8, and converts MaxBandWidth to bytes per second. A
  // MetricsListenAddress that ParseListenAddress refuses is an error naming
  // the key. Goes on after a refusal; the error joins them all. The private
  // key file is checked apart (CheckPrivateKeyFile). Call once.
  Status CheckValid(std::ostream& out = std::cout, const agent::CheckOptions& options = {});
  // The same checks, adding what they find to problems.
  void Check(agent::CheckProblems& problems, const agent::CheckOptions& options = {});
};

// The worker's record, field by field from the (validated) agent record.
Cfg agentCfg2WorkerCfg(const agent::Cfg& a);

// A listen address "host:port": host an IPv4 address, an IPv6 address in
// brackets or "localhost" (127.0.0.1); port 1 to 65535. Gives the IP address
// text and the port.
struct ListenAddress {
  std::string ip;
  int port = 0;
};
Result<ListenAddress> ParseListenAddress(std::string_view text);

}  // namespace tarn::mig_worker

#endif  // TARN_MIG_WORKER_CONFIGURE_H_
