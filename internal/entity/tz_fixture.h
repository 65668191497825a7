#pragma once

// Runs a test under a chosen local time zone (POSIX TZ text) and restores
// the previous one afterwards.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace internal::entity {

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The zones every time-dependent test runs under: UTC and +08:00.
class ZoneTest : public ::testing::TestWithParam<const char*> {
 protected:
  ZoneTest() : tz_(GetParam()) {}
  ScopedTZ tz_;
};

inline constexpr const char* kZones[] = {"UTC0", "CST-8"};

}  // namespace internal::entity
