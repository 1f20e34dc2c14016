// The task RPC between real master and worker processes as someone on the
// network sees it: a recording relay between them, rogue peers beside the
// worker, a rogue master, a flood of idle connections and a master out of
// descriptors.
#include <poll.h>
#include <sys/resource.h>

#include <set>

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
    for (auto& w : workers_)
      if (w->Wait(0ms) == -1) w->Signal(SIGKILL);
    workers_.clear();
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

  // A worker process that dials port, asking for two tasks at a time.
  void StartWorker(int port, const std::string& extra, const std::string& name = "worker") {
    const std::string home = dir_ + "/" + name;
    std::filesystem::create_directories(home);
    AgentRole role;
    role.type = "worker";
    role.mixWorker = false;
    role.rpcPort = port;
    std::string conf = Conf(role, home, extra);
    const size_t at = conf.find("RPCRequestMaxTasks = 16");
    conf.replace(at, 23, "RPCRequestMaxTasks = 2");
    WriteText(home + "/agent.conf", conf);
    workers_.push_back(
        std::make_unique<Subprocess>(std::vector<std::string>{kAgent, "-c", home}, home));
  }

  // A job of small HTTP objects with names no one could guess from noise.
  Job NamedJob(int n) {
    Job job{"job-secret-names", n, {}};  // one list slice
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

  // Every object of the job is in LUM, byte for byte.
  void ExpectArrived(const Job& job) {
    size_t next = 0;  // objects before it have arrived
    const bool all = WaitUntil(
        [&] {
          while (next < job.objects.size() &&
                 GetDst(job.objects[next].dstKey) == job.objects[next].data)
            ++next;
          return next == job.objects.size();
        },
        90s);
    ASSERT_TRUE(all) << "missing " << job.objects[next].dstKey << "\n" << Logs();
  }

  std::string Metrics() { return HttpGet(rpcPort_, "/metrics"); }

  int rpcPort_ = FreePort();
  std::vector<std::unique_ptr<Subprocess>> workers_;
};

// One migration, two workers, each behind its own recording relay, the
// master accepting both protocols (RPCTLS = allow): one worker speaks TLS
// (the default), the other the plain protocol. The plain recording shows
// the token, the names, the endpoints and the encrypted keys (so the
// recordings do see the traffic); the TLS recording shows none of them.
// Rogue peers try the master meanwhile and change nothing.
TEST_F(RpcSecurityE2ETest, RelayedMigrationShowsAnObserverNothingOverTls) {
  const Job job = NamedJob(24);
  RunJob(job);
  StartMaster("RPCTLS = allow\n");
  testsupport::RecordingRelay tlsRelay(rpcPort_), plainRelay(rpcPort_);
  ASSERT_TRUE(tlsRelay.port() != 0 && plainRelay.port() != 0);
  StartWorker(tlsRelay.port(), "", "tls");
  StartWorker(plainRelay.port(), "RPCTLS = off\n", "plain");

  // Rogue peers, while the job runs: none gets in or gets anything done.
  const std::string addr = "127.0.0.1:" + std::to_string(rpcPort_);
  EXPECT_FALSE(RpcClient::Dial(addr, Dialer(TlsMode::kOn, "not-the-fleet-token")).ok());
  EXPECT_FALSE(RpcClient::Dial(addr, Dialer(TlsMode::kOff, "not-the-fleet-token")).ok());
  auto noToken = RpcClient::Dial(addr, Dialer(TlsMode::kOff, ""));
  ASSERT_TRUE(noToken.ok()) << noToken.status().message();
  for (int i = 0; i < 3; ++i) {
    const std::string id = "_dst_classified/confidential-report-00.bin_1_x";
    auto r = (*noToken)->Call(common::kMethodNotifyTask,
                              common::rpc::EncodeRecord(
                                  common::CompleteTaskRequest{0, id, 0, "ok", "6.6.6.6", 0}));
    EXPECT_EQ(r.status().message(),
              "rpc: unauthenticated connection: present the SecurityToken first");
    r = (*noToken)->Call(common::kMethodRenewTask,
                         common::rpc::EncodeRecord(common::RenewTaskRequest{0, id}));
    EXPECT_FALSE(r.ok());
    r = (*noToken)->Call(common::kMethodGetTask, common::rpc::EncodeRecord(common::GetTaskRequest{
                                                     100, "guess", "6.6.6.6"}));
    EXPECT_EQ(r.status().message(), "invalid token");
  }

  ExpectArrived(job);
  const std::string metrics = Metrics();
  for (const char* reason : {"tls_handshake", "invalid_token", "unauthenticated_call"}) {
    EXPECT_GE(MetricValue(metrics, Sprintf("tarn_rpc_invalid_token_total{reason=\"%s\"}", reason)),
              1)
        << reason << "\n" << metrics;
  }
  EXPECT_NE(ReadText(confDir_ + "/log/agent.log").find("task RPC: refused a peer at 127.0.0.1"),
            std::string::npos);

  // What the relays saw, both ways.
  const std::string overTls = tlsRelay.Upstream() + tlsRelay.Downstream();
  const std::string plain = plainRelay.Upstream() + plainRelay.Downstream();
  ASSERT_GT(overTls.size(), 1000u);
  const std::vector<std::string> secrets = {kSecurityToken, "confidential-report-", "classified",
                                            lum_->endpoint(), source_->baseURL(), "CONNECT"};
  for (const auto& s : secrets) {
    EXPECT_NE(plain.find(s), std::string::npos) << s;
    EXPECT_EQ(overTls.find(s), std::string::npos) << s;
  }
  // The keys travel as 256-byte RSA ciphertexts, each after its 4-byte
  // length: every one the plain worker received is absent from the TLS
  // recording.
  const std::string lengthPrefix("\x00\x00\x01\x00", 4);
  std::set<std::string> ciphertexts;
  for (size_t at = plain.find(lengthPrefix); at != std::string::npos && at + 260 <= plain.size();
       at = plain.find(lengthPrefix, at + 1))
    ciphertexts.insert(plain.substr(at + 4, 256));
  EXPECT_GE(ciphertexts.size(), 2u);  // the destination's two keys at least
  for (const auto& c : ciphertexts) EXPECT_EQ(overTls.find(c), std::string::npos);
}

