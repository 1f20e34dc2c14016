#include "mig_worker/util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <arpa/inet.h>

#include <future>
#include <thread>

#include "../agent/temp_dir.h"
#include "../support/test_key.h"
#include "utils/crypto_util/rsa.h"

namespace tarn::mig_worker {
namespace {

using common::TaskInfo;
using namespace std::chrono_literals;

// ---- RSA keys made at test time ----

using testing::TestKey;

class RsaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_.key = EVP_RSA_gen(1024);
    b_.key = EVP_RSA_gen(1024);
    ec_.key = EVP_EC_gen("P-256");
    ASSERT_TRUE(a_.key && b_.key && ec_.key);
  }
  static TestKey a_, b_, ec_;
};
TestKey RsaTest::a_, RsaTest::b_, RsaTest::ec_;

TEST_F(RsaTest, DecryptsWhatThePublicHalfEncrypted) {
  const std::string pem = a_.Pkcs8Pem();
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  for (const std::string& plain : {std::string("AKIDEXAMPLE"), std::string("s\0k", 3), std::string(100, 'x')}) {
    Result<std::string> r = crypto_util::RsaDecrypt(pem, a_.Encrypt(plain));
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(*r, plain);
  }
  // Text before the block is skipped, as PEM readers do.
  EXPECT_EQ(*crypto_util::RsaDecrypt("comment line\n" + pem, a_.Encrypt("k")), "k");
}

TEST_F(RsaTest, KeyAndCiphertextFailures) {
  const std::string pem = a_.Pkcs8Pem();
  const std::string good = a_.Encrypt("secret");
  struct Case {
    std::string name, pem, ciphertext, error;
  };
  const Case cases[] = {
      {"empty key text", "", good, "private key error"},
      {"no PEM block", "MIICdgIBADANBgkqhkiG9w0BAQEFAASC", good, "private key error"},
      {"PKCS#1 block", a_.Pkcs1Pem(), good, "parse PKCS#8 private key error: "},
      {"not RSA", ec_.Pkcs8Pem(), good, "private key is not an RSA key"},
      {"other key pair", pem, b_.Encrypt("secret"), "rsa decryption error"},
      {"empty ciphertext", pem, "", "rsa decryption error"},
      {"short ciphertext", pem, good.substr(1), "rsa decryption error"},
      {"long ciphertext", pem, good + "x", "rsa decryption error"},
      {"corrupted ciphertext", pem, std::string(good.size(), '\x01'), "rsa decryption error"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = crypto_util::RsaDecrypt(c.pem, c.ciphertext);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.status().message().substr(0, c.error.size()), c.error) << c.name;
    EXPECT_EQ(r.status().message().find("PRIVATE KEY"), std::string::npos) << c.name;
  }
}

TEST_F(RsaTest, OneParsedKeyDecryptsFromManyThreads) {
  TaskKeyDecryptor keys(a_.Pkcs8Pem());
  std::vector<std::future<bool>> results;
  for (int t = 0; t < 4; ++t) {
    results.push_back(std::async(std::launch::async, [&, t] {
      const std::string plain = "key-" + std::to_string(t);
      const std::string ct = a_.Encrypt(plain);
      for (int i = 0; i < 50; ++i) {
        Result<std::string> r = keys.RsaDecrypt(ct);
        if (!r.ok() || *r != plain) return false;
      }
      return true;
    }));
  }
  for (auto& r : results) EXPECT_TRUE(r.get());
}

TEST_F(RsaTest, RememberedDecryptionsGiveTheSameAnswersAndFailuresStayFailures) {
  TaskKeyDecryptor keys(a_.Pkcs8Pem());
  // Twice as many texts as are remembered, asked twice in turn and then
  // backwards: hits, evictions and re-decryptions all answer the plain text.
  std::vector<std::pair<std::string, std::string>> texts;
  for (size_t i = 0; i < 2 * TaskKeyDecryptor::kCacheSize; ++i) {
    const std::string plain = "key-" + std::to_string(i);
    texts.emplace_back(a_.Encrypt(plain), plain);
  }
  for (int round = 0; round < 2; ++round) {
    for (const auto& [ct, plain] : texts) {
      Result<std::string> r = keys.RsaDecrypt(ct);
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(*r, plain);
    }
  }
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) EXPECT_EQ(*keys.RsaDecrypt(it->first), it->second);

  // A text encrypted for another key fails every time, also after the same
  // plain text was decrypted successfully from this key's ciphertext.
  const std::string foreign = b_.Encrypt("key-0");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(keys.RsaDecrypt(foreign).status().message(), "rsa decryption error");
  // A key that did not parse fails before any remembered text is consulted.
  TaskKeyDecryptor noKey("");
  EXPECT_EQ(noKey.RsaDecrypt(texts[0].first).status().message(), "private key error");
}

