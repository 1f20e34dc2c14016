// The adapter factory, the rules the adapters share, the client cache, and
// the LUM source over a scripted transport.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "../../ziv_sdk/fake_transport.h"
#include "mig_worker/client_maps.h"
#include "mig_worker/sources/data_source.h"
#include "mig_worker/sources/http_data_source.h"
#include "mig_worker/sources/lum_data_source.h"
#include "utils/crypto_util/crypto_util.h"

namespace tarn::mig_worker {
namespace {

using ziv::testing::Answer;
using ziv::testing::FakeTransport;
using ziv::testing::Sent;

// Formats Unix seconds as an HTTP date in UTC, the form also used in Last-Modified.
std::string GMT(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Builds the restore text of a thawed object. Its four quotes cut it into five pieces: the first
// name, "false", the second name, the date, and an empty tail. The thaw check depends on that
// count.
std::string Restore(int64_t expiry) {
  return "ongoing-request=\"false\", expiry-date=\"" + GMT(expiry) + "\"";
}

TEST(NewDataSourceTest, KindsThisWorkerCannotReadAreRefused) {
  net::Client http;
  ClientMaps maps;
  log::Logger logger;
  SourceEnv env{&logger, &SystemClock(), &http, &maps};
  // None of these types has an adapter, so the factory must fail before it creates or caches a
  // client; the map size is checked at the end.
  for (int32_t type : {0, 11, -1}) {
    common::TaskInfo task;
    task.SrcType = type;
    auto s = newDataSource(task, 7, env);
    ASSERT_FALSE(s.ok()) << type;
    EXPECT_EQ(s.status().message(), "taskType: " + std::to_string(type) + " not suppost");
  }
  EXPECT_EQ(maps.Size(), 0u);
}

TEST(ThawCheckTest, OnlyAFiveQuotePieceTextWithALaterExpiryIsReadable) {
  FakeClock clock;
  // The fake clock moves only when advanced, so the cases one second around now cannot shift while
  // the test runs.
  const int64_t now = clock.NowUnix();
  const std::string refused =
      "source storage class: ARCHIVE not allow download, it must be retrieved after thawing";
  struct Case {
    std::string restore;
    bool readable;
  };
  // The expiry must be strictly later than now. The ISO date case does split into five pieces and
  // lies in a proper place, but is refused because it is not written in the GMT form.
  const Case cases[] = {
      {Restore(now + 1), true},
      {Restore(now + 86400), true},
      {Restore(now), false},  // expires this very second
      {Restore(now - 1), false},
      {"ongoing-request=\"false\"", false},                                  // three pieces
      {"ongoing-request=\"false\", expiry-date=\"" + GMT(now + 60), false},  // four
      {Restore(now + 60) + "\"", false},                                     // six
      {"ongoing-request=\"false\", expiry-date=\"2030-01-01T00:00:00Z\"", false},
      {"", false},
  };
  for (const Case& c : cases) {
    Status st = checkThawed(c.restore, "ARCHIVE", clock);
    EXPECT_EQ(st.ok(), c.readable) << c.restore;
    if (!c.readable) {
      EXPECT_EQ(st.message(), refused) << c.restore;
    }
  }
}

TEST(LumRulesTest, StorageClassTable) {
  FakeClock clock;
  const std::string thawed = Restore(clock.NowUnix() + 3600);
  struct Case {
    std::string cls, restore, want, error;
  };
  // The MAZ_ names fold into their plain classes and an empty class counts as STANDARD. Matching
  // is case-sensitive, so "standard" is refused. A valid restore text helps ARCHIVE but does not
  // make the unknown GLACIER acceptable.
  const Case cases[] = {
      {"", "", "STANDARD", ""},
      {"STANDARD", "", "STANDARD", ""},
      {"MAZ_STANDARD", "", "STANDARD", ""},
      {"STANDARD_IA", "", "STANDARD_IA", ""},
      {"MAZ_STANDARD_IA", "", "STANDARD_IA", ""},
      {"COLD", "", "COLD", ""},
      {"ARCHIVE", thawed, "ARCHIVE", ""},
      {"ARCHIVE", "ongoing-request=\"true\"", "",
       "source storage class: ARCHIVE not allow download, it must be retrieved after thawing"},
      {"standard", "", "", "source storage class: standard not support"},
      {"GLACIER", thawed, "", "source storage class: GLACIER not support"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = lumStorageClass(c.cls, c.restore, clock);
    // An empty error marks a row that must succeed; otherwise the exact message is compared.
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.cls << ": " << r.status().message();
      EXPECT_EQ(*r, c.want) << c.cls;
    } else {
      ASSERT_FALSE(r.ok()) << c.cls;
      EXPECT_EQ(r.status().message(), c.error);
    }
  }
}

TEST(LumRulesTest, OnlyAnUnrestrictedSingleEveryoneGranteeWithReadMakesPublicRead) {
  using ziv::lum::GetObjectAclResult;
  using ziv::lum::GrantType;
  // Builds a grant with one grantee per id and no conditions; the helpers below take such a grant
  // by value and return a copy with a single restriction added.
  auto grant = [](std::vector<std::string> ids, std::vector<std::string> perms) {
    GrantType g;
    for (auto& id : ids) g.Grantee.push_back({id});
    g.Permission = std::move(perms);
    return g;
  };
  auto withIp = [](GrantType g) {
    g.Condition.IpAddress = {"10.0.0.0/8"};
    return g;
  };
  auto withReferer = [](GrantType g) {
    g.Condition.Referer.StringLike = {"https://*.example.com/*"};
    return g;
  };
  auto withRefererEquals = [](GrantType g) {
    g.Condition.Referer.StringEquals = {"https://www.example.com/"};
    return g;
  };
  auto withNotResource = [](GrantType g) {
    g.NotResource = {"bucket/private/*"};
    return g;
  };
  auto withResource = [](GrantType g) {
    g.Resource = {"bucket/shared/*"};
    return g;
  };
  struct Case {
    std::vector<GrantType> grants;
    std::string want;
  };
  // One grant has to meet all the conditions by itself, but it may stand anywhere in the list: a
  // grant to user1 or an IP-bound one before it does not spoil the result. "*" next to a second
  // grantee does not count, nor does WRITE without READ.
  const Case cases[] = {
      {{}, "private"},
      {{grant({"*"}, {"READ"})}, "public-read"},
      {{grant({"*"}, {"WRITE", "READ"})}, "public-read"},
      {{grant({"*"}, {"WRITE"})}, "private"},
      {{grant({"*", "user1"}, {"READ"})}, "private"},
      {{grant({"user1"}, {"READ"})}, "private"},
      {{grant({}, {"READ"})}, "private"},
      {{grant({"user1"}, {"READ"}), grant({"*"}, {"READ"})}, "public-read"},
      // Restricted grants to everyone are not public: readable only from some
      // addresses, with some referers, or on some resources.
      {{withIp(grant({"*"}, {"READ"}))}, "private"},
      {{withReferer(grant({"*"}, {"READ"}))}, "private"},
      {{withRefererEquals(grant({"*"}, {"READ"}))}, "private"},
      {{withNotResource(grant({"*"}, {"READ"}))}, "private"},
      {{withResource(grant({"*"}, {"READ"}))}, "private"},
      {{withIp(grant({"*"}, {"READ"})), grant({"*"}, {"READ"})}, "public-read"},
  };
  // The index is the failure label, as a grant has no short text form.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(lumCannedAcl(GetObjectAclResult{cases[i].grants}), cases[i].want) << i;
  }
}

TEST(SharedRulesTest, SizeChecksAndUrlRedaction) {
  EXPECT_TRUE(checkBodySize(5, 5).ok());
  // A length of -1 is a mismatch like any other, not a reason to skip the check.
  EXPECT_EQ(checkBodySize(300000, -1).message(),
            "get body stream size: 300000 not match the actual content length: -1");
  EXPECT_TRUE(checkBodySize(5, 5, 5).ok());
  // With a third argument the size must match both lengths. Here 5 equals the first but not 9, and
  // the message then names both.
  EXPECT_EQ(checkBodySize(5, 5, 9).message(),
            "get body stream size: 5 not match the actual content length: 5, or content_length: 9");
  EXPECT_EQ(checkBodySize(4, 5, 5).message(),
            "get body stream size: 4 not match the actual content length: 5, or content_length: 5");

  // User info, query and fragment can carry credentials and are cut. An "@" after the host's slash
  // belongs to the object name and must stay, so user info may be looked for only before the path.
  const std::pair<std::string, std::string> urls[] = {
      {"http://h:80/a/b.bin", "http://h:80/a/b.bin"},
      {"https://h/a.bin?X-Signature=secret&token=t", "https://h/a.bin"},
      {"http://user:pw@h/a.bin#frag", "http://h/a.bin"},
      {"http://h/a@b.bin", "http://h/a@b.bin"},
  };
  for (const auto& [in, want] : urls) EXPECT_EQ(RedactURL(in), want) << in;
}

TEST(ClientMapsTest, KeysTypesAndSharedLumClients) {
  // Part boundaries must count in the key. Plain joining would turn both lists into "abc", and
  // joining with ":" would turn both lists of the next check into "a::b", letting one client's key
  // stand for another's.
  EXPECT_NE(ClientMaps::Key({"a", "bc"}), ClientMaps::Key({"ab", "c"}));
  EXPECT_NE(ClientMaps::Key({"a:", "b"}), ClientMaps::Key({"a", ":b"}));

  ClientMaps maps;
  maps.Store<std::string>("k", std::make_shared<std::string>("v1"));
  EXPECT_EQ(maps.Load<int>("k"), nullptr) << "an entry of another kind is not reused";
  ASSERT_NE(maps.Load<std::string>("k"), nullptr);
  // Storing under a used key replaces the entry even when the type differs, so the string is gone
  // afterwards.
  maps.Store<int>("k", std::make_shared<int>(3));
  EXPECT_EQ(maps.Load<std::string>("k"), nullptr);
  EXPECT_EQ(*maps.Load<int>("k"), 3);

  FakeTransport transport;
  auto a = getLumClient("ak", "sk", "127.0.0.1:1", maps, &transport);
  auto b = getLumClient("ak", "sk", "127.0.0.1:1", maps, &transport);
  auto c = getLumClient("ak", "sk", "127.0.0.1:2", maps, &transport);
  auto d = getLumClient("ak", "sk2", "127.0.0.1:1", maps, &transport);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok() && d.ok());
  // Equal credentials and endpoint share one client; a different endpoint or secret key must give
  // a separate one, or requests would go to the wrong host or be signed with the wrong key.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
  EXPECT_NE(a->get(), d->get());
  auto bad = getLumClient("ak", "", "127.0.0.1:1", maps, &transport);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "secretKey should not be empty");

