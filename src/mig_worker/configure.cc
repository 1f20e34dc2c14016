/*
 * Turns the agent's settings into the worker's and validates them in place. agentCfg2WorkerCfg
 * copies values without judging them, so the bandwidth keeps the agent's unit until Check converts
 * it. CheckValid wraps Check with its own problem collector, while a caller that has a collector
 * can use Check directly. Refusals are collected rather than returned at once, and some bad values
 * are replaced by defaults with only a printed message.
 */
#include "mig_worker/configure.h"

#include <arpa/inet.h>

#include <charconv>

#include "common/rpc_tls.h"
#include "log/logger.h"
#include "utils/files.h"
#include "utils/fmt.h"
#include "utils/strings.h"

namespace tarn::mig_worker {

Cfg agentCfg2WorkerCfg(const agent::Cfg& a) {
  Cfg c;
  c.Server.LogPath = a.Log.LogPath;
  c.Server.LogLevel = a.Log.LogLevel;
  c.Server.LogSave = a.Log.LogSave;
  c.Server.MaxCpus = a.Agent.MaxCpus;
  c.HTTP.ConnectTimeout = a.Worker.HTTPConnectTimeout;
  c.Worker.MigrationServer = Sprintf("%s:%d", a.Worker.AgentServer, a.Agent.RPCServerListenPort);
  c.Worker.ShutdownTimeout = a.Worker.ShutdownTimeout;
  c.Worker.RenewTaskInterval = a.Worker.RenewTaskInterval;
  c.Worker.TaskExpireTime = a.Agent.TaskExpireTime;
  c.Worker.RPCRequestInterval = a.Worker.RPCRequestInterval;
  c.Worker.RPCFreeRequestInterval = a.Worker.RPCFreeRequestInterval;
  c.Worker.MaxConcurrency = a.Worker.MaxConcurrency;
  c.Worker.MaxBandWidth = a.Worker.MaxBandWidth;
  c.Worker.MaxTasks = a.Worker.RPCRequestMaxTasks;
  c.Worker.MaxRetry = a.Worker.MigrateMaxRetryTimes;
  c.Worker.SecurityToken = a.Agent.SecurityToken;
  c.Worker.PrivateKeyFile = a.Worker.PrivateKeyFile;
  c.Migration.MultiMaxConcurrency = a.Worker.MultiMaxConcurrency;
  c.Migration.BlockSize = a.Worker.BlockSize;
  c.Worker.MetricsListenAddress = a.Worker.MetricsListenAddress;
  c.Worker.StatusAllowList = a.Agent.StatusAllowList;
  // The in-process worker of a master that accepts both speaks TLS.
  auto mode = common::rpc::ParseTlsMode(a.Agent.RPCTLS);
  // Only "allow" is rewritten; "on", "off" and text that does not parse are copied unchanged.
  c.Worker.RPCTLS = mode.ok() && *mode == common::rpc::TlsMode::kAllow ? "on" : a.Agent.RPCTLS;
  c.Worker.RPCCertFile = a.Agent.RPCCertFile;
  c.Worker.RPCKeyFile = a.Agent.RPCKeyFile;
  c.Worker.RPCCAFile = a.Agent.RPCCAFile;
  std::string_view hosts = a.Worker.S3PathStyleHosts;
  // Splits at commas, trims, lowercases and skips blanks: "A.com, ,b.org" gives "a.com" and
  // "b.org".
  while (!hosts.empty()) {
    const size_t comma = hosts.find(',');
    const std::string_view host = TrimSpace(hosts.substr(0, comma));
    if (!host.empty()) c.Worker.S3PathStyleHosts.push_back(ToLower(host));
    // After the last item comma is npos, and npos + 1 wraps to 0, so without this case the loop
    // would take the same text for ever.
    hosts = comma == std::string_view::npos ? std::string_view() : hosts.substr(comma + 1);
  }
  return c;
}

Status Cfg::CheckValid(std::ostream& out, const agent::CheckOptions& options) {
  agent::CheckProblems problems(out);
  Check(problems, options);
  return problems.status();
}

void Cfg::Check(agent::CheckProblems& problems, const agent::CheckOptions& options) {
  const PathInfo info = StatPath(Server.LogPath);
  if (info.state == PathState::kMissing) {
    // Without createDirs a missing directory is accepted silently and left uncreated.
    Status st = options.createDirs ? MkdirAll(Server.LogPath, 0700) : Status::OK();
    if (!st.ok()) problems.Refuse(Sprintf("\"LogPath\" not exit, create failed: %s\n", st), st);
  } else {
    // A path that exists but is not a directory is refused here, as is one whose state could not
    // be read.
    Status st = info.error;
    if (info.state == PathState::kExists && !info.is_dir)
      st = Status::Errorf("%s is not a directory", Server.LogPath);
    if (!st.ok()) problems.Refuse(Sprintf("\"LogPath\" not correct, err: %s\n", st), st);
  }
  if (!log::IsLevelName(Server.LogLevel)) {
    Server.LogLevel = "INFO";
    problems.out() << "\"Loglevel\" not correct,set INFO default\n";
  }
  if (Server.MaxCpus < 2) {
    Server.MaxCpus = 8;
    problems.out() << "\"MaxCpus\" must greater than 1, set 8 default\n";
  }
  // The result overwrites its input, so a second run would convert an already converted number.
  Worker.MaxBandWidth = agent::BandwidthToBytes(Worker.MaxBandWidth);
  if (!Worker.MetricsListenAddress.empty()) {
    if (auto a = ParseListenAddress(Worker.MetricsListenAddress); !a.ok()) {
      problems.Refuse(Sprintf("\"MetricsListenAddress\" not correct: %s\n", a.status()),
                      Status::Errorf("MetricsListenAddress: %s", a.status().message()));
    }
  }
}

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  // The last colon is the separator because IPv6 text has colons of its own: "[::1]:9100" splits
  // into "[::1]" and "9100".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return Status::Errorf("%q is not host:port", text);
  std::string host(text.substr(0, colon));
  const std::string_view portText = text.substr(colon + 1);
  int port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character that is not a digit, so the end test refuses "80x"; a
  // number too large for int sets ec.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port < 1 || port > 65535)
    return Status::Errorf("%q: port must be 1 to 65535", text);
  // inet_pton reads numeric addresses only and resolves no names, so this one name is replaced
  // first.
  if (host == "localhost") host = "127.0.0.1";
  unsigned char buf[16];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // The brackets are dropped from the returned address, giving "::1" for "[::1]". IPv6 without
    // brackets goes to the IPv4 branch and is refused, as is an empty host.
    host = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET6, host.c_str(), buf) != 1)
      return Status::Errorf("%q: host must be an IP address", text);
  } else if (inet_pton(AF_INET, host.c_str(), buf) != 1) {
    return Status::Errorf("%q: host must be an IP address", text);
  }
  return ListenAddress{host, port};
}

}  // namespace tarn::mig_worker
