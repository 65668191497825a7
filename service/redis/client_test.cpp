/*
 * Checks the Redis client against live servers named by environment variables, with the same
 * expectations for a single server and for a cluster. The operation cases are a table of functions
 * that each run with a fresh OpsFixture, which hands out prefixed keys and deletes them at the
 * end. The other tests cover how NewClient chooses, fails and closes a client, how the pool bounds
 * and replaces connections, and how contexts end a call. The metrics tests compare the complete
 * set of error counters before and after each call, so an increment under the wrong operation
 * fails as well as a missing one.
 */
#include "service/redis/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/metrics/samples.h"
#include "service/redis/redis_test_helpers.h"

namespace service::redis {
namespace {

using namespace std::chrono_literals;
using testing::Config;
using testing::MustClient;
using testing::OwnedClient;

enum class Kind { kSingle, kCluster };

std::string KindName(Kind kind) { return kind == Kind::kSingle ? "Single" : "Cluster"; }
// GoogleTest finds this by argument lookup and prints the name in place of a bare value.
void PrintTo(Kind kind, std::ostream* os) { *os << KindName(kind); }

std::vector<std::string> ClusterAddrs() {
  return testsupport::SplitComma(testsupport::Env("DRIVER_TEST_REDIS_CLUSTER"));
}

// Both kinds pass through here, so a test can loop over Kind and otherwise stay the same.
service::config::RedisConfig ConfigFor(Kind kind, int pool_size = 0) {
  if (kind == Kind::kSingle)
    return Config("single", {testsupport::Env("DRIVER_TEST_REDIS")}, pool_size);
  return Config("cluster", ClusterAddrs(), pool_size);
}

// Three keys under `prefix` that the dev cluster keeps on three different masters.
std::vector<std::string> SpreadKeys(const std::string& prefix) {
  // A single client on the first cluster node is enough to ask which node owns which slots.
  auto admin = MustClient(Config("single", {ClusterAddrs().at(0)}));
  // Returns no keys when the node cannot be reached, which is why callers check for three before
  // indexing.
  if (!admin.client) return {};
  return testing::KeysOnDistinctNodes(testing::SlotOwners(*admin.client), prefix, 3);
}

// Unwraps a result inside an expression. A failure is recorded without ending the test, and the
// default value returned then lets the caller's comparison go on, so T must be
// default-constructible.
template <class T>
T Must(Result<T> result, const char* what) {
  if (!result.ok()) {
    ADD_FAILURE() << what << ": " << result.error().Error();
    return T{};
  }
  return std::move(result).value();
}

// A client of one kind, a fresh key prefix, and removal of the test's keys.
class OpsFixture {
 public:
  explicit OpsFixture(Kind kind)
      : client_(MustClient(ConfigFor(kind))), prefix_(testing::UniquePrefix()) {}
  ~OpsFixture() {
    // There is nothing to delete when the client was not made or no key was handed out. Keys that
    // were never written do no harm, as DEL skips them.
    if (client_.client && !keys_.empty()) {
      auto removed = client_->Del(Context::Background(), keys_);
      EXPECT_TRUE(removed.ok()) << removed.error().Error();
    }
  }

  // Dereferences the pointer, so ok() must have been checked first.
  Client& client() { return *client_.client; }
  bool ok() const { return client_.client != nullptr; }

  std::string Key(const std::string& name) {
    // Recorded when handed out, not when written, so cleanup also covers a test that stops
    // halfway.
    keys_.push_back(prefix_ + ":" + name);
    return keys_.back();
  }
  // Keys sharing one hash tag, so they share a slot.
  std::string TaggedKey(const std::string& name) {
    // Redis hashes only the part between the braces, so "{p}:a" and "{p}:b" land in the same slot
    // for any prefix p.
    keys_.push_back("{" + prefix_ + "}:" + name);
    return keys_.back();
  }
  std::vector<std::string> Spread() {
    auto keys = SpreadKeys(prefix_);
    // These keys come from SpreadKeys and not from Key, so they have to be added for cleanup by
    // hand.
    keys_.insert(keys_.end(), keys.begin(), keys.end());
    return keys;
  }

