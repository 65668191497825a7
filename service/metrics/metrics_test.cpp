/*
 * Checks the metrics registry mainly from the outside: a test registers families, counts into
 * their children and compares the text of Registry::Expose with what a scraper should read. Other
 * tests call the name validators and FormatValue directly, or compare addresses to prove that two
 * lookups reach one object. Each test builds its own Registry, so names can recur between tests
 * without clashing. Misuse ends the process, so those cases run as death tests, and the process
 * metrics are checked against loose ranges because their values depend on the machine.
 */
#include "service/metrics/metrics.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace service::metrics {
namespace {

// `fill` receives an empty registry, and `want` is the whole exposition, so header order, sample
// order and the final newline all count.
struct ExpositionCase {
  const char* name;
  std::function<void(Registry&)> fill;
  std::string want;
};

TEST(MetricsExposition, WritesTheTextFormat) {
  const std::vector<ExpositionCase> cases = {
      {"counter without labels",
       [](Registry& r) { r.Counter("driver_jobs_total", "Jobs run.")->Get().Inc(3); },
       "# HELP driver_jobs_total Jobs run.\n"
       "# TYPE driver_jobs_total counter\n"
       "driver_jobs_total 3\n"},
      {"children sorted by label values, fractions kept",
       [](Registry& r) {
         // "b" is created first but printed last, because children sit in a map ordered by their
         // label values. Its value is 0.5 + 2 = 2.5.
         auto f = r.Counter("driver_calls_total", "Calls.", {"kind", "code"});
         f->With({"b", "2xx"}).Inc(0.5);
         f->With({"a", "5xx"}).Inc();
         f->With({"b", "2xx"}).Inc(2);
         f->With({"b", "2xx"}).Inc(-7);  // ignored: counters only rise
       },
       "# HELP driver_calls_total Calls.\n"
       "# TYPE driver_calls_total counter\n"
       "driver_calls_total{kind=\"a\",code=\"5xx\"} 1\n"
       "driver_calls_total{kind=\"b\",code=\"2xx\"} 2.5\n"},
      {"escaping of label values and help",
       [](Registry& r) {
         // The two escapings differ: help text keeps its double quotes as they are, while a label
         // value gets a backslash before them. Backslash and line feed are escaped in both.
         r.Gauge("driver_paths", "Back\\slash and\nline \"quotes\" stay.", {"path"})
             ->With({"a\\b\"c\nd"})
             .Set(-1.25);
       },
       "# HELP driver_paths Back\\\\slash and\\nline \"quotes\" stay.\n"
       "# TYPE driver_paths gauge\n"
       "driver_paths{path=\"a\\\\b\\\"c\\nd\"} -1.25\n"},
      {"gauge set then added",
       [](Registry& r) {
         auto& g = r.Gauge("driver_depth", "Depth.")->Get();
         g.Set(10);
         g.Add(-4);
       },
       "# HELP driver_depth Depth.\n# TYPE driver_depth gauge\ndriver_depth 6\n"},
      {"histogram buckets are cumulative, a bound is inclusive",
       [](Registry& r) {
         // 0.05 and 0.1 fall under the bound 0.1, giving 2; 0.5 raises the bucket for 1 to 3; 7 is
         // above both bounds and shows only in +Inf, giving 4. The sum is 0.05 + 0.1 + 0.5 + 7 =
         // 7.65.
         auto& h = r.Histogram("driver_wait_seconds", "Wait.", {"op"}, {0.1, 1})->With({"get"});
         h.Observe(0.05);
         h.Observe(0.1);
         h.Observe(0.5);
         h.Observe(7);
       },
       "# HELP driver_wait_seconds Wait.\n"
       "# TYPE driver_wait_seconds histogram\n"
       "driver_wait_seconds_bucket{op=\"get\",le=\"0.1\"} 2\n"
       "driver_wait_seconds_bucket{op=\"get\",le=\"1\"} 3\n"
       "driver_wait_seconds_bucket{op=\"get\",le=\"+Inf\"} 4\n"
       "driver_wait_seconds_sum{op=\"get\"} 7.65\n"
       "driver_wait_seconds_count{op=\"get\"} 4\n"},
      {"histogram without labels",
       [](Registry& r) { r.Histogram("driver_x_seconds", "X.", {}, {2})->Get().Observe(1); },
       "# HELP driver_x_seconds X.\n"
       "# TYPE driver_x_seconds histogram\n"
       "driver_x_seconds_bucket{le=\"2\"} 1\n"
       "driver_x_seconds_bucket{le=\"+Inf\"} 1\n"
       "driver_x_seconds_sum 1\n"
       "driver_x_seconds_count 1\n"},
      {"callbacks read at scrape time, families sorted by name",
       [](Registry& r) {
         // Registered in reverse to show that Expose sorts families by name.
         r.CallbackGauge("driver_b", "B.", [] { return 42.0; });
         // The sample with two label values does not fit the single label "pool" and is left out.
         // The others keep the order the callback gave them, "main" before "aux", unlike stored
         // children, which are sorted.
         r.Callback("driver_a_total", "A.", Type::kCounter, {"pool"}, [] {
           return std::vector<Sample>{{{"main"}, 1}, {{"bad", "arity"}, 9}, {{"aux"}, 2}};
         });
       },
       "# HELP driver_a_total A.\n"
       "# TYPE driver_a_total counter\n"
       "driver_a_total{pool=\"main\"} 1\n"
       "driver_a_total{pool=\"aux\"} 2\n"
       "# HELP driver_b B.\n"
       "# TYPE driver_b gauge\n"
       "driver_b 42\n"},
      {"a family without children writes only its header",
       [](Registry& r) { r.Counter("driver_none_total", "None.", {"a"}); },
       "# HELP driver_none_total None.\n# TYPE driver_none_total counter\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    c.fill(r);
    EXPECT_EQ(r.Expose(), c.want);
  }
}

TEST(MetricsExposition, FormatsSpecialValues) {
  EXPECT_EQ(FormatValue(1.0 / 0.0), "+Inf");
  EXPECT_EQ(FormatValue(-1.0 / 0.0), "-Inf");
  EXPECT_EQ(FormatValue(0.0 / 0.0), "NaN");
  // Shortest round-trip form: printing 17 significant digits would give 0.10000000000000001
  // instead.
  EXPECT_EQ(FormatValue(0.1), "0.1");
  EXPECT_EQ(FormatValue(1e21), "1e+21");
  EXPECT_EQ(FormatValue(1234567), "1234567");
}

TEST(MetricsExposition, CallbacksAndRemoval) {
  Registry r;
  double depth = 1;
  // Captures `depth` by reference, so the later assignment is visible to the next scrape without
  // touching the registry.
  r.CallbackGauge("driver_depth", "Depth.", [&depth] { return depth; });
  // The line feed in the searched text keeps a value such as 10 from passing as 1.
  EXPECT_NE(r.Expose().find("driver_depth 1\n"), std::string::npos);
  depth = 5;
  EXPECT_NE(r.Expose().find("driver_depth 5\n"), std::string::npos);
  r.Remove("driver_depth");
  // Removal takes the HELP and TYPE lines away as well, so nothing is left to print.
  EXPECT_EQ(r.Expose(), "");
  // The name is free again.
  r.CallbackGauge("driver_depth", "Depth.", [] { return 0.0; });
  EXPECT_NE(r.Expose().find("driver_depth 0\n"), std::string::npos);
}

TEST(MetricsLabels, NewCombinationsPastTheBoundGoToOther) {
  Registry r(4);  // three combinations and the "other" child
  auto f = r.Counter("driver_routes_total", "Routes.", {"route", "method"});
  // /r0, /r1 and /r2 get children of their own; the seven calls for /r3 to /r9 land in "other".
  // The call with one value below makes that 8.
  for (int i = 0; i < 10; ++i) f->With({"/r" + std::to_string(i), "GET"}).Inc();
  EXPECT_EQ(f->Size(), 4u);
  // Known combinations keep their own child after the bound is reached.
  f->With({"/r1", "GET"}).Inc();
  // The wrong number of values is counted as "other" too.
  f->With({"/r1"}).Inc();
  EXPECT_EQ(r.Expose(),
            "# HELP driver_routes_total Routes.\n"
            "# TYPE driver_routes_total counter\n"
            "driver_routes_total{route=\"/r0\",method=\"GET\"} 1\n"
            "driver_routes_total{route=\"/r1\",method=\"GET\"} 2\n"
            "driver_routes_total{route=\"/r2\",method=\"GET\"} 1\n"
            "driver_routes_total{route=\"other\",method=\"other\"} 8\n");
}

TEST(MetricsLabels, TheDefaultBoundIsFiveHundred) {
  Registry r;
  auto f = r.Gauge("driver_g", "G.", {"id"});
  for (int i = 0; i < 2000; ++i) f->With({std::to_string(i)}).Set(1);
  EXPECT_EQ(f->Size(), Registry::kDefaultMaxChildren);
  // Addresses are compared because both children could hold equal values and still be separate.
  // Passing the literal "other" reaches the same child as a combination turned away at the bound.
  EXPECT_EQ(&f->With({"1999"}), &f->With({"other"}));
}

TEST(MetricsConcurrency, ThreadsCountExactly) {
  Registry r;
  auto counters = r.Counter("driver_c_total", "C.", {"k"});
  auto hist = r.Histogram("driver_h_seconds", "H.", {}, {0.5});
  auto gauge = r.Gauge("driver_g", "G.");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::vector<std::thread> threads;
  // Besides "even" and "odd", the threads create 8 * 20 = 160 numbered children, 0 to 19 for the
  // first thread, 100 to 119 for the second and so on. The total of 162 stays below the default
  // bound, so no count is diverted to "other".
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it while threads run; the rest is borrowed by
    // reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      // Taken once and kept, so four threads hammer the same atomic without the family's lock.
      Counter& mine = counters->With({t % 2 ? "odd" : "even"});
      for (int i = 0; i < kPerThread; ++i) {
        mine.Inc();
        // Get() looks the child up on each pass, so lookups run against the insertions of other
        // threads. 0.25 and 1.0 are exact in binary, which keeps the sum independent of the order
        // of additions.
        hist->Get().Observe(i % 2 ? 1.0 : 0.25);
        gauge->Get().Add(1);
        // New children while others count.
        if (i % 1000 == 0) counters->With({std::to_string(t * 100 + i / 1000)}).Inc();
      }
    });
  }
  // The counts use relaxed atomics; joining is what guarantees that the reads below see the final
  // values.
  for (auto& th : threads) th.join();
  EXPECT_EQ(counters->With({"even"}).Value(), kThreads / 2 * kPerThread);
  EXPECT_EQ(counters->With({"odd"}).Value(), kThreads / 2 * kPerThread);
  EXPECT_EQ(gauge->Get().Value(), kThreads * kPerThread);
  const auto s = hist->Get().Read();
  // Only the 0.25 observations fit the bound 0.5, half of 160000; the +Inf entry after it covers
  // them all.
  EXPECT_EQ(s.cumulative[0], uint64_t(kThreads * kPerThread / 2));
  EXPECT_EQ(s.cumulative[1], uint64_t(kThreads * kPerThread));
  // 80000 pairs of 0.25 + 1.0 make 100000.
  EXPECT_DOUBLE_EQ(s.sum, kThreads * kPerThread / 2 * 1.25);
}