TaskInfo EncryptedTask(const TestKey& k) {
  TaskInfo t;
  t.EncryptionType = common::kEncryptionRSA;
  t.SrcAkEncrypt = k.Encrypt("src-ak");
  t.SrcSkEncrypt = k.Encrypt("src-sk");
  t.DstAkEncrypt = k.Encrypt("dst-ak");
  t.DstSkEncrypt = k.Encrypt("dst-sk");
  return t;
}

TEST_F(RsaTest, TransferTaskRsaDecryptFillsKeysInOrderAndStopsAtTheFirstFailure) {
  TaskKeyDecryptor keys(a_.Pkcs8Pem());

  TaskInfo ok = EncryptedTask(a_);
  ASSERT_TRUE(TransferTaskRsaDecrypt(ok, keys).ok());
  EXPECT_EQ(ok.SrcAk, "src-ak");
  EXPECT_EQ(ok.SrcSk, "src-sk");
  EXPECT_EQ(ok.DstAk, "dst-ak");
  EXPECT_EQ(ok.DstSk, "dst-sk");

  TaskInfo badDstSk = EncryptedTask(a_);
  badDstSk.DstSkEncrypt = b_.Encrypt("dst-sk");
  badDstSk.DstSk = "stale";
  EXPECT_EQ(TransferTaskRsaDecrypt(badDstSk, keys).message(), "rsa decryption error");
  EXPECT_EQ(badDstSk.SrcAk, "src-ak");
  EXPECT_EQ(badDstSk.SrcSk, "src-sk");
  EXPECT_EQ(badDstSk.DstAk, "dst-ak");
  EXPECT_EQ(badDstSk.DstSk, "");

  // An HTTP-URL task needs no source keys, but encrypted empty ones still fail.
  TaskInfo http = EncryptedTask(a_);
  http.SrcType = common::kSrcTypeHTTP;
  http.SrcAkEncrypt.clear();
  http.SrcSk = "untouched";
  EXPECT_FALSE(TransferTaskRsaDecrypt(http, keys).ok());
  EXPECT_EQ(http.SrcAk, "");
  EXPECT_EQ(http.SrcSk, "untouched");
}

TEST(TransferTaskRsaDecryptTest, PlainTextKeysAreCopiedEvenWithoutAPrivateKey) {
  TaskKeyDecryptor noKey("");
  TaskInfo t;
  t.EncryptionType = common::kEncryptionPlain;
  t.SrcAkEncrypt = "a";
  t.SrcSkEncrypt = std::string("b\0\xff", 3);
  t.DstAkEncrypt = "";
  t.DstSkEncrypt = "d";
  ASSERT_TRUE(TransferTaskRsaDecrypt(t, noKey).ok());
  EXPECT_EQ(t.SrcAk, "a");
  EXPECT_EQ(t.SrcSk, std::string("b\0\xff", 3));
  EXPECT_EQ(t.DstAk, "");
  EXPECT_EQ(t.DstSk, "d");
}

// ---- start-up objects ----

Cfg WorkerCfgFor(const std::string& keyFile) {
  Cfg c;
  c.HTTP.ConnectTimeout = 1500;
  c.Worker.MaxConcurrency = 3;
  c.Worker.MaxBandWidth = 100 * 131072;
  c.Worker.MaxRetry = 4;
  c.Worker.PrivateKeyFile = keyFile;
  c.Migration.MultiMaxConcurrency = 4;
  c.Migration.BlockSize = 8 << 20;
  return c;
}

