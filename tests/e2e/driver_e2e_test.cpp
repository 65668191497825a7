// Starts the real `driver` binary against the test servers and talks to it
// only through etcd, HTTP and gRPC.

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/auth/auther.h"
#include "service/etcd/client.h"
#include "tests/support/health.grpc.pb.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/test_env.h"
#include "tests/support/tokens.h"
#include "tools/driver-sim/sim.h"
#include "tools/platform-sim/operation_sim.h"
#include "tools/platform-sim/platform_sim.h"
#include "tools/platform-sim/test_keys.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Env;

// MakeConfig writes this key into the service's configuration and ProjectToken signs with it, so
// tokens made here verify in the started process. Both sides must keep reading this one constant;
// otherwise authenticated calls would come back refused.
constexpr char kSigningKey[] = "e2e-signing-key";

// Appends a random number below 1,000,000,000, for example "e2e-driver-48213377". The results
// serve as etcd service names, run markers and a project id on servers that parallel runs share,
// so a fixed name would let one run read another's records. Nothing checks for a clash; it is only
// very unlikely.
std::string UniqueName(const std::string& base) {
  std::random_device rd;
  return base + "-" + std::to_string(rd() % 1000000000);
}

// Values are pasted into the YAML text as they are, without quoting or escaping. A value that
// needs quotes has to bring them along, as the "no server name" case does with a quoted empty
// string.
struct ConfigParts {
  std::string server_name;
  std::string etcd;
  std::string redis;
  std::string db_type = "sqlite3";
  std::string sqlite_path;
  // Lands directly behind the App.Server block, so its lines need two spaces of indentation to
  // become children of App, and the text must end with a newline because PlatformAPI's block or
  // `top` follows without a separator.
  std::string extra;  // appended under App:
  std::string top;    // appended at the top level
};

// Both ports are 0, which lets the operating system choose free ones, so several services can run
// on one machine. The real ports are known only from the etcd record; that is why the tests go
// through WaitAddresses or parse the registration before they connect.
std::string MakeConfig(const ConfigParts& p) {
  return "App:\n"
         "  ServerName: " +
         p.server_name +
         "\n"
         "  Log:\n"
         "    Level: 4\n"
         "    Output: stdout\n"
         "  Etcd:\n"
         "    Endpoints: " +
         p.etcd +
         "\n"
         "    DialTimeout: 2\n"
         "  JWTAuth:\n"
         "    SigningKey: " +
         std::string(kSigningKey) +
         "\n"
         "  Redis:\n"
         "    Addrs: " +
         p.redis +
         "\n"
         "  DB:\n"
         "    DBType: " +
         p.db_type +
         "\n"
         "    Sqlite3:\n"
         "      Path: " +
         p.sqlite_path +
         "\n"
         "  Server:\n"
         "    Metadata:\n"
         "      env: e2e\n"
         "    HTTP:\n"
         "      Host: 127.0.0.1\n"
         "      Port: 0\n"
         "    GRPC:\n"
         "      Host: 127.0.0.1\n"
         "      Port: 0\n" +
         p.extra + p.top;
}

// Returns null after recording a failure. GoogleTest's ASSERT macros need a function returning
// void, so this one uses EXPECT and the caller must stop the test itself with ASSERT_TRUE(etcd)
// before dereferencing.
std::shared_ptr<service::etcd::Client> Etcd() {
  service::etcd::Options o;
  o.endpoints = {Env("DRIVER_TEST_ETCD")};
  o.dial_timeout = 5s;
  auto c = service::etcd::Client::Connect(o);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Error());
  return c.ok() ? *c : nullptr;
}

std::vector<service::etcd::KeyValue> Registered(service::etcd::Client& etcd,
                                                const std::string& name) {
  // The trailing slash keeps the prefix exact: without it, a look-up for "e2e-driver-12" would
  // also return the records of "e2e-driver-123". A failed read marks the test as failed and yields
  // an empty list, which WaitRegistered treats like "not registered yet" and tries again.
  auto r = etcd.GetPrefix(service::Context().WithTimeout(5s), "/microservices/" + name + "/");
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::vector<service::etcd::KeyValue>{};
}

// The records of `name` once there are `count` of them (or after 10 s).
std::vector<service::etcd::KeyValue> WaitRegistered(service::etcd::Client& etcd,
                                                    const std::string& name, size_t count) {
  std::vector<service::etcd::KeyValue> kvs;
  // `count` is only the condition for leaving early. The last read is returned whatever it held,
  // possibly fewer records after the 100 rounds or more than asked for, so callers compare the
  // size themselves.
  for (int i = 0; i < 100 && kvs.size() < count; ++i) {
    std::this_thread::sleep_for(100ms);
    kvs = Registered(etcd, name);
  }
  return kvs;
}

// A configuration on the test servers for a uniquely named service.
ConfigParts TestParts(const std::string& base, const std::string& sqlite_path) {
  ConfigParts parts;
  // The name is drawn anew on each call, so two starts within one test get separate etcd prefixes
  // even when they pass the same base and database path.
  parts.server_name = UniqueName(base);
  parts.etcd = Env("DRIVER_TEST_ETCD");
  parts.redis = Env("DRIVER_TEST_REDIS");
  parts.sqlite_path = sqlite_path;
  return parts;
}

// Splits "scheme://host:port" into host and port.
std::pair<std::string, int> HostPort(const std::string& url) {
  auto rest = url.substr(url.find("://") + 3);
  auto colon = rest.rfind(':');
  return {rest.substr(0, colon), std::stoi(rest.substr(colon + 1))};
}

// The HTTP host and port and the gRPC target of a service, once it has
// registered under `name`; nullopt when it never did.
struct Addresses {
  std::string host;
  int port = 0;
  std::string grpc;
};
std::optional<Addresses> WaitAddresses(service::etcd::Client& etcd, const std::string& name) {
  auto kvs = WaitRegistered(etcd, name, 1);
  // Exactly one record is required, so this helper suits services that register a single instance.
  // A configuration with additional App.Endpoints, like the one in the first test, has to use
  // WaitRegistered and tell the records apart itself.
  if (kvs.size() != 1) return std::nullopt;
  auto rec = nlohmann::json::parse(kvs[0].value);
  // The position carries the meaning: the HTTP endpoint comes first and the gRPC one second. The
  // first test checks that order through the URL schemes; if it changed, HTTP calls here would go
  // to the gRPC port.
  auto [host, port] = HostPort(rec["endpoints"][0]);
  auto [grpc_host, grpc_port] = HostPort(rec["endpoints"][1]);
  return Addresses{host, port, grpc_host + ":" + std::to_string(grpc_port)};
}

// A simulated Modbus driver of project p1.
tools::driversim::Identity SimIdentity(const std::string& service_id) {
  // The project is the p1 that P1Headers and PlatformAPI use, so a driver with this identity is
  // visible to those calls. `service_id` is the driver instance: tests pass the id returned by
  // creating one over HTTP, or a made-up id where no stored instance is needed.
  tools::driversim::Identity id;
  id.project = "p1";
  id.driver_id = "modbus";
  id.driver_name = "Modbus TCP";
  id.service_id = service_id;
  return id;
}

// GoogleTest builds a new fixture object for each test, so configuration files, databases and
// journals are not carried from one test to the next. Tests that need no platform simulator start
// the process themselves; the others go through StartService.
class DriverProcessTest : public ::testing::Test {
 protected:
  // Owns the process together with the addresses it registered, which are of use only while that
  // process runs. The unique_ptr makes it movable but not copyable, so a test keeps one Running
  // and borrows references from it.
  struct Running {
    std::unique_ptr<testsupport::Process> proc;
    Addresses addr;
  };
  // The service started with `parts` and the API block that finds the
  // platform simulator of `run`, once it has registered; nullopt (with the
  // failure recorded) when it did not start or register.
  std::optional<Running> StartService(service::etcd::Client& etcd, ConfigParts parts,
                                      const std::string& run);

  // Shared by the processes one test starts in turn. The restart tests depend on this: the second
  // process opens the driver.db, and where configured the attempt journal, that the killed one
  // left here.
  testsupport::TempDir dir_;
  std::string binary_ = DRIVER_BINARY;
};

// The operation logs the platform received, once there are at least `n` (or
// after thirty seconds: an entry whose delivery a kill cut short waits out
// its claim first).
std::vector<nlohmann::json> WaitLogs(const platformsim::PlatformSim& platform, size_t n) {
  // Reads once before sleeping, so a condition already met costs no delay; after that 600 rounds
  // of 50 ms make up the thirty seconds. The list may hold more than `n` entries, and callers
  // compare the exact size so that a duplicate delivery shows up as a failure.
  auto logs = platform.Logs();
  for (int i = 0; i < 600 && logs.size() < n; ++i) {
    std::this_thread::sleep_for(50ms);
    logs = platform.Logs();
  }
  return logs;
}

// The platform simulator of one test run: `services` registered with the
// metadata {"e2e-run": run}, which only a configuration with PlatformAPI(run)
// selects, so parallel runs never see each other's simulator.
service::Result<std::unique_ptr<platformsim::PlatformSim>> StartPlatform(
    std::shared_ptr<service::etcd::Client> etcd, const std::string& run,
    std::vector<std::string> services, const char* fixture) {
  platformsim::Options so;
  so.etcd = std::move(etcd);
  so.services = std::move(services);
  so.metadata = {{"e2e-run", run}};
  // The fixture is parsed in throwing mode, so a typo in a test's JSON ends that test with an
  // exception here instead of starting a simulator with no data.
  return platformsim::PlatformSim::Start(so, nlohmann::json::parse(fixture));
}

