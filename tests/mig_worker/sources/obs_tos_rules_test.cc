// The OBS and TOS sources' rules that need no store: storage classes and the
// OBS thaw check (one-digit expiry days), the TOS JSON ACL, TOS bucket names,
// the client caches (the OBS transport's timeouts, the TOS client factory per
// region) and the addressing of both dialects.
#include <gtest/gtest.h>

#include <algorithm>

#include "mig_worker/sources/obs_data_source.h"
#include "mig_worker/sources/tos_data_source.h"
#include "utils/http_date.h"

namespace tarn::mig_worker {
namespace {

// Starts with a space because the expected texts are built by joining it straight onto the class
// name, as in "source storage class: COLD" + kThaw.
const std::string kThaw = " not allow download, it must be retrieved after thawing";

// Puts the expiry between the quotes exactly as given, so the table can pass malformed dates
// through to the check.
std::string Restored(const std::string& expiry) {
  return "ongoing-request=\"false\", expiry-date=\"" + expiry + "\"";
}

TEST(ObsRulesTest, StorageClassTableAndOneDigitExpiryDays) {
  // OBS writes the day of the restored copy's expiry without a leading zero.
  const std::string oneDigit = "Wed, 7 Nov 2012 00:00:00 GMT";  // 28 characters
  // Names the same instant as oneDigit in the 29-character form the strict parser accepts, so one
  // parsed expiry serves the rows of both spellings.
  const std::string twoDigit = "Wed, 07 Nov 2012 00:00:00 GMT";
  Result<int64_t> expiry = ParseRFC1123(twoDigit);
  ASSERT_TRUE(expiry.ok());
  struct Case {
    std::string cls, restore;
    // -1 is just before the expiry and 0 is the expiry itself. The copy must expire strictly later
    // than the clock: 1352246399 passes for this date, while 1352246400 is already refused.
    int64_t now;       // the clock, relative to the expiry
    std::string want;  // the target class, or the error text
    bool ok;
  };
  // An unknown class fails as "not support" even with no restore state, while COLD fails with the
  // thaw text. The UTC row has the right 28 characters and is still refused, so the length alone
  // does not make a date valid. Class names are case-sensitive.
  const Case cases[] = {
      {"", "", -1, "STANDARD", true},  // the store names no class for STANDARD
      {"STANDARD", "", -1, "STANDARD", true},
      {"WARM", "", -1, "STANDARD_IA", true},
      {"COLD", Restored(oneDigit), -1, "COLD", true},
      {"COLD", Restored(twoDigit), -1, "COLD", true},
      {"COLD", Restored(oneDigit), 0, "source storage class: COLD" + kThaw, false},  // expires now
      {"COLD", Restored(twoDigit), 1, "source storage class: COLD" + kThaw, false},
      {"COLD", "ongoing-request=\"true\"", -1, "source storage class: COLD" + kThaw, false},
      {"COLD", "", -1, "source storage class: COLD" + kThaw, false},
      // Only a 28-character date is given its zero.
      {"COLD", Restored("Wed, 7 Nov 2012 0:00:00 GMT"), -1, "source storage class: COLD" + kThaw,
       false},
      {"COLD", Restored("Wed, 7 Nov 2012 00:00:00 UTC"), -1, "source storage class: COLD" + kThaw,
       false},
      {"COLD", Restored(oneDigit) + " \"x\"", -1, "source storage class: COLD" + kThaw, false},
      {"GLACIER", "", -1, "source storage class: GLACIER not support", false},
      {"cold", "", -1, "source storage class: cold not support", false},
  };
  FakeClock clock;
  for (const Case& c : cases) {
    clock.SetUnix(*expiry + c.now);
    Result<std::string> got = obsStorageClass(c.cls, c.restore, clock);
    // Must be an ASSERT: the next line reads the value or the error according to c.ok, which is
    // only valid once the result is known to agree with it.
    ASSERT_EQ(got.ok(), c.ok) << c.cls << " " << c.restore;
    EXPECT_EQ(c.ok ? *got : got.status().message(), c.want) << c.cls << " " << c.restore;
  }
  // The lenient day is OBS's alone: the shared check keeps RFC 1123 strict.
  clock.SetUnix(*expiry - 1);
  // The clock stands just before the expiry, so this refusal comes from the form of the date and
  // not its age; the two-digit spelling of the same instant passes on the next line.
  EXPECT_FALSE(checkThawed(Restored(oneDigit), "COLD", clock).ok());
  EXPECT_TRUE(checkThawed(Restored(twoDigit), "COLD", clock).ok());
}

TEST(TosRulesTest, StorageClassTable) {
  // There is no restore state to pass in: ARCHIVE_FR maps to COLD by its name alone.
  const std::pair<std::string, std::string> good[] = {
      {"STANDARD", "STANDARD"}, {"IA", "STANDARD_IA"}, {"ARCHIVE_FR", "COLD"}};
  for (const auto& [cls, want] : good) {
    Result<std::string> got = tosStorageClass(cls);
    ASSERT_TRUE(got.ok()) << cls;
    EXPECT_EQ(*got, want);
  }
  // Names match whole, so ARCHIVE is refused although ARCHIVE_FR is known, and an empty class is
  // an error here where OBS takes it as STANDARD. The loop variable is a std::string, not a const
  // char*, so that the expected text can be joined with +.
  for (const std::string cls : {"", "ARCHIVE", "COLD_ARCHIVE", "INTELLIGENT_TIERING", "standard"}) {
    Result<std::string> got = tosStorageClass(cls);
    ASSERT_FALSE(got.ok()) << cls;
    EXPECT_EQ(got.status().message(), "source storage class: " + cls + " not support");
  }
}

TEST(TosRulesTest, CannedAclFromTheJsonDocument) {
  // Splices its arguments in without JSON escaping, so pass only text that needs none.
  auto grant = [](const std::string& type, const std::string& canned, const std::string& perm) {
    return "{\"Grantee\":{\"ID\":\"\",\"DisplayName\":\"\",\"Type\":\"" + type +
           "\",\"Canned\":\"" + canned + "\"},\"Permission\":\"" + perm + "\"}";
  };
  // Every document opens with the owner's own FULL_CONTROL grant. The first row, doc(""), thus
  // shows that full control held by the owner does not make an object public.
  auto doc = [](const std::string& grants) {
    return "{\"Owner\":{\"ID\":\"o\"},\"Grants\":[{\"Grantee\":{\"ID\":\"o\",\"Type\":"
           "\"CanonicalUser\"},\"Permission\":\"FULL_CONTROL\"}" +
           (grants.empty() ? "" : "," + grants) + "]}";
  };
  struct Case {
    std::string json, want;
  };
  // A grant opens the object to the public when its type is Group, its canned name AllUsers and
  // its permission READ or FULL_CONTROL; changing any one of these gives private. Public write
  // access is never reported: even public-read-write comes out as public-read. Grants of the wrong
  // shape, such as the 7 in the last row, are passed over without failing the document.
  const Case cases[] = {
      {doc(""), "private"},
      {doc(grant("Group", "AllUsers", "READ")), "public-read"},
      {doc(grant("Group", "AllUsers", "FULL_CONTROL")), "public-read"},
      {doc(grant("Group", "AllUsers", "WRITE") + "," + grant("Group", "AllUsers", "READ_ACP")),
       "private"},
      {doc(grant("Group", "AuthenticatedUsers", "READ")), "private"},
      {doc(grant("CanonicalUser", "AllUsers", "READ")), "private"},
      {doc(grant("Group", "", "READ")), "private"},
      // A grant naming a canned text as its permission.
      {doc(grant("CanonicalUser", "", "public-read-write")), "public-read"},
      {doc(grant("CanonicalUser", "", "public-read")), "public-read"},
      {"{\"Owner\":{\"ID\":\"o\"}}", "private"},
      {"{\"Grants\":null}", "private"},
      {"{\"Grants\":[7,{\"Permission\":\"READ\"},{\"Grantee\":\"AllUsers\",\"Permission\":\"READ\"}]}",
       "private"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = tosCannedAcl(c.json);
    ASSERT_TRUE(got.ok()) << c.json << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.json;
  }
  // A document that cannot be read is an error and does not fall back to private. Grants may be
  // missing or null, as in the table above, but an object in place of the array is refused.
  for (const char* bad : {"", "<AccessControlPolicy/>", "[]", "{\"Grants\":{}}", "{\"Grants\":["}) {
    EXPECT_FALSE(tosCannedAcl(bad).ok()) << bad;
  }
}

TEST(TosRulesTest, BucketNames) {
  // Covers both ends of the allowed length, 3 and 63 characters, and a leading digit.
  for (const std::string& ok :
       std::vector<std::string>{"abc", "a-b-1", "0bucket9", std::string(63, 'a')}) {
    EXPECT_TRUE(checkTosBucketName(ok).ok()) << ok;
  }
  // Just outside the length limits come 2 and 64 characters; the others break the rule on the
  // hyphen's place or on the allowed characters.
  for (const std::string& bad : std::vector<std::string>{"", "ab", std::string(64, 'a'), "-abc",
                                                        "abc-", "Abc", "a_b", "a.b", "a b"}) {
    Status st = checkTosBucketName(bad);
    ASSERT_FALSE(st.ok()) << bad;
    // rfind from position 0 tests for a prefix. The reason after the colon depends on the rule
    // broken, so it is left open here.
    EXPECT_EQ(st.message().rfind("invalid bucket name \"" + bad + "\": ", 0), 0u) << st.message();
  }
}

// GoogleTest builds a new fixture for each test, so the client maps start empty and the Size()
// checks count only what that test cached.
class SourceCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<log::MemorySink>();
    logger_.AddSink(sink_);
    // env_ holds plain pointers to the fixture's members, so it must not be used beyond the
    // fixture's life.
    env_ = SourceEnv{&logger_, &clock_, &http_, &maps_};
  }

