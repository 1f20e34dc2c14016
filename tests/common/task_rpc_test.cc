// The task RPC service and the worker's client over real loopback sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "../support/test_cert.h"
#include "common/rpc_client.h"
#include "common/rpc_codec.h"
#include "common/task_service.h"
#include "log/logger.h"
#include "mig_worker/migration_client.h"
#include "utils/clock.h"
#include "utils/metrics.h"

namespace tarn::common {
namespace {

using mig_worker::MigrationClient;
using mig_worker::NewMigrationClient;
using rpc::RpcClient;

constexpr char kToken[] = "s3cret-token";

log::MemorySink& WorkerLog() {
  static auto* sink = [] {
    auto s = std::make_shared<log::MemorySink>();
    log::WorkerLogger().AddSink(s);
    return new std::shared_ptr<log::MemorySink>(s);
  }();
  return **sink;
}

template <typename Pred>
bool WaitUntilTrue(Pred pred) {
  for (int i = 0; i < 200 && !pred(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

int CountLogged(const std::string& message) {
  int n = 0;
  for (const auto& m : WorkerLog().Messages()) n += m == message ? 1 : 0;
  return n;
}

// A plain socket for speaking to the listener byte by byte.
class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{5, 0};  // a hung server fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { ::close(fd_); }
  void Send(std::string_view b) {
    ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  // Everything until the server closes; "<timeout>" appended if it does not.
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return out;
      if (n < 0) return out + (errno == EAGAIN ? "<timeout>" : "<reset>");
      out.append(buf, static_cast<size_t>(n));
    }
  }
  std::string ReadHead() {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) out += c;
    return out;
  }

 private:
  int fd_;
};

class TaskRpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WorkerLog();
    mgr_ = NewTaskManager(1000, {1'000'000, 1'000'000'000'000, 60}, clock_);
    mgr_->UpdateMigrationMap({"job"});
    StartService(0);
  }

  void StartService(int port, rpc::TlsMode mode = rpc::TlsMode::kOn) {
    rpc::ServerOptions o;
    o.port = port;
    o.loopbackOnly = true;
    o.tls.mode = mode;
    auto s = TaskService::Start(o, kToken, *mgr_);
    ASSERT_TRUE(s.ok()) << s.status().message();
    svc_ = std::move(*s);
    addr_ = "127.0.0.1:" + std::to_string(svc_->port());
  }

  TransferTaskPtr Add() {
    auto t = std::make_shared<TransferTask>();
    t->MigTaskInfoID = "job";
    t->SrcType = 6;
    t->SrcAkEncrypt = "enc-ak";
    t->SrcSkEncrypt = "enc-sk";
    t->DstAkEncrypt = "enc-dak";
    t->DstSkEncrypt = "enc-dsk";
    t->SrcBucketName = "src";
    t->SrcObjectName = "obj/" + std::to_string(++made_);
    t->DstObjectName = t->SrcObjectName;
    t->DstBucketName = "dst";
    t->EncryptionType = 1;
    t->ObjectSize = made_;
    t->MaxRetryTime = 3;
    t->TaskExpiretime = 600;
    t->TaskCreatetime = clock_.NowUnix();
    t->RequestID = "never sent";
    t->GenTransferID();
    EXPECT_TRUE(mgr_->AddTask(t).ok());
    return t;
  }

  mig_worker::MigrationClientOptions Options(std::string token) const {
    mig_worker::MigrationClientOptions o;
    o.addr = addr_;
    o.securityToken = std::move(token);
    o.clientIP = "1.2.3.4";
    return o;
  }

