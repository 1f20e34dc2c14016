#include "agent_main/app.h"

#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_client.h"
#include "agent/configure.h"
#include "agent/pacing.h"
#include "agent/status_page.h"
#include "agent/task_generator.h"
#include "agent/util.h"
#include "agent_main/flags.h"
#include "common/task_manager.h"
#include "common/task_service.h"
#include "log/log_setup.h"
#include "log/logger.h"
#include "mig_worker/configure.h"
#include "mig_worker/migration_worker.h"
#include "mig_worker/util.h"
#include "net/http_client.h"
#include "utils/clock.h"
#include "utils/crypto_util/crypto_util.h"
#include "utils/files.h"
#include "utils/fmt.h"
#include "utils/uuid.h"
#include "utils/metrics.h"

#ifndef TARN_PRODUCT_URL
#define TARN_PRODUCT_URL "https://tarn.example.com/agent"
#endif

namespace tarn::agent_main {
namespace {

constexpr const char* kVersion = "v1.0.6";
constexpr int kLogBufferLength = 10240;

template <typename... Args>
void Print(std::string_view format, const Args&... args) {
  const std::string text = Sprintf(format, args...);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Takes the first termination signal. The signals stay blocked afterwards, so
// any later one is left pending and changes nothing.
int WaitForTerminationSignal() {
  const sigset_t set = TerminationSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

// The worker role running inside this process, as start-up and shutdown see
// it: stop taking tasks, and how many migrations still hold a slot.
class WorkerRole {
 public:
  virtual ~WorkerRole() = default;
  virtual void Stop() = 0;
  virtual int RunningMigrations() const = 0;
};

// The migration worker with its request loop and renewal pass, each on a
// thread of its own for the life of the process.
class MigrationWorkerRole : public WorkerRole {
 public:
  explicit MigrationWorkerRole(std::unique_ptr<mig_worker::MigrationWorker> worker)
      : worker_(std::move(worker)) {
    // Never joined: the process ends with _Exit while they still run.
    std::thread([w = worker_.get()] { w->Run(); }).detach();
    std::thread([w = worker_.get()] { w->PreRenewTask(); }).detach();
  }
  void Stop() override { worker_->Stop(); }
  int RunningMigrations() const override { return mig_worker::Statics().MaxConcurrencyCh->Held(); }

 private:
  // Never destroyed: the process ends with _Exit while the loops use it.
  std::unique_ptr<mig_worker::MigrationWorker> worker_;
};

// Builds the migration worker and connects it to the master at
// cfg.Worker.MigrationServer.
Result<std::unique_ptr<WorkerRole>> NewWorkerRole(const mig_worker::Cfg& cfg) {
  auto worker = mig_worker::NewMigrationWorker(cfg);
  if (!worker.ok()) return worker.status();
  return std::unique_ptr<WorkerRole>(
      std::make_unique<MigrationWorkerRole>(std::move(worker).value()));
}

// The control-plane client with a count of calls and of failed calls per
// call in the metrics registry.
class MeteredAgentAPI : public agent::AgentAPI {
 public:
  explicit MeteredAgentAPI(std::unique_ptr<agent::AgentAPI> inner) : inner_(std::move(inner)) {}

  Result<agent::AgentInitResBody> agentInitialization(
      const agent::AgentInitializationConfig& body) override {
    return Count("initialization", inner_->agentInitialization(body));
  }
  Result<agent::AgentListTaskResBody> agentListTask(const std::string& agentToken) override {
    return Count("list_task", inner_->agentListTask(agentToken));
  }
  Result<agent::AgentUpdateResBody> agentUpdataTask(const agent::AgentUpdateReqConfig& body) override {
    return Count("update_task", inner_->agentUpdataTask(body));
  }
  Status agentQuitTask(const agent::AgentQuitReqConfig& body) override {
    Status s = inner_->agentQuitTask(body);
    Record("quit", s.ok());
    return s;
  }

 private:
  template <typename T>
  T Count(const char* call, T result) {
    // A call fails when it is not answered or answered with a failure code.
    Record(call, result.ok() && result->StatusCode == common::AGENT_STATUS_OK);
    return result;
  }
  static void Record(const char* call, bool ok) {
    static auto& calls = metrics::DefaultRegistry().Counters(
        "tarn_control_plane_calls_total", "Calls to the control plane.", {"call"});
    static auto& errors = metrics::DefaultRegistry().Counters(
        "tarn_control_plane_errors_total",
        "Control-plane calls that failed or were answered with a failure code.", {"call"});
    calls.With({call}).Inc();
    if (!ok) errors.With({call}).Inc();
  }

  std::unique_ptr<agent::AgentAPI> inner_;
};

// Everything the agent role starts. The reload loop and the RPC service are
// not stopped at shutdown: they end with the process.
struct AgentRole {
  std::unique_ptr<common::TaskManager> DefaultTaskManager;
  std::unique_ptr<agent::AgentGenerator> DefaultAgentGenerator;
  std::jthread reload;
  // The task RPC listener with the status pages.
  std::unique_ptr<common::TaskServer> taskServer;
  std::unique_ptr<common::rpc::RpcServer> rpc;
  std::unique_ptr<agent::MasterStatus> status;
};

// The task RPC listener's options from [Agent]: the address, TLS, the
// allow-lists, the connection caps and the idle limit (TaskExpireTime).
Result<common::rpc::ServerOptions> RpcOptions(const agent::Cfg& cfg, AllowList statusAllow) {
  const agent::AgentCfg& a = cfg.Agent;
  common::rpc::ServerOptions o;
  o.port = a.RPCServerListenPort;
  o.bindAddress = a.RPCListenAddress == "localhost" ? "127.0.0.1" : a.RPCListenAddress;
  auto mode = common::rpc::ParseTlsMode(a.RPCTLS);
  if (!mode.ok()) return Status::Errorf("RPCTLS: %s", mode.status().message());
  o.tls = {*mode, a.SecurityToken, a.RPCCertFile, a.RPCKeyFile, a.RPCCAFile,
           a.PreviousSecurityToken};
  if (!a.RPCAllowList.empty()) {
    auto rpcAllow = AllowList::Parse(a.RPCAllowList);
    if (!rpcAllow.ok()) return Status::Errorf("RPCAllowList: %s", rpcAllow.status().message());
    o.rpcAllow = std::move(rpcAllow).value();
  }
  o.pageAllow = std::move(statusAllow);
  o.maxConnections = static_cast<size_t>(
      a.RPCMaxConnections > 0 ? a.RPCMaxConnections : agent::kDefaultRPCMaxConnections);
  o.maxConnectionsPerAddress = static_cast<size_t>(a.RPCMaxConnectionsPerAddress > 0
                                                       ? a.RPCMaxConnectionsPerAddress
                                                       : agent::kDefaultRPCMaxConnectionsPerAddress);
  if (a.TaskExpireTime > 0) {
    o.idleTimeout = std::chrono::seconds(a.TaskExpireTime);
    o.handshakeTimeout = std::min<std::chrono::milliseconds>(o.handshakeTimeout, o.idleTimeout);
  }
  o.onAuthFailure = common::ReportAuthFailure;
  return o;
}

// Starts the task RPC service with /metrics, /status, /status.json and
// /debug/rpc beside it on the same port (told apart from the RPC by the
// first byte). Fails with "start task error:%s".
Status StartRpcWithStatus(const agent::Cfg& cfg, AgentRole& role) {
  auto allow = AllowList::Parse(cfg.Agent.StatusAllowList);
  if (!allow.ok()) return Status::Errorf("start task error:%s", allow.status().message());
  auto o = RpcOptions(cfg, *allow);
  if (!o.ok()) return Status::Errorf("start task error:%s", o.status().message());
  // One set of accepted tokens for the TLS keys, the plain CONNECT and
  // GetTask, which a reload replaces for all three at once.
  auto keys = common::rpc::Keyring::Make(cfg.Agent.SecurityToken, cfg.Agent.PreviousSecurityToken);
  if (!keys.ok()) return Status::Errorf("start task error:%s", keys.status().message());
  o->keys = *keys;
  role.rpc = std::make_unique<common::rpc::RpcServer>(std::move(o).value());
  role.taskServer = std::make_unique<common::TaskServer>(*keys, *role.DefaultTaskManager);
  role.taskServer->RegisterOn(*role.rpc);
  role.status = std::make_unique<agent::MasterStatus>(agent::StatusSources{
      .taskManager = role.DefaultTaskManager.get(),
      .jobs = [gen = role.DefaultAgentGenerator.get()] { return gen->JobViews(); },
      .server = role.rpc.get(),
      .localBufferTaskSize = cfg.Agent.LocalBufferTaskSize});
  role.status->ObserveFinishes();
  role.status->ServeOn(*role.rpc, std::move(allow).value());
  if (Status s = role.rpc->Start(); !s.ok()) return Status::Errorf("start task error:%s", s.message());
  return Status::OK();
}

void StartAgentRole(agent::Cfg& cfg, const std::string& conf_path, AgentRole& role) {
  auto& setup = log::AgentLogSetup();
  setup.LogBufferLength = kLogBufferLength;
  setup.LogWithBlocking = false;
  setup.LogFormat = "[%t %d] [%L] %M";
  if (Status s = setup.Init("agent", cfg.Log.LogLevel, cfg.Log.LogPath, false, "H",
                            static_cast<int>(cfg.Log.LogSave));
      !s.ok()) {
    Print("agent-master: err in log.Init():%s\n", s);
    abnormalExit();
  }

  // The agent's process-wide objects: the HTTP client for list downloads,
  // the task manager, then the generator with its registration at the
  // control plane.
  agent::InitDefaultHTTPClient(agent::DownloadOptionsFor(cfg.Agent));
  const common::QuotaCfg quota{cfg.FlowControl.QPS, cfg.FlowControl.BandWidth,
                               cfg.FlowControl.FlowControlInterval};
  role.DefaultTaskManager = common::NewTaskManager(cfg.Agent.OnlineTaskMaxNum, quota);
  common::TaskManager* tm = role.DefaultTaskManager.get();
  tm->Start();
  Status generated = agent::CheckGeneratorConfig(cfg.Agent);
  if (generated.ok()) {
    auto client = agent::NewClientWithConfig(
        {.Ak = cfg.Account.AccessKeyID, .Sk = cfg.Account.SecretAccessKey, .Endpoint = cfg.Server.Host},
        cfg.Server.Path);
    if (client.ok()) {
      role.DefaultAgentGenerator = std::make_unique<agent::AgentGenerator>(cfg, *tm);
      generated = role.DefaultAgentGenerator->init(
          std::make_unique<MeteredAgentAPI>(std::move(client).value()));
    } else {
      generated = client.status();
    }
  }
  if (!generated.ok()) {
    Print("agent static variable init err: %s\n", generated);
    abnormalExit();
  }

  // Background loops, in this order: generator, progress updates, reload.
  agent::AgentGenerator* gen = role.DefaultAgentGenerator.get();
  std::thread([gen] { gen->TaskGeneratorLoop(); }).detach();
  std::thread([gen] { gen->TaskUpdateLoop(); }).detach();
  agent::ReloadTargets targets;
  targets.GetFlowControl = [tm] { return tm->GetFlowControl(); };
  targets.UploadFlowControl = [tm](const common::QuotaCfg& q) { return tm->UploadFlowControl(q); };
  if (cfg.Agent.MixWoker) {
    // The in-process worker's budget is built right after this role starts,
    // long before the first reload 60 s from now.
    targets.SetWorkerTotalQuota = [](int64_t bytes) {
      (void)mig_worker::Statics().DefaultFlowControl->setTotalQuota(bytes);
    };
  }
  log::AgentLogger().Info("%s", agent::DescribeDispatchBound(agent::DispatchRateBound(agent::DispatchPacingOf(cfg))));
  log::AgentLogger().Info("agent start success");

  if (Status s = StartRpcWithStatus(cfg, role); !s.ok()) {
    Print("start task serve failed: %s", s);
    abnormalExit();
  }
  // The reload loop last: it may replace the task RPC's tokens.
  targets.SetRPCTokens = [rpc = role.rpc.get()](const std::string& current,
                                                const std::string& previous) {
    return rpc->SetTokens(current, previous);
  };
  if (cfg.Agent.MixWoker) targets.inProcessWorkerToken = cfg.Agent.SecurityToken;
  if (!cfg.Agent.RPCCertFile.empty()) {
    targets.RefreshRPCCertificates = [rpc = role.rpc.get(), file = cfg.Agent.RPCCertFile,
                                      warned = int64_t{-1}](log::Logger& logger) mutable {
      auto reloaded = rpc->ReloadCertificates();
      if (!reloaded.ok()) {
        logger.Error("reload: task RPC certificate files not taken: %s", reloaded.status());
      } else if (*reloaded) {
        logger.Info("reload: task RPC certificate files read again; new connections use them");
      }
      auto expiry = common::rpc::CertificateExpiry(file, SystemClock());
      const int64_t left = expiry.ok() ? *expiry - SystemClock().NowUnix() : 0;
      // At most one warning a day while the end is near.
      if (expiry.ok() && left < common::rpc::kCertificateWarnSeconds && left / 86400 != warned) {
        warned = left / 86400;
        if (left <= 0) {
          logger.Error("the task RPC certificate %s has expired: new workers cannot connect "
                       "until it is renewed", file);
        } else {
          logger.Warning("the task RPC certificate %s expires in %d day(s): renew it", file,
                         left / 86400);
        }
      }
    };
  }
  role.reload = std::jthread([&cfg, conf_path, targets](std::stop_token stop) {
    agent::AutoLoad(cfg, conf_path, targets, log::AgentLogger(), SystemClock(), stop);
  });
}

std::unique_ptr<WorkerRole> StartWorkerRole(const agent::Cfg& cfg, mig_worker::Cfg& wcfg) {
  wcfg = mig_worker::agentCfg2WorkerCfg(cfg);
  Status valid = wcfg.CheckValid(std::cout);
  // Settings under which no migration could run are refused here too.
  if (valid.ok()) valid = mig_worker::CheckWorkerLimits(wcfg);
  if (!valid.ok()) {
    Print("agent-worker: err in conf.Init():%s\n", valid);
    abnormalExit();
  }
  auto& setup = log::WorkerLogSetup();
  setup.LogBufferLength = kLogBufferLength;
  setup.LogWithBlocking = false;
  if (Status s = setup.Init("worker", wcfg.Server.LogLevel, wcfg.Server.LogPath, false, "H",
                            static_cast<int>(wcfg.Server.LogSave));
      !s.ok()) {
    Print("agent-worker: err in log.Init():%s\n", s);
    abnormalExit();
  }
  mig_worker::StaticVarInit(wcfg);
  if (Status s = mig_worker::StartMetricsListener(wcfg); !s.ok()) {
    Print("agent-worker: err in metrics listener:%s\n", s);
    abnormalExit();
  }
  auto worker = NewWorkerRole(wcfg);
  if (!worker.ok()) {
    Print("agent-worker init failed, %s\n", worker.status());
    abnormalExit();
  }
  log::WorkerLogger().Info("%s", agent::DescribeWorkerBound(cfg.Worker.RPCRequestMaxTasks,
                                                           cfg.Worker.RPCRequestInterval,
                                                           cfg.Worker.MaxConcurrency));
  log::WorkerLogger().Info("agent-worker start");
  return std::move(worker).value();
}

// Stops the generator (it tells the control plane that the agent quits and
// removes the local list files) and sets the task manager's stop flag.
void StopAgentRole(AgentRole& role) {
  if (role.DefaultAgentGenerator) (void)role.DefaultAgentGenerator->Stop();
  if (role.DefaultTaskManager) role.DefaultTaskManager->Stop();
  log::AgentLogger().Info("agent shutdown success");
}

// tarn-agent -t: every check of the start-up that needs neither the network
// nor a log file, with every problem printed; nothing is created or started.
// Returns the exit status: 0 when the configuration is fit to start.
int CheckConfiguration(const std::string& conf_path) {
  auto loaded = agent::LoadConfigure(conf_path);
  if (!loaded.ok()) {
    Print("main():err in loadConfigure:%s\n", loaded.status());
    Print("%s: cannot be read, the agent would not start\n", conf_path);
    return 1;
  }
  agent::Cfg cfg = std::move(loaded).value();
  agent::CheckProblems problems(std::cout);
  const agent::CheckOptions options{.createDirs = false};
  cfg.Check(problems, options);
  if (cfg.Agent.Type == "worker" || cfg.Agent.MixWoker) {
    mig_worker::Cfg wcfg = mig_worker::agentCfg2WorkerCfg(cfg);
    // The worker's LogPath is the agent's, checked above.
    wcfg.Server.LogPath.clear();
    wcfg.Check(problems, options);
    if (Status s = mig_worker::CheckWorkerLimits(wcfg); !s.ok())
      problems.Refuse(std::string(s.message()));
    if (Status s = mig_worker::CheckPrivateKeyFile(wcfg.Worker.PrivateKeyFile, std::cout); !s.ok())
      problems.Refuse(std::string(s.message()));
  }
  // The largest rates the pacing allows, so the bound is known before a
  // migration starts.
  if (cfg.Agent.Type == "agent") {
    Print("%s\n", agent::DescribeDispatchBound(agent::DispatchRateBound(agent::DispatchPacingOf(cfg))));
  }
  if (cfg.Agent.Type == "worker" || cfg.Agent.MixWoker) {
    Print("%s\n", agent::DescribeWorkerBound(cfg.Worker.RPCRequestMaxTasks, cfg.Worker.RPCRequestInterval,
                                             cfg.Worker.MaxConcurrency));
  }
  if (!problems.ok()) {
    Print("%s: %d problem(s), the agent would not start\n", conf_path, problems.refusals());
    return 1;
  }
  Print("%s: configuration OK\n", conf_path);
  return 0;
}

// Keeps secrets (account and task keys, tokens, the private key) out of
// core dumps and away from other processes of the same user, and makes
// every file and directory the process creates private to its user.
void ProtectProcess() {
  ::umask(077);
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit noCore{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &noCore);
}

}  // namespace

Status LimitCpus(int n) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
    return Status::Errorf("sched_getaffinity: %s", ErrnoText(errno));
  if (n <= 0 || CPU_COUNT(&allowed) <= n) return Status::OK();
  cpu_set_t limited;
  CPU_ZERO(&limited);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &limited);
      ++taken;
    }
  }
  if (sched_setaffinity(0, sizeof limited, &limited) != 0)
    return Status::Errorf("sched_setaffinity: %s", ErrnoText(errno));
  return Status::OK();
}

