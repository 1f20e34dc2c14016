#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

#include "agent_main/app.h"
#include "agent_main/flags.h"

namespace tarn::agent_main {
namespace {

TEST(FlagsTest, ValueForms) {
  struct Case {
    std::vector<std::string> args;
    Flags want;
  };
  const Case cases[] = {
      {{}, {false, "../conf", false}},
      {{"-c", "/etc/tarn"}, {false, "/etc/tarn", false}},
      {{"-c=/etc/tarn"}, {false, "/etc/tarn", false}},
      {{"--c", "x", "-v"}, {false, "x", true}},
      {{"-v=false", "-h"}, {true, "../conf", false}},
      {{"-c", "-v"}, {false, "-v", false}},  // a value option takes the next argument whatever it is
      {{"-v", "rest", "-x"}, {false, "../conf", true}},  // parsing stops at the first non-option
      {{"--", "-x"}, {false, "../conf", false}},
      {{"-t", "-c", "/etc/tarn"}, {false, "/etc/tarn", false, true}},
      {{"-t=false"}, {false, "../conf", false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const FlagParse r = ParseFlags(c.args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.flags.help, c.want.help);
    EXPECT_EQ(r.flags.conf_dir, c.want.conf_dir);
    EXPECT_EQ(r.flags.version, c.want.version);
    EXPECT_EQ(r.flags.test, c.want.test);
  }
}

TEST(FlagsTest, Errors) {
  EXPECT_EQ(ParseFlags({"-x"}).error, "flag provided but not defined: -x");
  EXPECT_EQ(ParseFlags({"-c"}).error, "flag needs an argument: -c");
  EXPECT_EQ(ParseFlags({"-v=2"}).error, "invalid boolean value \"2\" for -v: parse error");
  EXPECT_EQ(ParseFlags({"---c"}).error, "bad flag syntax: ---c");
}

TEST(LimitCpusTest, RestrictsTheCallingThreadAndItsChildren) {
  // On a thread of its own, so the test process keeps its cores.
  std::thread([] {
    cpu_set_t before;
    sched_getaffinity(0, sizeof before, &before);
    ASSERT_TRUE(LimitCpus(1).ok());
    int child_count = 0;
    std::thread([&] {
      cpu_set_t s;
      sched_getaffinity(0, sizeof s, &s);
      child_count = CPU_COUNT(&s);
    }).join();
    EXPECT_EQ(child_count, 1);
    // Asking for more than there are leaves the set as it is.
    ASSERT_TRUE(LimitCpus(CPU_SETSIZE).ok());
    cpu_set_t after;
    sched_getaffinity(0, sizeof after, &after);
    EXPECT_EQ(CPU_COUNT(&after), 1);
  }).join();
}

}  // namespace
}  // namespace tarn::agent_main
