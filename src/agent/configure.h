// The agent configuration record: agent.conf read into `Cfg`, its start-up
// validation (`CheckValid`) and the reload loop (`AutoLoad`) that hands
// changed dispatch quotas and worker bandwidth to the running objects.
//
// Threads: the main thread loads and validates the record at start. After
// that only the reload loop writes it, and only the three [FlowControl] keys,
// which nothing else reads after start; every other field is read-only and
// may be read from any thread.
#ifndef TARN_AGENT_CONFIGURE_H_
#define TARN_AGENT_CONFIGURE_H_

#include <cstdint>
#include <functional>
#include <iostream>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/flow_control.h"
#include "log/logger.h"
#include "utils/clock.h"
#include "utils/status.h"

namespace tarn::agent {

// Control-plane host used when [Server] Host is empty.
inline constexpr const char kDefaultControlPlaneHost[] = "api.tarn.example.com";
// Scheme given to a [Server] Host written without one.
inline constexpr const char kDefaultControlPlaneScheme[] = "https";
// Shortest SecurityToken accepted, in bytes (`tarn-agent -g` prints one).
inline constexpr size_t kMinSecurityTokenBytes = 32;
// What the shipped configurations hold where a secret belongs.
inline constexpr const char kPlaceholderMark[] = "replace-with-";
// Control-plane path prefix used when [Server] Path is empty.
inline constexpr const char kDefaultControlPlanePath[] = "/v1/agent";

struct AccountCfg {
  std::string AccessKeyID;
  std::string SecretAccessKey;  // never logged
};

struct LogCfg {
  std::string LogPath;
  std::string LogLevel;
  int LogSave = 0;  // rotated files kept per log file
};

struct ServerCfg {
  std::string Host;
  std::string Path;
};

struct AgentCfg {
  std::string Type;  // "agent" or "worker"
  bool MixWoker = false;
  int MaxCpus = 0;
  int RPCServerListenPort = 0;
  int RequestTaskInterval = 0;  // accepted, not used
  int UpdateTaskInterval = 0;   // accepted, not used
  int DispatchConcurrency = 0;
  std::vector<std::string> MigrationTaskList;
  int64_t LocalBufferTaskSize = 0;
  int OnlineTaskMaxNum = 0;
  int64_t TaskExpireTime = 0;  // seconds
  int32_t DispatchMaxRetryTimes = 0;
  std::string SecurityToken;  // never logged
  // Master only: the token being rotated away from, still accepted beside
  // SecurityToken until the last worker has the new one. Never logged.
  std::string PreviousSecurityToken;
  std::string DataPath;
  std::string SrcInternalEndpoint;
  std::string DstInternalEndpoint;
  int ConfAutoLoadInterval = 0;  // seconds; 0 or less: no reload
  // Optional. Seconds a list download may go on under 1 KiB/s before it is
  // broken off and retried with a fresh URL; 0 or less (absent): 60.
  int ListDownloadStallTimeout = 0;
  // Optional. Comma-separated IP addresses and CIDR blocks whose clients may
  // read /metrics, /status and /status.json; empty: loopback clients only.
  std::string StatusAllowList;
  // Task RPC security and doors (optional; see the README's fleet section).
  // "on" (empty: on), "off" or "allow" (master only): TLS on the task RPC.
  std::string RPCTLS;
  // All three set: mutual TLS with certificates instead of the key derived
  // from SecurityToken (PEM files).
  std::string RPCCertFile;
  std::string RPCKeyFile;
  std::string RPCCAFile;
  // The IP address the master's RPC port listens on; empty: every interface.
  std::string RPCListenAddress;
  // Addresses and CIDR blocks that may open the task RPC; empty: any.
  std::string RPCAllowList;
  // Connections the master holds at once, in all and per client address;
  // 0 or absent: 1024 and 64.
  int RPCMaxConnections = 0;
  int RPCMaxConnectionsPerAddress = 0;
  // Optional. How many of a job's transfer tasks may wait to be counted (or
  // its failed objects to be reported) before reading its list pauses; 0 or
  // less (absent): 10 x (LocalBufferTaskSize + 1), at least 10000.
  int64_t MaxUncountedTasks = 0;
};

// Defaults of the two connection caps.
inline constexpr int kDefaultRPCMaxConnections = 1024;
inline constexpr int kDefaultRPCMaxConnectionsPerAddress = 64;

struct WorkerCfg {
  std::string AgentServer;
  int32_t HTTPConnectTimeout = 0;  // milliseconds
  int ShutdownTimeout = 0;         // seconds
  int RenewTaskInterval = 0;       // seconds
  int RPCRequestInterval = 0;      // milliseconds
  int RPCFreeRequestInterval = 0;  // milliseconds
  int MaxConcurrency = 0;
  int64_t MaxBandWidth = 0;  // 2^20 bits per second as read; converted by the worker record
  int RPCRequestMaxTasks = 0;
  int MigrateMaxRetryTimes = 0;
  int MultiMaxConcurrency = 0;
  int64_t BlockSize = 0;  // bytes
  std::string PrivateKeyFile;
  // Optional. "host:port" where a worker serves /metrics; empty: none.
  std::string MetricsListenAddress;
  // Optional. Comma-separated endpoint host names of S3 sources whose
  // buckets are addressed in the path ("host/bucket/key"); empty: none.
  std::string S3PathStyleHosts;
};

struct FlowControlCfg {
  int64_t QPS = 0;
  int64_t BandWidth = 0;  // 2^20 bits per second as read; bytes per second after CheckValid
  int64_t FlowControlInterval = 0;  // seconds

