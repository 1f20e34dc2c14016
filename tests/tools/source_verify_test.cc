// The source emulators' signature verifiers: the stores' published vectors
// are accepted, and requests tampered with after signing are refused with
// the store's error code.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "emulator_common/cos_verify.h"
#include "emulator_common/ks3_verify.h"
#include "emulator_common/obs_verify.h"
#include "emulator_common/oss_verify.h"
#include "emulator_common/s3_sigv4_verify.h"
#include "emulator_common/tos_verify.h"
#include "verify_test_util.h"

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
  ExpectTamperedOutcomes(
      cases,
      [](const Case& c) {
        SignedRequest r = S3Example();
        S3VerifyConfig config = S3Config();
        int64_t now = k20130524;
        c.change(&r, &config, &now);
        return VerifyS3SigV4(r, config, now);
      },
      [](const Case& c) { return c.status; }, "wJalr");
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
  ExpectTamperedOutcomes(
      cases,
      [&](const Case& c) {
        SignedRequest r = Ks3Example();
        int64_t now = k20261215;
        c.change(&r, &now);
        return VerifyKs3(r, "bkt", config, now);
      },
      [](const Case&) { return 403; });
}

// The OBS vector: HEAD /dir/a%20b.txt of bucket bkt, signed with "SK".
constexpr int64_t k20261215Obs = 1797331026;  // 2026-12-15T10:37:06Z

SignedRequest ObsExample() {
  SignedRequest r;
  r.method = "HEAD";
  r.target = "/dir/a%20b.txt";
  r.headers = {
      {"Host", "bkt.obs.cn-north-4.myhuaweicloud.com"},
      {"Date", "Tue, 15 Dec 2026 10:37:06 GMT"},
      {"Authorization", "OBS AK:qx4YxjYtwJWekn4c/csEYVc0isQ="},
  };
  return r;
}

TEST(ObsVerifyTest, PublishedVectorAndStringToSign) {
  ObsVerifyConfig config;
  config.credentials = {{"AK", "SK"}};
  const SignedRequest r = ObsExample();
  EXPECT_EQ(ObsCanonicalResource("bkt", r.target), "/bkt/dir/a%20b.txt");
  EXPECT_EQ(ObsStringToSign(r, "/bkt/dir/a%20b.txt"),
            "HEAD\n\n\nTue, 15 Dec 2026 10:37:06 GMT\n/bkt/dir/a%20b.txt");
  const VerifyOutcome o = VerifyObs(r, "bkt", config, k20261215Obs);
  EXPECT_TRUE(o.ok) << o.code << ": " << o.message;
  EXPECT_EQ(o.accessKey, "AK");

  // With x-obs-date the Date slot stays empty; x-obs-* headers are
  // lower-cased, trimmed, repeats joined, sorted.
  SignedRequest h;
  h.method = "GET";
  h.target = "/k";
  h.headers = {{"Date", "ignored"},
               {"Content-Type", "text/plain"},
               {"X-Obs-Meta-B", " 2 "},
               {"x-obs-date", "Tue, 15 Dec 2026 10:37:06 GMT"},
               {"x-obs-meta-b", "3"},
               {"x-obs-acl", "private"},
               {"x-amz-meta-c", "not an obs header"}};
  EXPECT_EQ(ObsStringToSign(h, "/bkt/k"),
            "GET\n\ntext/plain\n\nx-obs-acl:private\nx-obs-date:Tue, 15 Dec 2026 10:37:06 GMT\n"
            "x-obs-meta-b:2,3\n/bkt/k");

  struct ResourceCase {
    const char* bucket;
    const char* target;
    const char* resource;
  } resources[] = {
      {"bkt", "/a%21(b)?acl=&x-id=1", "/bkt/a%21(b)?acl"},  // path as sent; unsigned parameters left out
      {"bkt", "/k?versionId=3&acl&storageClass", "/bkt/k?acl&storageClass&versionId=3"},
      {"bkt", "/k?response-content-type=text%2Fplain", "/bkt/k?response-content-type=text/plain"},
      {"bkt", "/k?metadata&x-obs-security-token=t", "/bkt/k?metadata&x-obs-security-token=t"},
      {"bkt", "/", "/bkt/"},
      {"", "/", "/"},
  };
  for (const auto& c : resources) {
    EXPECT_EQ(ObsCanonicalResource(c.bucket, c.target), c.resource) << c.target;
  }
}

