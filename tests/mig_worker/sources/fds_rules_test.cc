// The FDS source's rules that need no store: which endpoints and credentials
// make a client (and which texts refuse them), the client cache, the
// addressing of hostile object names, and the size read from a metadata
// answer.
#include <gtest/gtest.h>

#include <limits>

#include "mig_worker/sources/fds_data_source.h"
#include "utils/url.h"

namespace tarn::mig_worker {
namespace {

class FdsRulesTest : public ::testing::Test {
 protected:
  FdsRulesTest() {
    env_.logger = &logger_;
    env_.clock = &clock_;
    env_.http = &http_;
    env_.clients = &clients_;
  }

  log::Logger logger_;
  FakeClock clock_;
  net::Client http_;
  ClientMaps clients_;
  SourceEnv env_;
};

TEST_F(FdsRulesTest, EndpointsAndCredentials) {
  struct Case {
    std::string endpoint;
    std::string wantURL;  // of GET bkt/k; empty: refused with the init error
  };
  const Case cases[] = {
      {"cnbj1.fds.api.xiaomi.com", "https://cnbj1.fds.api.xiaomi.com/bkt/k"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/bkt/k"},
      {"HTTPS://CNBJ1.FDS.API.XIAOMI.COM:8443/", "https://cnbj1.fds.api.xiaomi.com:8443/bkt/k"},
      {"http://[::1]:9000", "http://[::1]:9000/bkt/k"},
      {"", ""},
      {"ftp://cnbj1.fds.api.xiaomi.com", ""},
      {"http://", ""},
      {"cnbj1.fds.api.xiaomi.com:0", ""},
      {"cnbj1.fds.api.xiaomi.com:65536", ""},
      {"cnbj1.fds.api.xiaomi.com:http", ""},
      {"bad host.example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto client = getFdsClient("ak", "sk", c.endpoint, env_);
    if (c.wantURL.empty()) {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.status().message().rfind("wrong source information, init error: endpoint ", 0), 0u)
          << client.status().message();
      continue;
    }
    ASSERT_TRUE(client.ok()) << client.status().message();
    EXPECT_EQ((*client)->NewRequest("GET", "bkt", "k").URL(), c.wantURL);
  }

  // Without an access key or secret key there is no client; the endpoint is
  // judged first.
  for (const auto& [ak, sk] : {std::pair{"", "sk"}, std::pair{"ak", ""}}) {
    auto client = getFdsClient(ak, sk, "cnbj1.fds.api.xiaomi.com", env_);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.status().message(), "wrong source information");
  }
  auto both = getFdsClient("", "", "ftp://x", env_);
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.status().message().rfind("wrong source information, init error: ", 0), 0u);

  // The probe of a task fails the same way, logged with the task's id.
  log::Logger logger;
  auto sink = std::make_shared<log::MemorySink>();
  logger.AddSink(sink);
  SourceEnv env = env_;
  env.logger = &logger;
  common::TaskInfo task;
  task.SrcType = common::kSrcTypeFDS;
  task.SrcEndpoint = "cnbj1.fds.api.xiaomi.com";
  task.SrcBucketName = "bkt";
  task.SrcObjectName = "k";
  auto src = newDataSource(task, 9, env);
  ASSERT_FALSE(src.ok());
  EXPECT_EQ(src.status().message(), "wrong source information");
  EXPECT_EQ(sink->Messages(),
            std::vector<std::string>{"[logid:9] get fds client error: wrong source information"});
}

TEST_F(FdsRulesTest, ClientsAreCachedPerKeyAndFailuresAreNot) {
  auto a = getFdsClient("ak", "sk", "http://127.0.0.1:1", env_);
  auto again = getFdsClient("ak", "sk", "http://127.0.0.1:1", env_);
  ASSERT_TRUE(a.ok() && again.ok());
  EXPECT_EQ(a->get(), again->get());
  for (const auto& [ak, sk, endpoint] :
       {std::tuple{"ak2", "sk", "http://127.0.0.1:1"}, std::tuple{"ak", "sk2", "http://127.0.0.1:1"},
        std::tuple{"ak", "sk", "http://127.0.0.1:2"}}) {
    auto other = getFdsClient(ak, sk, endpoint, env_);
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other->get(), a->get()) << ak << " " << sk << " " << endpoint;
  }
  EXPECT_EQ(clients_.Size(), 4u);
  EXPECT_FALSE(getFdsClient("ak", "", "http://127.0.0.1:1", env_).ok());
  EXPECT_FALSE(getFdsClient("ak", "sk", "ftp://x", env_).ok());
  EXPECT_EQ(clients_.Size(), 4u);
}

TEST_F(FdsRulesTest, ObjectNamesSurviveThePath) {
  // The store decodes the path once and takes the rest after the bucket as
  // the name: every name must come back byte for byte, with no raw byte that
  // a URL parser would take for a query, a fragment or an escape.
  auto client = getFdsClient("ak", "sk", "http://127.0.0.1:1", env_);
  ASSERT_TRUE(client.ok());
  const std::string names[] = {"plain.bin",         "h/a b+c%d?e#f \xc3\xbc.bin", "h//double.bin",
                               "h/x/./y/../z.bin",  "~t*i(l)d'e!.bin",            "%25already%20escaped",
                               "/leading/slash",    "semi;colon&amp=eq"};
  for (const std::string& name : names) {
    const sources::SignRequest req = (*client)->NewRequest("GET", "bkt", name);
    Result<std::string> decoded = PercentDecode(req.path);
    ASSERT_TRUE(decoded.ok()) << req.path;
    EXPECT_EQ(*decoded, "/bkt/" + name);
    for (unsigned char c : req.path) {
      EXPECT_TRUE(c > ' ' && c < 0x7f && c != '?' && c != '#' && c != '+' && c != ';' && c != '&')
          << name << " -> " << req.path;
    }
  }
  EXPECT_EQ((*client)->NewRequest("GET", "bkt", "h/a b?#%\xc3\xbc").path, "/bkt/h/a%20b%3F%23%25%C3%BC");
}

TEST(FdsSizeTest, SizeComesOnlyFromTheMetadataHeader) {
  struct Case {
    const char* value;  // nullptr: header absent
    int64_t want;       // -1: refused
  };
  const Case cases[] = {
      {"0", 0},
      {"1048577", 1048577},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {nullptr, -1},
      {"", -1},
      {"abc", -1},
      {"-1", -1},
      {"-0", -1},
      {"+5", -1},
      {"1.5", -1},
      {"0x10", -1},
      {"5 6", -1},
      {"9223372036854775808", -1},
  };
  for (const Case& c : cases) {
    net::HeaderList h;
    // The answer's own length is that of its empty body: never the size.
    h.Add("Content-Length", "0");
    if (c.value != nullptr) h.Add("X-Xiaomi-Meta-Content-Length", c.value);
    Result<int64_t> got = fdsContentLength(h);
    const std::string what = c.value == nullptr ? "<absent>" : c.value;
    if (c.want >= 0) {
      ASSERT_TRUE(got.ok()) << what << ": " << got.status().message();
      EXPECT_EQ(*got, c.want) << what;
    } else if (c.value == nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), "the metadata answer has no x-xiaomi-meta-content-length header");
    } else {
      ASSERT_FALSE(got.ok()) << what;
      EXPECT_EQ(got.status().message(),
                std::string("x-xiaomi-meta-content-length \"") + c.value + "\" is not a decimal number");
    }
  }
}

}  // namespace
}  // namespace tarn::mig_worker
