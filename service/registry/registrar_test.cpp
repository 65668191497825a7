/*
 * Drives the registrar against a live etcd and judges it by the keys, values and leases found on
 * the server. The fixture takes the server from DRIVER_TEST_ETCD and gives each test its own
 * instance name, so the key prefix is private to that test and the teardown can clear whatever
 * remains under it. The outage test stands apart from the fixture because it restarts its server.
 * Several tests sleep through real lease times, so a lease length and the waits next to it have to
 * change together.
 */
#include "service/registry/registrar.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "service/etcd/testing/private_etcd.h"
#include "service/registry/uuid.h"
#include "tests/support/test_env.h"

namespace service::registry {
namespace {

using namespace std::chrono_literals;

// Polls every 50 ms. The call after the loop catches a condition that came true during the last
// sleep, and it is the only call when `timeout` is zero. The clock is read between calls, so a
// slow predicate can stretch the wait beyond `timeout`.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// Records a failure and returns null, since gtest's ASSERT macros cannot be used in a function
// that returns a value. Callers therefore stop on null themselves.
std::shared_ptr<etcd::Client> Connect(const std::string& endpoint) {
  etcd::Options opts;
  opts.endpoints = {endpoint};
  opts.dial_timeout = 5s;
  auto c = etcd::Client::Connect(opts);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Error());
  return c.ok() ? *c : nullptr;
}

config::EndpointConfig Entry(std::string host, std::map<std::string, std::string> metadata) {
  config::EndpointConfig e;
  e.Host = std::move(host);
  e.Metadata = std::move(metadata);
  return e;
}

class RegistrarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string endpoint = testsupport::Env("DRIVER_TEST_ETCD");
    // Without a configured server the test fails here instead of being skipped.
    ASSERT_FALSE(endpoint.empty());
    client_ = Connect(endpoint);
    ASSERT_NE(client_, nullptr);
    // Someone else than the registrar, for disturbing and checking.
    other_ = Connect(endpoint);
    ASSERT_NE(other_, nullptr);
    // The counter separates tests within one process, the pid separates processes running at the
    // same time, and the random tail keeps a reused pid from meeting keys left by an earlier run.
    static std::atomic<int> n{0};
    name_ = "driver-test-" + std::to_string(getpid()) + "-" + std::to_string(n++) + "-" +
            NewRandomUUID().substr(0, 8);
    instance_.id = NewTimeUUID();
    instance_.name = name_;
    instance_.version = "v9";
    instance_.metadata = {{"zone", "a"}};
    instance_.endpoints = {"http://127.0.0.1:18080", "grpc://127.0.0.1:19090"};
  }

  // gtest runs this even after a fatal failure in SetUp, hence the null check. The registrars are
  // locals of the test bodies, so their keepers have stopped by now and cannot write a deleted key
  // again.
  void TearDown() override {
    if (!other_) return;
    auto left = other_->GetPrefix(ctx_, Dir());
    if (!left.ok()) return;
    for (const auto& kv : *left) {
      (void)other_->Delete(ctx_, kv.key);
      // Deleting a key leaves its lease in place until it runs out, so the lease is revoked as
      // well. Zero means that the key has no lease.
      if (kv.lease != 0) (void)other_->Revoke(ctx_, kv.lease);
    }
  }

  // The namespace is spelled out rather than taken from kDefaultNamespace, so a changed default or
  // key layout fails the comparison with Registrar::Key.
  std::string Dir() const { return "/microservices/" + name_ + "/"; }
  std::string Key() const { return Dir() + instance_.id; }

  // A failed read looks like a missing key to the caller, but it has already marked the test as
  // failed, so a check for absence cannot pass unnoticed because of an error.
  std::optional<etcd::KeyValue> Read(const std::string& key) {
    auto kv = other_->Get(ctx_, key);
    EXPECT_TRUE(kv.ok());
    return kv.ok() ? *kv : std::nullopt;
  }

  std::shared_ptr<etcd::Client> client_;
  std::shared_ptr<etcd::Client> other_;
  std::string name_;
  ServiceInstance instance_;
  Context ctx_ = Context().WithTimeout(60s);
};