TEST_F(RsaTest, WorkerStaticsFromTheConfiguration) {
  testutil::TempDir dir;
  const std::string keyFile = dir.Write("worker.pem", a_.Pkcs8Pem());
  FakeClock clock;
  log::Logger logger(clock);
  std::unique_ptr<WorkerStatics> s = NewWorkerStatics(WorkerCfgFor(keyFile), clock, logger);
  EXPECT_EQ(s->DefaultFlowControl->totalBandWidth(), 13107200);
  EXPECT_EQ(s->DefaultFlowControl->availableBandWidth(), 13107200);
  EXPECT_EQ(s->DefaultFlowControl->maxMultiSize(), 32 << 20);
  EXPECT_EQ(s->MaxConcurrencyCh->Capacity(), 3);
  EXPECT_EQ(s->MaxConcurrencyCh->Held(), 0);
  EXPECT_EQ(s->MultiMaxConcurrency, 4);
  EXPECT_EQ(s->MaxRetry, 4);
  EXPECT_EQ(s->BlockSize, 8 << 20);
  ASSERT_NE(s->HTTPClient, nullptr);
  EXPECT_EQ(s->HTTPClient->options().connectTimeout, std::chrono::milliseconds(1500));
  Result<std::string> ip = ExternalIP();
  EXPECT_EQ(s->ClientLocalIP, ip.ok() ? *ip : "0.0.0.0");
  EXPECT_EQ(*s->PrivateKey->RsaDecrypt(a_.Encrypt("k")), "k");
}

TEST_F(RsaTest, MissingKeyFileMakesEveryDecryptionAPrivateKeyError) {
  testutil::TempDir dir;
  FakeClock clock;
  log::Logger logger(clock);
  auto sink = std::make_shared<log::MemorySink>();
  logger.AddSink(sink);
  auto s = NewWorkerStatics(WorkerCfgFor(dir.Join("absent.pem")), clock, logger);
  TaskInfo t = EncryptedTask(a_);
  EXPECT_EQ(TransferTaskRsaDecrypt(t, *s->PrivateKey).message(), "private key error");
  ASSERT_EQ(sink->Records().size(), 1u);
  EXPECT_EQ(sink->Records()[0].level, log::kWarning);
}

TEST(WorkerLimitsTest, SettingsUnderWhichNoTaskCouldRunAreRefused) {
  Cfg good = WorkerCfgFor("k.pem");
  EXPECT_TRUE(CheckWorkerLimits(good).ok());
  struct Case {
    void (*spoil)(Cfg&);
    std::string error;
  };
  const Case cases[] = {
      {[](Cfg& c) { c.Worker.MaxConcurrency = 0; }, "\"MaxConcurrency\" must be at least 1, now is 0"},
      {[](Cfg& c) { c.Worker.MaxRetry = 0; }, "\"MigrateMaxRetryTimes\" must be at least 1, now is 0"},
      {[](Cfg& c) { c.Migration.MultiMaxConcurrency = -2; },
       "\"MultiMaxConcurrency\" must be at least 1, now is -2"},
      {[](Cfg& c) { c.Migration.BlockSize = 0; }, "\"BlockSize\" must be at least 1, now is 0"},
  };
  for (const Case& c : cases) {
    Cfg cfg = good;
    c.spoil(cfg);
    EXPECT_EQ(CheckWorkerLimits(cfg).message(), c.error);
  }
  EXPECT_EQ(MaxMultiSize(int64_t{1} << 62, 4), std::numeric_limits<int64_t>::max());
}

TEST(CountingSemaphoreTest, BlocksWhenFullAndCountsHeldSlots) {
  CountingSemaphore sem(2);
  sem.Acquire();
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_EQ(sem.Held(), 2);
  EXPECT_FALSE(sem.TryAcquire());
  auto third = std::async(std::launch::async, [&] { sem.Acquire(); });
  EXPECT_EQ(third.wait_for(20ms), std::future_status::timeout);
  sem.Release();
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(sem.Held(), 2);
  sem.Release();
  sem.Release();
  EXPECT_EQ(sem.Held(), 0);
}

// ---- the worker's own address ----

InterfaceAddr V4(const char* text) {
  InterfaceAddr a;
  a.kind = InterfaceAddr::Kind::kIPv4;
  inet_pton(AF_INET, text, a.bytes.data());
  return a;
}
InterfaceAddr V6(const char* text) {
  InterfaceAddr a;
  a.kind = InterfaceAddr::Kind::kIPv6;
  inet_pton(AF_INET6, text, a.bytes.data());
  return a;
}