TEST(ObsVerifyTest, TamperedRequestsAreRefused) {
  auto resign = [](SignedRequest r, const std::string& secret) {
    SetHeader(&r, "Authorization",
              "OBS AK:" + ObsSignature(secret, ObsStringToSign(r, *ObsCanonicalResource("bkt", r.target))));
    return r;
  };
  struct Case {
    const char* what;
    std::function<void(SignedRequest*, int64_t*)> change;
    const char* code;  // nullptr: accepted
  };
  const Case cases[] = {
      {"an unsigned query parameter", [](SignedRequest* r, auto*) { r->target += "?x-id=1"; }, nullptr},
      {"14 minutes late", [](auto*, int64_t* now) { *now += 14 * 60; }, nullptr},
      {"x-obs-date instead of Date, Date then unsigned",
       [&](SignedRequest* r, auto*) {
         SetHeader(r, "x-obs-date", "Tue, 15 Dec 2026 10:40:00 GMT");
         *r = resign(*r, "SK");
         SetHeader(r, "Date", "Mon, 01 Jan 2001 00:00:00 GMT");
       },
       nullptr},
      {"wrong secret", [&](SignedRequest* r, auto*) { *r = resign(*r, "other"); }, "SignatureDoesNotMatch"},
      {"unknown access key",
       [](SignedRequest* r, auto*) { SetHeader(r, "Authorization", "OBS NOPE:qx4YxjYtwJWekn4c/csEYVc0isQ="); },
       "InvalidAccessKeyId"},
      {"16 minutes late", [](auto*, int64_t* now) { *now += 16 * 60; }, "RequestTimeTooSkewed"},
      {"16 minutes early", [](auto*, int64_t* now) { *now -= 16 * 60; }, "RequestTimeTooSkewed"},
      {"x-obs-date skewed though Date is on time",
       [&](SignedRequest* r, auto*) {
         SetHeader(r, "x-obs-date", "Tue, 15 Dec 2026 11:00:00 GMT");
         *r = resign(*r, "SK");
       },
       "RequestTimeTooSkewed"},
      {"no date", [](SignedRequest* r, auto*) { r->headers.erase(r->headers.begin() + 1); }, "AccessDenied"},
      {"ISO date", [](SignedRequest* r, auto*) { SetHeader(r, "Date", "20261215T103706Z"); }, "AccessDenied"},
      {"not signed", [](SignedRequest* r, auto*) { r->headers.pop_back(); }, "AccessDenied"},
      {"the S3-compatible form",
       [](SignedRequest* r, auto*) { SetHeader(r, "Authorization", "AWS AK:qx4YxjYtwJWekn4c/csEYVc0isQ="); },
       "UnsupportedSignatureScheme"},
      {"the S3-compatible version 4",
       [](SignedRequest* r, auto*) {
         SetHeader(r, "Authorization",
                   "AWS4-HMAC-SHA256 Credential=AK/20261215/r/s3/aws4_request, SignedHeaders=host, "
                   "Signature=0");
       },
       "UnsupportedSignatureScheme"},
      {"malformed Authorization", [](SignedRequest* r, auto*) { SetHeader(r, "Authorization", "OBS AK"); },
       "AccessDenied"},
      {"path changed", [](SignedRequest* r, auto*) { r->target = "/dir/a+b.txt"; }, "SignatureDoesNotMatch"},
      {"path sent in another encoding", [](SignedRequest* r, auto*) { r->target = "/dir%2Fa%20b.txt"; },
       "SignatureDoesNotMatch"},
      {"signed sub-resource added", [](SignedRequest* r, auto*) { r->target += "?acl"; },
       "SignatureDoesNotMatch"},
      {"x-obs header added", [](SignedRequest* r, auto*) { SetHeader(r, "x-obs-meta-a", "1"); },
       "SignatureDoesNotMatch"},
      {"content type added", [](SignedRequest* r, auto*) { SetHeader(r, "Content-Type", "text/plain"); },
       "SignatureDoesNotMatch"},
      {"method changed", [](SignedRequest* r, auto*) { r->method = "GET"; }, "SignatureDoesNotMatch"},
  };
  ObsVerifyConfig config;
  config.credentials = {{"AK", "SK"}};
  ExpectTamperedOutcomes(
      cases,
      [&](const Case& c) {
        SignedRequest r = ObsExample();
        int64_t now = k20261215Obs;
        c.change(&r, &now);
        return VerifyObs(r, "bkt", config, now);
      },
      [](const Case&) { return 403; });
  // Another bucket named by the Host is another resource.
  EXPECT_EQ(VerifyObs(ObsExample(), "other", config, k20261215Obs).code, "SignatureDoesNotMatch");
}

// The TOS vector of the vendor's SDK tests: GET /test.txt on test.tos.com:8080.
constexpr int64_t k20210721 = 1626864294;  // 2021-07-21T10:44:54Z
constexpr char kTosSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

SignedRequest TosExample() {
  SignedRequest r;
  r.method = "GET";
  r.target = "/test.txt";
  r.headers = {
      {"date", "20210721T104454Z"},
      {"Host", "test.tos.com:8080"},
      {"x-tos-date", "20210721T104454Z"},
      {"Authorization",
       "TOS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20210721/cn-north-1/tos/request, "
       "SignedHeaders=date;host;x-tos-date, "
       "Signature=8851df83fd33af6fb4a28addbe938d88139715dca85bbb43ee739c3eb58eddf2"},
  };
  return r;
}

TosVerifyConfig TosConfig() {
  TosVerifyConfig c;
  c.credentials = {{"AKIAIOSFODNN7EXAMPLE", kTosSecret}};
  c.region = "cn-north-1";
  return c;
}