  bool Logged(const std::string& line) const {
    auto m = sink_->Messages();
    return std::find(m.begin(), m.end(), line) != m.end();
  }

  // The low-speed time of 600 s differs from the 300 s expected of an OBS client, which lets the
  // test tell a replaced value from a copied one. The header timeout is not set here at all.
  net::ClientOptions httpOptions_ = [] {
    net::ClientOptions o;
    o.connectTimeout = std::chrono::milliseconds(1234);
    o.lowSpeedTime = std::chrono::seconds(600);
    o.proxy = "http://proxy.lan:3128";
    return o;
  }();
  // Built from httpOptions_, which must stay declared above it because members are initialized in
  // declaration order.
  net::Client http_{httpOptions_};
  FakeClock clock_;
  ClientMaps maps_;
  log::Logger logger_;
  std::shared_ptr<log::MemorySink> sink_;
  SourceEnv env_;
};

TEST_F(SourceCacheTest, ObsClientPerKeyWithItsSocketTimeout) {
  auto a = getObsClient("ak", "sk", "http://obs.lan:9000", env_);
  ASSERT_TRUE(a.ok()) << a.status().message();
  // The worker's transport settings, with the OBS socket timeout.
  const net::ClientOptions& o = (*a)->transportOptions();
  EXPECT_EQ(o.lowSpeedTime, std::chrono::seconds(300));
  EXPECT_EQ(o.responseHeaderTimeout, std::chrono::seconds(300));
  EXPECT_EQ(o.connectTimeout, std::chrono::milliseconds(1234));
  EXPECT_EQ(o.proxy, "http://proxy.lan:3128");

  auto again = getObsClient("ak", "sk", "http://obs.lan:9000", env_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), a->get());
  // Only the endpoint differs, and that is enough for a second client: the endpoint is part of
  // what identifies a cached OBS client.
  auto other = getObsClient("ak", "sk", "http://obs2.lan:9000", env_);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->get(), a->get());
  EXPECT_EQ(maps_.Size(), 2u);

  // Through the factory: a bad endpoint fails before any request.
  common::TaskInfo task;
  task.SrcType = common::kSrcTypeOBS;
  task.SrcEndpoint = "ftp://obs.lan";
  task.SrcBucketName = "bkt";
  task.SrcObjectName = "k";
  auto s = newDataSource(task, 9, env_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.status().message(),
            "wrong source information, init error: endpoint \"ftp://obs.lan\": unsupported scheme "
            "\"ftp\"");
  // The log line wraps the whole returned text, including its "wrong source information" prefix.
  EXPECT_TRUE(Logged("[logid:9] get obs client error: " + s.status().message()));
}

