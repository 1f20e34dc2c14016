/*
 * Checks the conversion between Unix seconds and the text forms of a UTC date. The first test
 * formats each sample in three ways and parses the RFC 1123 form back to the same number; the
 * second feeds the parser text it must refuse.
 */
#include "utils/http_date.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

// The samples include the leap day 29 Feb 2024, the last second of year 9999, and -1, which must
// fall on the day before the epoch instead of rounding towards zero.
TEST(HttpDateTest, FormatsAndParsesBack) {
  struct Case {
    int64_t unix;
    const char* rfc1123;
    const char* iso;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT", "19700101T000000Z"},
      {1369353600, "Fri, 24 May 2013 00:00:00 GMT", "20130524T000000Z"},
      {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT", "20240229T235959Z"},
      {1797331000, "Tue, 15 Dec 2026 10:36:40 GMT", "20261215T103640Z"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT", "99991231T235959Z"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT", "19691231T235959Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC1123(c.unix), c.rfc1123);
    EXPECT_EQ(FormatISO8601Compact(c.unix), c.iso);
    // The date stamp is the first eight characters of the compact form: 20130524 out of
    // 20130524T000000Z.
    EXPECT_EQ(FormatDateStamp(c.unix), std::string(c.iso).substr(0, 8));
    auto back = ParseRFC1123(c.rfc1123);
    ASSERT_TRUE(back.ok()) << c.rfc1123;
    EXPECT_EQ(*back, c.unix);
  }
}

TEST(HttpDateTest, ParseRejectsOtherForms) {
  EXPECT_EQ(ParseRFC1123("").status().message(), "time string is empty");
  EXPECT_EQ(ParseRFC1123("Tue, 31 Feb 2020 08:05:09 GMT").status().message(),
            "parsing time \"Tue, 31 Feb 2020 08:05:09 GMT\": not an RFC 1123 GMT date (day out "
            "of range)");
  // The parser must match the whole string, so even a single trailing blank or a lower-case month
  // is refused.
  for (const char* bad : {
           "Tue, 10 Mar 2020 08:05:09 +0000", "Tue, 10 Mar 2020 08:05:09 UTC",
           "Tuesday, 10-Mar-20 08:05:09 GMT", "Tue Mar 10 08:05:09 2020",
           "Tue, 1 Mar 2020 08:05:09 GMT",    "Tue, 10 mar 2020 08:05:09 GMT",
           "Xyz, 10 Mar 2020 08:05:09 GMT",   "Tue, 10 Mar 2020 24:00:00 GMT",
           "Tue, 10 Mar 2020 08:60:09 GMT",   "Tue, 10 Mar 2020 08:05:09 GMT ",
           "Tue, 1a Mar 2020 08:05:09 GMT",   "20200310T080509Z",
       }) {
    EXPECT_FALSE(ParseRFC1123(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace tarn
