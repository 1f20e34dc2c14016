// LUM object operations over a scripted transport: the request each one
// builds, every validation (found before sending) and the result records.
#include <gtest/gtest.h>

#include "fake_transport.h"
#include "utils/crypto_util/crypto_util.h"
#include "ziv_sdk/services/lum/client.h"

namespace tarn::ziv::lum {
namespace {

using testing::Answer;
using testing::FakeTransport;

// Runs the client without a network: requests land in t_.sent, answers come from the script set on
// t_, and clock_ stands in for the system clock. The client is handed t_ and clock_ from the
// fixture, so cli_ is declared last and lets go of its reference before they are destroyed.
class LumOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = NewClientWithConfig({"AK", "SK", "127.0.0.1:9000", true}, &t_, clock_);
    ASSERT_TRUE(c.ok());
    cli_ = *c;
  }
  FakeTransport t_;
  FakeClock clock_;
  std::shared_ptr<Client> cli_;
};

std::string Md5B64(const std::string& s) { return crypto_util::Base64Encode(crypto_util::Md5(s)); }

// Refusals are compared by their whole text, and the last check, that the transport saw nothing,
// covers every call in the test at once. A validation moved behind the send would fail there.
TEST_F(LumOpsTest, PutObjectValidationsSendNothing) {
  Body body150 = NewBodyFromString(std::string(150, 'x'));
  struct Case {
    PutObjectArgs args;
    std::string want;
  };
  std::vector<Case> cases(7);
  cases[0].args.ContentLength = 200;
  cases[0].want = "ContentLength 200 is bigger than body size 150";
  cases[1].args.StorageClass = "GLACIER";
  cases[1].want = "invalid storage class value: GLACIER";
  cases[2].args.CannedAcl = "authenticated-read";
  cases[2].want = "invalid canned acl value: authenticated-read";
  // The key counts towards the limit along with the value, so a value of 32768 bytes is over by
  // one.
  cases[3].args.UserMeta = {{"k", std::string(32768, 'v')}};  // 1 + 32768 > 32768
  cases[3].want = "MetadataTooLarge";
  // A length of 100 fits the 150-byte body, so the storage class must still be checked once the
  // length has passed.
  cases[4].args.ContentLength = 100;
  cases[4].args.StorageClass = "bad";
  cases[4].want = "invalid storage class value: bad";
  // Values or names that would split the request on the wire.
  cases[5].args.ContentType = "text/plain\r\nX-Injected: 1";
  cases[5].want = "invalid header field value for \"Content-Type\"";
  cases[6].args.UserMeta = {{"bad key", "v"}};
  cases[6].want = "invalid header field name \"x-ziv-meta-bad key\"";
  for (const auto& c : cases) {
    auto r = PutObject(*cli_, "b", "k", &body150, &c.args);
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().AsClientError(), nullptr);
    EXPECT_EQ(r.error().ToString(), c.want);
  }
  EXPECT_EQ(PutObject(*cli_, "b", "k", nullptr, nullptr).error().ToString(),
            "PutObject body should not be emtpy");
  EXPECT_EQ(UploadPart(*cli_, "b", "k", "u", 1, nullptr, nullptr).error().ToString(),
            "upload part content should not be empty");
  EXPECT_EQ(CompleteMultipartUpload(*cli_, "b", "k", "u", nullptr, nullptr).error().ToString(),
            "upload body info should not be emtpy");
  InitiateMultipartUploadArgs ia;
  ia.CannedAcl = "bad";
  EXPECT_EQ(InitiateMultipartUpload(*cli_, "b", "k", "", &ia).error().ToString(),
            "invalid canned acl value: bad");
  EXPECT_TRUE(t_.sent.empty());
}

