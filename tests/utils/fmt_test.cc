/*
 * Checks Sprintf by comparing its exact output with expected text, first for well-formed formats
 * and then for formats that do not fit their arguments. Point and Color are sample user types:
 * Point supplies its own text through two methods that call Sprintf in turn, and Color has to
 * print as its number.
 */
#include "utils/fmt.h"

#include <gtest/gtest.h>

#include "utils/status.h"

namespace tarn {
namespace {

struct Point {
  int64_t X = 0;
  int64_t Y = 0;
  // %v and %s take this form and %#v takes GoString, so Point{1, 2} gives {1 2} or main.Point{X:1,
  // Y:2}.
  std::string ToString() const { return Sprintf("{%d %d}", X, Y); }
  std::string GoString() const { return Sprintf("main.Point{X:%d, Y:%d}", X, Y); }
};

enum class Color { kRed = 3 };

TEST(SprintfTest, Verbs) {
  struct Case {
    std::string got;
    std::string want;
  };
  const std::string name = "agent";
  // A width counts the sign, so %03d of -7 has one zero. The smallest int64_t is written as a
  // subtraction because 9223372036854775808 does not fit a signed literal.
  const Case cases[] = {
      {Sprintf("plain text"), "plain text"},
      {Sprintf("%s:%d", name, 8998), "agent:8998"},
      {Sprintf("%02d:%02d", 5, 17), "05:17"},
      {Sprintf("%04d-%02d-%02d", 2021, 3, 7), "2021-03-07"},
      {Sprintf("%5d|%-5d|", 42, 42), "   42|42   |"},
      {Sprintf("%03d", -7), "-07"},
      {Sprintf("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Sprintf("%d", int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Sprintf("%t %t", true, false), "true false"},
      {Sprintf("%q", std::string("a\"b\\c\n\t\x01")), "\"a\\\"b\\\\c\\n\\t\\x01\""},
      {Sprintf("%f", 1.5), "1.500000"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%v", 0.25), "0.25"},
      {Sprintf("%v %v %v", 7, "x", true), "7 x true"},
      {Sprintf("%v", Point{1, 2}), "{1 2}"},
      {Sprintf("%#v", Point{1, 2}), "main.Point{X:1, Y:2}"},
      {Sprintf("%s", Point{1, 2}), "{1 2}"},
      {Sprintf("%#v", std::string("q")), "\"q\""},
      {Sprintf("%d", Color::kRed), "3"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%x %X", 255, 255), "ff FF"},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%s", Status::Error("boom")), "boom"},
      {Sprintf("%v", Status::OK()), "<nil>"},
      {Sprintf("%s", static_cast<const char*>(nullptr)), "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A bad format still gives a string: the parts that fit are kept, and a marker starting with %!
// shows what was missing, surplus or unknown.
TEST(SprintfTest, MistakesShowInsteadOfCrashing) {
  EXPECT_EQ(Sprintf("%d and %s", 1), "1 and %!s(MISSING)");
  EXPECT_EQ(Sprintf("%d", 1, "x"), "1%!(EXTRA string=x)");
  EXPECT_EQ(Sprintf("end %"), "end %!(NOVERB)");
  EXPECT_EQ(Sprintf("%z", 3), "%!z(int=3)");
}

}  // namespace
}  // namespace tarn
