/*
 * Checks the INI parser by parsing short texts into a plain record and looking at the fields or at
 * the error text. Bind ties section and key names to the fields of a Rec, ParseInto runs the
 * parser with that schema, and Set turns the result into one line for the table of value rules.
 * The later tests cover absent keys, error positions, values kept out of messages, and reading
 * from a file.
 */
#include "utils/ini.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "utils/fmt.h"

namespace tarn::ini {
namespace {

struct Rec {
  std::string name;
  int32_t small = 0;
  int64_t big = 0;
  bool flag = false;
  std::vector<std::string> list;
  std::string other;
};

// The parser writes through these pointers, so r must stay alive and in place for as long as the
// schema is used.
Schema Bind(Rec& r) {
  Schema s;
  s.Section("Main")
      .Text("Name", &r.name)
      .Int32("Small", &r.small)
      .Int64("Big", &r.big)
      .Bool("Flag", &r.flag)
      .List("Item", &r.list);
  // Name exists in both sections and goes to a different field in each, so a key has to be looked
  // up within its section.
  s.Section("Other").Text("Name", &r.other);
  return s;
}

// t.conf is only a label for error messages; the text comes from memory.
Status ParseInto(Rec& r, const std::string& text) { return Parse(text, Bind(r), "t.conf"); }

// The text mixes a byte order mark, CRLF line ends, both comment signs, names in any letter case,
// a bare boolean key and quoted values. Main is opened a second time at the end, and its Item adds
// to the list begun earlier.
TEST(IniTest, ReadsTheDialect) {
  Rec r;
  const Status st = ParseInto(r,
                              "\xEF\xBB\xBF; a comment\r\n"
                              "  # another\n"
                              "\n"
                              "[ main ]\n"
                              "  nAmE   =   two words  \r\n"
                              "SMALL=-2147483648\n"
                              "big = 9223372036854775807\n"
                              "flag\n"
                              "item = a\n"
                              "item = \"b;#\"\n"
                              "[OTHER]\n"
                              "name = \"q\\\"uo\\\\te\\n\\t\"   \n"
                              "[Main]\n"
                              "Item = c\n");
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(r.name, "two words");
  EXPECT_EQ(r.small, INT32_MIN);
  EXPECT_EQ(r.big, INT64_MAX);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.list, (std::vector<std::string>{"a", "b;#", "c"}));
  // In the file the value reads "q\"uo\\te\n\t". Its escapes become a quote, a backslash, a
  // newline and a tab, and the blanks after the closing quote are dropped.
  EXPECT_EQ(r.other, "q\"uo\\te\n\t");
}

// The fields a case set, in a compact form: only those not at their zero value.
std::string Set(const Rec& r) {
  std::string out;
  auto add = [&](const std::string& part) { out += (out.empty() ? "" : " ") + part; };
  if (!r.name.empty()) add(Sprintf("name=%q", r.name));
  if (r.small != 0) add(Sprintf("small=%d", r.small));
  if (r.big != 0) add(Sprintf("big=%d", r.big));
  if (r.flag) add("flag");
  if (!r.list.empty()) add(Sprintf("list=%v", r.list));
  return out;
}

// A field at its zero value leaves no trace in Set, so the cases that expect an empty string first
// set the field and then clear it; otherwise an ignored line would pass too. For lists, Item = a,
// Item = b, a bare Item and Item = c end as [c]: the bare key drops a and b, and c starts the list
// again.
TEST(IniTest, ValueRules) {
  struct Case {
    const char* body;  // lines after "[Main]"
    const char* want;
  };
  const Case cases[] = {
      {"Flag = YES", "flag"},
      {"Flag = On", "flag"},
      {"Flag = 1", "flag"},
      {"Flag = TRUE\nFlag = off", ""},
      {"Flag\nFlag = no", ""},
      {"Flag = 1\nFlag = 0", ""},
      {"Flag = 1\nFlag = False", ""},
      {"Small = +2147483647", "small=2147483647"},
      {"Big = -9223372036854775808", "big=-9223372036854775808"},
      {"Name = a\nName = b", "name=\"b\""},               // the last one wins
      {"Name = x\nName =", ""},                            // empty text
      {"Name = a\"b\\n", "name=\"a\\\"b\\\\n\""},        // unquoted: as written
      {"Name = x\nName = \"\"", ""},
      {"Item = a\nItem = b\nItem\nItem = c", "list=[c]"},  // a bare key empties
      {"Item = a\nItem", ""},
      {"Item = x\nItem = x", "list=[x x]"},
  };
  for (const Case& c : cases) {
    Rec r;
    const Status st = ParseInto(r, std::string("[Main]\n") + c.body);
    ASSERT_TRUE(st.ok()) << c.body << ": " << st.message();
    EXPECT_EQ(Set(r), c.want) << c.body;
  }
}

TEST(IniTest, AbsentKeysKeepTheirValues) {
  Rec r;
  r.small = 7;
  // Values set before the parse act as defaults: a key the text leaves out must not reset its
  // field, not even a list.
  r.list = {"kept"};
  ASSERT_TRUE(ParseInto(r, "[Main]\nName = x\n").ok());
  EXPECT_EQ(r.small, 7);
  EXPECT_EQ(r.list, std::vector<std::string>{"kept"});
}

// Errors read name:line: reason, with lines counted from 1. Small without an equals sign lacks a
// value, while "Small =" has an empty one that fails as an integer, so the two messages differ.
// The range cases sit one past a limit, such as 2147483648 against the largest int32_t,
// 2147483647.
TEST(IniTest, MalformedInputNamesTheLineAndKey) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"[Main]\nFoo = 1", "t.conf:2: unknown key \"Foo\" in section \"Main\""},
      {"[Mian]\nName = x", "t.conf:1: unknown section \"Mian\""},
      {"Name = x", "t.conf:1: key \"Name\" before any section"},
      {"[Main\nName = x", "t.conf:1: malformed section header"},
      {"[]", "t.conf:1: malformed section header"},
      {"[Main] x", "t.conf:1: malformed section header"},
      {"[Main]\n!!garbage!!", "t.conf:2: malformed line"},
      {"[Main]\n= 5", "t.conf:2: malformed line"},
      {"[Main]\nName x = 1", "t.conf:2: malformed line"},
      {"[Main]\nSmall", "t.conf:2: key \"Small\" of section \"Main\" needs a value"},
      {"[Main]\nBig", "t.conf:2: key \"Big\" of section \"Main\" needs a value"},
      {"[Main]\nName", "t.conf:2: key \"Name\" of section \"Main\" needs a value"},
      {"[Main]\nSmall = 12a", "t.conf:2: invalid integer \"12a\" for key \"Small\""},
      {"[Main]\nSmall = 0x10", "t.conf:2: invalid integer \"0x10\" for key \"Small\""},
      {"[Main]\nSmall =", "t.conf:2: invalid integer \"\" for key \"Small\""},
      {"[Main]\nSmall = 1.5", "t.conf:2: invalid integer \"1.5\" for key \"Small\""},
      {"[Main]\nSmall = 2147483648",
       "t.conf:2: value \"2147483648\" of key \"Small\" is out of range for a 32-bit integer"},
      {"[Main]\nSmall = -2147483649",
       "t.conf:2: value \"-2147483649\" of key \"Small\" is out of range for a 32-bit integer"},
      {"[Main]\nBig = 9223372036854775808",
       "t.conf:2: value \"9223372036854775808\" of key \"Big\" is out of range for a 64-bit "
       "integer"},
      {"[Main]\nFlag = maybe", "t.conf:2: invalid boolean \"maybe\" for key \"Flag\""},
      {"[Main]\nFlag =", "t.conf:2: invalid boolean \"\" for key \"Flag\""},
      {"[Main]\nName = \"open", "t.conf:2: unterminated quoted value of key \"Name\""},
      {"[Main]\nName = \"ends in escape\\\"", "t.conf:2: unterminated quoted value of key \"Name\""},
      {"[Main]\nName = \"a\" b", "t.conf:2: text after the closing quote of key \"Name\""},
      {"[Main]\nName = \"a\\x\"", "t.conf:2: unknown escape in the value of key \"Name\""},
  };
  for (const Case& c : cases) {
    Rec r;
    const Status st = ParseInto(r, c.text);
    EXPECT_FALSE(st.ok()) << c.text;
    EXPECT_EQ(st.message(), c.error) << c.text;
  }
}

