/*
 * Turns a configuration file into a Cfg record, checks and completes it for start-up, then keeps a
 * few of its values current while the process runs. LoadConfigure parses through the field
 * pointers that BindSchema collects, and Cfg::Check then corrects values in place while
 * CheckProblems gathers what is wrong. AutoLoad repeats the parsing but not Cfg::Check, so the
 * reload helpers convert units and test tokens themselves. They share the running record, and
 * write back to it the FlowControl values and the two security tokens. The order is LoadConfigure,
 * one check, then AutoLoad.
 */
#include "agent/configure.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <exception>
#include <sstream>

#include <arpa/inet.h>

#include "common/rpc_tls.h"
#include "utils/allow_list.h"
#include "utils/files.h"
#include "utils/fmt.h"
#include "utils/ini.h"
#include "utils/strings.h"

namespace tarn::agent {
namespace {

// Applies before the first pass whatever the configured interval is: with ConfAutoLoadInterval 5,
// passes start at about 60, 65 and 70 seconds, plus the time the passes themselves take.
constexpr auto kFirstReloadDelay = std::chrono::seconds(60);

// The schema holds the addresses of c's fields, so c must stay in place and outlive it. The quoted
// names are the keys looked up in the file: changing the spelling of one changes the file format,
// whatever the field is called.
ini::Schema BindSchema(Cfg& c) {
  ini::Schema s;
  s.Section("Account")
      .Text("AccessKeyID", &c.Account.AccessKeyID)
      .Text("SecretAccessKey", &c.Account.SecretAccessKey);
  s.Section("Log")
      .Text("LogPath", &c.Log.LogPath)
      .Text("LogLevel", &c.Log.LogLevel)
      .Int32("LogSave", &c.Log.LogSave);
  s.Section("Server").Text("Host", &c.Server.Host).Text("Path", &c.Server.Path);
  AgentCfg& a = c.Agent;
  s.Section("Agent")
      .Text("Type", &a.Type)
      .Bool("MixWoker", &a.MixWoker)
      .Int32("MaxCpus", &a.MaxCpus)
      .Int32("RPCServerListenPort", &a.RPCServerListenPort)
      .Int32("RequestTaskInterval", &a.RequestTaskInterval)
      .Int32("UpdateTaskInterval", &a.UpdateTaskInterval)
      .Int32("DispatchConcurrency", &a.DispatchConcurrency)
      .List("MigrationTaskList", &a.MigrationTaskList)
      .Int64("LocalBufferTaskSize", &a.LocalBufferTaskSize)
      .Int32("OnlineTaskMaxNum", &a.OnlineTaskMaxNum)
      .Int64("TaskExpireTime", &a.TaskExpireTime)
      .Int32("DispatchMaxRetryTimes", &a.DispatchMaxRetryTimes)
      .Text("SecurityToken", &a.SecurityToken)
      .Text("PreviousSecurityToken", &a.PreviousSecurityToken)
      .Text("DataPath", &a.DataPath)
      .Text("SrcInternalEndpoint", &a.SrcInternalEndpoint)
      .Text("DstInternalEndpoint", &a.DstInternalEndpoint)
      .Int32("ConfAutoLoadInterval", &a.ConfAutoLoadInterval)
      .Int32("ListDownloadStallTimeout", &a.ListDownloadStallTimeout)
      .Text("StatusAllowList", &a.StatusAllowList)
      .Text("RPCTLS", &a.RPCTLS)
      .Text("RPCCertFile", &a.RPCCertFile)
      .Text("RPCKeyFile", &a.RPCKeyFile)
      .Text("RPCCAFile", &a.RPCCAFile)
      .Text("RPCListenAddress", &a.RPCListenAddress)
      .Text("RPCAllowList", &a.RPCAllowList)
      .Int32("RPCMaxConnections", &a.RPCMaxConnections)
      .Int32("RPCMaxConnectionsPerAddress", &a.RPCMaxConnectionsPerAddress)
      .Int64("MaxUncountedTasks", &a.MaxUncountedTasks);
  WorkerCfg& w = c.Worker;
  s.Section("Worker")
      .Text("AgentServer", &w.AgentServer)
      .Int32("HTTPConnectTimeout", &w.HTTPConnectTimeout)
      .Int32("ShutdownTimeout", &w.ShutdownTimeout)
      .Int32("RenewTaskInterval", &w.RenewTaskInterval)
      .Int32("RPCRequestInterval", &w.RPCRequestInterval)
      .Int32("RPCFreeRequestInterval", &w.RPCFreeRequestInterval)
      .Int32("MaxConcurrency", &w.MaxConcurrency)
      .Int64("MaxBandWidth", &w.MaxBandWidth)
      .Int32("RPCRequestMaxTasks", &w.RPCRequestMaxTasks)
      .Int32("MigrateMaxRetryTimes", &w.MigrateMaxRetryTimes)
      .Int32("MultiMaxConcurrency", &w.MultiMaxConcurrency)
      .Int64("BlockSize", &w.BlockSize)
      .Text("PrivateKeyFile", &w.PrivateKeyFile)
      .Text("MetricsListenAddress", &w.MetricsListenAddress)
      .Text("S3PathStyleHosts", &w.S3PathStyleHosts);
  // BandWidth lands here in the file's unit. Cfg::Check converts it for the start and
  // LoadFlowControl for a reload, so a new reader of a freshly parsed record must convert it too.
  s.Section("FlowControl")
      .Int64("QPS", &c.FlowControl.QPS)
      .Int64("BandWidth", &c.FlowControl.BandWidth)
      .Int64("FlowControlInterval", &c.FlowControl.FlowControlInterval);
  return s;
}

// Makes sure dir exists as a directory, creating it (owner only) when
// missing and options allow; a missing one is fine when they do not.
void EnsureDir(const std::string& dir, const char* key, const CheckOptions& options,
               CheckProblems& problems) {
  const PathInfo info = StatPath(dir);
  if (info.state == PathState::kMissing) {
    // Silent on purpose: a check that must not touch the disk cannot tell whether start-up would
    // manage to create the directory.
    if (!options.createDirs) return;
    Status st = MkdirAll(dir, 0700);
    // The printed line names the key, while the recorded status carries the cause alone, so the
    // joined error does not repeat the key.
    if (!st.ok()) problems.Refuse(Sprintf("\"%s\" not exit, create failed: %s\n", key, st), st);
    return;
  }
  Status st = info.error;
  // A plain file where a directory belongs would only fail later, at the
  // first log write or list-file download; refuse it now.
  if (info.state == PathState::kExists && !info.is_dir)
    st = Status::Errorf("%s is not a directory", dir);
  if (!st.ok()) problems.Refuse(Sprintf("\"%s\" not correct, error: %s\n", key, st), st);
}

// The shipped placeholder, in any letter case and whatever the white space
// around it.
bool IsPlaceholder(std::string_view value) {
  // The mark is lower case, hence ToLower, and it matches anywhere in the value:
  // "xx-REPLACE-WITH-yours" counts as a placeholder too.
  return ToLower(TrimSpace(value)).find(kPlaceholderMark) != std::string::npos;
}

// A secret that is blank or still holds the shipped placeholder is refused;
// the message names the key, never the value.
void CheckSecret(std::string_view key, const std::string& value, CheckProblems& problems) {
  // Trimming first makes a value of spaces count as empty. The two branches exclude each other, so
  // a secret draws at most one refusal here.
  if (TrimSpace(value).empty()) {
    problems.Refuse(Sprintf("\"%s\" is empty: set it before the first start", key));
  } else if (IsPlaceholder(value)) {
    problems.Refuse(Sprintf("\"%s\" still holds its \"%s...\" placeholder: replace it", key,
                            kPlaceholderMark));
  }
}

// The task RPC's key is derived from the token, so the token must be hard to
// guess: at least kMinSecurityTokenBytes, not blank, not the placeholder.
void CheckSecurityToken(std::string_view key, const std::string& token, CheckProblems& problems) {
  CheckSecret(key, token, problems);
  // Skips values CheckSecret has already refused, so one bad token gives one message. The length
  // is counted without surrounding white space: 30 characters and 4 spaces make 34 bytes but count
  // as 30, under the minimum of 32, and are refused.
  if (!TrimSpace(token).empty() && !IsPlaceholder(token) &&
      TrimSpace(token).size() < kMinSecurityTokenBytes) {
    problems.Refuse(Sprintf("\"%s\" is shorter than %d bytes: use a long random value, the "
                            "same on the master and every worker (tarn-agent -g prints one)",
                            key, kMinSecurityTokenBytes));
  }
}

// PreviousSecurityToken: empty, or a second token of the same strength on
// the master.
void CheckPreviousSecurityToken(const AgentCfg& a, CheckProblems& problems) {
  // Tests the raw value, not the trimmed one: a key that is absent means no rotation is under way,
  // while one holding just spaces goes on and is refused as blank.
  if (a.PreviousSecurityToken.empty()) return;
  if (a.Type != "agent") {
    problems.Refuse(
        "\"PreviousSecurityToken\" is for the master (Type agent) only: a worker holds one "
        "token, SecurityToken");
    return;
  }
  CheckSecurityToken("PreviousSecurityToken", a.PreviousSecurityToken, problems);
}

// The host part of an endpoint "scheme://host[:port][/...]", without brackets.
std::string EndpointHost(std::string_view endpoint) {
  if (const size_t at = endpoint.find("://"); at != std::string_view::npos)
    endpoint.remove_prefix(at + 3);
  // The path, query and fragment go first, so that a bracket or colon inside them cannot be taken
  // for part of the host.
  endpoint = endpoint.substr(0, endpoint.find_first_of("/?#"));
  if (!endpoint.empty() && endpoint.front() == '[') {
    const size_t close = endpoint.find(']');
    return std::string(endpoint.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  return std::string(endpoint.substr(0, endpoint.find(':')));
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// A Host without a scheme means https. Plain http is refused nowhere (local
// trials use it) but draws a warning unless it stays on this machine.
void NormaliseControlPlaneHost(std::string& host, bool warn, CheckProblems& problems) {
  // Must come before the scheme is read below, which relies on "://" being present. The
  // lower-cased scheme is just for the comparison; host keeps its spelling.
  if (host.find("://") == std::string::npos)
    host = Sprintf("%s://%s", kDefaultControlPlaneScheme, host);
  const std::string scheme = ToLower(host.substr(0, host.find("://")));
  if (warn && scheme == "http" && !IsLoopbackHost(EndpointHost(host))) {
    problems.Warn(Sprintf("\"Host\" %s is plain http: the agent's credentials, its token and "
                          "the jobs' keys cross the network in the clear; use https",
                          host));
  }
}

void LoadFlowControl(Cfg& running, const Cfg& fresh, const ReloadTargets& targets,
                     log::Logger& logger) {
  // Both callbacks are needed: one to learn whether anything changed, the other to apply it.
  if (!targets.GetFlowControl || !targets.UploadFlowControl) return;
  const FlowControlCfg& f = fresh.FlowControl;
  // A zero is what an absent key leaves behind, so an incomplete section is rejected as a whole
  // and the quota in force stays.
  if (f.QPS == 0 || f.BandWidth == 0 || f.FlowControlInterval == 0) {
    logger.Warning("flow control configure not valid: %#v", f);
    return;
  }
  // The fresh record has not been through Cfg::Check, so its bandwidth is converted here to
  // compare like with like: 100 in the file becomes 13107200 bytes per second.
  const common::QuotaCfg next{f.QPS, BandwidthToBytes(f.BandWidth), f.FlowControlInterval};
  // Compares with what the target reports, not with the running record. If an upload fails and the
  // target still reports the old quota, the next pass sees a difference and tries again.
  const common::QuotaCfg now = targets.GetFlowControl();
  if (next == now) {
    logger.Trace("task manager flow control configure not changed, now is: %#v", now);
    return;
  }
  running.FlowControl = FlowControlCfg{next.QPS, next.Bandwidth, next.FlowcontrolInterval};
  Status st = targets.UploadFlowControl(next);
  if (!st.ok()) {
    logger.Error("upload task manager flow control configure err: %s", st);
    return;
  }
  logger.Trace("upload task manager flow control configure success, new configure: %#v", next);
}

// Hands the budget over on every pass without comparing it to the previous one, so the callback
// must tolerate repeated equal values. Zero or less leaves the budget as it is, which means that
// removing MaxBandWidth from the file does not lift a limit already set.
void LoadClientFlowControl(const Cfg& fresh, const ReloadTargets& targets) {
  if (!targets.SetWorkerTotalQuota || fresh.Worker.MaxBandWidth <= 0) return;
  targets.SetWorkerTotalQuota(BandwidthToBytes(fresh.Worker.MaxBandWidth));
}

// A rotation without a restart: a changed SecurityToken or
// PreviousSecurityToken that passes the start's checks replaces what the task
// RPC accepts; connections already open are kept. Never logs a token.
void LoadRPCTokens(Cfg& running, const Cfg& fresh, const ReloadTargets& targets,
                   log::Logger& logger) {
  const AgentCfg& now = running.Agent;
  const AgentCfg& next = fresh.Agent;
  if (next.SecurityToken == now.SecurityToken &&
      next.PreviousSecurityToken == now.PreviousSecurityToken)
    return;
  // The checks print as they go; this stream swallows that output, and the log gets the joined
  // status instead.
  std::ostringstream printed;
  CheckProblems problems(printed);
  CheckSecurityToken("SecurityToken", next.SecurityToken, problems);
  // The role is fixed at start, so the rule about PreviousSecurityToken is judged by the running
  // Type. An edited Type in the file does not make a master refuse its own rotation.
  AgentCfg checked = next;
  checked.Type = now.Type;
  CheckPreviousSecurityToken(checked, problems);
  if (!problems.ok()) {
    logger.Error("reload: task RPC tokens not changed: %s", problems.status());
    return;
  }
  // The in-process worker cannot learn a new token. With old token A, a file holding B as
  // SecurityToken and A as PreviousSecurityToken passes; dropping A later is refused until a
  // restart.
  const std::string& inProcess = targets.inProcessWorkerToken;
  if (!inProcess.empty() && next.SecurityToken != inProcess &&
      next.PreviousSecurityToken != inProcess) {
    logger.Error(
        "reload: task RPC tokens not changed: the in-process worker (MixWoker) uses the token "
        "this process started with; keep it as SecurityToken or PreviousSecurityToken until "
        "the agent restarts");
    return;
  }
  if (targets.SetRPCTokens) {
    if (Status st = targets.SetRPCTokens(next.SecurityToken, next.PreviousSecurityToken);
        !st.ok()) {
      logger.Error("reload: task RPC tokens not changed: %s", st);
      return;
    }
  }
  // Written after the target has accepted the tokens. Each earlier return leaves the old pair
  // here, so a refused change still differs on the next pass and is tried and logged again.
  running.Agent.SecurityToken = next.SecurityToken;
  running.Agent.PreviousSecurityToken = next.PreviousSecurityToken;
  logger.Info("reload: the task RPC now accepts %d token(s)",
              next.PreviousSecurityToken.empty() ? 1 : 2);
}

// One reload pass. Roles come from the running record, so changing Type or MixWoker in the file
// has no effect until a restart. A file that is missing or does not parse ends the pass before
// anything is handed over, certificate refresh included.
void ReloadOnce(Cfg& running, const std::string& path, const ReloadTargets& targets,
                log::Logger& logger) {
  const PathInfo info = StatPath(path);
  if (info.state != PathState::kExists) {
    logger.Error("stat conf file: %s err: %s", path, info.error);
    return;
  }
  Result<Cfg> fresh = LoadConfigure(path);
  if (!fresh.ok()) {
    logger.Error("load flow control configure err: %s", fresh.status());
    return;
  }
  if (running.Agent.Type == "agent") {
    // Each helper logs and returns on its own failure, so a rejected quota does not hold up a
    // token rotation or the certificates.
    LoadFlowControl(running, *fresh, targets, logger);
    LoadRPCTokens(running, *fresh, targets, logger);
    if (targets.RefreshRPCCertificates) targets.RefreshRPCCertificates(logger);
  }
  if (running.Agent.Type == "worker" || running.Agent.MixWoker)
    LoadClientFlowControl(*fresh, targets);
}

}  // namespace

std::string FlowControlCfg::GoString() const {
  return Sprintf("configure.FlowControlCfg{QPS:%d, BandWidth:%d, FlowControlInterval:%d}", QPS,
                 BandWidth, FlowControlInterval);
}

std::string FlowControlCfg::ToString() const {
  return Sprintf("{%d %d %d}", QPS, BandWidth, FlowControlInterval);
}

int64_t BandwidthToBytes(int64_t mbits) {
  // ×1048576/8 is exactly ×131072; saturate instead of overflowing.
  constexpr int64_t kFactor = 1048576 / 8;
  // The largest input that fits is 2^46 - 1; 2^46 times 2^17 would be 2^63, one past INT64_MAX,
  // and saturates. The builtin detects this without signed overflow, which is undefined behaviour
  // in C++.
  int64_t bytes = 0;
  if (__builtin_mul_overflow(mbits, kFactor, &bytes))
    return mbits < 0 ? INT64_MIN : INT64_MAX;
  return bytes;
}

// The parser writes straight into cfg, so a failed parse may leave it half filled; returning the
// status drops it. No validation happens here, and values are as written in the file.
Result<Cfg> LoadConfigure(const std::string& path) {
  Cfg cfg;
  Status st = ini::ParseFile(path, BindSchema(cfg));
  if (!st.ok()) return st;
  return cfg;
}

// Printing and recording are separate: an empty line records an error whose text has been printed
// already, as Cfg::Check does for CheckRPCKeys.
void CheckProblems::Refuse(std::string_view line, Status err) {
  out_ << line;
  errors_.push_back(std::move(err));
}

void CheckProblems::Refuse(const std::string& text) {
  // The line feed goes to the stream alone, so status() can join the texts on one line.
  Refuse(text + "\n", Status::Error(text));
}

void CheckProblems::Warn(std::string_view text) {
  out_ << "WARNING: " << text << "\n";
  ++warnings_;
}

Status CheckProblems::status() const {
  if (errors_.empty()) return Status::OK();
  // A single refusal is returned as it was recorded; with several, just their message texts
  // survive in a new status.
  if (errors_.size() == 1) return errors_.front();
  std::string joined;
  for (const Status& e : errors_) {
    if (!joined.empty()) joined += "; ";
    joined += e.message();
  }
  return Status::Error(joined);
}

Status Cfg::CheckValid(std::ostream& out, const CheckOptions& options) {
  CheckProblems problems(out);
  Check(problems, options);
  return problems.status();
}

// Not repeatable, because BandWidth is converted in place at the end: 8 becomes 1048576, and a
// second run would make it 137438953472. It keeps going after a refusal, so the values are still
// normalised when the check fails.
void Cfg::Check(CheckProblems& problems, const CheckOptions& options) {
  EnsureDir(Log.LogPath, "LogPath", options, problems);
  if (Agent.Type == "agent") EnsureDir(Agent.DataPath, "DataPath", options, problems);
  if (Server.Host.empty()) Server.Host = kDefaultControlPlaneHost;
  NormaliseControlPlaneHost(Server.Host, Agent.Type == "agent", problems);
  if (Server.Path.empty()) Server.Path = kDefaultControlPlanePath;
  // An unknown Type is treated below as not being the master, so the account keys go unchecked,
  // while a PreviousSecurityToken draws its own refusal.
  if (Agent.Type != "agent" && Agent.Type != "worker") {
    problems.Refuse(Sprintf("agent.type %s not valid, it's mast be agent or worker.\n", Agent.Type),
                    Status::Error("conf check faild"));
  }
  if (!log::IsLevelName(Log.LogLevel)) {
    Log.LogLevel = "INFO";
    // Written through out(), so a reset value is neither a refusal nor a warning and start-up goes
    // on.
    problems.out() << "\"LogLevel\" not corrent, set INFO default.\n";
  }
  // Covers an absent key as well, which reads as 0.
  if (Agent.MaxCpus < 2) {
    Agent.MaxCpus = 8;
    problems.out() << "\"MaxCpus\" must granter than 1, set 8 default.\n";
  }
  if (auto allow = AllowList::Parse(Agent.StatusAllowList); !allow.ok()) {
    problems.Refuse(Sprintf("\"StatusAllowList\" not correct: %s\n", allow.status()),
                    Status::Errorf("StatusAllowList: %s", allow.status().message()));
  }
  // Secrets: the token guards the task RPC in both roles; the account keys
  // sign the master's control-plane calls.
  CheckSecurityToken("SecurityToken", Agent.SecurityToken, problems);
  CheckPreviousSecurityToken(Agent, problems);
  if (Agent.Type == "agent") {
    CheckSecret("AccessKeyID", Account.AccessKeyID, problems);
    CheckSecret("SecretAccessKey", Account.SecretAccessKey, problems);
  }
  // CheckRPCKeys prints its own line; the refusal only records the error.
  if (Status st = CheckRPCKeys(*this, problems.out()); !st.ok()) problems.Refuse("", st);
  // MigrationTaskList is an empty list when the file has none: nothing to do.
  FlowControl.BandWidth = BandwidthToBytes(FlowControl.BandWidth);
}

// Stops at the first bad key, unlike Cfg::Check, so several mistakes among these keys show up one
// run at a time.
Status CheckRPCKeys(const Cfg& c, std::ostream& out) {
  const AgentCfg& a = c.Agent;
  // Prints the line and builds the error together, so both name the same key.
  auto fail = [&out](const char* key, const Status& why) {
    out << Sprintf("\"%s\" not correct: %s\n", key, why);
    return Status::Errorf("%s: %s", key, why.message());
  };
  auto mode = common::rpc::ParseTlsMode(a.RPCTLS);
  if (!mode.ok()) return fail("RPCTLS", mode.status());
  if (*mode == common::rpc::TlsMode::kAllow && a.Type != "agent")
    return fail("RPCTLS", Status::Error("allow is for the master (Type agent) only"));
  // An empty SecurityToken is refused with the other token rules; here only
  // the certificate files.
  common::rpc::TlsSettings tls{*mode, "-", a.RPCCertFile, a.RPCKeyFile, a.RPCCAFile};
  // With TLS off the certificate files are not examined, even when set.
  if (*mode != common::rpc::TlsMode::kOff && tls.certMode()) {
    if (Status st = tls.Check(/*forServer=*/true); !st.ok()) {
      out << Sprintf("task RPC TLS settings not correct: %s\n", st);
      return st;
    }
  }
  if (!a.RPCListenAddress.empty() && a.RPCListenAddress != "localhost") {
    // Sixteen bytes hold an IPv6 address, the larger of the two forms. The parsed bytes are
    // discarded, as just the syntax matters; "localhost" is let through above because inet_pton
    // takes numeric addresses and no names.
    unsigned char buf[16];
    if (inet_pton(AF_INET, a.RPCListenAddress.c_str(), buf) != 1 &&
        inet_pton(AF_INET6, a.RPCListenAddress.c_str(), buf) != 1)
      return fail("RPCListenAddress", Status::Errorf("%q is not an IP address", a.RPCListenAddress));
  }
  if (!a.RPCAllowList.empty()) {
    if (auto allow = AllowList::Parse(a.RPCAllowList); !allow.ok())
      return fail("RPCAllowList", allow.status());
  }
  // Zero is allowed and selects the default cap.
  if (a.RPCMaxConnections < 0) return fail("RPCMaxConnections", Status::Error("negative"));
  if (a.RPCMaxConnectionsPerAddress < 0)
    return fail("RPCMaxConnectionsPerAddress", Status::Error("negative"));
  return Status::OK();
}

// Blocks its caller until stop is requested, unless reloading is disabled. It writes to running
// without a lock, so other threads must not read the quota and token fields it updates while it
// runs.
void AutoLoad(Cfg& running, const std::string& path, const ReloadTargets& targets,
              log::Logger& logger, Clock& clock, std::stop_token stop) {
  if (running.Agent.ConfAutoLoadInterval <= 0) {
    logger.Info("configure auto load interval less equal than 0, not auto reload conf");
    return;
  }
  // A false result from SleepFor ends the loop, so a stop request does not have to wait out the
  // delay.
  if (!clock.SleepFor(kFirstReloadDelay, stop)) return;
  for (;;) {
    // An exception leaving a thread's function terminates the process. Catching it here costs the
    // rest of one pass, and the second handler covers thrown types not derived from
    // std::exception.
    try {
      ReloadOnce(running, path, targets, logger);
    } catch (const std::exception& e) {
      logger.Error("conf load painc happened: %s", e.what());
    } catch (...) {
      logger.Error("conf load painc happened: %s", "unknown exception");
    }
    // The interval comes from the running record, which a reload does not update here: a new
    // ConfAutoLoadInterval takes effect after a restart.
    if (!clock.SleepFor(std::chrono::seconds(running.Agent.ConfAutoLoadInterval), stop)) return;
  }
}

}  // namespace tarn::agent
