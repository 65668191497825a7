// Tests that change server state run on servers of their own.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/redis/client.h"
#include "service/redis/redis_test_helpers.h"
#include "service/redis/slot.h"

namespace service::redis {
namespace {

using namespace std::chrono_literals;
using testing::Config;
using testing::MustClient;
using testing::OwnedClient;

const Context kBg = Context::Background();

struct Node {
  std::string addr;  // host:port
  OwnedClient admin;
  std::string id;
};

Reply MustDo(Client& client, const Command& cmd) {
  auto reply = client.Do(kBg, cmd);
  if (!reply.ok()) {
    ADD_FAILURE() << cmd[0] << " " << (cmd.size() > 1 ? cmd[1] : "") << ": "
                  << reply.error().Error();
    return Reply::Nil();
  }
  return std::move(reply).value();
}

// First half of moving a slot: the target imports it, the source migrates
// it, and all its keys are moved. Until FinishMove, the source answers ASK.
void BeginMove(int slot, Node& from, Node& to) {
  const std::string s = std::to_string(slot);
  EXPECT_EQ(MustDo(*to.admin.client, {"CLUSTER", "SETSLOT", s, "IMPORTING", from.id}),
            Reply::Status("OK"));
  EXPECT_EQ(MustDo(*from.admin.client, {"CLUSTER", "SETSLOT", s, "MIGRATING", to.id}),
            Reply::Status("OK"));
  Reply keys = MustDo(*from.admin.client, {"CLUSTER", "GETKEYSINSLOT", s, "1000"});
  if (keys.elements.empty()) return;
  const size_t colon = to.addr.rfind(':');
  Command migrate = {
      "MIGRATE", to.addr.substr(0, colon), to.addr.substr(colon + 1), "", "0", "5000", "KEYS"};
  for (const Reply& key : keys.elements) migrate.push_back(key.str);
  EXPECT_EQ(MustDo(*from.admin.client, migrate), Reply::Status("OK"));
}

// Second half: every master records the new owner.
void FinishMove(int slot, std::vector<Node>& nodes, const Node& to) {
  for (Node& node : nodes) {
    EXPECT_EQ(
        MustDo(*node.admin.client, {"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", to.id}),
        Reply::Status("OK"));
  }
}

std::optional<std::string> MustGet(Client& client, const std::string& key) {
  auto value = client.Get(kBg, key);
  if (!value.ok()) {
    ADD_FAILURE() << "Get " << key << ": " << value.error().Error();
    return std::nullopt;
  }
  return *value;
}

TEST(ClusterRedirectTest, FollowsAskAndMoved) {
  testing::PrivateServers servers("redis-cluster");
  const auto addrs = testsupport::SplitComma(servers.Get("DRIVER_TEST_REDIS_CLUSTER"));
  ASSERT_EQ(addrs.size(), 3u);
  std::vector<Node> nodes;
  for (const std::string& addr : addrs) {
    Node node{addr, MustClient(Config("single", {addr})), ""};
    ASSERT_TRUE(node.admin.client);
    node.id = MustDo(*node.admin.client, {"CLUSTER", "MYID"}).str;
    ASSERT_FALSE(node.id.empty());
    nodes.push_back(std::move(node));
  }
  // The script waits for one node only; every node must see the whole cluster.
  for (Node& node : nodes) {
    std::string info;
    for (int i = 0; i < 200 && info.find("cluster_state:ok") == std::string::npos; ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);
      info = MustDo(*node.admin.client, {"CLUSTER", "INFO"}).str;
    }
    ASSERT_NE(info.find("cluster_state:ok"), std::string::npos) << node.addr << ": " << info;
  }
  const auto owners = testing::SlotOwners(*nodes[0].admin.client);
  const std::string prefix = testing::UniquePrefix();
  const std::string key = "{" + prefix + "}:a";
  const std::string key2 = "{" + prefix + "}:b";
  const std::string key3 = "{" + prefix + "}:c";
  const int slot = KeySlot(key);
  Node* source = nullptr;
  Node* target = nullptr;
  for (Node& node : nodes) {
    if (node.addr == owners[slot]) {
      source = &node;
    } else if (target == nullptr) {
      target = &node;
    }
  }
  ASSERT_TRUE(source && target);
  // A key on a node the slot never moves to.
  std::string other;
  for (const std::string& k : testing::KeysOnDistinctNodes(owners, prefix, 3)) {
    if (owners[KeySlot(k)] != source->addr && owners[KeySlot(k)] != target->addr) other = k;
  }
  ASSERT_FALSE(other.empty());

  OwnedClient client = MustClient(Config("cluster", addrs));
  ASSERT_TRUE(client.client);
  for (const std::string& k : {key, other}) {
    auto st = client->Set(kBg, k, k == key ? "v1" : "o", 0ms);
    ASSERT_TRUE(st.ok()) << st.error().Error();
  }