  // configure.FlowControlCfg{QPS:1, BandWidth:2, FlowControlInterval:3}
  std::string GoString() const;
  std::string ToString() const;  // {1 2 3}
};

// What a configuration check found. Each finding is printed to the stream
// as it comes: a refusal as its message, a warning as "WARNING: " and its
// text. Not thread-safe.
class CheckProblems {
 public:
  explicit CheckProblems(std::ostream& out) : out_(out) {}
  // Prints line (which ends in "\n") and records err as a refusal.
  void Refuse(std::string_view line, Status err);
  // Prints text and a line feed, and records it as a refusal.
  void Refuse(const std::string& text);
  void Warn(std::string_view text);
  bool ok() const { return errors_.empty(); }
  size_t refusals() const { return errors_.size(); }
  size_t warnings() const { return warnings_; }
  // OK, or the refusals' error texts joined by "; ".
  Status status() const;
  // For notes that are neither (a value reset to its default).
  std::ostream& out() { return out_; }

 private:
  std::ostream& out_;
  std::vector<Status> errors_;
  size_t warnings_ = 0;
};

struct CheckOptions {
  // Create a missing LogPath (and DataPath) as start-up does; false leaves
  // the disk untouched (tarn-agent -t).
  bool createDirs = true;
};

struct Cfg {
  AccountCfg Account;
  LogCfg Log;
  ServerCfg Server;
  AgentCfg Agent;
  WorkerCfg Worker;
  FlowControlCfg FlowControl;

  // Validates and normalises in place, printing each message to out: creates
  // a missing LogPath (and DataPath for Type "agent"), fills the default
  // Host and Path, refuses a Type other than "agent" or "worker", resets an
  // unknown LogLevel to "INFO" and a MaxCpus below 2 to 8, and converts
  // [FlowControl] BandWidth to bytes per second; refuses a StatusAllowList
  // that does not parse. Secrets: refuses a SecurityToken (and a
  // PreviousSecurityToken, master only) that is blank, holds a
  // "replace-with-" placeholder in any letter case, or is under 32 bytes; with
  // Type "agent" refuses [Account] keys that are empty or placeholders. A
  // Host without a scheme gets "https://"; a plain-http Host that is not a
  // loopback address draws a warning (Type "agent"). Goes on after a refusal,
  // so every problem is printed (the task RPC keys too, CheckRPCKeys); the
  // error joins them all. Call once.
  Status CheckValid(std::ostream& out = std::cout, const CheckOptions& options = {});
  // The same checks, adding what they find to problems.
  void Check(CheckProblems& problems, const CheckOptions& options = {});
};

// The task RPC keys of [Agent]: RPCTLS is on, off or allow (allow with Type
// agent only), the certificate files are all three or none and readable,
// RPCListenAddress is an IP address (or "localhost"), RPCAllowList parses,
// the caps are not negative. Prints a line naming the key and fails.
Status CheckRPCKeys(const Cfg& c, std::ostream& out);

// Reads the file at path into a fresh record; the error is the reader's text.
Result<Cfg> LoadConfigure(const std::string& path);

// A bandwidth of the file (units of 2^20 bits per second) in bytes per second:
// ×1048576/8. Values whose product leaves the signed 64-bit range saturate.
int64_t BandwidthToBytes(int64_t mbits);

// Where the reload hands its quotas. A target left empty is skipped.
struct ReloadTargets {
  // The task manager's quota of task type 0, and its replacement.
  std::function<common::QuotaCfg()> GetFlowControl;
  std::function<Status(const common::QuotaCfg&)> UploadFlowControl;
  // The in-process worker's bandwidth budget (bytes per second).
  std::function<void(int64_t)> SetWorkerTotalQuota;
  // The tokens the task RPC accepts (master), after a change of
  // SecurityToken or PreviousSecurityToken that passes the start's checks;
  // an error keeps the running tokens.
  std::function<Status(const std::string& current, const std::string& previous)> SetRPCTokens;
  // Certificate mode: reads renewed certificate files (logging what it did)
  // and warns as the certificate's expiry approaches. Every pass.
  std::function<void(log::Logger&)> RefreshRPCCertificates;
  // The token the in-process worker (MixWoker) started with and keeps: a
  // reload that would stop accepting it is refused. Empty: no such worker.
  std::string inProcessWorkerToken;
};

// The reload loop, run on its own thread in the agent role. With a
// ConfAutoLoadInterval of 0 or less it logs that and returns. Otherwise it
// waits 60 s, then every ConfAutoLoadInterval seconds (of the running record)
// re-reads path and hands a changed dispatch quota (Type "agent"), changed
// task RPC tokens (Type "agent") and a positive worker bandwidth (Type
// "worker" or MixWoker) to targets. Failures
// are logged and the loop goes on. Returns when stop is requested.
// running must outlive the call; logger is AgentLogger() in production.
void AutoLoad(Cfg& running, const std::string& path, const ReloadTargets& targets,
              log::Logger& logger, Clock& clock, std::stop_token stop);

}  // namespace tarn::agent

#endif  // TARN_AGENT_CONFIGURE_H_
