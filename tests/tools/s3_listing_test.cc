// The bucket listing's page choice: keys, common prefixes and tokens over
// several pages, so that a client following the tokens sees every entry
// once, in order.
#include "emulator_common/s3_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tools_common::ListV2Page;
using tools_common::ListV2Query;
using tools_common::PageOfKeys;

// Each page as "key key | prefix prefix", following the tokens to the end.
std::vector<std::string> Pages(const std::vector<std::string>& keys, ListV2Query q) {
  // One string for each page, in the order the tokens led to them. A key is followed by a space
  // and a prefix is preceded by one, so an empty page reads "|" and a page of prefixes alone reads
  // "| d/e/".
  std::vector<std::string> out;
  // The cap ends the walk when a token makes no progress: twenty pages then fail the comparison
  // instead of looping forever.
  for (int i = 0; i < 20; ++i) {
    const ListV2Page page = PageOfKeys(keys, q);
    std::string text;
    for (const std::string& k : page.keys) text += k + " ";
    text += "|";
    for (const std::string& p : page.commonPrefixes) text += " " + p;
    out.push_back(text);
    // The truncated flag ends the walk, not an empty token.
    if (!page.truncated) break;
    EXPECT_FALSE(page.nextToken.empty());
    // Nothing else in the query changes, so startAfter is sent again along with the token. In the
    // case "b/1" with one key per page, the second page must still move on to b/3.
    q.continuationToken = page.nextToken;
  }
  return out;
}

TEST(S3ListingTest, PagesFollowTheTokens) {
  // The keys are in byte order. "d/" is a key and at the same time the directory prefix of the two
  // after it.
  const std::vector<std::string> keys = {"a", "b/1", "b/2", "b/3", "c", "d/", "d/e/f", "d/g"};
  // maxKeys counts keys and common prefixes together. With delimiter "/" and two per page, "a" and
  // "b/" fill page one; b/1 to b/3 are folded into "b/", so page two starts at "c".
  struct Case {
    const char* what;
    std::string prefix, delimiter, startAfter;
    int maxKeys;
    std::vector<std::string> pages;
  } cases[] = {
      {"flat pages", "", "", "", 3, {"a b/1 b/2 |", "b/3 c d/ |", "d/e/f d/g |"}},
      {"a rolled-up prefix is one entry, never repeated on the next page", "", "/", "", 2,
       {"a | b/", "c | d/"}},
      {"within a prefix", "d/", "/", "", 1000, {"d/ d/g | d/e/"}},
      {"a prefix that is itself a key", "d/", "/", "", 1, {"d/ |", "| d/e/", "d/g |"}},
      {"start-after a key", "", "", "b/2", 1000, {"b/3 c d/ d/e/f d/g |"}},
      {"start-after inside a prefix", "b/", "", "b/1", 1, {"b/2 |", "b/3 |"}},
      {"nothing after the last key", "", "", "d/g", 1000, {"|"}},
      {"no keys wanted", "", "", "", 0, {"|"}},
      {"a prefix nothing has", "x", "/", "", 1000, {"|"}},
  };
  for (const Case& c : cases) {
    ListV2Query q;
    q.prefix = c.prefix;
    q.delimiter = c.delimiter;
    q.startAfter = c.startAfter;
    q.maxKeys = c.maxKeys;
    EXPECT_EQ(Pages(keys, q), c.pages) << c.what;
  }
}

TEST(S3ListingTest, QueryIsCheckedBeforeAnyPage) {
  struct Case {
    const char* query;
    int status;  // 0: accepted
    const char* code;
  } cases[] = {
      {"list-type=2&prefix=a%2Fb&max-keys=5000&encoding-type=url&fetch-owner=true", 0, ""},
      {"prefix=a", 501, "NotImplemented"},
      {"list-type=1", 501, "NotImplemented"},
      {"list-type=2&max-keys=ten", 400, "InvalidArgument"},
      {"list-type=2&max-keys=", 400, "InvalidArgument"},
      {"list-type=2&encoding-type=xml", 400, "InvalidArgument"},
      {"list-type=2&continuation-token=kzz", 400, "InvalidArgument"},
      {"list-type=2&continuation-token=k6", 400, "InvalidArgument"},
      {"list-type=2&marker=a", 400, "InvalidArgument"},
      {"list-type=2&prefix=%zz", 400, "InvalidURI"},
  };
  for (const Case& c : cases) {
    ListV2Query q;
    // Stays 0 unless the parser refuses the query, the value the table uses for accepted rows.
    int status = 0;
    std::string code, message;
    const bool ok = tools_common::ParseListV2Query(c.query, &q, &status, &code, &message);
    EXPECT_EQ(ok, c.status == 0) << c.query;
    // Status and code are compared for refused queries only.
    if (!ok) {
      EXPECT_EQ(status, c.status) << c.query;
      EXPECT_EQ(code, c.code) << c.query;
    }
  }
  ListV2Query q;
  int status = 0;
  std::string code, message;
  // The loop drops what it parsed, so the accepted row is parsed again to look at its values.
  ASSERT_TRUE(tools_common::ParseListV2Query(cases[0].query, &q, &status, &code, &message));
  EXPECT_EQ(q.prefix, "a/b");
  // The query asked for 5000.
  EXPECT_EQ(q.maxKeys, 1000);  // at most a thousand per page
  EXPECT_TRUE(q.urlEncoding);
}

}  // namespace
