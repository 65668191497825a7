#pragma once

// Shared set-up of the cache and flow tests: the platform simulator in the
// test etcd, a platform client reading it, the test Redis server, a key
// prefix (used as the project) no other run uses, and a clock tests move.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "apiclient/data_client.h"
#include "apiclient/testing_fixture.h"
#include "internal/cache/expiring_map.h"
#include "service/redis/client.h"
#include "service/registry/uuid.h"

namespace internal::cache::testing {

// A steady clock that only moves when told.
class FakeClock {
 public:
  Clock::time_point Now() const { return Clock::time_point(Clock::duration(ticks_.load())); }
  void Advance(Clock::duration d) { ticks_ += d.count(); }
  NowFunc Func() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<Clock::rep> ticks_{Clock::duration(std::chrono::hours(1000)).count()};
};

class PlatformCacheTest : public apiclient::testing::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    std::string addr = testsupport::Env("DRIVER_TEST_REDIS");
    ASSERT_FALSE(addr.empty());
    service::config::RedisConfig rc;
    rc.Type = "single";
    rc.Addrs = {addr};
    auto made = service::redis::NewClient(rc);
    ASSERT_TRUE(made.ok()) << made.error().Error();
    redis_ = made->first;
    redis_cleanup_ = made->second;
    project_ = "cache-test-" + service::registry::NewRandomUUID().substr(0, 8);
  }

  void TearDown() override {
    if (redis_cleanup_) redis_cleanup_();
    PlatformTest::TearDown();
  }

  // Starts the simulator with `fixture` and a client of it.
  void StartPlatform(nlohmann::json fixture) {
    sim_ = StartSim({}, apiclient::testing::AllSiblings(), std::move(fixture));
    ASSERT_NE(sim_, nullptr);
    client_ = MakeClient();
    ASSERT_NE(client_, nullptr);
    data_ = std::make_shared<apiclient::DataAquisitionClient>(client_);
  }

  std::string HGet(const std::string& key, const std::string& field) {
    auto v = redis_->HGet(service::Context::Background(), key, field);
    EXPECT_TRUE(v.ok()) << v.error().Error();
    return v.ok() && v->has_value() ? **v : std::string("<absent>");
  }

  void HSet(const std::string& key, const std::string& field, const std::string& value) {
    auto n = redis_->HSet(service::Context::Background(), key, {{field, value}});
    ASSERT_TRUE(n.ok()) << n.error().Error();
  }

  size_t CallsTo(const std::string& method) const { return sim_->CallsTo(method).size(); }

  FakeClock clock_;
  std::shared_ptr<service::redis::Client> redis_;
  std::function<void()> redis_cleanup_;
  std::string project_;
  platformsim::PlatformSim* sim_ = nullptr;
  std::shared_ptr<apiclient::Client> client_;
  std::shared_ptr<apiclient::DataAquisitionClient> data_;
};

}  // namespace internal::cache::testing