// The `App.API` block that finds the simulator of StartPlatform(run).
std::string PlatformAPI(const std::string& run) {
  // ProjectId, AK and SK have to agree with the fixtures given to StartPlatform, which list the
  // pair ak1 and sk1 under "accessKeys". The metadata value must be the same `run` the simulator
  // was started with, or the service would not select it.
  return "  API:\n    Type: project\n    ProjectId: p1\n    AK: ak1\n    SK: sk1\n"
         "    Timeout: 5\n    Metadata:\n      e2e-run: " +
         run + "\n";
}

std::optional<DriverProcessTest::Running> DriverProcessTest::StartService(
    service::etcd::Client& etcd, ConfigParts parts, const std::string& run) {
  // Appended rather than assigned, so settings the caller already put under App stay in place.
  // `parts` is a copy, so the caller's value does not grow by a second API block if it is used
  // again.
  parts.extra += PlatformAPI(run);
  auto conf = dir_.Write("config.yaml", MakeConfig(parts));
  auto proc = std::make_unique<testsupport::Process>(std::vector<std::string>{binary_, "-c", conf});
  if (!proc->Started()) {
    ADD_FAILURE() << "the service did not start";
    return std::nullopt;
  }
  auto addr = WaitAddresses(etcd, parts.server_name);
  if (!addr) {
    // The process output is added while `proc` still exists, since the return below destroys it.
    // It usually holds the reason for the missing registration, which the empty result alone
    // cannot tell.
    ADD_FAILURE() << "the service did not register: " << proc->Output();
    return std::nullopt;
  }
  return Running{std::move(proc), *addr};
}

// The headers of a call in project p1 with `token`.
std::vector<std::pair<std::string, std::string>> P1Headers(const std::string& token) {
  return {{"Authorization", "Bearer " + token}, {"x-request-project", "p1"}};
}

// A project token signed with the configuration's key.
std::string ProjectToken(const std::string& project, const std::string& user) {
  return testsupport::ProjectToken(kSigningKey, project, user);
}

// Follows one process through its whole life in a fixed order: registration, HTTP, gRPC, lease
// renewal, stop. The ports for the later steps are taken from the registration record, and the
// lease check alone sleeps 17 seconds, so this test is slow by design.
TEST_F(DriverProcessTest, StartsRegistersServesAndStopsOnSigterm) {
  auto etcd = Etcd();
  ASSERT_TRUE(etcd);
  // None of these folders exist in the new temporary directory, so finding them later shows that
  // the service created the whole path before opening its database.
  auto parts = TestParts("e2e-driver", dir_.Path() + "/not/yet/there/driver.db");
  // Two entries are configured but only the first leads to a record: the total expected below is
  // two, the service's own instance plus the one for 10.1.2.3. The entry with an empty host must
  // add nothing.
  parts.extra =
      "  Endpoints:\n"
      "    - Host: 10.1.2.3\n"
      "      Metadata:\n"
      "        zone: b\n"
      "    - Host: \"\"\n";
  auto conf = dir_.Write("config.yaml", MakeConfig(parts));
  testsupport::Process proc({binary_, "-c", conf});
  ASSERT_TRUE(proc.Started());

  // Registered: the first instance with both endpoints and the extra one.
  auto kvs = WaitRegistered(*etcd, parts.server_name, 2);
  ASSERT_EQ(kvs.size(), 2u) << proc.Output();
  nlohmann::json first, extra;
  // The keys end in instance ids, so the order of the list does not say which record is which.
  // They are told apart by "env", which comes from App.Server.Metadata and is absent from the
  // extra endpoint's own metadata.
  for (const auto& kv : kvs) {
    auto rec = nlohmann::json::parse(kv.value);
    EXPECT_EQ(kv.key, "/microservices/" + parts.server_name + "/" + rec["id"].get<std::string>());
    // In etcd a lease id of 0 means that the key has no lease. A nonzero one makes the record
    // disappear by itself when the process dies without deregistering.
    EXPECT_NE(kv.lease, 0);
    (rec["metadata"].contains("env") ? first : extra) = rec;
  }
  // Two records of the same kind would both be assigned to one variable and leave the other null,
  // so these two checks prove that there is one of each.
  ASSERT_FALSE(first.is_null());
  ASSERT_FALSE(extra.is_null());
  EXPECT_EQ(first["name"], parts.server_name);
  EXPECT_EQ(first["version"], "");
  EXPECT_EQ(first["metadata"], nlohmann::json({{"env", "e2e"}}));
  ASSERT_EQ(first["endpoints"].size(), 2u);
  auto http = HostPort(first["endpoints"][0]);
  auto grpc_addr = HostPort(first["endpoints"][1]);
  // rfind with start position 0 can match only at the beginning, which makes the comparison with 0
  // a "starts with" test. The port is left open because the system chose it.
  EXPECT_EQ(first["endpoints"][0].get<std::string>().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(first["endpoints"][1].get<std::string>().rfind("grpc://127.0.0.1:", 0), 0u);
  EXPECT_EQ(extra["metadata"], nlohmann::json({{"zone", "b"}}));
  EXPECT_EQ(extra["endpoints"],
            nlohmann::json({"http://10.1.2.3:" + std::to_string(http.second),
                            "grpc://10.1.2.3:" + std::to_string(grpc_addr.second)}));

  // The SQLite folder was created.
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() + "/not/yet/there"));

  // HTTP: an unknown path answers the route-not-found body.
  auto r = testsupport::HttpDo(http.first, http.second, "GET", "/driver/no/such/route");
  EXPECT_EQ(r.status, 404);
  // The third argument turns parse exceptions off. A body that is not JSON becomes a discarded
  // value that fails the comparison below, so the test reports a mismatch instead of ending in an
  // exception.
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  EXPECT_EQ(body, nlohmann::json({{"code", 100030003},
                                  {"message", "未找到请求路由"},
                                  {"field", ""},
                                  {"detail", "未找到请求路由"}}));

  // Driver routes need a token; with one, the running list answers (no
  // driver connected: empty) and an unknown driver's schema fails with its code.
  auto anonymous = testsupport::HttpDo(http.first, http.second, "GET", "/driver/driver/list");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(nlohmann::json::parse(anonymous.body, nullptr, false)["code"], 100010002);
  {
    auto token = ProjectToken("p1", "u1");
    std::vector<std::pair<std::string, std::string>> hdrs = {{"Authorization", "Bearer " + token},
                                                             {"x-request-project", "p1"}};
    auto list = testsupport::HttpDo(http.first, http.second, "GET", "/driver/driver/list", hdrs);
    EXPECT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.body, "[]");
    auto schema =
        testsupport::HttpDo(http.first, http.second, "GET", "/driver/driver/nope/schema", hdrs);
    EXPECT_EQ(schema.status, 400) << schema.body;
    // The status 400 alone would not tell this case from other bad requests, so the code in the
    // body is checked too. The same code is expected further down when a driver has disconnected
    // and when it leaves while requests still wait on it.
    EXPECT_EQ(nlohmann::json::parse(schema.body, nullptr, false)["code"], 130010013);
  }

  // gRPC: the health service reports serving.
  auto channel = grpc::CreateChannel(grpc_addr.first + ":" + std::to_string(grpc_addr.second),
                                     grpc::InsecureChannelCredentials());
  auto health = grpc::health::v1::Health::NewStub(channel);
  {
    grpc::ClientContext ctx;
    // Without a deadline a gRPC call may wait without limit, and a health service that accepts but
    // never answers would hang the whole test run.
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    grpc::health::v1::HealthCheckResponse resp;
    auto st = health->Check(&ctx, {}, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.status(), grpc::health::v1::HealthCheckResponse::SERVING);
  }

  // The lease is renewed past its 15 seconds; SIGHUP is logged and ignored.
  proc.Signal(SIGHUP);
  EXPECT_TRUE(proc.WaitForOutput("接收到信号[SIGHUP]", 5s)) << proc.Output();
  std::this_thread::sleep_for(17s);
  EXPECT_TRUE(proc.Running());
  // Both records have to be there still, so the leases behind the main and the extra instance were
  // both kept alive. The exact count also rules out a late third record for the endpoint with the
  // empty host.
  EXPECT_EQ(Registered(*etcd, parts.server_name).size(), 2u);

  // SIGTERM: the first instance's key goes, "服务退出", exit status 0.
  auto t0 = std::chrono::steady_clock::now();
  proc.Signal(SIGTERM);
  auto status = proc.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << proc.Output();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  EXPECT_NE(proc.Output().find("服务退出"), std::string::npos);
  auto left = Registered(*etcd, parts.server_name);
  ASSERT_EQ(left.size(), 1u);  // the extra instance lives until its lease runs out
  EXPECT_EQ(nlohmann::json::parse(left[0].value)["metadata"], nlohmann::json({{"zone", "b"}}));
}

