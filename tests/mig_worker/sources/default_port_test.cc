// Endpoints written with their scheme's default port ("http://host:80")
// for the S3, TOS and COS sources, against source_emulator in each store's
// dialect. libcurl leaves a default port out of the Host header, and the
// emulator, like a real store, checks the signature against the Host
// header it received: a signature over "host:80" is refused. The emulator
// cannot listen on port 80, so the client reaches it as its HTTP proxy
// (which also lets the endpoint name a host that does not resolve); the
// Host header is the one the client sends either way. The same objects are
// read through the emulator's own port, named explicitly, for comparison.
#include <gtest/gtest.h>

#include "mig_worker/sources/data_source.h"
#include "source_emulator_fixture.h"

namespace tarn::mig_worker {
namespace {

using namespace source_test;

constexpr const char* kRegion = "cn-north-1";

struct Store {
  std::string name;
  int32_t srcType;
  std::string bucket;
  // The endpoint's host: the bucket goes in front as a label for S3 and
  // TOS; COS names it in the host already.
  std::string host;
  // The same store by the emulator's own port: labels in front of localhost.
  std::string directLabels;
};
void PrintTo(const Store& s, std::ostream* os) { *os << s.name; }

class DefaultPortTest : public SourceEmulatorTest<Store> {
 protected:
  EmulatedStore Store() const override {
    return {GetParam().name, GetParam().srcType, kRegion, GetParam().bucket};
  }
};

TEST_P(DefaultPortTest, TheSignedHostIsTheHostSent) {
  const std::string data = Payload(20000, 11);
  Put("dir/a b.bin", data, {{"contentType", "text/plain"}});
  ASSERT_NO_FATAL_FAILURE(Start());
  net::ClientOptions viaProxy;
  viaProxy.proxy = "http://127.0.0.1:" + std::to_string(emu_->port());
  net::Client proxied(viaProxy);

  struct Case {
    std::string endpoint;
    bool proxy;
  };
  const Case cases[] = {
      {"http://" + GetParam().host + ":80", true},
      {"http://" + GetParam().host, true},
      {"HTTP://" + GetParam().host + ":80/", true},
      {Endpoint(GetParam().directLabels), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    common::TaskInfo task = BaseTask("dir/a b.bin", kSk);
    task.SrcEndpoint = c.endpoint;
    task.SrcRegion = kRegion;
    ClientMaps clients;
    SourceEnv env = env_;
    env.clients = &clients;
    env.http = c.proxy ? &proxied : &http_;
    auto src = newDataSource(task, 1, env);
    ASSERT_TRUE(src.ok()) << src.status().message();
    EXPECT_EQ((*src)->getMeta().args->ContentLength, static_cast<int64_t>(data.size()));
    auto body = (*src)->getBodyStream(Part(1000, 2999));
    ASSERT_TRUE(body.ok()) << body.status().message();
    std::string got;
    ASSERT_TRUE(ziv::ReadFull(*body->Stream(), 2000, got).ok());
    EXPECT_TRUE(got == data.substr(1000, 2000));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, DefaultPortTest,
    ::testing::Values(
        Store{"s3", common::kSrcTypeS3, "bkt", "s3.example.test", ""},
        Store{"tos", common::kSrcTypeTOS, "bkt", "tos-cn-north-1.example.test", ""},
        Store{"cos", common::kSrcTypeCOS, "bkt-1250000000", "bkt-1250000000.cos.example.test",
              "bkt-1250000000.cos."}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarn::mig_worker
