#include "mig_worker/configure.h"

#include "log/logger.h"
#include "utils/files.h"
#include "utils/fmt.h"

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
  return Status::OK();
}

}  // namespace tarn::mig_worker
