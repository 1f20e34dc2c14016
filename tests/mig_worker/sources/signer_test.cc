// The signing families against the stores' published vectors.
#include "mig_worker/sources/signer.h"

#include <gtest/gtest.h>

#include "utils/crypto_util/crypto_util.h"
#include "utils/http_date.h"

namespace tarn::mig_worker::sources {
namespace {

constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Unix seconds of a date the vectors give.
int64_t At(const char* rfc1123) { return ParseRFC1123(rfc1123).value(); }

TEST(SignRequestTest, HeadersQueryAndURL) {
  SignRequest req;
  req.scheme = "http";
  req.host = "h:9000";
  req.path = "/b/a%20b";
  req.query = {{"acl", ""}, {"prefix", "a/b c"}, {"x~y", "1"}};
  req.headers = {{"Range", "bytes=0-9"}};
  EXPECT_EQ(req.Header("range"), "bytes=0-9");
  EXPECT_EQ(req.Header("missing"), "");
  req.SetHeader("RANGE", "bytes=1-2");
  req.SetHeader("X-Amz-Date", "d");
  ASSERT_EQ(req.headers.size(), 2u);
  EXPECT_EQ(req.Header("range"), "bytes=1-2");
  EXPECT_EQ(req.QueryString(), "acl&prefix=a%2Fb%20c&x~y=1");
  EXPECT_EQ(req.URL(), "http://h:9000/b/a%20b?acl&prefix=a%2Fb%20c&x~y=1");
  req.query.clear();
  EXPECT_EQ(req.URL(), "http://h:9000/b/a%20b");
}

// ---- v4-style ----

TEST(V4SignerTest, S3PublishedExampleThroughSign) {
  SignRequest req;
  req.host = "examplebucket.s3.amazonaws.com";
  req.path = "/test.txt";
  req.headers = {{"Range", "bytes=0-9"}, {"x-amz-content-sha256", kEmptySha256}};
  const Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  const int64_t now = 1369353600;  // 2013-05-24T00:00:00Z
  ASSERT_TRUE(NewS3Signer(creds, "us-east-1")->Sign(req, now).ok());
  EXPECT_EQ(req.Header("x-amz-date"), "20130524T000000Z");
  EXPECT_EQ(req.Header("x-amz-content-sha256"), kEmptySha256);  // kept, not replaced
  EXPECT_EQ(req.Header("Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");

  auto parts = detail::ComputeV4(detail::S3Variant(), creds, "", req, kEmptySha256);
  ASSERT_TRUE(parts.ok()) << parts.status().message();
  EXPECT_EQ(crypto_util::HexEncode(crypto_util::Sha256(parts->canonicalRequest)),
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");

  // Signing again (a retry) gives the same result: the old Authorization is
  // not signed.
  const std::string first = req.Header("Authorization");
  ASSERT_TRUE(NewS3Signer(creds, "")->Sign(req, now).ok());  // "" is us-east-1
  EXPECT_EQ(req.Header("Authorization"), first);
}

TEST(V4SignerTest, GenericSuiteGetVanilla) {
  detail::V4Variant variant = detail::S3Variant();
  variant.service = "service";
  SignRequest req;
  req.host = "example.amazonaws.com";
  req.path = "/";
  req.headers = {{"X-Amz-Date", "20150830T123600Z"}};
  auto parts = detail::ComputeV4(variant, {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
                                 "us-east-1", req, kEmptySha256);
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(parts->signature, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  EXPECT_EQ(parts->canonicalRequest,
            std::string("GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
                        "host;x-amz-date\n") + kEmptySha256);
}

TEST(V4SignerTest, S3CanonicalQueryHeadersAndPath) {
  SignRequest req;
  req.host = "h";
  req.path = "/b/a%20b//./c";  // as sent: neither re-encoded nor normalised
  req.query = {{"prefix", "a/b"}, {"acl", ""}, {"delimiter", "/"}};
  req.headers = {{"X-Amz-Meta-A", "  x   y  "}};
  auto parts = detail::ComputeV4(detail::S3Variant(), {"AK", "SK"}, "r", req, "UNSIGNED-PAYLOAD");
  ASSERT_FALSE(parts.ok());  // no date header
  req.SetHeader("x-amz-date", "20200101T000000Z");
  parts = detail::ComputeV4(detail::S3Variant(), {"AK", "SK"}, "r", req, "UNSIGNED-PAYLOAD");
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(parts->canonicalRequest,
            "GET\n/b/a%20b//./c\nacl=&delimiter=%2F&prefix=a%2Fb\n"
            "host:h\nx-amz-date:20200101T000000Z\nx-amz-meta-a:x y\n\n"
            "host;x-amz-date;x-amz-meta-a\nUNSIGNED-PAYLOAD");
  EXPECT_EQ(parts->stringToSign,
            "AWS4-HMAC-SHA256\n20200101T000000Z\n20200101/r/s3/aws4_request\n" +
                crypto_util::HexEncode(crypto_util::Sha256(parts->canonicalRequest)));
}

TEST(V4SignerTest, S3AddsUnsignedPayload) {
  SignRequest req;
  req.host = "h";
  ASSERT_TRUE(NewS3Signer({"AK", "SK"}, "eu-west-1")->Sign(req, 0).ok());
  EXPECT_EQ(req.Header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
  EXPECT_EQ(req.Header("x-amz-date"), "19700101T000000Z");
  EXPECT_NE(req.Header("Authorization").find("/19700101/eu-west-1/s3/aws4_request, SignedHeaders="
                                             "host;x-amz-content-sha256;x-amz-date, Signature="),
            std::string::npos);
}

TEST(V4SignerTest, TosVendorVectorAndDecodedPath) {
  SignRequest req;
  req.host = "test.tos.com:8080";
  req.path = "/test.txt";
  req.headers = {{"date", "20210721T104454Z"}, {"x-tos-date", "20210721T104454Z"}};
  const Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  auto parts = detail::ComputeV4(detail::TosVariant(), creds, "cn-north-1", req, kEmptySha256);
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(parts->signature, "8851df83fd33af6fb4a28addbe938d88139715dca85bbb43ee739c3eb58eddf2");
  EXPECT_EQ(parts->authorization,
            "TOS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20210721/cn-north-1/tos/request, "
            "SignedHeaders=date;host;x-tos-date, Signature=" + parts->signature);

  // The wire may carry %2F and raw "*": the canonical URI is the decoded path
  // re-encoded.
  req.path = "/dir%2Fa%2ab";
  parts = detail::ComputeV4(detail::TosVariant(), creds, "cn-north-1", req, kEmptySha256);
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(parts->canonicalRequest.rfind("GET\n/dir/a%2Ab\n\ndate:", 0), 0u)
      << parts->canonicalRequest;
  req.path = "/bad%zz";
  EXPECT_FALSE(detail::ComputeV4(detail::TosVariant(), creds, "r", req, kEmptySha256).ok());
}

TEST(V4SignerTest, OssV4VendorVectors) {
  struct Case {
    const char* method;
    std::vector<std::pair<std::string, std::string>> query;
    const char* signature;
  } cases[] = {
      {"HEAD", {}, "9ed68f9f949af67de02cdba72cffda9095beb9b824ffbe9927b4a08075e0612b"},
      {"GET", {{"acl", ""}}, "957ef6c260f01a54694a5741a60ee6cf6c69fb145fd56e8c1312757cf6a1a2d2"},
  };
  const int64_t now = 1744353684;  // 2025-04-11T06:41:24Z
  for (const auto& c : cases) {
    SignRequest req;
    req.method = c.method;
    req.host = "examplebucket.oss-cn-hangzhou.aliyuncs.com";
    req.bucket = "examplebucket";
    req.path = "/dir/a%20b.txt";
    req.query = c.query;
    req.headers = {{"User-Agent", "not signed"}};
    // The "oss-" prefix of an endpoint label is dropped from the scope.
    ASSERT_TRUE(NewOssV4Signer({"AK", "SKOSS"}, "oss-cn-hangzhou")->Sign(req, now).ok());
    EXPECT_EQ(req.Header("x-oss-date"), "20250411T064124Z");
    EXPECT_EQ(req.Header("x-oss-content-sha256"), "UNSIGNED-PAYLOAD");
    EXPECT_EQ(req.Header("Authorization"),
              std::string("OSS4-HMAC-SHA256 Credential=AK/20250411/cn-hangzhou/oss/"
                          "aliyun_v4_request,Signature=") + c.signature)
        << c.method;
  }
}

// ---- header HMAC-SHA1 ----

TEST(HeaderSha1SignerTest, Ks3VendorVector) {
  SignRequest req;
  req.method = "HEAD";
  req.host = "bkt.ks3-cn-beijing.ksyuncs.com";
  req.bucket = "bkt";
  req.path = "/dir/a%20b.txt";
  ASSERT_TRUE(NewKs3Signer({"AK", "SK"})->Sign(req, At("Tue, 15 Dec 2026 10:36:40 GMT")).ok());
  EXPECT_EQ(req.Header("Date"), "Tue, 15 Dec 2026 10:36:40 GMT");
  EXPECT_EQ(req.Header("Authorization"), "KSS AK:rA82xAkT/KCILUkSoznu6unnU9I=");
}

TEST(HeaderSha1SignerTest, OssV1PublishedVector) {
  SignRequest req;
  req.method = "PUT";
  req.path = "/oss-example/nelson";  // path style: the bucket is in the path
  req.headers = {{"Content-MD5", "ODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM="},
                 {"Content-Type", "text/html"},
                 {"X-OSS-Meta-Author", "foo@bar.com"},
                 {"X-OSS-Magic", "abracadabra"}};
  ASSERT_TRUE(NewOssV1Signer({"44CF9590006BF252F707", "OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV"})
                  ->Sign(req, At("Thu, 17 Nov 2005 18:49:58 GMT"))
                  .ok());
  EXPECT_EQ(req.Header("Authorization"), "OSS 44CF9590006BF252F707:26NBxoKdsyly4EDv6inkoDft/yA=");
}

TEST(HeaderSha1SignerTest, ObsVendorVector) {
  SignRequest req;
  req.method = "HEAD";
  req.bucket = "bkt";
  req.path = "/dir/a%20b.txt";
  ASSERT_TRUE(NewObsSigner({"AK", "SK"})->Sign(req, At("Tue, 15 Dec 2026 10:37:06 GMT")).ok());
  EXPECT_EQ(req.Header("Authorization"), "OBS AK:qx4YxjYtwJWekn4c/csEYVc0isQ=");
}

TEST(HeaderSha1SignerTest, StringsToSign) {
  struct Case {
    const char* name;
    const detail::HeaderSha1Variant& variant;
    std::string bucket, path;
    std::vector<std::pair<std::string, std::string>> query, headers;
    std::string want;
  } cases[] = {
      {"FDS vendor example: decoded path, sub-resources sorted",
       detail::FdsVariant(), "", "/fds/bucket/test.txt",
       {{"uploads", ""}, {"uploadId", "xx"}, {"partNumber", "1"}}, {},
       "GET\n\n\n\n/fds/bucket/test.txt?partNumber=1&uploadId=xx&uploads"},
      {"FDS: x-xiaomi-date empties the Date slot; response-* is not signed",
       detail::FdsVariant(), "", "/b/a%20b", {{"metadata", ""}, {"response-expires", "1"}},
       {{"X-Xiaomi-Date", "d1"}, {"Date", "d2"}},
       "GET\n\n\n\nx-xiaomi-date:d1\n/b/a b?metadata"},
      {"KS3: the path as sent, x-kss-* headers, unlisted parameters left out",
       detail::Ks3Variant(), "bkt", "/a%2Fb%21", {{"acl", ""}, {"prefix", "p"}, {"response-content-type", "t/x"}},
       {{"Date", "D"}, {"X-KSS-B", " 2 "}, {"x-kss-a", "1"}, {"x-amz-c", "3"}},
       "GET\n\n\nD\nx-kss-a:1\nx-kss-b:2\n/bkt/a%2Fb%21?acl&response-content-type=t/x"},
      {"KS3 service request", detail::Ks3Variant(), "", "/", {}, {{"Date", "D"}},
       "GET\n\n\nD\n/"},
      {"OBS: bucket operation, repeats joined, x-obs-date empties the slot",
       detail::ObsVariant(), "bkt", "/", {{"versions", ""}},
       {{"Date", "D"}, {"x-obs-date", "D2"}, {"x-obs-m", "a"}, {"x-obs-m", "b"}},
       "GET\n\n\n\nx-obs-date:D2\nx-obs-m:a,b\n/bkt/?versions"},
      {"OSS v1: x-oss-date fills the slot; key decoded", detail::OssV1Variant(), "bkt",
       "/dir/a%20b.txt", {{"x-oss-process", "image/resize,w_1"}}, {{"x-oss-date", "D3"}},
       "GET\n\n\nD3\nx-oss-date:D3\n/bkt/dir/a b.txt?x-oss-process=image/resize,w_1"},
  };
  for (const auto& c : cases) {
    SignRequest req;
    req.bucket = c.bucket;
    req.path = c.path;
    req.query = c.query;
    req.headers = c.headers;
    auto sts = detail::HeaderSha1StringToSign(c.variant, req);
    ASSERT_TRUE(sts.ok()) << c.name;
    EXPECT_EQ(*sts, c.want) << c.name;
  }
  SignRequest badPath;
  badPath.path = "/a%2";
  EXPECT_FALSE(detail::HeaderSha1StringToSign(detail::FdsVariant(), badPath).ok());
}

TEST(HeaderSha1SignerTest, StoreDateHeaderKeepsDateOut) {
  SignRequest req;
  req.headers = {{"x-obs-date", "Tue, 15 Dec 2026 10:37:06 GMT"}};
  ASSERT_TRUE(NewObsSigner({"AK", "SK"})->Sign(req, 0).ok());
  EXPECT_EQ(req.Header("Date"), "");
  req.headers.clear();
  ASSERT_TRUE(NewFdsSigner({"AK", "SK"})->Sign(req, 0).ok());
  EXPECT_EQ(req.Header("Date"), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(req.Header("Authorization").rfind("Galaxy-V2 AK:", 0), 0u);
}

// ---- COS ----

TEST(CosSignerTest, PublishedVector) {
  const std::string keyTime = "1557989151;1557996351";
  const std::string signKey = detail::CosSignKey("BQYIM75p8x0iWVFSIgqEKwFprpRSVHlz", keyTime);
  EXPECT_EQ(signKey, "eb2519b498b02ac213cb1f3d1a3d27a3b3c9bc5f");

  SignRequest req;
  req.method = "PUT";
  req.host = "examplebucket-1250000000.cos.ap-beijing.myqcloud.com";
  req.path = "/exampleobject%28%E8%85%BE%E8%AE%AF%E4%BA%91%29";
  req.headers = {{"Date", "Thu, 16 May 2019 06:45:51 GMT"},
                 {"Content-Type", "text/plain"},
                 {"Content-Length", "13"},
                 {"Content-MD5", "mQ/fVh815F3k6TAUm8m0eg=="},
                 {"x-cos-acl", "private"},
                 {"x-cos-grant-read", "uin=\"100000000011\""}};
  auto httpString = detail::CosHttpString(
      req, {"date", "host", "content-type", "content-length", "content-md5", "x-cos-acl",
            "x-cos-grant-read"});
  ASSERT_TRUE(httpString.ok());
  EXPECT_EQ(*httpString,
            "put\n/exampleobject(\xe8\x85\xbe\xe8\xae\xaf\xe4\xba\x91)\n\ncontent-length=13&"
            "content-md5=mQ%2FfVh815F3k6TAUm8m0eg%3D%3D&content-type=text%2Fplain&"
            "date=Thu%2C%2016%20May%202019%2006%3A45%3A51%20GMT&"
            "host=examplebucket-1250000000.cos.ap-beijing.myqcloud.com&x-cos-acl=private&"
            "x-cos-grant-read=uin%3D%22100000000011%22\n");
  EXPECT_EQ(detail::CosSignature(signKey, keyTime, *httpString),
            "3b8851a11a569213c17ba8fa7dcf2abec6935172");
}

TEST(CosSignerTest, AuthorizationSignsHostAndEveryParameter) {
  SignRequest req;
  req.host = "b-1250000000.cos.ap-beijing.myqcloud.com";
  req.path = "/a%20b";
  req.query = {{"versionId", "v/1"}, {"acl", ""}};
  const int64_t now = 1557989151;
  ASSERT_TRUE(NewCosSigner({"SID", "BQYIM75p8x0iWVFSIgqEKwFprpRSVHlz"}, 7200)->Sign(req, now).ok());
  auto httpString = detail::CosHttpString(req, {"host"});
  ASSERT_TRUE(httpString.ok());
  EXPECT_EQ(*httpString, "get\n/a b\nacl=&versionid=v%2F1\nhost=" + req.host + "\n");
  const std::string keyTime = "1557989091;1557996351";  // opens a minute early
  EXPECT_EQ(req.Header("Authorization"),
            "q-sign-algorithm=sha1&q-ak=SID&q-sign-time=" + keyTime + "&q-key-time=" + keyTime +
                "&q-header-list=host&q-url-param-list=acl;versionid&q-signature=" +
                detail::CosSignature(
                    detail::CosSignKey("BQYIM75p8x0iWVFSIgqEKwFprpRSVHlz", keyTime), keyTime,
                    *httpString));
}

// ---- Kodo ----

TEST(KodoSignerTest, PrivateDownloadURL) {
  SignRequest req;
  req.scheme = "http";
  req.host = "78re52.com1.z0.glb.clouddn.com";
  req.path = "/resource/flower.jpg";
  auto signer = NewKodoPrivateURLSigner({"AK", "MY_SECRET_KEY"}, 3600);
  ASSERT_TRUE(signer->Sign(req, 1451491200 - 3600).ok());
  EXPECT_EQ(req.URL(),
            "http://78re52.com1.z0.glb.clouddn.com/resource/flower.jpg?e=1451491200&"
            "token=AK%3A438dd8pXocjYuF-6dTcKMtETB2g%3D");
  // Signing again replaces e and token instead of adding a second pair.
  ASSERT_TRUE(signer->Sign(req, 1451491200 - 3600).ok());
  EXPECT_EQ(req.query.size(), 2u);
  EXPECT_EQ(req.query.back().second, "AK:438dd8pXocjYuF-6dTcKMtETB2g=");
}

TEST(KodoSignerTest, QBoxVectors) {
  struct Case {
    const char* contentType;
    const char* text;
    const char* sign;
  } cases[] = {
      {"", "?go=1\n", "cFyRVoWrE3IugPIMP5YJFTO-O-Y="},
      {"application/x-www-form-urlencoded", "?go=1\ntest", "svWRNcacOE-YMsc70nuIYdaa1e4="},
  };
  for (const auto& c : cases) {
    SignRequest req;
    req.scheme = "http";
    req.host = "www.qiniu.com";
    req.path = "";
    req.query = {{"go", "1"}};
    if (*c.contentType) req.SetHeader("Content-Type", c.contentType);
    const std::string text = detail::QBoxSigningText(req, "test");
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(detail::KodoSign("1234567890", text), c.sign);
  }
  SignRequest req;
  req.path = "";
  req.query = {{"go", "1"}};
  ASSERT_TRUE(NewKodoQBoxSigner({"abcdefghklmnopq", "1234567890"})->Sign(req, 0).ok());
  EXPECT_EQ(req.Header("Authorization"), "QBox abcdefghklmnopq:cFyRVoWrE3IugPIMP5YJFTO-O-Y=");
}

TEST(KodoSignerTest, QiniuSigningText) {
  SignRequest req;
  req.method = "post";
  req.host = "rs.qiniuapi.com";
  req.path = "/stat/YTpi";
  req.query = {{"x", "1"}};
  req.headers = {{"x-qiniu-zz", "2"}, {"X-QINIU-AA-bb", "1"}, {"X-Qiniu-", "no name"},
                 {"Content-Type", "application/json"}};
  EXPECT_EQ(detail::QiniuSigningText(req, "{}"),
            "POST /stat/YTpi?x=1\nHost: rs.qiniuapi.com\nContent-Type: application/json\n"
            "X-Qiniu-Aa-Bb: 1\nX-Qiniu-Zz: 2\n\n{}");
  // An octet-stream body is left out.
  req.headers = {{"x-qiniu-zz", "2"}, {"Content-Type", "application/octet-stream"}};
  EXPECT_EQ(detail::QiniuSigningText(req, "bytes"),
            "POST /stat/YTpi?x=1\nHost: rs.qiniuapi.com\nContent-Type: application/octet-stream\n"
            "X-Qiniu-Zz: 2\n\n");
}

}  // namespace
}  // namespace tarn::mig_worker::sources