TEST(TosVerifyTest, PublishedVectorAndCanonicalUri) {
  const VerifyOutcome o = VerifyTos(TosExample(), TosConfig(), k20210721);
  EXPECT_TRUE(o.ok) << o.code << ": " << o.message;
  EXPECT_EQ(o.accessKey, "AKIAIOSFODNN7EXAMPLE");
  EXPECT_EQ(TosAuthorizationFor(TosExample(), {"date", "host", "x-tos-date"}, "AKIAIOSFODNN7EXAMPLE",
                                kTosSecret, "cn-north-1"),
            *FirstHeader(TosExample(), "Authorization"));
  // The key has no "AWS4" prefix: Signature Version 4's derivation differs.
  EXPECT_NE(TosSignature(kTosSecret, "20210721", "cn-north-1", "x"),
            S3Signature(kTosSecret, "20210721", "cn-north-1", "tos", "x"));

  struct UriCase {
    const char* raw;
    std::optional<std::string> canonical;
  } uris[] = {
      {"/bkt/dir%2Fa%20b.txt", "/bkt/dir/a%20b.txt"},  // a wire %2F signs as '/'
      {"/bkt/a b+c", "/bkt/a%20b%2Bc"},
      {"/bkt/%7e%41", "/bkt/~A"},
      {"/bkt/%C3%A9", "/bkt/%C3%A9"},
      {"/bkt/a//b/./c", "/bkt/a//b/./c"},  // not normalised
      {"/bkt/a%2", std::nullopt},
      {"bkt/a", std::nullopt},
  };
  for (const auto& u : uris) EXPECT_EQ(TosCanonicalUri(u.raw), u.canonical) << u.raw;
}

TEST(TosVerifyTest, TamperedRequestsAreRefused) {
  const std::vector<std::string> allSigned = {"date", "host", "x-tos-date"};
  auto resign = [](SignedRequest r, const std::vector<std::string>& names) {
    SetHeader(&r, "Authorization", TosAuthorizationFor(r, names, "AKIAIOSFODNN7EXAMPLE", kTosSecret, "cn-north-1"));
    return r;
  };
  struct Case {
    const char* what;
    std::function<void(SignedRequest*, TosVerifyConfig*, int64_t*)> change;
    int status;
    const char* code;  // nullptr: accepted
  };
  const Case cases[] = {
      {"14 minutes early", [](auto*, auto*, int64_t* now) { *now -= 14 * 60; }, 200, nullptr},
      {"a %2F on the wire, '/' signed",
       [&](SignedRequest* r, auto*, auto*) {
         r->target = "/dir/a%20b.txt";
         *r = resign(*r, allSigned);
         r->target = "/dir%2Fa%20b.txt";
       },
       200, nullptr},
      {"signed payload hash and query",
       [&](SignedRequest* r, auto*, auto*) {
         r->target = "/test.txt?acl=&versionId=a%2Fb";
         SetHeader(r, "x-tos-content-sha256", "UNSIGNED-PAYLOAD");
         *r = resign(*r, {"date", "host", "x-tos-content-sha256", "x-tos-date"});
         r->target = "/test.txt?versionId=a/b&acl";  // the same query, other spelling and order
       },
       200, nullptr},
      {"wrong secret", [](auto*, TosVerifyConfig* c, auto*) { c->credentials.begin()->second = "x"; }, 403,
       "SignatureDoesNotMatch"},
      {"unknown access key", [](auto*, TosVerifyConfig* c, auto*) { c->credentials = {{"OTHER", "x"}}; }, 403,
       "InvalidAccessKeyId"},
      {"16 minutes late", [](auto*, auto*, int64_t* now) { *now += 16 * 60; }, 403, "RequestTimeTooSkewed"},
      {"not signed", [](SignedRequest* r, auto*, auto*) { r->headers.pop_back(); }, 403, "AccessDenied"},
      {"the S3 algorithm",
       [](SignedRequest* r, auto*, auto*) {
         SetHeader(r, "Authorization",
                   "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20210721/cn-north-1/s3/aws4_request, "
                   "SignedHeaders=host;x-tos-date, Signature=0");
       },
       403, "AccessDenied"},
      {"no x-tos-date",
       [](SignedRequest* r, auto*, auto*) { r->headers.erase(r->headers.begin() + 2); }, 403, "AccessDenied"},
      {"unsigned x-tos header", [](SignedRequest* r, auto*, auto*) { SetHeader(r, "x-tos-meta-a", "1"); }, 403,
       "AccessDenied"},
      {"host left unsigned", [&](SignedRequest* r, auto*, auto*) { *r = resign(*r, {"date", "x-tos-date"}); },
       403, "AccessDenied"},
      {"x-tos-date left unsigned", [&](SignedRequest* r, auto*, auto*) { *r = resign(*r, {"date", "host"}); },
       403, "AccessDenied"},
      {"scope region other than the store's",
       [](auto*, TosVerifyConfig* c, auto*) { c->region = "cn-beijing"; }, 403, "AccessDenied"},
      {"scope date other than x-tos-date's",
       [&](SignedRequest* r, auto*, auto*) {
         SignedRequest signedLater = *r;
         SetHeader(&signedLater, "x-tos-date", "20210722T104454Z");
         signedLater = resign(signedLater, allSigned);
         SetHeader(r, "Authorization", *FirstHeader(signedLater, "Authorization"));
       },
       403, "AccessDenied"},
      {"query parameter added", [](SignedRequest* r, auto*, auto*) { r->target = "/test.txt?acl"; }, 403,
       "SignatureDoesNotMatch"},
      {"path changed", [](SignedRequest* r, auto*, auto*) { r->target = "/test2.txt"; }, 403,
       "SignatureDoesNotMatch"},
      {"signed header changed", [](SignedRequest* r, auto*, auto*) { SetHeader(r, "Host", "test.tos.com"); },
       403, "SignatureDoesNotMatch"},
      {"payload hash sent but not the one signed",
       [&](SignedRequest* r, auto*, auto*) {
         SetHeader(r, "x-tos-content-sha256", kEmptySha256);
         *r = resign(*r, {"date", "host", "x-tos-content-sha256", "x-tos-date"});
         SetHeader(r, "x-tos-content-sha256", "UNSIGNED-PAYLOAD");
       },
       403, "SignatureDoesNotMatch"},
      {"body other than its hash", [](SignedRequest* r, auto*, auto*) { r->body = "x"; }, 403,
       "SignatureDoesNotMatch"},
      {"body other than the hash sent",
       [](SignedRequest* r, auto*, auto*) {
         SetHeader(r, "x-tos-content-sha256", kEmptySha256);
         r->body = "x";
       },
       400, "BadDigest"},
      {"malformed query escape", [](SignedRequest* r, auto*, auto*) { r->target = "/test.txt?a=%zz"; }, 400,
       "InvalidURI"},
  };
  ExpectTamperedOutcomes(
      cases,
      [](const Case& c) {
        SignedRequest r = TosExample();
        TosVerifyConfig config = TosConfig();
        int64_t now = k20210721;
        c.change(&r, &config, &now);
        return VerifyTos(r, config, now);
      },
      [](const Case& c) { return c.status; }, "wJalr");
}