  // Concurrent misses on one key leave one usable entry.
  ClientMaps shared;
  // Eight threads make 50 calls each for the same key. They capture shared and transport by
  // reference, so they must be joined before either goes out of scope.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) EXPECT_TRUE(getLumClient("ak", "sk", "e", shared, &transport).ok());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.Size(), 1u);
}

// The cache names credentials only by a digest, and lets go of clients that
// no task used for the idle time; a task that holds one keeps using it.
TEST(ClientMapsTest, IdleEntriesAreEvictedAndKeysHoldNoSecret) {
  const std::string key = ClientMaps::Key({"lum", "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG", "e"});
  EXPECT_EQ(key.find("wJalrXUtnFEMI"), std::string::npos);
  EXPECT_EQ(key.find("AKIDEXAMPLE"), std::string::npos);
  // The digest has to be repeatable: equal parts give an equal key, or no lookup would ever hit.
  EXPECT_EQ(key, ClientMaps::Key({"lum", "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG", "e"}));

  FakeClock clock;
  ClientMaps maps(clock, std::chrono::minutes(10));
  FakeTransport transport;
  auto busy = getLumClient("ak", "sk", "e", maps, &transport);
  auto idle = getLumClient("ak", "sk-idle", "e", maps, &transport);
  ASSERT_TRUE(busy.ok() && idle.ok());
  clock.Advance(std::chrono::minutes(6));
  // This lookup renews the entry for "sk". At minute 12 it has been idle for 6 minutes and stays,
  // while "sk-idle" has been idle for 12 and passes the 10 minute limit.
  auto again = getLumClient("ak", "sk", "e", maps, &transport);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), busy->get());
  clock.Advance(std::chrono::minutes(6));  // "sk-idle" unused for 12 minutes
  // Adding a new client is what gives the cache a chance to drop the idle one, which leaves "sk"
  // and "sk-new".
  ASSERT_TRUE(getLumClient("ak", "sk-new", "e", maps, &transport).ok());
  EXPECT_EQ(maps.Size(), 2u);
  auto rebuilt = getLumClient("ak", "sk-idle", "e", maps, &transport);
  ASSERT_TRUE(rebuilt.ok());
  // idle still holds the evicted client, so its address cannot be reused and different pointers do
  // prove that a new client was built.
  EXPECT_NE(rebuilt->get(), idle->get());
  EXPECT_EQ((*idle)->GetZivClientConfig().Credentials->SecretAccessKey, "sk-idle");  // still whole

  // Many credentials over a long run: only the recent ones stay.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(getLumClient("ak", "sk-" + std::to_string(i), "e", maps, &transport).ok());
    clock.Advance(std::chrono::seconds(30));
  }
  // One client is added every 30 seconds. Ages from 0 to 600 seconds cover 21 entries, and a
  // further minute before a sweep adds two, giving 23.
  EXPECT_LE(maps.Size(), 23u);  // the last 10 minutes, and up to one more of sweep delay
}