TEST(ExternalIPTest, FirstIPv4OfAnUpNonLoopbackInterface) {
  const NetInterface lo{"lo", true, true, {V4("127.0.0.1"), V6("::1")}};
  const NetInterface downEth{"eth0", false, false, {V4("10.0.0.5")}};
  const NetInterface v6Only{"eth1", true, false, {V6("fe80::1"), V6("::1")}};
  const NetInterface wlan{"wlan0", true, false, {V6("2001:db8::1"), V4("127.0.0.9"), V4("192.168.1.20"), V4("192.168.1.21")}};
  const NetInterface mapped{"tun0", true, false, {V6("::ffff:172.16.0.3")}};

  using List = std::vector<NetInterface>;
  struct Case {
    List list;
    std::string want;  // empty: "connected to the network?"
  };
  const Case cases[] = {
      {{lo, downEth}, ""},
      {{lo, downEth, v6Only}, ""},
      {{lo, downEth, v6Only, wlan, mapped}, "192.168.1.20"},
      {{mapped, wlan}, "172.16.0.3"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    Result<std::string> ip = ExternalIP(Result<List>(c.list));
    if (c.want.empty()) {
      EXPECT_EQ(ip.status().message(), "connected to the network?");
    } else {
      ASSERT_TRUE(ip.ok());
      EXPECT_EQ(*ip, c.want);
    }
  }
  EXPECT_EQ(ExternalIP(Result<List>(Status::Error("listing failed"))).status().message(),
            "listing failed");
  EXPECT_EQ(getIPFromAddr(InterfaceAddr{}), std::nullopt);
}

TEST(ExternalIPTest, HostListingHasLoopbackAndAgreesWithTheRule) {
  Result<std::vector<NetInterface>> list = ListNetInterfaces();
  ASSERT_TRUE(list.ok());
  bool sawLoopback = false;
  for (const auto& i : *list) sawLoopback |= i.loopback;
  EXPECT_TRUE(sawLoopback);
  Result<std::string> ip = ExternalIP();
  if (ip.ok()) {
    EXPECT_NE(ip->rfind("127.", 0), 0u);
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, ip->c_str(), &parsed), 1);
  } else {
    EXPECT_EQ(ip.status().message(), "connected to the network?");
  }
}

// ---- task completion and checks ----

TEST(CompleteTaskInfoTest, PrefixJoinAndCosEndpoint) {
  struct Case {
    std::string prefix, name, wantName;
  };
  const Case names[] = {
      {" /backup/ ", "/a/b.txt", "backup/a/b.txt"},
      {"/", "a/b.txt", "a/b.txt"},
      {"", "a/b.txt", "a/b.txt"},
      {"x", "", "x/"},
      {"//p/q//", " //n/ ", "p/q/n/"},
      {" / ", "/a", "/a"},  // blanks and slashes only: no prefix
  };
  for (const Case& c : names) {
    TaskInfo t;
    t.DstPrefix = c.prefix;
    t.DstObjectName = c.name;
    ASSERT_TRUE(completeTaskInfo(t).ok());
    EXPECT_EQ(t.DstObjectName, c.wantName) << "prefix [" << c.prefix << "]";
  }

  struct Endpoint {
    int32_t srcType;
    std::string endpoint, bucket, want;
  };
  const Endpoint endpoints[] = {
      {1, "cos.ap-guangzhou.myqcloud.com", "bk-125", "bk-125.cos.ap-guangzhou.myqcloud.com"},
      {1, "https://cos.ap-beijing.myqcloud.com", "bk", "https://bk.cos.ap-beijing.myqcloud.com"},
      {1, "bk-125.cos.ap-guangzhou.myqcloud.com", "bk-125", "bk-125.cos.ap-guangzhou.myqcloud.com"},
      {1, "storage.example.com", "bk", "storage.example.com"},
      {2, "cos.ap-guangzhou.myqcloud.com", "bk", "cos.ap-guangzhou.myqcloud.com"},
  };
  for (const Endpoint& e : endpoints) {
    TaskInfo t;
    t.SrcType = e.srcType;
    t.SrcEndpoint = e.endpoint;
    t.SrcBucketName = e.bucket;
    ASSERT_TRUE(completeTaskInfo(t).ok());
    EXPECT_EQ(t.SrcEndpoint, e.want);
  }
}

