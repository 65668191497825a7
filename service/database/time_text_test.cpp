// Time texts: which layouts are read, and that the clock time is always taken
// as local time in every zone.

#include "service/database/time_text.h"

#include <string>

#include <gtest/gtest.h>

#include "service/database/zone_fixture.h"

namespace service::database {
namespace {

TEST_F(Zones, TimeTextsAreReadAsLocalClockTime) {
  struct Case {
    const char* text;
    const char* want;  // "" when the text must fail
  };
  const Case cases[] = {
      {"2024", "2024-01-01 00:00:00"},
      {"2024-03", "2024-03-01 00:00:00"},
      {"2024-03-05", "2024-03-05 00:00:00"},
      {"2024-03-05 10:20:30", "2024-03-05 10:20:30"},
      {"2024-03-05T10:20:30", "2024-03-05 10:20:30"},
      {"2024-03-05T10:20:30+08:00", "2024-03-05 10:20:30"},  // the offset is not applied
      {"2024-03-05T10:20:30-05:00", "2024-03-05 10:20:30"},
      {"2024-03-05T10:20:30.123456+08:00", "2024-03-05 10:20:30"},
      {"2024-03-05T10:20:30Z", "2024-03-05 10:20:30"},
      {"2024-03-05T10:20:30.123Z", "2024-03-05 10:20:30"},
      {"2024-03-05T10:20:30.1Z", "2024-03-05 10:20:30"},
      {"2024-03-05T10:20:30.Z", ""},       // 21 characters with "Z"
      {"2024-03-05T10:20:30.1", ""},       // 21 characters without "Z"
      {"2024-03-05T10:20:30+08:000", ""},  // 26 characters
      {"2024-03-05T10:20:30.12x+08:00", ""},
      {"2024-03-05 10:20", ""},
      {"2024-02-30", ""},
      {"2023-02-29", ""},
      {"2024-02-29", "2024-02-29 00:00:00"},
      {"8151-03-05T10:20:30+08:00", "8151-03-05 10:20:30"},  // far years stay representable
      {"0001-01-01 00:00:00", "0001-01-01 00:00:00"},
      {"2024-13", ""},
      {"2024-03-05 24:00:00", ""},
      {"24-3-5", ""},
      {"abcd", ""},
      {"", ""},
  };
  for (const char* zone : kZones) {
    SetZone(zone);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.text);
      std::optional<TimePoint> t = ParseTimeText(c.text);
      if (*c.want == '\0') {
        EXPECT_FALSE(t.has_value());
      } else {
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(FormatLocal19(*t), c.want);
      }
    }
  }
}

TEST_F(Zones, NextSecondStepsTheCalendarNotTheZone) {
  struct Case {
    const char* text;
    const char* want;  // "" when there is no successor
  };
  const Case cases[] = {
      {"2024-05-14 10:00:00", "2024-05-14 10:00:01"},
      {"2024-12-31 23:59:59", "2025-01-01 00:00:00"},
      {"2024-02-28 23:59:59", "2024-02-29 00:00:00"},
      {"2023-02-28 23:59:59", "2023-03-01 00:00:00"},
      {"0001-01-01 00:00:00", "0001-01-01 00:00:01"},
      {"9999-12-31 23:59:59", ""},
      {"2024-01-01", ""},
      {"2024-13-01 00:00:00", ""},
      {"2024-01-01 24:00:00", ""},
      {"2024-01-01T00:00:00", ""},
  };
  // A DST gap in the zone does not move the successor of a text.
  SetZone("EST5EDT,M3.2.0,M11.1.0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<std::string> got = NextSecond19(c.text);
    EXPECT_EQ(got.value_or(""), c.want);
  }
  EXPECT_EQ(NextSecond19("2024-03-10 01:59:59").value_or(""), "2024-03-10 02:00:00");
}

}  // namespace
}  // namespace service::database
