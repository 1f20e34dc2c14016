// Request records, bodies, utilities and the "ziv-auth-v1" signer.
#include <gtest/gtest.h>

#include <set>

#include "fake_transport.h"
#include "utils/crypto_util/crypto_util.h"
#include "ziv_sdk/auth/auth.h"
#include "ziv_sdk/util/util.h"
#include "ziv_sdk/ziv/body.h"
#include "ziv_sdk/ziv/request.h"

namespace tarn::ziv {
namespace {

using testing::ChunkStream;

// Letters, digits and - _ . ~ pass through; every other byte becomes % and two upper-case hex
// digits, with a space as %20 and not +. The slash is kept when encodeSlash is false, as a path
// needs.
TEST(UtilTest, UriEncodeKeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in;
    bool encodeSlash;
    std::string want;
  } cases[] = {
      {"azAZ09-_.~", true, "azAZ09-_.~"},  {"a b+c*d", true, "a%20b%2Bc%2Ad"},
      {"/a/b", true, "%2Fa%2Fb"},          {"/a/b", false, "/a/b"},
      {"\xe4\xb8\xad", true, "%E4%B8%AD"},  // each byte of a UTF-8 character
      {"%=&?", false, "%25%3D%26%3F"},
  };
  for (const auto& c : cases) EXPECT_EQ(UriEncode(c.in, c.encodeSlash), c.want) << c.in;
}

TEST(UtilTest, HmacDatesIdsAndDigests) {
  // RFC 4231-style vector computed outside this code.
  EXPECT_EQ(HmacSha256Hex("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  // 1583020800 is midnight UTC of that day, and the remaining 29109 s are 8 h, 5 min and 9 s.
  EXPECT_EQ(FormatISO8601Date(1583049909), "2020-03-01T08:05:09Z");
  EXPECT_EQ(FormatISO8601Date(0), "1970-01-01T00:00:00Z");

  // 8-4-4-4-12 lower-case hex, version 4, variant binary 10.
  auto wellFormed = [](const std::string& id) {
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (id[i] == '-')) return false;
      if (!dash && std::string("0123456789abcdef").find(id[i]) == std::string::npos) return false;
    }
    // Index 14 opens the third group and holds the version. Index 19 opens the fourth; its top
    // bits 10 leave 1000 to 1011, which is 8, 9, a or b.
    return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = NewUUID();
    EXPECT_TRUE(wellFormed(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);

  ChunkStream ok("hello world");
  EXPECT_EQ(*CalculateContentMD5(ok, 11), "XrY7u+Ae7tCTyyK7j1rNww==");
  // A stream that ends after 5 of 11 bytes gives the bare text, while a failing read gets a prefix
  // in front of its own error.
  ChunkStream shortStream("hello");
  EXPECT_EQ(CalculateContentMD5(shortStream, 11).error().ToString(), "unexpected EOF");
  ChunkStream failing("hello world");
  failing.FailAt(3);
  EXPECT_EQ(CalculateContentMD5(failing, 11).error().ToString(),
            "calculate content-md5 occurs error: boom");
}

TEST(CryptoUtilTest, Base64RoundTripAndRejects) {
  // Lengths 0 to 6 cover endings with no, two and one padding character.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(*crypto_util::Base64Decode(crypto_util::Base64Encode(s)), s);
  }
  EXPECT_EQ(crypto_util::Base64Encode(crypto_util::Md5("")), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_FALSE(crypto_util::Base64Decode("Zm9v!A==").has_value());
  EXPECT_FALSE(crypto_util::Base64Decode("Zm=v").has_value());
}

TEST(BodyTest, SizedReaderTakesExactlyWhatIsAsked) {
  const std::string twenty = "abcdefghijklmnopqrst";
  // Both an in-memory stream (windowed, no copy) and a chunked one.
  for (bool inMemory : {true, false}) {
    SCOPED_TRACE(inMemory ? "memory" : "chunked");
    auto make = [&](std::string s) -> std::shared_ptr<ReadCloser> {
      if (inMemory) return std::make_shared<BytesReader>(std::move(s));
      return std::make_shared<ChunkStream>(std::move(s));
    };
    // A size of -1 reads to the end, and the body then reports the 4 bytes found.
    ZivResult<Body> whole = NewBodyFromSizedReader(make("abcd"), -1);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole->Size(), 4);
    EXPECT_EQ(whole->ContentMD5(), crypto_util::Base64Encode(crypto_util::Md5("abcd")));

    // Running dry part-way is an unexpected EOF; a source with nothing at all gives a plain EOF.
    ZivResult<Body> tooShort = NewBodyFromSizedReader(make("abcd"), 10);
    EXPECT_EQ(tooShort.error().ToString(), "unexpected EOF");
    EXPECT_EQ(NewBodyFromSizedReader(make(""), 10).error().ToString(), "EOF");

    // The source is kept so the test can go on reading it: the body must take 10 bytes and no
    // more, or a caller cutting one stream into parts would lose data.
    auto src = make(twenty);
    ZivResult<Body> first = NewBodyFromSizedReader(src, 10);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->Size(), 10);
    EXPECT_EQ(first->ContentMD5(), crypto_util::Base64Encode(crypto_util::Md5("abcdefghij")));
    std::string replay;
    // The digest is known already, so the bytes have been gone through once; the stream must still
    // start at the first of them.
    ASSERT_TRUE(ReadFull(*first->Stream(), 10, replay).ok());
    EXPECT_EQ(replay, "abcdefghij");
    std::string rest;
    ASSERT_TRUE(ReadFull(*src, 10, rest).ok());  // the rest was left unread
    EXPECT_EQ(rest, "klmnopqrst");
  }
}

TEST(RequestTest, EndpointBodyAndQuery) {
  // Without a scheme the protocol is http, and without a port it is 80 or 443 by protocol. A port
  // that is not a number stays in the host and counts as 80.
  struct Case {
    std::string endpoint, protocol, host;
    int port;
    std::string endpointBack;
  } cases[] = {
      {"127.0.0.1:8080", "http", "127.0.0.1:8080", 8080, "http://127.0.0.1:8080"},
      {"https://lum.example", "https", "lum.example", 443, "https://lum.example"},
      {"lum.example", "http", "lum.example", 80, "http://lum.example"},
      {"http://h:bad", "http", "h:bad", 80, "http://h:bad"},
  };
  for (const auto& c : cases) {
    ZivRequest r;
    r.SetEndpoint(c.endpoint);
    EXPECT_EQ(r.Protocol(), c.protocol) << c.endpoint;
    EXPECT_EQ(r.Host(), c.host) << c.endpoint;
    EXPECT_EQ(r.Port(), c.port) << c.endpoint;
    EXPECT_EQ(r.Endpoint(), c.endpointBack) << c.endpoint;
  }
  EXPECT_EQ(ZivRequest().Endpoint(), "");

  ZivRequest r;
  r.SetBody(NewBodyFromString(""));
  EXPECT_TRUE(r.Headers().empty());  // size 0: no Content-Md5, no Content-Length
  EXPECT_EQ(r.Length(), 0);
  r.SetBody(NewBodyFromString("hello world"));
  EXPECT_EQ(r.Header("Content-Length"), "11");
  EXPECT_EQ(r.Header("Content-Md5"), "XrY7u+Ae7tCTyyK7j1rNww==");
  EXPECT_EQ(r.Length(), 11);

  // Parameters are sorted by name, an empty value keeps its =, and a slash is encoded here, unlike
  // in a path.
  r.SetParam("uploads", "");
  r.SetParam("a b", "c/d");
  EXPECT_EQ(r.QueryString(), "a%20b=c%2Fd&uploads=");
}

// Input for the fixed signature below, so a change to a signed value here needs a new signature
// there. It mixes what must be normalised (spaces, upper case, an untrimmed value) with what must
// stay out (User-Agent, x-ziv-request-id and the Authorization parameter).
ZivRequest VectorRequest() {
  ZivRequest r;
  r.SetMethod("PUT");
  r.SetUri("/bucket/a b/c+d~*.txt");
  r.SetParam("partNumber", "1");
  r.SetParam("uploadId", "a/b c");
  r.SetParam("acl", "");
  r.SetParam("Authorization", "zz");  // sent, never signed
  r.SetHeader("Host", "127.0.0.1:8080");
  r.SetHeader("Content-Length", "11");
  r.SetHeader("Content-Md5", "XrY7u+Ae7tCTyyK7j1rNww==");
  r.SetHeader("Content-Type", " text/plain ");
  r.SetHeader("User-Agent", "ua");
  r.SetHeader("x-ziv-date", "2020-03-01T08:05:09Z");
  r.SetHeader("x-ziv-request-id", "rid");
  r.SetHeader("X-Ziv-Meta-K", "v");
  return r;
}

TEST(SignerTest, MatchesIndependentlyComputedVector) {
  ZivCredentials cred{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  SignOptions opt;
  opt.Timestamp = 1583049909;
  ZivRequest r = VectorRequest();
  ZivV1Signer().Sign(&r, &cred, &opt);
  // The parts are version, access key, signing time, validity in seconds, signed header names and
  // signature. 1800 is the default, as opt sets just the time; the names are lower-case and
  // sorted.
  EXPECT_EQ(r.Header("Authorization"),
            "ziv-auth-v1/AKIDEXAMPLE/2020-03-01T08:05:09Z/1800/"
            "content-length;content-md5;content-type;host;x-ziv-date;x-ziv-meta-k/"
            "81527b04a1f9bc8b88df4d60fc15c5b69f809ea79579dd15c4ec1c791402ff7a");
  EXPECT_EQ(r.Header("Content-Type"), " text/plain ");  // signed trimmed, sent unchanged
  EXPECT_EQ(r.Params().at("Authorization"), "zz");
}

TEST(SignerTest, CanonicalFormsAndOptionalParts) {
  EXPECT_EQ(getCanonicalURIPath(""), "/");
  EXPECT_EQ(getCanonicalURIPath("/a b/c"), "/a%20b/c");
  EXPECT_EQ(getCanonicalURIPath("x~-_."), "/x~-_.");
  EXPECT_EQ(getCanonicalQueryString({{"b", ""}, {"AUTHORIZATION", "x"}, {"a", "1+2"}}),
            "a=1%2B2&b=");

  std::vector<std::string> names;
  // Of five headers two remain: the others are not signed even when present. Lines are joined by a
  // newline with none at the end, and names gets the same headers in the same order.
  std::string lines = getCanonicalHeaders({{"User-Agent", "ua"},
                                           {"x-ziv-request-id", "r"},
                                           {"Authorization", "old"},
                                           {"x-ziv-acl", "private"},
                                           {"Host", "h"}},
                                          DEFAULT_HEADERS_TO_SIGN(), &names);
  EXPECT_EQ(lines, "host:h\nx-ziv-acl:private");
  EXPECT_EQ(names, (std::vector<std::string>{"host", "x-ziv-acl"}));

  // A session token is sent and signed; absent credentials leave no signature.
  ZivCredentials cred{"AK", "SK", "token-1"};
  ZivRequest r;
  r.SetMethod("GET");
  r.SetHeader("Host", "h");
  ZivV1Signer().Sign(&r, &cred, nullptr);
  EXPECT_EQ(r.Header("x-ziv-security-token"), "token-1");
  // The slashes on both sides make this the whole list. The token is in it, so it has to be set
  // before the signed headers are collected.
  EXPECT_NE(r.Header("Authorization").find("/host;x-ziv-security-token/"), std::string::npos);
  ZivRequest unsigned_;
  // Null credentials are accepted and leave the request without a signature.
  ZivV1Signer().Sign(&unsigned_, nullptr, nullptr);
  EXPECT_EQ(unsigned_.Header("Authorization"), "");
}

TEST(ErrorTest, Texts) {
  // The status is not part of the text, so 404 does not show up below.
  ZivServiceError e{"NoSuchKey", "gone", "rid-1", 404};
  EXPECT_EQ(e.ToString(), "[Code: NoSuchKey; Message: gone; RequestId: rid-1]");
  EXPECT_EQ(ZivError(e).ToString(), e.ToString());
  EXPECT_EQ(ZivError::Client("bad").ToString(), "bad");
  EXPECT_EQ(ZivError().ToString(), "<nil>");
}

}  // namespace
}  // namespace tarn::ziv