// The published OSS version 1 example: PUT /nelson of bucket oss-example.
constexpr int64_t k20051117 = 1132253398;  // 2005-11-17T18:49:58Z
constexpr int64_t k20250411 = 1744353684;  // 2025-04-11T06:41:24Z

SignedRequest OssV1Example() {
  SignedRequest r;
  r.method = "PUT";
  r.target = "/nelson";
  r.headers = {
      {"Host", "oss-example.oss-cn-hangzhou.aliyuncs.com"},
      {"Content-Md5", "ODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM="},
      {"Content-Type", "text/html"},
      {"Date", "Thu, 17 Nov 2005 18:49:58 GMT"},
      {"X-OSS-Meta-Author", "foo@bar.com"},
      {"X-OSS-Magic", "abracadabra"},
      {"Authorization", "OSS 44CF9590006BF252F707:26NBxoKdsyly4EDv6inkoDft/yA="},
  };
  return r;
}

// The version 4 captures: HEAD of "dir/a b.txt" in examplebucket, and GET ?acl.
SignedRequest OssV4Example(bool acl = false) {
  SignedRequest r;
  r.method = acl ? "GET" : "HEAD";
  r.target = acl ? "/dir/a%20b.txt?acl" : "/dir/a%20b.txt";
  r.headers = {
      {"Host", "examplebucket.oss-cn-hangzhou.aliyuncs.com"},
      {"x-oss-date", "20250411T064124Z"},
      {"x-oss-content-sha256", "UNSIGNED-PAYLOAD"},
      {"Authorization",
       std::string("OSS4-HMAC-SHA256 Credential=AKOSS/20250411/cn-hangzhou/oss/aliyun_v4_request,"
                   "AdditionalHeaders=,Signature=") +
           (acl ? "957ef6c260f01a54694a5741a60ee6cf6c69fb145fd56e8c1312757cf6a1a2d2"
                : "9ed68f9f949af67de02cdba72cffda9095beb9b824ffbe9927b4a08075e0612b")},
  };
  return r;
}

TEST(OssVerifyTest, PublishedVectors) {
  OssVerifyConfig config;
  config.credentials = {{"44CF9590006BF252F707", "OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV"},
                        {"AKOSS", "SKOSS"}};
  const SignedRequest v1 = OssV1Example();
  EXPECT_EQ(OssV1CanonicalResource("oss-example", v1.target), "/oss-example/nelson");
  EXPECT_EQ(OssV1StringToSign(v1, "/oss-example/nelson"),
            "PUT\nODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=\ntext/html\nThu, 17 Nov 2005 18:49:58 GMT\n"
            "x-oss-magic:abracadabra\nx-oss-meta-author:foo@bar.com\n/oss-example/nelson");
  VerifyOutcome o = VerifyOss(v1, "oss-example", config, k20051117);
  EXPECT_TRUE(o.ok) << o.code << ": " << o.message;
  EXPECT_EQ(o.accessKey, "44CF9590006BF252F707");

  for (const bool acl : {false, true}) {
    o = VerifyOss(OssV4Example(acl), "examplebucket", config, k20250411);
    EXPECT_TRUE(o.ok) << acl << " " << o.code << ": " << o.message << "\n" << o.canonicalRequest;
  }
  std::string canonical, error;
  ASSERT_TRUE(OssV4CanonicalRequest(OssV4Example(true), "examplebucket", {}, &canonical, &error)) << error;
  EXPECT_EQ(canonical,
            "GET\n/examplebucket/dir/a%20b.txt\nacl\nx-oss-content-sha256:UNSIGNED-PAYLOAD\n"
            "x-oss-date:20250411T064124Z\n\n\nUNSIGNED-PAYLOAD");
}

