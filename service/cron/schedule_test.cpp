/*
 * Tests the parser for cron expressions and the search for the next activation by comparing them
 * with tables of expected text. A case's start is written as a local reading, turned into an
 * instant by AtLocal, stepped through Next by Fires, and turned back into local text by Format, so
 * a mismatch shows as readable dates. Both conversions depend on the process-wide TZ, so a
 * ZoneGuard has to be alive before the first conversion and until the last one. Parse failures are
 * checked separately, by their whole message, and need no zone.
 */
#include "service/cron/schedule.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "service/cron/zone_guard.h"

namespace service::cron {
namespace {

// "YYYY-MM-DD HH:MM:SS" in the local zone, read as the first reading of
// that time.
TimePoint AtLocal(const std::string& text) {
  // Zeroed first, because sscanf fills just six of the fields and mktime also looks at tm_isdst,
  // which is set below.
  std::tm tm{};
  // EXPECT rather than ASSERT: gtest's fatal assertions return without a value, so they do not
  // compile in a function that returns a TimePoint. A malformed text is therefore reported and the
  // function carries on with the fields read so far.
  EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                        &tm.tm_hour, &tm.tm_min, &tm.tm_sec),
            6)
      << text;
  // struct tm counts years from 1900 and months from 0, so "2026-03-01" becomes year 126 and month
  // 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // A negative value lets mktime decide from the TZ rules whether daylight saving applies. With 0,
  // a summer reading would be taken as standard time: in the zone of ClockChanges, "2026-10-31
  // 12:00:00" would become the instant that reads 13:00 there.
  tm.tm_isdst = -1;
  // mktime reads the fields in the zone in force at this moment, so the same text gives different
  // instants under "UTC0" and "CST-8", eight hours apart.
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The inverse of AtLocal: the instant is broken down in the zone in force now, not the one in
// force when it was computed. Call it while the guard used for the computation is still alive.
std::string Format(TimePoint t, const char* format) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // POSIX does not require localtime_r to reread TZ as localtime does; the tzset calls in
  // ZoneGuard are what make a changed zone take effect here.
  localtime_r(&tt, &tm);
  // The longest format used here, date, time and "%z", gives 25 characters and the terminator. A
  // longer format has to fit too, since strftime leaves the buffer contents unspecified when the
  // result does not.
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Up to three activations after `from`; fewer when the schedule ends.
std::vector<std::string> Fires(const Schedule& s, TimePoint from, const char* format) {
  std::vector<std::string> out;
  // Seeded with the start so that the first Next has an instant to work from; after that each
  // activation is the start of the next search. The size is tested first, so no fourth search is
  // made, and an empty result ends the loop before it could be dereferenced.
  std::optional<TimePoint> t = from;
  while (out.size() < 3 && (t = s.Next(*t))) out.push_back(Format(*t, format));
  return out;
}

// One row of the activation table. The times are plain local readings without an offset, which is
// why the same rows can be checked in several zones.
struct NextCase {
  const char* expression;
  const char* from;
  std::vector<std::string> want;  // fewer than three: no activation after the last
};

// 2026-03-01 is a Sunday; 2028 is a leap year.
const NextCase kNextCases[] = {
    {"0 */5 * * * *",
     "2026-03-01 10:02:30",
     {"2026-03-01 10:05:00", "2026-03-01 10:10:00", "2026-03-01 10:15:00"}},
    {"0 */5 * * * *",
     "2026-03-01 10:05:00",
     {"2026-03-01 10:10:00", "2026-03-01 10:15:00", "2026-03-01 10:20:00"}},
    {"*/20 * * * * *",
     "2026-03-01 10:00:50",
     {"2026-03-01 10:01:00", "2026-03-01 10:01:20", "2026-03-01 10:01:40"}},
    {"* * * * * *",
     "2026-12-31 23:59:58",
     {"2026-12-31 23:59:59", "2027-01-01 00:00:00", "2027-01-01 00:00:01"}},
    // "L": the last day of each month, February of a leap and of a common year.
    {"0 0 0 L * *",
     "2028-02-01 00:00:00",
     {"2028-02-29 00:00:00", "2028-03-31 00:00:00", "2028-04-30 00:00:00"}},
    {"0 0 0 L * *",
     "2027-02-01 00:00:00",
     {"2027-02-28 00:00:00", "2027-03-31 00:00:00", "2027-04-30 00:00:00"}},
    {"0 30 12 L 2 *",
     "2027-03-01 00:00:00",
     {"2028-02-29 12:30:00", "2029-02-28 12:30:00", "2030-02-28 12:30:00"}},
    // "L" replaces the day field by "*", so a weekday narrows it further.
    {"0 0 0 L * FRI",
     "2026-03-01 00:00:00",
     {"2026-07-31 00:00:00", "2027-04-30 00:00:00", "2027-12-31 00:00:00"}},
    // Year field.
    {"0 0 0 * * * 2020-2022", "2026-03-01 00:00:00", {}},
    {"0 0 0 1 1 * 2020,2021", "2026-03-01 00:00:00", {}},
    {"0 0 0 1 1 * 2027-2028",
     "2026-03-01 00:00:00",
     {"2027-01-01 00:00:00", "2028-01-01 00:00:00"}},
    {"0 0 0 1 1 * 2026,2029", "2026-03-01 00:00:00", {"2029-01-01 00:00:00"}},
    {"0 0 0 1 1 * 2027,abc,2029",
     "2026-03-01 00:00:00",
     {"2027-01-01 00:00:00", "2029-01-01 00:00:00"}},
    {"0 0 0 29 2 * 2031-2041",
     "2026-03-01 00:00:00",
     {"2032-02-29 00:00:00", "2036-02-29 00:00:00", "2040-02-29 00:00:00"}},
    {"0 0 6 * * * ?",
     "2026-03-01 10:00:00",
     {"2026-03-02 06:00:00", "2026-03-03 06:00:00", "2026-03-04 06:00:00"}},
    {"0 0 6 * * * *",
     "2026-03-01 10:00:00",
     {"2026-03-02 06:00:00", "2026-03-03 06:00:00", "2026-03-04 06:00:00"}},
    // Descriptors.
    {"@yearly",
     "2026-03-01 10:02:30",
     {"2027-01-01 00:00:00", "2028-01-01 00:00:00", "2029-01-01 00:00:00"}},
    {"@annually",
     "2026-03-01 10:02:30",
     {"2027-01-01 00:00:00", "2028-01-01 00:00:00", "2029-01-01 00:00:00"}},
    {"@monthly",
     "2026-03-01 10:02:30",
     {"2026-04-01 00:00:00", "2026-05-01 00:00:00", "2026-06-01 00:00:00"}},
    {"@weekly",
     "2026-03-01 10:02:30",
     {"2026-03-08 00:00:00", "2026-03-15 00:00:00", "2026-03-22 00:00:00"}},
    {"@daily",
     "2026-03-01 10:02:30",
     {"2026-03-02 00:00:00", "2026-03-03 00:00:00", "2026-03-04 00:00:00"}},
    {"@midnight",
     "2026-03-01 10:02:30",
     {"2026-03-02 00:00:00", "2026-03-03 00:00:00", "2026-03-04 00:00:00"}},
    {"@hourly",
     "2026-03-01 10:02:30",
     {"2026-03-01 11:00:00", "2026-03-01 12:00:00", "2026-03-01 13:00:00"}},
    {"@every 90m",
     "2026-03-01 10:02:30",
     {"2026-03-01 11:32:30", "2026-03-01 13:02:30", "2026-03-01 14:32:30"}},
    {"@every 1h30m",
     "2026-03-01 10:02:30",
     {"2026-03-01 11:32:30", "2026-03-01 13:02:30", "2026-03-01 14:32:30"}},
    {"@every 500ms",
     "2026-03-01 10:02:30",
     {"2026-03-01 10:02:31", "2026-03-01 10:02:32", "2026-03-01 10:02:33"}},
    // Names, in any case, and 7 for Sunday.
    {"0 0 9 * JAN-MAR MON-FRI",
     "2026-03-27 10:00:00",
     {"2026-03-30 09:00:00", "2026-03-31 09:00:00", "2027-01-01 09:00:00"}},
    {"0 0 9 * * sun,Sat",
     "2026-03-01 10:00:00",
     {"2026-03-07 09:00:00", "2026-03-08 09:00:00", "2026-03-14 09:00:00"}},
    {"0 0 0 * * 7",
     "2026-03-01 10:00:00",
     {"2026-03-08 00:00:00", "2026-03-15 00:00:00", "2026-03-22 00:00:00"}},
    {"0 0 0 1 jun,Dec *",
     "2026-03-01 10:00:00",
     {"2026-06-01 00:00:00", "2026-12-01 00:00:00", "2027-06-01 00:00:00"}},
    // Steps and lists.
    {"0 10-40/15 * * * *",
     "2026-03-01 10:02:30",
     {"2026-03-01 10:10:00", "2026-03-01 10:25:00", "2026-03-01 10:40:00"}},
    {"30/10 * * * * *",
     "2026-03-01 10:02:30",
     {"2026-03-01 10:02:40", "2026-03-01 10:02:50", "2026-03-01 10:03:30"}},
    {"0 0 8,12,18 * * *",
     "2026-03-01 10:02:30",
     {"2026-03-01 12:00:00", "2026-03-01 18:00:00", "2026-03-02 08:00:00"}},
    {"0 0 0 1-3,20/5 * *",
     "2026-03-01 10:02:30",
     {"2026-03-02 00:00:00", "2026-03-03 00:00:00", "2026-03-20 00:00:00"}},
    // "?" leaves a day field open.
    {"0 0 0 ? * MON",
     "2026-03-01 10:00:00",
     {"2026-03-02 00:00:00", "2026-03-09 00:00:00", "2026-03-16 00:00:00"}},
    {"0 0 0 15 * ?",
     "2026-03-01 10:00:00",
     {"2026-03-15 00:00:00", "2026-04-15 00:00:00", "2026-05-15 00:00:00"}},
    // Both day fields restricted: either matches.
    {"0 0 0 10 * FRI",
     "2026-03-01 10:00:00",
     {"2026-03-06 00:00:00", "2026-03-10 00:00:00", "2026-03-13 00:00:00"}},
    // Dates that never come.
    {"0 0 0 30 2 *", "2026-03-01 00:00:00", {}},
    {"0 0 0 29 2 *",
     "2026-03-01 00:00:00",
     {"2028-02-29 00:00:00", "2032-02-29 00:00:00", "2036-02-29 00:00:00"}},
};

// The same local readings in every zone without clock changes.
class CronNextFireTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CronNextFireTest, Table) {
  // Has to precede AtLocal, Next and Format, which must all see the same zone. It lives to the end
  // of the test, so the whole table runs under one setting and the former TZ is put back
  // afterwards.
  ZoneGuard zone(GetParam());
  for (const NextCase& c : kNextCases) {
    // The rows share the assertions below, so a failure could not be told apart without the
    // expression and start in its message.
    SCOPED_TRACE(std::string(c.expression) + " from " + c.from);
    Result<Schedule> s = Parse(c.expression);
    // Fatal, because the next line dereferences the result. A row that does not parse ends the
    // test for this zone, whereas a wrong activation lets the later rows run.
    ASSERT_TRUE(s.ok()) << s.error().Error();
    // Whole lists are compared, so an activation too many fails as well as one too few; an empty
    // list means that Next found nothing at once. For "@every 500ms" the expected readings
    // 10:02:31, :32 and :33 pin the interval to one second, as half-second steps would print
    // 10:02:31 twice.
    EXPECT_EQ(Fires(*s, AtLocal(c.from), "%Y-%m-%d %H:%M:%S"), c.want);
  }
}

