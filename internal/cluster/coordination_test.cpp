// Reload locks and schedule claims of the hubs of a cluster against the test
// etcd, and the configuration pusher taking its group's lock around a run.

#include "internal/cluster/coordination.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include "apiclient/operation/client.h"
#include "apiclient/testing_fixture.h"
#include "internal/bll/backend_fixture.h"
#include "internal/bll/driver_instance.h"
#include "internal/bll/hub.h"
#include "internal/cluster/keys.h"
#include "internal/entity/decode.h"
#include "internal/store/driver_instance.h"
#include "service/cron/clock.h"
#include "service/metrics/samples.h"
#include "tests/support/test_env.h"

namespace internal::cluster {
namespace {

using namespace std::chrono_literals;
using service::etcd::KeyValue;

const service::Context kBg = service::Context::Background();

using LockResult = service::Result<std::unique_ptr<bll::ReloadLocks::Held>>;

std::string UniquePrefix() {
  static int n = 0;
  return "/driver-test/coordination/" + std::to_string(::getpid()) + "-" + std::to_string(++n) +
         "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "/";
}

// Every hub's contenders and claims under one prefix; each hub on a lease
// of its own.
class Hubs {
 public:
  Hubs(std::shared_ptr<service::etcd::Client> etcd, std::string prefix)
      : etcd_(std::move(etcd)), prefix_(std::move(prefix)) {}
  ~Hubs() {
    for (auto lease : leases_) (void)etcd_->Revoke(kBg.WithTimeout(5s), lease);
    (void)etcd_->Txn(kBg.WithTimeout(5s), {}, {service::etcd::Op::DeletePrefix(prefix_)});
  }

  struct Hub {
    std::string id;
    int64_t lease = 0;
    std::shared_ptr<ClusterReloadLocks> locks;
    std::shared_ptr<ClusterScheduleClaims> claims;
  };

  Hub Add(const std::string& id) {
    auto lease = etcd_->Grant(kBg.WithTimeout(5s), 30s);
    EXPECT_TRUE(lease.ok()) << lease.error().Error();
    Hub hub{id, lease.ok() ? *lease : 0, nullptr, nullptr};
    leases_.push_back(hub.lease);
    CoordinationOptions o{prefix_, id, [lease = hub.lease] { return lease; }};
    hub.locks = std::make_shared<ClusterReloadLocks>(etcd_, o);
    hub.claims = std::make_shared<ClusterScheduleClaims>(etcd_, o);
    return hub;
  }

  // The hubs named by the group's lock keys, oldest first.
  std::vector<std::string> Contenders(const std::string& project, const std::string& group) const {
    auto kvs = etcd_->GetPrefix(kBg.WithTimeout(5s), prefix_ + "locks/reload/" + LowerHex(project) +
                                                         "/" + LowerHex(group) + "/");
    EXPECT_TRUE(kvs.ok()) << kvs.error().Error();
    if (!kvs.ok()) return {};
    std::sort(kvs->begin(), kvs->end(), [](const KeyValue& a, const KeyValue& b) {
      return a.create_revision < b.create_revision;
    });
    std::vector<std::string> hubs;
    for (const auto& kv : *kvs) hubs.push_back(kv.value);
    return hubs;
  }

  const std::shared_ptr<service::etcd::Client>& Etcd() const { return etcd_; }
  const std::string& Prefix() const { return prefix_; }

 private:
  const std::shared_ptr<service::etcd::Client> etcd_;
  const std::string prefix_;
  std::vector<int64_t> leases_;
};

std::shared_ptr<service::etcd::Client> ConnectEtcd() {
  const std::string endpoint = testsupport::Env("DRIVER_TEST_ETCD");
  EXPECT_FALSE(endpoint.empty());
  service::etcd::Options o;
  o.endpoints = {endpoint};
  o.dial_timeout = 5s;
  auto c = service::etcd::Client::Connect(o);
  EXPECT_TRUE(c.ok()) << c.error().Error();
  return c.ok() ? *c : nullptr;
}

LockResult Lock(const Hubs::Hub& hub, const service::Context& ctx,
                const std::string& project = "p1", const std::string& group = "g1") {
  return hub.locks->Lock(ctx, project, group);
}

class CoordinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto etcd = ConnectEtcd();
    ASSERT_NE(etcd, nullptr);
    hubs_ = std::make_unique<Hubs>(etcd, UniquePrefix());
    a_ = hubs_->Add("hub-a");
    b_ = hubs_->Add("hub-b");
    ASSERT_TRUE(a_.lease != 0 && b_.lease != 0);
  }