 private:
  OwnedClient client_;
  std::string prefix_;
  std::vector<std::string> keys_;
};

struct OpCase {
  // Becomes part of the generated test's name, so it may hold only letters, digits and
  // underscores.
  const char* name;
  std::function<void(OpsFixture&)> run;
};

// Prints the case by name, where GoogleTest would otherwise dump the bytes of the struct.
void PrintTo(const OpCase& op, std::ostream* os) { *os << op.name; }

const Context kBg = Context::Background();

const OpCase kOpCases[] = {
    {"SetGet",
     [](OpsFixture& f) {
       Client& c = f.client();
       const std::string k = f.Key("s");
       EXPECT_EQ(Must(c.Get(kBg, k), "Get missing"), std::nullopt);
       ASSERT_TRUE(c.Set(kBg, k, "v1", 0ms).ok());
       EXPECT_EQ(Must(c.Get(kBg, k), "Get"), "v1");
       // The length is given because the second byte is a NUL, which would end a plain C string:
       // a, NUL, b, CR, LF and 0xff make 6. CR LF also ends lines in the Redis protocol, so the
       // value shows that strings are read by length.
       const std::string binary("a\0b\r\n\xff", 6);
       ASSERT_TRUE(c.Set(kBg, k, binary, 0ms).ok());
       EXPECT_EQ(Must(c.Get(kBg, k), "Get binary"), binary);
       // TTL answers -1 for a key that exists without expiry, which is what 0ms asked for.
       EXPECT_EQ(Must(c.Do(kBg, {"TTL", k}), "TTL"), Reply::Integer(-1));
     }},
    {"SetWithExpiry",
     [](OpsFixture& f) {
       Client& c = f.client();
       const std::string k = f.Key("e");
       ASSERT_TRUE(c.Set(kBg, k, "v", 300ms).ok());
       Reply pttl = Must(c.Do(kBg, {"PTTL", k}), "PTTL");
       EXPECT_GT(pttl.integer, 0);
       // Some of the 300 ms may have passed already, so the remaining time is checked as a range.
       EXPECT_LE(pttl.integer, 300);
       EXPECT_EQ(Must(c.Get(kBg, k), "Get"), "v");
       // Outlasts the 300 ms expiry by a good margin.
       std::this_thread::sleep_for(500ms);
       EXPECT_EQ(Must(c.Get(kBg, k), "Get expired"), std::nullopt);
     }},
    {"SetNX",
     [](OpsFixture& f) {
       Client& c = f.client();
       const std::string k = f.Key("nx");
       EXPECT_TRUE(Must(c.SetNX(kBg, k, "first", 0ms), "SetNX new"));
       EXPECT_FALSE(Must(c.SetNX(kBg, k, "second", 0ms), "SetNX existing"));
       EXPECT_EQ(Must(c.Get(kBg, k), "Get"), "first");
       EXPECT_EQ(Must(c.Do(kBg, {"TTL", k}), "TTL"), Reply::Integer(-1));
       const std::string t = f.Key("nx-ttl");
       EXPECT_TRUE(Must(c.SetNX(kBg, t, "v", 10s), "SetNX with expiry"));
       Reply pttl = Must(c.Do(kBg, {"PTTL", t}), "PTTL");
       // The 10s must reach the server as 10000 ms. The lower bound tolerates a slow run, yet
       // would catch seconds sent as milliseconds, which leaves 10 at most.
       EXPECT_GT(pttl.integer, 5000);
       EXPECT_LE(pttl.integer, 10000);
     }},
    {"DelExistsAcrossNodes",
     [](OpsFixture& f) {
       Client& c = f.client();
       const std::vector<std::string> keys = f.Spread();
       // Fatal, because the steps below index the keys.
       ASSERT_EQ(keys.size(), 3u);
       const std::string missing = f.Key("missing");
       for (const std::string& k : keys) ASSERT_TRUE(c.Set(kBg, k, "x", 0ms).ok());
       // A key named twice counts twice.
       EXPECT_EQ(Must(c.Exists(kBg, {keys[0], keys[1], keys[2], missing, keys[0]}), "Exists"), 4);
       // Two of the three named keys exist. On a cluster they sit on different masters, so the
       // client has to add up the counts of separate nodes.
       EXPECT_EQ(Must(c.Del(kBg, {keys[0], missing, keys[2]}), "Del"), 2);
       EXPECT_EQ(Must(c.Exists(kBg, keys), "Exists after Del"), 1);
       // Only keys[1] is left by now, and the two already deleted add nothing.
       EXPECT_EQ(Must(c.Del(kBg, keys), "Del rest"), 1);
       // Answered by the client itself, since the server refuses DEL without keys.
       EXPECT_EQ(Must(c.Del(kBg, {}), "Del none"), 0);
     }},
    {"HashOps",
     [](OpsFixture& f) {
       Client& c = f.client();
       const std::string h = f.Key("h");
       EXPECT_EQ(Must(c.HSet(kBg, h, {{"a", "1"}, {"b", "2"}}), "HSet"), 2);
       // Field a is overwritten and only c is new, hence 1.
       EXPECT_EQ(Must(c.HSet(kBg, h, {{"a", "10"}, {"c", "3"}}), "HSet overwrite"), 1);
       EXPECT_EQ(Must(c.HGet(kBg, h, "a"), "HGet"), "10");
       EXPECT_EQ(Must(c.HGet(kBg, h, "zz"), "HGet missing field"), std::nullopt);
       EXPECT_EQ(Must(c.HGet(kBg, f.Key("nohash"), "a"), "HGet missing key"), std::nullopt);
       // The absent field keeps its place in the middle, so positions still match the request.
       EXPECT_EQ(Must(c.HMGet(kBg, h, {"a", "zz", "c"}), "HMGet"),
                 (std::vector<std::optional<std::string>>{"10", std::nullopt, "3"}));
       // The refused write must leave a at "10", which the complete read further down confirms.
       EXPECT_FALSE(Must(c.HSetNX(kBg, h, "a", "11"), "HSetNX existing"));
       EXPECT_TRUE(Must(c.HSetNX(kBg, h, "d", "4"), "HSetNX new"));
       EXPECT_TRUE(c.HMSet(kBg, h, {{"e", "5"}, {"b", "20"}}).ok());
       EXPECT_EQ(Must(c.HGetAll(kBg, h), "HGetAll"),
                 (std::map<std::string, std::string>{
                     {"a", "10"}, {"b", "20"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}));
       // Fields a and b are removed and zz never existed, so the count is 2.
       EXPECT_EQ(Must(c.HDel(kBg, h, {"a", "zz", "b"}), "HDel"), 2);
       EXPECT_EQ(Must(c.HGetAll(kBg, h), "HGetAll after HDel"),
                 (std::map<std::string, std::string>{{"c", "3"}, {"d", "4"}, {"e", "5"}}));
       EXPECT_TRUE(Must(c.HGetAll(kBg, f.Key("nohash2")), "HGetAll missing").empty());
     }},
    {"ServerErrors",
     [](OpsFixture& f) {
       Client& c = f.client();
       const std::string s = f.Key("str");
       const std::string h = f.Key("hash");
       ASSERT_TRUE(c.Set(kBg, s, "x", 0ms).ok());
       ASSERT_EQ(Must(c.HSet(kBg, h, {{"f", "v"}}), "HSet"), 1);
       // The server's text must come through unchanged, with no prefix from the client.
       const std::string kWrongType =
           "WRONGTYPE Operation against a key holding the wrong kind of value";
       auto hget = c.HGet(kBg, s, "f");
       ASSERT_FALSE(hget.ok());
       EXPECT_EQ(hget.error().Error(), kWrongType);
       auto get = c.Get(kBg, h);
       ASSERT_FALSE(get.ok());
       EXPECT_EQ(get.error().Error(), kWrongType);
       auto incr = c.Do(kBg, {"INCR", s});
       ASSERT_FALSE(incr.ok());
       EXPECT_EQ(incr.error().Error(), "ERR value is not an integer or out of range");
     }},
    {"DoReplyTypes",
     [](OpsFixture& f) {
       Client& c = f.client();
       const std::string n = f.Key("n");
       const std::string l = f.Key("l");
       // The steps run in order and build on each other: INCRBY takes the missing counter n to 41,
       // INCR to 42, and GET then returns that number as a string. The empty list element must
       // stay an empty string and not turn into nil, and a missing list must read as an empty
       // array.
       const struct {
         Command cmd;
         Reply want;
       } steps[] = {
           {{"PING"}, Reply::Status("PONG")},
           {{"GET", n}, Reply::Nil()},
           {{"INCRBY", n, "41"}, Reply::Integer(41)},
           {{"INCR", n}, Reply::Integer(42)},
           {{"GET", n}, Reply::String("42")},
           {{"RPUSH", l, "a", "", "c"}, Reply::Integer(3)},
           {{"LRANGE", l, "0", "-1"},
            Reply::Array({Reply::String("a"), Reply::String(""), Reply::String("c")})},
           {{"LRANGE", f.Key("none"), "0", "-1"}, Reply::Array({})},
       };
       for (const auto& step : steps) {
         EXPECT_EQ(Must(c.Do(kBg, step.cmd), step.cmd[0].c_str()), step.want) << step.cmd[0];
       }
     }},
    {"PipelineAcrossNodes",
     [](OpsFixture& f) {
       Client& c = f.client();
       const std::vector<std::string> k = f.Spread();
       ASSERT_EQ(k.size(), 3u);
       const std::string missing = f.Key("missing");
       // The keys lie on three masters, so a cluster client has to split the batch and put the
       // replies back in the order of the commands. Later commands rely on earlier ones for the
       // same key: each GET follows its SET, and the last GET follows the DEL. EXISTS and the
       // two-key DEL span nodes within one command, and PING has no key to route by.
       const std::vector<Command> cmds = {
           {"SET", k[0], "a"},
           {"SET", k[1], "b"},
           {"RPUSH", k[2], "x", "y"},
           {"GET", k[0]},
           {"GET", k[1]},
           {"LRANGE", k[2], "0", "-1"},
           {"HGET", k[0], "f"},
           {"EXISTS", k[0], k[1], k[2], missing},
           {"DEL", k[0], k[1]},
           {"GET", k[0]},
           {"PING"},
       };
       // HGET on a string gives an error in its own place while the commands after it still run.
       // EXISTS finds three of its four keys, and the last GET is nil because DEL removed k[0].
       const std::vector<Reply> want = {
           Reply::Status("OK"),
           Reply::Status("OK"),
           Reply::Integer(2),
           Reply::String("a"),
           Reply::String("b"),
           Reply::Array({Reply::String("x"), Reply::String("y")}),
           Reply::Error("WRONGTYPE Operation against a key holding the wrong kind of value"),
           Reply::Integer(3),
           Reply::Integer(2),
           Reply::Nil(),
           Reply::Status("PONG"),
       };
       EXPECT_EQ(Must(c.Pipeline(kBg, cmds), "Pipeline"), want);
       EXPECT_TRUE(Must(c.Pipeline(kBg, {}), "empty Pipeline").empty());
     }},
    {"TxPipeline",
     [](OpsFixture& f) {
       Client& c = f.client();
       const std::string a = f.TaggedKey("a");
       const std::string b = f.TaggedKey("b");
       // INCR takes a from 1 to 2. INCR on "x" fails while EXEC runs, which does not undo the
       // other commands, so the GET after it still reads "x".
       const std::vector<Reply> want = {
           Reply::Status("OK"), Reply::Integer(2),
           Reply::Status("OK"), Reply::Error("ERR value is not an integer or out of range"),
           Reply::String("x"),
       };
       EXPECT_EQ(
           Must(c.TxPipeline(
                    kBg, {{"SET", a, "1"}, {"INCR", a}, {"SET", b, "x"}, {"INCR", b}, {"GET", b}}),
                "TxPipeline"),
           want);
       // A command refused while queueing aborts the whole transaction.
       auto refused = c.TxPipeline(kBg, {{"SET", a, "9"}, {"SET", b}});
       ASSERT_FALSE(refused.ok());
       EXPECT_EQ(refused.error().Error(), "ERR wrong number of arguments for 'set' command");
       // Still 2 from the first transaction, so the accepted SET to 9 was dropped together with
       // the refused one.
       EXPECT_EQ(Must(c.Get(kBg, a), "Get after abort"), "2");
       EXPECT_TRUE(Must(c.TxPipeline(kBg, {}), "empty TxPipeline").empty());
     }},
};

class ClientOpsTest : public ::testing::TestWithParam<std::tuple<Kind, OpCase>> {};

TEST_P(ClientOpsTest, Runs) {
  const auto& [kind, op] = GetParam();
  // A fixture per case gives each run its own key prefix and client.
  OpsFixture fixture(kind);
  // Ends the test before a case can dereference a missing client.
  ASSERT_TRUE(fixture.ok());
  op.run(fixture);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, ClientOpsTest,
                         ::testing::Combine(::testing::Values(Kind::kSingle, Kind::kCluster),
                                            ::testing::ValuesIn(kOpCases)),
                         [](const ::testing::TestParamInfo<ClientOpsTest::ParamType>& info) {
                           // Gives names such as Cluster_HashOps, which can be used in a test
                           // filter.
                           return KindName(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).name;
                         });

TEST(ClusterClientTest, TxPipelineNeedsOneSlot) {
  OpsFixture f(Kind::kCluster);
  ASSERT_TRUE(f.ok());
  const std::vector<std::string> k = f.Spread();
  ASSERT_EQ(k.size(), 3u);
  // The first two keys belong to different masters, so their slots must differ.
  auto tx = f.client().TxPipeline(kBg, {{"SET", k[0], "1"}, {"SET", k[1], "2"}});
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(tx.error().Error(),
            "redis: all keys of a transaction on a cluster must hash to one slot");
  // The refusal must come before anything is written, so neither key exists.
  EXPECT_EQ(Must(f.client().Exists(kBg, {k[0], k[1]}), "Exists"), 0);
}

// The type selects the client: only a cluster client reaches keys on every
// master when given the cluster's addresses.
TEST(NewClientTest, TypeSelectsClusterClient) {
  // Covers letter case, the empty type, and "clusters", which shows that the whole word has to
  // match.
  const struct {
    std::string type;
    bool cluster;
  } cases[] = {{"cluster", true}, {"CLUSTER", true}, {"Cluster", true},
               {"", false},       {"single", false}, {"clusters", false}};
  const std::string prefix = testing::UniquePrefix();
  const std::vector<std::string> keys = SpreadKeys(prefix);
  ASSERT_EQ(keys.size(), 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + c.type);
    OwnedClient client = MustClient(Config(c.type, ClusterAddrs()));
    ASSERT_TRUE(client.client);
    int moved = 0;
    for (const std::string& key : keys) {
      // The 60s expiry removes the keys even if a failed assertion skips the deletion at the end.
      auto st = client->Set(kBg, key, "v", 60s);
      if (!st.ok()) {
        // A node that does not own a key's slot answers MOVED, and the single client hands that
        // back as an error.
        EXPECT_TRUE(st.error().Error().starts_with("MOVED ")) << st.error().Error();
        ++moved;
      }
    }
    // The single client talks to the first address alone. That master holds one of the three keys,
    // so the other two are refused.
    EXPECT_EQ(moved, c.cluster ? 0 : 2);
  }
  // Only a cluster client can delete keys that lie on three masters. The count of 3 also shows
  // that each of them had been stored.
  OwnedClient cleanup = MustClient(Config("cluster", ClusterAddrs()));
  ASSERT_TRUE(cleanup.client);
  EXPECT_EQ(Must(cleanup->Del(kBg, keys), "Del"), 3);
}

// Finds a port on which connecting is refused: the kernel picks a free one at bind, and
// getsockname reads which.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no free port";
  }
  ::close(fd);  // bound, never listened: connections are refused
  return ntohs(addr.sin_port);
}