TEST(MetricsNames, Grammar) {
  struct Case {
    const char* name;
    bool metric, label;
  };
  // The two grammars part in two places: a colon is fine in a metric name but not in a label name,
  // and a leading "__" is refused for labels only.
  for (const Case& c : std::vector<Case>{{"driver_http_requests_total", true, true},
                                         {"a:b", true, false},
                                         {"_x1", true, true},
                                         {"1x", false, false},
                                         {"", false, false},
                                         {"with-dash", false, false},
                                         {"sp ace", false, false},
                                         {"__reserved", true, false},
                                         {"é", false, false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidMetricName(c.name), c.metric);
    EXPECT_EQ(ValidLabelName(c.name), c.label);
  }
}

TEST(MetricsNamesDeathTest, MisuseIsCaughtAtRegistration) {
  // The first member is the text expected in the abort message. GoogleTest runs suites whose name
  // ends in DeathTest before the others, so these cases start before the tests that create
  // threads. "le" is refused even for a histogram, whose bucket lines carry that label themselves.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"invalid metric name", [] { Registry().Gauge("driver-bad", "x"); }},
      {"ends in _total", [] { Registry().Counter("driver_requests", "x"); }},
      {"only counters end in _total", [] { Registry().Gauge("driver_g_total", "x"); }},
      {"invalid label name", [] { Registry().Counter("driver_a_total", "x", {"bad-label"}); }},
      {"reserved label name", [] { Registry().Histogram("driver_h_seconds", "x", {"le"}); }},
      {"label name repeated",
       [] {
         Registry().Gauge("driver_g", "x", {"a", "a"});
       }},
      {"registered twice",
       [] {
         // Both are gauges without labels, yet a callback cannot take the name of a family that
         // stores its values.
         Registry r;
         r.Gauge("driver_g", "x");
         r.CallbackGauge("driver_g", "y", [] { return 0.0; });
       }},
      {"registered twice",
       [] {
         Registry r;
         r.Counter("driver_c_total", "x", {"a"});
         r.Counter("driver_c_total", "x", {"b"});
       }},
      {"registered twice",
       [] {
         Registry r;
         // Only the last bound differs, which is enough to make it another family.
         r.Histogram("driver_h_seconds", "x", {}, {1, 2});
         r.Histogram("driver_h_seconds", "x", {}, {1, 3});
       }},
      {"registered twice",
       [] {
         Registry r;
         // The name has no unit or "_total" suffix, so the clash of kinds is the only thing to
         // object to.
         r.Gauge("driver_x", "x");
         r.Histogram("driver_x", "x", {});
       }},
      {"finite and increasing",
       [] {
         // Equal neighbours are refused: bounds must rise strictly.
         Registry().Histogram("driver_h_seconds", "x", {}, {1, 1});
       }},
  };
  for (const auto& [want, f] : cases) {
    SCOPED_TRACE(want);
    // The call runs in a child process, so its abort does not end the test run. `want` is matched
    // as a regular expression against the child's stderr.
    EXPECT_DEATH(f(), want);
  }
}