// Starts the binary once per table row, each time with a single thing wrong, and expects exit
// status 1 plus a text that names the cause. The rows based on a valid configuration differ from
// it in one value only, so that value must be what stopped the start.
TEST_F(DriverProcessTest, BadStartExitsOneWithClearMessage) {
  auto etcd = Etcd();
  ASSERT_TRUE(etcd);
  const std::string etcd_addr = Env("DRIVER_TEST_ETCD");
  const std::string redis_addr = Env("DRIVER_TEST_REDIS");

  // The fields select one of three inputs: an empty `file` means that no file is written and the
  // path leads nowhere; an empty `content` means a valid configuration changed by `tweak`; any
  // other `content` is written literally, and `tweak` is not used.
  struct Case {
    std::string name;
    std::string file;     // config file name
    std::string content;  // empty: use a valid configuration with `tweak`
    std::function<void(ConfigParts&)> tweak;
    std::string want;  // text expected in the output
  };
  // The tweak runs last so that it can override any default set above it. The test for null is
  // needed because calling an empty std::function throws.
  auto valid = [&](const std::function<void(ConfigParts&)>& tweak) {
    ConfigParts p;
    p.server_name = UniqueName("e2e-bad");
    p.etcd = etcd_addr;
    p.redis = redis_addr;
    p.sqlite_path = dir_.Path() + "/bad.db";
    if (tweak) tweak(p);
    return MakeConfig(p);
  };
  // The "toml" row holds well-formed TOML, so it is the format and not the syntax that is refused.
  // The two "down" rows point one server each to port 1 on the loopback address, where nothing is
  // expected to listen, and leave the other server reachable.
  const std::vector<Case> cases = {
      {"missing file", "", "", nullptr, "config local load err"},
      {"toml", "c.toml", "a = 1\n", nullptr, "format: toml"},
      {"malformed yaml", "c.yaml", "App: [unclosed\n", nullptr, "config local load err"},
      {"run mode", "c.yaml", "", [](ConfigParts& p) { p.extra = "  RunMode: fast\n"; },
       "\"debug\", \"release\" or \"test\""},
      {"unknown db", "c.yaml", "", [](ConfigParts& p) { p.db_type = "oracle"; }, "unknown db"},
      {"no server name", "c.yaml", "", [](ConfigParts& p) { p.server_name = "\"\""; },
       "服务名为空"},
      {"redis down", "c.yaml", "", [](ConfigParts& p) { p.redis = "127.0.0.1:1"; },
       "Redis客户端Ping错误"},
      {"etcd down", "c.yaml", "", [](ConfigParts& p) { p.etcd = "127.0.0.1:1"; }, "127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.Path() + "/absent.yaml";
    // For "malformed yaml" the literal text is written, for "run mode" the result of valid(tweak),
    // and for "missing file" nothing, which leaves `path` at absent.yaml.
    if (!c.file.empty()) path = dir_.Write(c.file, c.content.empty() ? valid(c.tweak) : c.content);
    testsupport::Process proc({binary_, "-c", path});
    auto status = proc.Wait(30s);
    // A process that is still running ends the whole test here, since there is no status to
    // compare. The two checks below only record their failure, so one wrong message does not hide
    // the results of the remaining rows.
    ASSERT_TRUE(status.has_value()) << proc.Output();
    EXPECT_EQ(*status, 1) << proc.Output();
    EXPECT_NE(proc.Output().find(c.want), std::string::npos) << proc.Output();
  }
}

TEST_F(DriverProcessTest, HelpAndVersion) {
  testsupport::Process help({binary_, "--help"});
  // Wait yields no value on a timeout; value_or(-1) turns that into a number that cannot equal the
  // expected 0, so a hanging process fails here as well. Neither call passes a configuration, so
  // both options must work without one.
  ASSERT_EQ(help.Wait(10s).value_or(-1), 0);
  EXPECT_NE(help.Output().find("Tamrel平台驱动管理服务"), std::string::npos);
  EXPECT_NE(help.Output().find("--conf"), std::string::npos);
  EXPECT_NE(help.Output().find("./configs/config.yaml"), std::string::npos);
  testsupport::Process version({binary_, "--version"});
  ASSERT_EQ(version.Wait(10s).value_or(-1), 0);
  EXPECT_NE(version.Output().find(DRIVER_VERSION), std::string::npos);
}

}  // namespace

namespace {

// The driver routes over real HTTP with a simulated driver connected over
// real gRPC, the API description page and the request body limit.
TEST_F(DriverProcessTest, DriverRoutesWithASimulatedDriver) {
  auto etcd = Etcd();
  ASSERT_TRUE(etcd);
  auto parts = TestParts("e2e-routes", dir_.Path() + "/driver.db");
  // Switches on the description page requested further down. It sits under App, while the body
  // limit on the next line belongs to a top-level Service section and therefore goes into `top`.
  parts.extra = "  Swagger: true\n";
  parts.top = "Service:\n  BodyLimit: 1\n";
  auto conf = dir_.Write("config.yaml", MakeConfig(parts));
  testsupport::Process proc({binary_, "-c", conf});
  ASSERT_TRUE(proc.Started());
  auto addr = WaitAddresses(*etcd, parts.server_name);
  ASSERT_TRUE(addr) << proc.Output();
  const std::string host = addr->host;
  const int port = addr->port;

  const auto token = ProjectToken("p1", "u1");
  const auto auth = P1Headers(token);
  auto get = [&](const std::string& target) {
    return testsupport::HttpDo(host, port, "GET", target, auth);
  };

  // A driver with its schema, run and debug streams (the start stream needs
  // an instance record).
  tools::driversim::SimDriver sim(tools::driversim::MakeChannel(addr->grpc),
                                  SimIdentity("00000000000000000000e2e1"));
  tools::driversim::Behaviour schema;
  // The driver's answer is itself JSON: a string in double quotes that contains the script. The
  // route is expected to hand out the decoded string, which is why the body compared below has no
  // outer quotes.
  schema.result = R"("function schema() { return {'port': 502}; }")";
  sim.SetBehaviour(tools::driversim::Kind::kSchema, schema);
  for (auto kind : {tools::driversim::Kind::kSchema, tools::driversim::Kind::kRun,
                    tools::driversim::Kind::kDebug}) {
    sim.Open(kind);
  }
  testsupport::HttpResult list;
  // Opening a stream and its appearance in the list are not synchronous, so the list is polled for
  // up to 5 seconds. Any body other than "[]" ends the loop, an error body included; the status
  // and content are therefore checked afterwards.
  for (int i = 0; i < 100; ++i) {
    list = get("/driver/driver/list");
    if (list.body != "[]") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(nlohmann::json::parse(list.body, nullptr, false),
            nlohmann::json::parse(R"([{"id":"modbus","name":"Modbus TCP"}])"));

  // The schema comes back as script text, not JSON.
  auto text = get("/driver/driver/modbus/schema");
  EXPECT_EQ(text.status, 200) << text.body;
  EXPECT_EQ(text.Header("Content-Type"), "application/javascript; charset=UTF-8");
  EXPECT_EQ(text.body, "function schema() { return {'port': 502}; }");
  // Exactly one request on the schema stream shows that the answer came from the driver and that
  // the service did not ask it twice for one HTTP call.
  EXPECT_EQ(sim.ReceivedOn(tools::driversim::Kind::kSchema).size(), 1u);

  // The profiling figures count the session.
  auto figures = nlohmann::json::parse(get("/driver/pprof").body, nullptr, false);
  // Three streams are open at this point, yet the figure is 1: the streams of one driver instance
  // count as a single session.
  EXPECT_EQ(figures["sessions"], 1) << figures.dump();

  // Debug relay: a body that cannot be read is refused before any lookup.
  auto headers = auth;
  headers.push_back({"Content-Encoding", "gzip"});
  auto unreadable =
      testsupport::HttpDo(host, port, "POST", "/driver/driver/g1/debug", headers, "not gzip");
  EXPECT_EQ(unreadable.status, 400) << unreadable.body;
  auto body = nlohmann::json::parse(unreadable.body, nullptr, false);
  EXPECT_EQ(body["code"], 130010007);
  // No instance of group g1 was created in this test, so a look-up made first would have failed
  // for a different reason. The inflate message shows that the body was read before that.
  EXPECT_EQ(body["message"], "read body: inflate: incorrect header check");

  // Service.BodyLimit: 1 MiB.
  auto huge = testsupport::HttpDo(host, port, "POST", "/driver/driver/g1/debug", auth,
                                  std::string((1 << 20) + 1, 'x'));
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(nlohmann::json::parse(huge.body, nullptr, false)["code"], 413) << huge.body;

  // The API description needs no token and lists the driver routes.
  auto page = testsupport::HttpDo(host, port, "GET", "/driver/swagger/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type").rfind("text/html", 0), 0u);
  auto doc = nlohmann::json::parse(
      testsupport::HttpDo(host, port, "GET", "/driver/swagger/doc.json").body, nullptr, false);
  EXPECT_EQ(doc["basePath"], "/driver");
  // Paths in the description are relative to basePath: "/driver/{id}/schema" listed here is the
  // route called above as "/driver/driver/modbus/schema".
  EXPECT_TRUE(doc["paths"].contains("/driver/{id}/schema")) << doc["paths"].dump();

  // The driver closes one stream: its whole session goes.
  sim.CloseStream(tools::driversim::Kind::kDebug);
  // `list` still holds the non-empty answer from the first poll, so the loop is entered at least
  // once. The schema and run streams were not closed by the test, and the list must become empty
  // all the same.
  for (int i = 0; i < 100 && list.body != "[]"; ++i) {
    std::this_thread::sleep_for(50ms);
    list = get("/driver/driver/list");
  }
  EXPECT_EQ(list.body, "[]");
  auto gone = get("/driver/driver/modbus/schema");
  EXPECT_EQ(nlohmann::json::parse(gone.body, nullptr, false)["code"], 130010013) << gone.body;

  // A stop ends the streams of a driver still connected with UNAVAILABLE (so
  // it reconnects elsewhere) instead of holding them for the whole grace, and
  // the process exits well within it.
  sim.Shutdown();
  tools::driversim::SimDriver stays(tools::driversim::MakeChannel(addr->grpc),
                                    SimIdentity("00000000000000000000e2e3"));
  stays.Open(tools::driversim::Kind::kRun);
  // The signal must not be sent before the stream is really served. Otherwise the driver could see
  // a refused connection, and the test would say nothing about how a live stream is ended.
  ASSERT_TRUE(stays.WaitServing(10s));
  proc.Signal(SIGTERM);
  auto ended = stays.WaitEnded(tools::driversim::Kind::kRun, 8s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->error_code(), ::grpc::StatusCode::UNAVAILABLE) << ended->error_message();
  auto status = proc.Wait(8s);
  ASSERT_TRUE(status.has_value()) << "still running 8 s after SIGTERM";
  EXPECT_EQ(*status, 0) << proc.Output();
  // A status of 0 stands for "no HTTP answer at all", so this checks that nothing serves the port
  // any more. The timeout of 1000 ms keeps the check short.
  EXPECT_EQ(testsupport::HttpDo(host, port, "GET", "/driver/driver/list", auth, {}, 1000).status,
            0);
}

// An instance created over HTTP is the one a driver's start stream serves and
// the one the debug relay of its group reaches; its run state comes from the
// operation service through signed requests.
TEST_F(DriverProcessTest, InstanceCreatedOverHttpServesItsDriver) {
  auto etcd = Etcd();
  ASSERT_TRUE(etcd);
  // The two halves go to different sides: the simulator gets the public key to check requests
  // with, and the service gets the private key to sign them. The signature check near the end
  // passes only if both come from this pair.
  const platformsim::KeyPair keys = platformsim::MakeKeyPair();
  platformsim::OperationOptions oo;
  oo.public_key = keys.public_pem;
  auto op = platformsim::OperationSim::Start(oo, nlohmann::json::object());
  ASSERT_TRUE(op.ok()) << op.error().Error();
  auto key_file = dir_.Write("operation.pem", keys.private_pem);
  auto parts = TestParts("e2e-instance", dir_.Path() + "/driver.db");
  // The "@" followed by a path makes the setting refer to a file instead of holding the key text.
  // The quotes are required, because YAML does not allow a plain value to begin with "@".
  parts.top = "Operation:\n  Host: " + (*op)->Address() + "\n  PrivateKey: \"@" + key_file + "\"\n";
  auto conf = dir_.Write("config.yaml", MakeConfig(parts));
  testsupport::Process proc({binary_, "-c", conf});
  ASSERT_TRUE(proc.Started());
  auto addr = WaitAddresses(*etcd, parts.server_name);
  ASSERT_TRUE(addr) << proc.Output();
  // The token comes from the project's token command, signed with the
  // configuration's key.
  testsupport::Process token_cmd(
      {DRIVER_TOKEN_BINARY, "-c", conf, "--project", "p1", "--user", "u1"});
  // Wait returns an optional, and an empty one is not equal to 0, so a timeout fails here just
  // like a nonzero exit status.
  ASSERT_EQ(token_cmd.Wait(20s), 0) << token_cmd.Output();
  std::string token = token_cmd.Output();
  // The token is put into an HTTP header, where the line break at the end of the command's output
  // would do damage. The cast is needed because isspace is undefined for negative char values.
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) {
    token.pop_back();
  }
  // A JWT in compact form has three parts joined by two dots. The check catches output that holds
  // anything more or less than one token before it leads to a puzzling 401.
  ASSERT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;
  const auto auth = P1Headers(token);
  auto call = [&](const std::string& method, const std::string& target,
                  const std::string& body = {}) {
    return testsupport::HttpDo(addr->host, addr->port, method, target, auth, body);
  };

