// The OSS and COS sources' rules that need no store: storage classes and
// restores, access control documents, the OSS endpoint's region (which
// decides the signature version), bucket names, and the addressing of both.
#include <gtest/gtest.h>

#include "mig_worker/sources/cos_data_source.h"
#include "mig_worker/sources/oss_data_source.h"
#include "mig_worker/sources/s3_data_source.h"
#include "utils/http_date.h"

namespace tarn::mig_worker {
namespace {

// Builds the restore header of an object whose restore is finished, with its copy readable until
// expiry (Unix seconds). The HTTP date carries whole seconds, so the cases can sit exactly on the
// edge: now + 3600 is still restored, now and now - 1 are over.
std::string Restored(int64_t expiry) {
  return "ongoing-request=\"false\", expiry-date=\"" + FormatRFC1123(expiry) + "\"";
}

// Begins with a space because it is appended straight after the class name. It is a std::string so
// that a literal on its left can be joined with +.
const std::string kThaw = " not allow download, it must be retrieved after thawing";

struct ClassCase {
  std::string cls;
  std::string restore;
  std::string want;  // the target class, or the error text
  // Picks which side of the Result want is compared with: the value when true, the status message
  // when false.
  bool ok;
};

// Runs one table of cases through either store's mapping function, passed as a pointer because
// both share a signature. It returns void, as ASSERT_* needs; a failed ASSERT leaves this helper
// and skips the table's remaining cases.
void CheckClasses(Result<std::string> (*table)(const std::string&, const std::string&,
                                               const Clock&),
                  const std::vector<ClassCase>& cases, const Clock& clock) {
  for (const ClassCase& c : cases) {
    Result<std::string> got = table(c.cls, c.restore, clock);
    // Has to stop the run on a mismatch: the next line dereferences got whenever c.ok is set,
    // which is valid just for a successful result.
    ASSERT_EQ(got.ok(), c.ok) << "[" << c.cls << "] " << c.restore;
    EXPECT_EQ(c.ok ? *got : got.status().message(), c.want) << "[" << c.cls << "]";
  }
}

// Archive is accepted while its restored copy is still there, and becomes COLD. An expiry equal to
// the clock's now already counts as expired, so the bound is strict. The two colder classes are
// refused as unsupported even with a current restore, so for them the restore header makes no
// difference.
TEST(OssRulesTest, StorageClassTable) {
  FakeClock clock;
  // The expiry dates are derived from the same fake clock that is handed to the table function;
  // with the system clock the case at exactly now could not be held steady.
  const int64_t now = clock.NowUnix();
  CheckClasses(
      ossStorageClass,
      {
          {"Standard", "", "STANDARD", true},
          {"IA", "", "STANDARD_IA", true},
          {"Archive", Restored(now + 3600), "COLD", true},
          // The thaw text names the class in capitals.
          {"Archive", "", "source storage class: ARCHIVE" + kThaw, false},
          {"Archive", "ongoing-request=\"true\"", "source storage class: ARCHIVE" + kThaw, false},
          {"Archive", Restored(now), "source storage class: ARCHIVE" + kThaw, false},
          // Compared exactly; an absent header is no class.
          {"", "", "source storage class:  not support", false},
          {"STANDARD", "", "source storage class: STANDARD not support", false},
          {"ColdArchive", Restored(now + 3600), "source storage class: ColdArchive not support",
           false},
          {"DeepColdArchive", "", "source storage class: DeepColdArchive not support", false},
      },
      clock);
}

// Differs from the OSS table in two ways that are easy to mix up: an empty class means STANDARD
// here but is an error there, and DEEP_ARCHIVE can be migrated once restored, landing in ARCHIVE
// while ARCHIVE lands in COLD. Names are again matched exactly, so the OSS spelling "Standard" is
// refused.
TEST(CosRulesTest, StorageClassTable) {
  FakeClock clock;
  const int64_t now = clock.NowUnix();
  CheckClasses(
      cosStorageClass,
      {
          {"", "", "STANDARD", true},
          {"STANDARD", "", "STANDARD", true},
          {"MAZ_STANDARD", "", "STANDARD", true},
          {"STANDARD_IA", "", "STANDARD_IA", true},
          {"MAZ_STANDARD_IA", "", "STANDARD_IA", true},
          {"ARCHIVE", Restored(now + 60), "COLD", true},
          {"DEEP_ARCHIVE", Restored(now + 60), "ARCHIVE", true},
          {"ARCHIVE", "", "source storage class: ARCHIVE" + kThaw, false},
          {"DEEP_ARCHIVE", Restored(now - 1), "source storage class: DEEP_ARCHIVE" + kThaw, false},
          {"INTELLIGENT_TIERING", "", "source storage class: INTELLIGENT_TIERING not support",
           false},
          {"Standard", "", "source storage class: Standard not support", false},
      },
      clock);
}

// Covers two steps in a row: parseOssObjectAcl takes the grant's text out of the document, then
// ossCannedAcl maps it to the target's ACL. Unrecognised text ends up private, so a wrong guess
// hides an object instead of exposing it.
TEST(OssRulesTest, ObjectAclDocuments) {
  // Wraps a grant in a complete policy document. An empty argument gives a list without any Grant
  // element, which must still parse and then map to private.
  auto doc = [](const std::string& grant) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><AccessControlPolicy><Owner><ID>0022012</ID>"
           "<DisplayName>0022012</DisplayName></Owner><AccessControlList>" +
           grant + "</AccessControlList></AccessControlPolicy>";
  };
  // public-read-write is narrowed to public-read: write access for everyone is not carried to the
  // target. The match is case-sensitive, so PUBLIC-READ counts as unknown.
  const std::pair<std::string, std::string> cases[] = {
      {doc("<Grant>public-read</Grant>"), "public-read"},
      {doc("<Grant>public-read-write</Grant>"), "public-read"},
      {doc("<Grant>private</Grant>"), "private"},
      // The object follows its bucket's ACL, which is not looked at: private.
      {doc("<Grant>default</Grant>"), "private"},
      {doc("<Grant>PUBLIC-READ</Grant>"), "private"},
      {doc(""), "private"},
  };
  for (const auto& [xml, want] : cases) {
    Result<std::string> grant = parseOssObjectAcl(xml);
    ASSERT_TRUE(grant.ok()) << xml << ": " << grant.status().message();
    EXPECT_EQ(ossCannedAcl(*grant), want) << xml;
  }
  // Answers that are not a policy must be errors and not fall through to private. The second
  // string is the start of the expected message; for plain text the remainder is left open, since
  // it is the XML parser's own wording.
  const std::pair<std::string, std::string> bad[] = {
      {"<Error><Code>AccessDenied</Code><Message>no</Message></Error>",
       "reading the object acl: an error document (code AccessDenied)"},
      {"<html><body>public-read</body></html>",
       "reading the object acl: unexpected document <html>"},
      {"public-read", "reading the object acl: "},
  };
  for (const auto& [xml, want] : bad) {
    Result<std::string> grant = parseOssObjectAcl(xml);
    ASSERT_FALSE(grant.ok()) << xml;
    // rfind with position 0 can match at the very start alone, so this is a starts-with test.
    EXPECT_EQ(grant.status().message().rfind(want, 0), 0u) << grant.status().message();
  }
}

// An object is public when some grant gives READ to the COS all-users group. The position in the
// list does not matter: WRITE followed by READ is found too. FULL_CONTROL for that group does not
// count as READ and stays private.
TEST(CosRulesTest, OnlyTheAllUsersGroupWithReadMakesAnObjectPublic) {
  const std::string owner =
      "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:type=\"CanonicalUser\"><ID>qcs::cam::uin/100000000001:uin/100000000001</ID>"
      "<DisplayName>qcs::cam::uin/100000000001:uin/100000000001</DisplayName></Grantee>"
      "<Permission>FULL_CONTROL</Permission></Grant>";
  // Builds a grant to a group named by its URI. The cases vary URI and permission separately, so
  // each is shown to matter by itself.
  auto group = [](const std::string& uri, const std::string& perm) {
    return "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xsi:type=\"Group\"><URI>" +
           uri + "</URI></Grantee><Permission>" + perm + "</Permission></Grant>";
  };
  const std::string all(kCosAllUsersURI);
  const std::pair<std::string, std::string> cases[] = {
      {owner, "private"},
      {owner + group(all, "READ"), "public-read"},
      {group(all, "WRITE") + group(all, "READ"), "public-read"},
      {group(all, "FULL_CONTROL"), "private"},
      {group("http://cam.qcloud.com/groups/global/AuthenticatedUsers", "READ"), "private"},
      {group(std::string(kS3AllUsersURI), "READ"), "private"},
      // A grantee without ID and name is not everyone: a grantee the parser
      // could not read looks the same.
      {"<Grant><Grantee><Unknown>x</Unknown></Grantee><Permission>READ</Permission></Grant>",
       "private"},
  };
  for (const auto& [grants, want] : cases) {
    const std::string xml =
        "<AccessControlPolicy><Owner><ID>o</ID><DisplayName>o</DisplayName>"
        "</Owner><AccessControlList>" +
        grants + "</AccessControlList></AccessControlPolicy>";
    Result<sources::AccessControlPolicy> acl = sources::ParseAccessControlPolicy(xml);
    ASSERT_TRUE(acl.ok()) << acl.status().message();
    // The group's URI is an argument, so a document is judged by the rules of the store it came
    // from: the S3 all-users URI in a COS policy names no known group and gives private.
    EXPECT_EQ(cannedAclOf(*acl, kCosAllUsersURI), want) << grants;
  }
}

// The region is what follows "oss-" in a host label, in lower case and without a trailing
// "-internal": oss-cn-shanghai-internal gives cn-shanghai. A bucket label in front, a port or
// another domain does not disturb this. Acceleration hosts, names with nothing left after the
// prefix, and schemes such as ftp give an empty region.
TEST(OssRulesTest, EndpointRegionDecidesTheSignatureVersion) {
  // A region means version 4 in that region; none means version 1.
  const std::pair<std::string, std::string> cases[] = {
      {"oss-cn-hangzhou.aliyuncs.com", "cn-hangzhou"},
      {"https://oss-cn-hangzhou.aliyuncs.com", "cn-hangzhou"},
      {"http://oss-cn-shanghai-internal.aliyuncs.com", "cn-shanghai"},
      {"oss-ap-southeast-1.aliyuncs.com:443", "ap-southeast-1"},
      {"OSS-US-WEST-1.ALIYUNCS.COM", "us-west-1"},
      {"oss-rg-china-mainland.aliyuncs.com", "rg-china-mainland"},
      {"http://oss-ap-east-1.localhost:9000", "ap-east-1"},
      {"bucket.oss-eu-central-1.aliyuncs.com", "eu-central-1"},
      {"oss-accelerate.aliyuncs.com", ""},
      {"oss-accelerate-overseas.aliyuncs.com", ""},
      {"oss-.aliyuncs.com", ""},
      {"oss-internal.aliyuncs.com", ""},
      {"static.example.com", ""},
      {"http://localhost:9000", ""},
      {"http://127.0.0.1:9000", ""},
      {"http://[::1]:9000", ""},
      {"", ""},
      {"ftp://oss-cn-hangzhou.aliyuncs.com", ""},
  };
  for (const auto& [endpoint, region] : cases) {
    EXPECT_EQ(ossEndpointToRegion(endpoint), region) << endpoint;
  }
}

TEST(OssRulesTest, BucketNamesAndClientCache) {
  // Holds the upper length bound: 63 characters pass here and 64 fail below, just as "abc" passes
  // and "ab" fails.
  const std::vector<std::string> good = {"abc", "my-bucket-01", "0ab", std::string(63, 'a')};
  for (const std::string& name : good) EXPECT_TRUE(isValidOssBucketName(name)) << name;
  const std::vector<std::string> bad = {"",          "ab",    "-abc", "abc-",
                                        "My-Bucket", "a.b.c", "a_b",  std::string(64, 'a')};
  for (const std::string& name : bad) EXPECT_FALSE(isValidOssBucketName(name)) << name;

  net::Client http;
  FakeClock clock;
  // The cache lives here and not in the getOssBucket calls, which reach it through env. env stores
  // plain pointers, so these locals are declared before it and outlive it.
  ClientMaps clients;
  log::Logger logger;
  SourceEnv env{&logger, &clock, &http, &clients};
  const std::string ep = "oss-cn-hangzhou.aliyuncs.com";
  auto a = getOssBucket("ak", "sk", ep, "bucket-a", env);
  auto b = getOssBucket("ak", "sk", ep, "bucket-b", env);
  auto a2 = getOssBucket("ak", "sk", ep, "bucket-a", env);
  ASSERT_TRUE(a.ok() && b.ok() && a2.ok());
  EXPECT_EQ(a->get(), a2->get());
  EXPECT_EQ((*a)->client, (*b)->client);  // one client per (ak, sk, endpoint)
  // Client and buckets share one count: one client for the common key and endpoint, plus bucket-a
  // and bucket-b, makes 3. The repeated request for bucket-a adds nothing.
  EXPECT_EQ(clients.Size(), 3u);

  auto refused = getOssBucket("ak", "sk", ep, "Bad_Bucket", env);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(),
            "wrong source information, init error: bucket name \"Bad_Bucket\" is invalid");
  // An unusable endpoint is reported under the same prefix as a bad bucket name, while the COS
  // case below has a prefix of its own. Its port 99999 is above 65535, the highest a port can be.
  auto badEndpoint = getOssBucket("ak", "sk", "ftp://host", "bucket-a", env);
  ASSERT_FALSE(badEndpoint.ok());
  EXPECT_EQ(badEndpoint.status().message().rfind("wrong source information, init error: ", 0), 0u);
  auto badCos = getCosClient("ak", "sk", "http://bkt.cos.x:99999", env);
  ASSERT_FALSE(badCos.ok());
  EXPECT_EQ(badCos.status().message().rfind("parse source endpoint error: ", 0), 0u);
}