// In POSIX TZ strings the number is what is added to local time to get UTC, so "CST-8" is eight
// hours ahead of UTC. Neither string names a daylight-saving zone, which the table relies on: a
// zone added here must have no clock changes on the dates in the rows.
INSTANTIATE_TEST_SUITE_P(Zones, CronNextFireTest, ::testing::Values("UTC0", "CST-8"));

// One instant and one schedule are evaluated under two zones. The schedule is parsed before either
// guard exists, so the expectations hold only if Next goes by the zone in force when it is called,
// not when Parse ran.
TEST(CronLocalTimeTest, SameInstantReadsAsLocalTime) {
  // The value is 12:00 UTC, which is past 09:00 in both zones: it reads 12:00 under "UTC0" and
  // 20:00 under "CST-8". Both therefore expect 09:00 on the next day.
  const TimePoint noon_utc = std::chrono::system_clock::from_time_t(1772366400);  // 2026-03-01
  Result<Schedule> s = Parse("0 0 9 * * *");
  ASSERT_TRUE(s.ok());
  {
    // The braces end this guard before the next one is made, so each saves and restores the
    // surrounding TZ.
    ZoneGuard zone("UTC0");
    EXPECT_EQ(Format(*s->Next(noon_utc), "%F %T %z"), "2026-03-02 09:00:00 +0000");
  }
  {
    ZoneGuard zone("CST-8");
    // The same reading as above but a different instant: 09:00 +0800 is 01:00 UTC, eight hours
    // before the other result. The offset in the format is what shows this.
    EXPECT_EQ(Format(*s->Next(noon_utc), "%F %T %z"), "2026-03-02 09:00:00 +0800");
  }
}