  std::unique_ptr<MigrationClient> Client(std::string token = kToken) {
    auto c = NewMigrationClient(Options(std::move(token)));
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  FakeClock clock_;
  std::unique_ptr<TaskManager> mgr_;  // outlives the service
  std::unique_ptr<TaskService> svc_;
  std::string addr_;
  int made_ = 0;
};

TEST_F(TaskRpcTest, GetTaskHandsOutTaskInfos) {
  auto first = Add();
  Add(), Add();
  auto client = Client();
  const int errorsBefore = static_cast<int>(WorkerLog().Messages().size());

  auto got = client->getTask(0);  // below 1: served as 1
  ASSERT_EQ(got.size(), 1u);
  TaskInfo want = toTranstask(*first);
  EXPECT_EQ(got[0], want);
  EXPECT_EQ(got[0].SrcAkEncrypt, "enc-ak");
  EXPECT_TRUE(got[0].SrcAk.empty() && got[0].SrcSk.empty() && got[0].DstAk.empty() &&
              got[0].DstSk.empty() && got[0].RequestID.empty());
  EXPECT_EQ(client->getTask(-5).size(), 1u);
  EXPECT_EQ(client->getTask(50).size(), 1u);
  EXPECT_TRUE(client->getTask(50).empty());  // an empty queue is a normal answer
  EXPECT_EQ(static_cast<int>(WorkerLog().Messages().size()), errorsBefore);
}

TEST_F(TaskRpcTest, TokenMustMatchExactly) {
  StartService(0, rpc::TlsMode::kAllow);
  Add();
  // Over TLS the key comes from the token: a worker with another one does
  // not get past the handshake.
  auto c = NewMigrationClient(Options("S3CRET-TOKEN"));
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.status().message().starts_with("TLS handshake with the master at ")) << c.status().message();
  EXPECT_EQ(CountLogged("rpc dailing err: " + c.status().message()), 1);
  // Over the plain protocol GetTask checks it byte for byte (and a refusal
  // ends the connection).
  for (const char* token : {"S3CRET-TOKEN", "", "s3cret-token "}) {
    auto plain = RpcClient::Dial(addr_, rpc::DialOptions{{rpc::TlsMode::kOff, "", "", "", ""}});
    ASSERT_TRUE(plain.ok()) << plain.status().message();
    auto r = (*plain)->Call(kMethodGetTask, rpc::EncodeRecord(GetTaskRequest{5, token, "x"}));
    EXPECT_EQ(r.status().message(), "invalid token") << token;
  }
  EXPECT_EQ(mgr_->GetTaskPoolInfo(),
            "task queue len is 1, online tasks len is 0, and the online task max num is 1000");
  for (const auto& m : WorkerLog().Messages()) EXPECT_EQ(m.find(kToken), std::string::npos);
}

TEST_F(TaskRpcTest, NotifyAndRenew) {
  auto t = Add();
  auto client = Client();
  ASSERT_EQ(client->getTask(1).size(), 1u);
  EXPECT_TRUE(client->renewTask(0, t->TaskID).ok());
  CompleteTaskResponse resp;
  EXPECT_TRUE(client->notifyTask({0, t->TaskID, 0, "success", "1.2.3.4", 1}, &resp).ok());
  EXPECT_EQ(resp.Code, 0);
  EXPECT_TRUE(t->FinishedOutcome()->Succeeded());

  tarn::Status st = client->notifyTask({0, "nope", 0, "success", "1.2.3.4", 1}, &resp);
  EXPECT_EQ(st.message(), "tranfer_id: nope not found in online task from client: 1.2.3.4");
  EXPECT_EQ(resp.Code, CODE_INVALID_TASK_ID);
  EXPECT_EQ(client->renewTask(0, "nope").message(), "tranfer_id nope not found in online task");
  st = client->notifyTask({1, t->TaskID, 0, "success", "1.2.3.4", 1}, &resp);
  EXPECT_EQ(resp.Code, CODE_INVALID_TASK_TYPE);
}

