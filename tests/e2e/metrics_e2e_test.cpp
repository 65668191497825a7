// Starts the real `driver` binary with its metrics listener and a real
// Prometheus scraping it, then reads the figures back through Prometheus's
// query API.

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/auth/auther.h"
#include "service/etcd/client.h"
#include "tests/support/http_client.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/test_env.h"
#include "tests/support/tokens.h"
#include "tools/driver-sim/sim.h"
#include "tools/platform-sim/platform_sim.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Env;
using testsupport::FreePort;
using testsupport::HttpDo;
using testsupport::LoggedPort;

// Tries each colon-separated entry of PATH in order and returns the first candidate that access()
// reports as executable, or nullopt when there is none. When Env gives an empty PATH, /usr/bin and
// /bin are searched instead.
std::optional<std::string> FindBinary(const std::string& name) {
  const std::string path = Env("PATH").empty() ? "/usr/bin:/bin" : Env("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate = path.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    // Stepping past the separator also ends the loop. For "/usr/bin:/bin" (13 characters) start
    // goes 0, 9, 14; on the last entry end is the string's size, so start becomes one more than
    // the size and `start <= path.size()` fails.
    start = end + 1;
  }
  return std::nullopt;
}

// Percent-encodes everything but letters, digits and - _ . ~ so that the braces, quotes and equals
// signs of a PromQL selector survive in a query string: `{` becomes %7B. The loop variable is
// unsigned because isalnum is undefined for negative values, and because a sign-extended byte
// would print as more than two hex digits.
std::string UrlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Exactly a percent sign, two hex digits and the terminating NUL.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The single value of an instant query, once Prometheus has one equal to
// `want` (or the last one seen after `timeout`; "" when none).
std::string WaitQuery(int prom_port, const std::string& query, const std::string& want,
                      std::chrono::seconds timeout) {
  std::string last;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = HttpDo("127.0.0.1", prom_port, "GET", "/api/v1/query?query=" + UrlEncode(query));
    // With exceptions off, a body that isn't JSON gives a discarded value, which fails is_object()
    // below. An empty reply while Prometheus is still starting is thus just another round of the
    // loop.
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    // The order matters: indexing by key is only valid once is_object() has held. Exactly one
    // series must match, so a selector that fits two series leaves `last` untouched, just like one
    // that fits none.
    if (r.status == 200 && body.is_object() && body["status"] == "success" &&
        body["data"]["result"].size() == 1) {
      // A sample is a pair of timestamp and value, with the value sent as a string. That is why
      // `want` is text such as "3" and is compared without parsing.
      last = body["data"]["result"][0]["value"][1].get<std::string>();
      if (last == want) return last;
    }
    std::this_thread::sleep_for(250ms);
  }
  return last;
}

// The configuration below asks for port 0, so the port really bound is known only from what the
// process logs.
int ApiPort(const testsupport::Process& proc) { return LoggedPort(proc, "http"); }

// Goes both into the driver's JWTAuth configuration and into the tokens made here; the two must
// agree for the authorised requests to be accepted.
constexpr char kSigningKey[] = "e2e-metrics-key";

// A project token signed with the configuration's key.
std::string ProjectToken(const std::string& project, const std::string& user) {
  return testsupport::ProjectToken(kSigningKey, project, user);
}