  auto created = call("POST", "/driver/driverInstance",
                      R"({"name":"modbus-1","groupId":"g-e2e","driverType":"modbus",
                          "runMode":"one","distributed":"all"})");
  ASSERT_EQ(created.status, 200) << created.body << proc.Output();
  // The id in this answer ties the test together: it becomes the driver's service id and is part
  // of the name under which the operation service reports the run state. The 24 characters are
  // checked first, so an empty default does not travel on.
  const std::string id =
      nlohmann::json::parse(created.body, nullptr, false).value("InsertedID", "");
  ASSERT_EQ(id.size(), 24u) << created.body;

  // The driver of that instance opens all six streams; the start stream is
  // accepted (it stays open) and the session is listed.
  tools::driversim::SimDriver sim(tools::driversim::MakeChannel(addr->grpc), SimIdentity(id));
  tools::driversim::Behaviour debug;
  debug.result = R"({"pong":true})";
  sim.SetBehaviour(tools::driversim::Kind::kDebug, debug);
  sim.OpenAll();
  testsupport::HttpResult list;
  for (int i = 0; i < 100; ++i) {
    list = call("GET", "/driver/driver/list");
    if (list.body != "[]") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(nlohmann::json::parse(list.body, nullptr, false),
            nlohmann::json::parse(R"([{"id":"modbus","name":"Modbus TCP"}])"));
  // Here the wait is expected to run out: 300 ms without an end means that the stream was
  // accepted. The second driver further down shows the opposite, where a start stream without a
  // stored instance is closed.
  EXPECT_FALSE(sim.WaitEnded(tools::driversim::Kind::kStart, 300ms).has_value());

  // The debug relay of the group reaches it.
  auto relayed = call("POST", "/driver/driver/g-e2e/debug", R"({"ping":1})");
  EXPECT_EQ(relayed.status, 200) << relayed.body;
  EXPECT_EQ(nlohmann::json::parse(relayed.body, nullptr, false), nlohmann::json({{"pong", true}}));
  auto received = sim.ReceivedOn(tools::driversim::Kind::kDebug);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(received[0].body, nullptr, false), nlohmann::json({{"ping", 1}}));

  // A driver naming no stored instance has its start stream ended.
  tools::driversim::SimDriver stranger(tools::driversim::MakeChannel(addr->grpc),
                                       SimIdentity("00000000000000000000beef"));
  stranger.Open(tools::driversim::Kind::kStart);
  auto ended = stranger.WaitEnded(tools::driversim::Kind::kStart, 5s);
  ASSERT_TRUE(ended.has_value());
  // The code differs on purpose from the UNAVAILABLE a stopping service sends: that one invites a
  // driver to reconnect elsewhere, while here the instance does not exist.
  EXPECT_EQ(ended->error_code(), ::grpc::StatusCode::UNKNOWN);

  // Run states come from the operation service, which verified the signature.
  (*op)->SetServices("docker", {{{"name", "p1-" + id + "-modbus"}, {"state", "running"}}});
  // The encoded query reads {"project":{"state":1,"driverType":1}}. It asks for the state
  // explicitly, which is what makes the service turn to the operation simulator.
  auto states = call("GET",
                     "/driver/driverInstance?query=%7B%22project%22%3A%7B%22state%22%3A1%2C"
                     "%22driverType%22%3A1%7D%7D");
  ASSERT_EQ(states.status, 200) << states.body;
  auto listed = nlohmann::json::parse(states.body, nullptr, false);
  ASSERT_EQ(listed.size(), 1u) << states.body;
  EXPECT_EQ(listed[0]["state"], "running");
  // Calling back() on an empty list is undefined, so the test has to stop here if the service
  // never called the simulator.
  ASSERT_FALSE((*op)->Calls().empty());
  EXPECT_TRUE((*op)->Calls().back().signature_ok);

  sim.Shutdown();
  stranger.Shutdown();
  proc.Signal(SIGTERM);
  EXPECT_TRUE(proc.Wait(8s).has_value());
}

