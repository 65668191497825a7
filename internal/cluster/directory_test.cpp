// The cluster's directory of hubs and sessions against the test etcd.

#include "internal/cluster/directory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>

#include "tests/support/test_env.h"
#include "tests/support/wait.h"

namespace internal::cluster {
namespace {

using namespace std::chrono_literals;

const service::Context kBg = service::Context::Background();

using testsupport::Eventually;

// The initializer follows the metadata's field order: project, driver id, driver name, service id.
// The service id is the argument tests vary, so it comes first here, and the project falls back to
// p1.
model::MetaData Meta(std::string service_id, std::string project = "p1") {
  return {std::move(project), "modbus", "Modbus TCP", std::move(service_id)};
}

class DirectoryTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body but not TearDown, which is why TearDown checks etcd_
  // first.
  void SetUp() override {
    const std::string endpoint = testsupport::Env("DRIVER_TEST_ETCD");
    ASSERT_FALSE(endpoint.empty());
    service::etcd::Options o;
    o.endpoints = {endpoint};
    o.dial_timeout = 5s;
    auto c = service::etcd::Client::Connect(o);
    ASSERT_TRUE(c.ok()) << c.error().Error();
    etcd_ = *c;
    // Counter, process id and clock together keep the keys of one test apart from those of other
    // tests, parallel runs and an earlier process with the same id.
    static int n = 0;
    prefix_ = "/driver-test/cluster/" + std::to_string(::getpid()) + "-" + std::to_string(++n) +
              "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
              "/";
  }
  void TearDown() override {
    if (etcd_)
      (void)etcd_->Txn(kBg.WithTimeout(5s), {}, {service::etcd::Op::DeletePrefix(prefix_)});
  }

  std::shared_ptr<Directory> StartHub(const std::string& id, std::chrono::seconds ttl = 10s) {
    DirectoryOptions o;
    o.prefix = prefix_;
    o.hub_id = id;
    o.relay_address = "127.0.0.1:" + std::to_string(10000 + id.size());
    o.lease_ttl = ttl;
    auto d = Directory::Start(kBg.WithTimeout(5s), etcd_, o);
    EXPECT_TRUE(d.ok()) << d.error().Error();
    return d.ok() ? *d : nullptr;
  }

  // A session nobody holds gives an empty string, so a comparison with a hub id simply fails while
  // a view is still catching up.
  static std::string HolderOf(const Directory& view, const std::string& service_id) {
    auto s = view.Find(service_id);
    return s ? s->hub_id : "";
  }