  // Asks for the lock on a thread of its own.
  static std::future<LockResult> LockLater(const Hubs::Hub& hub, service::Context ctx) {
    return std::async(std::launch::async, [&hub, ctx] { return Lock(hub, ctx); });
  }

  std::unique_ptr<Hubs> hubs_;
  Hubs::Hub a_, b_;
};

TEST_F(CoordinationTest, TheSecondContenderWaitsUntilTheFirstReleases) {
  auto first = Lock(a_, kBg.WithTimeout(5s));
  ASSERT_TRUE(first.ok()) << first.error().Error();
  ASSERT_NE(*first, nullptr);
  auto second = LockLater(b_, kBg.WithTimeout(20s));
  ASSERT_EQ(second.wait_for(500ms), std::future_status::timeout);
  EXPECT_EQ(hubs_->Contenders("p1", "g1"), (std::vector<std::string>{"hub-a", "hub-b"}));

  first->reset();
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  auto held = second.get();
  ASSERT_TRUE(held.ok()) << held.error().Error();
  EXPECT_EQ(hubs_->Contenders("p1", "g1"), std::vector<std::string>{"hub-b"});
  // The key is bound to the hub's lease, so it goes with the hub.
  auto keys = hubs_->Etcd()->GetPrefix(kBg.WithTimeout(5s), hubs_->Prefix() + "locks/");
  ASSERT_TRUE(keys.ok() && keys->size() == 1);
  EXPECT_EQ(keys->front().lease, b_.lease);

  held->reset();
  EXPECT_TRUE(hubs_->Contenders("p1", "g1").empty());
  // Free again: the first hub takes it at once.
  auto again = Lock(a_, kBg.WithTimeout(2s));
  EXPECT_TRUE(again.ok()) << again.error().Error();
}

TEST_F(CoordinationTest, AHolderWhoseLeaseEndsFreesTheLock) {
  auto first = Lock(a_, kBg.WithTimeout(5s));
  ASSERT_TRUE(first.ok()) << first.error().Error();
  auto second = LockLater(b_, kBg.WithTimeout(20s));
  ASSERT_EQ(second.wait_for(300ms), std::future_status::timeout);

  // The holding hub dies: its lease goes, and its keys with it.
  ASSERT_TRUE(hubs_->Etcd()->Revoke(kBg.WithTimeout(5s), a_.lease).ok());
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  auto held = second.get();
  ASSERT_TRUE(held.ok()) << held.error().Error();
  EXPECT_EQ(hubs_->Contenders("p1", "g1"), std::vector<std::string>{"hub-b"});
  // The dead hub's late release removes nothing of the new holder's.
  first->reset();
  EXPECT_EQ(hubs_->Contenders("p1", "g1"), std::vector<std::string>{"hub-b"});
}

TEST_F(CoordinationTest, AWaiterWhoseContextEndsGivesUpAndLeavesNoKey) {
  auto first = Lock(a_, kBg.WithTimeout(5s));
  ASSERT_TRUE(first.ok()) << first.error().Error();
  struct Case {
    const char* name;
    bool cancel;  // else the deadline ends the wait
  };
  for (const Case& c : {Case{"deadline", false}, Case{"cancel", true}}) {
    SCOPED_TRACE(c.name);
    const service::Context ctx = c.cancel ? kBg.WithCancel() : kBg.WithTimeout(400ms);
    const auto started = std::chrono::steady_clock::now();
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([ctx] {
        std::this_thread::sleep_for(400ms);
        ctx.Cancel();
      });
    }
    auto waited = Lock(b_, ctx);
    if (canceller.joinable()) canceller.join();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(waited.ok());
    // Says which hub holds the group.
    EXPECT_NE(waited.error().Error().find("hub-a"), std::string::npos) << waited.error().Error();
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(hubs_->Contenders("p1", "g1"), std::vector<std::string>{"hub-a"});
  }
  // A context ended before the call never waits at all.
  auto ended = kBg.WithCancel();
  ended.Cancel();
  EXPECT_FALSE(Lock(b_, ended).ok());
  EXPECT_EQ(hubs_->Contenders("p1", "g1"), std::vector<std::string>{"hub-a"});
}

