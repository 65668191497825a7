/*
 * Tests the etcd client against real servers: a shared one whose address comes from the
 * environment, and private ones that a test may freeze, stop, restart or put under authentication.
 * Tests on the shared server work under a unique key prefix that teardown empties, so they don't
 * see each other's keys. Watch events and lease losses arrive through callbacks outside the test's
 * own flow, so collectors guard their state and tests poll it with a time limit. The later tests
 * also read the client's error counter before and after a step and compare the two maps. Callbacks
 * point into local collectors, which therefore have to outlive the watch or keep-alive that calls
 * them.
 */
#include "service/etcd/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/etcd/testing/private_etcd.h"
#include "service/metrics/metrics.h"
#include "service/metrics/samples.h"
#include "tests/support/test_env.h"

namespace service::etcd {
namespace {

using namespace std::chrono_literals;
using testing::PrivateEtcd;

// Three parts keep ids apart: the process id separates test processes running together, the clock
// reading separates runs that reuse a process id, and the counter separates calls that read the
// same clock tick.
std::string UniqueId() {
  static std::atomic<int> counter{0};
  return std::to_string(getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
         std::to_string(counter++);
}

// A loopback port with nothing listening on it.
int ClosedPort() {
  // The socket is bound but never listens. Once it is closed, a connection to its port is refused
  // at once instead of hanging.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to choose a free port.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  // The address still holds port 0 after the bind, so the chosen port has to be read back, and
  // before the descriptor is closed.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Polls the predicate every 20 ms until it holds or the time is up. The predicate runs in the
// calling thread and may itself block, for example in a Get, so the wait can exceed the timeout by
// the length of one such call.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and a zero timeout still checks once.
  return pred();
}

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Leaves the metrics registry unset; tests that look at error counts wrap the result in Counted.
Options Opts(std::vector<std::string> endpoints, std::chrono::seconds dial_timeout = 5s,
             std::string username = "", std::string password = "") {
  Options o;
  o.endpoints = std::move(endpoints);
  o.dial_timeout = dial_timeout;
  o.username = std::move(username);
  o.password = std::move(password);
  return o;
}

// Returns null on failure. The check is an EXPECT because ASSERT macros need a function returning
// void, so the failure doesn't stop the test and each caller has to assert that the pointer isn't
// null before using it.
std::shared_ptr<Client> MustConnect(Options opts) {
  // Opts already supplies 5 s by default, so this matters only for options that carry a zero dial
  // timeout.
  if (opts.dial_timeout.count() == 0) opts.dial_timeout = 5s;
  auto c = Client::Connect(opts);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Error());
  return c.ok() ? *c : nullptr;
}

// Collects watch events from the watch thread.
class EventLog {
 public:
  // The returned function holds a bare pointer to this log. Tests declare the log before the watch
  // handle, so that the log is destroyed after it.
  std::function<void(const std::vector<WatchEvent>&)> Sink() {
    return [this](const std::vector<WatchEvent>& events) {
      // The lock covers the whole batch, so a reader sees either all events of one delivery or
      // none of them.
      std::lock_guard lock(mu_);
      for (const auto& e : events) events_.push_back(e);
    };
  }
  // Returns a copy, so a test can index and compare events without the lock while the watch keeps
  // adding more.
  std::vector<WatchEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Matches on the key alone, so a delete of the key satisfies it as well as a put. Tests wait on
  // a key that is written once and last.
  bool Has(const std::string& key) const {
    std::lock_guard lock(mu_);
    for (const auto& e : events_) {
      if (e.kv.key == key) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<WatchEvent> events_;
};

// Counts on_lost calls.
struct LostCounter {
  // Atomic because the test reads it while the keep-alive may be calling back. It is a count and
  // not a flag, so that a second report of the same loss shows.
  std::atomic<int> count{0};
  std::function<void()> Callback() {
    return [this] { count++; };
  }
};

// Fixture for the shared server. Nothing here may disturb the server itself, since other tests use
// it too; tests that must do so use PrivateEtcdTest.
class EtcdClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = testsupport::Env("DRIVER_TEST_ETCD");
    // A missing address fails the test instead of skipping it, so a wrongly set up run can't pass
    // unnoticed.
    ASSERT_FALSE(endpoint_.empty());
    client_ = MustConnect(Opts({endpoint_}));
    ASSERT_NE(client_, nullptr);
    prefix_ = "/driver-test/etcd/" + UniqueId() + "/";
  }

  void TearDown() override {
    // gtest runs teardown even after a fatal failure in SetUp, when there may be no client.
    if (!client_) return;
    // Cleanup is best effort: a failed listing or delete doesn't fail the test. It reaches only
    // keys under the prefix, so a test that writes outside it removes that key itself.
    auto left = client_->GetPrefix(ctx_, prefix_);
    if (left.ok()) {
      for (const auto& kv : *left) (void)client_->Delete(ctx_, kv.key);
    }
  }

  std::string endpoint_;
  std::shared_ptr<Client> client_;
  std::string prefix_;
  // gtest builds a new fixture for each test, so each one starts with its own context, which its
  // teardown uses as well.
  Context ctx_ = Context().WithTimeout(30s);
};

// The prefix ends in "/", byte 0x2F, and the next byte, 0x30, is "0". For a prefix "/p/" etcd's
// range is therefore "/p/" up to but not including "/p0", and "/p0" is the first key that a range
// end off by one would wrongly take in.
TEST_F(EtcdClientTest, PutGetPrefixDeleteRoundTrip) {
  // The prefix's range end itself lies just outside the prefix.
  const std::string outside = prefix_.substr(0, prefix_.size() - 1) + "0";
  auto rev_a = client_->Put(ctx_, prefix_ + "a", "1");
  ASSERT_TRUE(rev_a.ok()) << rev_a.error().Error();
  ASSERT_TRUE(client_->Put(ctx_, prefix_ + "b", "2").ok());
  ASSERT_TRUE(client_->Put(ctx_, outside, "x").ok());

  auto a = client_->Get(ctx_, prefix_ + "a");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ((*a)->value, "1");
  // A first write sets both revisions to the one Put returned and starts the version at 1. Lease 0
  // means that no lease holds the key.
  EXPECT_EQ((*a)->create_revision, *rev_a);
  EXPECT_EQ((*a)->mod_revision, *rev_a);
  EXPECT_EQ((*a)->version, 1);
  EXPECT_EQ((*a)->lease, 0);

  auto rev_a2 = client_->Put(ctx_, prefix_ + "a", "1b");
  ASSERT_TRUE(rev_a2.ok());
  EXPECT_GT(*rev_a2, *rev_a);
  a = client_->Get(ctx_, prefix_ + "a");
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ((*a)->value, "1b");
  // The version counts writes since the key was created, so the second put makes it 2. The create
  // revision stays where the first put left it.
  EXPECT_EQ((*a)->version, 2);
  EXPECT_EQ((*a)->create_revision, *rev_a);

  auto missing = client_->Get(ctx_, prefix_ + "missing");
  // An absent key is a successful answer with an empty optional, so callers have to check both
  // levels before they read a value.
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  auto all = client_->GetPrefix(ctx_, prefix_);
  ASSERT_TRUE(all.ok());
  // Two keys, though the last write before the listing went to "a" again: results come in key
  // order, not write order, and the outside key is left out.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].key, prefix_ + "a");
  EXPECT_EQ((*all)[0].value, "1b");
  EXPECT_EQ((*all)[1].key, prefix_ + "b");
  EXPECT_EQ((*all)[1].value, "2");

  auto deleted = client_->Delete(ctx_, prefix_ + "a");
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, 1);
  deleted = client_->Delete(ctx_, prefix_ + "a");
  ASSERT_TRUE(deleted.ok());
  // Deleting a key that is already gone succeeds with a count of 0, so a delete can be repeated
  // without special handling.
  EXPECT_EQ(*deleted, 0);
  a = client_->Get(ctx_, prefix_ + "a");
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a->has_value());

