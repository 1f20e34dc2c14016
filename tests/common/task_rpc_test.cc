// The task RPC service and the worker's client over real loopback sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "common/rpc_client.h"
#include "common/rpc_codec.h"
#include "common/task_service.h"
#include "log/logger.h"
#include "mig_worker/migration_client.h"
#include "utils/clock.h"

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

  void StartService(int port) {
    auto s = TaskService::Start(port, kToken, *mgr_, /*loopbackOnly=*/true);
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

  std::unique_ptr<MigrationClient> Client(std::string token = kToken) {
    auto c = NewMigrationClient({addr_, std::move(token), "1.2.3.4"});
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
  Add();
  auto client = Client("S3CRET-TOKEN");
  const int before = CountLogged("getTask error: invalid token");
  EXPECT_TRUE(client->getTask(5).empty());
  EXPECT_EQ(CountLogged("getTask error: invalid token"), before + 1);
  EXPECT_TRUE(Client("")->getTask(5).empty());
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
      {"\x16\x03\x01 hello\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {std::string(9000, 'A'), "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& [request, status] : cases) {
    RawConn c(svc_->port());
    c.Send(request);
    const std::string answer = c.ReadAll();  // and the server closes
    EXPECT_EQ(answer.substr(0, status.size()), status) << answer;
    EXPECT_EQ(answer.find("<timeout>"), std::string::npos);
  }
}

TEST_F(TaskRpcTest, BadCallsEndTheCallOrTheConnectionButNothingElse) {
  Add(), Add();
  auto bystander = Client();  // connected before the abuse, used after it
  auto conn = RpcClient::Dial(addr_);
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
  rpc::RpcServer server(o);
  ASSERT_TRUE(server.Start().ok());
  RawConn silent(server.port());
  RawConn partial(server.port());
  partial.Send("CONNECT /_tarn_");
  EXPECT_EQ(silent.ReadAll(), "");  // closed by the server, not the 5 s read limit
  EXPECT_EQ(partial.ReadAll(), "");
  auto conn = RpcClient::Dial("127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(conn.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // idle RPC connections stay
  EXPECT_EQ((*conn)->Call("X.Y", "").status().message(), "rpc: can't find method \"X.Y\"");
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

TEST_F(TaskRpcTest, ClientSurvivesAMasterRestart) {
  auto client = Client();
  auto t = Add();
  ASSERT_EQ(client->getTask(1).size(), 1u);
  const int port = svc_->port();
  svc_.reset();  // the master goes away
  CompleteTaskResponse resp;
  EXPECT_EQ(client->notifyTask({0, t->TaskID, 0, "success", "w", 0}, &resp).message(),
            "connection is shut down");
  StartService(port);  // and comes back on the same port
  Add();
  const int before = CountLogged("RPC client reconnect");
  EXPECT_TRUE(client->getTask(1).empty());  // this request reconnects
  EXPECT_EQ(CountLogged("RPC client reconnect"), before + 1);
  EXPECT_EQ(client->getTask(1).size(), 1u);
  EXPECT_TRUE(client->notifyTask({0, t->TaskID, 0, "success", "w", 0}, &resp).ok());
}

TEST_F(TaskRpcTest, DialAndListenFailures) {
  const int port = svc_->port();
  svc_.reset();
  auto c = NewMigrationClient({addr_, kToken, "1.2.3.4"});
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

}  // namespace
}  // namespace tarn::common