TEST(NewClientTest, PingFailureNamesTheError) {
  const std::string addr = "127.0.0.1:" + std::to_string(ClosedPort());
  for (const std::string type : {"single", "cluster"}) {
    auto made = NewClient(Config(type, {addr}));
    ASSERT_FALSE(made.ok()) << type;
    // The system's connect error must show through the ping message, in the same words for both
    // kinds.
    EXPECT_EQ(made.error().Error(),
              "Redis客户端Ping错误: dial tcp " + addr + ": Connection refused")
        << type;
  }
}

TEST(NewClientTest, BadAddressesFail) {
  // The cases fail before any connection is tried. In the last one the first address is well
  // formed, but port 70000 is above 65535, so the list as a whole is rejected.
  const struct {
    std::string type;
    std::vector<std::string> addrs;
    std::string error;
  } cases[] = {
      {"single", {}, "redis: no server address configured"},
      {"cluster", {}, "redis: no server address configured"},
      {"single", {"127.0.0.1:notaport"}, "redis: invalid address 127.0.0.1:notaport"},
      {"cluster", {"127.0.0.1:1", ":70000"}, "redis: invalid address :70000"},
  };
  for (const auto& c : cases) {
    auto made = NewClient(Config(c.type, c.addrs));
    ASSERT_FALSE(made.ok()) << c.type;
    EXPECT_EQ(made.error().Error(), c.error);
  }
}