// Against a master with TLS on (the default): a peer with another key, a
// plain peer with or without a token; each is refused at connect and
// counted.
TEST_F(RpcSecurityE2ETest, RoguePeersAgainstATlsMasterGetNowhere) {
  StartControlPlane({}, {});
  StartMaster("");
  const std::string addr = "127.0.0.1:" + std::to_string(rpcPort_);
  struct Case {
    TlsMode mode;
    const char* token;
    const char* error;   // part of the refusal
    const char* reason;  // the counter's label
  };
  const Case cases[] = {
      {TlsMode::kOn, "not-the-fleet-token", "TLS handshake with the master", "tls_handshake"},
      {TlsMode::kOff, "not-the-fleet-token", "RPCTLS", "plain_refused"},
      {TlsMode::kOff, "", "RPCTLS", "plain_refused"},
  };
  for (const Case& c : cases) {
    auto conn = RpcClient::Dial(addr, Dialer(c.mode, c.token));
    ASSERT_FALSE(conn.ok());
    EXPECT_NE(conn.status().message().find(c.error), std::string::npos)
        << conn.status().message();
  }
  const std::string metrics = Metrics();
  EXPECT_EQ(MetricValue(metrics, "tarn_rpc_invalid_token_total{reason=\"tls_handshake\"}"), 1)
      << metrics;
  EXPECT_EQ(MetricValue(metrics, "tarn_rpc_invalid_token_total{reason=\"plain_refused\"}"), 2);
  // And the real worker is served.
  auto worker = RpcClient::Dial(addr, Dialer(TlsMode::kOn, kSecurityToken));
  ASSERT_TRUE(worker.ok()) << worker.status().message();
  EXPECT_TRUE((*worker)
                  ->Call(common::kMethodGetTask, common::rpc::EncodeRecord(common::GetTaskRequest{
                                                     1, kSecurityToken, "127.0.0.1"}))
                  .ok());
}

// A worker pointed at a master that does not hold the fleet's token refuses
// it at connect, says why, and does not start.
TEST_F(RpcSecurityE2ETest, WorkerRefusesARogueMaster) {
  auto manager = common::NewTaskManager(10, {100, 1 << 30, 60});
  auto rogue = common::TaskService::Start(0, "the-rogue's-own-token", *manager, true);
  ASSERT_TRUE(rogue.ok());
  StartControlPlane({}, {});
  StartWorker((*rogue)->port(), "");
  Subprocess& worker = *workers_.back();
  EXPECT_EQ(worker.Wait(30s), 1);
  const std::string out = worker.Stdout();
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