  // Teardown doesn't cover this key. The count of 1 also shows that it was still there after the
  // work on the prefix.
  EXPECT_EQ(*client_->Delete(ctx_, outside), 1);
}

TEST_F(EtcdClientTest, LeaseBindsKeyUntilRevoked) {
  auto lease = client_->Grant(ctx_, 10s);
  ASSERT_TRUE(lease.ok()) << lease.error().Error();
  auto ttl = client_->TimeToLive(ctx_, *lease);
  ASSERT_TRUE(ttl.ok());
  EXPECT_EQ(ttl->granted_ttl, 10);
  // The remaining time comes in whole seconds and has been running since the grant, so the test
  // allows 8 to 10.
  EXPECT_GE(ttl->ttl, 8);
  EXPECT_LE(ttl->ttl, 10);

  const std::string key = prefix_ + "leased";
  ASSERT_TRUE(client_->Put(ctx_, key, "v", *lease).ok());
  auto kv = client_->Get(ctx_, key);
  ASSERT_TRUE(kv.ok() && kv->has_value());
  EXPECT_EQ((*kv)->lease, *lease);

  ASSERT_TRUE(client_->Revoke(ctx_, *lease).ok());
  kv = client_->Get(ctx_, key);
  ASSERT_TRUE(kv.ok());
  // Revoking a lease deletes the keys bound to it, with no separate Delete.
  EXPECT_FALSE(kv->has_value());
  ttl = client_->TimeToLive(ctx_, *lease);
  ASSERT_TRUE(ttl.ok());
  // An unknown lease is no error here: the call succeeds and -1 marks the lease as gone. Revoke
  // and Put, below, do return an error for the same lease.
  EXPECT_EQ(ttl->ttl, -1);

  // A revoked lease is gone: revoking it again or binding a key to it fails.
  auto again = client_->Revoke(ctx_, *lease);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().StatusCode, 500);
  EXPECT_NE(again.error().Error().find("lease not found"), std::string::npos)
      << again.error().Error();
  auto put = client_->Put(ctx_, key, "v", *lease);
  ASSERT_FALSE(put.ok());
  EXPECT_NE(put.error().Error().find("lease not found"), std::string::npos);
}

// The 5 s sleep is two and a half times the 2 s ttl, so the key can survive it only if renewals
// reach etcd.
TEST_F(EtcdClientTest, KeepAliveHoldsShortLeasePastItsTtlUntilStopped) {
  auto lease = client_->Grant(ctx_, 2s);
  ASSERT_TRUE(lease.ok());
  const std::string key = prefix_ + "kept";
  ASSERT_TRUE(client_->Put(ctx_, key, "v", *lease).ok());
  LostCounter lost;
  auto handle = client_->KeepAlive(*lease, lost.Callback());
  ASSERT_TRUE(handle.ok());

  std::this_thread::sleep_for(5s);
  auto kv = client_->Get(ctx_, key);
  ASSERT_TRUE(kv.ok());
  EXPECT_TRUE(kv->has_value()) << "a 2 s lease died although kept alive";
  EXPECT_EQ(lost.count.load(), 0);

  auto t0 = std::chrono::steady_clock::now();
  (*handle)->Stop();
  // Stop has to interrupt a pending wait or read instead of sitting it out.
  EXPECT_LT(SecondsSince(t0), 1.0);
  // Without renewal the lease now runs out.
  EXPECT_TRUE(WaitFor(
      [&] {
        auto k = client_->Get(ctx_, key);
        // A failed read must not pass for a vanished key, so the call has to succeed as well.
        return k.ok() && !k->has_value();
      },
      5s));
  EXPECT_EQ(lost.count.load(), 0) << "on_lost must not run after Stop";
}