// Two objects of one kind built over one registry count into one family.
TEST(MetricsRegistry, TheSameFamilyRegisteredAgainIsShared) {
  Registry r;
  auto a = r.Counter("driver_commits_total", "Commits.", {"outcome"});
  auto b = r.Counter("driver_commits_total", "Commits.", {"outcome"});
  EXPECT_EQ(a.get(), b.get());
  a->With({"ok"}).Inc();
  // Counts through either handle add up in one series: 1 + 2 = 3.
  b->With({"ok"}).Inc(2);
  auto h1 = r.Histogram("driver_commit_seconds", "x", {}, {0.1, 1});
  auto h2 = r.Histogram("driver_commit_seconds", "x", {}, {0.1, 1});
  EXPECT_EQ(h1.get(), h2.get());
  const std::string text = r.Expose();
  EXPECT_NE(text.find("driver_commits_total{outcome=\"ok\"} 3\n"), std::string::npos) << text;
  // First and last occurrence being the same position means the header is printed once.
  EXPECT_EQ(text.find("# TYPE driver_commits_total"), text.rfind("# TYPE driver_commits_total"));
}

TEST(MetricsProcess, ReadsProcSelf) {
  Registry r;
  RegisterProcessMetrics(r);
  std::promise<void> release;
  // A parked second thread, so that the thread count below has a known minimum of two while the
  // text is taken.
  std::thread extra([done = release.get_future()] { done.wait(); });
  const std::string text = r.Expose();
  // Must come after Expose, to keep the thread alive during the scrape, and before join, which
  // would otherwise wait forever.
  release.set_value();
  extra.join();
  auto value = [&text](const std::string& name) {
    // The leading line feed anchors the name to the start of a line, so the HELP and TYPE lines
    // that also contain it are not matched. The + 2 below skips that line feed and the space.
    const size_t at = text.find("\n" + name + " ");
    EXPECT_NE(at, std::string::npos) << name;
    if (at == std::string::npos) return -1.0;
    return std::stod(text.substr(at + name.size() + 2));
  };
  EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
  EXPECT_GE(value("process_open_fds"), 3);
  EXPECT_GE(value("process_max_fds"), value("process_open_fds"));
  const double now = double(time(nullptr));
  // An hour's margin is wide enough for a slow run but still exposes a start time left in ticks or
  // lacking the boot time.
  EXPECT_GT(value("process_start_time_seconds"), now - 3600);
  EXPECT_LE(value("process_start_time_seconds"), now + 1);
  EXPECT_GE(value("process_threads"), 2);
}

}  // namespace
}  // namespace service::metrics