// A zone with clock changes: 2026-03-08 02:00 jumps to 03:00, 2026-11-01
// 02:00 falls back to 01:00.
TEST(CronLocalTimeTest, ClockChanges) {
  // The rule reads: standard time five hours behind UTC, daylight time from the second Sunday of
  // March to the first Sunday of November, changing at 02:00 by default. Offsets are thus -0500 in
  // winter and -0400 in summer.
  ZoneGuard zone("EST5EDT,M3.2.0,M11.1.0");
  const struct {
    const char* expression;
    // Keep these starts outside the skipped hour of March 8 and the repeated hour of November 1,
    // so that AtLocal has exactly one instant to return.
    const char* from;
    // The offset is part of the text because the reading alone is ambiguous on November 1: 01:30
    // -0400 is 05:30 UTC and 01:30 -0500 is 06:30 UTC, one real hour later.
    std::vector<std::string> want;
  } cases[] = {
      // A reading the clock skips does not fire that day.
      {"0 30 2 * * *",
       "2026-03-07 03:00:00",
       {"2026-03-09 02:30:00 -0400", "2026-03-10 02:30:00 -0400", "2026-03-11 02:30:00 -0400"}},
      {"0 0 * * * *",
       "2026-03-08 00:30:00",
       {"2026-03-08 01:00:00 -0500", "2026-03-08 03:00:00 -0400", "2026-03-08 04:00:00 -0400"}},
      // A repeated reading fires once for a fixed hour, twice for every hour.
      {"0 30 1 * * *",
       "2026-10-31 12:00:00",
       {"2026-11-01 01:30:00 -0400", "2026-11-02 01:30:00 -0500", "2026-11-03 01:30:00 -0500"}},
      {"0 30 * * * *",
       "2026-11-01 00:45:00",
       {"2026-11-01 01:30:00 -0400", "2026-11-01 01:30:00 -0500", "2026-11-01 02:30:00 -0500"}},
      {"@daily",
       "2026-10-31 12:00:00",
       {"2026-11-01 00:00:00 -0400", "2026-11-02 00:00:00 -0500", "2026-11-03 00:00:00 -0500"}},
      // Fixed intervals count real time across the change.
      {"@every 1h",
       "2026-11-01 00:30:00",
       {"2026-11-01 01:30:00 -0400", "2026-11-01 01:30:00 -0500", "2026-11-01 02:30:00 -0500"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expression) + " from " + c.from);
    Result<Schedule> s = Parse(c.expression);
    ASSERT_TRUE(s.ok()) << s.error().Error();
    EXPECT_EQ(Fires(*s, AtLocal(c.from), "%Y-%m-%d %H:%M:%S %z"), c.want);
  }
}