// A lease can be gone before the first renewal or disappear later. Both cases have to end in
// exactly one callback.
TEST_F(EtcdClientTest, OnLostRunsOnceWhenLeaseIsGone) {
  // The lease is revoked through a second client, so the one keeping it alive can learn of the
  // loss only from the server.
  auto other = MustConnect(Opts({endpoint_}));
  ASSERT_NE(other, nullptr);
  auto lease = client_->Grant(ctx_, 6s);
  ASSERT_TRUE(lease.ok());

  struct Case {
    const char* name;
    int64_t lease;
    bool revoke_elsewhere;
  };
  const Case cases[] = {
      {"revoked by another client", *lease, true},
      {"never granted", 0x7ead0000 + getpid(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LostCounter lost;
    auto handle = client_->KeepAlive(c.lease, lost.Callback());
    // KeepAlive succeeds even for a lease that was never granted; the loss is reported only
    // through the callback.
    ASSERT_TRUE(handle.ok());
    if (c.revoke_elsewhere) {
      // Gives the keep-alive time to get going, and shows that a live lease isn't reported as
      // lost.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(lost.count.load(), 0);
      ASSERT_TRUE(other->Revoke(ctx_, c.lease).ok());
    }
    EXPECT_TRUE(WaitFor([&] { return lost.count.load() > 0; }, 5s));
    // WaitFor returns at the first call, so this extra second is what would catch a second one.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(lost.count.load(), 1);
  }
}

TEST_F(EtcdClientTest, WatchSeesPutAndDeleteUnderPrefixOnly) {
  // The puts follow without a pause, so the test relies on the watch being in place when
  // WatchPrefix returns. A watch that started later would miss the first events.
  EventLog log;
  auto watch = client_->WatchPrefix(prefix_, log.Sink());
  ASSERT_TRUE(watch.ok()) << watch.error().Error();

  const std::string outside = prefix_.substr(0, prefix_.size() - 1) + "0";
  ASSERT_TRUE(client_->Put(ctx_, prefix_ + "a", "1").ok());
  ASSERT_TRUE(client_->Put(ctx_, prefix_ + "b", "2").ok());
  ASSERT_TRUE(client_->Delete(ctx_, prefix_ + "a").ok());
  ASSERT_TRUE(client_->Put(ctx_, outside, "x").ok());
  // Events arrive in order: once the last one is in, an event for the
  // outside key would have arrived before it.
  ASSERT_TRUE(client_->Put(ctx_, prefix_ + "z", "last").ok());
  ASSERT_TRUE(WaitFor([&] { return log.Has(prefix_ + "z"); }, 5s));
  (void)client_->Delete(ctx_, outside);

  struct Want {
    WatchEvent::Type type;
    std::string key;
    std::string value;
  };
  // A delete event carries the key but an empty value. The outside key is missing on purpose, and
  // the count check below would catch it.
  const std::vector<Want> want = {
      {WatchEvent::Type::kPut, prefix_ + "a", "1"},
      {WatchEvent::Type::kPut, prefix_ + "b", "2"},
      {WatchEvent::Type::kDelete, prefix_ + "a", ""},
      {WatchEvent::Type::kPut, prefix_ + "z", "last"},
  };
  auto got = log.Events();
  // A fatal check, because the loop indexes both vectors up to the expected size.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].kv.key, want[i].key);
    EXPECT_EQ(got[i].kv.value, want[i].value);
    // Each event comes from a separate write, so the revisions rise strictly. A delete event
    // carries the revision of the delete, not that of the put before it.
    if (i > 0) {
      EXPECT_GT(got[i].kv.mod_revision, got[i - 1].kv.mod_revision);
    }
  }
}

TEST_F(EtcdClientTest, WatchStopsPromptlyWhileWaitingForEvents) {
  EventLog log;
  auto watch = client_->WatchPrefix(prefix_, log.Sink());
  ASSERT_TRUE(watch.ok());
  std::this_thread::sleep_for(500ms);  // the watch thread now waits in a read
  auto t0 = std::chrono::steady_clock::now();
  (*watch)->Stop();
  // No event is due, so a Stop that waited for the read to return by itself would hang here.
  EXPECT_LT(SecondsSince(t0), 1.0);
  ASSERT_TRUE(client_->Put(ctx_, prefix_ + "after-stop", "v").ok());
  std::this_thread::sleep_for(500ms);
  // The key written after Stop lies under the watched prefix, so a watch that was still running
  // would have logged it.
  EXPECT_TRUE(log.Events().empty());
  (*watch)->Stop();  // a second stop is harmless
}

TEST_F(EtcdClientTest, CallsEndWithTheirContext) {
  // Cancelled before the table below copies it, so each call made with the copy starts with a
  // context that has already ended.
  Context cancelled = Context().WithCancel();
  cancelled.Cancel();
  struct Case {
    const char* name;
    Context ctx;
    const char* text;
  };
  const Case cases[] = {
      {"deadline passed", Context().WithDeadline(Clock::now() - 1s), "context deadline exceeded"},
      {"cancelled", cancelled, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = client_->Get(c.ctx, prefix_ + "a");
    ASSERT_FALSE(got.ok());
    // Compared in full, not searched for: the client adds no text of its own around a context
    // error.
    EXPECT_EQ(got.error().Error(), c.text);
    EXPECT_EQ(got.error().StatusCode, 500);
    auto put = client_->Put(c.ctx, prefix_ + "a", "v");
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error().Error(), c.text);
  }
  // Reads with a live context. The key must be absent, which shows that neither failed Put was
  // sent and then merely reported as failed.
  auto kv = client_->Get(ctx_, prefix_ + "a");
  ASSERT_TRUE(kv.ok());
  EXPECT_FALSE(kv->has_value()) << "a write with a dead context reached etcd";
}

// Closes a second client, so that the fixture's own can still write the test key and clean up
// afterwards.
TEST_F(EtcdClientTest, CloseStopsWatchesAndRejectsLaterCalls) {
  auto c = MustConnect(Opts({endpoint_}));
  ASSERT_NE(c, nullptr);
  EventLog log;
  auto watch = c->WatchPrefix(prefix_, log.Sink());
  ASSERT_TRUE(watch.ok());
  // The watch is still open and hasn't been stopped; Close has to end it.
  ASSERT_TRUE(c->Close().ok());
  ASSERT_TRUE(client_->Put(ctx_, prefix_ + "k", "v").ok());
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(log.Events().empty());

  auto get = c->Get(ctx_, prefix_ + "k");
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.error().Error(), "etcd: client is closed");
  // The lease id doesn't matter, since a closed client refuses the call for any lease. A second
  // Close, below, still succeeds.
  EXPECT_FALSE(c->KeepAlive(1, [] {}).ok());
  EXPECT_TRUE(c->Close().ok());
}

