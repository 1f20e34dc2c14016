// A worker-side client in this test process talks to a running tarn-agent
// master over TCP on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/logger.h"
#include "mig_worker/migration_client.h"
#include "empty_control_plane.h"
#include "subprocess.h"
#include "../support/plain_http.h"

namespace tarn::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kAgent = TARN_AGENT_PATH;

// A port that was free a moment ago.
int FreePort() {
  // The address keeps port 0 from its zero initialisation, so bind lets the kernel choose an
  // unused port and getsockname reads the choice back.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The socket is closed by now, so the number is not reserved: another process could take it
  // before the agent binds it.
  return ntohs(addr.sin_port);
}

// One plain HTTP exchange; returns everything the server sent.
std::string HttpGet(int port, const std::string& path) {
  return testsupport::PlainHttpGet(port, path);
}

// Each test gets its own directory, port, control plane and master process; only the log sink is
// shared between tests.
class MasterRpcTest : public ::testing::Test {
 protected:
  // The order matters: the control plane must be up before agent.conf is written, because its base
  // URL goes into the Host setting, and the file must exist before the agent starts.
  void SetUp() override {
    dir_ = MakeTempDir("master_rpc");
    port_ = FreePort();
    std::string error;
    controlPlane_ = StartEmptyControlPlane(dir_, &error);
    ASSERT_NE(controlPlane_, nullptr) << error;
    // SecurityToken has to equal the token a test passes to Options, or the client fails its TLS
    // handshake with this master.
    WriteText(dir_ + "/agent.conf",
              std::string("[Account]\nAccessKeyID = ") + kControlPlaneAk +
              "\nSecretAccessKey = " + kControlPlaneSk + "\n[Server]\nHost = " +
              controlPlane_->baseURL() + "\n"
              "[Log]\nLogPath = " + dir_ + "/log\nLogLevel = DEBUG\n"
              "[Agent]\nType = agent\nDispatchConcurrency = 1\nRPCServerListenPort = " +
              std::to_string(port_) +
              "\nOnlineTaskMaxNum = 10\nTaskExpireTime = 60\nDispatchMaxRetryTimes = 3\n"
              "SecurityToken = secret-token-7c1e9b3d5a8f2046e1b7\nDataPath = " + dir_ + "/data\n"
              "[FlowControl]\nQPS = 10\nBandWidth = 10\nFlowControlInterval = 10\n");
    agent_ = std::make_unique<Subprocess>(std::vector<std::string>{kAgent, "-c", dir_}, dir_);
    // The master answers plain HTTP on its RPC port too, so a reply holding "200" shows that the
    // port is being served before a test connects.
    ASSERT_TRUE(WaitUntil([&] { return HttpGet(port_, "/debug/rpc").find("200") != std::string::npos; },
                          15s))
        << agent_->Stdout();
    // This catches what the client logs in the test process; the agent is a separate process and
    // logs under dir_.
    log::WorkerLogger().AddSink(sink_);
  }

  mig_worker::MigrationClientOptions Options(std::string token) const {
    mig_worker::MigrationClientOptions o;
    o.addr = "127.0.0.1:" + std::to_string(port_);
    o.securityToken = std::move(token);
    o.clientIP = "127.0.0.1";
    return o;
  }

  std::string dir_;
  int port_ = 0;
  std::unique_ptr<control_plane_emulator::ControlPlaneEmulatorProcess> controlPlane_;
  // Declared after controlPlane_, so it is destroyed first and the control plane outlives the
  // agent.
  std::unique_ptr<Subprocess> agent_;
  static inline std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
};

TEST_F(MasterRpcTest, ClientFetchesRenewsAndCompletesThenMasterShutsDown) {
  auto client = mig_worker::NewMigrationClient(Options("secret-token-7c1e9b3d5a8f2046e1b7"));
  ASSERT_TRUE(client.ok()) << client.status().message();

  // The pool is empty: an answer with no tasks, and no error logged.
  EXPECT_TRUE((*client)->getTask(5).empty());
  // An empty list alone would not tell an empty pool from a failed call, so the log is checked as
  // well.
  for (const auto& m : sink_->Messages()) EXPECT_THAT(m, ::testing::Not(HasSubstr("getTask error")));

  // Renewing and completing go through to the task manager, which knows no such task.
  Status renew = (*client)->renewTask(0, "no-such-task");
  EXPECT_THAT(renew.message(), HasSubstr("tranfer_id no-such-task not found in online task"));
  common::CompleteTaskRequest done;
  done.TaskID = "no-such-task";
  done.ClientIP = "127.0.0.1";
  common::CompleteTaskResponse resp;
  Status notify = (*client)->notifyTask(done, &resp);
  EXPECT_THAT(notify.message(),
              HasSubstr("tranfer_id: no-such-task not found in online task from client: 127.0.0.1"));

  // A wrong token (so a wrong TLS key) does not get past the handshake; the
  // refusal never shows the token itself and the master counts it.
  auto intruder = mig_worker::NewMigrationClient(Options("wrong-token"));
  // The client connects while it is being created, so a bad token shows up here and not at the
  // first call.
  ASSERT_FALSE(intruder.ok());
  EXPECT_THAT(intruder.status().message(), HasSubstr("TLS handshake with the master"));
  for (const auto& m : sink_->Messages()) {
    EXPECT_THAT(m, ::testing::Not(HasSubstr("secret-token-7c1e9b3d5a8f2046e1b7")));
    EXPECT_THAT(m, ::testing::Not(HasSubstr("wrong-token")));
  }
  // The master counts the refusal in its own process, possibly after the client has already seen
  // the failure, hence the polling.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return HttpGet(port_, "/metrics")
                   .find("tarn_rpc_invalid_token_total{reason=\"tls_handshake\"} 1") !=
               std::string::npos;
      },
      5s));

  // The diagnostic page counts the calls by method.
  const std::string page = HttpGet(port_, "/debug/rpc");
  EXPECT_THAT(page, HasSubstr("Service TaskServer"));
  // One getTask, one renewTask and one notifyTask were made above; the last two count although
  // they returned errors, and the refused client adds nothing.
  EXPECT_THAT(page, HasSubstr("<td>GetTask</td><td>1</td>"));
  EXPECT_THAT(page, HasSubstr("<td>RenewTask</td><td>1</td>"));
  EXPECT_THAT(page, HasSubstr("<td>NotifyTask</td><td>1</td>"));

  agent_->Signal(SIGTERM);
  // Exit status 1 also follows a failed start, as the next test shows, so the log line below is
  // what proves an orderly shutdown.
  EXPECT_EQ(agent_->Wait(15s), 1);
  EXPECT_THAT(ReadText(dir_ + "/log/agent.log"), HasSubstr("agent shutdown success"));
}

TEST_F(MasterRpcTest, PortInUseEndsTheSecondMaster) {
  // Both processes read the same agent.conf and so want the same port, which the first master
  // already holds once SetUp has returned.
  Subprocess second({kAgent, "-c", dir_}, MakeTempDir("master_rpc_second"));
  EXPECT_EQ(second.Wait(15s), 1);
  EXPECT_THAT(second.Stdout(), HasSubstr("start task serve failed: start task error:"));
}

}  // namespace
}  // namespace tarn::testing