TEST(OssVerifyTest, ResourcesAndCanonicalForms) {
  // Version 1: the key as is, signed sub-resources only, values decoded.
  struct ResourceCase {
    const char* bucket;
    const char* target;
    std::optional<std::string> resource;
  } resources[] = {
      {"bkt", "/dir/a%20b.txt", "/bkt/dir/a b.txt"},
      {"bkt", "/a%2Bb+c%25?acl", "/bkt/a+b+c%?acl"},
      {"bkt", "/k?versionId=3&acl=&foo=1", "/bkt/k?acl&versionId=3"},
      {"bkt", "/k?response-content-type=text%2Fplain&x-oss-process=image%2Fresize",
       "/bkt/k?response-content-type=text/plain&x-oss-process=image/resize"},
      {"bkt", "/", "/bkt/"},
      {"", "/", "/"},
      {"bkt", "/a%2", std::nullopt},
  };
  for (const auto& c : resources) EXPECT_EQ(OssV1CanonicalResource(c.bucket, c.target), c.resource) << c.target;
  // Version 4: "/bucket/key" encoded even where the wire path is not; the
  // whole query, bare names for empty values.
  EXPECT_EQ(OssV4CanonicalUri("bkt", "/d/a b(1)*!~.txt"), "/bkt/d/a%20b%281%29%2A%21~.txt");
  EXPECT_EQ(OssV4CanonicalUri("bkt", "/d%2Fe/%C3%A9"), "/bkt/d/e/%C3%A9");
  EXPECT_EQ(OssV4CanonicalQuery("x=a/b&acl&versionId="), "acl&versionId&x=a%2Fb");
  EXPECT_EQ(OssV4CanonicalQuery("k=%zz"), std::nullopt);

  // Version 1 with x-oss-date in place of Date; version 4 with content
  // headers and an additional header.
  SignedRequest r;
  r.method = "GET";
  r.target = "/k";
  r.headers = {{"x-oss-date", "Tue, 15 Dec 2026 10:36:40 GMT"}, {"Content-Type", "text/plain"}};
  EXPECT_EQ(OssV1StringToSign(r, "/bkt/k"),
            "GET\n\ntext/plain\nTue, 15 Dec 2026 10:36:40 GMT\nx-oss-date:Tue, 15 Dec 2026 10:36:40 GMT\n/bkt/k");
  r.headers = {{"Host", "bkt.x"},          {"Range", "bytes=0-9"}, {"Content-Type", "text/plain"},
               {"X-Oss-Meta-A", " 1 "},    {"x-oss-date", "20261215T103640Z"},
               {"x-oss-content-sha256", "UNSIGNED-PAYLOAD"}};
  std::string canonical, error;
  ASSERT_TRUE(OssV4CanonicalRequest(r, "bkt", {"range"}, &canonical, &error)) << error;
  EXPECT_EQ(canonical,
            "GET\n/bkt/k\n\ncontent-type:text/plain\nrange:bytes=0-9\nx-oss-content-sha256:UNSIGNED-PAYLOAD\n"
            "x-oss-date:20261215T103640Z\nx-oss-meta-a:1\n\nrange\nUNSIGNED-PAYLOAD");
  EXPECT_FALSE(OssV4CanonicalRequest(r, "bkt", {"if-match"}, &canonical, &error));
}