TEST_F(EtcdClientTest, TxnComparesEachTargetWithEachOperator) {
  const std::string key = prefix_ + "k";
  const std::string missing = prefix_ + "missing";
  auto lease = client_->Grant(ctx_, 30s);
  ASSERT_TRUE(lease.ok());
  auto created = client_->Put(ctx_, key, "b", *lease);
  ASSERT_TRUE(created.ok());
  // Writes the same value again so that the version becomes 2 and the mod revision differs from
  // the create revision. The lease is passed again because a put without one would detach the key
  // from it.
  auto modified = client_->Put(ctx_, key, "b", *lease);
  ASSERT_TRUE(modified.ok());
  // key: value "b", version 2, create revision `created`, mod revision
  // `modified`, bound to `lease`.
  const int64_t c = *created;
  const int64_t m = *modified;
  const int64_t l = *lease;
  using enum CompareOp;
  struct Case {
    const char* name;
    std::vector<Compare> compares;
    bool holds;
  };
  // A missing key compares as 0 for create revision, version and lease, but a value compare on it
  // fails with either operator tried here, even "not equal". An empty list holds, and one false
  // compare sinks the rest: in the last case the value matches, but the version is 2 and not 1.
  const Case cases[] = {
      {"value ==", {Compare::Value(key, kEqual, "b")}, true},
      {"value == other", {Compare::Value(key, kEqual, "a")}, false},
      {"value !=", {Compare::Value(key, kNotEqual, "a")}, true},
      {"value >", {Compare::Value(key, kGreater, "a")}, true},
      {"value < smaller", {Compare::Value(key, kLess, "a")}, false},
      {"value <", {Compare::Value(key, kLess, "c")}, true},
      {"version ==", {Compare::Version(key, kEqual, 2)}, true},
      {"version !=", {Compare::Version(key, kNotEqual, 2)}, false},
      {"version >", {Compare::Version(key, kGreater, 2)}, false},
      {"version <", {Compare::Version(key, kLess, 3)}, true},
      {"create ==", {Compare::CreateRevision(key, kEqual, c)}, true},
      {"create <", {Compare::CreateRevision(key, kLess, c)}, false},
      {"create > 0", {Compare::CreateRevision(key, kGreater, 0)}, true},
      {"mod ==", {Compare::ModRevision(key, kEqual, m)}, true},
      {"mod >", {Compare::ModRevision(key, kGreater, c)}, true},
      {"mod !=", {Compare::ModRevision(key, kNotEqual, m)}, false},
      {"lease ==", {Compare::Lease(key, kEqual, l)}, true},
      {"lease == none", {Compare::Lease(key, kEqual, 0)}, false},
      {"missing: create == 0", {Compare::CreateRevision(missing, kEqual, 0)}, true},
      {"missing: version == 0", {Compare::Version(missing, kEqual, 0)}, true},
      {"missing: lease == 0", {Compare::Lease(missing, kEqual, 0)}, true},
      {"missing: value == empty", {Compare::Value(missing, kEqual, "")}, false},
      {"missing: value != x", {Compare::Value(missing, kNotEqual, "x")}, false},
      {"no compares", {}, true},
      {"all must hold",
       {Compare::Value(key, kEqual, "b"), Compare::Version(key, kEqual, 1)},
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each branch reads the key, which shows which branch ran.
    auto got = client_->Txn(ctx_, tc.compares, {Op::Get(key)}, {Op::Get(missing)});
    ASSERT_TRUE(got.ok()) << got.error().Error();
    EXPECT_EQ(got->succeeded, tc.holds);
    ASSERT_EQ(got->results.size(), 1u);
    // The success branch reads the existing key and gets one entry; the failure branch reads the
    // missing key and gets none. The count thus confirms the flag on its own evidence.
    EXPECT_EQ(got->results[0].kvs.size(), tc.holds ? 1u : 0u);
    // The response carries the revision of the whole store, which other tests on the shared server
    // may have moved on, so it is only bounded from below.
    EXPECT_GE(got->revision, m);
  }
  auto kv = client_->Get(ctx_, key);
  ASSERT_TRUE(kv.ok() && kv->has_value());
  EXPECT_EQ((*kv)->mod_revision, m) << "a read-only transaction wrote";
  ASSERT_TRUE(client_->Revoke(ctx_, l).ok());
}

TEST_F(EtcdClientTest, TxnPutIfAbsentLetsOneWriterWinAndShowsItToTheOthers) {
  auto other = MustConnect(Opts({endpoint_}));
  ASSERT_NE(other, nullptr);
  const std::string key = prefix_ + "owner";
  auto lease = client_->Grant(ctx_, 30s);
  ASSERT_TRUE(lease.ok());

  // A create revision of 0 means that the key doesn't exist. The compare and the put run as one
  // step in etcd, so two writers can't both find the key absent, and the loser's branch reads the
  // winner's entry without a second call.
  auto claim = [&](Client& c, const std::string& me, int64_t with_lease) {
    return c.Txn(ctx_, {Compare::CreateRevision(key, CompareOp::kEqual, 0)},
                 {Op::Put(key, me, with_lease)}, {Op::Get(key)});
  };
  auto first = claim(*client_, "first", *lease);
  ASSERT_TRUE(first.ok()) << first.error().Error();
  EXPECT_TRUE(first->succeeded);
  ASSERT_EQ(first->results.size(), 1u);
  EXPECT_TRUE(first->results[0].kvs.empty()) << "a put reports no key-values";

  // Lease 0 binds no lease. Had this claim won, the key would outlive the revoke at the end.
  auto second = claim(*other, "second", 0);
  ASSERT_TRUE(second.ok()) << second.error().Error();
  EXPECT_FALSE(second->succeeded);
  ASSERT_EQ(second->results.size(), 1u);
  ASSERT_EQ(second->results[0].kvs.size(), 1u);
  const KeyValue& winner = second->results[0].kvs[0];
  EXPECT_EQ(winner.key, key);
  EXPECT_EQ(winner.value, "first");
  EXPECT_EQ(winner.lease, *lease);
  // The winning write happened at the revision its transaction reported.
  EXPECT_EQ(winner.mod_revision, first->revision);
  // Equal to the mod revision because the winning put created the key and nothing has written it
  // since.
  EXPECT_EQ(winner.create_revision, first->revision);
  // The losing transaction only read, so it reports the store's current revision, which may be the
  // same as the first one's.
  EXPECT_GE(second->revision, first->revision);

  // The key goes with the lease it was put under.
  ASSERT_TRUE(client_->Revoke(ctx_, *lease).ok());
  auto gone = client_->Get(ctx_, key);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
}

// The pattern for releasing a lock: compare and delete in one step, so that a holder whose lock
// was taken over can't delete the new owner's key between a read and a delete.
TEST_F(EtcdClientTest, TxnDeletesAKeyOnlyWhileItHoldsTheExpectedValue) {
  struct Case {
    const char* name;
    std::string current;
    bool deleted;
  };
  const Case cases[] = {
      {"still mine", "mine", true},
      {"taken over", "theirs", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The key name includes the value, so the cases don't share a key.
    const std::string key = prefix_ + "lock-" + tc.current;
    ASSERT_TRUE(client_->Put(ctx_, key, tc.current).ok());
    auto got = client_->Txn(ctx_, {Compare::Value(key, CompareOp::kEqual, "mine")},
                            {Op::Delete(key)}, {Op::Get(key)});
    ASSERT_TRUE(got.ok()) << got.error().Error();
    EXPECT_EQ(got->succeeded, tc.deleted);
    ASSERT_EQ(got->results.size(), 1u);
    if (tc.deleted) {
      EXPECT_EQ(got->results[0].deleted, 1);
    } else {
      ASSERT_EQ(got->results[0].kvs.size(), 1u);
      // When the compare fails, the other branch shows who holds the key: for "taken over" it
      // returns "theirs" and the key stays.
      EXPECT_EQ(got->results[0].kvs[0].value, tc.current);
    }
    auto kv = client_->Get(ctx_, key);
    ASSERT_TRUE(kv.ok());
    EXPECT_EQ(kv->has_value(), !tc.deleted);
  }
}

// As above, the outside key is the prefix with its final "/" replaced by "0", the very next byte.
TEST_F(EtcdClientTest, TxnPrefixOpsCoverThePrefixOnlyAndResultsFollowTheOps) {
  // The prefix's range end itself lies just outside the prefix.
  const std::string outside = prefix_.substr(0, prefix_.size() - 1) + "0";
  // Written before "a", so that the key order asserted below can't come from the order of the
  // writes.
  ASSERT_TRUE(client_->Put(ctx_, prefix_ + "b", "2").ok());
  ASSERT_TRUE(client_->Put(ctx_, prefix_ + "a", "1").ok());
  ASSERT_TRUE(client_->Put(ctx_, outside, "x").ok());

  // With no compares the success branch always runs. Reading the prefix both before and after the
  // delete shows whether operations take effect in the order they are listed.
  auto got = client_->Txn(ctx_, {},
                          {Op::GetPrefix(prefix_), Op::DeletePrefix(prefix_), Op::Get(outside),
                           Op::GetPrefix(prefix_)});
  ASSERT_TRUE(got.ok()) << got.error().Error();
  EXPECT_TRUE(got->succeeded);
  // One result for each operation, in the same position: the listing, the delete count, the single
  // read and the second listing.
  ASSERT_EQ(got->results.size(), 4u);
  const auto& before = got->results[0].kvs;
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].key, prefix_ + "a");
  EXPECT_EQ(before[0].value, "1");
  EXPECT_EQ(before[1].key, prefix_ + "b");
  EXPECT_EQ(got->results[1].deleted, 2);
  ASSERT_EQ(got->results[2].kvs.size(), 1u);
  EXPECT_EQ(got->results[2].kvs[0].value, "x");
  // Later ops see the earlier ones of the same transaction.
  EXPECT_TRUE(got->results[3].kvs.empty());

  auto outside_kv = client_->Get(ctx_, outside);
  ASSERT_TRUE(outside_kv.ok());
  EXPECT_TRUE(outside_kv->has_value()) << "a prefix delete reached past its prefix";
  // Outside the prefix, so teardown wouldn't remove it.
  EXPECT_EQ(*client_->Delete(ctx_, outside), 1);
}