TEST(NewClientTest, CleanupClosesTheClient) {
  for (Kind kind : {Kind::kSingle, Kind::kCluster}) {
    SCOPED_TRACE(KindName(kind));
    auto made = NewClient(ConfigFor(kind));
    ASSERT_TRUE(made.ok()) << made.error().Error();
    auto [client, cleanup] = std::move(made).value();
    // Shows the client was working, so the errors below come from the cleanup.
    ASSERT_TRUE(client->Ping(kBg).ok());
    cleanup();
    auto after = client->Get(kBg, "any");
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().Error(), "redis: client is closed");
    // The cleanup has already closed the client, so closing it by hand is the second time and must
    // fail.
    auto again = client->Close();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Error(), "redis: client is closed");
  }
}

TEST(NewClientTest, CleanupLogsCloseError) {
  logger::CapturedOutput captured;
  const int level = logger::GetLevel();
  // Lets errors through while keeping lower levels out, since the captured text is compared as a
  // whole.
  logger::SetLevel(static_cast<int>(logger::Level::kError));
  for (Kind kind : {Kind::kSingle, Kind::kCluster}) {
    SCOPED_TRACE(KindName(kind));
    // One capture serves both kinds, so the lines of the first must not count for the second.
    captured.Clear();
    auto made = NewClient(ConfigFor(kind));
    ASSERT_TRUE(made.ok()) << made.error().Error();
    auto [client, cleanup] = std::move(made).value();
    cleanup();
    // The first cleanup succeeds and must stay silent.
    EXPECT_EQ(captured.Text(), "");
    // Closing again fails, which the cleanup logs and survives.
    cleanup();
    const auto lines = captured.Lines();
    ASSERT_EQ(lines.size(), 1u) << captured.Text();
    EXPECT_NE(lines[0].find("redis close error: redis: client is closed"), std::string::npos)
        << lines[0];
  }
  logger::SetLevel(level);
}