void abnormalExit() {
  std::fflush(nullptr);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::fflush(nullptr);
  // Background threads are still running: end without running destructors.
  std::_Exit(1);
}

int Main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  const sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // libcurl's process-wide set-up, also before any thread exists.
  net::GlobalInit();

  const std::string program = argc > 0 ? argv[0] : "tarn-agent";
  const FlagParse parsed = ParseFlags(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (!parsed.ok) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), FlagUsage(program).c_str());
    return 2;
  }
  if (parsed.flags.help) {
    std::fputs(FlagUsage(program).c_str(), stderr);
    return 0;
  }
  if (parsed.flags.version) {
    Print("tarn agent %s from %s\n", kVersion, TARN_PRODUCT_URL);
    return 0;
  }
  if (parsed.flags.generate) {
    // 32 bytes from the system's secure random source, as 64 hex digits.
    std::string bytes(32, '\0');
    if (!SecureRandomBytes(bytes.data(), bytes.size())) {
      std::fputs("tarn-agent -g: the system's random source failed\n", stderr);
      return 1;
    }
    Print("%s\n", crypto_util::HexEncode(bytes));
    return 0;
  }

  // Before the configuration is read. (-h and -v return from main; the leak
  // check of a sanitizer build needs the process dumpable then.)
  ProtectProcess();
  const std::string conf_path = JoinPath(parsed.flags.conf_dir, "agent.conf");
  if (parsed.flags.test) {
    const int status = CheckConfiguration(conf_path);
    std::fflush(nullptr);
    // Like every other end after the configuration was read: no destructors.
    std::_Exit(status);
  }
  auto loaded = agent::LoadConfigure(conf_path);
  if (!loaded.ok()) {
    Print("main():err in loadConfigure:%s\n", loaded.status());
    abnormalExit();
  }
  // Lives until the process ends: the reload loop writes its quota keys.
  static agent::Cfg cfg = std::move(loaded).value();
  if (Status s = cfg.CheckValid(std::cout); !s.ok()) {
    Print("main():err in check configure:%s\n", s);
    abnormalExit();
  }
  if (Status s = LimitCpus(static_cast<int>(cfg.Agent.MaxCpus)); !s.ok()) {
    // Running on more cores than asked is not worth refusing to start.
    Print("limit cpus to %d: %s\n", cfg.Agent.MaxCpus, s);
  }

  const bool is_agent = cfg.Agent.Type == "agent";
  const bool runs_worker = cfg.Agent.Type == "worker" || cfg.Agent.MixWoker;
  // A master alone runs a handful of threads that allocate and free tasks
  // all the time: two malloc arenas serve them without contention, where an
  // arena per thread keeps a high-water mark each and the process grows in
  // steps over a long job. Set before any thread allocates.
  if (is_agent && !runs_worker) (void)::mallopt(M_ARENA_MAX, 2);

  // A worker's key that could decrypt no task stops the start before the
  // master of the same process registers anywhere.
  if (runs_worker) {
    const Status s = mig_worker::CheckPrivateKeyFile(cfg.Worker.PrivateKeyFile, std::cout);
    if (!s.ok()) {
      Print("agent-worker: err in conf.Init():%s\n", s);
      abnormalExit();
    }
  }

  static AgentRole agent_role;
  if (is_agent) StartAgentRole(cfg, conf_path, agent_role);

  static mig_worker::Cfg wcfg;  // zero unless a worker runs here
  std::unique_ptr<WorkerRole> worker;
  if (runs_worker) worker = StartWorkerRole(cfg, wcfg);

  WaitForTerminationSignal();

  // Shutdown.
  if (worker) {
    worker->Stop();
  } else if (is_agent) {
    StopAgentRole(agent_role);
  }
  auto& wlog = log::WorkerLogger();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(wcfg.Worker.ShutdownTimeout);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      wlog.Info("context time out done");
      break;
    }
    const int running = worker ? worker->RunningMigrations() : 0;
    wlog.Info("now mig_worker concurrency chan len is: %d, waiting...", running);
    if (worker && running == 0) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (worker) {
    wlog.Info("agent-worker shutdown success");
    if (is_agent) StopAgentRole(agent_role);
  }
  abnormalExit();
}

}  // namespace tarn::agent_main