TEST(OssVerifyTest, TamperedRequestsAreRefused) {
  OssVerifyConfig base;
  base.credentials = {{"AKOSS", "SKOSS"}};
  // Re-signs in the request's own version with `secret`.
  auto resign = [](SignedRequest* r, const std::string& secret, const std::vector<std::string>& additional = {}) {
    const std::string auth = FirstHeader(*r, "authorization").value_or("");
    if (auth.rfind("OSS4", 0) == 0) {
      SetHeader(r, "Authorization", OssV4AuthorizationFor(*r, "examplebucket", additional, "AKOSS", secret,
                                                          "cn-hangzhou"));
    } else {
      SetHeader(r, "Authorization",
                "OSS AKOSS:" + OssV1Signature(secret, OssV1StringToSign(
                                                          *r, *OssV1CanonicalResource("examplebucket", r->target))));
    }
  };
  auto v1 = [&] {
    SignedRequest r = OssV4Example();
    r.headers.erase(r.headers.begin() + 1, r.headers.end());
    r.headers.emplace_back("Date", "Fri, 11 Apr 2025 06:41:24 GMT");
    r.headers.emplace_back("Content-Type", "text/plain");
    r.headers.emplace_back("Authorization", "");
    resign(&r, "SKOSS");
    return r;
  };
  struct Case {
    const char* what;
    std::function<void(SignedRequest*, OssVerifyConfig*, int64_t*)> change;
    int status;
    const char* code;  // nullptr: accepted
  };
  const Case cases[] = {
      {"14 minutes late", [](auto*, auto*, int64_t* now) { *now += 14 * 60; }, 200, nullptr},
      {"an additional header signed",
       [&](SignedRequest* r, auto*, auto*) {
         SetHeader(r, "Range", "bytes=0-9");
         resign(r, "SKOSS", {"range"});
       },
       200, nullptr},
      {"wrong secret", [&](SignedRequest* r, auto*, auto*) { resign(r, "other"); }, 403, "SignatureDoesNotMatch"},
      {"unknown access key", [](auto*, OssVerifyConfig* c, auto*) { c->credentials = {{"OTHER", "SKOSS"}}; }, 403,
       "InvalidAccessKeyId"},
      {"16 minutes late", [](auto*, auto*, int64_t* now) { *now += 16 * 60; }, 403, "RequestTimeTooSkewed"},
      {"16 minutes early", [](auto*, auto*, int64_t* now) { *now -= 16 * 60; }, 403, "RequestTimeTooSkewed"},
      {"not signed",
       [](SignedRequest* r, auto*, auto*) {
         r->headers.erase(std::remove_if(r->headers.begin(), r->headers.end(),
                                         [](const auto& h) { return h.first == "Authorization"; }),
                          r->headers.end());
       },
       403, "AccessDenied"},
      {"another scheme", [](SignedRequest* r, auto*, auto*) { SetHeader(r, "Authorization", "KSS AKOSS:x"); }, 403,
       "AccessDenied"},
      {"x-oss header added after signing", [](SignedRequest* r, auto*, auto*) { SetHeader(r, "x-oss-meta-a", "1"); },
       403, "SignatureDoesNotMatch"},
      {"content type changed", [](SignedRequest* r, auto*, auto*) { SetHeader(r, "Content-Type", "text/html"); }, 403,
       "SignatureDoesNotMatch"},
      {"signed sub-resource added", [](SignedRequest* r, auto*, auto*) { r->target += "?acl"; }, 403,
       "SignatureDoesNotMatch"},
      {"path changed", [](SignedRequest* r, auto*, auto*) { r->target = "/dir/a%20c.txt"; }, 403,
       "SignatureDoesNotMatch"},
      {"bucket changed", [](SignedRequest*, auto*, auto*) {}, 403, "SignatureDoesNotMatch"},
      {"method changed", [](SignedRequest* r, auto*, auto*) { r->method = "GET"; }, 403, "SignatureDoesNotMatch"},
      {"malformed path escape", [](SignedRequest* r, auto*, auto*) { r->target = "/dir/a%2"; }, 400, "InvalidURI"},
  };
  for (const bool version4 : {false, true}) {
    SCOPED_TRACE(version4 ? "v4" : "v1");
    ExpectTamperedOutcomes(
        cases,
        [&](const Case& c) {
          SignedRequest r = version4 ? OssV4Example() : v1();
          OssVerifyConfig config = base;
          int64_t now = k20250411;
          c.change(&r, &config, &now);
          const std::string bucket =
              std::string(c.what) == "bucket changed" ? "otherbucket" : "examplebucket";
          return VerifyOss(r, bucket, config, now);
        },
        [](const Case& c) { return c.status; }, "SKOSS");
  }

  // Each version's own rules.
  struct VersionCase {
    const char* what;
    bool version4;
    std::function<void(SignedRequest*, OssVerifyConfig*)> change;
    const char* code;  // nullptr: accepted
  };
  const VersionCase versionCases[] = {
      {"v1: a parameter that is no sub-resource is not signed", false,
       [](SignedRequest* r, auto*) { r->target += "?foo=1"; }, nullptr},
      {"v1: x-oss-date fills the Date slot", false,
       [&](SignedRequest* r, auto*) {
         r->headers.erase(r->headers.begin() + 1);
         SetHeader(r, "x-oss-date", "Fri, 11 Apr 2025 06:41:24 GMT");
         resign(r, "SKOSS");
       },
       nullptr},
      {"v1: no date", false, [](SignedRequest* r, auto*) { r->headers.erase(r->headers.begin() + 1); },
       "AccessDenied"},
      {"v4: every query parameter is signed", true, [](SignedRequest* r, auto*) { r->target += "?foo=1"; },
       "SignatureDoesNotMatch"},
      {"v4: additional header not sent", true,
       [&](SignedRequest* r, auto*) {
         SetHeader(r, "Range", "bytes=0-9");
         resign(r, "SKOSS", {"range"});
         r->headers.erase(std::remove_if(r->headers.begin(), r->headers.end(),
                                         [](const auto& h) { return h.first == "Range"; }),
                          r->headers.end());
       },
       "AccessDenied"},
      {"v4: additional headers unsorted", true,
       [&](SignedRequest* r, auto*) {
         SetHeader(r, "Range", "bytes=0-9");
         SetHeader(r, "If-Match", "\"x\"");
         resign(r, "SKOSS", {"range", "if-match"});
       },
       "AccessDenied"},
      {"v4: another region", true, [](auto*, OssVerifyConfig* c) { c->region = "cn-beijing"; }, "AccessDenied"},
      {"v4: scope date other than x-oss-date's", true,
       [&](SignedRequest* r, auto*) {
         SetHeader(r, "x-oss-date", "20250412T064124Z");
         resign(r, "SKOSS");
         SetHeader(r, "x-oss-date", "20250411T064124Z");
       },
       "AccessDenied"},
      {"v4: no payload hash header", true,
       [](SignedRequest* r, auto*) { r->headers.erase(r->headers.begin() + 2); }, "AccessDenied"},
      {"v4: scope of another service", true,
       [](SignedRequest* r, auto*) {
         SetHeader(r, "Authorization",
                   "OSS4-HMAC-SHA256 Credential=AKOSS/20250411/cn-hangzhou/s3/aws4_request,Signature=00");
       },
       "AccessDenied"},
  };
  for (const VersionCase& c : versionCases) {
    SignedRequest r = c.version4 ? OssV4Example() : v1();
    OssVerifyConfig config = base;
    c.change(&r, &config);
    const VerifyOutcome o = VerifyOss(r, "examplebucket", config, k20250411);
    if (c.code == nullptr) {
      EXPECT_TRUE(o.ok) << c.what << ": " << o.code << " " << o.message;
    } else {
      EXPECT_EQ(o.code, c.code) << c.what << ": " << o.message;
    }
  }
}

