/*
 * Checks the metrics registry through the text it renders, and then the address allow list parsed
 * from a string. A registry hands out families by name, a family hands out children by label
 * values, and updates to the children show up in Render. The allow list tests parse a list and ask
 * whether a peer address is let in.
 */
#include "utils/metrics.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "utils/allow_list.h"

namespace tarn::metrics {
namespace {

// Each case fills a fresh registry and checks the exact exposition text.
TEST(MetricsExposition, Families) {
  struct Case {
    const char* what;
    void (*fill)(Registry&);
    const char* want;
  };
  const Case cases[] = {
      {"plain counter",
       [](Registry& r) { r.Counters("t_done_total", "Things done.").With({}).Inc(3); },
       "# HELP t_done_total Things done.\n# TYPE t_done_total counter\nt_done_total 3\n"},
      {"labelled gauge, children in label order",
       [](Registry& r) {
         // Label values go by position: type first, then pool. The child 1,b is created first but
         // printed second, since children are sorted by their values. The child 0,a ends at 7 - 1
         // = 6.
         auto& g = r.Gauges("t_queue", "Queued.", {"type", "pool"});
         g.With({"1", "b"}).Set(2.5);
         g.With({"0", "a"}).Set(7);
         g.With({"0", "a"}).Add(-1);
       },
       "# HELP t_queue Queued.\n# TYPE t_queue gauge\n"
       "t_queue{type=\"0\",pool=\"a\"} 6\nt_queue{type=\"1\",pool=\"b\"} 2.5\n"},
      {"histogram buckets are cumulative, +Inf equals the count",
       [](Registry& r) {
         // The bounds are given out of order and must come out sorted.
         auto& h = r.Histograms("t_seconds", "Latency.", {"to"}, {0.1, 1, 0.5});
         // A bound includes its own value: 0.05 and 0.1 make 2 at le="0.1", 0.3 raises that to 3
         // at 0.5, nothing is added at 1, and 2.0 counts only under +Inf, giving 4. The sum is
         // 0.05 + 0.1 + 0.3 + 2.0 = 2.45.
         for (double v : {0.05, 0.1, 0.3, 2.0}) h.With({"src"}).Observe(v);
       },
       "# HELP t_seconds Latency.\n# TYPE t_seconds histogram\n"
       "t_seconds_bucket{to=\"src\",le=\"0.1\"} 2\n"
       "t_seconds_bucket{to=\"src\",le=\"0.5\"} 3\n"
       "t_seconds_bucket{to=\"src\",le=\"1\"} 3\n"
       "t_seconds_bucket{to=\"src\",le=\"+Inf\"} 4\n"
       "t_seconds_sum{to=\"src\"} 2.45\n"
       "t_seconds_count{to=\"src\"} 4\n"},
      {"label values and help escaped",
       [](Registry& r) {
         // Help text escapes the backslash and the newline; a label value also escapes the double
         // quote, which would otherwise end it.
         r.Counters("t_x_total", "a\\b\nc", {"job"}).With({"q\"\\\nz"}).Inc();
       },
       "# HELP t_x_total a\\\\b\\nc\n# TYPE t_x_total counter\n"
       "t_x_total{job=\"q\\\"\\\\\\nz\"} 1\n"},
      {"families sorted by name, a second lookup reuses the first",
       [](Registry& r) {
         r.Counters("t_b_total", "B.").With({}).Inc();
         r.Counters("t_a_total", "A.").With({}).Inc();
         // The name alone selects the family. Its first registration, without labels, stays in
         // force, so the new help and the value v are dropped and the same series goes from 1 to
         // 2.
         r.Counters("t_b_total", "other help", {"ignored"}).With({"v"}).Inc();
       },
       "# HELP t_a_total A.\n# TYPE t_a_total counter\nt_a_total 1\n"
       "# HELP t_b_total B.\n# TYPE t_b_total counter\nt_b_total 2\n"},
  };
  for (const Case& c : cases) {
    Registry r;
    c.fill(r);
    EXPECT_EQ(r.Render(), c.want) << c.what;
  }
}

TEST(MetricsExposition, HooksRunBeforeRenderUntilTheirHandleGoes) {
  Registry r;
  auto& g = r.Gauges("t_level", "Level.");
  int level = 4;
  {
    // The hook works only while this handle lives. It reads level by reference, so each Render
    // shows the current number.
    auto hook = r.AddCollectHook([&] { g.With({}).Set(level); });
    EXPECT_NE(r.Render().find("t_level 4\n"), std::string::npos);
    level = 9;
    EXPECT_NE(r.Render().find("t_level 9\n"), std::string::npos);
  }
  level = 1;
  // level is 1 by now, but the hook went with its handle at the end of the block, so the gauge
  // keeps the 9 it was last given.
  EXPECT_NE(r.Render().find("t_level 9\n"), std::string::npos);
}

TEST(MetricsExposition, ConcurrentUpdatesAreNotLost) {
  Registry r;
  auto& fam = r.Counters("t_n_total", "N.", {"w"});
  auto& h = r.Histograms("t_h_seconds", "H.", {}, {1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        // With is called inside the loop, so finding and creating the child run concurrently too,
        // not just the increment. Threads 0 and 2 use even, 1 and 3 use odd, which makes 2 * 10000
        // each.
        fam.With({t % 2 ? "odd" : "even"}).Inc();
        h.With({}).Observe(i % 2 ? 0.5 : 2);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fam.ValueOf({"odd"}), 20000);
  EXPECT_EQ(fam.ValueOf({"even"}), 20000);
  const Histogram::Snapshot s = h.With({}).Read();
  // Half of the 40000 observations are 0.5 and fall under the bound 1; the other half are 2 and
  // count only in the total.
  EXPECT_EQ(s.cumulative.front(), 20000u);
  EXPECT_EQ(s.count, 40000u);
}

// A subject's series go with it, in every family that carries its label; a
// holder of a removed child may go on updating it unseen, and learns from
// Removals that it should look again.
TEST(MetricsExposition, RemoveSeriesDropsASubjectsSeriesEverywhere) {
  Registry r;
  auto& done = r.Counters("t_done_total", "Done.", {"job"});
  auto& bytes = r.Histograms("t_bytes", "Bytes.", {"peer", "job"}, {1});
  auto& other = r.Gauges("t_other", "Other.", {"peer"});
  std::shared_ptr<Counter> held = done.Child({"a"});
  held->Inc();
  done.With({"b"}).Inc(2);
  bytes.With({"p", "a"}).Observe(0.5);
  bytes.With({"p", "b"}).Observe(0.5);
  other.With({"a"}).Set(1);  // "a" of another label stays
  const uint64_t before = r.Removals();

  r.RemoveSeries("job", "a");
  // Two series carry job="a", one in t_done_total and one in t_bytes.
  EXPECT_EQ(r.Removals(), before + 2);
  const std::string text = r.Render();
  EXPECT_EQ(text.find("job=\"a\""), std::string::npos) << text;
  EXPECT_NE(text.find("t_done_total{job=\"b\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("t_bytes_count{peer=\"p\",job=\"b\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("t_other{peer=\"a\"} 1\n"), std::string::npos) << text;
  held->Inc();  // still a valid object
  // The child counted 1 before the removal and 1 after it; the registry no longer sees it, so
  // ValueOf below gives 0.
  EXPECT_EQ(held->Value(), 2);
  EXPECT_EQ(done.ValueOf({"a"}), 0);
  // held keeps the old object alive, so a new child cannot reuse its address and the pointers must
  // differ.
  EXPECT_NE(done.Child({"a"}), held);  // made anew on its next use
}

TEST(MetricsFormat, Values) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"}, {42, "42"}, {-3, "-3"}, {0.25, "0.25"}, {1e300, "1e+300"},
      {1.0 / 0.0, "+Inf"}, {-1.0 / 0.0, "-Inf"}};
  for (auto [v, want] : cases) EXPECT_EQ(FormatValue(v), want) << v;
}

}  // namespace
}  // namespace tarn::metrics

namespace tarn {
namespace {

TEST(AllowList, Matches) {
  struct Case {
    const char* list;
    const char* peer;
    bool allowed;
  };
  const Case cases[] = {
      // Empty: loopback only, whichever family the socket reports.
      {"", "127.0.0.1", true},
      {"", "127.8.9.10", true},
      {"", "::1", true},
      {"", "::ffff:127.0.0.1", true},
      {" ", "10.0.0.1", false},
      {"", "::2", false},
      {"", "192.168.1.20", false},
      {"", "not an address", false},
      {"", "", false},
      // Single addresses and blocks; a list replaces the loopback default.
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"10.1.2.3", "127.0.0.1", false},
      {"10.0.0.0/8, 192.168.1.0/25", "10.200.3.4", true},
      {"10.0.0.0/8, 192.168.1.0/25", "192.168.1.127", true},
      {"10.0.0.0/8, 192.168.1.0/25", "192.168.1.128", false},
      {"10.0.0.0/8", "::ffff:10.9.9.9", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"fe80::/10", "fe80::1%eth0", true},
      {"fd00::7", "[fd00::7]", true},
      {"::/0", "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    auto list = AllowList::Parse(c.list);
    ASSERT_TRUE(list.ok()) << c.list << ": " << list.status().message();
    EXPECT_EQ(list->Allows(c.peer), c.allowed) << "list " << c.list << " peer " << c.peer;
  }
}

TEST(AllowList, BadEntriesNameTheEntry) {
  for (const char* bad : {"10.0.0.0/33", "10.0.0.1/", "10.0.0.1/x", "::1/129", "10.0.0",
                          "example.com", "10.0.0.0/8,, 300.1.1.1", "10.0.0.0/-1"}) {
    auto list = AllowList::Parse(bad);
    ASSERT_FALSE(list.ok()) << bad;
    EXPECT_NE(list.status().message().find("invalid address or block"), std::string::npos)
        << list.status().message();
  }
}

}  // namespace
}  // namespace tarn
