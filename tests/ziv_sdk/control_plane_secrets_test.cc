// The control-plane client's calls failing in transport (nothing listens,
// or the proxy cannot be used) leave no credential in the error text the
// agent logs, nor in agent.log or agent.wf.log once it is logged there.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../agent/temp_dir.h"
#include "../support/free_port.h"
#include "agent/agent_client.h"
#include "log/log_setup.h"

namespace tarn::agent {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(ControlPlaneSecretsTest, FailedCallsLeaveNoTokenOrKeyInTextsOrLogs) {
  const std::string token = "agent-token-" + std::string(200, 'T') + "-end";
  const std::string sk = "SK-control-plane-secret";
  const int port = testsupport::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  FakeClock clock;  // the back-off between the attempts is not waited
  auto client = NewClientWithConfig({"AK-cp", sk, "127.0.0.1:" + std::to_string(port), false},
                                    "/v1/agent", nullptr, clock);
  ASSERT_TRUE(client.ok()) << client.status().message();

  testutil::TempDir dir;
  log::Logger logger;
  log::AgentLog logs(logger);
  ASSERT_TRUE(logs.Init("agent", "DEBUG", dir.path(), false, "H", 0).ok());

  auto list = (*client)->agentListTask(token);
  ASSERT_FALSE(list.ok());
  logger.Error("query server get task list err: %s", list.status());
  AgentUpdateReqConfig update;
  update.AgentToken = token;
  auto updated = (*client)->agentUpdataTask(update);
  ASSERT_FALSE(updated.ok());
  logger.Error("query server update task info err: %s", updated.status());

  // Through a proxy that cannot be used: libcurl quotes the proxy it was
  // given, with its password. (The proxy stays set for the process, so this
  // comes last.)
  ziv::ZivClientConfiguration viaProxy = (*client)->GetZivClient().GetZivClientConfig();
  viaProxy.ProxyUrl = "socks9://proxy-user:proxy-pass-secret@127.0.0.1:1";
  AgentClient proxied(viaProxy, "/v1/agent", nullptr, clock);
  auto viaList = proxied.agentListTask(token);
  ASSERT_FALSE(viaList.ok());
  EXPECT_EQ(viaList.status().message().find("proxy-pass-secret"), std::string::npos)
      << viaList.status().message();
  logger.Error("query server get task list err: %s", viaList.status());
  logs.WaitIdle();

  for (const Status* s : {&list.status(), &updated.status(), &viaList.status()}) {
    EXPECT_NE(s->message().find("execute http request failed! Retried 3 times"), std::string::npos)
        << s->message();
    EXPECT_EQ(s->message().find("agent-token-"), std::string::npos) << s->message();
    EXPECT_EQ(s->message().find(sk), std::string::npos) << s->message();
  }
  for (const char* file : {"agent.log", "agent.wf.log"}) {
    const std::string text = ReadFile(dir.Join(file));
    EXPECT_NE(text.find("query server get task list err: "), std::string::npos) << file;
    EXPECT_EQ(text.find("agent-token-"), std::string::npos) << file << ":\n" << text;
    EXPECT_EQ(text.find(sk), std::string::npos) << file;
    EXPECT_EQ(text.find("proxy-pass-secret"), std::string::npos) << file << ":\n" << text;
  }
}

}  // namespace
}  // namespace tarn::agent
