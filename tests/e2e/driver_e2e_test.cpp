// Starts the real `driver` binary against the test servers and talks to it
// only through etcd, HTTP and gRPC.

#include <signal.h>

#include <chrono>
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

namespace {

using namespace std::chrono_literals;
using testsupport::Env;

constexpr char kSigningKey[] = "e2e-signing-key";

std::string UniqueName(const std::string& base) {
  std::random_device rd;
  return base + "-" + std::to_string(rd() % 1000000000);
}

struct ConfigParts {
  std::string server_name;
  std::string etcd;
  std::string redis;
  std::string db_type = "sqlite3";
  std::string sqlite_path;
  std::string extra;  // appended under App:
};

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
         p.extra;
}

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
  auto r = etcd.GetPrefix(service::Context().WithTimeout(5s), "/microservices/" + name + "/");
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::vector<service::etcd::KeyValue>{};
}

// Splits "scheme://host:port" into host and port.
std::pair<std::string, int> HostPort(const std::string& url) {
  auto rest = url.substr(url.find("://") + 3);
  auto colon = rest.rfind(':');
  return {rest.substr(0, colon), std::stoi(rest.substr(colon + 1))};
}

class DriverProcessTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  std::string binary_ = DRIVER_BINARY;
};

TEST_F(DriverProcessTest, StartsRegistersServesAndStopsOnSigterm) {
  auto etcd = Etcd();
  ASSERT_TRUE(etcd);
  ConfigParts parts;
  parts.server_name = UniqueName("e2e-driver");
  parts.etcd = Env("DRIVER_TEST_ETCD");
  parts.redis = Env("DRIVER_TEST_REDIS");
  parts.sqlite_path = dir_.Path() + "/not/yet/there/driver.db";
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
  std::vector<service::etcd::KeyValue> kvs;
  for (int i = 0; i < 100 && kvs.size() < 2; ++i) {
    std::this_thread::sleep_for(100ms);
    kvs = Registered(*etcd, parts.server_name);
  }
  ASSERT_EQ(kvs.size(), 2u) << proc.Output();
  nlohmann::json first, extra;
  for (const auto& kv : kvs) {
    auto rec = nlohmann::json::parse(kv.value);
    EXPECT_EQ(kv.key, "/microservices/" + parts.server_name + "/" + rec["id"].get<std::string>());
    EXPECT_NE(kv.lease, 0);
    (rec["metadata"].contains("env") ? first : extra) = rec;
  }
  ASSERT_FALSE(first.is_null());
  ASSERT_FALSE(extra.is_null());
  EXPECT_EQ(first["name"], parts.server_name);
  EXPECT_EQ(first["version"], "");
  EXPECT_EQ(first["metadata"], nlohmann::json({{"env", "e2e"}}));
  ASSERT_EQ(first["endpoints"].size(), 2u);
  auto http = HostPort(first["endpoints"][0]);
  auto grpc_addr = HostPort(first["endpoints"][1]);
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
    service::config::JWTAuthConfig jwt;
    jwt.SigningKey = kSigningKey;
    jwt.Expired = 600;
    auto auth = service::auth::NewJWTAuth(jwt, nullptr);
    auto token = auth->GenerateToken(service::Context(), "project", "p1", "u1")->access_token;
    std::vector<std::pair<std::string, std::string>> hdrs = {{"Authorization", "Bearer " + token},
                                                             {"x-request-project", "p1"}};
    auto list = testsupport::HttpDo(http.first, http.second, "GET", "/driver/driver/list", hdrs);
    EXPECT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.body, "[]");
    auto schema =
        testsupport::HttpDo(http.first, http.second, "GET", "/driver/driver/nope/schema", hdrs);
    EXPECT_EQ(schema.status, 400) << schema.body;
    EXPECT_EQ(nlohmann::json::parse(schema.body, nullptr, false)["code"], 130010013);
  }

  // gRPC: the health service reports serving.
  auto channel = grpc::CreateChannel(grpc_addr.first + ":" + std::to_string(grpc_addr.second),
                                     grpc::InsecureChannelCredentials());
  auto health = grpc::health::v1::Health::NewStub(channel);
  {
    grpc::ClientContext ctx;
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

TEST_F(DriverProcessTest, BadStartExitsOneWithClearMessage) {
  auto etcd = Etcd();
  ASSERT_TRUE(etcd);
  const std::string etcd_addr = Env("DRIVER_TEST_ETCD");
  const std::string redis_addr = Env("DRIVER_TEST_REDIS");

  struct Case {
    std::string name;
    std::string file;     // config file name
    std::string content;  // empty: use a valid configuration with `tweak`
    std::function<void(ConfigParts&)> tweak;
    std::string want;  // text expected in the output
  };
  auto valid = [&](const std::function<void(ConfigParts&)>& tweak) {
    ConfigParts p;
    p.server_name = UniqueName("e2e-bad");
    p.etcd = etcd_addr;
    p.redis = redis_addr;
    p.sqlite_path = dir_.Path() + "/bad.db";
    if (tweak) tweak(p);
    return MakeConfig(p);
  };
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
    if (!c.file.empty()) path = dir_.Write(c.file, c.content.empty() ? valid(c.tweak) : c.content);
    testsupport::Process proc({binary_, "-c", path});
    auto status = proc.Wait(30s);
    ASSERT_TRUE(status.has_value()) << proc.Output();
    EXPECT_EQ(*status, 1) << proc.Output();
    EXPECT_NE(proc.Output().find(c.want), std::string::npos) << proc.Output();
  }
}

TEST_F(DriverProcessTest, HelpAndVersion) {
  testsupport::Process help({binary_, "--help"});
  ASSERT_EQ(help.Wait(10s).value_or(-1), 0);
  EXPECT_NE(help.Output().find("Tamrel平台驱动管理服务"), std::string::npos);
  EXPECT_NE(help.Output().find("--conf"), std::string::npos);
  EXPECT_NE(help.Output().find("./configs/config.yaml"), std::string::npos);
  testsupport::Process version({binary_, "--version"});
  ASSERT_EQ(version.Wait(10s).value_or(-1), 0);
  EXPECT_NE(version.Output().find(DRIVER_VERSION), std::string::npos);
}

}  // namespace