// A release that could not reach etcd leaves the hub's key behind; the
// hub's next reload of the group must not wait on its own key.
TEST_F(CoordinationTest, AKeyLeftByTheSameHubIsTakenOver) {
  char lease_hex[24];
  std::snprintf(lease_hex, sizeof lease_hex, "%llx", static_cast<unsigned long long>(a_.lease));
  const std::string left =
      hubs_->Prefix() + "locks/reload/" + LowerHex("p1") + "/" + LowerHex("g1") + "/" + lease_hex;
  ASSERT_TRUE(hubs_->Etcd()->Put(kBg.WithTimeout(5s), left, "hub-a", a_.lease).ok());
  auto waiting = LockLater(b_, kBg.WithTimeout(20s));
  ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout);

  auto held = Lock(a_, kBg.WithTimeout(1s));
  ASSERT_TRUE(held.ok()) << held.error().Error();
  EXPECT_EQ(hubs_->Contenders("p1", "g1"), (std::vector<std::string>{"hub-a", "hub-b"}));
  held->reset();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().ok());
}

TEST_F(CoordinationTest, DifferentGroupsDoNotBlockEachOther) {
  auto held = Lock(a_, kBg.WithTimeout(5s), "p1", "g1");
  ASSERT_TRUE(held.ok()) << held.error().Error();
  // Other groups, other projects, and ids whose raw text would run together
  // with the held one's.
  struct Case {
    std::string project, group;
  };
  for (const Case& c : {Case{"p1", "g2"}, Case{"p2", "g1"}, Case{"p1/g1", ""}, Case{"p", "1/g1"},
                        Case{"p1", "g1/x"}}) {
    SCOPED_TRACE(c.project + " " + c.group);
    auto other = Lock(b_, kBg.WithTimeout(1s), c.project, c.group);
    EXPECT_TRUE(other.ok()) << other.error().Error();
  }
  // The same group is still held.
  EXPECT_FALSE(Lock(b_, kBg.WithTimeout(200ms), "p1", "g1").ok());
}

TEST_F(CoordinationTest, OneHubClaimsAGroupsScheduleAndAnotherTakesOverWhenItsLeaseEnds) {
  // Both hubs tick at once: exactly one wins.
  auto a_claims = std::async(std::launch::async, [&] { return a_.claims->Claim(kBg, "p1", "g1"); });
  auto b_claims = std::async(std::launch::async, [&] { return b_.claims->Claim(kBg, "p1", "g1"); });
  const bool a_won = a_claims.get(), b_won = b_claims.get();
  ASSERT_NE(a_won, b_won);
  const auto& holder = a_won ? a_ : b_;
  const auto& other = a_won ? b_ : a_;
  // Later ticks keep it where it is; other groups are claimed apart.
  for (int tick = 0; tick < 3; ++tick) {
    EXPECT_TRUE(holder.claims->Claim(kBg, "p1", "g1"));
    EXPECT_FALSE(other.claims->Claim(kBg, "p1", "g1"));
  }
  EXPECT_TRUE(other.claims->Claim(kBg, "p1", "g2"));
  EXPECT_FALSE(holder.claims->Claim(kBg, "p1", "g2"));

  ASSERT_TRUE(hubs_->Etcd()->Revoke(kBg.WithTimeout(5s), holder.lease).ok());
  EXPECT_TRUE(other.claims->Claim(kBg, "p1", "g1"));
  EXPECT_FALSE(holder.claims->Claim(kBg, "p1", "g1"));
  auto key = hubs_->Etcd()->Get(
      kBg.WithTimeout(5s), hubs_->Prefix() + "schedules/" + LowerHex("p1") + "/" + LowerHex("g1"));
  ASSERT_TRUE(key.ok() && key->has_value());
  EXPECT_EQ((*key)->value, other.id);
  EXPECT_EQ((*key)->lease, other.lease);
}

TEST_F(CoordinationTest, NoClaimWithoutAnAnswerFromEtcd) {
  // A hub without a lease yet, and one whose etcd client no longer answers.
  auto closed = ConnectEtcd();
  ASSERT_NE(closed, nullptr);
  ASSERT_TRUE(closed->Close().ok());
  struct Case {
    const char* name;
    std::shared_ptr<service::etcd::Client> etcd;
    int64_t lease;
  };
  for (const Case& c : {Case{"no lease", hubs_->Etcd(), 0}, Case{"closed", closed, b_.lease}}) {
    SCOPED_TRACE(c.name);
    ClusterScheduleClaims claims(c.etcd, {hubs_->Prefix(), "hub-c", [&c] { return c.lease; }});
    for (int tick = 0; tick < 2; ++tick) EXPECT_FALSE(claims.Claim(kBg, "p1", "g1"));
    ClusterReloadLocks locks(c.etcd, {hubs_->Prefix(), "hub-c", [&c] { return c.lease; }});
    EXPECT_FALSE(locks.Lock(kBg.WithTimeout(1s), "p1", "g1").ok());
  }
  // Nothing was claimed meanwhile: the first hub that can ask takes it.
  EXPECT_TRUE(a_.claims->Claim(kBg, "p1", "g1"));
}

