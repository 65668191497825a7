/*
 * Checks reading and writing of time texts against the process's time zone. The parameterized
 * tests run once in each zone of kZones, while the plain tests set their own zones with ScopedTZ.
 * Parsed times are mostly compared by writing them back with FormatRowTime, which uses the same
 * zone, so one expected clock time serves for both zones. A seeded mutation test at the end tries
 * texts that no table lists.
 */
#include "internal/entity/time_text.h"

#include <random>

#include <gtest/gtest.h>

#include "internal/entity/tz_fixture.h"

namespace internal::entity {
namespace {

// Microseconds past the whole second.
long long SubSecond(Time t) { return (t - std::chrono::floor<std::chrono::seconds>(t)).count(); }

// ZoneTest sets the zone in its constructor, so it is in force before a test body parses or writes
// anything.
class TimeTextTest : public ZoneTest {};

TEST_P(TimeTextTest, ReadsEachLayoutAsLocalClockTime) {
  struct Case {
    const char* text;
    const char* local;  // expected local clock time
    long long micros;
  };
  // Digits past the sixth are cut, not rounded: ".123456789" gives 123456, where rounding would
  // give 123457.
  const Case cases[] = {
      {"2024", "2024-01-01 00:00:00", 0},
      {"2024-03", "2024-03-01 00:00:00", 0},
      {"2024-03-05", "2024-03-05 00:00:00", 0},
      {"2024-03-05 10:20:30", "2024-03-05 10:20:30", 0},
      {"2024-03-05T10:20:30", "2024-03-05 10:20:30", 0},
      // The offset is matched literally and never applied.
      {"2024-03-05T10:20:30+08:00", "2024-03-05 10:20:30", 0},
      {"2024-03-05T10:20:30-05:00", "2024-03-05 10:20:30", 0},
      {"2024-03-05 10:20:30+08:00", "2024-03-05 10:20:30", 0},
      {"2024-03-05T10:20:30.5+08:00", "2024-03-05 10:20:30", 500000},
      {"2024-03-05T10:20:30.123456789+08:00", "2024-03-05 10:20:30", 123456},
      {"2024-03-05T10:20:30Z", "2024-03-05 10:20:30", 0},
      {"2024-03-05T10:20:30.1Z", "2024-03-05 10:20:30", 100000},
      {"2024-03-05T10:20:30.123Z", "2024-03-05 10:20:30", 123000},
      {"2024-03-05T10:20:30.12345Z", "2024-03-05 10:20:30", 123450},
      {"2024-02-29 23:59:59", "2024-02-29 23:59:59", 0},
      {"0024-03-05", "0024-03-05 00:00:00", 0},
      {"9999-12-31 23:59:59", "9999-12-31 23:59:59", 0},
  };
  for (const auto& c : cases) {
    auto t = ParseTimeText(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Error();
    EXPECT_EQ(FormatRowTime(*t), c.local) << c.text;
    // FormatRowTime drops the fraction, so the microseconds need a check of their own.
    EXPECT_EQ(SubSecond(*t), c.micros) << c.text;
  }
}

TEST_P(TimeTextTest, RejectsTextsThatDoNotFitTheirLayout) {
  const char* cases[] = {
      "",
      "24",
      "2024-03-05T10:20:30.1",       // 21 characters without "Z"
      "2024-03-05T10:20:30Z1",       // 21 characters with "Z"
      "2024-03-05T10:20:30+08:0",    // 24 characters
      "2024-03-05T10:20:30.+08:00",  // 26 characters without "Z"
      "2024-03-05 10:20",
      "2024/03/05",
      "2024-13-05",
      "2023-02-29",
      "2024-03-05 24:00:00",
      "2024-03-05 10:60:00",
      "2024-03-05 10:20:3x",
      "abcd",
      "2024-03-05T10:20:30.123",  // 23 characters: no layout takes a fraction here
  };
  for (const char* text : cases) {
    auto t = ParseTimeText(text);
    EXPECT_FALSE(t.ok()) << "\"" << text << "\" read as " << (t.ok() ? FormatRowTime(*t) : "");
    if (!t.ok()) {
      EXPECT_EQ(t.error().StatusCode, 400) << text;
    }
  }
}

TEST_P(TimeTextTest, WritesRFC3339WithTheLocalOffset) {
  // The "+00:00" is not applied, so the clock time is 10:20:30 in both zones and only the written
  // offset differs.
  auto t = ParseTimeText("2024-03-05T10:20:30.750000+00:00");
  ASSERT_TRUE(t.ok()) << t.error().Error();
  // GetParam() is a const char*; without std::string the comparison would be between pointers.
  const bool utc = std::string(GetParam()) == "UTC0";
  EXPECT_EQ(FormatTime(*t), utc ? "2024-03-05T10:20:30Z" : "2024-03-05T10:20:30+08:00");
  // What is written reads back as the same whole second.
  auto back = ParseTimeText(FormatTime(*t));
  ASSERT_TRUE(back.ok()) << back.error().Error();
  // The fraction .75 is lost in writing, so the text reads back as second 30 and is compared with
  // the floored time.
  EXPECT_EQ(*back, std::chrono::floor<std::chrono::seconds>(*t));
}

INSTANTIATE_TEST_SUITE_P(Zones, TimeTextTest, ::testing::ValuesIn(kZones));

TEST(TimeTextZoneTest, TheSameTextIsADifferentInstantInEachZone) {
  const char* text = "2024-03-05T10:20:30+08:00";
  std::time_t utc_secs = 0, cst_secs = 0;
  {
    // Each zone has its own block, so the first one is restored before the second is set.
    ScopedTZ tz("UTC0");
    auto t = ParseTimeText(text);
    ASSERT_TRUE(t.ok());
    utc_secs = std::chrono::system_clock::to_time_t(*t);
  }
  {
    ScopedTZ tz("CST-8");
    auto t = ParseTimeText(text);
    ASSERT_TRUE(t.ok());
    cst_secs = std::chrono::system_clock::to_time_t(*t);
  }
  EXPECT_EQ(utc_secs, 1709634030);  // 2024-03-05 10:20:30 UTC
  // 10:20:30 at +08:00 is 02:20:30 UTC, so the second instant lies 28800 seconds earlier.
  EXPECT_EQ(utc_secs - cst_secs, 8 * 3600);
}

TEST(TimeTextZoneTest, WritesNegativeAndHalfHourOffsets) {
  const Time instant{std::chrono::seconds(1709634030)};
  struct Case {
    const char* tz;
    const char* want;
  };
  // POSIX zone texts count hours west of UTC, so their sign is the reverse of the written offset.
  // "IST-5:30" is 19800 s east: 19800 / 3600 is 5 and 330 % 60 is 30, hence "+05:30".
  const Case cases[] = {
      {"UTC0", "2024-03-05T10:20:30Z"},
      {"CST-8", "2024-03-05T18:20:30+08:00"},
      {"IST-5:30", "2024-03-05T15:50:30+05:30"},
      {"ART3", "2024-03-05T07:20:30-03:00"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatTime(instant), c.want) << c.tz;
  }
}

}  // namespace
}  // namespace internal::entity

namespace internal::entity {
namespace {

// Mutated valid texts: whatever is accepted must read as the clock time the
// text itself shows; nothing may crash.
TEST(TimeTextPropertyTest, AcceptedMutationsReadAsTheirOwnClockTime) {
  ScopedTZ tz("CST-8");
  const std::string seeds[] = {"2024",
                               "2024-03",
                               "2024-03-05",
                               "2024-03-05 10:20:30",
                               "2024-03-05T10:20:30+08:00",
                               "2024-03-05T10:20:30.123Z",
                               "2024-03-05T10:20:30.123456+08:00"};
  const std::string alphabet = "0123456789-:TZ.+ x";
  // A fixed seed gives the same mutations on each run, so a failure can be repeated.
  std::mt19937 rng(20240305);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = seeds[rng() % std::size(seeds)];
    for (int edits = 1 + rng() % 3; edits > 0; --edits) {
      // Erasing can empty the text between edits; the check avoids a modulo by zero, and position
      // 0 is still valid for an insert.
      const size_t pos = text.empty() ? 0 : rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          if (!text.empty()) text[pos] = c;
          break;
        case 1:
          if (!text.empty()) text.erase(pos, 1);
          break;
        default:
          text.insert(pos, 1, c);
      }
    }
    auto t = ParseTimeText(text);
    if (!t.ok()) continue;
    ++accepted;
    std::string want;
    // The expected text is built from the input's characters alone, without the parser: a short
    // form gets the missing parts appended, a longer one keeps its first 19 characters with a
    // space at index 10.
    if (text.size() == 4) {
      want = text + "-01-01 00:00:00";
    } else if (text.size() == 7) {
      want = text + "-01 00:00:00";
    } else if (text.size() == 10) {
      want = text + " 00:00:00";
    } else {
      want = text.substr(0, 19);
      want[10] = ' ';
    }
    EXPECT_EQ(FormatRowTime(*t), want) << text;
  }
  EXPECT_GT(accepted, 100);  // the mutations do reach the accepting paths
}

}  // namespace
}  // namespace internal::entity
