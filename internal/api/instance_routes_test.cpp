// The instance record group, the operation routes and the debug relay over
// real HTTP, with the business objects on SQLite and the simulators behind
// them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/driver_handler.h"
#include "internal/api/operation_handler.h"
#include "internal/bll/instance_fixture.h"
#include "internal/router/router.h"
#include "service/cron/schedule.h"
#include "service/database/zone_fixture.h"
#include "service/logger/logger.h"
#include "service/middleware/http_middleware.h"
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
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // code below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    auto engine = std::make_shared<service::server::HttpEngine>();
    engine->Use(service::middleware::TraceMiddleware("/driver"));
    // Stands in for the token middleware: the user id it would leave.
    engine->Use([](service::server::HttpContext& c) {
      // A request without the header gets an empty user id, which is how the tests produce the 401
      // answer.
      c.Ctx().Values().user_id = c.GetHeader("X-Test-User").value_or("");
      c.Next();
    });
    router::RouteHandlers handlers;
    handlers.operation = std::make_shared<OperationHandler>(MakeOperation(keys_->private_pem));
    handlers.instances = base_;
    // The driver finds instances through base_, the same store the instance routes write to, so
    // the debug relay's group lookup sees what a test has stored.
    handlers.driver = std::make_shared<DriverHandler>(
        std::make_shared<bll::Driver>(bll::DriverOptions{}, bll::StoredInstanceLookup(base_)));
    router::Router router(std::move(handlers), true);
    ASSERT_TRUE(router.Register(*engine).ok());
    // Port 0 lets the system pick a free port; Do asks the started server for the real one.
    server_ = std::make_unique<service::server::HttpServer>(
        service::server::HttpServerOptions{"127.0.0.1", 0}, engine,
        std::make_shared<service::WorkerPool>(2, 16));
    ASSERT_TRUE(server_->Start().ok());
    op_sim_->SetServices("docker", {});
  }
  void TearDown() override {
    // The server stops before the base fixture takes down what its handlers use. The pointer is
    // still null when SetUp returned early.
    if (server_) server_->Stop(std::chrono::seconds(1));
    InstanceFixture::TearDown();
    // The zone outlives a test, and the time filter test ends with it set to CST-8, or stops
    // halfway when an assertion fails.
    service::database::SetZone("UTC0");
  }

  // Sends one request for the fixture's project. An empty user or trace leaves its header out
  // altogether, so user "" means an unauthenticated request rather than one with a blank id.
  testsupport::HttpResult Do(const std::string& method, const std::string& target,
                             const std::string& body = {}, const std::string& user = "u1",
                             const std::string& trace = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"x-request-project", project_}};
    if (!user.empty()) headers.push_back({"X-Test-User", user});
    if (!trace.empty()) headers.push_back({"X-Request-Id", trace});
    return testsupport::HttpDo("127.0.0.1", server_->Port(), method, target, headers, body);
  }
  testsupport::HttpResult List(const std::string& query) {
    return Do("GET", "/driver/driverInstance?query=" + apiclient::operation::QueryEscape(query));
  }

  // With exceptions off, a body that is not JSON becomes a discarded value, which equals no
  // expected document and contains no key, so such checks fail instead of throwing a parse error.
  static nlohmann::json Body(const testsupport::HttpResult& r) {
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  std::unique_ptr<service::server::HttpServer> server_;
};

TEST_P(InstanceRoutesTest, CreateReadListAndDeleteAnInstance) {
  // The apostrophe in the note must survive storing and reading back; it would break a statement
  // that had the value pasted into its text.
  auto created = Do("POST", "/driver/driverInstance",
                    R"({"name":"pump","driverType":"modbus","runMode":"one","distributed":"all",
                        "device":{"note":"it's"}})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = Body(created).value("InsertedID", "");
  ASSERT_EQ(id.size(), 24u) << created.body;

  auto got = Do("GET", "/driver/driverInstance/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  // The request carried only the id u1; the stored instance holds the user's name and email as
  // well.
  EXPECT_EQ(Body(got)["user"],
            nlohmann::json({{"id", "u1"}, {"name", "alice"}, {"email", "alice@example.com"}}));
  EXPECT_EQ(Body(got)["device"], nlohmann::json({{"note", "it's"}}));

  // The projection names only state and driverType, yet id and name are expected too. The
  // comparison covers the whole array, so an extra field such as device would fail it.
  auto listed = Do("GET", "/driver/driverInstance?query=" +
                              apiclient::operation::QueryEscape(
                                  R"({"withCount":true,"project":{"state":1,"driverType":1}})"));
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.Header("Count"), "1");
  EXPECT_EQ(Body(listed),
            nlohmann::json::parse(R"([{"id":")" + id +
                                  R"(","name":"pump","driverType":"modbus","state":"none"}])"));

  ASSERT_EQ(Do("DELETE", "/driver/driverInstance/" + id).status, 200);
  // Deleting an instance must also reach the operation service, as the last call made, under a
  // name joined from project, instance id and driver type: project p with id 42 would give
  // p-42-modbus.
  EXPECT_EQ(op_sim_->Calls().back().path, "/api/backend/driver/" + project_ + "-" + id + "-modbus");
  // Deleting is not idempotent: the second attempt is an error, not a quiet success.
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
  // The cases cover a run mode in the wrong letter case ("One", where "one" is accepted), a text
  // for autoReload and an array for device where objects belong, a missing user, and a query of
  // %7B, which decodes to a lone "{". Code 0 skips the checks of the error body.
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
  // A refusal must come before the write: an error answer alone would not show that the record was
  // kept out.
  EXPECT_EQ(CountAll(), 0);
}