  // Migration under way: the key lives on the target, the source sends ASK.
  BeginMove(slot, *source, *target);
  auto direct = source->admin->Get(kBg, key);
  ASSERT_FALSE(direct.ok());
  EXPECT_TRUE(direct.error().Error().starts_with("ASK " + std::to_string(slot) + " "))
      << direct.error().Error();
  EXPECT_EQ(MustGet(*client.client, key), "v1");
  // A new key of the migrating slot is created on the target.
  ASSERT_TRUE(client->Set(kBg, key2, "v2", 0ms).ok());
  auto on_target = target->admin->Pipeline(kBg, {{"ASKING"}, {"GET", key2}});
  ASSERT_TRUE(on_target.ok()) << on_target.error().Error();
  EXPECT_EQ(*on_target, (std::vector<Reply>{Reply::Status("OK"), Reply::String("v2")}));
  auto pipe = client->Pipeline(kBg, {{"GET", key}, {"GET", other}, {"GET", key2}});
  ASSERT_TRUE(pipe.ok()) << pipe.error().Error();
  EXPECT_EQ(*pipe,
            (std::vector<Reply>{Reply::String("v1"), Reply::String("o"), Reply::String("v2")}));
  auto tx = client->TxPipeline(kBg, {{"GET", key}, {"GET", key2}});
  ASSERT_TRUE(tx.ok()) << tx.error().Error();
  EXPECT_EQ(*tx, (std::vector<Reply>{Reply::String("v1"), Reply::String("v2")}));
  // Keys split between the two nodes cannot be used together until the
  // migration ends: the server keeps answering TRYAGAIN.
  tx = client->TxPipeline(kBg, {{"SET", key3, "v3"}, {"GET", key}});
  ASSERT_FALSE(tx.ok());
  EXPECT_TRUE(
      tx.error().Error().starts_with("redis: too many cluster redirections, last reply: TRYAGAIN"))
      << tx.error().Error();

  // Migration done: the client's map still names the source, which now
  // answers MOVED.
  FinishMove(slot, nodes, *target);
  direct = source->admin->Get(kBg, key);
  ASSERT_FALSE(direct.ok());
  EXPECT_TRUE(direct.error().Error().starts_with("MOVED " + std::to_string(slot) + " "))
      << direct.error().Error();
  EXPECT_EQ(MustGet(*client.client, key), "v1");
  auto st = client->Set(kBg, key3, "v3", 0ms);
  ASSERT_TRUE(st.ok()) << st.error().Error();

  // Back to the source, with clients whose maps name the target: each kind
  // of call finds the keys after a MOVED.
  OwnedClient for_do = MustClient(Config("cluster", addrs));
  OwnedClient for_pipeline = MustClient(Config("cluster", addrs));
  OwnedClient for_tx = MustClient(Config("cluster", addrs));
  OwnedClient for_del = MustClient(Config("cluster", addrs));
  ASSERT_TRUE(for_do.client && for_pipeline.client && for_tx.client && for_del.client);
  BeginMove(slot, *target, *source);
  FinishMove(slot, nodes, *source);
  EXPECT_EQ(MustGet(*for_do.client, key3), "v3");
  pipe = for_pipeline->Pipeline(kBg, {{"GET", other}, {"GET", key2}, {"GET", key}});
  ASSERT_TRUE(pipe.ok()) << pipe.error().Error();
  EXPECT_EQ(*pipe,
            (std::vector<Reply>{Reply::String("o"), Reply::String("v2"), Reply::String("v1")}));
  tx = for_tx->TxPipeline(kBg, {{"GET", key}, {"INCR", key3}});
  ASSERT_TRUE(tx.ok()) << tx.error().Error();
  EXPECT_EQ(*tx, (std::vector<Reply>{Reply::String("v1"),
                                     Reply::Error("ERR value is not an integer or out of range")}));
  auto removed = for_del->Del(kBg, {key, key2, key3, other});
  ASSERT_TRUE(removed.ok()) << removed.error().Error();
  EXPECT_EQ(*removed, 4);
}

TEST(AuthTest, PasswordIsSentOnEveryConnection) {
  testing::PrivateServers servers("redis");
  const std::string addr = servers.Get("DRIVER_TEST_REDIS");
  OwnedClient admin = MustClient(Config("single", {addr}));
  ASSERT_TRUE(admin.client);
  ASSERT_EQ(MustDo(*admin.client, {"CONFIG", "SET", "requirepass", "s3cret"}), Reply::Status("OK"));

  const struct {
    std::string type;
    std::string password;
    std::string error;  // empty: the client is built
  } cases[] = {
      {"single", "s3cret", ""},
      {"single", "", "Redis客户端Ping错误: NOAUTH Authentication required."},
      {"single", "wrong",
       "Redis客户端Ping错误: WRONGPASS invalid username-password pair or user is disabled."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("password '" + c.password + "'");
    auto made = NewClient(Config(c.type, {addr}, 4, c.password));
    if (!c.error.empty()) {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.error().Error(), c.error);
      continue;
    }
    ASSERT_TRUE(made.ok()) << made.error().Error();
    OwnedClient client(made->first, made->second);
    // While one connection waits in BLPOP, the other calls need connections
    // of their own, and each must authenticate.
    std::thread blocked([&client] {
      auto popped = client->Do(kBg, {"BLPOP", "auth:empty", "1"});
      EXPECT_TRUE(popped.ok() && popped->IsNil());
    });
    std::this_thread::sleep_for(200ms);
    const std::string info = MustDo(*admin.client, {"INFO", "clients"}).str;
    EXPECT_NE(info.find("blocked_clients:1"), std::string::npos) << info;
    ASSERT_TRUE(client->Set(kBg, "auth:k", "v", 0ms).ok());
    EXPECT_EQ(MustGet(*client.client, "auth:k"), "v");
    blocked.join();
  }
}

}  // namespace
}  // namespace service::redis
