#include "utils/url.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

TEST(UrlEncodingTest, Variants) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {PercentEncode("a-b_c.d~e/f g", "-/"), "a-b%5Fc%2Ed%7Ee/f%20g"},
      {PercentEncode("\xe4\xb8\xad", ""), "%E4%B8%AD"},
      {UriEncode("azAZ09-_.~", true), "azAZ09-_.~"},
      {UriEncode("/a b+c*d", true), "%2Fa%20b%2Bc%2Ad"},
      {UriEncode("/a b", false), "/a%20b"},
      {QueryEscape("photos/2020/a b.jpg"), "photos%2F2020%2Fa+b.jpg"},
      {QueryEscape("~*'()!"), "~%2A%27%28%29%21"},
      // KS3 keys: "/" kept, blanks %20, "*" encoded, "~" raw; a leading "/"
      // and every "//" carry one encoded slash.
      {Ks3EncodeKey("dir/a b+c*~.txt"), "dir/a%20b%2Bc%2A~.txt"},
      {Ks3EncodeKey("/lead"), "%2Flead"},
      {Ks3EncodeKey("a//b"), "a/%2Fb"},
      {Ks3EncodeKey("a///b"), "a/%2F/b"},
      {Ks3EncodeKey("\xe4\xb8\xad!'()"), "%E4%B8%AD%21%27%28%29"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(UrlEncodingTest, Decoding) {
  EXPECT_EQ(QueryUnescape("photos%2F2020%2Fa+b.jpg").value(), "photos/2020/a b.jpg");
  EXPECT_EQ(PercentDecode("a+b%2520%e4%B8%ad").value(), "a+b%20\xe4\xb8\xad");
  EXPECT_EQ(PathUnescape("a+b").value(), "a+b");
  const std::string bytes("\x01\xff%+ ~/", 7);
  EXPECT_EQ(QueryUnescape(QueryEscape(bytes)).value(), bytes);
  EXPECT_EQ(PercentDecode(UriEncode(bytes, true)).value(), bytes);
  for (const char* bad : {"%", "a%2", "%zz", "%%41", "%4"}) {
    EXPECT_FALSE(PercentDecode(bad).ok()) << bad;
    EXPECT_FALSE(QueryUnescape(bad).ok()) << bad;
  }
  EXPECT_EQ(PercentDecode("x%g1").status().message(), "invalid URL escape \"%g1\"");
}

TEST(SplitURLTest, Accepted) {
  struct Case {
    const char* in;
    URLParts want;
  } cases[] = {
      {"https://h:1/p?q", {"https", "h", "1", "/p", "q"}},
      {"HTTP://Example.com/a/b%20c?x=1&y#frag", {"http", "Example.com", "", "/a/b%20c", "x=1&y"}},
      {"h:1", {"", "h", "1", "", ""}},
      {"h", {"", "h", "", "", ""}},
      {"ks3-cn-beijing.ksyuncs.com/", {"", "ks3-cn-beijing.ksyuncs.com", "", "/", ""}},
      {"http://[::1]:8080/x", {"http", "::1", "8080", "/x", ""}},
      {"[fe80::1]", {"", "fe80::1", "", "", ""}},
      {"http://127.0.0.1:65535?acl", {"http", "127.0.0.1", "65535", "", "acl"}},
  };
  for (const auto& c : cases) {
    auto got = SplitURL(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.status().message();
    EXPECT_EQ(got->scheme, c.want.scheme) << c.in;
    EXPECT_EQ(got->host, c.want.host) << c.in;
    EXPECT_EQ(got->port, c.want.port) << c.in;
    EXPECT_EQ(got->path, c.want.path) << c.in;
    EXPECT_EQ(got->query, c.want.query) << c.in;
  }
  EXPECT_EQ(SplitURL("http://[::1]:9/").value().HostPort(), "[::1]:9");
  EXPECT_EQ(SplitURL("h").value().HostPort(), "h");
}

TEST(SplitURLTest, Rejected) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"", "empty URL"},
      {"http://", "URL has no host"},
      {":80", "URL has no host"},
      {"http:///path", "URL has no host"},
      {"1http://h", "invalid URL scheme \"1http\""},
      {"://h", "invalid URL scheme \"\""},
      {"http://u:p@h/", "user information in a URL is not supported"},
      {"h:", "invalid port \"\" in URL"},
      {"h:0", "invalid port \"0\" in URL"},
      {"h:65536", "invalid port \"65536\" in URL"},
      {"h:+80", "invalid port \"+80\" in URL"},
      {"h:8a", "invalid port \"8a\" in URL"},
      {"http://[::1/x", "URL host has an unclosed \"[\""},
      {"[::1]x", "unexpected \"x\" after the URL's IPv6 host"},
      {"[not-ip]:1", "invalid IPv6 host \"not-ip\" in URL"},
      {"http://h /x", "URL holds a control character or a blank"},
      {"http://h\n", "URL holds a control character or a blank"},
  };
  for (const auto& c : cases) {
    auto got = SplitURL(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.status().message(), c.error) << c.in;
  }
}

TEST(SplitURLTest, IsIPAddress) {
  for (const char* ip : {"127.0.0.1", "10.1.2.3", "::1", "[::1]", "2001:db8::8a2e:370:7334"}) {
    EXPECT_TRUE(IsIPAddress(ip)) << ip;
  }
  for (const char* host : {"", "localhost", "1.2.3", "1.2.3.256", "bucket.127.0.0.1", "[::1",
                           "s3.amazonaws.com"}) {
    EXPECT_FALSE(IsIPAddress(host)) << host;
  }
}

}  // namespace
}  // namespace tarn