// Connection ids the server reports while `threads` callers share the client.
std::set<int64_t> ConnectionIdsUnderLoad(Client& client, int threads, int calls) {
  // Guards ids. The lock is taken after the call returns, so calls from different threads can
  // overlap and compete for connections.
  std::mutex mu;
  std::set<int64_t> ids;
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < calls; ++i) {
        auto id = client.Do(kBg, {"CLIENT", "ID"});
        // Inside the lambda a failed assertion returns from this worker only, and the others go
        // on.
        ASSERT_TRUE(id.ok()) << id.error().Error();
        std::lock_guard lock(mu);
        ids.insert(id->integer);
      }
    });
  }
  // The workers hold references to mu and ids, so they must finish before these locals go away.
  for (auto& w : workers) w.join();
  return ids;
}

TEST(PoolTest, SizeBoundsConnections) {
  const struct {
    int pool_size;
    size_t max_connections;
  } cases[] = {{1, 1}, {3, 3}, {0, 10}};
  // The last case expects a size of 0 to mean a limit of ten connections.
  for (const auto& c : cases) {
    SCOPED_TRACE("PoolSize " + std::to_string(c.pool_size));
    OwnedClient client = MustClient(ConfigFor(Kind::kSingle, c.pool_size));
    ASSERT_TRUE(client.client);
    // Sixteen threads are more than the largest limit of 10, so a pool that did not hold its limit
    // could show up as extra ids. The lower bound is just 1, because quick calls may share a
    // connection.
    auto ids = ConnectionIdsUnderLoad(*client.client, 16, 40);
    EXPECT_GE(ids.size(), 1u);
    EXPECT_LE(ids.size(), c.max_connections);
  }
}