// A LUM source object answered from a script.
class LumSourceFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<log::MemorySink>();
    logger_.AddSink(sink_);
    // env_ points at the fixture's own members, so a test can advance the clock or change the
    // scripted object without building it again.
    env_ = SourceEnv{&logger_, &clock_, &http_, &maps_, &transport_};
    task_.SrcType = 8;
    task_.SrcAk = "ak";
    task_.SrcSk = "sk";
    task_.SrcEndpoint = "127.0.0.1:9";
    task_.SrcBucketName = "src";
    task_.SrcObjectName = "dir/obj";
    task_.SrcStorageClass = "ARCHIVE";
    // The script reads the fixture's members when a request arrives, so changing storageClass_,
    // restore_ or aclAnswer_ affects the next request.
    transport_.SetScript([this](const Sent& s, int) { return Serve(s); });
  }

  // Answers by kind of request: HEAD first, then a query that mentions acl, and anything else as a
  // read of the object.
  Result<ziv::http::HttpResponse> Serve(const Sent& s) {
    // The object's headers, on HEAD and GET answers alike.
    const std::vector<std::pair<std::string, std::string>> objectHeaders = {
        {"Content-Length", std::to_string(content_.size())},
        {"Content-Type", "text/plain"},
        {"Cache-Control", "no-cache"},
        {"Content-Disposition", "attachment"},
        {"Content-Md5", crypto_util::Base64Encode(crypto_util::Md5(content_))},
        {"Last-Modified", "Tue, 10 Mar 2020 08:05:09 GMT"},
        {"X-Ziv-Meta-Owner", "alice"},
        {"X-Ziv-Storage-Class", storageClass_},
        {"X-Ziv-Restore", restore_}};
    if (s.method == "HEAD") return Answer(200, "200 OK", "", objectHeaders);
    if (s.query.find("acl") != std::string::npos) return aclAnswer_;
    auto range = s.headers.find("Range");
    // Recorded for object reads alone; a HEAD or an ACL query leaves the last value in place. A
    // read without a Range header clears it.
    lastRange_ = range == s.headers.end() ? "" : range->second;
    // A server that ignores Range and answers with the whole object.
    return Answer(200, "200 OK", content_, objectHeaders);
  }

  FakeClock clock_;
  net::Client http_;
  ClientMaps maps_;
  FakeTransport transport_;
  log::Logger logger_;
  std::shared_ptr<log::MemorySink> sink_;
  SourceEnv env_;
  common::TaskInfo task_;
  std::string content_ = "0123456789abcdefghij";
  std::string storageClass_ = "ARCHIVE";
  std::string restore_;
  // By default the ACL query succeeds with an answer that lists no grants.
  Result<ziv::http::HttpResponse> aclAnswer_ = Answer(200, "200 OK", "{}");
  std::string lastRange_;
};