TEST_F(LumOpsTest, PutObjectHeadersAndContentLengthCut) {
  t_.SetScript([](const testing::Sent&, int) {
    return Answer(200, "200 OK", "", {{"ETag", "\"abc\""}});
  });
  std::string data(150, 'x');
  // Letters repeat every 26 bytes, so byte 99 is 'a' + 21 = 'v'. With one repeated letter, a cut
  // that took the wrong 100 bytes would go unnoticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  Body body = NewBodyFromString(data);
  PutObjectArgs args;
  args.ContentLength = 100;
  args.ContentType = "text/plain";
  args.CacheControl = "no-cache";
  args.StorageClass = "MAZ_STANDARD_IA";
  args.CannedAcl = "public-read-write";
  // The entry with an empty name is dropped before the size is summed: 1 + 32767 is just within
  // the limit, and the 7 bytes of "skipped" would push it over.
  args.UserMeta = {{"", "skipped"}, {"k", std::string(32767, 'v')}};  // exactly 32768
  auto r = PutObject(*cli_, "b", "dir/k", &body, &args);
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ(*r, "abc");
  const auto& s = t_.sent.at(0);
  EXPECT_EQ(s.method, "PUT");
  EXPECT_EQ(s.uri, "/b/dir/k");
  EXPECT_EQ(s.body, data.substr(0, 100));
  EXPECT_EQ(s.length, 100);
  EXPECT_EQ(s.headers.at("Content-Length"), "100");
  // The digest covers the 100 bytes that are sent, not the 150 given; a store comparing it with
  // what arrived would refuse the other.
  EXPECT_EQ(s.headers.at("Content-Md5"), Md5B64(data.substr(0, 100)));
  EXPECT_EQ(s.headers.at("Content-Type"), "text/plain");
  EXPECT_EQ(s.headers.at("Cache-Control"), "no-cache");
  EXPECT_EQ(s.headers.at("x-ziv-storage-class"), "MAZ_STANDARD_IA");
  EXPECT_EQ(s.headers.at("x-ziv-acl"), "public-read-write");
  EXPECT_EQ(s.headers.at("x-ziv-meta-k").size(), 32767u);
  EXPECT_EQ(s.headers.count("x-ziv-meta-"), 0u);
  EXPECT_EQ(s.headers.count("Expect"), 0u);
  EXPECT_EQ(s.headers.count("Expires"), 0u);

  // A given ContentMD5 replaces the computed digest; no args: no extra headers.
  PutObjectArgs md5;
  md5.ContentMD5 = "given==";
  Body small = NewBodyFromString("abc");
  ASSERT_TRUE(PutObject(*cli_, "b", "k", &small, &md5).ok());
  EXPECT_EQ(t_.sent.at(1).headers.at("Content-Md5"), "given==");
  ASSERT_TRUE(cli_->PutObjectFromString("b", "dir/", "", nullptr).ok());
  // A zero-length body sets the length on the request but adds neither Content-Length nor
  // Content-Md5 to its headers.
  EXPECT_EQ(t_.sent.at(2).length, 0);
  EXPECT_EQ(t_.sent.at(2).headers.count("Content-Length"), 0u);
  EXPECT_EQ(t_.sent.at(2).headers.count("Content-Md5"), 0u);
  EXPECT_EQ(t_.sent.at(2).headers.count("x-ziv-storage-class"), 0u);
}

// The two sizes lie on either side of the limit, 1 << 20 = 1048576: the header appears at the
// limit itself, not one byte above it. No script is set, so the transport's default answer has to
// pass as a success.
TEST_F(LumOpsTest, ExpectHeaderFromOneMebibyteExactly) {
  for (int64_t size : {int64_t{1048575}, int64_t{1048576}}) {
    Body body = NewBodyFromBytes(std::string(static_cast<size_t>(size), 'p'));
    ASSERT_TRUE(UploadPart(*cli_, "b", "k", "up-1", 3, &body, nullptr).ok());
    const auto& s = t_.sent.back();
    EXPECT_EQ(s.query, "partNumber=3&uploadId=up-1");
    if (size == 1048576) {
      EXPECT_EQ(s.headers.at("Expect"), "100-continue");
    } else {
      EXPECT_EQ(s.headers.count("Expect"), 0u);
    }
  }
}