// What a driver reports is stored and listed: a step log and an event sent
// over gRPC come back from the record routes, the event joined with its
// record from the platform simulator (registered for this run only).
TEST_F(DriverProcessTest, ReportedLogsAndEventsAreListedOverHttp) {
  auto etcd = Etcd();
  ASSERT_TRUE(etcd);
  const std::string run = UniqueName("records");
  auto platform = StartPlatform(etcd, run, {"core"}, R"({
    "accessKeys": [{"ak": "ak1", "sk": "sk1"}],
    "tables": [{"id": "t1", "name": "pump"}],
    "records": {"t1": [{"id": "r1", "name": "pump 1"}]}})");
  ASSERT_TRUE(platform.ok()) << platform.error().Error();

  auto parts = TestParts("e2e-records", dir_.Path() + "/driver.db");
  auto running = StartService(*etcd, parts, run);
  ASSERT_TRUE(running);
  // `proc` and `addr` point into `running`, which therefore has to stay in scope until the test
  // ends.
  auto& proc = *running->proc;
  const Addresses* addr = &running->addr;
  const auto auth = P1Headers(ProjectToken("p1", "u1"));

  tools::driversim::SimDriver sim(tools::driversim::MakeChannel(addr->grpc),
                                  SimIdentity("00000000000000000000e2e2"));
  // Reused for the three calls below. The outcome is read from the gRPC status, so what an earlier
  // call left in it does not matter.
  driver::Response resp;
  auto st = sim.CommandLog(R"({"serialNo":"sn-e2e","status":"执行中","desc":"step 1"})", &resp);
  ASSERT_TRUE(st.ok()) << st.error_message() << proc.Output();
  st = sim.Event(R"({"table":"t1","id":"r1","eventId":"alarm","data":{"level":2}})", &resp);
  ASSERT_TRUE(st.ok()) << st.error_message() << proc.Output();
  // An event of a table the platform does not know is refused.
  st = sim.Event(R"({"table":"t404","id":"r1","eventId":"lost"})", &resp);
  EXPECT_FALSE(st.ok());

  // {"project":{"serialNo":1,"status":1,"desc":1}}
  auto logs = testsupport::HttpDo(
      addr->host, addr->port, "GET",
      "/driver/instructLog?query=%7B%22project%22%3A%7B%22serialNo%22%3A1%2C%22status%22%3A1%2C%"
      "22desc%22%3A1%7D%7D",
      auth);
  ASSERT_EQ(logs.status, 200) << logs.body;
  auto log_list = nlohmann::json::parse(logs.body, nullptr, false);
  ASSERT_EQ(log_list.size(), 1u) << logs.body;
  EXPECT_EQ(log_list[0]["serialNo"], "sn-e2e");
  EXPECT_EQ(log_list[0]["status"], "执行中");
  EXPECT_EQ(log_list[0]["desc"], "step 1");

  auto events = testsupport::HttpDo(addr->host, addr->port, "GET", "/driver/event", auth);
  ASSERT_EQ(events.status, 200) << events.body;
  auto event_list = nlohmann::json::parse(events.body, nullptr, false);
  ASSERT_EQ(event_list.size(), 1u) << events.body;
  // The stored form differs from the reported one: "eventId" comes back as "event", "table"
  // becomes an object with an id, and the record id r1 becomes "tableData" together with the name
  // "pump 1" from the platform.
  EXPECT_EQ(event_list[0]["event"], "alarm");
  EXPECT_EQ(event_list[0]["table"], nlohmann::json({{"id", "t1"}}));
  EXPECT_EQ(event_list[0]["tableData"], nlohmann::json({{"id", "r1"}, {"name", "pump 1"}}));
  // The JSON library compares numbers by value, so 2 and 2.0 are equal here and the check holds
  // whichever way the service stored the level.
  EXPECT_EQ(event_list[0]["data"], nlohmann::json({{"level", 2.0}}));
  (*platform)->Stop();
}

// A driver is pushed its configuration when its start stream opens, and again
// when the group's reload is asked for over HTTP.
TEST_F(DriverProcessTest, ConfigurationIsPushedOnConnectAndOnRequest) {
  auto etcd = Etcd();
  ASSERT_TRUE(etcd);
  const std::string run = UniqueName("config");
  // The table reaches the instance through two values that must agree with the POST below: driver
  // "modbus" with its driverType and group "g-cfg" with its groupId. Of the two records, r2 is
  // disabled, so the pushed configuration may contain r1 only.
  auto platform = StartPlatform(etcd, run, {"core"}, R"({
    "accessKeys": [{"ak": "ak1", "sk": "sk1"}],
    "tables": [{"id": "t1", "name": "pump",
                "device": {"driver": "modbus", "groupId": "g-cfg", "settings": {"port": 502}}}],
    "records": {"t1": [{"id": "r1", "name": "pump 1"},
                       {"id": "r2", "name": "pump 2", "disable": true}]}})");
  ASSERT_TRUE(platform.ok()) << platform.error().Error();

  auto parts = TestParts("e2e-config", dir_.Path() + "/driver.db");
  auto running = StartService(*etcd, parts, run);
  ASSERT_TRUE(running);
  auto& proc = *running->proc;
  const Addresses* addr = &running->addr;
  const auto auth = P1Headers(ProjectToken("p1", "u1"));
  // The instance has to exist before the driver connects, because its start stream is accepted
  // only for a stored instance id.
  auto created = testsupport::HttpDo(addr->host, addr->port, "POST", "/driver/driverInstance", auth,
                                     R"({"name":"modbus-cfg","groupId":"g-cfg",
                                         "driverType":"modbus","runMode":"one",
                                         "distributed":"average"})");
  ASSERT_EQ(created.status, 200) << created.body << proc.Output();
  const std::string id =
      nlohmann::json::parse(created.body, nullptr, false).value("InsertedID", "");
  ASSERT_EQ(id.size(), 24u) << created.body;

  tools::driversim::SimDriver sim(tools::driversim::MakeChannel(addr->grpc), SimIdentity(id));
  sim.Open(tools::driversim::Kind::kStart);
  // The push follows the opening of the stream asynchronously. Waiting for the first message also
  // guards the [0] below, which would be out of range on an empty list.
  ASSERT_TRUE(sim.WaitReceived(tools::driversim::Kind::kStart, 1, 10s)) << proc.Output();
  auto doc =
      nlohmann::json::parse(sim.ReceivedOn(tools::driversim::Kind::kStart)[0].body, nullptr, false);
  EXPECT_EQ(doc["id"], id);
  ASSERT_EQ(doc["tables"].size(), 1u) << doc.dump();
  EXPECT_EQ(doc["tables"][0]["id"], "t1");
  ASSERT_EQ(doc["tables"][0]["devices"].size(), 1u);  // the disabled one is left out
  EXPECT_EQ(doc["tables"][0]["devices"][0]["id"], "r1");

  auto reloaded = testsupport::HttpDo(addr->host, addr->port, "POST",
                                      "/driver/driver/g-cfg/change/config", auth);
  EXPECT_EQ(reloaded.status, 200) << reloaded.body;
  EXPECT_EQ(nlohmann::json::parse(reloaded.body, nullptr, false),
            nlohmann::json({{"status", "OK"}}));
  // One message came on connect and at least one more through the reload. The count is read
  // without waiting, so the service has to push before it answers the HTTP request.
  EXPECT_GE(sim.ReceivedOn(tools::driversim::Kind::kStart).size(), 2u);
  auto unknown = testsupport::HttpDo(addr->host, addr->port, "POST",
                                     "/driver/driver/g-none/change/config", auth);
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(nlohmann::json::parse(unknown.body, nullptr, false).value("code", 0), 130030027);

  sim.Shutdown();
  (*platform)->Stop();
}

// A driver's event starts the driver-event flows that listen to it: the
// platform's flow engine receives the run with the event as variables.
TEST_F(DriverProcessTest, ReportedEventStartsItsFlow) {
  auto etcd = Etcd();
  ASSERT_TRUE(etcd);
  const std::string run = UniqueName("flows");
  const std::string project = UniqueName("flows");  // fresh keys in the shared Redis
  // Only f-event may run: it listens for the event "alarm" on record r1. The flow f-other has the
  // same type and the right table but waits for "door", and f-command is of the command type, so
  // the single run expected below shows that both the event and the type are filtered.
  auto platform = StartPlatform(etcd, run, {"core", "flow", "flow-engine"}, R"({
    "accessKeys": [{"ak": "ak1", "sk": "sk1"}],
    "tables": [{"id": "t1", "name": "pump", "properties": {}}],
    "records": {"t1": [{"id": "r1", "name": "pump 1"}]},
    "flows": [
      {"id": "f-event", "type": "驱动事件", "status": "published", "publishFlow": [{"id": "n1"}],
       "settings": {"tableData": {"id": "r1"}, "event": {"id": "alarm"}}},
      {"id": "f-other", "type": "驱动事件", "status": "published", "publishFlow": [{"id": "n2"}],
       "settings": {"table": {"id": "t1"}, "event": {"id": "door"}}},
      {"id": "f-command", "type": "指令事件", "status": "published", "publishFlow": [{"id": "n3"}],
       "settings": {"table": {"id": "t1"}, "cmdStatus": "send", "command": [{"name": "open"}]}}
    ]})");
  ASSERT_TRUE(platform.ok()) << platform.error().Error();

  auto parts = TestParts("e2e-flows", dir_.Path() + "/driver.db");
  parts.top = "Service:\n  FlowWorkers: 2\n";
  auto running = StartService(*etcd, parts, run);
  ASSERT_TRUE(running);
  auto& proc = *running->proc;
  const Addresses* addr = &running->addr;

  auto identity = SimIdentity("00000000000000000000e2e3");
  // Replaces p1 by the project that is unique to this run. The flow engine must receive the run
  // under this name, so the project of an event follows from the identity of the reporting driver.
  identity.project = project;
  tools::driversim::SimDriver sim(tools::driversim::MakeChannel(addr->grpc), identity);
  driver::Response resp;
  auto st = sim.Event(
      R"({"table":"t1","id":"r1","eventId":"alarm","time":1709258400,"data":{"level":2}})", &resp);
  ASSERT_TRUE(st.ok()) << st.error_message() << proc.Output();

  std::vector<platformsim::FlowRun> runs;
  for (int i = 0; i < 100 && runs.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    runs = (*platform)->FlowRuns();
  }
  ASSERT_EQ(runs.size(), 1u) << proc.Output();
  EXPECT_EQ(runs[0].project, project);
  EXPECT_EQ(runs[0].definition, nlohmann::json::parse(R"([{"id": "n1"}])"));
  EXPECT_EQ(runs[0].element["id"], "f-event");
  // The fixture stores the flow type in Chinese, while the engine is given "driverEvent" for it.
  // The two spellings belong to different interfaces and have to be kept apart.
  EXPECT_EQ(runs[0].element["type"], "driverEvent");
  const auto& vars = runs[0].variables;
  EXPECT_EQ(vars["#project"], project);
  EXPECT_TRUE(vars["#startTimestamp"].is_string());
  // The variables are nested by flow id and then by event id: the reported level of 2 is found at
  // ["f-event"]["alarm"]["level"].
  auto data = vars["f-event"];
  EXPECT_EQ(data["#$table"], nlohmann::json({{"id", "t1"}, {"_tableName", "table"}}));
  EXPECT_EQ(data["#$tableData"], nlohmann::json({{"id", "r1"}, {"_tableName", "t1"}}));
  EXPECT_EQ(data["alarm"], nlohmann::json({{"level", 2}}));
  EXPECT_EQ(data["__triggerType__"], "");
  EXPECT_EQ(data["__user__"], "");
  // 2024-03-01 02:00:00 UTC in the server's zone: 19 characters.
  EXPECT_EQ(data["time"].get<std::string>().size(), 19u);
  (*platform)->Stop();
}