TEST_P(InstanceRoutesTest, CatalogueAndInstallationGoToTheOperationService) {
  op_sim_->ClearCalls();
  auto catalogue = Do("GET", "/driver/driver");
  ASSERT_EQ(catalogue.status, 200) << catalogue.body;
  EXPECT_EQ(catalogue.Header("Count"), "0");
  EXPECT_EQ(Body(catalogue), nlohmann::json::array());
  // The project reaches the operation service as a query parameter, taken from the
  // x-request-project header that Do sends.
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
  // The escapes %20 and %3F decode to a space and "?". The simulator must see them inside the
  // path; an id forwarded without escaping would end the path at "?" and turn signature=x into a
  // query parameter.
  EXPECT_EQ(op_sim_->Calls().back().path, "/api/backend/installInfo/no pe?signature=x");

  auto no_instance = Do("POST", "/driver/driver/install", R"({"id":"d1","url":"u"})");
  EXPECT_EQ(no_instance.status, 400);
  EXPECT_EQ(Body(no_instance)["code"], 130010049);
}

// The request's own deadline ends the catalogue call, but not an
// installation, which only the operation service's limit bounds.
TEST_P(InstanceRoutesTest, InstallationOutlivesTheRequestDeadline) {
  // A second server is needed because the fixture's one has no short deadline set. It has no
  // middleware, so the requests below carry neither user nor project.
  auto engine = std::make_shared<service::server::HttpEngine>();
  // The handler is a temporary that is gone after this statement, so its routes have to hold what
  // they use themselves.
  OperationHandler(MakeOperation(keys_->private_pem)).Register(*engine);
  service::server::HttpServerOptions so{"127.0.0.1", 0};
  so.timeout = std::chrono::seconds(1);
  service::server::HttpServer short_server(so, engine,
                                           std::make_shared<service::WorkerPool>(2, 16));
  ASSERT_TRUE(short_server.Start().ok());
  // Both simulated answers take 1.5 s against a request deadline of 1 s: the catalogue call gives
  // up and answers 400, while the installation waits the extra half second and succeeds.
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
  // The id "late" exists only in the delayed answer, so it proves the relay waited for it.
  EXPECT_EQ(Body(installed), nlohmann::json({{"id", "late"}}));
  short_server.Stop(std::chrono::seconds(1));
}

TEST_P(InstanceRoutesTest, RoutesAppearInTheAPIDescription) {
  auto doc = Do("GET", "/driver/swagger/doc.json");
  ASSERT_EQ(doc.status, 200) << doc.body;
  const auto paths = Body(doc)["paths"];
  // The description leaves out the routes' leading "/driver" and writes parameters in braces:
  // /driver/driver/install appears as /driver/install, and /driver/driverInstance/:id as
  // /driverInstance/{id}.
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
    // The path is checked first because paths is const, and indexing a const json object with a
    // missing key is undefined behaviour.
    EXPECT_TRUE(paths.contains(path) && paths[path].contains(method)) << method << " " << path;
  }
}

