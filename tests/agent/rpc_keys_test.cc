// The task RPC keys of [Agent]: read from the file and checked at start.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "../support/test_cert.h"
#include "agent/configure.h"
#include "temp_dir.h"

namespace tarn::agent {
namespace {

using testutil::TempDir;

// Key names match without regard to case, as rpctls fills RPCTLS, while values are stored as
// written: Allow keeps its capital and the allow list stays one unparsed string.
TEST(RPCKeysTest, ReadFromTheFile) {
  TempDir dir;
  auto cfg = LoadConfigure(dir.Write("agent.conf", R"([Agent]
rpctls = Allow
RPCCertFile = /c
RPCKeyFile = /k
RPCCAFile = /ca
RPCListenAddress = 10.0.0.5
RPCAllowList = 10.0.0.0/8, 192.168.1.7
RPCMaxConnections = 100
RPCMaxConnectionsPerAddress = 5
)"));
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  const AgentCfg& a = cfg->Agent;
  EXPECT_EQ(a.RPCTLS, "Allow");
  EXPECT_EQ(a.RPCCertFile + a.RPCKeyFile + a.RPCCAFile, "/c/k/ca");
  EXPECT_EQ(a.RPCListenAddress, "10.0.0.5");
  EXPECT_EQ(a.RPCAllowList, "10.0.0.0/8, 192.168.1.7");
  EXPECT_EQ(a.RPCMaxConnections, 100);
  EXPECT_EQ(a.RPCMaxConnectionsPerAddress, 5);
}

// Each case edits a configuration that is accepted as it stands, which the first, empty setter
// shows, so a refusal comes from that case's own change. The error must begin with the key at
// fault.
TEST(RPCKeysTest, EachWrongValueIsRefusedNamingItsKey) {
  TempDir dir;
  // Readable but not a certificate, which is enough for the cases that must be refused before the
  // contents matter.
  const std::string readable = dir.Write("any.pem", "x");
  const std::string expired = dir.Join("expired"), valid = dir.Join("valid");
  // Validity is given in seconds from now: this one began three days ago and ended an hour ago.
  // The call leaves a .pem and a .key under the given path for the cases below.
  ASSERT_TRUE(testsupport::WriteSelfSignedCertificate(expired, -3 * 86400, -3600));
  ASSERT_TRUE(testsupport::WriteSelfSignedCertificate(valid, -3600, 2 * 86400));
  struct Case {
    std::function<void(Cfg&)> set;
    std::string error;  // the start of the error; "" = accepted
  };
  const Case cases[] = {
      {[](Cfg&) {}, ""},
      {[](Cfg& c) { c.Agent.RPCTLS = "OFF"; c.Agent.SecurityToken.clear(); }, ""},
      {[](Cfg& c) { c.Agent.RPCTLS = "maybe"; }, "RPCTLS: \"maybe\" is not on, off or allow"},
      {[](Cfg& c) { c.Agent.Type = "worker"; c.Agent.RPCTLS = "allow"; },
       "RPCTLS: allow is for the master"},
      {[&](Cfg& c) { c.Agent.RPCCertFile = readable; c.Agent.RPCKeyFile = readable; },
       "RPCCAFile: certificate mode needs"},
      {[&](Cfg& c) {
         // Only the key's path does not exist, so the error must name RPCKeyFile and not the
         // readable files beside it.
         c.Agent.RPCCertFile = readable;
         c.Agent.RPCKeyFile = "/no/such.key";
         c.Agent.RPCCAFile = readable;
       },
       "RPCKeyFile: cannot read /no/such.key"},
      {[](Cfg& c) { c.Agent.RPCListenAddress = "example.com"; }, "RPCListenAddress: "},
      {[](Cfg& c) { c.Agent.RPCListenAddress = "::1"; }, ""},
      {[](Cfg& c) { c.Agent.RPCAllowList = "10.0.0.0/33"; }, "RPCAllowList: "},
      {[](Cfg& c) { c.Agent.RPCMaxConnectionsPerAddress = -1; }, "RPCMaxConnectionsPerAddress"},
      // A certificate past its end is refused up front, saying so.
      {[&](Cfg& c) {
         c.Agent.RPCCertFile = expired + ".pem";
         c.Agent.RPCKeyFile = expired + ".key";
         c.Agent.RPCCAFile = expired + ".pem";
       },
       "RPCCertFile: the certificate in " + expired + ".pem expired on "},
      {[&](Cfg& c) {
         // Self-signed, so the same file can serve as its own CA.
         c.Agent.RPCCertFile = valid + ".pem";
         c.Agent.RPCKeyFile = valid + ".key";
         c.Agent.RPCCAFile = valid + ".pem";
       },
       ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // A fresh Cfg for each case keeps one setter's changes out of the next.
    Cfg c;
    c.Agent.Type = "agent";
    c.Agent.SecurityToken = "a-token";
    cases[i].set(c);
    std::ostringstream out;
    const Status st = CheckRPCKeys(c, out);
    if (cases[i].error.empty()) {
      EXPECT_TRUE(st.ok()) << st.message();
    } else {
      EXPECT_TRUE(st.message().starts_with(cases[i].error)) << st.message();
      // A refusal must also write something to the stream, not just return a status.
      EXPECT_FALSE(out.str().empty());
    }
  }
}

}  // namespace
}  // namespace tarn::agent