// A command from HTTP goes through the hub to the driver that serves its
// table; its instruction with the step log comes back from the record
// routes and the operation log reaches the platform. A tag write, a batch
// and a sibling service's command take the same way.
TEST_F(DriverProcessTest, CommandsReachTheDriverAndLeaveTheirRecords) {
  auto etcd = Etcd();
  ASSERT_TRUE(etcd);
  const std::string run = UniqueName("command");
  // The script of the command "open" multiplies a parameter by 10, which makes visible where
  // values are converted: a request with 2 must reach the driver as 20. Table t1 belongs to g-cmd,
  // the group of the instance created below, and the tag "setpoint" serves the tag write.
  auto platform = StartPlatform(etcd, run, {"core", "flow", "flow-engine"}, R"({
    "accessKeys": [{"ak": "ak1", "sk": "sk1"}],
    "users": [{"id": "u1", "name": "Ann"}],
    "tables": [{"id": "t1", "name": "valve", "properties": {},
                "device": {"driver": "modbus", "groupId": "g-cmd",
                           "tags": [{"id": "setpoint"}],
                           "commands": [{"name": "open", "paramsScript":
                                         "function handler(x) { return x * 10 }"}]}}],
    "records": {"t1": [{"id": "r1", "name": "valve 1"}, {"id": "r2", "name": "valve 2"}]},
    "flows": []})");
  ASSERT_TRUE(platform.ok()) << platform.error().Error();

  auto parts = TestParts("e2e-command", dir_.Path() + "/driver.db");
  auto running = StartService(*etcd, parts, run);
  ASSERT_TRUE(running);
  auto& proc = *running->proc;
  const Addresses* addr = &running->addr;
  const std::string token = ProjectToken("p1", "u1");
  const auto auth = P1Headers(token);
  auto call = [&](const std::string& method, const std::string& target,
                  const std::string& body = {}) {
    return testsupport::HttpDo(addr->host, addr->port, method, target, auth, body);
  };
  auto created = call("POST", "/driver/driverInstance",
                      R"({"name":"modbus-cmd","groupId":"g-cmd","driverType":"modbus",
                          "runMode":"one","distributed":"average"})");
  ASSERT_EQ(created.status, 200) << created.body << proc.Output();
  const std::string id =
      nlohmann::json::parse(created.body, nullptr, false).value("InsertedID", "");

  using tools::driversim::Kind;
  tools::driversim::SimDriver sim(tools::driversim::MakeChannel(addr->grpc), SimIdentity(id));
  // In echo mode the driver returns what it was given, so the HTTP answers below show the
  // parameters as they arrived at the driver. The mode has to be set before the streams open.
  for (Kind k : {Kind::kRun, Kind::kWriteTag, Kind::kBatchRun}) {
    sim.SetBehaviour(k, {tools::driversim::Mode::kEcho});
  }
  sim.OpenAll();
  // The push on connect routes the table to this driver.
  ASSERT_TRUE(sim.WaitReceived(Kind::kStart, 1, 10s)) << proc.Output();

  const std::string command = R"({"table":"t1","tableData":"r1","name":"open","params":{"a":2}})";
  auto anonymous = testsupport::HttpDo(addr->host, addr->port, "POST", "/driver/driver/command",
                                       {{"x-request-project", "p1"}}, command);
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  // The status alone would not show whether the command was sent before the token was checked; the
  // empty run stream does.
  EXPECT_TRUE(sim.ReceivedOn(Kind::kRun).empty());

  auto ran = call("POST", "/driver/driver/command", command);
  ASSERT_EQ(ran.status, 200) << ran.body << proc.Output();
  // The request had a = 2 and the script made it 20, so the conversion takes place before the
  // driver is called. The stored instruction checked below keeps the 2.
  EXPECT_EQ(nlohmann::json::parse(ran.body, nullptr, false)["params"], nlohmann::json({{"a", 20}}));
  ASSERT_EQ(sim.ReceivedOn(Kind::kRun).size(), 1u);
  // Kept to tie the stored step log to this very attempt: the same serial number must appear in
  // the instruction read back below.
  const std::string serial = sim.ReceivedOn(Kind::kRun)[0].serial_no;

  // {"project":{"command":1}}
  auto listed = call("GET", "/driver/instruct?query=%7B%22project%22%3A%7B%22command%22%3A1%7D%7D");
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto instructs = nlohmann::json::parse(listed.body, nullptr, false);
  ASSERT_EQ(instructs.size(), 1u) << listed.body;
  EXPECT_EQ(instructs[0]["command"]["params"], nlohmann::json({{"a", 2}}));  // as received
  ASSERT_EQ(instructs[0]["logs"].size(), 1u) << listed.body;
  EXPECT_EQ(instructs[0]["logs"][0]["serialNo"], serial);
  EXPECT_EQ(instructs[0]["logs"][0]["status"], "成功");
  // The operation log leaves through the outbox, after the answer.
  auto logs = WaitLogs(**platform, 1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["type"], "发送指令");
  EXPECT_EQ(logs[0]["user"]["id"], "u1");
  EXPECT_EQ(logs[0]["remoteAddr"], "127.0.0.1");

  // The "ignored" in the path has no influence: the tag is taken from the "id" in the body, and
  // the answer repeats that id with its parameters.
  auto written = call("POST", "/driver/driver/ignored/tag",
                      R"({"table":"t1","tableData":"r1","id":"setpoint","params":{"v":1}})");
  ASSERT_EQ(written.status, 200) << written.body;
  EXPECT_EQ(nlohmann::json::parse(written.body, nullptr, false),
            nlohmann::json::parse(R"({"id":"setpoint","params":{"v":1}})"));
  // Table t2 is not in the fixture and no driver serves it, so the command has nowhere to go and
  // is refused with 400.
  auto unrouted =
      call("POST", "/driver/driver/command", R"({"table":"t2","tableData":"r1","name":"open"})");
  EXPECT_EQ(unrouted.status, 400);

  auto batch = call("POST", "/driver/driver/batchRun",
                    R"({"tableId":"t1","tableDataIds":["r1","r2"],"type":"sync",
                        "command":{"name":"open","params":{"a":1}}})");
  ASSERT_EQ(batch.status, 200) << batch.body;
  // The answer is only the id of the batch, as a JSON string; the commands run in the background
  // and are followed through the log route.
  const std::string batch_id = nlohmann::json::parse(batch.body, nullptr, false).get<std::string>();
  nlohmann::json progress;
  // `progress` starts as null, whose size is 0, so the loop is entered. It ends once there is an
  // entry for both r1 and r2, or after 5 seconds.
  for (int i = 0; i < 100 && progress.size() < 2; ++i) {
    std::this_thread::sleep_for(50ms);
    progress = nlohmann::json::parse(call("GET", "/driver/driver/batchRunLog/" + batch_id).body,
                                     nullptr, false);
  }
  EXPECT_EQ(progress, nlohmann::json({{"r1", "指令执行成功！"}, {"r2", "指令执行成功！"}}));
  // An unknown batch id gives an empty object rather than an error, so a client that polls too
  // early or too late needs no special case.
  EXPECT_EQ(call("GET", "/driver/driver/batchRunLog/unknown").body, "{}");

  // A sibling service's command over the driver protocol.
  auto stub = driver::DriverService::NewStub(tools::driversim::MakeChannel(addr->grpc));
  ::grpc::ClientContext ctx;
  // The gRPC metadata carries the bare token, unlike the HTTP header, which P1Headers builds with
  // "Bearer " in front.
  ctx.AddMetadata("authorization", token);
  ctx.AddMetadata("x-request-project", "p1");
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  api::UpdateRequest req;
  req.set_data(R"({"table":"t1","tableData":"r2","name":"open","params":{"a":3}})");
  api::Response resp;
  auto st = stub->ChangeCommand(&ctx, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Two results are checked: the gRPC status says that the call got through, and the status in the
  // response says that the command itself succeeded.
  EXPECT_TRUE(resp.status()) << resp.DebugString();
  EXPECT_EQ(nlohmann::json::parse(resp.result(), nullptr, false)["params"],
            nlohmann::json({{"a", 30}}));

  sim.Shutdown();
  proc.Signal(SIGTERM);
  EXPECT_TRUE(proc.Wait(8s).has_value());
  (*platform)->Stop();
}