TEST_F(SourceCacheTest, TosFactoryPerRegionReplacedWhenItCannotMakeAClient) {
  // The key has no endpoint in it, so unlike OBS clients, TOS clients for different endpoints
  // share one entry, the factory.
  const std::string key = ClientMaps::Key({"tos", "ak", "sk", "cn-north-1"});
  auto a = getTosClient("ak", "sk", "cn-north-1", "http://tos.lan:1", 5, env_);
  ASSERT_TRUE(a.ok()) << a.status().message();
  auto factory = maps_.Load<TosClientFactory>(key);
  ASSERT_NE(factory, nullptr);
  // Another endpoint: a new client from the same factory.
  auto b = getTosClient("ak", "sk", "cn-north-1", "http://tos2.lan:1", 5, env_);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(b->get(), a->get());
  EXPECT_EQ(maps_.Load<TosClientFactory>(key), factory);

  auto bad = getTosClient("ak", "sk", "cn-north-1", "http://tos.lan:0", 5, env_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(),
            "get tos client from session err: endpoint \"http://tos.lan:0\": bad port");
  EXPECT_TRUE(Logged("[logid:5] get tos client from session err: endpoint \"http://tos.lan:0\": "
                     "bad port"));
  auto fresh = maps_.Load<TosClientFactory>(key);
  ASSERT_NE(fresh, nullptr);
  // The failure on port 0 swapped the factory under the same key: the pointer is new, yet the map
  // still holds one entry.
  EXPECT_NE(fresh, factory);
  EXPECT_EQ(maps_.Size(), 1u);

  // No region to sign for: no factory.
  auto none = getTosClient("ak", "sk", "", "http://tos.lan:1", 5, env_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(), "new session handle is nil");
}