TEST(PoolTest, BrokenConnectionIsReplaced) {
  // With room for a single connection, the call after the kill cannot pick another pooled one by
  // chance.
  OwnedClient client = MustClient(ConfigFor(Kind::kSingle, 1));
  // A second client sends the kill, so that it travels over a different connection from the one it
  // ends.
  OwnedClient admin = MustClient(ConfigFor(Kind::kSingle, 1));
  ASSERT_TRUE(client.client && admin.client);
  const int64_t first = Must(client->Do(kBg, {"CLIENT", "ID"}), "CLIENT ID").integer;
  // The reply is the number of connections killed, so 1 confirms that the right id was hit.
  ASSERT_EQ(Must(admin->Do(kBg, {"CLIENT", "KILL", "ID", std::to_string(first)}), "KILL"),
            Reply::Integer(1));
  // The pooled connection is dead; the call goes through on a new one.
  const int64_t second = Must(client->Do(kBg, {"CLIENT", "ID"}), "CLIENT ID after kill").integer;
  // The server gives each connection a new id, so a different one proves a reconnect.
  EXPECT_NE(second, first);
  EXPECT_GT(second, 0);
  EXPECT_TRUE(client->Ping(kBg).ok());
}

class ContextTest : public ::testing::TestWithParam<Kind> {};

TEST_P(ContextTest, EndedContextSendsNothing) {
  OpsFixture f(GetParam());
  ASSERT_TRUE(f.ok());
  // Two ways to end a context are compared: cancelled by hand, and a deadline that had passed
  // before the first call.
  Context cancelled = kBg.WithCancel();
  cancelled.Cancel();
  const struct {
    const char* name;
    Context ctx;
    std::string error;
  } cases[] = {
      {"cancelled", cancelled, "context canceled"},
      {"expired", kBg.WithDeadline(Clock::now() - 1ms), "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own key, so a write that slipped through in one cannot be taken for the
    // other's.
    const std::string k = f.Key(c.name);
    auto set = f.client().Set(c.ctx, k, "v", 0ms);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().Error(), c.error);
    auto pipe = f.client().Pipeline(c.ctx, {{"SET", k, "v"}});
    ASSERT_FALSE(pipe.ok());
    EXPECT_EQ(pipe.error().Error(), c.error);
    auto tx = f.client().TxPipeline(c.ctx, {{"SET", k, "v"}});
    ASSERT_FALSE(tx.ok());
    EXPECT_EQ(tx.error().Error(), c.error);
    // Read with a live context. Set, Pipeline and TxPipeline would each have created the key, so 0
    // shows that none of them reached the server.
    EXPECT_EQ(Must(f.client().Exists(kBg, {k}), "Exists"), 0);
  }
}

TEST_P(ContextTest, EndingContextStopsWaitingForReply) {
  OpsFixture f(GetParam());
  ASSERT_TRUE(f.ok());
  // Never filled, so BLPOP has nothing to return and blocks.
  const std::string list = f.Key("empty-list");
  const struct {
    const char* name;
    bool cancel;  // else a deadline
    std::string error;
  } cases[] = {{"deadline", false, "context deadline exceeded"},
               {"cancel", true, "context canceled"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = c.cancel ? kBg.WithCancel() : kBg.WithTimeout(300ms);
    std::thread canceller;
    if (c.cancel) {
      // The thread cancels through its own copy of the context, and this must wake the call that
      // uses the original.
      canceller = std::thread([ctx] {
        std::this_thread::sleep_for(300ms);
        ctx.Cancel();
      });
    }
    const auto start = Clock::now();
    // The server would block for 5 seconds.
    auto popped = f.client().Do(ctx, {"BLPOP", list, "5"});
    const auto waited = Clock::now() - start;
    // Joined before the assertions, because a fatal one would return with the thread still
    // joinable, and its destructor would then end the program.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(popped.ok());
    EXPECT_EQ(popped.error().Error(), c.error);
    // The lower bound sits a little under the 300 ms to allow for timing. The upper one is far
    // below the 5 seconds of BLPOP, so the wait was cut short and did not run out.
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 2s);
    // The client goes on working after dropping the interrupted connection.
    EXPECT_TRUE(f.client().Ping(kBg).ok());
  }
}

// Failures counted per operation, read back from the exposition.
class ErrorCount {
 public:
  explicit ErrorCount(std::shared_ptr<metrics::Registry> registry)
      : registry_(std::move(registry)) {}