TEST_F(RegistrarTest, WritesTheRecordUnderA15SecondLease) {
  Registrar registrar(client_);
  ASSERT_TRUE(registrar.Register(ctx_, instance_).ok());
  EXPECT_EQ(registrar.Key(instance_), Key());

  auto kv = Read(Key());
  ASSERT_TRUE(kv.has_value());
  EXPECT_EQ(kv->value, MarshalInstance(instance_));
  auto record = nlohmann::json::parse(kv->value);
  // The line above ties the stored text to MarshalInstance; this one ties the content to a
  // literal, so a change in MarshalInstance itself shows too. Comparing parsed values ignores the
  // order of the fields but allows no additional ones.
  EXPECT_EQ(record, nlohmann::json::parse(R"({"id":")" + instance_.id + R"(","name":")" + name_ +
                                          R"(","version":"v9","metadata":{"zone":"a"},)"
                                          R"("endpoints":["http://127.0.0.1:18080",)"
                                          R"("grpc://127.0.0.1:19090"]})"));
  ASSERT_NE(kv->lease, 0);
  auto ttl = other_->TimeToLive(ctx_, kv->lease);
  ASSERT_TRUE(ttl.ok());
  EXPECT_EQ(ttl->granted_ttl, 15);
  // Allows two seconds between the grant of the lease and this query.
  EXPECT_GE(ttl->ttl, 13);

  // No extra endpoints configured: only the instance itself.
  auto all = other_->GetPrefix(ctx_, Dir());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 1u);

  ASSERT_TRUE(registrar.Deregister(ctx_).ok());
  EXPECT_FALSE(Read(Key()).has_value());
  EXPECT_TRUE(registrar.Deregister(ctx_).ok());
  registrar.Stop();
  registrar.Stop();
}

TEST_F(RegistrarTest, RewritesTheKeyWhenItsLeaseIsRevoked) {
  Registrar registrar(client_);
  ASSERT_TRUE(registrar.Register(ctx_, instance_).ok());
  // The second round revokes the lease that the keeper itself obtained, which shows that a
  // replacement is watched like the first one.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto before = Read(Key());
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(other_->Revoke(ctx_, before->lease).ok());
    // etcd deletes the keys bound to a lease when it is revoked, so a key that turns up later must
    // have been written anew.
    EXPECT_FALSE(Read(Key()).has_value());
    std::optional<etcd::KeyValue> after;
    ASSERT_TRUE(WaitFor(
        [&] {
          after = Read(Key());
          return after.has_value();
        },
        8s));
    EXPECT_NE(after->lease, before->lease);
    EXPECT_EQ(after->value, before->value);
    auto ttl = other_->TimeToLive(ctx_, after->lease);
    ASSERT_TRUE(ttl.ok());
    EXPECT_EQ(ttl->granted_ttl, 15);
  }
  ASSERT_TRUE(registrar.Deregister(ctx_).ok());
  // A stopped keeper does not bring the key back.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(Read(Key()).has_value());
}

TEST_F(RegistrarTest, RegistersOneExtraInstancePerEntryWithAHost) {
  // A short lease so that the end of renewal shows within the test.
  Registrar registrar(client_, kDefaultNamespace, 2s,
                      {Entry("", {{"site", "skipped"}}), Entry("fd00::5", {{"site", "v6"}})});
  ASSERT_TRUE(registrar.Register(ctx_, instance_).ok());

  auto all = other_->GetPrefix(ctx_, Dir());
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  std::optional<ServiceInstance> extra;
  std::string extra_key;
  // The extra instance's id is random and unknown here, so its record is found by exclusion: it is
  // the key that is not the instance's own.
  for (const auto& kv : *all) {
    if (kv.key == Key()) continue;
    auto parsed = UnmarshalInstance(kv.value);
    ASSERT_TRUE(parsed.ok());
    extra = *parsed;
    extra_key = kv.key;
  }
  ASSERT_TRUE(extra.has_value());
  EXPECT_TRUE(std::regex_match(
      extra->id,
      std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
      << extra->id;
  EXPECT_EQ(extra_key, Dir() + extra->id);
  EXPECT_EQ(extra->name, name_);
  EXPECT_EQ(extra->version, "v9");
  // The entry's metadata replaces that of the instance and is not merged with it: "zone" must be
  // absent.
  EXPECT_EQ(extra->metadata, (std::map<std::string, std::string>{{"site", "v6"}}));
  EXPECT_EQ(extra->endpoints,
            (std::vector<std::string>{"http://[fd00::5]:18080", "grpc://[fd00::5]:19090"}));

  // Deregistering removes only the instance itself; the extra one is still
  // renewed well past its 2 s lease.
  ASSERT_TRUE(registrar.Deregister(ctx_).ok());
  EXPECT_FALSE(Read(Key()).has_value());
  std::this_thread::sleep_for(4s);
  EXPECT_TRUE(Read(extra_key).has_value());

  registrar.Stop();
  // Stop deletes nothing, so the key stays until the 2 s lease has run out on the server; the 5 s
  // leave room for that.
  EXPECT_TRUE(WaitFor([&] { return !Read(extra_key).has_value(); }, 5s))
      << "the extra instance is still renewed after Stop";
}

// In the first case the order of the input does not carry over: http comes before grpc in the
// result, and an https endpoint lends its port to an http one. With no endpoints at all the extra
// instance is still written, with an empty list.
TEST_F(RegistrarTest, ExtraEndpointsFollowTheFirstInstancesPorts) {
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"https and grpc",
       {"grpc://10.1.1.1:7000", "https://10.1.1.1:7443"},
       {"http://edge.example:7443", "grpc://edge.example:7000"}},
      {"grpc only", {"grpc://10.1.1.1:7000"}, {"grpc://edge.example:7000"}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registrar registrar(client_, kDefaultNamespace, kDefaultLeaseTtl, {Entry("edge.example", {})});
    ServiceInstance in = instance_;
    in.id = NewTimeUUID();
    in.endpoints = c.endpoints;
    ASSERT_TRUE(registrar.Register(ctx_, in).ok());
    auto all = other_->GetPrefix(ctx_, Dir());
    ASSERT_TRUE(all.ok());
    // One key for the instance and one for the extra entry. The count holds in later cases only
    // because each case removes both of its keys: Deregister takes the first, and the revoke below
    // takes the second.
    ASSERT_EQ(all->size(), 2u);
    // Stop renewing first: a keeper would re-create a revoked extra instance.
    ASSERT_TRUE(registrar.Deregister(ctx_).ok());
    registrar.Stop();
    for (const auto& kv : *all) {
      if (kv.key == registrar.Key(in)) continue;
      auto extra = UnmarshalInstance(kv.value);
      ASSERT_TRUE(extra.ok());
      EXPECT_EQ(extra->endpoints, c.want);
      EXPECT_TRUE(extra->metadata.empty());
      // Remove it for the next case.
      ASSERT_TRUE(other_->Revoke(ctx_, kv.lease).ok());
    }
  }
}

TEST_F(RegistrarTest, AnUnparsableEndpointEndsRegistration) {
  Registrar registrar(client_, kDefaultNamespace, kDefaultLeaseTtl, {Entry("edge", {})});
  // The bad port sits in the second endpoint, behind a valid one, so a parsable first endpoint
  // does not hide it.
  instance_.endpoints = {"http://127.0.0.1:8080", "grpc://127.0.0.1:x9"};
  auto st = registrar.Register(ctx_, instance_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Error(), R"(parse "grpc://127.0.0.1:x9": invalid port ":x9" after host)");
  // The instance itself was written before the extra ones failed.
  auto all = other_->GetPrefix(ctx_, Dir());
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].key, Key());
}