TEST_F(EtcdClientTest, LeaseOfTellsWhichLeaseHoldsAKey) {
  auto lease = client_->Grant(ctx_, 30s);
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE(client_->Put(ctx_, prefix_ + "leased", "v", *lease).ok());
  ASSERT_TRUE(client_->Put(ctx_, prefix_ + "plain", "v").ok());
  struct Case {
    const char* name;
    std::string key;
    // Three answers have to stay distinct: a lease id, 0 for a key without a lease, and an empty
    // optional for no key at all.
    std::optional<int64_t> lease;
  };
  const Case cases[] = {
      {"leased", prefix_ + "leased", *lease},
      {"no lease", prefix_ + "plain", int64_t{0}},
      {"no key", prefix_ + "missing", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = client_->LeaseOf(ctx_, tc.key);
    ASSERT_TRUE(got.ok()) << got.error().Error();
    EXPECT_EQ(*got, tc.lease);
  }
  ASSERT_TRUE(client_->Revoke(ctx_, *lease).ok());
}

// Worked through with sample revisions: "a" is put at 10 and "b" at 11, so the snapshot is at 11.
// Then "c" is put at 12 and "a" deleted at 13. A watch from 12 delivers exactly the put of "c" and
// the delete of "a", then "z".
TEST_F(EtcdClientTest, SnapshotThenWatchFromTheNextRevisionMissesAndRepeatsNothing) {
  auto rev_a = client_->Put(ctx_, prefix_ + "a", "1");
  ASSERT_TRUE(rev_a.ok());
  ASSERT_TRUE(client_->Put(ctx_, prefix_ + "b", "2").ok());
  auto snap = client_->GetPrefixWithRevision(ctx_, prefix_);
  ASSERT_TRUE(snap.ok()) << snap.error().Error();
  ASSERT_EQ(snap->kvs.size(), 2u);
  EXPECT_EQ(snap->kvs[0].key, prefix_ + "a");
  EXPECT_EQ(snap->kvs[1].key, prefix_ + "b");
  // The revision belongs to the whole store, so it can be higher than that of any key in the
  // snapshot.
  EXPECT_GE(snap->revision, snap->kvs[1].mod_revision);

  // Changes made after the read but before the watch starts.
  auto rev_c = client_->Put(ctx_, prefix_ + "c", "3");
  ASSERT_TRUE(rev_c.ok());
  EXPECT_GT(*rev_c, snap->revision);
  ASSERT_TRUE(client_->Delete(ctx_, prefix_ + "a").ok());

  EventLog log;
  // Starting at the snapshot's own revision could repeat the put of "b"; starting at the present
  // would miss "c" and the delete of "a", which are already done.
  auto watch = client_->WatchPrefix(prefix_, snap->revision + 1, log.Sink());
  ASSERT_TRUE(watch.ok()) << watch.error().Error();
  ASSERT_TRUE(client_->Put(ctx_, prefix_ + "z", "last").ok());
  ASSERT_TRUE(WaitFor([&] { return log.Has(prefix_ + "z"); }, 5s));

  struct Want {
    WatchEvent::Type type;
    std::string key;
  };
  const std::vector<Want> want = {
      {WatchEvent::Type::kPut, prefix_ + "c"},
      {WatchEvent::Type::kDelete, prefix_ + "a"},
      {WatchEvent::Type::kPut, prefix_ + "z"},
  };
  auto got = log.Events();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].kv.key, want[i].key);
  }
  EXPECT_EQ(got[0].kv.mod_revision, *rev_c);

  // The same snapshot taken by GetPrefix: the variant changes nothing else.
  auto plain = client_->GetPrefix(ctx_, prefix_);
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(plain->size(), 3u);
  EXPECT_EQ((*plain)[0].key, prefix_ + "b");
  EXPECT_EQ((*plain)[1].key, prefix_ + "c");
  EXPECT_EQ((*plain)[2].key, prefix_ + "z");
}

// In etcd's own protocol a start revision of 0 means "from now on". This overload returns an error
// instead, so an unset revision can't quietly turn into a watch that skips changes.
TEST_F(EtcdClientTest, WatchRefusesAStartRevisionBelowOne) {
  for (int64_t rev : {int64_t{0}, int64_t{-3}}) {
    SCOPED_TRACE(rev);
    EventLog log;
    auto watch = client_->WatchPrefix(prefix_, rev, log.Sink());
    ASSERT_FALSE(watch.ok());
    EXPECT_NE(watch.error().Error().find("start revision"), std::string::npos)
        << watch.error().Error();
  }
}

TEST(EtcdConnectTest, ConnectsToTheReachableEndpoint) {
  const std::string ep = testsupport::Env("DRIVER_TEST_ETCD");
  ASSERT_FALSE(ep.empty());
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
  };
  // Endpoints are accepted with or without a scheme and a trailing path. In the last case the
  // closed port comes first, so connecting has to move on to the next endpoint.
  const Case cases[] = {
      {"host:port", {ep}},
      {"http URL", {"http://" + ep}},
      {"http URL with a path", {"http://" + ep + "/"}},
      {"first endpoint down", {closed, ep}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::Connect(Opts(c.endpoints));
    ASSERT_TRUE(client.ok()) << client.error().Error();
    // A put shows that the connection carries calls and not merely that Connect returned.
    auto rev = (*client)->Put(Context().WithTimeout(5s), "/driver-test/connect/" + UniqueId(), "");
    EXPECT_TRUE(rev.ok());
  }
}

TEST(EtcdConnectTest, FailsWithoutEndpointsOrWhenNothingAnswersInTime) {
  // Default options hold no endpoints, which is reported as such and not as a timeout.
  auto none = Client::Connect({});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Error(), "etcd: no endpoints");
  EXPECT_EQ(none.error().StatusCode, 500);

  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  auto t0 = std::chrono::steady_clock::now();
  // The port refuses connections at once, yet Connect has to keep going until the 1 s dial
  // timeout, since a server may still be starting. The lower bound of 0.9 s checks this, with a
  // little slack.
  auto down = Client::Connect(Opts({closed}, 1s));
  double took = SecondsSince(t0);
  ASSERT_FALSE(down.ok());
  EXPECT_NE(down.error().Error().find("context deadline exceeded"), std::string::npos)
      << down.error().Error();
  // The message names the endpoint as well as the deadline, so that the failing address can be
  // told from the error.
  EXPECT_NE(down.error().Error().find(closed), std::string::npos);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 2.5);
}

// Tests that freeze, restart or lock their own server.
class PrivateEtcdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    etcd_ = PrivateEtcd::Start(&error);
    // Stops the test here with the reason from Start; the test bodies use the server without
    // checking it.
    ASSERT_NE(etcd_, nullptr) << error;
  }

  std::unique_ptr<PrivateEtcd> etcd_;
  // Twice the time of the shared fixture, because these tests sleep through restarts and whole
  // lease lifetimes.
  Context ctx_ = Context().WithTimeout(60s);
};

TEST_F(PrivateEtcdTest, KeepAliveStopsWhileBlockedOnAFrozenServer) {
  auto c = MustConnect(Opts({etcd_->endpoint()}));
  ASSERT_NE(c, nullptr);
  auto lease = c->Grant(ctx_, 3s);
  ASSERT_TRUE(lease.ok());
  LostCounter lost;
  auto handle = c->KeepAlive(*lease, lost.Callback());
  ASSERT_TRUE(handle.ok());
  // Lets the keep-alive get started before the server freezes.
  std::this_thread::sleep_for(200ms);

  etcd_->Pause();
  // The next renewal (every second) is written and then waits for an answer
  // that never comes.
  std::this_thread::sleep_for(1500ms);
  auto t0 = std::chrono::steady_clock::now();
  (*handle)->Stop();
  EXPECT_LT(SecondsSince(t0), 1.0);

  // A unary call on the frozen server ends at its deadline.
  t0 = std::chrono::steady_clock::now();
  // Has its own short deadline; with the test's context the call could block for up to a minute.
  auto got = c->Get(Context().WithTimeout(500ms), "/k");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Error(), "context deadline exceeded");
  EXPECT_LT(SecondsSince(t0), 1.5);
  etcd_->Resume();
  // The lease lasts 3 s, and the keep-alive was stopped about 1.7 s after it began (0.2 s plus 1.5
  // s). The ttl hadn't run out by then, so no loss may be reported.
  EXPECT_EQ(lost.count.load(), 0);
}