  // Every operation's count; absent series read as -1.
  std::map<std::string, double> All() const {
    // The fallback of -1 keeps a series that is absent apart from one that stands at 0.
    return metrics::ByLabel(
        metrics::Samples(*registry_), "driver_redis_errors_total", "operation",
        {"get", "set", "del", "publish", "ping", "pipeline", "txn", "connect", "other"}, -1);
  }

 private:
  std::shared_ptr<metrics::Registry> registry_;
};

// `before` with `op` moved by one.
std::map<std::string, double> Plus(std::map<std::string, double> before, const std::string& op) {
  // The map was passed by value, so the caller's snapshot stays as it was.
  before[op] += 1;
  return before;
}

// One call expected to fail, with the counter it should move. The lambda returns whether the call
// succeeded, so the tests expect false.
struct FailingCall {
  const char* name;
  std::string op;                                             // the counter it moves
  std::function<bool(Client&, const std::string& key)> call;  // whether it succeeded
};

TEST(RedisMetricsTest, GoodCallsAndNilRepliesCountNoErrorAndErrorRepliesCountTheirOperation) {
  for (Kind kind : {Kind::kSingle, Kind::kCluster}) {
    SCOPED_TRACE(KindName(kind));
    // A registry per kind, as each serves one client and the counts have to start at zero.
    auto registry = std::make_shared<metrics::Registry>();
    auto made = NewClient(ConfigFor(kind), registry);
    ASSERT_TRUE(made.ok()) << made.error().Error();
    OwnedClient owned(made->first, made->second);
    Client& c = *owned.client;
    const ErrorCount errors(registry);
    const auto zero = errors.All();
    // Exactly 0 and not -1: the series are present before the first failure, and the successful
    // ping in NewClient counted nothing.
    for (const auto& [op, n] : zero) EXPECT_EQ(n, 0) << op;

    const std::string key = testing::UniquePrefix() + ":s";
    // The braces make the whole of key the hash tag. The names built from it with :x and :y
    // therefore share a slot, as the transactions need on a cluster.
    const std::string hash = "{" + key + "}:h";
    ASSERT_TRUE(c.Set(kBg, key, "text", 0ms).ok());
    EXPECT_EQ(Must(c.Get(kBg, key), "Get"), "text");
    EXPECT_EQ(Must(c.Get(kBg, key + ":missing"), "Get missing"), std::nullopt);
    EXPECT_EQ(Must(c.HGet(kBg, hash, "f"), "HGet missing"), std::nullopt);
    ASSERT_TRUE(c.HSet(kBg, hash, {{"f", "v"}}).ok());
    ASSERT_TRUE(c.Pipeline(kBg, {{"GET", key}, {"GET", key + ":missing"}}).ok());
    ASSERT_TRUE(c.TxPipeline(kBg, {{"GET", hash + ":x"}, {"DEL", hash + ":x"}}).ok());
    ASSERT_TRUE(c.Ping(kBg).ok());
    // Covers nil replies from Get and HGet and a nil inside a pipeline, none of which may count.
    EXPECT_EQ(errors.All(), zero);

    // The server refuses each: a string read as a hash, a hash as a string,
    // an unknown command, a transaction with a command it cannot queue.
    const FailingCall refused[] = {
        {"HGET on a string", "get",
         [&](Client& c, const std::string&) { return c.HGet(kBg, key, "f").ok(); }},
        {"GET on a hash", "get",
         [&](Client& c, const std::string&) { return c.Get(kBg, hash).ok(); }},
        {"HSET on a string", "set",
         [&](Client& c, const std::string&) {
           // HSET counts as "set" by its command name, although the refusal is the same wrong-type
           // error as in the "get" cases above.
           return c.HSet(kBg, key, {{"f", "v"}}).ok();
         }},
        {"unknown command", "other",
         [&](Client& c, const std::string&) {
           return c.Do(kBg, {"NOSUCHCOMMAND", key}).ok();
         }},
        {"bad transaction", "txn",
         [&](Client& c, const std::string&) {
           // The second SET lacks a value and is refused while queueing. That fails the call as a
           // whole, which counts once under "txn" and not under "set".
           return c.TxPipeline(kBg, {{"SET", hash + ":y", "v"}, {"SET", hash + ":y"}}).ok();
         }},
    };
    for (const auto& f : refused) {
      SCOPED_TRACE(f.name);
      const auto before = errors.All();
      EXPECT_FALSE(f.call(c, key));
      // Compares the complete map, so an extra increment under another operation fails too.
      EXPECT_EQ(errors.All(), Plus(before, f.op));
    }
    // A pipeline's error replies are replies: the call itself went through.
    const auto before = errors.All();
    // The same HGET moved "get" when sent on its own; within a pipeline its error is just one of
    // the replies.
    auto piped = c.Pipeline(kBg, {{"HGET", key, "f"}});
    ASSERT_TRUE(piped.ok());
    EXPECT_TRUE(piped->front().IsError());
    EXPECT_EQ(errors.All(), before);
    ASSERT_TRUE(c.Del(kBg, {key}).ok());
    ASSERT_TRUE(c.Del(kBg, {hash}).ok());
  }
}