TEST_F(SourceCacheTest, TosBucketNameRejectedBeforeAnyRequest) {
  common::TaskInfo task;
  task.SrcType = common::kSrcTypeTOS;
  task.SrcAk = "ak";
  task.SrcSk = "sk";
  task.SrcRegion = "cn-north-1";
  task.SrcEndpoint = "http://127.0.0.1:9";  // nothing listens: a request would fail otherwise
  task.SrcBucketName = "My_Bucket";
  task.SrcObjectName = "k";
  auto s = newDataSource(task, 3, env_);
  ASSERT_FALSE(s.ok());
  const std::string want =
      "invalid bucket name \"My_Bucket\": only lowercase letters, digits and '-' are allowed";
  // The caller gets the bare reason; only the log line adds the "get bucket handle err: " prefix.
  EXPECT_EQ(s.status().message(), want);
  EXPECT_TRUE(Logged("[logid:3] get bucket handle err: " + want));

  // The bad bucket name stays in the task. The client error can then be logged only if the client
  // is obtained before a failed name check ends the call.
  task.SrcRegion = "";
  s = newDataSource(task, 3, env_);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Logged("[logid:3] get tos client err: new session handle is nil"));
}

TEST(ObsTosClientTest, VirtualHostAddressingAndKeyEncoding) {
  struct Case {
    const sources::S3Dialect* dialect;
    // signedBucket is the bucket carried apart from the path for signing. It is empty in path
    // style, where the path already starts with /bkt/.
    std::string endpoint, key, host, path, signedBucket;
  };
  const auto& obs = sources::S3DialectObs();
  const auto& tos = sources::S3DialectTos();
  // Slashes and dot segments in a key are kept, since collapsing them would name another object:
  // "/lead" becomes "//lead". Other reserved characters are escaped byte by byte, so the two UTF-8
  // bytes c3 bc become %C3%BC, while ~ stays as it is. A port remains in the host.
  const Case cases[] = {
      {&obs, "http://localhost:9000", "dir/a b.txt", "bkt.localhost:9000", "/dir/a%20b.txt", "bkt"},
      {&obs, "obs.cn-north-4.myhuaweicloud.com", "d//x/./y+%?#\xc3\xbc",
       "bkt.obs.cn-north-4.myhuaweicloud.com", "/d//x/./y%2B%25%3F%23%C3%BC", "bkt"},
      {&tos, "tos-cn-beijing.volces.com:8443", "/lead", "bkt.tos-cn-beijing.volces.com:8443",
       "//lead", "bkt"},
      // An IP address cannot carry the bucket's label: path style.
      {&tos, "http://127.0.0.1:9000", "a*b~c", "127.0.0.1:9000", "/bkt/a%2Ab~c", ""},
      {&obs, "http://[::1]:9000", "k", "[::1]:9000", "/bkt/k", ""},
  };
  net::Client http;
  FakeClock clock;
  for (const Case& c : cases) {
    Result<sources::Endpoint> ep = sources::ParseEndpoint(c.endpoint);
    ASSERT_TRUE(ep.ok()) << c.endpoint;
    // The TOS rows use the OBS signer too, which does not matter here: the checks look at host,
    // path and bucket, not at a signature.
    sources::S3Client client(*c.dialect, *ep, sources::NewObsSigner({"ak", "sk"}), http, clock);
    sources::SignRequest req = client.NewRequest("GET", "bkt", c.key);
    EXPECT_EQ(req.host, c.host) << c.key;
    EXPECT_EQ(req.path, c.path) << c.key;
    EXPECT_EQ(req.bucket, c.signedBucket) << c.key;
  }
}

}  // namespace
}  // namespace tarn::mig_worker