// Checks how host and path are formed from endpoint, bucket and key. Keys are opaque: "./", "../"
// and "//" stay as they are, since resolving them would name another object. Other characters are
// percent-encoded by UTF-8 byte, so + becomes %2B and each of the three Chinese characters becomes
// three escapes.
TEST(OssCosClientTest, Addressing) {
  struct Case {
    const sources::S3Dialect* dialect;
    std::string endpoint, bucket, key;
    // signedBucket is the bucket the request carries apart from its path. It is set when the
    // client put the bucket into the host; with an IP endpoint the path already starts with /bkt,
    // and it is empty.
    std::string host, path, signedBucket;
  };
  const auto& oss = sources::S3DialectOss();
  const auto& cos = sources::S3DialectCos();
  const Case cases[] = {
      {&oss, "oss-cn-hangzhou.aliyuncs.com", "bkt", "dir/a b.txt",
       "bkt.oss-cn-hangzhou.aliyuncs.com", "/dir/a%20b.txt", "bkt"},
      // A named endpoint keeps virtual host even with a port; an IP cannot.
      {&oss, "http://localhost:9000", "bkt", "x", "bkt.localhost:9000", "/x", "bkt"},
      {&oss, "http://oss.emu.test:8080", "bkt", "x", "bkt.oss.emu.test:8080", "/x", "bkt"},
      {&oss, "http://127.0.0.1:9000", "bkt", "x", "127.0.0.1:9000", "/bkt/x", ""},
      {&oss, "oss-cn-hangzhou.aliyuncs.com", "bkt", "d/./e/../f//g+h%i?j#k*(l)",
       "bkt.oss-cn-hangzhou.aliyuncs.com", "/d/./e/../f//g%2Bh%25i%3Fj%23k%2A%28l%29", "bkt"},
      // COS: the endpoint's host is the bucket's address, used as it is.
      {&cos, "https://examplebucket-1250000000.cos.ap-beijing.myqcloud.com", "ignored",
       "exampleobject(腾讯云)", "examplebucket-1250000000.cos.ap-beijing.myqcloud.com",
       "/exampleobject%28%E8%85%BE%E8%AE%AF%E4%BA%91%29", ""},
      {&cos, "http://bkt-1250000000.cos.localhost:9000", "", "a b/c",
       "bkt-1250000000.cos.localhost:9000", "/a%20b/c", ""},
  };
  net::Client http;
  FakeClock clock;
  for (const Case& c : cases) {
    Result<sources::Endpoint> ep = sources::ParseEndpoint(c.endpoint);
    ASSERT_TRUE(ep.ok()) << c.endpoint;
    // The COS cases get the OSS signer as well: the checks below look at host, path and bucket,
    // not at a signature.
    sources::S3Client client(*c.dialect, *ep, sources::NewOssV1Signer({"ak", "sk"}), http, clock);
    sources::SignRequest req = client.NewRequest("GET", c.bucket, c.key);
    EXPECT_EQ(req.host, c.host) << c.endpoint << " " << c.key;
    EXPECT_EQ(req.path, c.path) << c.endpoint << " " << c.key;
    EXPECT_EQ(req.bucket, c.signedBucket) << c.endpoint << " " << c.key;
  }
}