// The first use of a fresh database file creates the tables as statements
// meet their absence: that is expected and logged at debug, never as an error
// or warning.
TEST_P(InstanceRoutesTest, FirstUseOfAFreshDatabaseLogsNoError) {
  const int level = service::logger::GetLevel();
  // The lines looked for are written at debug level, so the level has to be lowered before the
  // first request.
  service::logger::SetLevel(static_cast<int>(service::logger::Level::kDebug));
  service::logger::CapturedOutput out;
  // Listing comes first so that a read, not only a write, meets the missing table; it must still
  // answer 200.
  EXPECT_EQ(List(R"({"withCount":true})").status, 200);
  auto created = Do("POST", "/driver/driverInstance",
                    R"({"name":"pump","driverType":"modbus","runMode":"node"})");
  const std::string id = Body(created).value("InsertedID", "");
  EXPECT_EQ(Do("GET", "/driver/driverInstance/" + id).status, 200);
  // Restored before the first ASSERT, which would otherwise leave the test early with debug
  // logging on for the tests after it.
  service::logger::SetLevel(level);
  ASSERT_EQ(created.status, 200) << created.body;
  bool recovered = false;
  for (const auto& line : out.Lines()) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find("level=error"), std::string::npos);
    EXPECT_EQ(line.find("level=warning"), std::string::npos);
    // Looks for one line holding both texts. Without it the test would also pass if the missing
    // table were never met. "no such table" is SQLite's wording, so another backend would need its
    // own text here.
    recovered = recovered || (line.find("level=debug") != std::string::npos &&
                              line.find("no such table") != std::string::npos);
  }
  EXPECT_TRUE(recovered) << "the missing table is logged at debug\n" << out.Text();
}

// A database failure answers its code with a generic message and the
// request's trace id; the statement and its values are only in the log.
TEST_P(InstanceRoutesTest, DatabaseFailuresAnswerTheTraceIdNotTheStatement) {
  Seed(R"({"name":"pump","driverType":"modbus","runMode":"node"})");  // the table exists
  const int level = service::logger::GetLevel();
  service::logger::SetLevel(static_cast<int>(service::logger::Level::kInfo));
  service::logger::CapturedOutput out;
  // "nosuch" is no column of the table, so the filter gets as far as a statement and fails in the
  // database rather than in the query parser. The given trace id makes the answer and the log
  // entry comparable.
  auto r = Do("GET",
              "/driver/driverInstance?query=" +
                  apiclient::operation::QueryEscape(R"({"filter":{"nosuch":{"$regex":"^P"}}})"),
              "", "u1", "trace-h2-db");
  service::logger::SetLevel(level);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.Header("X-Trace-Id"), "trace-h2-db");
  auto body = Body(r);
  EXPECT_EQ(body["code"], 130030019) << r.body;
  EXPECT_EQ(body["message"], "数据库操作失败, trace_id: trace-h2-db") << r.body;
  // The detail is compared too, since it is the other field through which the database's text
  // could reach the client.
  EXPECT_EQ(body["detail"], body["message"]) << r.body;
  for (const char* hidden : {"SELECT", "nosuch", "P%", "driver_instance", "column"}) {
    EXPECT_EQ(r.body.find(hidden), std::string::npos) << hidden << " in " << r.body;
  }
  bool logged = false;
  for (const auto& line : out.Lines()) {
    // All four texts must stand on the same line: someone holding only the trace id from the
    // answer can then find the statement that failed.
    logged = logged ||
             (line.find("level=error") != std::string::npos &&
              line.find("trace_id=trace-h2-db") != std::string::npos &&
              line.find("SELECT") != std::string::npos && line.find("nosuch") != std::string::npos);
  }
  EXPECT_TRUE(logged) << out.Text();
}

// A time filter text laid out as a time that names none is refused with the
// query language's code instead of matching nothing; the zone does not
// change which texts those are.
TEST_P(InstanceRoutesTest, ImpossibleTimesInAFilterAreRefused) {
  Seed(R"({"name":"pump","driverType":"modbus","runMode":"node"})");
  // The refused texts include a month 13, an hour 25 with an offset, 30 February, 31 June inside
  // $and, and 29 February of 2023; the same day in the leap year 2024 is accepted. The accepted
  // bounds lie before the seeded instance was created, so it is listed once.
  struct Case {
    const char* filter;
    int status;
    size_t listed;
  } cases[] = {
      {R"({"createTime":{"$gte":"2024-13-45 99:99:99"}})", 400, 0},
      {R"({"createTime":{"$lt":"2024-02-30"}})", 400, 0},
      {R"({"createTime":{"$gte":"2024-01-01T25:00:00+08:00"}})", 400, 0},
      {R"({"createTime":"2023-02-29 00:00:00"})", 400, 0},
      {R"({"$and":[{"createTime":{"$lte":"2024-06-31"}}]})", 400, 0},
      {R"({"createTime":{"$gte":"2024-02-29 23:59:59"}})", 200, 1},
      {R"({"createTime":{"$gte":"2000-01-01T00:00:00+08:00"}})", 200, 1},
  };
  // These are POSIX zone strings, where the sign is reversed: CST-8 is eight hours ahead of UTC.
  for (const char* zone : {"UTC0", "CST-8"}) {
    service::database::SetZone(zone);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.filter);
      auto r = List(std::string(R"({"filter":)") + c.filter + "}");
      ASSERT_EQ(r.status, c.status) << r.body;
      if (c.status == 200) {
        EXPECT_EQ(Body(r).size(), c.listed) << r.body;
        // The listed count has meaning only for accepted filters; refused ones go on to the error
        // checks below.
        continue;
      }
      EXPECT_EQ(Body(r)["code"], 100020001) << r.body;
      EXPECT_NE(Body(r).value("message", "").find("no such time"), std::string::npos) << r.body;
    }
  }
}