TEST_F(PrivateEtcdTest, StreamsRecoverAfterServerRestart) {
  auto c = MustConnect(Opts({etcd_->endpoint()}));
  ASSERT_NE(c, nullptr);
  const std::string prefix = "/restart/";
  EventLog log;
  auto watch = c->WatchPrefix(prefix, log.Sink());
  ASSERT_TRUE(watch.ok());
  // Long enough to outlast the restart without renewal.
  auto lease = c->Grant(ctx_, 6s);
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE(c->Put(ctx_, "/leased", "v", *lease).ok());
  LostCounter lost;
  auto keeper = c->KeepAlive(*lease, lost.Callback());
  ASSERT_TRUE(keeper.ok());

  ASSERT_TRUE(c->Put(ctx_, prefix + "1", "before").ok());
  // Waits until the first event has been delivered, so that a repeat of it after the restart would
  // show as an extra event.
  ASSERT_TRUE(WaitFor([&] { return log.Has(prefix + "1"); }, 5s));

  ASSERT_TRUE(etcd_->Restart());
  // Written by someone else while the watch is still re-connecting.
  auto writer = MustConnect(Opts({etcd_->endpoint()}));
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(writer->Put(ctx_, prefix + "2", "after").ok());
  ASSERT_TRUE(writer->Put(ctx_, prefix + "3", "after").ok());
  ASSERT_TRUE(WaitFor([&] { return log.Has(prefix + "3"); }, 10s));

  auto got = log.Events();
  // One event from before the restart and two from after. The watch has to resume just past the
  // last revision it saw: from the present it could miss "2", and from its old start it would
  // repeat "1".
  ASSERT_EQ(got.size(), 3u) << "events lost or repeated across the restart";
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].kv.key, prefix + std::to_string(i + 1));
  }

  // etcd restarts a lease's clock when it starts again; the lease outlives
  // that only if renewals resumed.
  std::this_thread::sleep_for(8s);
  auto kv = writer->Get(ctx_, "/leased");
  ASSERT_TRUE(kv.ok());
  EXPECT_TRUE(kv->has_value());
  // The server was away for less than the ttl, so the broken stream alone doesn't count as losing
  // the lease.
  EXPECT_EQ(lost.count.load(), 0);
}

TEST_F(PrivateEtcdTest, AuthenticatesWithUserAndPassword) {
  // etcd enables authentication only once a root user exists, so this command has to come first.
  ASSERT_EQ(etcd_->Etcdctl("user add root:rootpw --interactive=false"), 0);
  ASSERT_EQ(etcd_->Etcdctl("auth enable"), 0);

  struct Case {
    const char* name;
    std::string user, password;
    const char* connect_error;  // null: connects
    const char* put_error;      // null: writes
  };
  const Case cases[] = {
      {"right password", "root", "rootpw", nullptr, nullptr},
      {"wrong password", "root", "nope", "authentication failed", nullptr},
      {"no user", "", "", nullptr, "user name is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::Connect(Opts({etcd_->endpoint()}, 5s, c.user, c.password));
    // A wrong password fails in Connect itself. Without a user name there is nothing to
    // authenticate, so that client connects and is refused at its first call.
    if (c.connect_error != nullptr) {
      ASSERT_FALSE(client.ok());
      EXPECT_NE(client.error().Error().find(c.connect_error), std::string::npos)
          << client.error().Error();
      continue;
    }
    ASSERT_TRUE(client.ok()) << client.error().Error();
    auto put = (*client)->Put(ctx_, "/auth/k", c.name);
    if (c.put_error != nullptr) {
      ASSERT_FALSE(put.ok());
      EXPECT_NE(put.error().Error().find(c.put_error), std::string::npos) << put.error().Error();
      continue;
    }
    ASSERT_TRUE(put.ok()) << put.error().Error();
    auto kv = (*client)->Get(ctx_, "/auth/k");
    ASSERT_TRUE(kv.ok() && kv->has_value());
    EXPECT_EQ((*kv)->value, c.name);
  }
}

TEST_F(PrivateEtcdTest, RenewsAnExpiredTokenForCallsAndStreams) {
  ASSERT_EQ(etcd_->Etcdctl("user add root:rootpw --interactive=false"), 0);
  ASSERT_EQ(etcd_->Etcdctl("auth enable"), 0);
  auto c = MustConnect(Opts({etcd_->endpoint()}, 5s, "root", "rootpw"));
  ASSERT_NE(c, nullptr);
  EventLog log;
  auto watch = c->WatchPrefix("/tok/", log.Sink());
  ASSERT_TRUE(watch.ok()) << watch.error().Error();
  ASSERT_TRUE(c->Put(ctx_, "/tok/1", "v").ok());
  // Makes sure the watch works with the first token before the restart makes that token unknown.
  ASSERT_TRUE(WaitFor([&] { return log.Has("/tok/1"); }, 5s));

  // Tokens live in the server's memory: after a restart the old one is unknown.
  ASSERT_TRUE(etcd_->Restart());
  auto put = c->Put(ctx_, "/tok/2", "v");
  // The caller doesn't retry. The client has to notice the rejected token, log in again with the
  // password it was given and repeat the put within this one call.
  ASSERT_TRUE(put.ok()) << put.error().Error();
  // The watch has to get past the old token too; a renewed token for plain calls alone wouldn't
  // bring this event.
  EXPECT_TRUE(WaitFor([&] { return log.Has("/tok/2"); }, 10s));
}

// Failed calls by operation, read back from the exposition; absent series
// read as -1.
std::map<std::string, double> Errors(const metrics::Registry& registry) {
  // The fixed list gives each map the same keys, so two readings can be compared with ==. The -1
  // keeps a series that was never exported apart from one that stands at 0.
  return metrics::ByLabel(metrics::Samples(registry), "driver_etcd_errors_total", "operation",
                          {"connect", "get", "put", "delete", "lease", "watch", "txn"}, -1);
}

// Works on its own copy, so the caller's earlier reading stays as it was. Comparing with the
// result demands one more failure for this operation and no change in the others.
std::map<std::string, double> Plus(std::map<std::string, double> before, const std::string& op) {
  before[op] += 1;
  return before;
}

Options Counted(Options o, std::shared_ptr<metrics::Registry> registry) {
  o.metrics = std::move(registry);
  return o;
}

TEST_F(EtcdClientTest, GoodCallsAndNotFoundCountNoError) {
  // A registry and client of their own, so that calls made through the fixture's client don't
  // enter the counts.
  auto registry = std::make_shared<metrics::Registry>();
  auto c = MustConnect(Counted(Opts({endpoint_}), registry));
  ASSERT_NE(c, nullptr);
  const auto zero = Errors(*registry);
  // Also proves that each series exists right after connecting, because an absent one would read
  // as -1.
  for (const auto& [op, n] : zero) EXPECT_EQ(n, 0) << op;

  ASSERT_TRUE(c->Put(ctx_, prefix_ + "a", "v").ok());
  auto got = c->Get(ctx_, prefix_ + "a");
  ASSERT_TRUE(got.ok() && got->has_value());
  auto missing = c->Get(ctx_, prefix_ + "missing");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(c->GetPrefix(ctx_, prefix_).ok());
  ASSERT_TRUE(c->GetPrefixWithRevision(ctx_, prefix_).ok());
  // A compare that fails is an answer, not a failure.
  auto txn = c->Txn(ctx_, {Compare::Version(prefix_ + "a", CompareOp::kEqual, 7)}, {});
  ASSERT_TRUE(txn.ok());
  // The key has been written once, so its version is 1 and the compare with 7 fails.
  EXPECT_FALSE(txn->succeeded);
  EXPECT_EQ(c->Delete(ctx_, prefix_ + "a").value(), 1);
  EXPECT_EQ(c->Delete(ctx_, prefix_ + "a").value(), 0);
  EventLog log;
  auto watch = c->WatchPrefix(prefix_, log.Sink());
  ASSERT_TRUE(watch.ok());
  auto lease = c->Grant(ctx_, 10s);
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE(c->TimeToLive(ctx_, *lease).ok());
  ASSERT_TRUE(c->Revoke(ctx_, *lease).ok());
  // etcd answers "not found" for a lease revoked already: no failure of ours.
  EXPECT_FALSE(c->Revoke(ctx_, *lease).ok());
  auto gone = c->TimeToLive(ctx_, *lease);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->ttl, -1);
  (*watch)->Stop();
  EXPECT_EQ(Errors(*registry), zero);

  // A call the client itself refuses is a failure.
  ASSERT_TRUE(c->Close().ok());
  EXPECT_FALSE(c->Put(ctx_, prefix_ + "b", "v").ok());
  // The put is refused on the client's side without a server involved, and still counts once under
  // its operation.
  EXPECT_EQ(Errors(*registry), Plus(zero, "put"));
}

