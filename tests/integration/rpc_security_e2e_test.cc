// The task RPC between real master and worker processes as someone on the
// network sees it: a recording relay between them, rogue peers beside the
// worker, a rogue master, a flood of idle connections and a master out of
// descriptors.
#include <poll.h>
#include <sys/resource.h>

#include <regex>

#include "../support/recording_relay.h"
#include "common/rpc_client.h"
#include "common/rpc_codec.h"
#include "common/task_manager.h"
#include "common/task_service.h"
#include "migration_fixture.h"

namespace tarn::testing {
namespace {

using common::rpc::DialOptions;
using common::rpc::RpcClient;
using common::rpc::TlsMode;

// One plain HTTP GET on 127.0.0.1; the whole answer, or "" when refused.
std::string HttpGet(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(5, 0);
  auto r = c.Get(path.c_str());
  if (!r) return "";
  return std::to_string(r->status) + "\n" + r->body;
}

// The value of a metric series in a /metrics text, or -1 when absent.
double MetricValue(const std::string& text, const std::string& series) {
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

DialOptions Dialer(TlsMode mode, std::string token) {
  DialOptions d;
  d.tls.mode = mode;
  d.tls.token = std::move(token);
  d.handshakeTimeout = std::chrono::milliseconds(3000);
  return d;
}

class RpcSecurityE2ETest : public MigrationFixture {
 protected:
  void TearDown() override {
    if (worker_ && worker_->Wait(0ms) == -1) worker_->Signal(SIGKILL);
    worker_.reset();
    MigrationFixture::TearDown();
  }

  // agent.conf for a role with extra [Agent] lines.
  std::string Conf(const AgentRole& role, const std::string& home, const std::string& extra) {
    std::string conf = AgentConf(role, home);
    const size_t at = conf.find("[Agent]\n") + 8;
    return conf.insert(at, extra);
  }

  // The master, without a worker inside, on rpcPort_.
  void StartMaster(const std::string& extra, int expireSeconds = 60,
                   const std::string& launcher = "") {
    AgentRole role;
    role.mixWorker = false;
    role.rpcPort = rpcPort_;
    role.taskExpireSeconds = expireSeconds;
    WriteText(confDir_ + "/agent.conf", Conf(role, confDir_, extra));
    std::vector<std::string> argv = {kAgent, "-c", confDir_};
    if (!launcher.empty()) argv = {"/bin/sh", "-c", launcher + " exec " + kAgent + " -c " + confDir_};
    agent_ = std::make_unique<Subprocess>(argv, confDir_);
    ASSERT_TRUE(WaitUntil([&] { return !HttpGet(rpcPort_, "/debug/rpc").empty(); }, 20s))
        << Logs();
  }

  // A worker process that dials port.
  void StartWorker(int port, const std::string& extra) {
    const std::string home = dir_ + "/worker";
    std::filesystem::create_directories(home);
    AgentRole role;
    role.type = "worker";
    role.mixWorker = false;
    role.rpcPort = port;
    WriteText(home + "/agent.conf", Conf(role, home, extra));
    worker_ = std::make_unique<Subprocess>(std::vector<std::string>{kAgent, "-c", home}, home);
  }

  // A job of small HTTP objects with names no one could guess from noise.
  Job NamedJob(int n) {
    Job job{"job-secret-names", 4, {}};
    for (int i = 0; i < n; ++i) {
      const std::string name = Sprintf("confidential-report-%02d.bin", i);
      std::string data = Payload(2000 + 997 * i, static_cast<uint32_t>(i + 11));
      WriteText(srcRoot_ + "/" + name, data);
      job.Add(SrcURL(name) + " STANDARD " + std::to_string(data.size()), "classified/" + name,
              std::move(data));
    }
    return job;
  }

  void RunJob(const Job& job) {
    StartControlPlane({job}, {{job.id, json{{"srcProvider", "HTTP"},
                                            {"urlList", source_->baseURL() + "/"},
                                            {"dstPrefix", "classified"}}}});
  }

  void ExpectArrived(const Job& job) {
    json st;
    ASSERT_TRUE(WaitForJobs({&job}, 90s, st)) << st.dump() << Logs();
    for (const auto& o : job.objects) EXPECT_EQ(GetDst(o.dstKey), o.data) << o.dstKey;
  }

  std::string Metrics() { return HttpGet(rpcPort_, "/metrics"); }

  int rpcPort_ = FreePort();
  std::unique_ptr<Subprocess> worker_;
};

// The migration runs with the worker behind a relay. Over TLS (the default)
// the recording holds none of the secrets or names; with RPCTLS off, the
// same recording shows them all (which proves the recording sees the
// traffic). Rogue peers try the master meanwhile and change nothing.
class RelayedMigrationTest : public RpcSecurityE2ETest,
                             public ::testing::WithParamInterface<std::string> {};

TEST_P(RelayedMigrationTest, ObserverLearnsNothingAndRoguesChangeNothing) {
  const bool tls = GetParam() == "on";
  const Job job = NamedJob(8);
  RunJob(job);
  const std::string mode = "RPCTLS = " + GetParam() + "\n";
  StartMaster(mode);
  testsupport::RecordingRelay relay(rpcPort_);
  ASSERT_NE(relay.port(), 0);
  StartWorker(relay.port(), mode);

  // Rogue peers, while the job runs: none gets in.
  const std::string addr = "127.0.0.1:" + std::to_string(rpcPort_);
  auto otherKey = RpcClient::Dial(addr, Dialer(TlsMode::kOn, "not-the-fleet-token"));
  EXPECT_FALSE(otherKey.ok());
  auto wrongToken = RpcClient::Dial(addr, Dialer(TlsMode::kOff, "not-the-fleet-token"));
  EXPECT_FALSE(wrongToken.ok());
  auto noToken = RpcClient::Dial(addr, Dialer(TlsMode::kOff, ""));
  if (tls) {
    ASSERT_FALSE(noToken.ok());  // a plain peer against a TLS master
    EXPECT_NE(noToken.status().message().find("RPCTLS"), std::string::npos);
  } else {
    ASSERT_TRUE(noToken.ok()) << noToken.status().message();
    RpcClient& rogue = **noToken;
    for (int i = 0; i < 3; ++i) {
      auto r = rogue.Call(common::kMethodNotifyTask,
                          common::rpc::EncodeRecord(common::CompleteTaskRequest{
                              0, "_dst_confidential-report-00.bin_1_x", 0, "ok", "6.6.6.6", 0}));
      EXPECT_EQ(r.status().message(),
                "rpc: unauthenticated connection: present the SecurityToken first");
      r = rogue.Call(common::kMethodRenewTask, common::rpc::EncodeRecord(common::RenewTaskRequest{
                                                   0, "_dst_confidential-report-00.bin_1_x"}));
      EXPECT_FALSE(r.ok());
      r = rogue.Call(common::kMethodGetTask,
                     common::rpc::EncodeRecord(common::GetTaskRequest{100, "guess", "6.6.6.6"}));
      EXPECT_EQ(r.status().message(), "invalid token");
    }
  }

  ExpectArrived(job);
  const std::string metrics = Metrics();
  const std::string reason = tls ? "tls_handshake" : "unauthenticated_call";
  EXPECT_GE(MetricValue(metrics, "tarn_rpc_invalid_token_total{reason=\"" + reason + "\"}"), 1)
      << metrics;
  EXPECT_GE(MetricValue(metrics, "tarn_rpc_invalid_token_total{reason=\"invalid_token\"}"), 1);
  EXPECT_NE(ReadText(confDir_ + "/log/agent.log").find("task RPC: refused a peer at 127.0.0.1"),
            std::string::npos);

  // What the relay saw, both ways.
  ASSERT_GE(relay.Connections(), 1);
  const std::string seen = relay.Upstream() + relay.Downstream();
  ASSERT_GT(seen.size(), 1000u);
  std::vector<std::string> secrets = {kSecurityToken, "confidential-report-", lum_->endpoint(),
                                      source_->baseURL(), "CONNECT"};
  for (const auto& s : secrets) {
    EXPECT_EQ(seen.find(s) != std::string::npos, !tls) << s;
  }
  // The keys travel RSA-encrypted and Base64-encoded: a run of 300 Base64
  // characters is one of them (random bytes never make one).
  const bool ciphertext = std::regex_search(seen, std::regex("[A-Za-z0-9+/]{300}"));
  EXPECT_EQ(ciphertext, !tls);
}

INSTANTIATE_TEST_SUITE_P(Modes, RelayedMigrationTest, ::testing::Values("on", "off"),
                         [](const auto& info) { return info.param; });

// A worker pointed at a master that does not hold the fleet's token refuses
// it at connect, says why, and does not start.
TEST_F(RpcSecurityE2ETest, WorkerRefusesARogueMaster) {
  auto manager = common::NewTaskManager(10, {100, 1 << 30, 60});
  auto rogue = common::TaskService::Start(0, "the-rogue's-own-token", *manager, true);
  ASSERT_TRUE(rogue.ok());
  StartControlPlane({}, {});
  StartWorker((*rogue)->port(), "");
  EXPECT_EQ(worker_->Wait(30s), 1);
  const std::string out = worker_->Stdout();
  EXPECT_NE(out.find("TLS handshake with the master at 127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("SecurityToken"), std::string::npos) << out;
  EXPECT_EQ(out.find(kSecurityToken), std::string::npos);
}

// 2,000 idle connections: the worker is still served, and the idle ones
// are closed once TaskExpireTime passes without a call.
TEST_F(RpcSecurityE2ETest, IdleConnectionsDoNotCrowdOutTheWorkerAndAreClosed) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4500 && lim.rlim_max >= 4500) {
    lim.rlim_cur = 4500;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  ASSERT_GE(lim.rlim_cur, 4500u) << "needs 4500 descriptors";
  const Job job = NamedJob(12);
  RunJob(job);
  StartMaster("RPCMaxConnections = 3000\nRPCMaxConnectionsPerAddress = 3000\n",
              /*expireSeconds=*/3);
  std::vector<int> idle;
  for (int i = 0; i < 2000; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(rpcPort_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    idle.push_back(fd);
  }
  // A few that complete the handshake and then say nothing.
  std::vector<std::shared_ptr<RpcClient>> quiet;
  for (int i = 0; i < 4; ++i) {
    auto c = RpcClient::Dial("127.0.0.1:" + std::to_string(rpcPort_),
                             Dialer(TlsMode::kOn, kSecurityToken));
    ASSERT_TRUE(c.ok()) << c.status().message();
    quiet.push_back(*c);
  }
  StartWorker(rpcPort_, "");
  ExpectArrived(job);
  // All closed by the master: each reads end-of-stream.
  auto closed = [&] {
    for (int fd : idle) {
      char b;
      if (::recv(fd, &b, 1, MSG_DONTWAIT) != 0) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitUntil(closed, 20s));
  for (auto& c : quiet) {
    EXPECT_EQ(c->Call("X.Y", "").status().message(), "connection is shut down");
  }
  for (int fd : idle) ::close(fd);
}

// With a low descriptor limit the master, flooded with connections, does
// not spin in its accept loop and goes on serving once the flood ebbs.
TEST_F(RpcSecurityE2ETest, OutOfDescriptorsTheMasterNeitherSpinsNorStops) {
  StartControlPlane({}, {});
  StartMaster("", 60, "ulimit -n 96 &&");
  auto before = RpcClient::Dial("127.0.0.1:" + std::to_string(rpcPort_),
                                Dialer(TlsMode::kOn, kSecurityToken));
  ASSERT_TRUE(before.ok()) << before.status().message();
  std::vector<int> flood;
  for (int i = 0; i < 300; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(rpcPort_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) flood.push_back(fd);
    else ::close(fd);
  }
  // CPU time of the master over two seconds of the flood: a spinning accept
  // loop would use one core for all of it.
  auto cpuTicks = [&] {
    std::string stat = ReadText("/proc/" + std::to_string(agent_->pid()) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && in >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stol(field);
    return ticks;
  };
  const long t0 = cpuTicks();
  std::this_thread::sleep_for(2s);
  const long used = cpuTicks() - t0;
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 2) << "ticks in 2 s: " << used;
  // The connection made before the flood is served all along.
  auto r = (*before)->Call(common::kMethodGetTask, common::rpc::EncodeRecord(common::GetTaskRequest{
                                                       1, kSecurityToken, "127.0.0.1"}));
  EXPECT_TRUE(r.ok()) << r.status().message();
  for (int fd : flood) ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return HttpGet(rpcPort_, "/debug/rpc").starts_with("200"); }, 20s));
  EXPECT_EQ(agent_->Wait(0ms), -1);  // still running
}

}  // namespace
}  // namespace tarn::testing