TEST_F(LumSourceFakeTest, ThawedArchiveObjectWithItsMetaButNotItsUserMeta) {
  // The restore state must be set before the source is built, because the thaw check runs inside
  // newDataSource.
  restore_ = Restore(clock_.NowUnix() + 3600);
  auto s = newDataSource(task_, 42, env_);
  ASSERT_TRUE(s.ok()) << s.status().message();
  SourceMeta meta = (*s)->getMeta();
  EXPECT_EQ(meta.srcStorageClass, "ARCHIVE");
  const ziv::lum::PutObjectArgs& a = *meta.args;
  EXPECT_EQ(a.StorageClass, "ARCHIVE");
  EXPECT_EQ(a.ContentLength, 20);
  EXPECT_EQ(a.ContentType, "text/plain");
  EXPECT_EQ(a.CacheControl, "no-cache");
  EXPECT_EQ(a.ContentDisposition, "attachment");
  EXPECT_EQ(a.ContentMD5, crypto_util::Base64Encode(crypto_util::Md5(content_)));
  // The script does send X-Ziv-Meta-Owner, so an empty map shows that the source leaves user
  // metadata out rather than that there was none.
  EXPECT_TRUE(a.UserMeta.empty());
  EXPECT_EQ(a.CannedAcl, "") << "no ACL query without SAME_AS_SOURCE";
  EXPECT_EQ((*s)->getLastModified(), "Tue, 10 Mar 2020 08:05:09 GMT");
  // The probe GET's answer names an archived class, whose restore state
  // only the HEAD gives: two requests.
  ASSERT_EQ(transport_.sent.size(), 2u);
  EXPECT_EQ(transport_.sent[0].method, "GET");
  EXPECT_EQ(transport_.sent[1].method, "HEAD");
  EXPECT_EQ(task_.ObjectSize, 0) << "the LUM source does not change the task";

  // A whole read, then a ranged read answered with the whole object.
  auto whole = (*s)->getBodyStream({"", 0, 0, 19, 20});
  ASSERT_TRUE(whole.ok()) << whole.status().message();
  EXPECT_EQ(whole->Size(), 20);
  EXPECT_EQ(whole->ContentMD5(), crypto_util::Base64Encode(crypto_util::Md5(content_)));
  // The last three fields are first byte, last byte and length: 10 to 14 inclusive is 5 bytes. The
  // store answers 200 with the whole object, which has to be an error, since taking its first 5
  // bytes would copy "01234" in place of "abcde".
  auto part = (*s)->getBodyStream({"up1", 2, 10, 14, 5});
  EXPECT_EQ(lastRange_, "bytes=10-14");
  ASSERT_FALSE(part.ok());
  EXPECT_EQ(part.status().message(),
            "get source object error: unexpected http status: 200 for a range request");

  // Without a restore text the same object counts as still frozen, and building a new source fails
  // before any read.
  restore_.clear();
  auto frozen = newDataSource(task_, 43, env_);
  ASSERT_FALSE(frozen.ok());
  EXPECT_EQ(frozen.status().message(),
            "source storage class: ARCHIVE not allow download, it must be retrieved after thawing");
}