// Instances the routes could never address, schedules the reload would
// refuse and names without bounds are not stored.
TEST_P(InstanceRoutesTest, UnaddressableIdsBadSchedulesAndBadNamesAreRefused) {
  // The other fields a valid instance needs, without braces so that they can be spliced into each
  // body. With them in place only the field under test can cause the refusal.
  const std::string node = R"("driverType":"m","runMode":"node")";
  struct Case {
    std::string method, target, body;
    int code;
    std::string key;  // the error body's field key
  };
  // 387 single-byte characters, the same number of bytes as the 129 three-byte ones below.
  const std::string long_name(129 * 3, 'x');
  std::string chinese;  // 129 characters of three bytes each
  for (int i = 0; i < 129; ++i) chinese += "泵";
  // Ids fail on slashes, spaces, "..", or 65 characters; names on control characters or length.
  // Schedules have six fields starting with seconds, so "0 0 25 * * *" asks for hour 25 and "* *
  // *" is too short. A disabled schedule is checked as well, and disable must not be text. PUT is
  // checked on its path id, where a%20b decodes to "a b". Nothing is stored as i1, so its cases
  // show that validation answers before the record matters.
  const std::vector<Case> cases = {
      {"POST", "/driver/driverInstance", R"({"id":"../../etc","name":"a",)" + node + "}", 130030028,
       "id"},
      {"POST", "/driver/driverInstance", R"({"id":"a/b","name":"a",)" + node + "}", 130030028,
       "id"},
      {"POST", "/driver/driverInstance", R"({"id":"..","name":"a",)" + node + "}", 130030028, "id"},
      {"POST", "/driver/driverInstance", R"({"id":"a b","name":"a",)" + node + "}", 130030028,
       "id"},
      {"POST", "/driver/driverInstance",
       R"({"id":")" + std::string(65, 'a') + R"(","name":"a",)" + node + "}", 130030028, "id"},
      {"POST", "/driver/driverInstance", R"({"groupId":"../g","name":"a",)" + node + "}", 130030030,
       "groupId"},
      {"POST", "/driver/driverInstance", R"({"name":"a\u0000b",)" + node + "}", 130030029, "name"},
      {"POST", "/driver/driverInstance", R"({"name":"a\nb",)" + node + "}", 130030029, "name"},
      {"POST", "/driver/driverInstance", R"({"name":")" + long_name + R"(",)" + node + "}",
       130030029, "name"},
      {"POST", "/driver/driverInstance", R"({"name":")" + chinese + R"(",)" + node + "}", 130030029,
       "name"},
      {"POST", "/driver/driverInstance",
       R"({"name":"a",)" + node + R"(,"autoReload":{"cronExpression":"bogus"}})", 130010050,
       "autoReload"},
      {"POST", "/driver/driverInstance",
       R"({"name":"a",)" + node +
           R"(,"autoReload":{"disable":true,"cronExpression":"0 0 25 * * *"}})",
       130010050, "autoReload"},
      {"POST", "/driver/driverInstance",
       R"({"name":"a",)" + node + R"(,"autoReload":{"disable":"true","cronExpression":"@daily"}})",
       130010050, "autoReload"},
      {"PUT", "/driver/driverInstance/a%20b", R"({"name":"a",)" + node + "}", 130030028, "id"},
      {"PUT", "/driver/driverInstance/..", R"({"name":"a",)" + node + "}", 130030028, "id"},
      {"PUT", "/driver/driverInstance/i1", R"({"name":"a\u0000",)" + node + "}", 130030029, "name"},
      {"PUT", "/driver/driverInstance/i1",
       R"({"name":"a",)" + node + R"(,"autoReload":{"cronExpression":"* * *"}})", 130010050,
       "autoReload"},
      {"PUT", "/driver/driverInstance/i1", R"({"name":"a","groupId":"g/1",)" + node + "}",
       130030030, "groupId"},
      {"PATCH", "/driver/driverInstance/i1", R"({"autoReload":{"cronExpression":"bogus"}})",
       130010050, "autoReload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 120));
    auto r = Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    auto body = Body(r);
    EXPECT_EQ(body["code"], c.code) << r.body;
    // The error body names the offending field as a key, so a client can tell which input to
    // correct.
    EXPECT_TRUE(body.contains(c.key)) << r.body;
  }
  EXPECT_EQ(CountAll(), 0);

  // The bounds themselves are accepted, and so is a schedule the reload reads.
  std::string chinese128;
  // 128 characters of three bytes make 384 bytes. Their acceptance shows that the name limit
  // counts characters; a limit of 128 bytes would refuse them.
  for (int i = 0; i < 128; ++i) chinese128 += "泵";
  // Every value sits on its limit: an id of 64 characters, a group id using "-", "." and "_", the
  // 128-character name, and a six-field schedule that fires every five minutes.
  auto created =
      Do("POST", "/driver/driverInstance",
         R"({"id":")" + std::string(64, 'a') + R"(","groupId":"g-1.x_2","name":")" + chinese128 +
             R"(",)" + node + R"(,"autoReload":{"cronExpression":"0 */5 * * * *"}})");
  EXPECT_EQ(created.status, 200) << created.body;
  // The message is the scheduler's own text, as the reload answers it.
  auto bogus = Do("PATCH", "/driver/driverInstance/" + std::string(64, 'a'),
                  R"({"autoReload":{"cronExpression":"bogus"}})");
  EXPECT_EQ(bogus.status, 400);
  // The expected text is taken from the parser instead of being written out, so rewording its
  // message does not break this test.
  auto parsed = service::cron::Parse("bogus");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(Body(bogus)["message"], parsed.error().Error()) << bogus.body;
}