// The operation log leaves the request path through the outbox: a command
// answers while the platform refuses every log, a kill right after the
// answer loses nothing, and the next start delivers the log exactly once,
// with the command's instruction, relation and step log all stored.
TEST_F(DriverProcessTest, OperationLogsSurviveAPlatformOutageAndAKill) {
  auto etcd = Etcd();
  ASSERT_TRUE(etcd);
  const std::string run = UniqueName("outbox");
  auto platform = StartPlatform(etcd, run, {"core", "flow", "flow-engine"}, R"({
    "accessKeys": [{"ak": "ak1", "sk": "sk1"}],
    "users": [{"id": "u1", "name": "Ann"}],
    "tables": [{"id": "t1", "name": "valve", "properties": {},
                "device": {"driver": "modbus", "groupId": "g-outbox",
                           "commands": [{"name": "open"}]}}],
    "records": {"t1": [{"id": "r1", "name": "valve 1"}]},
    "flows": []})");
  ASSERT_TRUE(platform.ok()) << platform.error().Error();
  // Set before the service starts, so no log can get through early. The command below has to
  // succeed although its operation log is being refused.
  platformsim::Behaviour down;
  down.fail = true;
  down.info = "log service down";
  (*platform)->SetBehaviour("/core.LogService/Create", down);
  const std::string token = ProjectToken("p1", "u1");
  auto call = [&](const Addresses& addr, const std::string& method, const std::string& target,
                  const std::string& body = {}) {
    return testsupport::HttpDo(addr.host, addr.port, method, target, P1Headers(token), body);
  };
  // Both starts open the same driver.db, which is how the undelivered log reaches the second
  // process. Their names differ, because the record of the killed process stays in etcd for a
  // while and WaitAddresses accepts only a single record.
  auto start = [&](const char* base) {
    return StartService(*etcd, TestParts(base, dir_.Path() + "/driver.db"), run);
  };

  auto first = start("e2e-outbox");
  ASSERT_TRUE(first);
  auto created = call(first->addr, "POST", "/driver/driverInstance",
                      R"({"name":"modbus-outbox","groupId":"g-outbox","driverType":"modbus",
                          "runMode":"one","distributed":"average"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id =
      nlohmann::json::parse(created.body, nullptr, false).value("InsertedID", "");
  std::string serial;
  {
    using tools::driversim::Kind;
    tools::driversim::SimDriver sim(tools::driversim::MakeChannel(first->addr.grpc),
                                    SimIdentity(id));
    sim.SetBehaviour(Kind::kRun, {tools::driversim::Mode::kEcho});
    sim.OpenAll();
    ASSERT_TRUE(sim.WaitReceived(Kind::kStart, 1, 10s)) << first->proc->Output();
    auto ran = call(first->addr, "POST", "/driver/driver/command",
                    R"({"table":"t1","tableData":"r1","name":"open","params":{"a":1}})");
    ASSERT_EQ(ran.status, 200) << ran.body << first->proc->Output();
    serial = sim.ReceivedOn(Kind::kRun).at(0).serial_no;
    // SIGKILL cannot be handled, so no shutdown code runs: whatever the second start finds must
    // have been in the database when the command was answered. Waiting for the exit ensures that
    // the old process is gone before the new one opens that file.
    first->proc->Signal(SIGKILL);
    first->proc->Wait(10s);
    sim.Shutdown();
  }
  EXPECT_TRUE((*platform)->Logs().empty());

  (*platform)->ClearBehaviours();
  auto second = start("e2e-outbox-after-kill");
  ASSERT_TRUE(second);
  auto logs = WaitLogs(**platform, 1);
  ASSERT_EQ(logs.size(), 1u) << second->proc->Output();
  EXPECT_EQ(logs[0]["type"], "发送指令");
  EXPECT_EQ(logs[0]["message"],
            "<span style=\"color: green\">指令执行成功，下发指令前值为:<nil></span>");
  EXPECT_EQ(logs[0]["data"], nlohmann::json::parse(R"({"name":"open","params":{"a":1}})"));
  EXPECT_EQ(logs[0]["user"]["id"], "u1");
  // {"project":{"command":1}}
  auto listed = call(second->addr, "GET",
                     "/driver/instruct?query=%7B%22project%22%3A%7B%22command%22%3A1%7D%7D");
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto instructs = nlohmann::json::parse(listed.body, nullptr, false);
  // A single instruction after the restart shows that the new process delivered the log without
  // running the command again.
  ASSERT_EQ(instructs.size(), 1u) << listed.body;
  ASSERT_EQ(instructs[0]["logs"].size(), 1u) << listed.body;
  EXPECT_EQ(instructs[0]["logs"][0]["serialNo"], serial);
  EXPECT_EQ(instructs[0]["logs"][0]["status"], "成功");
  // Delivered once: a later pass finds nothing left to send.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ((*platform)->Logs().size(), 1u);
  second->proc->Signal(SIGTERM);
  EXPECT_TRUE(second->proc->Wait(15s).has_value());
  (*platform)->Stop();
}

