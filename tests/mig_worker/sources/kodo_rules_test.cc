// The Kodo source's rules: the file-type table, the public address (key
// encoding, the domain's trailing "/"), the signed download address against
// the published vector, the entry encoding, the rs host setting and the
// client cache.
#include <gtest/gtest.h>

#include <cstdlib>

#include "mig_worker/sources/kodo_data_source.h"

namespace tarn::mig_worker {
namespace {

// Types 0 to 3 map to a class. Any other number tried here, the negative one included, ends as an
// error that carries the number, so an object is refused rather than copied under a guessed class.
TEST(KodoRulesTest, FileTypeTable) {
  const std::pair<int64_t, const char*> mapped[] = {
      {0, "STANDARD"}, {1, "STANDARD_IA"}, {2, "COLD"}, {3, "ARCHIVE"}};
  for (const auto& [type, want] : mapped) {
    Result<std::string> got = kodoStorageClass(type);
    ASSERT_TRUE(got.ok()) << type;
    EXPECT_EQ(*got, want) << type;
  }
  // The store's newer types (archive direct-read, intelligent tiering) are
  // not taken either.
  for (int64_t type : {4, 5, 6, -1}) {
    Result<std::string> got = kodoStorageClass(type);
    ASSERT_FALSE(got.ok()) << type;
    EXPECT_EQ(got.status().message(), "source storage class: " + std::to_string(type) + " not support");
  }
}

// In these cases letters, digits, "-", ".", "_", "~" and the "/" between directories stay as they
// are, and other bytes become "%" and two upper-case hex digits. A "%" in a key is data too:
// p%41.bin must go out as p%2541.bin, since a server would decode an unescaped %41 to "A" and look
// for pA.bin.
TEST(KodoRulesTest, PublicAddressEncodesTheKey) {
  const struct {
    const char* key;
    const char* path;  // after the domain
  } keys[] = {
      {"plain.bin", "/plain.bin"},
      {"dir/sub/a.bin", "/dir/sub/a.bin"},
      {"a b.bin", "/a%20b.bin"},
      {"q?x=1.bin", "/q%3Fx%3D1.bin"},
      {"f#frag", "/f%23frag"},
      {"p%41.bin", "/p%2541.bin"},
      {"plus+star*", "/plus%2Bstar%2A"},
      {"\xc3\xbc.bin", "/%C3%BC.bin"},
      {"-._~", "/-._~"},
      {"!'();:@&=$,", "/%21%27%28%29%3B%3A%40%26%3D%24%2C"},
      {"", "/"},
  };
  for (const auto& k : keys) {
    Result<std::string> url = KodoMakePublicURL("http://cdn.example.com", k.key);
    ASSERT_TRUE(url.ok()) << k.key << ": " << url.status().message();
    EXPECT_EQ(*url, std::string("http://cdn.example.com") + k.path) << k.key;
  }
}

// Trailing slashes are dropped, however many, before one "/" and the key are added, while a path
// prefix is kept. A domain with a query has to be refused because the key is appended to the end
// and would land in the query instead of the path.
TEST(KodoRulesTest, DomainForms) {
  const struct {
    const char* domain;
    const char* want;  // the address of "k", or the start of the error
    bool ok;
  } cases[] = {
      {"http://cdn.example.com", "http://cdn.example.com/k", true},
      {"http://cdn.example.com/", "http://cdn.example.com/k", true},
      {"http://cdn.example.com//", "http://cdn.example.com/k", true},
      {"https://cdn.example.com:8443/", "https://cdn.example.com:8443/k", true},
      {"http://cdn.example.com/prefix/", "http://cdn.example.com/prefix/k", true},
      {"cdn.example.com", "kodo domain \"cdn.example.com\": missing protocol scheme", false},
      {"ftp://cdn.example.com", "kodo domain \"ftp://cdn.example.com\": unsupported protocol scheme", false},
      {"http://cdn.example.com/?x=1", "kodo domain \"http://cdn.example.com/?x=1\": a query or fragment", false},
      {"http://", "kodo domain \"http://\": URL has no host", false},
      {"", "kodo domain \"\": empty URL", false},
  };
  for (const auto& c : cases) {
    Result<std::string> url = KodoMakePublicURL(c.domain, "k");
    ASSERT_EQ(url.ok(), c.ok) << c.domain << ": " << (url.ok() ? *url : url.status().message());
    if (c.ok) {
      EXPECT_EQ(*url, c.want) << c.domain;
    } else {
      // rfind with position 0 can match only at the start, so this is a starts-with check; the
      // rest of the message is left open.
      EXPECT_EQ(url.status().message().rfind(c.want, 0), 0u) << c.domain << ": " << url.status().message();
    }
  }
}

TEST(KodoRulesTest, DownloadAddressReproducesThePublishedVector) {
  KodoMac mac({"AK", "MY_SECRET_KEY"});
  const std::string address = "http://78re52.com1.z0.glb.clouddn.com/resource/flower.jpg";
  // SignedURL takes the time of signing and adds the lifetime itself. Subtracting the lifetime
  // first makes the deadline come out at exactly 1451491200, the one the expected token was made
  // for.
  Result<std::string> url = mac.SignedURL(address, 1451491200 - kKodoDownloadTTLSeconds);
  ASSERT_TRUE(url.ok()) << url.status().message();
  EXPECT_EQ(*url, address + "?e=1451491200&token=AK:438dd8pXocjYuF-6dTcKMtETB2g=");
  // Signed later: a later deadline and another token.
  url = mac.SignedURL(address, 1451491200);
  ASSERT_TRUE(url.ok());
  // The lifetime is 1800 seconds, so signing at 1451491200 gives e=1451493000.
  EXPECT_EQ(url->rfind(address + "?e=1451493000&token=AK:", 0), 0u) << *url;
  // The token depends on the deadline, so the first one must not turn up again.
  EXPECT_EQ(url->find("438dd8pXocjYuF"), std::string::npos);
  // An encoded key is signed as it is sent.
  url = mac.SignedURL("http://d.example.com/a%20b%3F.bin", 0);
  ASSERT_TRUE(url.ok());
  // Signed at time 0, the deadline is 1800. The escapes must come through unchanged: encoding them
  // again would turn %20 into %2520 and name another object.
  EXPECT_EQ(url->rfind("http://d.example.com/a%20b%3F.bin?e=1800&token=AK:", 0), 0u) << *url;
  EXPECT_FALSE(mac.SignedURL("d.example.com/a", 0).ok());
}

// The entry is "bucket:key" in base64, so "bkt" and "k?x=1#y" are encoded as the one string
// "bkt:k?x=1#y".
TEST(KodoRulesTest, EncodedEntryURI) {
  // As the vendor's client sends them: URL-safe alphabet, padding kept.
  EXPECT_EQ(KodoEncodedEntryURI("bkt", "dir/a b.bin"), "Ymt0OmRpci9hIGIuYmlu");
  // The bytes ":k?" give "Oms_" where the standard alphabet has "Oms/", whose slash would split a
  // URL path. The 11 bytes of the entry leave one "=" of padding, which is kept.
  EXPECT_EQ(KodoEncodedEntryURI("bkt", "k?x=1#y"), "Ymt0Oms_eD0xI3k=");
}

// The setting must be a scheme, a host and at most a port. The scheme is lower-cased and a bare
// trailing "/" dropped, but a path, a query, port 0 or a port that is not a number is refused.
TEST(KodoRulesTest, RsHostSetting) {
  const struct {
    const char* value;
    const char* scheme;  // nullptr: refused
    const char* hostPort;
  } cases[] = {
      {"https://rs.qiniuapi.com", "https", "rs.qiniuapi.com"},
      {"http://127.0.0.1:9000", "http", "127.0.0.1:9000"},
      {"HTTP://rs.private.example:80", "http", "rs.private.example:80"},
      {"http://[::1]:9000", "http", "[::1]:9000"},
      {"127.0.0.1:9000", nullptr, nullptr},
      {"ftp://rs.example.com", nullptr, nullptr},
      {"http://rs.example.com/", "http", "rs.example.com"},
      {"http://rs.example.com/stat", nullptr, nullptr},
      {"http://rs.example.com?x", nullptr, nullptr},
      {"http://rs.example.com:0", nullptr, nullptr},
      {"http://rs.example.com:x", nullptr, nullptr},
      {"http://", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Result<KodoRsHost> rs = ParseKodoRsHost(c.value);
    if (c.scheme == nullptr) {
      ASSERT_FALSE(rs.ok()) << c.value;
      // The error quotes both the variable and its value, so that a bad setting can be found from
      // the message alone.
      EXPECT_EQ(rs.status().message().rfind(std::string("TARN_KODO_RS_HOST \"") + c.value + "\": ", 0), 0u)
          << rs.status().message();
      continue;
    }
    ASSERT_TRUE(rs.ok()) << c.value << ": " << rs.status().message();
    EXPECT_EQ(rs->scheme, c.scheme) << c.value;
    EXPECT_EQ(rs->hostPort, c.hostPort) << c.value;
  }

  // Unset or empty: the central host.
  unsetenv("TARN_KODO_RS_HOST");
  Result<KodoRsHost> central = KodoRsHostFromEnv();
  ASSERT_TRUE(central.ok());
  EXPECT_EQ(central->scheme + "://" + central->hostPort, "https://rs.qiniuapi.com");
  setenv("TARN_KODO_RS_HOST", "", 1);
  // The variable is read again on each call, so every setenv here takes effect at once. An empty
  // value counts as unset and not as a bad address.
  EXPECT_EQ(KodoRsHostFromEnv()->hostPort, "rs.qiniuapi.com");
  setenv("TARN_KODO_RS_HOST", "http://10.0.0.7:9000", 1);
  EXPECT_EQ(KodoRsHostFromEnv()->hostPort, "10.0.0.7:9000");
  setenv("TARN_KODO_RS_HOST", "10.0.0.7", 1);
  EXPECT_FALSE(KodoRsHostFromEnv().ok());
  // The environment belongs to the whole process, so a value left behind would reach the tests
  // that run after this one.
  unsetenv("TARN_KODO_RS_HOST");
}

TEST(KodoRulesTest, ClientCache) {
  net::Client http;
  ClientMaps maps;
  log::Logger logger;
  // The environment holds pointers to these locals and must not outlive them.
  SourceEnv env{&logger, &SystemClock(), &http, &maps};
  unsetenv("TARN_KODO_RS_HOST");

  auto a = getKodoClient("ak", "sk", env);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->get(), getKodoClient("ak", "sk", env)->get());
  // The secret is part of the cache key: a task with a changed secret gets its own client and not
  // the one made with the old secret.
  EXPECT_NE(a->get(), getKodoClient("ak", "sk2", env)->get());
  auto empty = getKodoClient("ak", "", env);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.status().message().rfind("wrong source information, init error: ", 0), 0u);

  auto m1 = getKodoBucketManager("ak", "sk", "b1", env);
  ASSERT_TRUE(m1.ok());
  EXPECT_EQ(m1->get(), getKodoBucketManager("ak", "sk", "b1", env)->get());
  EXPECT_NE(m1->get(), getKodoBucketManager("ak", "sk", "b2", env)->get());
  // Another rs host is another manager.
  setenv("TARN_KODO_RS_HOST", "http://127.0.0.1:9000", 1);
  // Key, secret and bucket are the same as for m1, so only the changed host can account for a
  // different manager.
  EXPECT_NE(m1->get(), getKodoBucketManager("ak", "sk", "b1", env)->get());
  setenv("TARN_KODO_RS_HOST", "rs.example.com", 1);
  auto bad = getKodoBucketManager("ak", "sk", "b1", env);
  ASSERT_FALSE(bad.ok());
  // Managers for "b1" are already cached under two other hosts, yet the call fails: a bad setting
  // is reported and not hidden by a cached entry.
  EXPECT_EQ(bad.status().message().rfind("TARN_KODO_RS_HOST \"rs.example.com\": ", 0), 0u);
  unsetenv("TARN_KODO_RS_HOST");
}

}  // namespace
}  // namespace tarn::mig_worker