TEST_F(TaskRpcTest, ConcurrentCallsOnSharedAndSeparateConnections) {
  constexpr int kTasks = 400;
  std::set<std::string> added;
  for (int i = 0; i < kTasks; ++i) added.insert(Add()->TaskID);
  std::vector<std::unique_ptr<MigrationClient>> clients;
  for (int c = 0; c < 4; ++c) clients.push_back(Client());

  std::mutex mu;
  std::multiset<std::string> handedOut;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < 4; ++c) {
    for (int k = 0; k < 4; ++k) {  // four threads share each connection
      threads.emplace_back([&, c] {
        for (;;) {
          auto tasks = clients[c]->getTask(3);
          if (tasks.empty()) return;
          for (const TaskInfo& t : tasks) {
            CompleteTaskResponse resp;
            if (!clients[c]->renewTask(0, t.TaskID).ok()) ++failures;
            if (!clients[c]->notifyTask({0, t.TaskID, 0, "success", "w", 0}, &resp).ok())
              ++failures;
            std::lock_guard lock(mu);
            handedOut.insert(t.TaskID);
          }
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(handedOut.size(), static_cast<size_t>(kTasks));  // each exactly once
  EXPECT_EQ(std::set<std::string>(handedOut.begin(), handedOut.end()), added);
  EXPECT_EQ(svc_->server().CallCount(kMethodNotifyTask), static_cast<uint64_t>(kTasks));
  mgr_->DoCheck();
  EXPECT_EQ(mgr_->GetTaskPoolInfo(),
            "task queue len is 0, online tasks len is 0, and the online task max num is 1000");
}

TEST_F(TaskRpcTest, RequestsOtherThanTheRpcConnectGetHttpErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"POST /_tarn_/task_rpc HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"CONNECT /other HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {std::string(9000, 'A'), "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      // A header name with white space before its colon is no header of
      // ours to skip: the request is refused.
      {"CONNECT /_tarn_/task_rpc HTTP/1.0\r\nTarn-Security-Token : s3cret-token\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /debug/rpc HTTP/1.0\r\n folded: line\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      // Not a TLS handshake after all: closed without an answer.
      {std::string("\x16\x03\x01\x00\x05hello", 10), ""},
  };
  for (const auto& [request, status] : cases) {
    RawConn c(svc_->port());
    c.Send(request);
    const std::string answer = c.ReadAll();  // and the server closes
    EXPECT_EQ(answer.substr(0, status.size()), status) << answer;
    EXPECT_EQ(answer.find("<timeout>"), std::string::npos);
  }
}

rpc::DialOptions Plain(std::string token = kToken) {
  rpc::DialOptions d;
  d.tls.mode = rpc::TlsMode::kOff;
  d.tls.token = std::move(token);
  return d;
}

rpc::DialOptions Tls(std::string token = kToken) {
  rpc::DialOptions d;
  d.tls.token = std::move(token);
  return d;
}

TEST_F(TaskRpcTest, BadCallsEndTheCallOrTheConnectionButNothingElse) {
  StartService(0, rpc::TlsMode::kAllow);  // raw plain frames below
  Add(), Add();
  auto bystander = Client();  // connected before the abuse, used after it
  auto conn = RpcClient::Dial(addr_, Tls());
  ASSERT_TRUE(conn.ok());
  RpcClient& c = **conn;

  auto r = c.Call("TaskServer.Nope", "");
  EXPECT_EQ(r.status().message(), "rpc: can't find method \"TaskServer.Nope\"");
  r = c.Call(kMethodGetTask, "junk");
  EXPECT_EQ(r.status().message(), "rpc: malformed request record");
  r = c.Call(kMethodGetTask, rpc::EncodeRecord(GetTaskRequest{1, kToken, "x"}) + "!");
  EXPECT_EQ(r.status().message(), "rpc: malformed request record");
  r = c.Call(kMethodGetTask, rpc::EncodeRecord(GetTaskRequest{1, "wrong", "x"}));
  EXPECT_EQ(r.status().message(), "invalid token");
  r = c.Call(kMethodGetTask, rpc::EncodeRecord(GetTaskRequest{1, kToken, "x"}));
  ASSERT_TRUE(r.ok());  // the same connection still serves
  GetTaskResponse resp;
  ASSERT_TRUE(rpc::DecodeRecord(*r, &resp));
  EXPECT_EQ(resp.Tasks.size(), 1u);

  // Frames that cannot be read past end their connection.
  const std::string breakers[] = {
      std::string("\xff\xff\xff\xff", 4),     // far above the limit
      std::string("\x00\x10\x00\x01", 4),     // just above it
      std::string("\x00\x00\x00\x03xyz", 7),  // too short for a sequence number
  };
  for (const std::string& frame : breakers) {
    RawConn raw(svc_->port());
    raw.Send(Sprintf("CONNECT %s HTTP/1.0\r\n\r\n", rpc::kRPCPath));
    EXPECT_EQ(raw.ReadHead(), "HTTP/1.0 200 Connected to Tarn task RPC\r\n\r\n");
    raw.Send(frame);
    EXPECT_EQ(raw.ReadAll(), "");  // closed, not left hanging
  }
  {
    RawConn raw(svc_->port());  // a truncated frame, then the peer goes away
    raw.Send(Sprintf("CONNECT %s HTTP/1.0\r\n\r\n", rpc::kRPCPath) + std::string("\x00\x00\x01\x00"
                                                                                 "abc",
                                                                                 7));
  }
  EXPECT_EQ(bystander->getTask(5).size(), 1u);
}

TEST(RpcServerTest, SilentPeerIsClosedAfterTheHandshakeTimeout) {
  rpc::ServerOptions o;
  o.loopbackOnly = true;
  o.handshakeTimeout = std::chrono::milliseconds(100);
  o.tls.mode = rpc::TlsMode::kOff;
  rpc::RpcServer server(o);
  ASSERT_TRUE(server.Start().ok());
  RawConn silent(server.port());
  RawConn partial(server.port());
  partial.Send("CONNECT /_tarn_");
  EXPECT_EQ(silent.ReadAll(), "");  // closed by the server, not the 5 s read limit
  EXPECT_EQ(partial.ReadAll(), "");
  o.tls.mode = rpc::TlsMode::kOn;
  o.tls.token = kToken;
  rpc::RpcServer tlsServer(o);
  ASSERT_TRUE(tlsServer.Start().ok());
  RawConn partialHello(tlsServer.port());
  partialHello.Send(std::string("\x16\x03\x01\x02\x00\x01", 6));  // and no more
  EXPECT_EQ(partialHello.ReadAll(), "");
  // A connection that authenticated stays however idle (no idle limit
  // here); one that never authenticates goes at the handshake limit.
  o.tls.mode = rpc::TlsMode::kOff;
  rpc::RpcServer plainServer(o);
  ASSERT_TRUE(plainServer.Start().ok());
  const std::string addr = "127.0.0.1:" + std::to_string(plainServer.port());
  auto conn = RpcClient::Dial(addr, Plain());
  auto stranger = RpcClient::Dial(addr, Plain(""));
  ASSERT_TRUE(conn.ok() && stranger.ok()) << conn.status().message();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ((*conn)->Call("X.Y", "").status().message(), "rpc: can't find method \"X.Y\"");
  EXPECT_EQ((*stranger)->Call("X.Y", "").status().message(), "connection is shut down");
}

TEST_F(TaskRpcTest, DebugPageListsMethodsAndCounts) {
  auto client = Client();
  client->getTask(1);
  client->getTask(1);
  RawConn raw(svc_->port());
  raw.Send("GET /debug/rpc HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string page = raw.ReadAll();
  EXPECT_EQ(page.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(page.find("Service TaskServer"), std::string::npos);
  EXPECT_NE(page.find("<td>GetTask</td><td>2</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("<td>NotifyTask</td><td>0</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>RenewTask</td><td>0</td>"), std::string::npos);
}

// The master goes away and comes back on the same port (its task manager,
// here, lives on): a task request finding the connection gone reconnects and
// gets no tasks, the next one is served; a report made while the master is
// away is kept and sent again until the master takes it; renewals reconnect
// too.
TEST_F(TaskRpcTest, ClientSurvivesAMasterRestart) {
  auto o = Options(kToken);
  o.redialMin = std::chrono::milliseconds(20);
  o.redialMax = std::chrono::milliseconds(200);
  auto made = NewMigrationClient(o);
  ASSERT_TRUE(made.ok()) << made.status().message();
  MigrationClient& client = **made;
  auto t = Add();
  ASSERT_EQ(client.getTask(1).size(), 1u);
  const int port = svc_->port();

  svc_.reset();
  StartService(port);
  Add();
  int before = CountLogged("RPC client reconnect");
  EXPECT_TRUE(client.getTask(1).empty());  // this request reconnects
  EXPECT_EQ(CountLogged("RPC client reconnect"), before + 1);
  auto second = client.getTask(1);
  ASSERT_EQ(second.size(), 1u);

  svc_.reset();
  before = CountLogged("RPC client reconnect");
  Status reported;
  std::thread report([&] {
    CompleteTaskResponse resp;
    reported = client.notifyTask({0, t->TaskID, 0, "success", "w", 0}, &resp);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(t->FinishedOutcome().has_value());
  StartService(port);
  report.join();
  EXPECT_TRUE(reported.ok()) << reported.message();
  ASSERT_TRUE(t->FinishedOutcome().has_value());
  EXPECT_TRUE(t->FinishedOutcome()->Succeeded());
  EXPECT_EQ(CountLogged("RPC client reconnect"), before + 1);

  svc_.reset();
  StartService(port);
  EXPECT_TRUE(client.renewTask(0, second[0].TaskID).ok());  // on a new connection
  // A refusal is the master's answer: not sent again.
  CompleteTaskResponse resp;
  EXPECT_NE(client.notifyTask({0, "no-such-task", 0, "success", "w", 0}, &resp).message().find(
                "not found in online task"),
            std::string::npos);
}

TEST_F(TaskRpcTest, DialAndListenFailures) {
  const int port = svc_->port();
  svc_.reset();
  auto c = NewMigrationClient(Options(kToken));
  ASSERT_FALSE(c.ok());
  const std::string want = Sprintf("dial tcp 127.0.0.1:%d: connect: Connection refused", port);
  EXPECT_EQ(c.status().message(), want);
  EXPECT_EQ(CountLogged("rpc dailing err: " + want), 1);

  StartService(0);
  for (int bad : {-1, 70000}) {
    EXPECT_EQ(StartTaskServer(bad, kToken, *mgr_).message(),
              Sprintf("start task error:invalid port %d", bad));
  }
  tarn::Status inUse = StartTaskServer(svc_->port(), kToken, *mgr_);
  EXPECT_EQ(inUse.message().substr(0, 17), "start task error:") << inUse.message();
}

double Refusals(const std::string& reason) {
  return metrics::DefaultRegistry()
      .Counters("tarn_rpc_invalid_token_total", "", {"reason"})
      .ValueOf({reason});
}

// Every pairing of the master's and the worker's RPCTLS: the ones that
// agree connect and serve; the others fail at connect, naming RPCTLS.
TEST_F(TaskRpcTest, TlsModesMustAgreeAndSayRPCTLSWhenTheyDoNot) {
  struct Case {
    rpc::TlsMode master, worker;
    bool connects;
  };
  const Case cases[] = {
      {rpc::TlsMode::kOn, rpc::TlsMode::kOn, true},
      {rpc::TlsMode::kOn, rpc::TlsMode::kOff, false},
      {rpc::TlsMode::kOff, rpc::TlsMode::kOn, false},
      {rpc::TlsMode::kOff, rpc::TlsMode::kOff, true},
      {rpc::TlsMode::kAllow, rpc::TlsMode::kOn, true},
      {rpc::TlsMode::kAllow, rpc::TlsMode::kOff, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("master %s, worker %s", rpc::TlsModeName(c.master),
                         rpc::TlsModeName(c.worker)));
    StartService(0, c.master);
    Add();
    rpc::DialOptions d = c.worker == rpc::TlsMode::kOn ? Tls() : Plain();
    d.handshakeTimeout = std::chrono::milliseconds(3000);
    auto conn = RpcClient::Dial(addr_, d);
    if (!c.connects) {
      ASSERT_FALSE(conn.ok());
      EXPECT_NE(conn.status().message().find("RPCTLS"), std::string::npos)
          << conn.status().message();
      continue;
    }
    ASSERT_TRUE(conn.ok()) << conn.status().message();
    auto r = (*conn)->Call(kMethodGetTask, rpc::EncodeRecord(GetTaskRequest{1, kToken, "x"}));
    ASSERT_TRUE(r.ok()) << r.status().message();
    GetTaskResponse resp;
    ASSERT_TRUE(rpc::DecodeRecord(*r, &resp));
    EXPECT_EQ(resp.Tasks.size(), 1u);
  }
  EXPECT_TRUE(RpcClient::Dial(addr_, [] {
                auto d = Tls();
                d.tls.mode = rpc::TlsMode::kAllow;
                return d;
              }())
                  .status()
                  .message()
                  .starts_with("RPCTLS: allow is for the master"));
}

// Sessions of the key made an hour ago, by the clock of either side, still
// serve a new connection (OpenSSL's default lifetime is five minutes), and
// over TLS the worker's token travels nowhere: GetTask carries none and is
// served because the handshake proved the key. Over the plain protocol the
// token goes in the request.
TEST_F(TaskRpcTest, TlsKeyNeverLapsesAndTheTokenTravelsNowhere) {
  FakeClock aged(std::chrono::system_clock::now() - std::chrono::hours(1));
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> seen;  // presented token, authenticated
  auto start = [&](rpc::TlsMode mode, Clock* clock) {
    rpc::ServerOptions o;
    o.loopbackOnly = true;
    o.tls.mode = mode;
    o.tls.token = kToken;
    o.tls.clock = clock;
    auto server = std::make_unique<rpc::RpcServer>(o);
    server->Register(
        kMethodGetTask,
        [&](std::string_view in, std::string* out) {
          GetTaskRequest req;
          EXPECT_TRUE(rpc::DecodeRecord(in, &req));
          std::lock_guard lock(mu);
          seen.emplace_back(req.SecurityToken, rpc::RpcServer::CallAuthenticated());
          *out = rpc::EncodeRecord(GetTaskResponse{});
          return Status::OK();
        },
        /*open=*/true);
    EXPECT_TRUE(server->Start().ok());
    return server;
  };
  auto call = [&](const rpc::RpcServer& server, rpc::TlsMode mode, Clock* clock) {
    auto o = Options(kToken);
    o.addr = "127.0.0.1:" + std::to_string(server.port());
    o.tls.mode = mode;
    o.tls.clock = clock;
    auto c = NewMigrationClient(o);
    ASSERT_TRUE(c.ok()) << c.status().message();
    (*c)->getTask(1);
  };
  auto tlsServer = start(rpc::TlsMode::kOn, &aged);
  call(*tlsServer, rpc::TlsMode::kOn, &aged);
  call(*tlsServer, rpc::TlsMode::kOn, &SystemClock());
  auto fresh = start(rpc::TlsMode::kOn, &SystemClock());
  call(*fresh, rpc::TlsMode::kOn, &aged);
  auto plain = start(rpc::TlsMode::kOff, &SystemClock());
  call(*plain, rpc::TlsMode::kOff, &SystemClock());
  using Seen = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(seen, (Seen{{"", true}, {"", true}, {"", true}, {kToken, true}}));
}

TEST(RpcServerTest, PeersCountPerAddressAndIPv6PerSlash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:fffe", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
  };
  for (const auto& [ip, key] : cases) EXPECT_EQ(rpc::AddressCapKey(ip), key) << ip;
}

// Peers that do not hold the fleet's token get nothing and change nothing;
// each refusal is counted and the real worker goes on being served.
TEST_F(TaskRpcTest, PeersWithoutTheTokenAreRefused) {
  StartService(0, rpc::TlsMode::kAllow);
  auto t = Add();
  auto worker = Client();
  ASSERT_EQ(worker->getTask(1).size(), 1u);
  const CompleteTaskRequest forged{0, t->TaskID, 0, "success", "6.6.6.6", 1};

  {  // TLS with a key from another token: the handshake fails.
    const double before = Refusals("tls_handshake");
    auto c = RpcClient::Dial(addr_, Tls("another-token"));
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.status().message().find("SecurityToken"), std::string::npos)
        << c.status().message();
    EXPECT_TRUE(WaitUntilTrue([&] { return Refusals("tls_handshake") > before; }));
  }
  {  // The plain protocol with a wrong token on CONNECT: refused there.
    const double before = Refusals("invalid_token");
    auto c = RpcClient::Dial(addr_, Plain("another-token"));
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.status().message().find("refused this worker's SecurityToken"),
              std::string::npos)
        << c.status().message();
    EXPECT_EQ(Refusals("invalid_token"), before + 1);
  }
  // The plain protocol without a token: a refused call (a call other than
  // GetTask, or GetTask with a wrong token) is answered and ends the
  // connection; only GetTask with the token opens the other calls.
  struct Refused {
    std::string method, record, error, reason;
  };
  const Refused refused[] = {
      {kMethodNotifyTask, rpc::EncodeRecord(forged),
       "rpc: unauthenticated connection: present the SecurityToken first", "unauthenticated_call"},
      {kMethodRenewTask, rpc::EncodeRecord(RenewTaskRequest{0, t->TaskID}),
       "rpc: unauthenticated connection: present the SecurityToken first", "unauthenticated_call"},
      {"TaskServer.Nope", "", "rpc: can't find method \"TaskServer.Nope\"", "unauthenticated_call"},
      {kMethodGetTask, rpc::EncodeRecord(GetTaskRequest{1, "guess", "x"}), "invalid token",
       "invalid_token"},
      {kMethodGetTask, rpc::EncodeRecord(GetTaskRequest{1, "", "x"}), "invalid token",
       "invalid_token"},
  };
  for (const Refused& r : refused) {
    auto c = RpcClient::Dial(addr_, Plain(""));
    ASSERT_TRUE(c.ok()) << c.status().message();
    const double before = Refusals(r.reason);
    EXPECT_EQ((*c)->Call(r.method, r.record).status().message(), r.error) << r.method;
    EXPECT_EQ(Refusals(r.reason), before + 1) << r.method;
    // Closed: the next call, even a good one, finds no connection.
    EXPECT_EQ((*c)->Call(kMethodGetTask, rpc::EncodeRecord(GetTaskRequest{1, kToken, "x"}))
                  .status()
                  .message(),
              "connection is shut down")
        << r.method;
  }
  {
    auto c = RpcClient::Dial(addr_, Plain(""));
    ASSERT_TRUE(c.ok()) << c.status().message();
    auto r = (*c)->Call(kMethodGetTask, rpc::EncodeRecord(GetTaskRequest{1, kToken, "x"}));
    ASSERT_TRUE(r.ok());
    r = (*c)->Call(kMethodRenewTask, rpc::EncodeRecord(RenewTaskRequest{0, "nope"}));
    ASSERT_TRUE(r.ok()) << r.status().message();  // now it reaches the task manager
    RenewTaskResponse renewed;
    ASSERT_TRUE(rpc::DecodeRecord(*r, &renewed));
    EXPECT_EQ(renewed.Code, CODE_INVALID_TASK_ID);
  }
  // The forged report never landed: the real worker's is the one that counts.
  EXPECT_FALSE(t->FinishedOutcome().has_value());
  CompleteTaskResponse resp;
  EXPECT_TRUE(worker->notifyTask({0, t->TaskID, 0, "success", "1.2.3.4", 1}, &resp).ok());
  EXPECT_TRUE(t->FinishedOutcome()->Succeeded());
}

// The doors: allow-lists checked at accept, the per-address cap, the idle
// limit, and the per-connection series dropped with their connection.
TEST_F(TaskRpcTest, AllowListCapsIdleLimitAndSeriesOfGoneConnections) {
  rpc::ServerOptions o;
  o.loopbackOnly = true;
  o.maxConnectionsPerAddress = 3;
  o.idleTimeout = std::chrono::milliseconds(300);
  o.handshakeTimeout = std::chrono::milliseconds(300);
  auto svc = TaskService::Start(o, kToken, *mgr_);
  ASSERT_TRUE(svc.ok());
  const std::string addr = "127.0.0.1:" + std::to_string((*svc)->port());
  Add();
  auto& series = metrics::DefaultRegistry().Counters("tarn_master_worker_tasks_total", "",
                                                     {"peer", "event"});
  const size_t seriesBefore = series.Children().size();
  auto busy = RpcClient::Dial(addr, Tls());
  auto idle = RpcClient::Dial(addr, Tls());
  ASSERT_TRUE(busy.ok() && idle.ok());
  ASSERT_TRUE((*busy)->Call(kMethodGetTask, rpc::EncodeRecord(GetTaskRequest{1, kToken, "x"})).ok());
  EXPECT_EQ(series.Children().size(), seriesBefore + 1);  // handed_out for busy's peer
  {
    RawConn third((*svc)->port());  // the third connection from this address
    RawConn fourth((*svc)->port());  // one too many: closed before any byte
    EXPECT_EQ(fourth.ReadAll(), "");
  }
  // busy calls every 100 ms and stays; idle makes no call and is closed.
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE((*busy)->Call("X.Y", "").status().message().starts_with("rpc: can't find"));
  }
  EXPECT_EQ((*idle)->Call("X.Y", "").status().message(), "connection is shut down");
  busy->reset();
  EXPECT_TRUE(WaitUntilTrue([&] { return series.Children().size() == seriesBefore; }));

  // Allow-lists: an address outside the RPC list can still read pages when
  // the page list names it; outside both, it is closed at accept.
  rpc::ServerOptions closed = o;
  closed.rpcAllow = *AllowList::Parse("10.0.0.0/8");
  auto pagesOnly = TaskService::Start(closed, kToken, *mgr_);
  ASSERT_TRUE(pagesOnly.ok());
  const std::string pagesAddr = "127.0.0.1:" + std::to_string((*pagesOnly)->port());
  EXPECT_FALSE(RpcClient::Dial(pagesAddr, Tls()).ok());
  EXPECT_FALSE(RpcClient::Dial(pagesAddr, Plain()).ok());
  {
    RawConn page((*pagesOnly)->port());
    page.Send("GET /debug/rpc HTTP/1.0\r\n\r\n");
    EXPECT_EQ(page.ReadAll().substr(0, 15), "HTTP/1.1 200 OK");
  }
  closed.pageAllow = *AllowList::Parse("10.0.0.1");
  auto shut = TaskService::Start(closed, kToken, *mgr_);
  ASSERT_TRUE(shut.ok());
  RawConn refused((*shut)->port());
  refused.Send("GET /debug/rpc HTTP/1.0\r\n\r\n");
  // Closed without an answer: an orderly close, or a reset when the request
  // arrived after the close.
  const std::string got = refused.ReadAll();
  EXPECT_TRUE(got.empty() || got == "<reset>") << got;
}

// Certificate mode from the files of dir: name.pem and name.key, and ca.pem
// as the CA.
rpc::TlsSettings CertFiles(const std::string& dir, const std::string& name, const std::string& ca) {
  rpc::TlsSettings t;
  t.certFile = dir + "/" + name + ".pem";
  t.keyFile = dir + "/" + name + ".key";
  t.caFile = dir + "/" + ca + ".pem";
  return t;
}

// Certificate mode: each side checks the other's certificate against the
// CA; a peer with a certificate from another CA gets nowhere.
TEST_F(TaskRpcTest, CertificateModeIsMutual) {
  const std::string dir = ::testing::TempDir() + "/rpc_certs_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string script = Sprintf(R"(set -e; cd %s
for ca in ca other; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=$ca -keyout $ca.key -out $ca.pem 2>/dev/null
done
mk() { # name ca
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=$1 \
    -keyout $1.key -out $1.csr 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\n' > $1.ext
  openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial -days 2 \
    -extfile $1.ext -out $1.pem 2>/dev/null
}
mk master ca; mk worker ca; mk rogue other
)", dir);
  ASSERT_EQ(std::system(script.c_str()), 0);
  auto files = [&](const std::string& name, const std::string& ca) {
    return CertFiles(dir, name, ca);
  };
  rpc::ServerOptions o;
  o.loopbackOnly = true;
  o.tls = files("master", "ca");
  auto svc = TaskService::Start(o, kToken, *mgr_);
  ASSERT_TRUE(svc.ok()) << svc.status().message();
  const std::string addr = "127.0.0.1:" + std::to_string((*svc)->port());
  Add();
  rpc::DialOptions d;
  d.tls = files("worker", "ca");
  auto good = RpcClient::Dial(addr, d);
  ASSERT_TRUE(good.ok()) << good.status().message();
  EXPECT_TRUE((*good)->Call(kMethodGetTask, rpc::EncodeRecord(GetTaskRequest{1, kToken, "x"})).ok());
  d.tls = files("rogue", "ca");  // a client certificate the master's CA never signed
  EXPECT_FALSE(RpcClient::Dial(addr, d).ok());
  d.tls = files("worker", "other");  // a worker that does not trust the master's CA
  auto distrust = RpcClient::Dial(addr, d);
  ASSERT_FALSE(distrust.ok());
  EXPECT_NE(distrust.status().message().find("RPCCAFile"), std::string::npos);
  d.tls = files("worker", "ca");
  d.tls.keyFile.clear();
  EXPECT_EQ(RpcClient::Dial(addr, d).status().message(),
            "RPCKeyFile: certificate mode needs RPCCertFile, RPCKeyFile and RPCCAFile");

  // How long the master's certificate has left shows in a gauge.
  const std::string exposition = metrics::DefaultRegistry().Render();
  const std::string series =
      "tarn_rpc_certificate_expiry_seconds{file=\"" + dir + "/master.pem\"} ";
  const size_t at = exposition.find(series);
  ASSERT_NE(at, std::string::npos) << exposition;
  const double left = std::stod(exposition.substr(at + series.size()));
  EXPECT_GT(left, 86400);
  EXPECT_LE(left, 2 * 86400);

  // A renewed certificate (here from the other CA) replaces the file: the
  // master takes it without a restart, for new connections, and keeps the
  // connections it has.
  EXPECT_FALSE(*(*svc)->server().ReloadCertificates());  // nothing changed yet
  ASSERT_EQ(std::system(Sprintf("cd %s && mk() { openssl req -newkey ec -pkeyopt "
                                "ec_paramgen_curve:P-256 -nodes -subj /CN=$1 -keyout new.key -out "
                                "new.csr 2>/dev/null && openssl x509 -req -in new.csr -CA $2.pem "
                                "-CAkey $2.key -CAcreateserial -days 2 -extfile $1.ext -out new.pem "
                                "2>/dev/null && mv new.key $1.key && mv new.pem $1.pem; }; mk "
                                "master other",
                                dir)
                            .c_str()),
            0);
  auto reloaded = (*svc)->server().ReloadCertificates();
  ASSERT_TRUE(reloaded.ok()) << reloaded.status().message();
  EXPECT_TRUE(*reloaded);
  Add();
  EXPECT_TRUE((*good)->Call(kMethodGetTask, rpc::EncodeRecord(GetTaskRequest{1, "", "x"})).ok());
  d.tls = files("worker", "other");  // trusts the renewed certificate's CA
  auto renewed = RpcClient::Dial(addr, d);
  EXPECT_TRUE(renewed.ok()) << renewed.status().message();
  d.tls = files("worker", "ca");  // still trusts only the old one
  EXPECT_FALSE(RpcClient::Dial(addr, d).ok());
  std::filesystem::remove_all(dir);
}

// A certificate's end: the listener refuses to start on an expired one, and
// a renewal that is itself expired is refused, keeping the one in use; the
// refusals say so instead of blaming a peer.
TEST(RpcServerTest, AnExpiredCertificateIsRefusedAndSaysSo) {
  const std::string dir = ::testing::TempDir() + "/rpc_expiry_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(testsupport::WriteSelfSignedCertificate(dir + "/old", -3 * 86400, -60));
  ASSERT_TRUE(testsupport::WriteSelfSignedCertificate(dir + "/live", -60, 86400));
  auto settings = [&](const std::string& name) { return CertFiles(dir, name, name); };
  rpc::ServerOptions o;
  o.loopbackOnly = true;
  o.tls = settings("old");
  rpc::RpcServer expired(o);
  const Status st = expired.Start();
  EXPECT_TRUE(st.message().starts_with("RPCCertFile: the certificate in " + dir +
                                       "/old.pem expired on "))
      << st.message();
  // One that is valid by the system clock has expired by a clock two days on.
  FakeClock later(std::chrono::system_clock::now() + std::chrono::hours(48));
  rpc::TlsSettings live = settings("live");
  EXPECT_TRUE(live.Check(true).ok());
  live.clock = &later;
  EXPECT_NE(live.Check(true).message().find("expired on"), std::string::npos);

  o.tls = settings("live");
  rpc::RpcServer server(o);
  ASSERT_TRUE(server.Start().ok());
  std::filesystem::copy_file(dir + "/old.pem", dir + "/live.pem",
                             std::filesystem::copy_options::overwrite_existing);
  auto reloaded = server.ReloadCertificates();
  ASSERT_FALSE(reloaded.ok());
  EXPECT_NE(reloaded.status().message().find("expired on"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarn::common
