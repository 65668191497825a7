/*
 * Checks that repeated timestamps from one clock reading differ below the millisecond only, and
 * that the text form trims its fraction and shows the zone offset.
 */
#include "internal/flow/unique_time.h"

#include <gtest/gtest.h>

#include <set>

#include "service/database/zone_fixture.h"

namespace internal::flow {
namespace {

using namespace std::chrono_literals;

TEST(UniqueTimeTest, CallsInOneMillisecondDiffer) {
  const Nanos now{std::chrono::nanoseconds(1710412215123456789)};
  std::set<int64_t> seen;
  int64_t number = -1;
  for (int i = 0; i < 1000; ++i) {
    const int64_t v = UniqueTime(now).time_since_epoch().count();
    // The millisecond is kept; below it, the process number and a counter.
    EXPECT_EQ(v / 1000000, 1710412215123);
    const int64_t below = v % 1000000;
    EXPECT_LT(below / 10000, 99);
    EXPECT_LT(below % 10000, 9999);
    // The first pass has nothing to compare with; later ones must find the same process number.
    if (number >= 0) {
      EXPECT_EQ(below / 10000, number);
    }
    number = below / 10000;
    seen.insert(v);
  }
  // A thousand calls stay well under the counter's 9999 values, so no repeat is due.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UniqueTimeTest, RFC3339WithTrimmedFractionAndOffset) {
  struct Case {
    const char* zone;
    int64_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {"UTC0", 1710412215123450000, "2024-03-14T10:30:15.12345Z"},
      {"UTC0", 1710412215000000000, "2024-03-14T10:30:15Z"},
      {"CST-8", 1710412215000000001, "2024-03-14T18:30:15.000000001+08:00"},
      {"CST-8", 1710412215900000000, "2024-03-14T18:30:15.9+08:00"},
  };
  for (const auto& c : cases) {
    service::database::SetZone(c.zone);
    EXPECT_EQ(FormatRFC3339Nano(Nanos(std::chrono::nanoseconds(c.nanos))), c.text);
  }
  // The zone belongs to the process, so the last case's zone is not left to later tests.
  service::database::SetZone("UTC0");
}

}  // namespace
}  // namespace internal::flow
