/*
 * Checks the layout, time and uniqueness of generated ids by reading fields back out of the
 * hexadecimal text. Fixed times go to Next where exact digits matter or where the seconds must not
 * tell ids apart. NewObjectID is checked against the clock instead.
 */
#include "internal/entity/object_id.h"

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace internal::entity {
namespace {

// Byte offsets become digit offsets by doubling: byte 9, count 3 reads the six counter digits from
// position 18.
uint64_t Hex(const std::string& id, size_t byte, size_t count) {
  return std::stoull(id.substr(2 * byte, 2 * count), nullptr, 16);
}

bool IsLowerHex24(const std::string& id) {
  if (id.size() != 24) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(ObjectIDTest, FollowsTheObjectIdLayout) {
  ObjectIDGenerator gen;
  const auto at = std::chrono::system_clock::from_time_t(0x65e6f1ce);
  const std::string a = gen.Next(at);
  const std::string b = gen.Next(at + std::chrono::seconds(1));
  ASSERT_TRUE(IsLowerHex24(a)) << a;
  ASSERT_TRUE(IsLowerHex24(b)) << b;
  EXPECT_EQ(a.substr(0, 8), "65e6f1ce");  // big-endian seconds
  EXPECT_EQ(b.substr(0, 8), "65e6f1cf");
  EXPECT_EQ(a.substr(8, 10), b.substr(8, 10));             // random bytes fixed per generator
  // The mask covers a counter at 0xffffff, where the next count is 0.
  EXPECT_EQ((Hex(a, 9, 3) + 1) & 0xffffff, Hex(b, 9, 3));  // counter grows by one
}

TEST(ObjectIDTest, ProcessIdsCarryTheCurrentTime) {
  const auto before = std::chrono::system_clock::now();
  const std::string id = NewObjectID();
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(IsLowerHex24(id)) << id;
  const auto secs = static_cast<int64_t>(Hex(id, 0, 4));
  EXPECT_GE(secs, std::chrono::system_clock::to_time_t(before));
  EXPECT_LE(secs, std::chrono::system_clock::to_time_t(after));
  EXPECT_EQ(NewObjectID().substr(8, 10), id.substr(8, 10));
}

TEST(ObjectIDTest, ConcurrentCallersNeverGetTheSameId) {
  ObjectIDGenerator gen;
  const auto at = std::chrono::system_clock::from_time_t(1700000000);
  // 20000 ids stay far below 2^24, so the counter cannot come round to a used value.
  constexpr int kThreads = 4, kPerThread = 5000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it; each thread fills its own list, so no
    // lock is needed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(gen.Next(at));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  // Same second, same random bytes: only the counter tells them apart.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace internal::entity