TEST_F(EtcdClientTest, RefusedTransactionsFailAndCountAsTxnFailures) {
  auto registry = std::make_shared<metrics::Registry>();
  auto c = MustConnect(Counted(Opts({endpoint_}), registry));
  ASSERT_NE(c, nullptr);
  Context cancelled = Context().WithCancel();
  cancelled.Cancel();
  const std::string key = prefix_ + "k";
  struct Case {
    const char* name;
    Context ctx;
    std::vector<Op> ops;
    const char* text;
    // False where etcd answers that something doesn't exist: the call fails for the caller but the
    // error counter stays still.
    bool counted;
  };
  const Case cases[] = {
      // etcd's "not found", which counts as no failure, as for Put.
      {"put under an unknown lease",
       ctx_,
       {Op::Put(key, "v", 0x7ead0000 + getpid())},
       "lease not found",
       false},
      {"one key written twice",
       ctx_,
       {Op::Put(key, "1"), Op::Put(key, "2")},
       "duplicate key",
       true},
      {"a put inside a deleted range",
       ctx_,
       {Op::DeletePrefix(prefix_), Op::Put(key, "v")},
       "duplicate key",
       true},
      {"cancelled context", cancelled, {Op::Put(key, "v")}, "context canceled", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Read anew for each case, because the counters keep adding up over the table.
    const auto before = Errors(*registry);
    auto got = c->Txn(tc.ctx, {}, tc.ops);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Error().find(tc.text), std::string::npos) << got.error().Error();
    EXPECT_EQ(got.error().StatusCode, 500);
    EXPECT_EQ(Errors(*registry), tc.counted ? Plus(before, "txn") : before);
  }
  // Read through the fixture's client. None of the refused transactions may have applied a part of
  // its operations, such as the first of the two puts.
  auto kv = client_->Get(ctx_, key);
  ASSERT_TRUE(kv.ok());
  EXPECT_FALSE(kv->has_value()) << "a refused transaction wrote";
}

TEST(EtcdConnectTest, ADeadPortCountsAFailedConnect) {
  auto registry = std::make_shared<metrics::Registry>();
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  ASSERT_FALSE(Client::Connect(Counted(Opts({closed}, 1s), registry)).ok());
  // However often the client tries within the 1 s dial timeout, the failed connect counts once,
  // and no other operation is charged for it.
  for (const auto& [op, n] : Errors(*registry)) EXPECT_EQ(n, op == "connect" ? 1 : 0) << op;
}

TEST_F(PrivateEtcdTest, CallsToAFrozenServerCountTheirOperation) {
  auto registry = std::make_shared<metrics::Registry>();
  auto c = MustConnect(Counted(Opts({etcd_->endpoint()}), registry));
  ASSERT_NE(c, nullptr);
  // The key and the lease have to be created while the server still answers.
  ASSERT_TRUE(c->Put(ctx_, "/frozen/k", "v").ok());
  auto lease = c->Grant(ctx_, 30s);
  ASSERT_TRUE(lease.ok());

  etcd_->Pause();
  // Several methods share one series: both prefix reads count as "get", while granting, querying
  // and revoking a lease all count as "lease".
  const struct {
    const char* name;
    std::string op;
    std::function<bool(const Context&)> call;  // whether it succeeded
  } cases[] = {
      {"get", "get", [&](const Context& ctx) { return c->Get(ctx, "/frozen/k").ok(); }},
      {"get prefix", "get", [&](const Context& ctx) { return c->GetPrefix(ctx, "/frozen/").ok(); }},
      {"get prefix with revision", "get",
       [&](const Context& ctx) { return c->GetPrefixWithRevision(ctx, "/frozen/").ok(); }},
      {"txn", "txn", [&](const Context& ctx) { return c->Txn(ctx, {}, {Op::Get("/k")}).ok(); }},
      {"put", "put", [&](const Context& ctx) { return c->Put(ctx, "/frozen/k", "w").ok(); }},
      {"delete", "delete", [&](const Context& ctx) { return c->Delete(ctx, "/frozen/k").ok(); }},
      {"grant", "lease", [&](const Context& ctx) { return c->Grant(ctx, 10s).ok(); }},
      {"time to live", "lease",
       [&](const Context& ctx) { return c->TimeToLive(ctx, *lease).ok(); }},
      {"revoke", "lease", [&](const Context& ctx) { return c->Revoke(ctx, *lease).ok(); }},
  };
  for (const auto& call : cases) {
    SCOPED_TRACE(call.name);
    const auto before = Errors(*registry);
    // The frozen server never answers, so the 300 ms deadline is what ends each call.
    EXPECT_FALSE(call.call(Context().WithTimeout(300ms)));
    EXPECT_EQ(Errors(*registry), Plus(before, call.op));
  }
  etcd_->Resume();

  const auto before = Errors(*registry);
  // After the thaw the same client works again without a new connect, and the success leaves the
  // counters alone. Whether the key still exists isn't checked.
  auto got = c->Get(ctx_, "/frozen/k");
  ASSERT_TRUE(got.ok()) << got.error().Error();
  EXPECT_EQ(Errors(*registry), before);
}