// completeTaskInfo rewrites a region endpoint into the bucket's address by putting the bucket in
// front of the "cos" label. It has to leave a finished address alone, or a second pass would give
// b-1.b-1.cos. An endpoint without a scheme stays without one in the task, and the client's URL
// then uses https.
TEST(CosRulesTest, TheBucketAddressComesFromTheRegionEndpoint) {
  struct Case {
    std::string endpoint, bucket, want, url;
  };
  const Case cases[] = {
      {"https://cos.ap-beijing.myqcloud.com", "examplebucket-1250000000",
       "https://examplebucket-1250000000.cos.ap-beijing.myqcloud.com",
       "https://examplebucket-1250000000.cos.ap-beijing.myqcloud.com/k"},
      {"cos.ap-guangzhou.myqcloud.com", "b-1", "b-1.cos.ap-guangzhou.myqcloud.com",
       "https://b-1.cos.ap-guangzhou.myqcloud.com/k"},
      // Already the bucket's address, or no "cos" to put it in front of.
      {"https://b-1.cos.ap-beijing.myqcloud.com", "b-1", "https://b-1.cos.ap-beijing.myqcloud.com",
       "https://b-1.cos.ap-beijing.myqcloud.com/k"},
      {"http://127.0.0.1:9000", "b-1", "http://127.0.0.1:9000", "http://127.0.0.1:9000/k"},
  };
  net::Client http;
  FakeClock clock;
  for (const Case& c : cases) {
    // A fresh task for each case, because completeTaskInfo changes SrcEndpoint in place.
    common::TaskInfo task;
    task.SrcType = common::kSrcTypeCOS;
    task.SrcEndpoint = c.endpoint;
    task.SrcBucketName = c.bucket;
    ASSERT_TRUE(completeTaskInfo(task).ok());
    EXPECT_EQ(task.SrcEndpoint, c.want);
    // The client sends to that host as it is.
    Result<sources::Endpoint> ep = sources::ParseEndpoint(task.SrcEndpoint);
    ASSERT_TRUE(ep.ok());
    sources::S3Client client(sources::S3DialectCos(), *ep,
                             sources::NewCosSigner({"ak", "sk"}, kCosKeyTimeSeconds), http, clock);
    // The bucket is passed again here although the host already contains it; the expected URL
    // shows that the COS dialect does not add it a second time.
    EXPECT_EQ(client.NewRequest("HEAD", c.bucket, "k").URL(), c.url);
  }
}

TEST(OssCosRulesTest, ContentLengthIsADecimalNumber) {
  // The pair type is spelled out on the first element because the loop deduces the list's element
  // type from it; the second braces alone would give no type.
  for (const auto& [text, want] :
       {std::pair<std::string, int64_t>{"0", 0}, {"123456789012", 123456789012}}) {
    Result<int64_t> n = sources::ParseContentLength(text);
    ASSERT_TRUE(n.ok()) << text;
    EXPECT_EQ(*n, want);
  }
  // Signs, spaces, hex and an empty text are refused, where a lenient number parser might take a
  // prefix. The last value has 20 digits and is beyond the int64 maximum of 9223372036854775807,
  // so it must fail and not wrap.
  for (const char* bad : {"", "abc", "-1", "+5", "1 2", "0x10", "99999999999999999999"}) {
    Result<int64_t> n = sources::ParseContentLength(bad);
    ASSERT_FALSE(n.ok()) << bad;
    EXPECT_EQ(n.status().message(), Sprintf("Content-Length %q is not a decimal number", bad));
  }
}

}  // namespace
}  // namespace tarn::mig_worker
