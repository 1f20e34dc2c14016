// The source emulators' signature verifiers: the stores' published vectors
// are accepted, and requests tampered with after signing are refused with
// the store's error code.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "emulator_common/ks3_verify.h"
#include "emulator_common/s3_sigv4_verify.h"

namespace tools_common {
namespace {

constexpr int64_t k20130524 = 1369353600;  // 2013-05-24T00:00:00Z
constexpr int64_t k20261215 = 1797331000;  // 2026-12-15T10:36:40Z
const char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The published S3 example: GET /test.txt with a range, as signed by AWS.
SignedRequest S3Example() {
  SignedRequest r;
  r.method = "GET";
  r.target = "/test.txt";
  r.headers = {
      {"Host", "examplebucket.s3.amazonaws.com"},
      {"Range", "bytes=0-9"},
      {"x-amz-content-sha256", kEmptySha256},
      {"x-amz-date", "20130524T000000Z"},
      {"Authorization",
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
       "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
       "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
  };
  return r;
}

S3VerifyConfig S3Config() {
  S3VerifyConfig c;
  c.credentials = {{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"}};
  return c;
}

void SetHeader(SignedRequest* r, const std::string& name, const std::string& value) {
  for (auto& [k, v] : r->headers) {
    if (AsciiLower(k) == AsciiLower(name)) {
      v = value;
      return;
    }
  }
  r->headers.emplace_back(name, value);
}

TEST(S3SigV4VerifyTest, PublishedVectors) {
  // The S3 example: canonical request hash, then the whole check.
  const SignedRequest example = S3Example();
  std::string canonical, error;
  ASSERT_TRUE(S3CanonicalRequest(example, {"host", "range", "x-amz-content-sha256", "x-amz-date"},
                                 kEmptySha256, &canonical, &error))
      << error;
  EXPECT_EQ(HexEncode(Sha256(canonical)),
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  const VerifyOutcome ok = VerifyS3SigV4(example, S3Config(), k20130524);
  EXPECT_TRUE(ok.ok) << ok.code << ": " << ok.message;
  EXPECT_EQ(ok.accessKey, "AKIAIOSFODNN7EXAMPLE");

  // get-vanilla of the generic suite (service "service", no payload header).
  SignedRequest vanilla;
  vanilla.method = "GET";
  vanilla.target = "/";
  vanilla.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
  ASSERT_TRUE(S3CanonicalRequest(vanilla, {"host", "x-amz-date"}, kEmptySha256, &canonical, &error));
  EXPECT_EQ(S3Signature("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830", "us-east-1", "service",
                        S3StringToSign("20150830T123600Z",
                                       "20150830/us-east-1/service/aws4_request", canonical)),
            "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(S3SigV4VerifyTest, TamperedRequestsAreRefused) {
  const std::vector<std::string> allSigned = {"host", "range", "x-amz-content-sha256", "x-amz-date"};
  // Re-signs a request with the example's key (for cases that must be
  // refused for what they sign, not for a broken signature).
  auto resign = [](SignedRequest r, const std::vector<std::string>& names) {
    SetHeader(&r, "Authorization",
              S3AuthorizationFor(r, names, "AKIAIOSFODNN7EXAMPLE",
                                 "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1"));
    return r;
  };
  struct Case {
    const char* what;
    std::function<void(SignedRequest*, S3VerifyConfig*, int64_t*)> change;
    int status;
    const char* code;  // nullptr: accepted
  };
  const Case cases[] = {
      {"14 minutes late is still on time", [](auto*, auto*, int64_t* now) { *now += 14 * 60; }, 200,
       nullptr},
      {"re-signed with the same headers", [&](SignedRequest* r, auto*, auto*) { *r = resign(*r, allSigned); },
       200, nullptr},
      {"wrong secret", [](auto*, S3VerifyConfig* c, auto*) { c->credentials.begin()->second = "x"; },
       403, "SignatureDoesNotMatch"},
      {"unknown access key", [](auto*, S3VerifyConfig* c, auto*) { c->credentials = {{"OTHER", "x"}}; },
       403, "InvalidAccessKeyId"},
      {"16 minutes late", [](auto*, auto*, int64_t* now) { *now += 16 * 60; }, 403, "RequestTimeTooSkewed"},
      {"16 minutes early", [](auto*, auto*, int64_t* now) { *now -= 16 * 60; }, 403,
       "RequestTimeTooSkewed"},
      {"not signed", [](SignedRequest* r, auto*, auto*) { r->headers.pop_back(); }, 403, "AccessDenied"},
      {"another scheme",
       [](SignedRequest* r, auto*, auto*) { SetHeader(r, "Authorization", "AWS AKIAIOSFODNN7EXAMPLE:x"); },
       403, "AccessDenied"},
      {"unsigned x-amz header", [](SignedRequest* r, auto*, auto*) { SetHeader(r, "x-amz-meta-a", "1"); },
       403, "AccessDenied"},
      {"host left unsigned",
       [&](SignedRequest* r, auto*, auto*) {
         *r = resign(*r, {"range", "x-amz-content-sha256", "x-amz-date"});
       },
       403, "AccessDenied"},
      {"scope date other than x-amz-date's",
       [&](SignedRequest* r, auto*, auto*) {
         SetHeader(r, "x-amz-date", "20130524T000000Z");
         SignedRequest signedLater = *r;
         SetHeader(&signedLater, "x-amz-date", "20130525T000000Z");
         signedLater = resign(signedLater, allSigned);
         SetHeader(r, "Authorization", *FirstHeader(signedLater, "Authorization"));
       },
       403, "AccessDenied"},
      {"scope region other than the store's",
       [](auto*, S3VerifyConfig* c, auto*) { c->region = "eu-west-1"; }, 403, "AccessDenied"},
      {"path changed", [](SignedRequest* r, auto*, auto*) { r->target = "/test2.txt"; }, 403,
       "SignatureDoesNotMatch"},
      {"path sent in another encoding", [](SignedRequest* r, auto*, auto*) { r->target = "/test%2Etxt"; },
       403, "SignatureDoesNotMatch"},
      {"query parameter added", [](SignedRequest* r, auto*, auto*) { r->target = "/test.txt?acl"; }, 403,
       "SignatureDoesNotMatch"},
      {"signed header changed", [](SignedRequest* r, auto*, auto*) { SetHeader(r, "Range", "bytes=0-10"); },
       403, "SignatureDoesNotMatch"},
      {"payload hash header changed",
       [](SignedRequest* r, auto*, auto*) { SetHeader(r, "x-amz-content-sha256", "UNSIGNED-PAYLOAD"); },
       403, "SignatureDoesNotMatch"},
      {"body other than its hash", [](SignedRequest* r, auto*, auto*) { r->body = "x"; }, 400,
       "XAmzContentSHA256Mismatch"},
      {"malformed query escape", [](SignedRequest* r, auto*, auto*) { r->target = "/test.txt?a=%zz"; }, 400,
       "InvalidURI"},
  };
  for (const Case& c : cases) {
    SignedRequest r = S3Example();
    S3VerifyConfig config = S3Config();
    int64_t now = k20130524;
    c.change(&r, &config, &now);
    const VerifyOutcome o = VerifyS3SigV4(r, config, now);
    if (c.code == nullptr) {
      EXPECT_TRUE(o.ok) << c.what << ": " << o.code << " " << o.message;
      continue;
    }
    EXPECT_FALSE(o.ok) << c.what;
    EXPECT_EQ(o.status, c.status) << c.what;
    EXPECT_EQ(o.code, c.code) << c.what << ": " << o.message;
    EXPECT_EQ(o.message.find("wJalr"), std::string::npos) << c.what;
  }
}

TEST(S3SigV4VerifyTest, CanonicalPathAndQuery) {
  struct PathCase {
    const char* raw;
    bool accepted;
  } paths[] = {
      {"/b/a%20b/c%2Bd%3F%23%25", true},
      {"/b/a//b/./../c", true},             // not normalised
      {"/b/%C3%A9t%C3%A9", true},           // UTF-8 bytes, each escaped
      {"/b/a b", false},                    // a raw blank
      {"/b/a+b", false},                    // '+' must be %2B
      {"/b/a%2bb", false},                  // lower-case hex
      {"/b/a%2Fb", false},                  // '/' is kept, not escaped
      {"/b/%7E", false},                    // unreserved bytes are not escaped
      {"/b/a%2", false},
      {"b/a", false},
  };
  for (const auto& p : paths) {
    const auto uri = S3CanonicalUri(p.raw);
    EXPECT_EQ(uri.has_value(), p.accepted) << p.raw;
    if (uri) {
      EXPECT_EQ(*uri, p.raw);
    }
  }
  struct QueryCase {
    const char* raw;
    std::optional<std::string> canonical;
  } queries[] = {
      {"acl", "acl="},
      {"acl=", "acl="},
      {"x-id=GetObject&acl=", "acl=&x-id=GetObject"},
      {"b=2&a=1&a=0", "a=0&a=1&b=2"},
      {"k=a/b%2fc", "k=a%2Fb%2Fc"},
      {"k=%7e+x", "k=~%2Bx"},
      {"a&&b", "a=&b="},
      {"", ""},
      {"k=%z1", std::nullopt},
  };
  for (const auto& q : queries) EXPECT_EQ(S3CanonicalQuery(q.raw), q.canonical) << q.raw;
}

// The KS3 vector: HEAD /dir/a%20b.txt of bucket bkt, signed with "SK".
SignedRequest Ks3Example() {
  SignedRequest r;
  r.method = "HEAD";
  r.target = "/dir/a%20b.txt";
  r.headers = {
      {"Host", "bkt.ks3-cn-beijing.ksyuncs.com"},
      {"Date", "Tue, 15 Dec 2026 10:36:40 GMT"},
      {"Authorization", "KSS AK:rA82xAkT/KCILUkSoznu6unnU9I="},
  };
  return r;
}

TEST(Ks3VerifyTest, PublishedVectorAndResource) {
  Ks3VerifyConfig config;
  config.credentials = {{"AK", "SK"}};
  const SignedRequest r = Ks3Example();
  EXPECT_EQ(Ks3CanonicalResource("bkt", r.target), "/bkt/dir/a%20b.txt");
  const VerifyOutcome o = VerifyKs3(r, "bkt", config, k20261215);
  EXPECT_TRUE(o.ok) << o.code << ": " << o.message;

  struct ResourceCase {
    const char* bucket;
    const char* target;
    const char* resource;
  } resources[] = {
      {"bkt", "/a%21(b)?acl=&x-id=1", "/bkt/a%21(b)?acl"},  // path as sent; unsigned parameters left out
      {"bkt", "/k?versionId=3&acl", "/bkt/k?acl&versionId=3"},
      {"bkt", "/k?response-content-type=text%2Fplain", "/bkt/k?response-content-type=text/plain"},
      {"bkt", "//a", "/bkt//a"},
      {"bkt", "/", "/bkt/"},
      {"", "/", "/"},
  };
  for (const auto& c : resources) {
    EXPECT_EQ(Ks3CanonicalResource(c.bucket, c.target), c.resource) << c.target;
  }
}

TEST(Ks3VerifyTest, TamperedRequestsAreRefused) {
  auto resign = [](SignedRequest r, const std::string& secret) {
    SetHeader(&r, "Authorization",
              "KSS AK:" + Ks3Signature(secret, Ks3StringToSign(r, *Ks3CanonicalResource("bkt", r.target))));
    return r;
  };
  struct Case {
    const char* what;
    std::function<void(SignedRequest*, int64_t*)> change;
    const char* code;  // nullptr: accepted
  };
  const Case cases[] = {
      {"an unsigned query parameter", [](SignedRequest* r, auto*) { r->target += "?x-id=1"; }, nullptr},
      {"signed with x-kss headers",
       [&](SignedRequest* r, auto*) {
         SetHeader(r, "X-Kss-Meta-B", "2");
         SetHeader(r, "x-kss-acl", "private");
         *r = resign(*r, "SK");
       },
       nullptr},
      {"14 minutes early", [](auto*, int64_t* now) { *now -= 14 * 60; }, nullptr},
      {"wrong secret", [&](SignedRequest* r, auto*) { *r = resign(*r, "other"); }, "SignatureDoesNotMatch"},
      {"unknown access key",
       [](SignedRequest* r, auto*) { SetHeader(r, "Authorization", "KSS NOPE:rA82xAkT/KCILUkSoznu6unnU9I="); },
       "InvalidAccessKeyId"},
      {"16 minutes late", [](auto*, int64_t* now) { *now += 16 * 60; }, "RequestTimeTooSkewed"},
      {"no Date", [](SignedRequest* r, auto*) { r->headers.erase(r->headers.begin() + 1); }, "AccessDenied"},
      {"malformed Date", [](SignedRequest* r, auto*) { SetHeader(r, "Date", "20261215T103640Z"); },
       "AccessDenied"},
      {"not signed", [](SignedRequest* r, auto*) { r->headers.pop_back(); }, "AccessDenied"},
      {"malformed Authorization", [](SignedRequest* r, auto*) { SetHeader(r, "Authorization", "KSS AK"); },
       "AccessDenied"},
      {"path changed", [](SignedRequest* r, auto*) { r->target = "/dir/a+b.txt"; }, "SignatureDoesNotMatch"},
      {"signed sub-resource added", [](SignedRequest* r, auto*) { r->target += "?acl"; },
       "SignatureDoesNotMatch"},
      {"x-kss header added", [](SignedRequest* r, auto*) { SetHeader(r, "x-kss-meta-a", "1"); },
       "SignatureDoesNotMatch"},
      {"method changed", [](SignedRequest* r, auto*) { r->method = "GET"; }, "SignatureDoesNotMatch"},
  };
  Ks3VerifyConfig config;
  config.credentials = {{"AK", "SK"}};
  for (const Case& c : cases) {
    SignedRequest r = Ks3Example();
    int64_t now = k20261215;
    c.change(&r, &now);
    const VerifyOutcome o = VerifyKs3(r, "bkt", config, now);
    if (c.code == nullptr) {
      EXPECT_TRUE(o.ok) << c.what << ": " << o.code << " " << o.message;
      continue;
    }
    EXPECT_FALSE(o.ok) << c.what;
    EXPECT_EQ(o.status, 403) << c.what;
    EXPECT_EQ(o.code, c.code) << c.what << ": " << o.message;
  }
}

}  // namespace
}  // namespace tools_common
