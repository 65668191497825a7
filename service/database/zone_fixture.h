#pragma once

// Test helpers for code that reads local time: switching the process's time
// zone, a fixture that restores UTC, and local civil times as TimePoints.

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "service/database/time_text.h"

namespace service::database {

inline void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

class Zones : public testing::Test {
 protected:
  void TearDown() override { SetZone("UTC0"); }
  static constexpr const char* kZones[] = {"UTC0", "CST-8"};
};

// Local time of a civil date and time in the current zone.
inline TimePoint Local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return FromLocalTm(tm);
}

}  // namespace service::database