TEST(IniTest, TextValuesStayOutOfErrors) {
  Rec r;
  // The parser sees s3cr3t\q in quotes and fails on the unknown escape. Number and boolean errors
  // quote the offending value, but here the message must do without it.
  const Status st = ParseInto(r, "[Main]\nName = \"s3cr3t\\q\"");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().find("s3cr3t"), std::string::npos) << st.message();
}

TEST(IniTest, ParseFileReadsAndReportsThePath) {
  const std::string path = testing::TempDir() + "ini_test.conf";
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("[Main]\nSmall = 5\nBig = x\n", f);
  // Closing flushes the buffered text; before that, ParseFile could find the file empty.
  std::fclose(f);
  Rec r;
  // The path takes the place of the name that Parse is given, and Big stands on the third line.
  EXPECT_EQ(ParseFile(path, Bind(r)).message(),
            path + ":3: invalid integer \"x\" for key \"Big\"");
  std::remove(path.c_str());

  // The file has just been removed, so the same path now gives the open error.
  const Status missing = ParseFile(path, Bind(r));
  EXPECT_EQ(missing.message(), "open " + path + ": no such file or directory");
  EXPECT_EQ(Parse("[Main]\nX", Bind(r)).message(), "line 2: unknown key \"X\" in section \"Main\"");
}

}  // namespace
}  // namespace tarn::ini
