/*
 * Takes one real listener through a process life over HTTP, with a SQLite file and a test-owned
 * Redis as its stores. Each step changes one condition and then checks the exact "failing" list,
 * while liveness must keep answering 200.
 */
#include "internal/app/probes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/database/init_db.h"
#include "service/metrics/metrics.h"
#include "service/redis/client.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"

namespace internal::app {
namespace {

using nlohmann::json;
using testsupport::HttpDo;

// Gives null when the body is not an object or has no "failing" member. Parsing without exceptions
// turns a malformed body into a failed comparison.
json Failing(const testsupport::HttpResult& r) {
  auto body = json::parse(r.body, nullptr, false);
  return body.is_object() && body.contains("failing") ? body["failing"] : json();
}

// Readiness over the life of a process: starting, serving, a store that stops
// answering, and stopping; liveness answers throughout.
TEST(Probes, ReadinessFollowsServersStoresAndStopping) {
  testsupport::OwnRedis redis;
  ASSERT_TRUE(redis.Started());
  testsupport::TempDir dir;

  // The etcd client stays null, so readiness skips that check.
  auto inj = std::make_shared<Injector>();
  service::config::DBConfig db;
  db.DBType = "sqlite3";
  db.Sqlite3.Path = dir.Path() + "/probes.db";
  auto opened = service::database::InitDB(db);
  ASSERT_TRUE(opened.ok()) << opened.error().Error();
  inj->DB = opened->first;
  service::config::RedisConfig rc;
  rc.Type = "single";
  rc.Addrs = {redis.Address()};
  auto client = service::redis::NewClient(rc);
  ASSERT_TRUE(client.ok()) << client.error().Error();
  inj->Redis = client->first;

  auto registry = std::make_shared<service::metrics::Registry>();
  registry->Counter("driver_probe_test_total", "A figure to find in the exposition.")->Get().Inc(3);
  // Port 0 lets the system pick a free port, read back through Port() below.
  auto started = Probes::Start("127.0.0.1:0", registry, inj);
  ASSERT_TRUE(started.ok()) << started.error().Error();
  auto probes = *started;
  const int port = probes->Port();
  auto ready = [&] { return HttpDo("127.0.0.1", port, "GET", "/readyz"); };
  auto live = [&] { return HttpDo("127.0.0.1", port, "GET", "/healthz"); };

  auto r = ready();
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(Failing(r), json::array({"servers"})) << r.body;
  EXPECT_EQ(live().status, 200);

  probes->SetServing();
  r = ready();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body, nullptr, false).value("status", ""), "ready") << r.body;

  {
    // Redis is paused for this scope only; the check after it expects readiness to return by
    // itself.
    testsupport::PausedRedis paused(redis);
    r = ready();
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(Failing(r), json::array({"redis"})) << r.body;
    EXPECT_EQ(live().status, 200);
  }
  EXPECT_EQ(ready().status, 200);

  auto m = HttpDo("127.0.0.1", port, "GET", "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_NE(m.body.find("driver_probe_test_total 3"), std::string::npos) << m.body;

  // Only the flag changes here: the listener stays up and can still answer 503.
  probes->SetStopping();
  r = ready();
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(Failing(r), json::array({"stopping"})) << r.body;
  EXPECT_EQ(live().status, 200);

  // The listener goes before the stores that its readiness check calls.
  probes->Stop();
  client->second();
  opened->second();
}

}  // namespace
}  // namespace internal::app