// The creation time is the server's: a client's createTime is ignored on
// creation, and a replacement keeps the stored one.
TEST_P(InstanceRoutesTest, CreationTimeIsSetByTheServer) {
  // Two seconds of slack absorb small clock differences. The comparison below floors this to whole
  // seconds as well, since a stored time without fractions could otherwise look earlier:
  // 12:00:00.7 becomes 12:00:00.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
  auto created = Do("POST", "/driver/driverInstance",
                    R"({"name":"pump","driverType":"m","runMode":"node",
                        "createTime":"2001-01-01T00:00:00Z"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = Body(created).value("InsertedID", "");
  // Reads the time back through the API each time, so the checks see the stored value and not the
  // answer to the write.
  auto created_at = [&] {
    auto got = Do("GET", "/driver/driverInstance/" + id);
    EXPECT_EQ(got.status, 200) << got.body;
    return Body(got).value("createTime", "");
  };
  const std::string first = created_at();
  auto read = service::database::ParseTimeText(first);
  ASSERT_TRUE(read.has_value()) << first;
  EXPECT_GE(*read, std::chrono::floor<std::chrono::seconds>(before)) << first;

  for (const char* method : {"PUT", "PATCH"}) {
    SCOPED_TRACE(method);
    auto changed = Do(method, "/driver/driverInstance/" + id,
                      R"({"name":"pump","driverType":"m","runMode":"node",
                          "createTime":"2001-01-01T00:00:00Z"})");
    EXPECT_EQ(changed.status, 200) << changed.body;
    // The texts are compared exactly, so even a shift in precision or zone after an update fails,
    // not just the client's year 2001.
    EXPECT_EQ(created_at(), first);
  }
}

// The debug relay hands a driver only a JSON document.
TEST_P(InstanceRoutesTest, DebugRelayRefusesABodyThatIsNotJson) {
  // Covers an empty body, plain text, two documents cut short, and "{} trailing", a complete
  // document followed by more text: the whole body has to be one document.
  for (const std::string body : {"", "not json", "{\"a\":", "[1,2", "{} trailing"}) {
    SCOPED_TRACE(body);
    auto r = Do("POST", "/driver/driver/g1/debug", body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Body(r)["code"], 130010007) << r.body;
  }
  // A JSON document goes on to the group lookup, which finds no instance.
  auto relayed = Do("POST", "/driver/driver/g1/debug", R"({"ping":1})");
  EXPECT_EQ(relayed.status, 400) << relayed.body;
  // This code differs from the refusals above, which shows that the body passed the JSON check.
  EXPECT_EQ(Body(relayed)["code"], 130030027) << relayed.body;
}

// TEST_P cases run only for the parameters named here. SQLite is the one backend chosen, and the
// fresh database test depends on its error text.
INSTANTIATE_TEST_SUITE_P(SQLite, InstanceRoutesTest, ::testing::Values(Backend::kSqlite),
                         bll::testing::BackendName);

}  // namespace
}  // namespace internal::api