// The configuration pusher of one hub: instances on SQLite, tables from the
// platform simulator, no driver connected (a run that gets through pushes to
// nobody and answers so).
class PusherLockTest : public apiclient::testing::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    if (HasFatalFailure()) return;
    hubs_ = std::make_unique<Hubs>(etcd_, UniquePrefix());
    a_ = hubs_->Add("hub-a");
    b_ = hubs_->Add("hub-b");
    fixture_ = apiclient::testing::SampleFixture();
    fixture_["tables"] = nlohmann::json::array();
    fixture_["records"] = nlohmann::json::object();
    sim_ = StartSim({}, {"core", "spm"}, fixture_);
    ASSERT_NE(sim_, nullptr);
    platform_ = MakeClient();
    ASSERT_NE(platform_, nullptr);
    database_.Open(bll::testing::Backend::kSqlite, "coordination");
    if (HasFatalFailure()) return;
    project_ = database_.project;
    base_ = std::make_shared<bll::DriverInstanceBase>(
        std::make_shared<store::DriverInstance>(
            std::make_shared<service::database::Client>(database_.db), platform_),
        std::make_shared<bll::Operation>(
            std::make_shared<apiclient::operation::Client>(apiclient::operation::Options{})));
    SeedHead("g1", nullptr);
    if (HasFatalFailure()) return;
    pusher_ = std::make_shared<bll::ConfigPusher>(
        bll::PusherDeps{.instances = base_, .platform = platform_, .locks = a_.locks},
        std::make_shared<bll::Hub>(bll::HubOptions{}, bll::UnwiredInstanceLookup()));
  }

  void TearDown() override {
    for (auto& stop : stop_crons_) stop();
    pusher_.reset();
    base_.reset();
    database_.Close();
    hubs_.reset();
    PlatformTest::TearDown();
  }

  // The head instance of `group`, with `auto_reload` settings when not null.
  void SeedHead(const std::string& group, const nlohmann::json& auto_reload) {
    nlohmann::json form{{"name", group + "-head"},
                        {"groupId", group},
                        {"driverType", "modbus"},
                        {"runMode", "cluster"},
                        {"distributed", "average"}};
    if (!auto_reload.is_null()) form["autoReload"] = auto_reload;
    auto head = entity::Decode<entity::DriverInstanceSchema>(form);
    ASSERT_TRUE(head.ok());
    auto id = base_->Create(kBg, project_, "u1", *head);
    ASSERT_TRUE(id.ok()) << id.error().Error();
  }

  // One hub's pusher with a scheduler of its own, on a clock the test moves.
  struct Scheduled {
    std::shared_ptr<service::cron::ManualClock> clock;
    std::shared_ptr<service::metrics::Registry> metrics;
    std::shared_ptr<bll::ConfigPusher> pusher;
  };
  Scheduled SchedulingPusher(const Hubs::Hub& hub) {
    Scheduled s;
    s.clock = std::make_shared<service::cron::ManualClock>(
        std::chrono::system_clock::from_time_t(1767225630));  // 2026-01-01 00:00:30 UTC
    // Ticks run on the scheduler's thread: once it sleeps again, every tick
    // due has ended.
    auto cron = service::cron::NewCustomCron(
        [](std::function<void()> job) {
          job();
          return true;
        },
        1s, s.clock);
    stop_crons_.push_back(cron.second);
    s.metrics = std::make_shared<service::metrics::Registry>();
    s.pusher = std::make_shared<bll::ConfigPusher>(
        bll::PusherDeps{.instances = base_,
                        .platform = platform_,
                        .cron = cron.first,
                        .tick_timeout = 10s,
                        .metrics = s.metrics,
                        .locks = hub.locks,
                        .schedules = hub.claims},
        std::make_shared<bll::Hub>(bll::HubOptions{}, bll::UnwiredInstanceLookup()));
    return s;
  }

  nlohmann::json fixture_;
  platformsim::PlatformSim* sim_ = nullptr;
  std::shared_ptr<apiclient::Client> platform_;
  std::unique_ptr<Hubs> hubs_;
  Hubs::Hub a_, b_;
  bll::testing::BackendDatabase database_;
  std::string project_;
  std::shared_ptr<bll::DriverInstanceBase> base_;
  std::shared_ptr<bll::ConfigPusher> pusher_;
  std::vector<std::function<void()>> stop_crons_;
};

