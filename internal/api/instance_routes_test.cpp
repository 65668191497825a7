// The instance record group and the operation routes over real HTTP, with
// the business objects on SQLite and the simulators behind them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/operation_handler.h"
#include "internal/bll/instance_fixture.h"
#include "internal/router/router.h"
#include "service/server/http_server.h"
#include "tests/support/http_client.h"

namespace internal::api {
namespace {

using bll::testing::Backend;
using ::testing::HasSubstr;

class InstanceRoutesTest : public bll::testing::InstanceFixture {
 protected:
  void SetUp() override {
    InstanceFixture::SetUp();
    if (HasFatalFailure()) return;
    auto engine = std::make_shared<service::server::HttpEngine>();
    // Stands in for the token middleware: the user id it would leave.
    engine->Use([](service::server::HttpContext& c) {
      c.Ctx().Values().user_id = c.GetHeader("X-Test-User").value_or("");
      c.Next();
    });
    router::RouteHandlers handlers;
    handlers.operation = std::make_shared<OperationHandler>(MakeOperation(keys_->private_pem));
    handlers.instances = base_;
    router::Router router(std::move(handlers), true);
    ASSERT_TRUE(router.Register(*engine).ok());
    server_ = std::make_unique<service::server::HttpServer>(
        service::server::HttpServerOptions{"127.0.0.1", 0}, engine,
        std::make_shared<service::WorkerPool>(2, 16));
    ASSERT_TRUE(server_->Start().ok());
    op_sim_->SetServices("docker", {});
  }
  void TearDown() override {
    if (server_) server_->Stop(std::chrono::seconds(1));
    InstanceFixture::TearDown();
  }

  testsupport::HttpResult Do(const std::string& method, const std::string& target,
                             const std::string& body = {}, const std::string& user = "u1") {
    std::vector<std::pair<std::string, std::string>> headers = {{"x-request-project", project_}};
    if (!user.empty()) headers.push_back({"X-Test-User", user});
    return testsupport::HttpDo("127.0.0.1", server_->Port(), method, target, headers, body);
  }

  static nlohmann::json Body(const testsupport::HttpResult& r) {
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  std::unique_ptr<service::server::HttpServer> server_;
};

TEST_P(InstanceRoutesTest, CreateReadListAndDeleteAnInstance) {
  auto created = Do("POST", "/driver/driverInstance",
                    R"({"name":"pump","driverType":"modbus","runMode":"one","distributed":"all",
                        "device":{"note":"it's"}})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = Body(created).value("InsertedID", "");
  ASSERT_EQ(id.size(), 24u) << created.body;

  auto got = Do("GET", "/driver/driverInstance/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(Body(got)["user"],
            nlohmann::json({{"id", "u1"}, {"name", "alice"}, {"email", "alice@example.com"}}));
  EXPECT_EQ(Body(got)["device"], nlohmann::json({{"note", "it's"}}));

  auto listed = Do("GET", "/driver/driverInstance?query=" +
                              apiclient::operation::QueryEscape(
                                  R"({"withCount":true,"project":{"state":1,"driverType":1}})"));
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.Header("Count"), "1");
  EXPECT_EQ(Body(listed),
            nlohmann::json::parse(R"([{"id":")" + id +
                                  R"(","name":"pump","driverType":"modbus","state":"none"}])"));

  ASSERT_EQ(Do("DELETE", "/driver/driverInstance/" + id).status, 200);
  EXPECT_EQ(op_sim_->Calls().back().path, "/api/backend/driver/" + project_ + "-" + id + "-modbus");
  auto gone = Do("DELETE", "/driver/driverInstance/" + id);
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(Body(gone)["code"], 100030002);
}

TEST_P(InstanceRoutesTest, BadInputIsRefusedAndNothingIsStored) {
  struct Case {
    std::string method, target, body, user;
    int status, code;
    std::string key;  // the error body's field key, or "field"
  };
  const std::vector<Case> cases = {
      {"POST", "/driver/driverInstance",
       R"({"name":"a","driverType":"m","runMode":"One","distributed":"all"})", "u1", 400, 130030009,
       "runMode"},
      {"POST", "/driver/driverInstance",
       R"({"name":"a","driverType":"m","runMode":"node","autoReload":"yes"})", "u1", 400, 100020001,
       "field"},
      {"POST", "/driver/driverInstance",
       R"({"name":"a","driverType":"m","runMode":"node","device":[1]})", "u1", 400, 100020001,
       "field"},
      {"POST", "/driver/driverInstance", R"({"name":"a","driverType":"m","runMode":"node"})", "",
       401, 0, ""},
      {"GET", "/driver/driverInstance?query=%7B", "", "u1", 400, 130030006, "field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto r = Do(c.method, c.target, c.body, c.user);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.code != 0) {
      auto body = Body(r);
      EXPECT_EQ(body["code"], c.code) << r.body;
      EXPECT_TRUE(body.contains(c.key)) << r.body;
    }
  }
  EXPECT_EQ(CountAll(), 0);
}

