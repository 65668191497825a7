/*
 * Checks both UUID generators for their textual form and for uniqueness across threads, running
 * the same assertions over a table. The time-based one is also decoded again, to compare its
 * timestamp with the system clock and to see that it grows from call to call.
 */
#include "service/registry/uuid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace service::registry {
namespace {

// `version` is the digit expected at the start of the third group.
struct Generator {
  const char* name;
  std::function<std::string()> make;
  char version;
};

const Generator kGenerators[] = {
    {"random", NewRandomUUID, '4'},
    {"time-based", NewTimeUUID, '1'},
};

TEST(UuidTest, CanonicalFormWithVersionAndVariant) {
  for (const auto& g : kGenerators) {
    SCOPED_TRACE(g.name);
    std::regex form(std::string("^[0-9a-f]{8}-[0-9a-f]{4}-") + g.version +
                    "[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    for (int i = 0; i < 200; ++i) {
      std::string id = g.make();
      ASSERT_TRUE(std::regex_match(id, form)) << id;
    }
  }
}

TEST(UuidTest, NoRepeatsAcrossThreads) {
  for (const auto& g : kGenerators) {
    SCOPED_TRACE(g.name);
    std::mutex mu;
    std::set<std::string> seen;
    std::vector<std::thread> threads;
    constexpr int kThreads = 4, kEach = 5000;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread collects its ids without the lock and merges them at the end, so the generator
      // calls really overlap. The set drops duplicates, so a single repeat leaves it below 20000.
      threads.emplace_back([&] {
        std::vector<std::string> mine;
        for (int i = 0; i < kEach; ++i) mine.push_back(g.make());
        std::lock_guard lock(mu);
        seen.insert(mine.begin(), mine.end());
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  }
}

// The 60-bit timestamp of a version 1 UUID, in 100 ns steps since 1582-10-15.
uint64_t Timestamp(const std::string& id) {
  uint64_t low = std::stoull(id.substr(0, 8), nullptr, 16);
  uint64_t mid = std::stoull(id.substr(9, 4), nullptr, 16);
  // Starts at 15 to step over the version digit at 14: 13814000-1dd2-11b2 yields 0x1b2, 0x1dd2 and
  // 0x13814000.
  uint64_t high = std::stoull(id.substr(15, 3), nullptr, 16);
  return high << 48 | mid << 32 | low;
}

TEST(UuidTest, TimeBasedCarriesTheCurrentTimeInIncreasingOrder) {
  constexpr uint64_t kUnixEpoch = 0x01B21DD213814000ULL;
  auto unix_100ns = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count() /
                                 100);
  };
  uint64_t before = unix_100ns();
  std::string first = NewTimeUUID();
  uint64_t after = unix_100ns();
  uint64_t ts = Timestamp(first) - kUnixEpoch;
  EXPECT_GE(ts, before);
  // Ids made earlier within one tick can push the timestamp ahead of the clock; 1000 steps allow
  // for 100 µs of that.
  EXPECT_LE(ts, after + 1000);

  // Within one clock tick the timestamp still moves on; clock sequence and
  // node (with its multicast bit) stay the same in the process.
  std::string prev = first;
  for (int i = 0; i < 1000; ++i) {
    std::string next = NewTimeUUID();
    ASSERT_GT(Timestamp(next), Timestamp(prev));
    // Position 19 is where the clock sequence begins, followed by the node.
    ASSERT_EQ(next.substr(19), first.substr(19));
    prev = next;
  }
  EXPECT_EQ(std::stoi(first.substr(24, 2), nullptr, 16) & 0x01, 1);
}

}  // namespace
}  // namespace service::registry
