/*
 * Checks key hashing and key extraction, first against fixed tables and then, for hashing, against
 * the answers of a running cluster. The cluster test takes its address from the environment; the
 * table tests need no server.
 */
#include "service/redis/slot.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/redis/redis_test_helpers.h"

namespace service::redis {
namespace {

// The two user1000 keys share slot 3443 with the plain name, which shows that only the tag is
// hashed. "foo{{bar}}zap" and "{bar" both give 4015, because the tag of the first is exactly the
// text of the second.
TEST(KeySlotTest, KnownSlots) {
  // Values as the cluster's own CLUSTER KEYSLOT reports them.
  const struct {
    std::string key;
    int slot;
  } cases[] = {
      {"foo", 12182},
      {"bar", 5061},
      {"hello", 866},
      {"123456789", 12739},
      {"", 0},
      {"user1000", 3443},
      {"{user1000}.following", 3443},
      {"{user1000}.followers", 3443},
      {"foo{bar}{zap}", 5061},  // first tag only
      {"foo{{bar}}zap", 4015},  // tag is "{bar"
      {"foo{}{bar}", 8363},     // empty first tag: whole key
      {"{bar", 4015},           // no closing brace: whole key
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeySlot(c.key), c.slot) << c.key;
  }
  // Checks the full 16-bit value, which the slot numbers above show only modulo 16384: 0x31C3 is
  // 12739, the slot listed for the same text.
  EXPECT_EQ(Crc16("123456789"), 0x31C3);
}

TEST(KeySlotTest, MatchesClusterKeyslot) {
  auto addrs = testsupport::SplitComma(testsupport::Env("DRIVER_TEST_REDIS_CLUSTER"));
  // An empty address list fails the test instead of skipping it.
  ASSERT_FALSE(addrs.empty());
  auto admin = testing::MustClient(testing::Config("single", {addrs.front()}));
  ASSERT_TRUE(admin.client);
  // Mostly odd brace arrangements. The binary key is given an explicit length of 6, since it
  // starts with a NUL byte that would otherwise end the string at once.
  std::vector<std::string> keys = {"a",           "{",    "}",
                                   "{}",          "}{x}", "{a}{b}",
                                   "x{y}z",       "{{}}", std::string("\0\xff\x80{\x01}", 6),
                                   "平台:设备{1}"};
  for (int i = 0; i < 200; ++i) keys.push_back("key:" + std::to_string(i * 7919));
  for (const std::string& key : keys) {
    auto reply = admin->Do(Context::Background(), {"CLUSTER", "KEYSLOT", key});
    ASSERT_TRUE(reply.ok()) << reply.error().Error();
    // The integer can be read directly, because the ok() check has already ruled out an error
    // reply.
    EXPECT_EQ(KeySlot(key), reply->integer) << key;
  }
}

// The lower-case names check that lookup ignores case, and EVALSHA with count 0 checks that a
// trailing argument is not taken for a key.
TEST(CommandKeyIndexesTest, Table) {
  const struct {
    Command cmd;
    std::vector<size_t> keys;
  } cases[] = {
      {{"GET", "k"}, {1}},
      {{"hset", "k", "f", "v"}, {1}},
      {{"DEL", "a", "b", "c"}, {1, 2, 3}},
      {{"exists", "a", "b"}, {1, 2}},
      {{"MSET", "a", "1", "b", "2"}, {1, 3}},
      {{"BLPOP", "a", "b", "5"}, {1, 2}},
      {{"EVAL", "return 1", "2", "a", "b", "arg"}, {3, 4}},
      {{"EVALSHA", "abc", "0", "arg"}, {}},
      {{"MEMORY", "USAGE", "k"}, {2}},
      {{"PING"}, {}},
      {{"CLUSTER", "SLOTS"}, {}},
      {{"INFO", "server"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandKeyIndexes(c.cmd), c.keys) << c.cmd[0];
  }
  EXPECT_TRUE(IsCountingMultiKeyCommand({"del", "a"}));
  EXPECT_TRUE(IsCountingMultiKeyCommand({"EXISTS", "a"}));
  EXPECT_FALSE(IsCountingMultiKeyCommand({"MGET", "a", "b"}));
}

}  // namespace
}  // namespace service::redis