// A command's endless retries end with its HTTP client, a stop ends those
// of a background batch at once, and an attempt that a kill cuts short gets
// its step log at the next start.
TEST_F(DriverProcessTest, StopEndsBatchRetriesAndKilledAttemptsAreMarkedAtTheNextStart) {
  auto etcd = Etcd();
  ASSERT_TRUE(etcd);
  const std::string run = UniqueName("stop");
  auto platform = StartPlatform(etcd, run, {"core", "flow", "flow-engine"}, R"({
    "accessKeys": [{"ak": "ak1", "sk": "sk1"}],
    "users": [{"id": "u1", "name": "Ann"}],
    "tables": [{"id": "t1", "name": "valve", "properties": {},
                "device": {"driver": "modbus", "groupId": "g-stop",
                           "commands": [{"name": "open"}]}}],
    "records": {"t1": [{"id": "r1", "name": "valve 1"}, {"id": "r2", "name": "valve 2"}]},
    "flows": []})");
  ASSERT_TRUE(platform.ok()) << platform.error().Error();
  const std::string token = ProjectToken("p1", "u1");
  using tools::driversim::Kind;
  using tools::driversim::Mode;
  // Each start registers under a name of its own: a killed run's record
  // stays in etcd until its lease ends.
  auto start = [&](const char* base) {
    // Three processes in turn use this database and journal. The retry limit is raised to the
    // 1,000,000,000 that the commands below ask for, so their retries would not end by themselves
    // within the test.
    auto parts = TestParts(base, dir_.Path() + "/driver.db");
    parts.top = "Service:\n  RetryLimit: 1000000000\n  AttemptJournal: " + dir_.Path() +
                "/attempts.journal\n";
    return StartService(*etcd, parts, run);
  };
  auto call = [&](const Addresses& addr, const std::string& method, const std::string& target,
                  const std::string& body = {}, int timeout_ms = 10000) {
    return testsupport::HttpDo(addr.host, addr.port, method, target, P1Headers(token), body,
                               timeout_ms);
  };

  auto first = start("e2e-stop");
  ASSERT_TRUE(first);
  auto created = call(first->addr, "POST", "/driver/driverInstance",
                      R"({"name":"modbus-stop","groupId":"g-stop","driverType":"modbus",
                          "runMode":"one","distributed":"average"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id =
      nlohmann::json::parse(created.body, nullptr, false).value("InsertedID", "");
  {
    tools::driversim::SimDriver sim(tools::driversim::MakeChannel(first->addr.grpc),
                                    SimIdentity(id));
    // Failing at once keeps the retries going, unlike the silent mode used after the restart,
    // where one attempt stays open without an answer.
    tools::driversim::Behaviour fail;
    fail.mode = Mode::kError;
    fail.code = 500;
    fail.error = "device offline";
    sim.SetBehaviour(Kind::kRun, fail);
    sim.OpenAll();
    ASSERT_TRUE(sim.WaitReceived(Kind::kStart, 1, 10s)) << first->proc->Output();
    // A command's retries end once its HTTP client has gone.
    auto gone = call(first->addr, "POST", "/driver/driver/command",
                     R"({"table":"t1","tableData":"r1","name":"open","retry":1000000000})", 500);
    // The client gives up after its 500 ms, so an error text is the expected result here. An empty
    // one would mean that the service had answered and there was no abandoned request to test.
    EXPECT_NE(gone.error, "") << gone.status;
    std::this_thread::sleep_for(500ms);
    // Taken 500 ms after the client left, which gives the service time to notice. If the retries
    // went on, the count would have grown during the further 700 ms, and the second reading would
    // differ.
    const size_t tried = sim.ReceivedOn(Kind::kRun).size();
    EXPECT_GT(tried, 0u);
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(sim.ReceivedOn(Kind::kRun).size(), tried);

    auto batch = call(first->addr, "POST", "/driver/driver/batchRun",
                      R"({"tableId":"t1","tableDataIds":["r1","r2"],"type":"sync",
                          "command":{"name":"open","retry":1000000000}})");
    ASSERT_EQ(batch.status, 200) << batch.body;
    // The count includes the attempts of the abandoned command, so five more are asked for on top
    // of `tried`. Only then is it certain that the batch is retrying when the signal arrives.
    ASSERT_TRUE(sim.WaitReceived(Kind::kRun, tried + 5, 10s));
    first->proc->Signal(SIGTERM);
    auto exited = first->proc->Wait(15s);
    ASSERT_TRUE(exited.has_value()) << "still running after SIGTERM";
    EXPECT_EQ(*exited, 0);
    // The batch has two records. The retries for the first one hold it up, so the other never gets
    // its turn and is reported as the 1 member that was not run.
    EXPECT_NE(first->proc->Output().find("stopping: 1 batch members were not run"),
              std::string::npos)
        << first->proc->Output();
    sim.Shutdown();
  }

  auto second = start("e2e-kill");
  ASSERT_TRUE(second);
  std::string serial;
  {
    tools::driversim::SimDriver sim(tools::driversim::MakeChannel(second->addr.grpc),
                                    SimIdentity(id));
    sim.SetBehaviour(Kind::kRun, {Mode::kSilent});
    sim.OpenAll();
    ASSERT_TRUE(sim.WaitReceived(Kind::kStart, 1, 10s)) << second->proc->Output();
    // The call blocks because the driver never answers, so it needs a thread of its own while the
    // test goes on to kill the service. The kill breaks the connection, which ends the call long
    // before its 30 seconds and lets join return.
    std::thread waiting([&] {
      call(second->addr, "POST", "/driver/driver/command",
           R"({"table":"t1","tableData":"r1","name":"open"})", 30000);
    });
    // The kill has to come after the driver got the command. Before that there would be no open
    // attempt for the next start to find.
    ASSERT_TRUE(sim.WaitReceived(Kind::kRun, 1, 10s));
    serial = sim.ReceivedOn(Kind::kRun)[0].serial_no;
    second->proc->Signal(SIGKILL);
    second->proc->Wait(10s);
    waiting.join();
    sim.Shutdown();
  }

  auto third = start("e2e-after-kill");
  ASSERT_TRUE(third);
  // The output is read as soon as the service has registered, without further waiting, so the open
  // attempts have to be dealt with before registration. Just one is expected, the command that the
  // kill interrupted.
  EXPECT_NE(third->proc->Output().find("1 attempts cut short by the last run's end"),
            std::string::npos)
      << third->proc->Output();
  // {"project":{"command":1}}
  auto listed = call(third->addr, "GET",
                     "/driver/instruct?query=%7B%22project%22%3A%7B%22command%22%3A1%7D%7D");
  ASSERT_EQ(listed.status, 200) << listed.body;
  nlohmann::json step;
  // The database also holds the abandoned command and the batch from the first process, so
  // position is no guide. The step log is found by the serial number the driver received, and
  // instructions without logs are passed over.
  for (const auto& instruct : nlohmann::json::parse(listed.body, nullptr, false)) {
    for (const auto& log : instruct.value("logs", nlohmann::json::array())) {
      if (log.value("serialNo", "") == serial) step = log;
    }
  }
  ASSERT_FALSE(step.is_null()) << listed.body;
  EXPECT_EQ(step["status"], "失败");
  // The text calls the result unknown rather than failed: the driver had received the command, and
  // the service cannot tell whether it was carried out.
  EXPECT_EQ(step["desc"], "服务中断，指令执行结果未知");
  third->proc->Signal(SIGTERM);
  EXPECT_TRUE(third->proc->Wait(15s).has_value());
  (*platform)->Stop();
}

// Requests that wait on a driver that never answers must not stop the rest
// of the service: with four workers, 200 such requests still leave the
// driver list, the figures and heartbeats answering, and the one past the
// configured bound is refused at once with 429.
TEST_F(DriverProcessTest, SlowDriversDoNotStarveOtherRequests) {
  auto etcd = Etcd();
  ASSERT_TRUE(etcd);
  auto parts = TestParts("e2e-starve", dir_.Path() + "/driver.db");
  parts.top = "Service:\n  Workers: 4\n  DriverWaits: 200\n";
  auto conf = dir_.Write("config.yaml", MakeConfig(parts));
  testsupport::Process proc({binary_, "-c", conf});
  ASSERT_TRUE(proc.Started());
  auto addr = WaitAddresses(*etcd, parts.server_name);
  ASSERT_TRUE(addr) << proc.Output();
  const std::string host = addr->host;
  const int port = addr->port;
  const auto auth = P1Headers(ProjectToken("p1", "u1"));

  tools::driversim::SimDriver sim(tools::driversim::MakeChannel(addr->grpc),
                                  SimIdentity("00000000000000000000e2e2"));
  tools::driversim::Behaviour silent;
  silent.mode = tools::driversim::Mode::kSilent;
  sim.SetBehaviour(tools::driversim::Kind::kSchema, silent);
  sim.Open(tools::driversim::Kind::kSchema);
  ASSERT_TRUE(sim.WaitServing(10s));

  // Has to equal DriverWaits in the configuration above. With fewer clients there would be room
  // for one more and the 429 would not come; with more, some would be refused and the count
  // expected below would be wrong.
  constexpr int kWaiting = 200;
  std::vector<std::thread> clients;
  // Sized in advance so that each thread writes only its own element and no lock is needed. The
  // vector must not be resized while they run, and it is read only after all of them have been
  // joined.
  std::vector<testsupport::HttpResult> answers(kWaiting);
  // Whatever fails below, the driver goes and every client ends.
  struct Join {
    tools::driversim::SimDriver& sim;
    std::vector<std::thread>& clients;
    // The order matters: the clients wait for the driver's answer, so joining them before the
    // shutdown could last up to their 60 seconds. On the normal path the threads are already
    // joined, hence the joinable test. Being declared after `sim`, `clients` and `answers`, this
    // object is destroyed before them.
    ~Join() {
      sim.Shutdown();
      for (auto& c : clients) {
        if (c.joinable()) c.join();
      }
    }
  } join{sim, clients};
  for (int i = 0; i < kWaiting; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads start. With
    // a reference, several threads could write to the same answer.
    clients.emplace_back([&, i] {
      answers[i] =
          testsupport::HttpDo(host, port, "GET", "/driver/driver/modbus/schema", auth, {}, 60000);
    });
  }
  // All 200 requests must have reached the driver before anything is measured, so that every
  // permitted wait is really taken during the checks below.
  ASSERT_TRUE(sim.WaitReceived(tools::driversim::Kind::kSchema, kWaiting, 30s))
      << sim.ReceivedOn(tools::driversim::Kind::kSchema).size();

  // The short timeout turns a starved service into a failed check after 5 seconds instead of a
  // test that hangs along with it.
  auto list = testsupport::HttpDo(host, port, "GET", "/driver/driver/list", auth, {}, 5000);
  EXPECT_EQ(list.status, 200) << list.error << list.body;
  EXPECT_EQ(nlohmann::json::parse(list.body, nullptr, false),
            nlohmann::json::parse(R"([{"id":"modbus","name":"Modbus TCP"}])"));
  auto figures = nlohmann::json::parse(
      testsupport::HttpDo(host, port, "GET", "/driver/pprof", auth, {}, 5000).body, nullptr, false);
  // Both figures are 200 although the service has only 4 workers, so waiting requests are not held
  // to the number of workers. That is what leaves room for the list, these figures and the
  // heartbeat.
  EXPECT_EQ(figures["waits"], kWaiting) << figures.dump();
  EXPECT_EQ(figures["workers_blocked"], kWaiting) << figures.dump();
  driver::HealthCheckResponse beat;
  ASSERT_TRUE(sim.HealthCheck(&beat, 5s).ok());
  EXPECT_EQ(beat.status(), driver::HealthCheckResponse::SERVING);

  auto refused =
      testsupport::HttpDo(host, port, "GET", "/driver/driver/modbus/schema", auth, {}, 5000);
  EXPECT_EQ(refused.status, 429) << refused.error << refused.body;
  EXPECT_EQ(nlohmann::json::parse(refused.body, nullptr, false)["code"], 429) << refused.body;
  // Still 200: the request over the bound was turned away before it was sent to the driver.
  EXPECT_EQ(sim.ReceivedOn(tools::driversim::Kind::kSchema).size(), size_t{kWaiting});

  // The driver goes away: every waiter ends with its failure, none hangs.
  sim.Shutdown();
  // The answers may be read only when no thread writes to them any more. The guard object above
  // finds nothing left to join afterwards.
  for (auto& c : clients) c.join();
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 400) << a.error << a.body;
    EXPECT_EQ(nlohmann::json::parse(a.body, nullptr, false)["code"], 130010013) << a.body;
  }
  proc.Signal(SIGTERM);
  auto status = proc.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << proc.Output();
}

}  // namespace