// All the traffic to be counted is produced before Prometheus starts, and the queries at the end
// expect exact totals. A further request to the API port, schema fetch or command anywhere in this
// test therefore changes the numbers expected there.
TEST(MetricsEndToEnd, PrometheusScrapesTheServiceListener) {
  const auto prometheus = FindBinary("prometheus");
  const auto promtool = FindBinary("promtool");
  if (!prometheus || !promtool) {
    GTEST_SKIP() << "prometheus and promtool are not installed (Debian package prometheus)";
  }
  testsupport::TempDir dir;
  // This port is chosen up front, unlike the API and gRPC ports, because the driver's
  // configuration, the probes and the Prometheus target all have to name it.
  const int metrics_port = FreePort();
  const int prom_port = FreePort();
  ASSERT_NE(metrics_port, 0);
  ASSERT_NE(prom_port, 0);

  std::random_device rd;
  // One random name serves as the driver's ServerName and as the e2e-run metadata, given alike to
  // the simulated platform and to the driver's API section. It ties the two together in an etcd
  // that other runs may share.
  const std::string name = "e2e-metrics-" + std::to_string(rd() % 1000000000);
  // The platform of this run only: a table the driver's group serves, with
  // a command and two records.
  service::etcd::Options eo;
  eo.endpoints = {Env("DRIVER_TEST_ETCD")};
  eo.dial_timeout = 5s;
  auto etcd = service::etcd::Client::Connect(eo);
  ASSERT_TRUE(etcd.ok()) << etcd.error().Error();
  platformsim::Options so;
  so.etcd = *etcd;
  so.services = {"core", "flow", "flow-engine"};
  so.metadata = {{"e2e-run", name}};
  auto platform = platformsim::PlatformSim::Start(so, nlohmann::json::parse(R"({
    "accessKeys": [{"ak": "ak1", "sk": "sk1"}],
    "users": [{"id": "u1", "name": "Ann"}],
    "tables": [{"id": "t1", "name": "valve", "properties": {},
                "device": {"driver": "modbus", "groupId": "g-metrics", "tags": [],
                           "commands": [{"name": "open"}]}}],
    "records": {"t1": [{"id": "r1", "name": "valve 1"}]},
    "flows": []})"));
  ASSERT_TRUE(platform.ok()) << platform.error().Error();
  auto conf = dir.Write("config.yaml",
                        "App:\n"
                        "  ServerName: " +
                            name +
                            "\n"
                            "  Log:\n    Level: 4\n    Output: stdout\n"
                            "  Etcd:\n    Endpoints: " +
                            Env("DRIVER_TEST_ETCD") +
                            "\n"
                            "    DialTimeout: 2\n"
                            "  JWTAuth:\n    SigningKey: " +
                            std::string(kSigningKey) +
                            "\n"
                            "  API:\n    Type: project\n    ProjectId: p1\n    AK: ak1\n"
                            "    SK: sk1\n    Timeout: 5\n    Metadata:\n      e2e-run: " +
                            name +
                            "\n"
                            "  Redis:\n    Addrs: " +
                            Env("DRIVER_TEST_REDIS") +
                            "\n"
                            "  DB:\n    DBType: sqlite3\n    Sqlite3:\n      Path: " +
                            dir.Path() +
                            "/driver.db\n"
                            "  Server:\n"
                            "    HTTP:\n      Host: 127.0.0.1\n      Port: 0\n"
                            "    GRPC:\n      Host: 127.0.0.1\n      Port: 0\n"
                            "Service:\n  MetricsAddress: 127.0.0.1:" +
                            std::to_string(metrics_port) + "\n");
  testsupport::Process driver({DRIVER_BINARY, "-c", conf});
  ASSERT_TRUE(driver.Started());
  const int api_port = ApiPort(driver);
  ASSERT_NE(api_port, 0) << driver.Output();

  // The probes: alive at once, ready once the servers and the stores answer.
  auto health = HttpDo("127.0.0.1", metrics_port, "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  testsupport::HttpResult ready;
  // Up to 100 tries with 100 ms between them, so roughly ten seconds. The last reply is kept, and
  // the checks after the loop show its body if readiness never came.
  for (int i = 0; i < 100; ++i) {
    ready = HttpDo("127.0.0.1", metrics_port, "GET", "/readyz");
    if (ready.status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(ready.status, 200) << ready.body;
  EXPECT_EQ(ready.body, R"({"status":"ready"})");
  // The API port serves none of it.
  EXPECT_EQ(HttpDo("127.0.0.1", api_port, "GET", "/metrics").status, 404);

  // Requests of a known route (refused for want of a token) and an unknown one,
  // which makes two unmatched with the /metrics call above.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(HttpDo("127.0.0.1", api_port, "GET", "/driver/driver/list").status, 401);
  }
  EXPECT_EQ(HttpDo("127.0.0.1", api_port, "GET", "/driver/no/such/route").status, 404);

  // A driver instance, then a simulated driver of it connects over gRPC,
  // answers one schema request and two commands.
  const std::vector<std::pair<std::string, std::string>> auth = {
      {"Authorization", "Bearer " + ProjectToken("p1", "u1")}, {"x-request-project", "p1"}};
  // The instance has to exist before the simulated driver is set up, since the InsertedID in this
  // reply becomes the driver's service_id. Its group, g-metrics, is the one that table t1 names in
  // the platform data.
  auto created = HttpDo("127.0.0.1", api_port, "POST", "/driver/driverInstance", auth,
                        R"({"name":"modbus-metrics","groupId":"g-metrics","driverType":"modbus",
                            "runMode":"one","distributed":"average"})");
  ASSERT_EQ(created.status, 200) << created.body << driver.Output();
  const int grpc_port = LoggedPort(driver, "grpc");
  ASSERT_NE(grpc_port, 0) << driver.Output();
  tools::driversim::Identity ident;
  ident.project = "p1";
  ident.driver_id = "modbus";
  ident.driver_name = "Modbus TCP";
  ident.service_id = nlohmann::json::parse(created.body, nullptr, false).value("InsertedID", "");
  tools::driversim::SimDriver sim(
      tools::driversim::MakeChannel("127.0.0.1:" + std::to_string(grpc_port)), ident);
  tools::driversim::Behaviour schema;
  // The result is itself JSON text, hence the quotes inside the raw string: the schema is a JSON
  // string holding a function's source.
  schema.result = R"("function schema() { return {}; }")";
  sim.SetBehaviour(tools::driversim::Kind::kSchema, schema);
  sim.SetBehaviour(tools::driversim::Kind::kRun, {tools::driversim::Mode::kEcho});
  // `sim` stays in scope to the end of the test, which the later query for one driver_sessions
  // relies on.
  sim.OpenAll();
  // Connected once the service's own exposition counts the session (the
  // API routes are left to the request counts asserted below).
  const std::string session_sample = R"(driver_sessions{project="p1",driver_type="modbus"} 1)";
  bool connected = false;
  // Polls the metrics listener and not the API port, for about five seconds at most (100 rounds of
  // 50 ms).
  for (int i = 0; i < 100 && !connected; ++i) {
    connected = HttpDo("127.0.0.1", metrics_port, "GET", "/metrics").body.find(session_sample) !=
                std::string::npos;
    if (!connected) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(connected) << driver.Output();
  auto fetched = HttpDo("127.0.0.1", api_port, "GET", "/driver/driver/modbus/schema", auth);
  EXPECT_EQ(fetched.status, 200) << fetched.body;
  // This single request is the "1" expected below from the schema exchange counter and from its
  // duration count.
  EXPECT_EQ(sim.ReceivedOn(tools::driversim::Kind::kSchema).size(), 1u);
  // The push on connect routes the table to this driver.
  ASSERT_TRUE(sim.WaitReceived(tools::driversim::Kind::kStart, 1, 10s)) << driver.Output();
  // Each command reaches the driver as one run request, so two rounds account for the "2" in the
  // command figures as well as in the run exchanges.
  for (int i = 0; i < 2; ++i) {
    auto ran = HttpDo("127.0.0.1", api_port, "POST", "/driver/driver/command", auth,
                      R"({"table":"t1","tableData":"r1","name":"open","params":{"a":1}})");
    EXPECT_EQ(ran.status, 200) << ran.body << driver.Output();
  }
  EXPECT_EQ(sim.ReceivedOn(tools::driversim::Kind::kRun).size(), 2u);

  // promtool accepts the exposition as it is served.
  auto scraped = HttpDo("127.0.0.1", metrics_port, "GET", "/metrics");
  ASSERT_EQ(scraped.status, 200);
  EXPECT_EQ(scraped.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string exposition = dir.Write("metrics.txt", scraped.body);
  // promtool reads the metrics from standard input, so a shell is needed for the redirection from
  // the saved file.
  testsupport::Process check({"/bin/sh", "-c", *promtool + " check metrics < " + exposition});
  EXPECT_EQ(check.Wait(30s), 0) << check.Output();

  // The one-second interval keeps scrapes well inside the 30-second waits below; Prometheus's
  // default of one minute would outlast them.
  auto prom_conf = dir.Write("prometheus.yml",
                             "global:\n  scrape_interval: 1s\n"
                             "scrape_configs:\n  - job_name: driver\n"
                             "    static_configs:\n      - targets: ['127.0.0.1:" +
                                 std::to_string(metrics_port) + "']\n");
  std::filesystem::create_directories(dir.Path() + "/tsdb");
  testsupport::Process prom({*prometheus, "--config.file=" + prom_conf,
                             "--storage.tsdb.path=" + dir.Path() + "/tsdb",
                             "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)});
  ASSERT_TRUE(prom.Started());

  // Prometheus itself writes `up` for each scrape, 1 when it succeeded. Waiting for it first, with
  // the longest timeout, absorbs the start-up time and separates a failed scrape from a wrong
  // figure.
  EXPECT_EQ(WaitQuery(prom_port, R"(up{job="driver"})", "1", 60s), "1") << prom.Output();
  // The three calls without a token, counted under their route with the 401 folded into the class
  // 4xx.
  EXPECT_EQ(
      WaitQuery(
          prom_port,
          R"(driver_http_requests_total{route="/driver/driver/list",method="GET",code="4xx"})", "3",
          30s),
      "3");
  EXPECT_EQ(
      WaitQuery(prom_port, R"(driver_http_requests_total{route="unmatched",code="4xx"})", "2", 30s),
      "2");
  EXPECT_EQ(WaitQuery(prom_port,
                      R"(driver_http_request_duration_seconds_count{route="/driver/driver/list"})",
                      "3", 30s),
            "3");
  // The session and its exchange, as Prometheus recorded them.
  EXPECT_EQ(WaitQuery(prom_port, R"(driver_sessions{project="p1",driver_type="modbus"})", "1", 30s),
            "1");
  EXPECT_EQ(
      WaitQuery(prom_port, R"(driver_exchange_duration_seconds_count{kind="schema"})", "1", 30s),
      "1");
  EXPECT_EQ(WaitQuery(prom_port, R"(driver_exchanges_total{kind="schema",outcome="ok"})", "1", 30s),
            "1");
  EXPECT_EQ(WaitQuery(prom_port, R"(driver_stream_opens_total{kind="schema"})", "1", 30s), "1");
  // The commands, counted once each with their latency.
  EXPECT_EQ(WaitQuery(prom_port,
                      R"(driver_commands_total{kind="command",outcome="ok",trigger_type="user"})",
                      "2", 30s),
            "2");
  EXPECT_EQ(
      WaitQuery(prom_port, R"(driver_command_duration_seconds_count{kind="command"})", "2", 30s),
      "2");
  EXPECT_EQ(WaitQuery(prom_port, R"(driver_exchanges_total{kind="run",outcome="ok"})", "2", 30s),
            "2");
  // Process figures arrive under their conventional names.
  EXPECT_NE(WaitQuery(prom_port, "process_resident_memory_bytes > 0", "", 10s), "");

  // The simulated driver is still connected and Prometheus still scraping at this point, so the
  // exit code 0 within 30 seconds covers a shutdown with open streams. The platform is stopped
  // only after the driver has exited.
  driver.Signal(SIGTERM);
  EXPECT_EQ(driver.Wait(30s), 0) << driver.Output();
  (*platform)->Stop();
}

}  // namespace