TEST_P(InstanceRoutesTest, CatalogueAndInstallationGoToTheOperationService) {
  op_sim_->ClearCalls();
  auto catalogue = Do("GET", "/driver/driver");
  ASSERT_EQ(catalogue.status, 200) << catalogue.body;
  EXPECT_EQ(catalogue.Header("Count"), "0");
  EXPECT_EQ(Body(catalogue), nlohmann::json::array());
  EXPECT_EQ(op_sim_->Calls().back().Query("projectId"), project_);

  // The project comes from the request, not from the body.
  auto installed = Do("POST", "/driver/driver/install",
                      R"({"id":"d1","projectId":"other","url":"u","instanceId":"i1"})");
  ASSERT_EQ(installed.status, 200) << installed.body;
  const std::string id = Body(installed).value("id", "");
  ASSERT_FALSE(id.empty()) << installed.body;
  EXPECT_EQ(nlohmann::json::parse(op_sim_->Calls().back().body)["projectId"], project_);

  auto info = Do("GET", "/driver/installInfo/" + id);
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(Body(info)["id"], id);
  EXPECT_TRUE(Body(info).contains("download"));

  // An id from outside stays one path segment of the forwarded request.
  auto missing = Do("GET", "/driver/installInfo/no%20pe%3Fsignature=x");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(Body(missing)["code"], 130010047);
  EXPECT_EQ(Body(missing)["message"], "no installation no pe?signature=x");
  EXPECT_EQ(op_sim_->Calls().back().path, "/api/backend/installInfo/no pe?signature=x");

  auto no_instance = Do("POST", "/driver/driver/install", R"({"id":"d1","url":"u"})");
  EXPECT_EQ(no_instance.status, 400);
  EXPECT_EQ(Body(no_instance)["code"], 130010049);
}

// The request's own deadline ends the catalogue call, but not an
// installation, which only the operation service's limit bounds.
TEST_P(InstanceRoutesTest, InstallationOutlivesTheRequestDeadline) {
  auto engine = std::make_shared<service::server::HttpEngine>();
  OperationHandler(MakeOperation(keys_->private_pem)).Register(*engine);
  service::server::HttpServerOptions so{"127.0.0.1", 0};
  so.timeout = std::chrono::seconds(1);
  service::server::HttpServer short_server(so, engine,
                                           std::make_shared<service::WorkerPool>(2, 16));
  ASSERT_TRUE(short_server.Start().ok());
  op_sim_->SetBehaviour("GET /api/backend/driver",
                        {.delay = std::chrono::milliseconds(1500), .body = "[]"});
  op_sim_->SetBehaviour("POST /api/backend/driver/install",
                        {.delay = std::chrono::milliseconds(1500), .body = R"({"id":"late"})"});
  auto listed = testsupport::HttpDo("127.0.0.1", short_server.Port(), "GET", "/driver/driver");
  EXPECT_EQ(listed.status, 400) << listed.body;
  EXPECT_EQ(Body(listed)["code"], 130010048);
  auto installed =
      testsupport::HttpDo("127.0.0.1", short_server.Port(), "POST", "/driver/driver/install", {},
                          R"({"id":"d1","url":"u","instanceId":"i1"})");
  EXPECT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(Body(installed), nlohmann::json({{"id", "late"}}));
  short_server.Stop(std::chrono::seconds(1));
}

TEST_P(InstanceRoutesTest, RoutesAppearInTheAPIDescription) {
  auto doc = Do("GET", "/driver/swagger/doc.json");
  ASSERT_EQ(doc.status, 200) << doc.body;
  const auto paths = Body(doc)["paths"];
  for (const auto& [path, method] :
       std::vector<std::pair<std::string, std::string>>{{"/driver", "get"},
                                                        {"/installInfo/{id}", "get"},
                                                        {"/driver/install", "post"},
                                                        {"/driverInstance", "get"},
                                                        {"/driverInstance", "post"},
                                                        {"/driverInstance/{id}", "get"},
                                                        {"/driverInstance/{id}", "patch"},
                                                        {"/driverInstance/{id}", "put"},
                                                        {"/driverInstance/{id}", "delete"}}) {
    EXPECT_TRUE(paths.contains(path) && paths[path].contains(method)) << method << " " << path;
  }
}

INSTANTIATE_TEST_SUITE_P(SQLite, InstanceRoutesTest, ::testing::Values(Backend::kSqlite),
                         bll::testing::BackendName);

}  // namespace
}  // namespace internal::api