TEST_F(LumOpsTest, MultipartRequestsAndResults) {
  t_.SetScript([](const testing::Sent& s, int) {
    // Initiate and complete are both POST, so the query is tested first; in the other order
    // initiate would get the answer meant for complete. What is left for the last return is the
    // abort.
    if (s.query == "uploads=") {
      return Answer(200, "200 OK", R"({"bucket":"b","key":"k","uploadId":"u-1"})");
    }
    if (s.method == "POST") {
      return Answer(200, "200 OK", R"({"location":"l","bucket":"b","key":"k","eTag":"e-2"})",
                    {{"x-ziv-content-crc32", "123"}});
    }
    return Answer(204, "204 No Content");
  });
  auto init = InitiateMultipartUpload(*cli_, "b", "k", "", nullptr);
  ASSERT_TRUE(init.ok());
  EXPECT_EQ(init->UploadId, "u-1");
  EXPECT_EQ(t_.sent[0].headers.at("Content-Type"), "application/octet-stream");
  EXPECT_EQ(t_.sent[0].method, "POST");

  CompleteMultipartUploadArgs args;
  args.Parts = {{1, "e1"}, {2, "e2"}};
  // User metadata travels as x-ziv-meta- headers, so it must not show up in the JSON body, which
  // holds the parts in the order given.
  args.UserMeta = {{"a", "b"}};
  auto done = cli_->CompleteMultipartUploadFromStruct("b", "k", "u-1", args);
  ASSERT_TRUE(done.ok()) << done.error().ToString();
  EXPECT_EQ(done->ETag, "e-2");
  EXPECT_EQ(done->ContentCrc32, "123");
  EXPECT_EQ(t_.sent[1].body,
            R"({"parts":[{"partNumber":1,"eTag":"e1"},{"partNumber":2,"eTag":"e2"}]})");
  EXPECT_EQ(t_.sent[1].query, "uploadId=u-1");
  EXPECT_EQ(t_.sent[1].headers.at("x-ziv-meta-a"), "b");

  // A 204 with no body counts as success. The fixed indexes into sent hold because each of the
  // three calls sends one request.
  ASSERT_TRUE(AbortMultipartUpload(*cli_, "b", "k", "u-1").ok());
  EXPECT_EQ(t_.sent[2].method, "DELETE");
  EXPECT_EQ(t_.sent[2].query, "uploadId=u-1");
}

