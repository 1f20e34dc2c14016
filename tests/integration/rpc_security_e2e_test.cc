// The task RPC between real master and worker processes as someone on the
// network sees it: a recording relay between them, rogue peers beside the
// worker, rogue masters, strangers holding connections, a flood of idle
// connections, a master out of descriptors, a token rotation, and a
// connection that breaks in the middle of long objects.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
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
using common::rpc::TlsModeName;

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

// A raw TCP client from one of the loopback addresses 127.0.0.0/8, for
// strangers that speak the plain protocol by hand.
class Stranger {
 public:
  Stranger(int port, const std::string& from, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Stranger() { ::close(fd_); }
  bool connected() const { return connected_; }

  // Writes what the socket takes without waiting; the bytes written.
  size_t Send(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }
  // A plain CONNECT with no token: the door of an `allow` or `off` master.
  bool Connect() {
    Send(Sprintf("CONNECT %s HTTP/1.0\r\n\r\n", common::rpc::kRPCPath));
    return Read(2s).find("200 Connected") != std::string::npos;
  }
  // What arrives within `limit`, up to the end of the stream (closed() then).
  std::string Read(std::chrono::milliseconds limit) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
      if (got.find("\r\n\r\n") != std::string::npos && got.starts_with("HTTP/")) break;
    }
    return got;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

// Refused calls of a stranger: a GetTask with a wrong token, n times.
std::string WrongTokenCalls(int n) {
  std::string frames;
  for (int i = 0; i < n; ++i)
    common::rpc::AppendFrame(&frames, static_cast<uint64_t>(i + 1), common::kMethodGetTask,
                             common::rpc::EncodeRecord(
                                 common::GetTaskRequest{100, "a-guess-at-the-token", "6.6.6.6"}));
  return frames;
}

// The master's resident memory in KiB.
long RssKiB(pid_t pid) {
  const std::string status = ReadText("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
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

  // A worker process that dials port, asking for two tasks at a time, with
  // `slots` of them running at once.
  void StartWorker(int port, const std::string& extra, const std::string& name = "worker",
                   int slots = 8, int renewSeconds = 5) {
    const std::string home = dir_ + "/" + name;
    std::filesystem::create_directories(home);
    AgentRole role;
    role.type = "worker";
    role.mixWorker = false;
    role.rpcPort = port;
    role.workerConcurrency = slots;
    std::string conf = Conf(role, home, extra);
    const size_t at = conf.find("RPCRequestMaxTasks = 16");
    conf.replace(at, 23, "RPCRequestMaxTasks = 2");
    conf.replace(conf.find("RenewTaskInterval = 5"), 21,
                 "RenewTaskInterval = " + std::to_string(renewSeconds));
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
  // Without a token, each refused call costs the stranger its connection.
  const std::string id = "_dst_classified/confidential-report-00.bin_1_x";
  const std::pair<std::string, std::string> calls[] = {
      {common::kMethodNotifyTask,
       common::rpc::EncodeRecord(common::CompleteTaskRequest{0, id, 0, "ok", "6.6.6.6", 0})},
      {common::kMethodRenewTask, common::rpc::EncodeRecord(common::RenewTaskRequest{0, id})},
      {common::kMethodGetTask,
       common::rpc::EncodeRecord(common::GetTaskRequest{100, "guess", "6.6.6.6"})},
  };
  for (int i = 0; i < 3; ++i) {
    for (const auto& [method, record] : calls) {
      auto noToken = RpcClient::Dial(addr, Dialer(TlsMode::kOff, ""));
      ASSERT_TRUE(noToken.ok()) << noToken.status().message();
      auto r = (*noToken)->Call(method, record);
      EXPECT_EQ(r.status().message(), method == common::kMethodGetTask
                                          ? "invalid token"
                                          : "rpc: unauthenticated connection: present the "
                                            "SecurityToken first");
      EXPECT_EQ((*noToken)->Call(method, record).status().message(), "connection is shut down");
    }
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

// A stranger's TLS 1.3 server with a throw-away self-signed certificate and
// no key: the worker's handshake fails before a byte of the protocol moves,
// so the stranger sees no token, no CONNECT and no GetTask, and the worker
// says which address it refused, without the token.
TEST_F(RpcSecurityE2ETest, WorkerRefusesATlsMasterWithoutTheKey) {
  const std::string pki = dir_ + "/rogue-pki";
  std::filesystem::create_directories(pki);
  ASSERT_EQ(std::system(Sprintf("cd %s && openssl req -x509 -newkey ec -pkeyopt "
                                "ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 "
                                "-keyout rogue.key -out rogue.pem 2>/dev/null",
                                pki)
                            .c_str()),
            0);
  // The rogue: completes any handshake it can, answers a CONNECT as a master
  // would and records every byte it receives.
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.use_certificate_chain_file(pki + "/rogue.pem");
  ctx.use_private_key_file(pki + "/rogue.key", asio::ssl::context::pem);
  asio::ip::tcp::acceptor acceptor(
      io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int roguePort = acceptor.local_endpoint().port();
  std::mutex mu;
  std::string received;
  int handshakes = 0;
  std::atomic<bool> stop{false};
  std::thread rogue([&] {
    while (!stop) {
      asio::ip::tcp::socket sock(io);
      asio::error_code ec;
      acceptor.non_blocking(true);
      acceptor.accept(sock, ec);
      if (ec) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      sock.non_blocking(false);
      timeval tv{2, 0};
      ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      asio::ssl::stream<asio::ip::tcp::socket&> tls(sock, ctx);
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      {
        std::lock_guard lock(mu);
        ++handshakes;
      }
      char buf[4096];
      for (;;) {
        const size_t n = tls.read_some(asio::buffer(buf), ec);
        if (ec || n == 0) break;
        std::lock_guard lock(mu);
        received.append(buf, n);
        if (received.find("\r\n\r\n") != std::string::npos &&
            received.find("200 sent") == std::string::npos) {
          asio::write(tls, asio::buffer(Sprintf("HTTP/1.0 %s\r\n\r\n",
                                                common::rpc::kConnectedStatus)),
                      ec);
          received += "200 sent";
        }
      }
    }
  });
  StartControlPlane({}, {});
  StartWorker(roguePort, "");
  Subprocess& worker = *workers_.back();
  const int status = worker.Wait(30s);
  stop = true;
  rogue.join();
  EXPECT_EQ(status, 1);
  const std::string out = worker.Stdout();
  EXPECT_NE(out.find(Sprintf("the master at 127.0.0.1:%d did not prove that it holds this "
                             "worker's SecurityToken",
                             roguePort)),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find(kSecurityToken), std::string::npos);
  std::lock_guard lock(mu);
  EXPECT_EQ(handshakes, 0);
  EXPECT_EQ(received, "");
}

// Strangers from four addresses hold every connection slot of an `allow`
// master with plain CONNECTs that never authenticate: a refused call ends a
// stranger's connection at once, and a real worker still gets in and is
// served (the oldest stranger makes room).
TEST_F(RpcSecurityE2ETest, StrangersCannotHoldTheDoorShut) {
  StartControlPlane({}, {});
  StartMaster("RPCTLS = allow\nRPCMaxConnections = 24\nRPCMaxConnectionsPerAddress = 6\n");
  std::vector<std::unique_ptr<Stranger>> strangers;
  for (int host = 2; host <= 5; ++host) {
    for (int i = 0; i < 6; ++i) {
      auto s = std::make_unique<Stranger>(rpcPort_, Sprintf("127.0.0.%d", host));
      ASSERT_TRUE(s->connected() && s->Connect()) << host << " " << i;
      strangers.push_back(std::move(s));
    }
  }
  // Each address holds its cap: a seventh is refused at accept.
  Stranger seventh(rpcPort_, "127.0.0.2");
  seventh.Read(2s);
  EXPECT_TRUE(seventh.closed());

  // A refused call: one answer, then the connection is closed.
  Stranger& caller = *strangers.back();
  caller.Send(WrongTokenCalls(3));
  const std::string answer = caller.Read(5s);
  EXPECT_NE(answer.find("invalid token"), std::string::npos);
  EXPECT_TRUE(caller.closed());
  strangers.pop_back();
  // And one made before: the slot it left and a stranger's place go to
  // the workers.
  std::vector<std::shared_ptr<RpcClient>> workers;
  for (int i = 0; i < 2; ++i) {
    auto worker = RpcClient::Dial("127.0.0.1:" + std::to_string(rpcPort_),
                                  Dialer(TlsMode::kOn, kSecurityToken));
    ASSERT_TRUE(worker.ok()) << i << ": " << worker.status().message();
    EXPECT_TRUE((*worker)->Call(common::kMethodGetTask,
                                common::rpc::EncodeRecord(common::GetTaskRequest{1, "", "127.0.0.1"}))
                    .ok());
    workers.push_back(*worker);
  }
  // The oldest stranger was closed to make room.
  strangers.front()->Read(2s);
  EXPECT_TRUE(strangers.front()->closed());
}

// 250 strangers pipeline refused calls and never read the answers: each
// gets one answer and is closed, and the master's memory stays near idle.
TEST_F(RpcSecurityE2ETest, RefusedCallsCostTheMasterNoMemory) {
  StartControlPlane({}, {});
  StartMaster("RPCTLS = allow\n");
  const long idle = RssKiB(agent_->pid());
  const std::string calls = WrongTokenCalls(8000);  // about 400 KiB
  std::vector<std::unique_ptr<Stranger>> strangers;
  size_t sent = 0;
  for (int i = 0; i < 250; ++i) {
    auto s = std::make_unique<Stranger>(rpcPort_, Sprintf("127.0.0.%d", 2 + i / 50), 4096);
    ASSERT_TRUE(s->connected() && s->Connect()) << i;
    sent += s->Send(calls);
    strangers.push_back(std::move(s));
  }
  EXPECT_GT(sent, 250u * 4096);
  std::this_thread::sleep_for(2s);
  const long loaded = RssKiB(agent_->pid());
  // A margin for the allocator (and a sanitizer's quarantine of freed
  // memory); a master that queued the answers would hold 100 MiB and more.
  EXPECT_LT(loaded - idle, 24 * 1024) << "idle " << idle << " KiB, loaded " << loaded << " KiB";
  for (auto& s : strangers) {
    const std::string got = s->Read(3s);
    EXPECT_TRUE(s->closed());
    // One answer: the first refusal's.
    size_t answers = 0;
    for (size_t at = got.find("invalid token"); at != std::string::npos;
         at = got.find("invalid token", at + 1))
      ++answers;
    EXPECT_EQ(answers, 1u);
  }
}

// A rotation: the master accepts the new token and the previous one; a
// worker with either is served, over TLS and over the plain protocol. Once
// the old one is dropped, a worker with it is refused.
TEST_F(RpcSecurityE2ETest, RotationAcceptsBothTokensUntilTheOldIsDropped) {
  const std::string old = kSecurityToken;
  const std::string fresh = "rotated-fleet-token-0b7e3c9a5d1f8264e0c3";
  StartControlPlane({}, {});
  auto restartWith = [&](const std::string& previous) {
    if (agent_) {
      agent_->Signal(SIGTERM);
      agent_->Wait(30s);
    }
    AgentRole role;
    role.mixWorker = false;
    role.rpcPort = rpcPort_;
    std::string conf = Conf(role, confDir_,
                            "RPCTLS = allow\n" +
                                (previous.empty() ? "" : "PreviousSecurityToken = " + previous + "\n"));
    conf.replace(conf.find("SecurityToken = " + old) + 16, old.size(), fresh);
    WriteText(confDir_ + "/agent.conf", conf);
    agent_ = std::make_unique<Subprocess>(std::vector<std::string>{kAgent, "-c", confDir_}, confDir_);
    ASSERT_TRUE(WaitUntil([&] { return !HttpGet(rpcPort_, "/debug/rpc").empty(); }, 20s)) << Logs();
  };
  const std::string addr = "127.0.0.1:" + std::to_string(rpcPort_);
  auto served = [&](TlsMode mode, const std::string& token) {
    auto c = RpcClient::Dial(addr, Dialer(mode, token));
    if (!c.ok()) return false;
    const std::string presented = mode == TlsMode::kOff ? token : "";
    return (*c)->Call(common::kMethodGetTask, common::rpc::EncodeRecord(common::GetTaskRequest{
                                                  1, presented, "127.0.0.1"}))
        .ok();
  };
  restartWith(old);
  for (TlsMode mode : {TlsMode::kOn, TlsMode::kOff}) {
    EXPECT_TRUE(served(mode, old)) << TlsModeName(mode);
    EXPECT_TRUE(served(mode, fresh)) << TlsModeName(mode);
    EXPECT_FALSE(served(mode, "another-token-of-32-bytes-at-least-x")) << TlsModeName(mode);
  }
  restartWith("");  // the old token dropped
  for (TlsMode mode : {TlsMode::kOn, TlsMode::kOff}) {
    EXPECT_FALSE(served(mode, old)) << TlsModeName(mode);
    EXPECT_TRUE(served(mode, fresh)) << TlsModeName(mode);
  }
}

// The worker's connection to the master breaks while both of its slots
// hold a slow object and a third task waits for a slot: once cut (both ends
// see it end), once frozen (it stays open and carries nothing, as when the
// master's host vanishes or a NAT drops the flow). The worker reconnects
// from its renewals and reports, the master never expires a task, and every
// object is copied once and reported migrated once. And once the master is
// killed and started again: the objects are handed out again, but each is
// counted once.
TEST_F(RpcSecurityE2ETest, ABrokenConnectionLosesNoTaskAndNoReport) {
  std::string err;
  auto slow = source_emulator::SourceEmulatorProcess::Start(srcRoot_, {"--rate=250000"}, &err);
  ASSERT_NE(slow, nullptr) << err;
  for (const std::string fault : {"cut", "frozen", "restarted"}) {
    SCOPED_TRACE(fault);
    Job job{"job-" + fault, 3, {}};
    for (int i = 0; i < 3; ++i) {
      const std::string name = Sprintf("%s-slow-%d.bin", fault, i);
      std::string data = Payload(1'000'000 + i, static_cast<uint32_t>(i + 101));
      WriteText(srcRoot_ + "/" + name, data);
      job.Add(slow->baseURL() + "/" + name + " STANDARD " + std::to_string(data.size()),
              "classified/" + name, std::move(data));
    }
    StartControlPlane({job}, {{job.id, json{{"srcProvider", "HTTP"},
                                            {"urlList", slow->baseURL() + "/"},
                                            {"dstPrefix", "classified"}}}});
    const size_t lumFrom = LumLogSize();
    StartMaster("", /*expireSeconds=*/6);
    testsupport::RecordingRelay relay(rpcPort_);
    StartWorker(relay.port(), "", fault, /*slots=*/2, /*renewSeconds=*/1);
    // Both slots busy (a GET each at the slow source), the third task
    // received and waiting for a slot.
    const std::string workerLog = dir_ + "/" + fault + "/log/worker.log.wf";
    auto received = [&] {
      int n = 0;
      std::istringstream in(ReadText(workerLog));
      for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(", get ");
        if (at != std::string::npos) n += std::atoi(line.c_str() + at + 6);
      }
      return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return received() == 3; }, 30s)) << ReadText(workerLog);
    std::this_thread::sleep_for(1s);
    if (fault == "cut") {
      relay.CutAll();
    } else if (fault == "frozen") {
      relay.FreezeAll();
    } else {
      agent_->Signal(SIGKILL);
      agent_->Wait(10s);
      StartMaster("", /*expireSeconds=*/6);
    }
    json st;
    ASSERT_TRUE(WaitForJobs({&job}, 90s, st)) << st.dump() << Logs();
    const json j = JobOf(st, job.id);
    EXPECT_EQ(j.value("finishedCount", 0), 3) << j.dump();
    EXPECT_EQ(j.value("failedCount", -1), 0) << j.dump();
    for (const auto& o : job.objects) {
      EXPECT_EQ(GetDst(o.dstKey), o.data) << o.dstKey;
      // A new master knows nothing of what the old one handed out.
      if (fault != "restarted") EXPECT_EQ(PutCount(o.dstKey, lumFrom), 1) << o.dstKey;
    }
    EXPECT_GE(relay.Connections(), 2);  // it did come back
    workers_.back()->Signal(SIGTERM);
    workers_.back()->Wait(30s);
    workers_.clear();
    agent_->Signal(SIGTERM);
    agent_->Wait(30s);
    agent_.reset();
  }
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
