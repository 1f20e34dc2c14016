// The status pages and the task RPC against a control plane that does not
// answer: a reload that waits on it holds neither the pages nor the calls.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "agent/status_page.h"
#include "common/rpc_client.h"
#include "common/rpc_codec.h"
#include "common/rpc_server.h"
#include "common/task_service.h"
#include "task_generator_test_util.h"
#include "../support/plain_http.h"

namespace tarn::agent {
namespace {

using namespace std::chrono_literals;

// A control plane whose initialization, once armed, waits until released.
class StallingAPI : public testutil::FakeAPI {
 public:
  // Shared by the test and the API object, which is handed over to the generator at init. Set
  // release before arming: an armed call waits on it, and waiting on an empty shared_future is
  // undefined.
  struct Gate {
    std::atomic<bool> armed{false};
    std::promise<void> entered;
    std::shared_future<void> release;
  };
  StallingAPI(std::shared_ptr<State> st, std::shared_ptr<Gate> gate)
      : FakeAPI(std::move(st)), gate_(std::move(gate)) {}
  Result<AgentInitResBody> agentInitialization(const AgentInitializationConfig& body) override {
    // The exchange lets one call stall per arming, so entered is set once; a second set_value on
    // the same promise would throw. Other calls go straight to the fake's answer.
    if (gate_->armed.exchange(false)) {
      gate_->entered.set_value();
      gate_->release.wait();
    }
    return FakeAPI::agentInitialization(body);
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// The status line of one plain HTTP exchange on loopback.
std::string StatusLine(uint16_t port, const std::string& path) {
  const std::string out = testsupport::PlainHttpGet(port, path);
  // An empty reply becomes readable text, so a failed comparison says what happened.
  return out.empty() ? "connect failed" : out.substr(0, out.find("\r\n"));
}

class StatusStallTest : public testutil::GeneratorFixture {};

// Stalls a reload inside agentInitialization, then asks for two pages and a task, each of which
// must come back before the test lets the reload go on.
TEST_F(StatusStallTest, PagesAndTaskCallsDoNotWaitForAReload) {
  Make();
  auto gate = std::make_shared<StallingAPI::Gate>();
  std::promise<void> release;
  gate->release = release.get_future().share();
  api->inits = {testutil::InitOK({testutil::Item("a", "a.txt")})};
  // The gate is not armed yet, so this first initialization goes through.
  ASSERT_TRUE(gen->init(std::make_unique<StallingAPI>(api, gate)).ok());

  common::rpc::ServerOptions o;
  o.loopbackOnly = true;
  // The two scrapes can take up both threads: pages that waited for the reload would leave none
  // for the worker's call.
  o.ioThreads = 2;
  o.tls.token = "secret";
  common::rpc::RpcServer server(o);
  common::TaskServer tasks("secret", *tm);
  tasks.RegisterOn(server);
  metrics::Registry registry;
  MasterStatus status({.taskManager = tm.get(),
                       .jobs = [g = gen.get()] { return g->JobViews(); },
                       .server = &server,
                       .registry = &registry},
                      clock);
  status.ServeOn(server, AllowList::Parse("").value());
  ASSERT_TRUE(server.Start().ok());

  // The token expires; the reload's initialization does not come back.
  api->lists = {testutil::ListOK({}, common::AGENT_TOKEN_EXPIRE)};
  gate->armed = true;
  auto entered = gate->entered.get_future();
  std::thread reload([&] { (void)gen->updateDispatchTasks(); });
  // Nothing is measured until the reload is known to be inside the stalled call. On a timeout the
  // thread is released and joined first, since FAIL returns and destroying a joinable std::thread
  // ends the process.
  if (entered.wait_for(10s) != std::future_status::ready) {
    release.set_value();
    reload.join();
    FAIL() << "the reload never asked the control plane";
  }

  // Two scrapes on the two I/O threads, then a worker's call.
  auto page = std::async(std::launch::async, [&] { return StatusLine(server.port(), "/status.json"); });
  auto metricsPage = std::async(std::launch::async, [&] { return StatusLine(server.port(), "/metrics"); });
  auto call = std::async(std::launch::async, [&]() -> Status {
    common::rpc::DialOptions dial;
    dial.tls.token = "secret";
    auto conn = common::rpc::RpcClient::Dial("127.0.0.1:" + std::to_string(server.port()), dial);
    if (!conn.ok()) return conn.status();
    common::GetTaskRequest req;
    req.TaskNum = 1;
    req.SecurityToken = "secret";
    auto r = conn.value()->Call("TaskServer.GetTask", common::rpc::EncodeRecord(req));
    conn.value()->Close();
    return r.ok() ? Status::OK() : r.status();
  });
  // Taken before the release, or a request held up by the reload could still finish and pass. The
  // waits run one after another, so the call may have up to three seconds. The checks follow the
  // join, with nothing left blocked.
  const bool pageOnTime = page.wait_for(1s) == std::future_status::ready;
  const bool metricsOnTime = metricsPage.wait_for(1s) == std::future_status::ready;
  const bool callOnTime = call.wait_for(1s) == std::future_status::ready;
  release.set_value();
  reload.join();
  EXPECT_TRUE(pageOnTime);
  EXPECT_TRUE(metricsOnTime);
  EXPECT_TRUE(callOnTime);
  EXPECT_EQ(page.get(), "HTTP/1.1 200 OK");
  EXPECT_EQ(metricsPage.get(), "HTTP/1.1 200 OK");
  EXPECT_TRUE(call.get().ok());
  // Stopped while status, registry and tasks still exist for its handlers: they are declared after
  // the server and so destroyed before it.
  server.Stop();
}

}  // namespace
}  // namespace tarn::agent