  std::shared_ptr<service::etcd::Client> etcd_;
  std::string prefix_;
};

TEST_F(DirectoryTest, EveryHubSeesEveryHubAndSession) {
  auto a = StartHub("hub-a");
  auto b = StartHub("hub-b");
  ASSERT_TRUE(a && b);
  a->Opened(Meta("s1"));
  b->Opened(Meta("s2", "p2"));
  // Ids from drivers are written as they are, whatever their bytes.
  const std::string odd = std::string("x/../y\x01\xff", 8);
  // Slashes, dots, a control byte and a byte that is not UTF-8: all 8 must come back from the key
  // unchanged for the lookup below to match.
  b->Opened(Meta(odd));
  for (const auto* view : {a.get(), b.get()}) {
    EXPECT_TRUE(Eventually([&] {
      return HolderOf(*view, "s1") == "hub-a" && HolderOf(*view, "s2") == "hub-b" &&
             HolderOf(*view, odd) == "hub-b" && view->Hubs().size() == 2;
    }));
    auto s2 = view->Find("s2");
    ASSERT_TRUE(s2);
    EXPECT_EQ(s2->project_id, "p2");
    EXPECT_EQ(s2->driver_id, "modbus");
    EXPECT_EQ(s2->driver_name, "Modbus TCP");
    EXPECT_GT(s2->connected_ms, 0);
    // Both s1 and the odd id are modbus sessions of p1, so either may be found; only the presence
    // of one is checked.
    auto found = view->FindDriver("p1", "modbus");
    ASSERT_TRUE(found);
    auto hub_b = view->Hub("hub-b");
    ASSERT_TRUE(hub_b);
    EXPECT_EQ(hub_b->relay_address, "127.0.0.1:10005");
  }
  // A hub that starts later reads what is there already.
  auto c = StartHub("hub-c");
  ASSERT_TRUE(c);
  // Checked without waiting: Start has to return with the existing sessions already in its view.
  EXPECT_EQ(HolderOf(*c, "s1"), "hub-a");
  EXPECT_EQ(c->Sessions().size(), 3u);

  a->Closed(Meta("s1"));
  EXPECT_TRUE(Eventually([&] { return !b->Find("s1") && !c->Find("s1"); }));
}

// A late Closed from the former holder must leave the key alone once another hub has written it.
TEST_F(DirectoryTest, AnOldHubNeverRemovesADriverThatMovedOn) {
  auto a = StartHub("hub-a");
  auto b = StartHub("hub-b");
  ASSERT_TRUE(a && b);
  a->Opened(Meta("s1"));
  // Without this wait a's write could land after b's, and the test would no longer show a takeover
  // by b.
  ASSERT_TRUE(a->WaitWritten(5s));
  ASSERT_TRUE(Eventually([&] { return HolderOf(*b, "s1") == "hub-a"; }));
  // The driver reconnects to b before a noticed its old session end.
  b->Opened(Meta("s1"));
  ASSERT_TRUE(b->WaitWritten(5s));
  a->Closed(Meta("s1"));
  ASSERT_TRUE(a->WaitWritten(5s));
  // A wrong removal would reach the views only after a moment, and there is no event to wait for
  // when nothing should happen.
  std::this_thread::sleep_for(200ms);
  for (const auto* view : {a.get(), b.get()}) EXPECT_EQ(HolderOf(*view, "s1"), "hub-b");
  // 7331 is "s1" in hex: 's' is 0x73 and '1' is 0x31. The key must hang on b's lease, or it would
  // vanish when a's lease ends.
  auto kept = etcd_->LeaseOf(kBg.WithTimeout(5s), prefix_ + "sessions/" + std::string("7331"));
  ASSERT_TRUE(kept.ok());
  ASSERT_TRUE(kept->has_value());
  EXPECT_EQ(**kept, b->Lease());
}

TEST_F(DirectoryTest, AStoppingHubTakesItsKeysAwayAtOnce) {
  // With a 30 s lease, expiry cannot explain keys that are gone within the 3 s wait below; only
  // Stop can have removed them.
  auto a = StartHub("hub-a", 30s);
  auto b = StartHub("hub-b");
  ASSERT_TRUE(a && b);
  a->Opened(Meta("s1"));
  a->Opened(Meta("s2"));
  ASSERT_TRUE(Eventually([&] { return b->Sessions().size() == 2; }));
  const auto stopped = std::chrono::steady_clock::now();
  a->Stop();
  // Long before the lease's 30 s.
  EXPECT_TRUE(Eventually([&] { return b->Sessions().empty() && !b->Hub("hub-a"); }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
}

TEST_F(DirectoryTest, ALostLeaseIsReplacedAndEveryKeyWrittenAgain) {
  auto a = StartHub("hub-a");
  auto b = StartHub("hub-b");
  ASSERT_TRUE(a && b);
  a->Opened(Meta("s1"));
  a->Opened(Meta("s2"));
  ASSERT_TRUE(Eventually([&] { return b->Sessions().size() == 2; }));
  const int64_t old_lease = a->Lease();
  // As if etcd had lost it (or it expired while etcd was away).
  ASSERT_TRUE(etcd_->Revoke(kBg.WithTimeout(5s), old_lease).ok());
  // One condition covers the new lease, both sessions and the hub's own key, since b may see them
  // return one by one. The longer limit leaves a time to notice the loss and get another lease.
  EXPECT_TRUE(Eventually(
      [&] {
        return a->Lease() != old_lease && HolderOf(*b, "s1") == "hub-a" &&
               HolderOf(*b, "s2") == "hub-a" && b->Hub("hub-a").has_value();
      },
      15s));
  // The sessions that ended meanwhile stay ended.
  a->Closed(Meta("s2"));
  EXPECT_TRUE(Eventually([&] { return !b->Find("s2") && b->Find("s1"); }));
}

// A hub whose lease was lost writes its keys again only where no other hub
// has taken the driver meanwhile; that driver is reported as moved on.
TEST_F(DirectoryTest, ANewLeaseLeavesADriverThatMovedOnToItsNewHub) {
  auto a = StartHub("hub-a");
  auto b = StartHub("hub-b");
  ASSERT_TRUE(a && b);
  std::mutex mu;
  std::vector<std::string> displaced;
  // The list is guarded because the callback may run on a thread other than the test's.
  a->OnDisplaced([&](const std::string& id) {
    std::lock_guard lock(mu);
    displaced.push_back(id);
  });
  a->Opened(Meta("s1"));
  a->Opened(Meta("s2"));
  // Both keys must exist under the old lease before it is revoked, otherwise a late first write
  // would pass for a rewrite.
  ASSERT_TRUE(a->WaitWritten(5s));
  const int64_t old_lease = a->Lease();
  // The keys go with the lease; s1 reconnects to b before a has a new one.
  ASSERT_TRUE(etcd_->Revoke(kBg.WithTimeout(5s), old_lease).ok());
  b->Opened(Meta("s1"));
  ASSERT_TRUE(b->WaitWritten(5s));
  // WaitWritten(0ms) only asks whether anything is still pending; Eventually does the waiting.
  ASSERT_TRUE(Eventually([&] { return a->Lease() != old_lease && a->WaitWritten(0ms); }, 15s));
  ASSERT_TRUE(Eventually([&] { return HolderOf(*b, "s2") == "hub-a"; }));
  std::this_thread::sleep_for(200ms);
  for (const auto* view : {a.get(), b.get()}) EXPECT_EQ(HolderOf(*view, "s1"), "hub-b");
  auto s1 = etcd_->LeaseOf(kBg.WithTimeout(5s), prefix_ + "sessions/" + std::string("7331"));
  ASSERT_TRUE(s1.ok());
  ASSERT_TRUE(s1->has_value());
  EXPECT_EQ(**s1, b->Lease());
  auto s2 = etcd_->LeaseOf(kBg.WithTimeout(5s), prefix_ + "sessions/" + std::string("7332"));
  ASSERT_TRUE(s2.ok());
  ASSERT_TRUE(s2->has_value());
  EXPECT_EQ(**s2, a->Lease());
  std::lock_guard lock(mu);
  // Repeated reports of s1 are accepted, but at least one is needed and s2 must not appear.
  ASSERT_FALSE(displaced.empty());
  for (const auto& id : displaced) EXPECT_EQ(id, "s1");
}

}  // namespace
}  // namespace internal::cluster
