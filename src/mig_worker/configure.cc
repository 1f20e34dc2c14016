#include "mig_worker/configure.h"

#include <arpa/inet.h>

#include <charconv>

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
  std::string_view hosts = a.Worker.S3PathStyleHosts;
  while (!hosts.empty()) {
    const size_t comma = hosts.find(',');
    const std::string_view host = TrimSpace(hosts.substr(0, comma));
    if (!host.empty()) c.Worker.S3PathStyleHosts.push_back(ToLower(host));
    hosts = comma == std::string_view::npos ? std::string_view() : hosts.substr(comma + 1);
  }
  return c;
}

Status Cfg::CheckValid(std::ostream& out) {
  const PathInfo info = StatPath(Server.LogPath);
  if (info.state == PathState::kMissing) {
    if (Status st = MkdirAll(Server.LogPath, 0755); !st.ok()) {
      out << Sprintf("\"LogPath\" not exit, create failed: %s\n", st);
      return st;
    }
  } else {
    Status st = info.error;
    if (info.state == PathState::kExists && !info.is_dir)
      st = Status::Errorf("%s is not a directory", Server.LogPath);
    if (!st.ok()) {
      out << Sprintf("\"LogPath\" not correct, err: %s\n", st);
      return st;
    }
  }
  if (!log::IsLevelName(Server.LogLevel)) {
    Server.LogLevel = "INFO";
    out << "\"Loglevel\" not correct,set INFO default\n";
  }
  if (Server.MaxCpus < 2) {
    Server.MaxCpus = 8;
    out << "\"MaxCpus\" must greater than 1, set 8 default\n";
  }
  Worker.MaxBandWidth = agent::BandwidthToBytes(Worker.MaxBandWidth);
  if (!Worker.MetricsListenAddress.empty()) {
    if (auto a = ParseListenAddress(Worker.MetricsListenAddress); !a.ok()) {
      out << Sprintf("\"MetricsListenAddress\" not correct: %s\n", a.status());
      return Status::Errorf("MetricsListenAddress: %s", a.status().message());
    }
  }
  return Status::OK();
}

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return Status::Errorf("%q is not host:port", text);
  std::string host(text.substr(0, colon));
  const std::string_view portText = text.substr(colon + 1);
  int port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port < 1 || port > 65535)
    return Status::Errorf("%q: port must be 1 to 65535", text);
  if (host == "localhost") host = "127.0.0.1";
  unsigned char buf[16];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET6, host.c_str(), buf) != 1)
      return Status::Errorf("%q: host must be an IP address", text);
  } else if (inet_pton(AF_INET, host.c_str(), buf) != 1) {
    return Status::Errorf("%q: host must be an IP address", text);
  }
  return ListenAddress{host, port};
}

}  // namespace tarn::mig_worker