TEST_F(RegistrarTest, RenewsTheRealLeasePastFifteenSeconds) {
  Registrar registrar(client_);
  ASSERT_TRUE(registrar.Register(ctx_, instance_).ok());
  auto first = Read(Key());
  ASSERT_TRUE(first.has_value());
  // Longer than the default 15 s lease, so the key can only still exist if something renewed or
  // rewrote it; the unchanged lease id below rules out the rewriting.
  std::this_thread::sleep_for(17s);
  auto later = Read(Key());
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->lease, first->lease) << "renewed by re-creation instead of keep-alive";
  auto ttl = other_->TimeToLive(ctx_, later->lease);
  ASSERT_TRUE(ttl.ok());
  // With at least 8 of 15 s left, the last renewal is no more than about 7 s old.
  EXPECT_GE(ttl->ttl, 8);
}

TEST(RegistrarOutageTest, ReRegistersAfterAnOutageLongerThanTheLease) {
  std::string error;
  auto etcd = etcd::testing::PrivateEtcd::Start(&error);
  ASSERT_NE(etcd, nullptr) << error;
  auto client = Connect(etcd->endpoint());
  ASSERT_NE(client, nullptr);
  Context ctx = Context().WithTimeout(60s);

  ServiceInstance in;
  in.id = NewTimeUUID();
  in.name = "outage";
  in.endpoints = {"grpc://127.0.0.1:1"};
  Registrar registrar(client, kDefaultNamespace, 2s);
  ASSERT_TRUE(registrar.Register(ctx, in).ok());
  const std::string key = registrar.Key(in);
  auto before = client->Get(ctx, key);
  ASSERT_TRUE(before.ok() && before->has_value());
  // Let a renewal or two through, so the keeper knows when the lease ends.
  std::this_thread::sleep_for(1s);

  // Down for longer than the lease: renewal fails, the lease counts as lost,
  // and re-registration keeps failing until the server is back.
  ASSERT_TRUE(etcd->Restart(4s));
  std::optional<etcd::KeyValue> after;
  ASSERT_TRUE(WaitFor(
      [&] {
        // Each poll has a short deadline of its own, so a read that hangs while the server comes
        // up costs 2 s at most and is tried again. A key with the old lease does not count,
        // because etcd keeps its data across a restart and may still show the earlier record.
        auto kv = client->Get(Context().WithTimeout(2s), key);
        if (!kv.ok() || !kv->has_value() || (**kv).lease == (**before).lease) return false;
        after = **kv;
        return true;
      },
      15s));
  // And the new lease is kept alive too.
  std::this_thread::sleep_for(4s);
  auto still = client->Get(ctx, key);
  ASSERT_TRUE(still.ok() && still->has_value());
  EXPECT_EQ((*still)->lease, after->lease);
  registrar.Stop();
}

}  // namespace
}  // namespace service::registry