TEST_F(LumSourceFakeTest, ASmallObjectCostsOneRequest) {
  storageClass_ = "STANDARD";
  task_.SrcStorageClass = "STANDARD";
  // The listed size of 20 lies within the bound of 1024, so the probe can fetch the object itself.
  // The request runs to 1024 - 1 = 1023, not to the listed size.
  task_.ObjectSize = 20;
  env_.probeBodyLimit = 1024;  // as the worker probes objects that go in one PUT
  auto s = newDataSource(task_, 44, env_);
  ASSERT_TRUE(s.ok()) << s.status().message();
  ASSERT_EQ(transport_.sent.size(), 1u);
  EXPECT_EQ(transport_.sent[0].method, "GET");
  EXPECT_EQ(lastRange_, "bytes=0-1023") << "the object, up to the keep bound, is asked for";
  EXPECT_EQ((*s)->getMeta().args->ContentLength, 20);
  EXPECT_EQ((*s)->getMeta().args->ContentMD5, crypto_util::Base64Encode(crypto_util::Md5(content_)))
      << "the answer held the whole object";
  // STANDARD needs no restore state, so the HEAD that an archived object costs is not sent.
  EXPECT_EQ((*s)->getMeta().args->StorageClass, "STANDARD");
  auto whole = (*s)->getBodyStream({"", 0, 0, 19, 20});
  ASSERT_TRUE(whole.ok()) << whole.status().message();
  EXPECT_EQ(whole->Size(), 20);
  EXPECT_EQ(whole->ContentMD5(), crypto_util::Base64Encode(crypto_util::Md5(content_)));
  EXPECT_EQ(transport_.sent.size(), 1u) << "the probe's bytes are the first whole read";
  // The kept bytes serve a single read. The second identical read goes to the store, which raises
  // the request count to 2.
  auto again = (*s)->getBodyStream({"", 0, 0, 19, 20});
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(transport_.sent.size(), 2u) << "a retry asks the store";

  // Listed larger than one PUT: a ranged probe. This store ignores the
  // Range; its 200 gives the size but is too large to keep under this bound,
  // so the read asks the store.
  task_.ObjectSize = 5000;
  // The listed size of 5000 is over this bound, which selects the ranged probe, and the 20 bytes
  // that come back are over it as well, so they are not kept.
  env_.probeBodyLimit = 10;
  auto big = newDataSource(task_, 45, env_);
  ASSERT_TRUE(big.ok()) << big.status().message();
  EXPECT_EQ(lastRange_, "bytes=0-65535");
  // The length comes from the store's answer, not from the 5000 in the task.
  EXPECT_EQ((*big)->getMeta().args->ContentLength, 20);
  // The transport's list keeps growing through the test, so the read is measured as a difference
  // of one request.
  const size_t before = transport_.sent.size();
  ASSERT_TRUE((*big)->getBodyStream({"", 0, 0, 19, 20}).ok());
  EXPECT_EQ(transport_.sent.size(), before + 1);
}

