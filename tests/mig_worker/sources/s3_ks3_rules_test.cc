// The S3 and KS3 sources' rules that need no store: storage classes, access
// control, endpoint regions, endpoints and addressing.
#include <gtest/gtest.h>

#include "mig_worker/configure.h"
#include "mig_worker/sources/ks3_data_source.h"
#include "mig_worker/sources/s3_data_source.h"
#include "utils/http_date.h"

namespace tarn::mig_worker {
namespace {

std::string Restored(int64_t expiry) {
  return "ongoing-request=\"false\", expiry-date=\"" + FormatRFC1123(expiry) + "\"";
}

struct ClassCase {
  std::string cls;
  std::string restore;
  std::string want;  // the target class, or the error text
  bool ok;
};

TEST(S3RulesTest, StorageClassTable) {
  FakeClock clock;
  const int64_t now = clock.NowUnix();
  const ClassCase cases[] = {
      {"", "", "STANDARD", true},
      {"STANDARD", "", "STANDARD", true},  // sent on every HEAD by many S3-protocol stores
      {"REDUCED_REDUNDANCY", "", "STANDARD", true},
      {"INTELLIGENT_TIERING", "", "STANDARD", true},
      {"STANDARD_IA", "", "STANDARD_IA", true},
      {"ONEZONE_IA", "", "STANDARD_IA", true},
      {"GLACIER", Restored(now + 3600), "COLD", true},
      {"DEEP_ARCHIVE", Restored(now + 3600), "ARCHIVE", true},
      {"GLACIER", "",
       "source storage class: GLACIER not allow download, it must be retrieved after thawing",
       false},
      {"DEEP_ARCHIVE", "ongoing-request=\"true\"",
       "source storage class: DEEP_ARCHIVE not allow download, it must be retrieved after thawing",
       false},
      {"GLACIER", Restored(now - 1),
       "source storage class: GLACIER not allow download, it must be retrieved after thawing",
       false},
      {"GLACIER_IR", "", "source storage class: GLACIER_IR not support", false},
      {"standard", "", "source storage class: standard not support", false},
  };
  for (const ClassCase& c : cases) {
    Result<std::string> got = s3StorageClass(c.cls, c.restore, clock);
    ASSERT_EQ(got.ok(), c.ok) << c.cls << " " << c.restore;
    EXPECT_EQ(c.ok ? *got : got.status().message(), c.want) << c.cls;
  }
}

TEST(Ks3RulesTest, StorageClassTableReadsTheTaskClass) {
  FakeClock clock;
  const int64_t now = clock.NowUnix();
  const ClassCase cases[] = {
      {"STANDARD", "", "STANDARD", true},
      {"STANDARD_IA", "", "STANDARD_IA", true},
      {"ARCHIVE", "", "COLD", true},  // no restore status: taken as already retrieved
      {"ARCHIVE", Restored(now + 60), "COLD", true},
      {"ARCHIVE", "ongoing-request=\"true\"",
       "source storage class: ARCHIVE not allow download, it must be retrieved after thawing",
       false},
      {"", "", "source storage class:  not support", false},
      {"COLD", "", "source storage class: COLD not support", false},
  };
  for (const ClassCase& c : cases) {
    Result<std::string> got = ks3StorageClass(c.cls, c.restore, clock);
    ASSERT_EQ(got.ok(), c.ok) << c.cls << " " << c.restore;
    EXPECT_EQ(c.ok ? *got : got.status().message(), c.want) << c.cls;
  }
}

TEST(S3RulesTest, OnlyTheAllUsersGroupWithReadMakesAnObjectPublic) {
  using sources::AccessControlPolicy;
  using sources::AclGrant;
  const std::string s3All(kS3AllUsersURI), ks3All(kKs3AllUsersURI);
  const std::string authUsers = "http://acs.amazonaws.com/groups/global/AuthenticatedUsers";
  struct Case {
    std::vector<AclGrant> grants;
    std::string_view allUsers;
    std::string want;
  };
  const Case cases[] = {
      {{}, kS3AllUsersURI, "private"},
      {{{{"CanonicalUser", "owner", "me", ""}, "FULL_CONTROL"}, {{"Group", "", "", s3All}, "READ"}},
       kS3AllUsersURI, "public-read"},
      {{{{"Group", "", "", s3All}, "FULL_CONTROL"}}, kS3AllUsersURI, "private"},
      {{{{"Group", "", "", authUsers}, "READ"}}, kS3AllUsersURI, "private"},
      // A grantee the parser could not read has no ID and no name: not everyone.
      {{{{"", "", "", ""}, "READ"}}, kKs3AllUsersURI, "private"},
      {{{{"Group", "", "", ks3All}, "READ"}}, kKs3AllUsersURI, "public-read"},
      {{{{"Group", "", "", s3All}, "READ"}}, kKs3AllUsersURI, "private"},  // another store's group
  };
  for (const Case& c : cases) {
    AccessControlPolicy acl;
    acl.grants = c.grants;
    EXPECT_EQ(cannedAclOf(acl, c.allUsers), c.want);
  }
}

TEST(Ks3RulesTest, EndpointToRegion) {
  const std::pair<std::string, std::string> cases[] = {
      {"ks3-cn-beijing.ksyuncs.com", "BEIJING"},
      {"https://ks3-cn-beijing.ksyuncs.com", "BEIJING"},
      {"http://ks3-cn-qingdao-internal.ksyuncs.com", "QINGDAO"},
      {"ks3-cn-hk-1.ksyuncs.com", "HONGKONG"},
      {"ks3-sgp", "SINGAPORE"},
      {"s3.amazonaws.com", ""},
      {"http://localhost:9000", ""},
      {"", ""},
  };
  for (const auto& [endpoint, region] : cases) EXPECT_EQ(ks3EndpointToRegion(endpoint), region) << endpoint;
}

TEST(S3ClientTest, EndpointParsing) {
  struct Case {
    std::string in, scheme, host, port;
  };
  const Case good[] = {
      {"s3.amazonaws.com", "https", "s3.amazonaws.com", ""},
      {"http://127.0.0.1:9000", "http", "127.0.0.1", "9000"},
      {"HTTPS://KS3-CN-BEIJING.ksyuncs.com/", "https", "ks3-cn-beijing.ksyuncs.com", ""},
      {"localhost:8080", "https", "localhost", "8080"},
      {"http://[::1]:9000", "http", "[::1]", "9000"},
      // A scheme's default port is not sent in the Host header, so it is not kept.
      {"https://s3.example.com:443", "https", "s3.example.com", ""},
      {"http://s3.example.com:80", "http", "s3.example.com", ""},
      {"s3.example.com:443", "https", "s3.example.com", ""},
      {"https://s3.example.com:80", "https", "s3.example.com", "80"},
      {"http://s3.example.com:443", "http", "s3.example.com", "443"},
      {"http://[::1]:80", "http", "[::1]", ""},
  };
  for (const Case& c : good) {
    Result<sources::Endpoint> ep = sources::ParseEndpoint(c.in);
    ASSERT_TRUE(ep.ok()) << c.in << ": " << ep.status().message();
    EXPECT_EQ(ep->scheme, c.scheme) << c.in;
    EXPECT_EQ(ep->host, c.host) << c.in;
    EXPECT_EQ(ep->port, c.port) << c.in;
  }
  for (const char* bad : {"", "ftp://host", "http://:80", "host:99999", "host:", "http://u:p@host",
                          "ho st"}) {
    EXPECT_FALSE(sources::ParseEndpoint(bad).ok()) << bad;
  }
}

TEST(S3ClientTest, AddressingAndKeyEncoding) {
  struct Case {
    const sources::S3Dialect* dialect;
    std::string endpoint, bucket, key;
    std::string host, path, signedBucket;
  };
  const auto& s3 = sources::S3DialectAmazon();
  const auto& ks3 = sources::S3DialectKs3();
  const Case cases[] = {
      {&s3, "s3.us-west-2.amazonaws.com", "photos", "a/b.jpg", "photos.s3.us-west-2.amazonaws.com",
       "/a/b.jpg", "photos"},
      {&s3, "http://127.0.0.1:9000", "photos", "a/b.jpg", "127.0.0.1:9000", "/photos/a/b.jpg", ""},
      {&s3, "http://localhost", "photos", "x", "localhost", "/photos/x", ""},
      {&s3, "minio.lan:9000", "photos", "x", "minio.lan:9000", "/photos/x", ""},
      {&s3, "s3.amazonaws.com", "My_Bucket", "x", "s3.amazonaws.com", "/My_Bucket/x", ""},
      {&s3, "s3.amazonaws.com", "a.b.c", "x", "s3.amazonaws.com", "/a.b.c/x", ""},
      // A default port written out is neither signed nor a reason for path style.
      {&s3, "https://s3.amazonaws.com:443", "photos", "x", "photos.s3.amazonaws.com", "/x", "photos"},
      {&s3, "http://s3.amazonaws.com:80", "photos", "x", "photos.s3.amazonaws.com", "/x", "photos"},
      // Hostile names reach the store unchanged: no dot segments removed, "//" kept.
      {&s3, "s3.amazonaws.com", "bkt", "d/./e/../f//g h+i%j?k#l\xc3\xbc",
       "bkt.s3.amazonaws.com", "/d/./e/../f//g%20h%2Bi%25j%3Fk%23l%C3%BC", "bkt"},
      {&ks3, "http://localhost:9000", "bkt", "dir/a b.txt", "bkt.localhost:9000", "/dir/a%20b.txt",
       "bkt"},
      {&ks3, "ks3-cn-beijing.ksyuncs.com", "bkt", "/lead//x*y~z", "bkt.ks3-cn-beijing.ksyuncs.com",
       "/%2Flead/%2Fx%2Ay~z", "bkt"},
  };
  net::Client http;
  FakeClock clock;
  for (const Case& c : cases) {
    Result<sources::Endpoint> ep = sources::ParseEndpoint(c.endpoint);
    ASSERT_TRUE(ep.ok()) << c.endpoint;
    sources::S3Client client(*c.dialect, *ep, sources::NewS3Signer({"ak", "sk"}, "us-east-1"), http,
                             clock);
    sources::SignRequest req = client.NewRequest("GET", c.bucket, c.key);
    EXPECT_EQ(req.host, c.host) << c.key;
    EXPECT_EQ(req.path, c.path) << c.key;
    EXPECT_EQ(req.bucket, c.signedBucket) << c.key;
  }
}

// Dotted bucket names over https would not match the store's one-label
// wildcard certificate; hosts named in the worker's path-style setting take
// every bucket in the path.
TEST(S3ClientTest, PathStyleForDottedNamesOverTLSAndForListedHosts) {
  struct Case {
    std::string endpoint, bucket;
    bool listed;
    std::string host, path;
  };
  const Case cases[] = {
      {"https://s3.example.com", "logs", false, "logs.s3.example.com", "/k"},
      {"https://s3.example.com", "my.logs", false, "s3.example.com", "/my.logs/k"},
      {"http://s3.example.com", "logs", false, "logs.s3.example.com", "/k"},
      {"http://s3.example.com", "my.logs", false, "my.logs.s3.example.com", "/k"},
      {"https://s3.example.com", "logs", true, "s3.example.com", "/logs/k"},
      {"https://s3.example.com", "my.logs", true, "s3.example.com", "/my.logs/k"},
      {"http://s3.example.com", "logs", true, "s3.example.com", "/logs/k"},
      {"http://s3.example.com", "my.logs", true, "s3.example.com", "/my.logs/k"},
      // The setting names hosts without port; the endpoint's case does not matter.
      {"HTTP://S3.Example.com:80", "logs", true, "s3.example.com", "/logs/k"},
      {"http://s3.example.com:8080", "logs", true, "s3.example.com:8080", "/logs/k"},
  };
  // As the worker's record gives it from "S3PathStyleHosts = other.lan, S3.Example.com".
  agent::Cfg agentCfg;
  agentCfg.Worker.S3PathStyleHosts = " other.lan, S3.Example.com ,";
  const std::vector<std::string> listed = agentCfg2WorkerCfg(agentCfg).Worker.S3PathStyleHosts;
  ASSERT_EQ(listed, (std::vector<std::string>{"other.lan", "s3.example.com"}));
  net::Client http;
  FakeClock clock;
  log::Logger logger;
  for (const Case& c : cases) {
    ClientMaps maps;
    SourceEnv env{&logger, &clock, &http, &maps};
    const std::vector<std::string> none;
    env.s3PathStyleHosts = c.listed ? &listed : &none;
    auto client = getS3Client("ak", "sk", "us-east-1", c.endpoint, env);
    ASSERT_TRUE(client.ok()) << c.endpoint << ": " << client.status().message();
    sources::SignRequest req = (*client)->NewRequest("GET", c.bucket, "k");
    EXPECT_EQ(req.host, c.host) << c.endpoint << " " << c.bucket << " " << c.listed;
    EXPECT_EQ(req.path, c.path) << c.endpoint << " " << c.bucket << " " << c.listed;
  }
}

}  // namespace
}  // namespace tarn::mig_worker