TEST_F(PusherLockTest, EachRunOfAGroupWaitsForTheReloadOfAnotherHub) {
  auto instances = base_->QueryInstance(kBg, project_, "g1");
  ASSERT_TRUE(instances.ok()) << instances.error().Error();
  struct Case {
    const char* name;
    std::function<service::Status(const service::Context&)> run;
  };
  const std::vector<Case> cases = {
      {"requested",
       [&](const service::Context& ctx) { return pusher_->Reload(ctx, "", project_, "g1"); }},
      {"scheduled",
       [&](const service::Context& ctx) {
         return pusher_->ReloadExclusive(ctx, project_, "g1", *instances, std::nullopt, {});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto other = Lock(b_, kBg.WithTimeout(5s), project_, "g1");
    ASSERT_TRUE(other.ok()) << other.error().Error();

    // Not in time: the run fails and says why.
    auto late = c.run(kBg.WithTimeout(400ms));
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().Code, bll::kCodeReloadInstance);
    EXPECT_NE(late.error().Message.find("hub-b"), std::string::npos) << late.error().Message;
    EXPECT_EQ(late.error().Data.value("groupId", ""), "g1");
    EXPECT_EQ(hubs_->Contenders(project_, "g1"), std::vector<std::string>{"hub-b"});

    // In time: it runs once the other hub's reload ends.
    auto run = std::async(std::launch::async, [&] { return c.run(kBg.WithTimeout(20s)); });
    ASSERT_EQ(run.wait_for(400ms), std::future_status::timeout);
    EXPECT_EQ(hubs_->Contenders(project_, "g1"), (std::vector<std::string>{"hub-b", "hub-a"}));
    other->reset();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    auto st = run.get();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Code, bll::kCodeNoRunningInstance) << st.error().Error();
    // The run let go of the lock.
    EXPECT_TRUE(hubs_->Contenders(project_, "g1").empty());
  }
}

// Both hubs reloaded the group and keep its schedule; only the one holding
// the group's claim runs a tick, until its lease ends.
TEST_F(PusherLockTest, OneHubRunsAGroupsScheduledReload) {
  SeedHead("g2", {{"disable", false}, {"cronExpression", "0 */5 * * * *"}});
  fixture_["tables"].push_back(
      {{"id", "t0"}, {"device", {{"driver", "modbus"}, {"groupId", "g2"}}}});
  fixture_["records"]["t0"] = nlohmann::json::array(
      {{{"id", "d0"}, {"name", "first"}, {"disable", false}, {"off", false}}});
  sim_->SetFixture(fixture_);
  std::map<std::string, Scheduled> hubs = {{"hub-a", SchedulingPusher(a_)},
                                           {"hub-b", SchedulingPusher(b_)}};
  for (auto& [id, hub] : hubs) {
    auto st = hub.pusher->Reload(kBg.WithTimeout(10s), "", project_, "g2");
    // No driver is connected: the group's schedule is kept all the same.
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Code, bll::kCodeNoRunningInstance) << st.error().Error();
    ASSERT_NE(hub.pusher->AutoReloadEntry(project_, "g2"), 0) << id;
  }
  const std::string series = "driver_reloads_total{origin=\"schedule\",outcome=\"failed\"}";
  // Renames the device, so that the next tick reloads, and moves both
  // clocks past it; returns the hubs that ran the tick.
  int renamed = 0;
  auto tick = [&] {
    fixture_["records"]["t0"][0]["name"] = "renamed " + std::to_string(++renamed);
    sim_->SetFixture(fixture_);
    std::map<std::string, std::map<std::string, double>> before;
    for (auto& [id, hub] : hubs) before[id] = service::metrics::Samples(*hub.metrics);
    for (auto& [id, hub] : hubs) hub.clock->Advance(std::chrono::minutes(5));
    std::vector<std::string> ran;
    for (auto& [id, hub] : hubs) {
      EXPECT_TRUE(hub.clock->WaitForSleeper());
      auto moved = service::metrics::Moved(before[id], service::metrics::Samples(*hub.metrics),
                                           "driver_reloads_total");
      if (moved[series] == 1) ran.push_back(id);
    }
    return ran;
  };
  const auto first = tick();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(tick(), first);
  const auto& holder = first.front() == "hub-a" ? a_ : b_;
  const std::string other = first.front() == "hub-a" ? "hub-b" : "hub-a";

  ASSERT_TRUE(etcd_->Revoke(kBg.WithTimeout(5s), holder.lease).ok());
  EXPECT_EQ(tick(), std::vector<std::string>{other});
}

}  // namespace
}  // namespace internal::cluster