TEST_F(PrivateEtcdTest, BrokenStreamsCountAsWatchAndLeaseFailures) {
  auto registry = std::make_shared<metrics::Registry>();
  auto c = MustConnect(Counted(Opts({etcd_->endpoint()}), registry));
  ASSERT_NE(c, nullptr);
  EventLog log;
  auto watch = c->WatchPrefix("/streams/", log.Sink());
  ASSERT_TRUE(watch.ok());
  auto lease = c->Grant(ctx_, 6s);
  ASSERT_TRUE(lease.ok());
  LostCounter lost;
  auto keeper = c->KeepAlive(*lease, lost.Callback());
  ASSERT_TRUE(keeper.ok());
  // Time for both streams to open; opening them must not count as a failure.
  std::this_thread::sleep_for(300ms);
  for (const auto& [op, n] : Errors(*registry)) EXPECT_EQ(n, 0) << op;

  ASSERT_TRUE(etcd_->Restart());
  // At least one and not exactly one, because each failed attempt to reconnect may count too.
  EXPECT_TRUE(WaitFor([&] { return Errors(*registry)["watch"] >= 1; }, 10s));
  EXPECT_TRUE(WaitFor([&] { return Errors(*registry)["lease"] >= 1; }, 10s));
  // Both streams came back: a change is delivered again.
  ASSERT_TRUE(c->Put(ctx_, "/streams/1", "v").ok());
  EXPECT_TRUE(WaitFor([&] { return log.Has("/streams/1"); }, 10s));
  // Stopping ends the streams without counting.
  const auto settled = Errors(*registry);
  (*watch)->Stop();
  (*keeper)->Stop();
  // Read after both Stops, so a stream that counted its own shutdown as a failure would show here.
  EXPECT_EQ(Errors(*registry), settled);
  // The restart is charged to the two streams only. The put made after it succeeded and left its
  // own series at 0.
  EXPECT_EQ(settled.at("get") + settled.at("put") + settled.at("delete") + settled.at("connect"),
            0);
}

TEST_F(PrivateEtcdTest, KeepAliveWaitsOutAnAbsentServerWithinTheTtl) {
  auto c = MustConnect(Opts({etcd_->endpoint()}));
  ASSERT_NE(c, nullptr);
  enum class Away { kStopped, kFrozen };
  struct Case {
    const char* name;
    std::chrono::seconds ttl;
    Away away;
    std::chrono::milliseconds down;
    // Deletes the server's data while it is stopped, so the lease no longer exists when the server
    // returns.
    bool wipe;
    bool lost;
  };
  // Run in this order: the last one leaves an empty server.
  const Case cases[] = {
      {"stopped for less than the ttl", 10s, Away::kStopped, 2000ms, false, false},
      {"stopped for longer than the ttl", 3s, Away::kStopped, 5000ms, false, true},
      {"frozen for longer than the ttl", 3s, Away::kFrozen, 5000ms, false, true},
      {"data lost while stopped", 10s, Away::kStopped, 500ms, true, true},
  };
  // The cases share the fixture's 60 s context, and their fixed sleeps alone add up to about 30 s.
  // Longer times or further cases have to fit in what is left.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string key = std::string("/kept/") + tc.name;
    auto lease = c->Grant(ctx_, tc.ttl);
    ASSERT_TRUE(lease.ok()) << lease.error().Error();
    ASSERT_TRUE(c->Put(ctx_, key, "v", *lease).ok());
    LostCounter lost;
    auto keeper = c->KeepAlive(*lease, lost.Callback());
    ASSERT_TRUE(keeper.ok());
    // Lets the keep-alive get going before the server goes away.
    std::this_thread::sleep_for(300ms);

    if (tc.away == Away::kFrozen) {
      etcd_->Pause();
    } else {
      ASSERT_TRUE(etcd_->Stop());
      if (tc.wipe) etcd_->WipeData();
    }
    std::this_thread::sleep_for(tc.down);
    // Past the ttl without a renewal the lease counts as lost at once, even
    // before etcd can say so; within it nothing is reported.
    EXPECT_EQ(lost.count.load(), tc.lost && !tc.wipe ? 1 : 0);
    if (tc.away == Away::kFrozen) {
      etcd_->Resume();
    } else {
      ASSERT_TRUE(etcd_->StartAgain());
    }

    if (tc.lost) {
      EXPECT_TRUE(WaitFor([&] { return lost.count.load() > 0; }, 10s));
      std::this_thread::sleep_for(1s);
      // Still one after the server is back: its answer about the lease must not lead to a second
      // report.
      EXPECT_EQ(lost.count.load(), 1);
    } else {
      // etcd restarts a lease's clock when it starts again; the lease
      // outlives that only if renewals resumed.
      std::this_thread::sleep_for(tc.ttl + 3s);
      auto kv = c->Get(ctx_, key);
      ASSERT_TRUE(kv.ok()) << kv.error().Error();
      EXPECT_TRUE(kv->has_value());
      auto ttl = c->TimeToLive(ctx_, *lease);
      ASSERT_TRUE(ttl.ok());
      // The key alone doesn't show how the lease stands, so the remaining time is checked too; an
      // unknown lease would give -1.
      EXPECT_GT(ttl->ttl, 0);
      EXPECT_EQ(lost.count.load(), 0);
    }
    (*keeper)->Stop();
  }
}

// With sample revisions: three puts at 5, 6 and 7, then a compaction at 7. A watch from 5 asks for
// history that is gone. With a callback the watch reports 7 and ends; without one it goes on from
// 7, delivering keys "3" and "4" but not "1" and "2".
TEST_F(PrivateEtcdTest, WatchFromACompactedRevisionReportsItOrSkipsAhead) {
  auto c = MustConnect(Opts({etcd_->endpoint()}));
  ASSERT_NE(c, nullptr);
  struct Case {
    const char* name;
    // Whether a callback is passed to the watch, which is what selects between the two behaviours.
    bool report;
  };
  const Case cases[] = {{"reported", true}, {"skipped", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string prefix = std::string("/compacted/") + tc.name + "/";
    auto first = c->Put(ctx_, prefix + "1", "v");
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(c->Put(ctx_, prefix + "2", "v").ok());
    auto third = c->Put(ctx_, prefix + "3", "v");
    ASSERT_TRUE(third.ok());
    ASSERT_EQ(etcd_->Etcdctl("compact " + std::to_string(*third)), 0);

    EventLog log;
    std::atomic<int> reports{0};
    std::atomic<int64_t> reported{0};
    // Stays empty in the "skipped" case; an empty function tells the watch to skip ahead.
    std::function<void(int64_t)> on_compacted;
    if (tc.report) {
      on_compacted = [&](int64_t rev) {
        // Stored before the counter goes up: the test waits for the counter and then reads the
        // revision, so the other order could let it read the initial 0.
        reported = rev;
        reports++;
      };
    }
    auto watch = c->WatchPrefix(prefix, *first, log.Sink(), on_compacted);
    ASSERT_TRUE(watch.ok()) << watch.error().Error();
    ASSERT_TRUE(c->Put(ctx_, prefix + "4", "v").ok());
    if (tc.report) {
      ASSERT_TRUE(WaitFor([&] { return reports.load() > 0; }, 5s));
      // The callback receives the compaction revision, from which a caller can start again, and
      // not the revision the watch asked for.
      EXPECT_EQ(reported.load(), *third);
      // The watch has ended: nothing after it is delivered.
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(log.Events().empty());
      EXPECT_EQ(reports.load(), 1);
    } else {
      // Goes on from the oldest revision kept.
      ASSERT_TRUE(WaitFor([&] { return log.Has(prefix + "4"); }, 5s));
      auto got = log.Events();
      // The put at the compaction revision itself is still delivered; only those below it are
      // lost.
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].kv.key, prefix + "3");
      EXPECT_EQ(got[1].kv.key, prefix + "4");
    }
  }
}

}  // namespace
}  // namespace service::etcd