TEST(RedisMetricsTest, CallsToAStoppedServerCountTheirOperation) {
  // A server of the test's own, because it is stopped halfway and other tests need the shared one.
  auto servers = std::make_unique<testing::PrivateServers>("redis");
  const std::string addr = servers->Get("DRIVER_TEST_REDIS");
  auto registry = std::make_shared<metrics::Registry>();
  auto made = NewClient(Config("single", {addr}), registry);
  ASSERT_TRUE(made.ok()) << made.error().Error();
  OwnedClient owned(made->first, made->second);
  const ErrorCount errors(registry);
  // Proves the client works and leaves it connected before the server goes away.
  ASSERT_TRUE(owned->Set(kBg, "k", "v", 0ms).ok());
  ASSERT_EQ(Must(owned->Get(kBg, "k"), "Get"), "v");
  const auto zero = errors.All();
  for (const auto& [op, n] : zero) EXPECT_EQ(n, 0) << op;

  // Stops the server while the client lives on, so the calls below meet a lost connection or a
  // refused one.
  servers.reset();
  // Several commands can share one counter, as GET and HGETALL do. The GET in the pipeline and the
  // one in the transaction count under the kind of call instead of under "get".
  const FailingCall calls[] = {
      {"get", "get", [](Client& c, const std::string& k) { return c.Get(kBg, k).ok(); }},
      {"hgetall", "get", [](Client& c, const std::string& k) { return c.HGetAll(kBg, k).ok(); }},
      {"set", "set", [](Client& c, const std::string& k) { return c.Set(kBg, k, "v", 0ms).ok(); }},
      {"del", "del", [](Client& c, const std::string& k) { return c.Del(kBg, {k}).ok(); }},
      {"publish", "publish",
       [](Client& c, const std::string& k) {
         return c.Do(kBg, {"PUBLISH", k, "m"}).ok();
       }},
      {"ping", "ping", [](Client& c, const std::string&) { return c.Ping(kBg).ok(); }},
      {"pipeline", "pipeline",
       [](Client& c, const std::string& k) {
         return c.Pipeline(kBg, {{"GET", k}}).ok();
       }},
      {"txn", "txn",
       [](Client& c, const std::string& k) {
         return c.TxPipeline(kBg, {{"GET", k}}).ok();
       }},
  };
  for (const auto& f : calls) {
    SCOPED_TRACE(f.name);
    const auto before = errors.All();
    EXPECT_FALSE(f.call(*owned.client, "k"));
    // Exactly one more per call, so any retry inside the client must not count separately.
    EXPECT_EQ(errors.All(), Plus(before, f.op));
  }
}

TEST(RedisMetricsTest, AServerThatNeverAnswersCountsAFailedConnect) {
  const std::string addr = "127.0.0.1:" + std::to_string(ClosedPort());
  for (const std::string type : {"single", "cluster"}) {
    SCOPED_TRACE(type);
    auto registry = std::make_shared<metrics::Registry>();
    // The client is never handed out, but its counters stay readable through the registry.
    ASSERT_FALSE(NewClient(Config(type, {addr}), registry).ok());
    for (const auto& [op, n] : ErrorCount(registry).All()) {
      // The first ping counts as "connect" and leaves "ping" at 0.
      EXPECT_EQ(n, op == "connect" ? 1 : 0) << op;
    }
  }
}

TEST(RedisMetricsTest, ClientWorksAlikeWithAndWithoutARegistry) {
  for (const bool counted : {false, true}) {
    SCOPED_TRACE(counted ? "counted" : "plain");
    // A null registry is also NewClient's default and leaves the client unwrapped.
    auto registry = counted ? std::make_shared<metrics::Registry>() : nullptr;
    auto made = NewClient(ConfigFor(Kind::kSingle), registry);
    ASSERT_TRUE(made.ok()) << made.error().Error();
    auto [client, cleanup] = std::move(made).value();
    const std::string key = testing::UniquePrefix();
    ASSERT_TRUE(client->Set(kBg, key, "v", 0ms).ok());
    EXPECT_EQ(Must(client->Get(kBg, key), "Get"), "v");
    EXPECT_EQ(Must(client->Del(kBg, {key}), "Del"), 1);
    cleanup();
    // Fails because the client is closed, and this is the one failure the counter check below
    // looks for.
    auto after = client->Get(kBg, key);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().Error(), "redis: client is closed");
    // Closing passes through the counting client: a second close fails.
    EXPECT_FALSE(client->Close().ok());
    if (registry) {
      // The earlier Get succeeded and counted nothing, so the 1 comes from the call made after the
      // cleanup.
      EXPECT_EQ(ErrorCount(registry).All()["get"], 1);
    }
  }
}

// Runs both ContextTest cases once for each kind, named by the kind alone.
INSTANTIATE_TEST_SUITE_P(BothKinds, ContextTest, ::testing::Values(Kind::kSingle, Kind::kCluster),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return KindName(info.param);
                         });

}  // namespace
}  // namespace service::redis
