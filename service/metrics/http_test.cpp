/*
 * Runs real servers on loopback and checks the metrics through the text that a scrape would
 * return. The tests send requests over HTTP, then look for whole lines in the exposition, so
 * routing, labels, counting and formatting are covered together. A small helper starts the server
 * and stops it when the test's scope ends; only the status class test works without one.
 */
#include "service/metrics/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "service/server/http_server.h"
#include "tests/support/http_client.h"

namespace service::metrics {
namespace {

using testsupport::HttpDo;

// A server on a loopback port with `engine` behind it.
struct Served {
  // The options are taken by value so that the host can be forced to loopback whatever the caller
  // passed.
  Served(std::shared_ptr<server::HttpEngine> engine, server::HttpServerOptions opts = {}) {
    opts.host = "127.0.0.1";
    server =
        std::make_unique<server::HttpServer>(opts, engine, std::make_shared<WorkerPool>(2, 16));
    // A fatal ASSERT can't be used here, because it returns a void expression and a constructor
    // doesn't allow that.
    EXPECT_TRUE(server->Start().ok());
  }
  ~Served() { server->Stop(std::chrono::milliseconds(100)); }
  int Port() const { return server->Port(); }
  std::unique_ptr<server::HttpServer> server;
};

// Matches a complete line, so a sample ending in 1 is not found inside one ending in 12. The
// newline required in front means the very first line of the text never matches; that line is a
// HELP comment, not a sample.
bool Has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(HttpMetrics, CountsRequestsByRouteTemplateMethodAndClass) {
  auto registry = std::make_shared<Registry>();
  HttpMetrics metrics(*registry);
  auto engine = std::make_shared<server::HttpEngine>();
  engine->Use(metrics.Middleware());
  engine->Add("GET", "/items/:id", [](server::HttpContext& c) {
    const int status = c.Param("id") == "missing" ? 404 : c.Param("id") == "bad" ? 500 : 200;
    c.Data(status, "text/plain", "x");
  });
  engine->Add("POST", "/items", [](server::HttpContext& c) { c.Data(201, "text/plain", ""); });
  server::HttpServerOptions opts;
  // Sixteen bytes let the two-byte {} body through and make the 100-byte body below a refusal with
  // 413.
  opts.max_body_bytes = 16;
  opts.on_refusal = metrics.RefusalCounter();
  Served s(engine, opts);

  struct Call {
    const char* method;
    const char* target;
    std::string body;
    int want;
  };
  for (const Call& c : std::vector<Call>{{"GET", "/items/1", "", 200},
                                         {"GET", "/items/2", "", 200},
                                         {"GET", "/items/missing", "", 404},
                                         {"GET", "/items/bad", "", 500},
                                         {"POST", "/items", "{}", 201},
                                         {"GET", "/nowhere", "", 404},
                                         {"POST", "/items", std::string(100, 'x'), 413}}) {
    SCOPED_TRACE(c.target);
    auto res = HttpDo("127.0.0.1", s.Port(), c.method, c.target, {}, c.body);
    ASSERT_EQ(res.error, "");
    EXPECT_EQ(res.status, c.want);
  }
  const std::string text = registry->Expose();
  // The four GETs under /items/:id split into two 2xx, one 4xx and one 5xx, while the duration
  // family has no code label and so counts all 4 together.
  for (
      const char* line : {
          R"(driver_http_requests_total{route="/items/:id",method="GET",code="2xx"} 2)",
          R"(driver_http_requests_total{route="/items/:id",method="GET",code="4xx"} 1)",
          R"(driver_http_requests_total{route="/items/:id",method="GET",code="5xx"} 1)",
          R"(driver_http_requests_total{route="/items",method="POST",code="2xx"} 1)",
          R"(driver_http_requests_total{route="unmatched",method="GET",code="4xx"} 1)",
          R"(driver_http_request_duration_seconds_count{route="/items/:id",method="GET"} 4)",
          R"(driver_http_request_duration_seconds_bucket{route="/items/:id",method="GET",le="+Inf"} 4)",
          R"(driver_http_refusals_total{code="413"} 1)",
      }) {
    EXPECT_TRUE(Has(text, line)) << line << "\nin:\n" << text;
  }
  // The refused request never reached a route.
  EXPECT_EQ(text.find(R"(route="/items",method="POST",code="4xx")"), std::string::npos);
}

TEST(HttpMetrics, StatusClasses) {
  // The values 99 and 600 sit just outside the accepted range of 100 to 599.
  for (const auto& [status, want] : std::vector<std::pair<int, std::string>>{{100, "1xx"},
                                                                             {204, "2xx"},
                                                                             {302, "3xx"},
                                                                             {499, "4xx"},
                                                                             {503, "5xx"},
                                                                             {99, "other"},
                                                                             {600, "other"}}) {
    EXPECT_EQ(StatusClass(status), want) << status;
  }
}

TEST(ProbeEngine, ServesMetricsHealthAndReadiness) {
  auto registry = std::make_shared<Registry>();
  registry->Counter("driver_probe_total", "Probe.")->Get().Inc(7);
  // Atomic because the check reads it on a server thread while the test writes it. Declared before
  // the server, so it is destroyed after it.
  std::atomic<bool> db_up{true};
  Served s(ProbeEngine(registry, [&db_up] {
    return db_up ? std::vector<std::string>{} : std::vector<std::string>{"database"};
  }));

  auto metrics = HttpDo("127.0.0.1", s.Port(), "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The probe engine does not count its own requests, so a second exposition gives the same text.
  EXPECT_EQ(metrics.body, registry->Expose());
  EXPECT_TRUE(Has(metrics.body, "driver_probe_total 7"));

  auto health = HttpDo("127.0.0.1", s.Port(), "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");

  auto ready = HttpDo("127.0.0.1", s.Port(), "GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, R"({"status":"ready"})");
  db_up = false;
  ready = HttpDo("127.0.0.1", s.Port(), "GET", "/readyz");
  EXPECT_EQ(ready.status, 503);
  // nlohmann::json keeps object keys sorted, so failing comes before status although it was set
  // later.
  EXPECT_EQ(ready.body, R"({"failing":["database"],"status":"not ready"})");

  EXPECT_EQ(HttpDo("127.0.0.1", s.Port(), "GET", "/other").status, 404);
}

}  // namespace
}  // namespace service::metrics