TEST_F(LumSourceFakeTest, SameAsSourceAclOutcomes) {
  // COLD needs no thaw check, which leaves the ACL answer as the thing that decides each case.
  storageClass_ = "COLD";
  task_.DstACL = "SAME_AS_SOURCE";
  struct Case {
    Result<ziv::http::HttpResponse> answer;
    std::string acl;    // when built
    std::string error;  // when refused
  };
  const std::string notExists =
      R"({"code":"ObjectAclNotExists","message":"no acl","requestId":"r1"})";
  // An object with no ACL of its own is no failure: the source is built with the canned ACL left
  // empty. A denied query must stop the build, or the copy could end up with other access than its
  // source.
  Case cases[] = {
      {Answer(200, "200 OK", R"({"accessControlList":[{"grantee":[{"id":"*"}],"permission":["READ"]}]})"),
       "public-read", ""},
      {Answer(200, "200 OK",
              R"({"accessControlList":[{"grantee":[{"id":"*"},{"id":"u1"}],"permission":["READ"]}]})"),
       "private", ""},
      {Answer(404, "404 Not Found", notExists), "", ""},
      {Answer(403, "403 Forbidden", R"({"code":"AccessDenied","message":"denied","requestId":"r2"})"),
       "", "set object acl error: [Code: AccessDenied; Message: denied; RequestId: r2]"},
  };
  for (Case& c : cases) {
    // Set before the source is built, since the ACL is queried during construction and not when
    // getMeta is called.
    aclAnswer_ = c.answer;
    auto s = newDataSource(task_, 5, env_);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.status().message();
      EXPECT_EQ((*s)->getMeta().args->CannedAcl, c.acl);
      EXPECT_EQ((*s)->getMeta().args->StorageClass, "COLD");
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.status().message(), c.error);
    }
  }
  bool logged = false;
  for (const std::string& m : sink_->Messages()) {
    // Comparing find with 0 requires the line to start with this text. The logid is the 5 passed
    // to newDataSource, and the sink collects lines from all the cases, so one match is enough.
    if (m.find("[logid:5] get object: dir/obj err: [Code: AccessDenied") == 0) logged = true;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace tarn::mig_worker