// The published COS example: PUT of "exampleobject(腾讯云)" with seven signed headers.
constexpr int64_t k20190516 = 1557990000;  // inside the example's key time

SignedRequest CosExample() {
  SignedRequest r;
  r.method = "PUT";
  r.target = "/exampleobject(%E8%85%BE%E8%AE%AF%E4%BA%91)";
  r.headers = {
      {"Host", "examplebucket-1250000000.cos.ap-beijing.myqcloud.com"},
      {"Date", "Thu, 16 May 2019 06:45:51 GMT"},
      {"Content-Type", "text/plain"},
      {"Content-Length", "13"},
      {"Content-MD5", "mQ/fVh815F3k6TAUm8m0eg=="},
      {"x-cos-acl", "private"},
      {"x-cos-grant-read", "uin=\"100000000011\""},
      {"Authorization",
       "q-sign-algorithm=sha1&q-ak=AKIDQjz3ltompVjBni5LitkWHFlFpwkn9U5q&q-sign-time=1557989151;1557996351"
       "&q-key-time=1557989151;1557996351"
       "&q-header-list=content-length;content-md5;content-type;date;host;x-cos-acl;x-cos-grant-read"
       "&q-url-param-list=&q-signature=3b8851a11a569213c17ba8fa7dcf2abec6935172"},
  };
  return r;
}

TEST(CosVerifyTest, PublishedVector) {
  EXPECT_EQ(CosSignKey("BQYIM75p8x0iWVFSIgqEKwFprpRSVHlz", "1557989151;1557996351"),
            "eb2519b498b02ac213cb1f3d1a3d27a3b3c9bc5f");
  const SignedRequest r = CosExample();
  const auto headers = CosHttpHeaders(r, {"content-length", "content-md5", "content-type", "date", "host",
                                          "x-cos-acl", "x-cos-grant-read"});
  ASSERT_TRUE(headers);
  EXPECT_EQ(CosHttpString("PUT", "/exampleobject(腾讯云)", "", *headers),
            "put\n/exampleobject(腾讯云)\n\ncontent-length=13&content-md5=mQ%2FfVh815F3k6TAUm8m0eg%3D%3D&"
            "content-type=text%2Fplain&date=Thu%2C%2016%20May%202019%2006%3A45%3A51%20GMT&"
            "host=examplebucket-1250000000.cos.ap-beijing.myqcloud.com&x-cos-acl=private&"
            "x-cos-grant-read=uin%3D%22100000000011%22\n");
  CosVerifyConfig config;
  config.credentials = {{"AKIDQjz3ltompVjBni5LitkWHFlFpwkn9U5q", "BQYIM75p8x0iWVFSIgqEKwFprpRSVHlz"}};
  const VerifyOutcome o = VerifyCos(r, config, k20190516);
  EXPECT_TRUE(o.ok) << o.code << ": " << o.message << "\n" << o.canonicalRequest;

  // Query parameters: encoded, names lower-cased, sorted, "k=" for an empty value.
  std::string list;
  EXPECT_EQ(CosHttpParameters("acl", &list), "acl=");
  EXPECT_EQ(list, "acl");
  EXPECT_EQ(CosHttpParameters("versionId=a/b&Prefix=x%20y&%C3%A9=1", &list),
            "%c3%a9=1&prefix=x%20y&versionid=a%2Fb");
  EXPECT_EQ(list, "%c3%a9;prefix;versionid");
  EXPECT_EQ(CosHttpParameters("a=%g1", &list), std::nullopt);
}