// Pins the complete message: the quoted expression, then for a bad field its name and text, then
// the reason. Names belong to their field, so JAN is refused as a weekday. A year field fails when
// nothing in it names a year, as with "abc", while "2027,abc,2029" in the activation table parses
// and skips the bad item.
TEST(CronParseTest, Errors) {
  const struct {
    const char* expression;
    const char* error;  // the whole error text
  } cases[] = {
      {"", "cron expression \"\": empty expression"},
      {"0 * * * *",
       "cron expression \"0 * * * *\": has 5 fields; want 6 (second minute hour day-of-month "
       "month day-of-week) and an optional year"},
      {"0 0 0 * * * 2026 1",
       "cron expression \"0 0 0 * * * 2026 1\": has 8 fields; want 6 (second minute hour "
       "day-of-month month day-of-week) and an optional year"},
      {"0",
       "cron expression \"0\": has 1 field; want 6 (second minute hour day-of-month month "
       "day-of-week) and an optional year"},
      {"60 * * * * *",
       "cron expression \"60 * * * * *\": second field \"60\": value 60 out of range 0-59"},
      {"0 60 * * * *",
       "cron expression \"0 60 * * * *\": minute field \"60\": value 60 out of range 0-59"},
      {"0 0 24 * * *",
       "cron expression \"0 0 24 * * *\": hour field \"24\": value 24 out of range 0-23"},
      {"0 0 0 0 * *",
       "cron expression \"0 0 0 0 * *\": day-of-month field \"0\": value 0 out of range 1-31"},
      {"0 0 0 1-32 * *",
       "cron expression \"0 0 0 1-32 * *\": day-of-month field \"1-32\": value 32 out of range "
       "1-31"},
      {"0 0 0 * 13 *",
       "cron expression \"0 0 0 * 13 *\": month field \"13\": value 13 out of range 1-12"},
      {"0 0 0 * * 8",
       "cron expression \"0 0 0 * * 8\": day-of-week field \"8\": value 8 out of range 0-7"},
      {"0 0 0 * FOO *",
       "cron expression \"0 0 0 * FOO *\": month field \"FOO\": unknown name or bad number "
       "\"FOO\""},
      {"0 0 0 * * FRIDAY",
       "cron expression \"0 0 0 * * FRIDAY\": day-of-week field \"FRIDAY\": unknown name or bad "
       "number \"FRIDAY\""},
      {"0 0 0 * * JAN",
       "cron expression \"0 0 0 * * JAN\": day-of-week field \"JAN\": unknown name or bad number "
       "\"JAN\""},
      {"0 0 0 LW * *",
       "cron expression \"0 0 0 LW * *\": day-of-month field \"LW\": unknown name or bad number "
       "\"LW\""},
      {"0 0 0 1 L *",
       "cron expression \"0 0 0 1 L *\": month field \"L\": unknown name or bad number \"L\""},
      {"a * * * * *",
       "cron expression \"a * * * * *\": second field \"a\": unknown name or bad number \"a\""},
      {"-1 * * * * *", "cron expression \"-1 * * * * *\": second field \"-1\": missing value"},
      {"*/0 * * * * *",
       "cron expression \"*/0 * * * * *\": second field \"*/0\": step \"0\" is not a positive "
       "integer"},
      {"*/x * * * * *",
       "cron expression \"*/x * * * * *\": second field \"*/x\": step \"x\" is not a positive "
       "integer"},
      {"1/2/3 * * * * *",
       "cron expression \"1/2/3 * * * * *\": second field \"1/2/3\": more than one step in "
       "\"1/2/3\""},
      {"5-1 * * * * *",
       "cron expression \"5-1 * * * * *\": second field \"5-1\": range \"5-1\" starts after it "
       "ends"},
      {"1-2-3 * * * * *",
       "cron expression \"1-2-3 * * * * *\": second field \"1-2-3\": bad range \"1-2-3\""},
      {"1,,2 * * * * *",
       "cron expression \"1,,2 * * * * *\": second field \"1,,2\": empty list item"},
      {"? * * * * *",
       "cron expression \"? * * * * *\": second field \"?\": \"?\" is only for day fields"},
      {"0 0 0 * * * abc", "cron expression \"0 0 0 * * * abc\": year field \"abc\": names no year"},
      {"0 0 0 * * * 2030-2020",
       "cron expression \"0 0 0 * * * 2030-2020\": year field \"2030-2020\": names no year"},
      {"@every", "cron expression \"@every\": @every takes one duration, such as \"@every 1h30m\""},
      {"@every 0s", "cron expression \"@every 0s\": duration \"0s\" is not positive"},
      {"@every -5m", "cron expression \"@every -5m\": bad duration \"-5m\""},
      {"@every 5",
       "cron expression \"@every 5\": bad duration \"5\": unit must be h, m, s, ms, "
       "us or ns"},
      {"@every 5x",
       "cron expression \"@every 5x\": bad duration \"5x\": unit must be h, m, s, "
       "ms, us or ns"},
      {"@every 1000000h", "cron expression \"@every 1000000h\": duration \"1000000h\" is too long"},
      {"@daily 0", "cron expression \"@daily 0\": @daily takes no fields"},
      {"@fortnightly", "cron expression \"@fortnightly\": unknown descriptor @fortnightly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    Result<Schedule> s = Parse(c.expression);
    // Fatal, since the next line asks for an error, which a successful parse does not have.
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Error(), c.error);
  }
}

TEST(CronParseTest, AcceptsSpacingAndCase) {
  // Matters for the activation check at the end, which converts local readings; parsing alone does
  // not need it.
  ZoneGuard zone("UTC0");
  for (const char* expression : {"  0  0 12 * * *  ", "0\t0\t12\t*\t*\t*", "@DAILY", "@Every 1h"}) {
    SCOPED_TRACE(expression);
    // Not fatal, so one rejected spelling does not hide the others.
    EXPECT_TRUE(Parse(expression).ok());
  }
  // Acceptance alone would not show that the extra blanks left the fields in place. Starting at
  // 13:00, past that day's noon, the first activation has to be 12:00 on the following day.
  EXPECT_EQ(Fires(*Parse("  0  0 12 * * *  "), AtLocal("2026-03-01 13:00:00"), "%F %T")[0],
            "2026-03-02 12:00:00");
}

}  // namespace
}  // namespace service::cron