TEST_F(LumOpsTest, ReadsMetadataRangesAndAcl) {
  t_.SetScript([](const testing::Sent& s, int) {
    if (s.method == "HEAD" && s.uri == "/b/missing") return Answer(404, "404 Not Found");
    if (s.query == "acl=") {
      return Answer(200, "200 OK",
                    R"({"accessControlList":[{"grantee":[{"id":"u1"},{"id":"*"}],)"
                    R"("permission":["READ"],"condition":{"referer":{"stringLike":["x"]}}}]})");
    }
    // Header names here differ in case, so the lookups must ignore it. The tag is wrapped in two
    // pairs of quotes and has to lose both. Content-Length is 1024 for a 4-byte body, so
    // ContentLength can only have come from the header.
    return Answer(200, "200 OK", s.method == "GET" ? "body" : "",
                  {{"Content-Length", "1024"},
                   {"etag", "\"\"e1\"\""},
                   {"x-ziv-meta-owner-name", "x"},
                   {"X-ZIV-RESTORE", "ongoing"},
                   {"content-language", "en"},
                   {"Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT"}});
  });
  auto meta = GetObjectMeta(*cli_, "b", "k");
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->ContentLength, 1024);
  EXPECT_EQ(meta->ETag, "e1");
  ASSERT_TRUE(meta->UserMeta.has_value());
  // The prefix is cut off and each word capitalised: x-ziv-meta-owner-name is found under
  // Owner-Name.
  EXPECT_EQ(meta->UserMeta->at("Owner-Name"), "x");
  EXPECT_EQ(meta->ZivRestore, "ongoing");
  EXPECT_EQ(meta->LastModified, "Tue, 15 Dec 2026 10:00:00 GMT");

  auto missing = GetObjectMeta(*cli_, "b", "missing");
  ASSERT_NE(missing.error().AsServiceError(), nullptr);
  EXPECT_EQ(missing.error().AsServiceError()->StatusCode, 404);
  EXPECT_EQ(missing.error().AsServiceError()->Code, "NotFound");

  // Both ends are inclusive, so 0 and 1023 ask for 1024 bytes; an empty range leaves the header
  // out.
  auto got = GetObject(*cli_, "b", "k", {}, {0, 1023});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(t_.sent.back().headers.at("Range"), "bytes=0-1023");
  EXPECT_EQ(got->Body->TakeAll(), "body");
  EXPECT_EQ(got->ContentLanguage, "en");
  EXPECT_EQ(got->ZivRestore, "");  // GET does not fill it
  ASSERT_TRUE(GetObject(*cli_, "b", "k", {}, {}).ok());
  EXPECT_EQ(t_.sent.back().headers.count("Range"), 0u);

  auto acl = GetObjectAcl(*cli_, "b", "k");
  ASSERT_TRUE(acl.ok()) << acl.error().ToString();
  ASSERT_EQ(acl->AccessControlList.size(), 1u);
  EXPECT_EQ(acl->AccessControlList[0].Grantee[1].Id, "*");
  EXPECT_EQ(acl->AccessControlList[0].Permission, std::vector<std::string>{"READ"});
  EXPECT_EQ(acl->AccessControlList[0].Condition.Referer.StringLike, std::vector<std::string>{"x"});
}

TEST_F(LumOpsTest, SuccessBodyThatDoesNotDecodeIsAnError) {
  // Three ways to fail on a 200: no JSON at all, a field of the wrong type, and an array where an
  // object is expected. The kind kOther keeps them apart from an error the service reported.
  for (std::string body : {"not json", R"({"uploadId":5})", "[]"}) {
    t_.SetScript([body](const testing::Sent&, int) { return Answer(200, "200 OK", body); });
    auto r = InitiateMultipartUpload(*cli_, "b", "k", "text/plain", nullptr);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().kind(), ZivError::Kind::kOther) << body;
  }
}

// Keys come both or not at all: one alone is refused, and none gives an anonymous client.
TEST(LumClientTest, CredentialChecks) {
  struct Case {
    std::string ak, sk, want;
  } cases[] = {
      {"", "sk", "accessKeyId should not be empty"},
      {"ak", "", "secretKey should not be empty"},
      {"", "", ""},
      {"ak", "sk", ""},
  };
  FakeTransport t;
  for (const auto& c : cases) {
    auto r = NewClientWithConfig({c.ak, c.sk, "", false}, &t);
    EXPECT_EQ(r.ok() ? "" : r.status().message(), c.want);
    if (r.ok()) {
      const auto& cfg = (*r)->GetZivClientConfig();
      // Only pairs that are both empty or both set get this far, so ak alone tells which it is.
      EXPECT_EQ(cfg.Credentials == nullptr, c.ak.empty());
      EXPECT_EQ(cfg.Endpoint, DEFAULT_LUM_ENDPOINT);
      EXPECT_EQ(cfg.Region, "bj");
      EXPECT_EQ(cfg.ConnectionTimeoutInMillis, 1200000);
    }
  }
  EXPECT_NE(DEFAULT_USER_AGENT().find("/0.9.21/"), std::string::npos);
  EXPECT_EQ(DEFAULT_USER_AGENT().substr(DEFAULT_USER_AGENT().size() - 12), "/linux/amd64");
}

}  // namespace
}  // namespace tarn::ziv::lum