TEST(CosVerifyTest, TamperedRequestsAreRefused) {
  const std::string id = "AKIDQjz3ltompVjBni5LitkWHFlFpwkn9U5q";
  const std::string key = "BQYIM75p8x0iWVFSIgqEKwFprpRSVHlz";
  const std::vector<std::string> signedHeaders = {"content-length", "content-md5", "content-type", "date",
                                                  "host",           "x-cos-acl",   "x-cos-grant-read"};
  auto resign = [&](SignedRequest* r, const std::string& secret, const std::vector<std::string>& names) {
    SetHeader(r, "Authorization", CosAuthorizationFor(*r, names, id, secret, "1557989151;1557996351"));
  };
  struct Case {
    const char* what;
    std::function<void(SignedRequest*, int64_t*)> change;
    int status;
    const char* code;  // nullptr: accepted
  };
  const Case cases[] = {
      {"the last second of the window", [](auto*, int64_t* now) { *now = 1557996351; }, 200, nullptr},
      {"the path in another encoding", [](SignedRequest* r, auto*) { r->target = "/exampleobject%28%E8%85%BE%E8%AE%AF%E4%BA%91%29"; },
       200, nullptr},
      {"a query parameter signed", [&](SignedRequest* r, auto*) {
         r->target += "?acl&versionId=v%2F1";
         resign(r, key, signedHeaders);
       }, 200, nullptr},
      {"an unlisted header sent", [](SignedRequest* r, auto*) { SetHeader(r, "x-cos-meta-a", "1"); }, 200, nullptr},
      {"wrong secret", [&](SignedRequest* r, auto*) { resign(r, "other", signedHeaders); }, 403,
       "SignatureDoesNotMatch"},
      {"unknown secret id",
       [&](SignedRequest* r, auto*) {
         SetHeader(r, "Authorization", CosAuthorizationFor(*r, signedHeaders, "OTHER", key, "1557989151;1557996351"));
       },
       403, "InvalidAccessKeyId"},
      {"after the window", [](auto*, int64_t* now) { *now = 1557996352; }, 403, "AccessDenied"},
      {"before the window", [](auto*, int64_t* now) { *now = 1557989150; }, 403, "RequestTimeTooSkewed"},
      {"host not signed",
       [&](SignedRequest* r, auto*) {
         resign(r, key, {"content-length", "content-md5", "content-type", "date", "x-cos-acl", "x-cos-grant-read"});
       },
       403, "AccessDenied"},
      {"a listed header missing", [](SignedRequest* r, auto*) { r->headers.erase(r->headers.begin() + 5); }, 403,
       "AccessDenied"},
      {"a signed header changed", [](SignedRequest* r, auto*) { SetHeader(r, "x-cos-acl", "public-read"); }, 403,
       "SignatureDoesNotMatch"},
      {"a query parameter added", [](SignedRequest* r, auto*) { r->target += "?acl"; }, 403, "AccessDenied"},
      {"a listed parameter changed",
       [&](SignedRequest* r, auto*) {
         r->target += "?versionId=1";
         resign(r, key, signedHeaders);
         r->target.back() = '2';
       },
       403, "SignatureDoesNotMatch"},
      {"path changed", [](SignedRequest* r, auto*) { r->target = "/exampleobject"; }, 403, "SignatureDoesNotMatch"},
      {"method changed", [](SignedRequest* r, auto*) { r->method = "GET"; }, 403, "SignatureDoesNotMatch"},
      {"not signed", [](SignedRequest* r, auto*) { r->headers.pop_back(); }, 403, "AccessDenied"},
      {"another algorithm",
       [](SignedRequest* r, auto*) {
         std::string auth = *FirstHeader(*r, "authorization");
         SetHeader(r, "Authorization", "q-sign-algorithm=sha256" + auth.substr(auth.find('&')));
       },
       403, "AccessDenied"},
      {"a field missing",
       [](SignedRequest* r, auto*) {
         std::string auth = *FirstHeader(*r, "authorization");
         SetHeader(r, "Authorization", auth.substr(0, auth.find("&q-url-param-list")) +
                                           auth.substr(auth.find("&q-signature")));
       },
       403, "AccessDenied"},
      {"malformed path escape", [](SignedRequest* r, auto*) { r->target = "/a%zz"; }, 400, "InvalidURI"},
  };
  CosVerifyConfig config;
  config.credentials = {{id, key}};
  ExpectTamperedOutcomes(
      cases,
      [&](const Case& c) {
        SignedRequest r = CosExample();
        int64_t now = k20190516;
        c.change(&r, &now);
        return VerifyCos(r, config, now);
      },
      [](const Case& c) { return c.status; }, key);
}

}  // namespace
}  // namespace tools_common