TEST(CheckTaskInfoTest, FirstFailingRuleDecides) {
  TaskInfo full;
  full.SrcType = 1;
  full.SrcAk = "sa";
  full.SrcSk = "ss";
  full.SrcBucketName = "sb";
  full.SrcObjectName = "so";
  full.DstAk = "da";
  full.DstSk = "ds";
  full.DstBucketName = "db";
  full.DstObjectName = "do";
  const std::string kSource = "source information error, please check again";
  const std::string kDest = "destination information error, please check again";
  const std::string kUrl = "wrong url to migrate, please check again";
  const std::string kClass = "source information is missing storage class, please check again";
  struct Case {
    std::string name;
    void (*change)(TaskInfo&);
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"complete", [](TaskInfo&) {}, ""},
      {"COS without SrcSk", [](TaskInfo& t) { t.SrcSk.clear(); }, kSource},
      {"no source object", [](TaskInfo& t) { t.SrcObjectName.clear(); }, kSource},
      {"source before destination",
       [](TaskInfo& t) {
         t.SrcAk.clear();
         t.DstAk.clear();
       },
       kSource},
      {"HTTP without source keys",
       [](TaskInfo& t) {
         t.SrcType = 9;
         t.SrcAk.clear();
         t.SrcSk.clear();
         t.SrcBucketName.clear();
       },
       ""},
      {"no DstSk", [](TaskInfo& t) { t.DstSk.clear(); }, kDest},
      {"no DstBucketName", [](TaskInfo& t) { t.DstBucketName.clear(); }, kDest},
      {"no prefix and no name", [](TaskInfo& t) { t.DstObjectName.clear(); }, kDest},
      {"prefix only",
       [](TaskInfo& t) {
         t.DstObjectName.clear();
         t.DstPrefix = "p";
       },
       ""},
      {"bad URL", [](TaskInfo& t) { t.ErrTask = true; }, kUrl},
      {"KS3 without class", [](TaskInfo& t) { t.SrcType = 7; }, kClass},
      {"KS3 with class",
       [](TaskInfo& t) {
         t.SrcType = 7;
         t.SrcStorageClass = "STANDARD";
       },
       ""},
      {"OBS without class", [](TaskInfo& t) { t.SrcType = 3; }, ""},
  };
  for (const Case& c : cases) {
    TaskInfo t = full;
    c.change(t);
    Status s = checkTaskInfo(t);
    EXPECT_EQ(s.ok() ? "" : s.message(), c.error) << c.name;
  }
}

// ---- dates ----

TEST(ParseGMTToUnixTest, StrictRfc1123Gmt) {
  EXPECT_EQ(*parseGMTToUnix("Tue, 10 Mar 2020 08:05:09 GMT"), 1583827509);
  EXPECT_EQ(*parseGMTToUnix("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  EXPECT_EQ(*parseGMTToUnix("Thu, 29 Feb 2024 23:59:59 GMT"), 1709251199);
  EXPECT_EQ(parseGMTToUnix("").status().message(), "time string is empty");
  for (const char* bad : {
           "Tue, 10 Mar 2020 08:05:09 +0000",  // numeric zone
           "Tue, 10 Mar 2020 08:05:09 UTC",
           "Tue, 10 Mar 2020 08:05:09",
           "Tue, 10 Mar 2020 08:05:09 GMT ",
           "Tuesday, 10-Mar-20 08:05:09 GMT",  // RFC 850
           "Tue Mar 10 08:05:09 2020",          // asctime
           "Tue, 1 Mar 2020 08:05:09 GMT",
           "Tue, 10 mar 2020 08:05:09 GMT",
           "Tue, 10 Mrz 2020 08:05:09 GMT",
           "Xyz, 10 Mar 2020 08:05:09 GMT",
           "Tue, 31 Feb 2020 08:05:09 GMT",
           "Tue, 10 Mar 2020 24:00:00 GMT",
           "Tue, 10 Mar 2020 08:60:09 GMT",
           "Tue, 10 Mar 2020 08:05:60 GMT",
           "Tue, 10 Mar 20x0 08:05:09 GMT",
           "2020-03-10T08:05:09Z",
       }) {
    Result<int64_t> r = parseGMTToUnix(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.status().message().find(bad), std::string::npos) << r.status().message();
  }
}

}  // namespace
}  // namespace tarn::mig_worker
