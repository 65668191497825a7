// The record groups of instructions, instruction logs and driver events over
// HTTP: their business objects on SQLite, the platform simulator behind them,
// and their entries in the API description.

#include <gtest/gtest.h>

#include "apiclient/testing_fixture.h"
#include "internal/bll/backend_fixture.h"
#include "internal/bll/driver_event.h"
#include "internal/bll/driver_instruct.h"
#include "internal/router/router.h"
#include "service/server/http_server.h"
#include "tests/support/http_client.h"

namespace internal::router {
namespace {

using nlohmann::json;

// Flows are not this test's concern.
class NoFlows : public bll::EventFlowTrigger {
 public:
  service::Status TriggerDriverEvent(const service::Context&, const std::string&,
                                     const json&) override {
    return service::Ok();
  }
};

// Builds for each test the chain a request takes: HTTP server, engine, routes, business objects
// and their stores on SQLite. TearDown stops the server first, because its handlers use the
// database that is closed later.
class RecordRoutesTest : public apiclient::testing::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // A fatal assertion inside the called SetUp returns from that function only, so its failure
    // has to be tested here. The same holds for opening the database below.
    if (HasFatalFailure()) return;
    ASSERT_NE(StartSim({}, {"core", "spm"}), nullptr);
    auto platform = MakeClient();
    ASSERT_NE(platform, nullptr);

    database_.Open(bll::testing::Backend::kSqlite, "routes");
    if (HasFatalFailure()) return;
    auto client = std::make_shared<service::database::Client>(database_.db);
    // The instruction and instruction log groups are given this same store object.
    auto log_store = std::make_shared<store::DriverInstructLog>(client);
    flow_pool_ = std::make_shared<service::WorkerPool>(1, 16);
    // Kept in the fixture as well as in the route groups, so a test can report an event directly
    // and read it back over HTTP.
    events_ = std::make_shared<bll::DriverEvent>(std::make_shared<store::DriverEvent>(client),
                                                 platform, std::make_shared<NoFlows>(), flow_pool_);
    RouteHandlers groups;
    groups.instruct = std::make_shared<bll::DriverInstruct>(
        std::make_shared<store::DriverInstruct>(client), log_store, platform);
    groups.instruct_log = std::make_shared<bll::DriverInstructLog>(log_store);
    groups.event = events_;

    auto engine = std::make_shared<service::server::HttpEngine>();
    Router router(groups, true);
    ASSERT_TRUE(router.Register(*engine).ok());
    // Port 0 lets the system choose a free port; requests ask the server for the real one through
    // Port().
    server_ = std::make_unique<service::server::HttpServer>(
        service::server::HttpServerOptions{"127.0.0.1", 0}, engine,
        std::make_shared<service::WorkerPool>(2, 16));
    ASSERT_TRUE(server_->Start().ok());
  }
  void TearDown() override {
    // TearDown also runs when an assertion ended SetUp early, so the server and the pool may not
    // exist yet.
    if (server_) server_->Stop(std::chrono::seconds(1));
    if (flow_pool_) flow_pool_->Stop();
    // The events object holds a store on this database, so the fixture gives up its reference
    // before closing it.
    events_.reset();
    database_.Close();
    PlatformTest::TearDown();
  }

  // Each request names project "p1", the same project under which the event test reports its
  // event.
  testsupport::HttpResult Do(const std::string& method, const std::string& target,
                             const std::string& body = {}) {
    return testsupport::HttpDo("127.0.0.1", server_->Port(), method, target,
                               {{"x-request-project", "p1"}}, body);
  }
  // Without exceptions, a body that is not JSON becomes a discarded value instead of ending the
  // test with a parse error.
  static json Body(const testsupport::HttpResult& r) { return json::parse(r.body, nullptr, false); }

  bll::testing::BackendDatabase database_;
  std::shared_ptr<service::WorkerPool> flow_pool_;
  std::shared_ptr<bll::DriverEvent> events_;
  std::unique_ptr<service::server::HttpServer> server_;
};

TEST_F(RecordRoutesTest, BadQueriesAnswerEachGroupsCode) {
  // The first three queries are an unfinished object, an array where an object is expected and a
  // limit that is text. The other three carry a date without a time of day, for which the event
  // group answers with plain 400 and a message, while the other two groups use codes of their own.
  struct Case {
    const char* target;
    int status;
    int code;
    const char* message_start;
  } cases[] = {
      {"/driver/instruct?query=%7B", 400, 130040006, ""},
      {"/driver/instructLog?query=%5B%5D", 400, 130050006, ""},
      {"/driver/event?query=%7B%22limit%22%3A%22x%22%7D", 400, 130020006, ""},
      // {"filter":{"time":{"$gte":"2024-01-01"}}}
      {"/driver/instruct?query=%7B%22filter%22%3A%7B%22time%22%3A%7B%22%24gte%22%3A%222024-01-01%22"
       "%7D%7D%7D",
       400, 130040017, ""},
      {"/driver/instructLog?query=%7B%22filter%22%3A%7B%22time%22%3A%7B%22%24gte%22%3A%222024-01-"
       "01%22%7D%7D%7D",
       400, 130050009, ""},
      {"/driver/event?query=%7B%22filter%22%3A%7B%22time%22%3A%7B%22%24gte%22%3A%222024-01-01%22%"
       "7D%7D%7D",
       400, 400, "时间范围字段格式错误:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Do("GET", c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Body(r).value("code", 0), c.code) << r.body;
    // rfind from position 0 can match only at the start, so this tests a prefix; an empty
    // message_start accepts any message.
    EXPECT_EQ(Body(r).value("message", "").rfind(c.message_start, 0), 0u) << r.body;
  }
}

TEST_F(RecordRoutesTest, InstructionsAndLogsGoInAndComeBackOverHttp) {
  // Only ids are sent. The names "pump" and "pump 1" read back below are therefore filled in on
  // the server side.
  auto created = Do("POST", "/driver/instruct",
                    R"({"table": {"id": "t1"}, "tableData": [{"id": "r1"}],
                        "time": "2024-03-01T10:00:00Z"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = Body(created).value("InsertedID", "");
  ASSERT_EQ(id.size(), 24u);
  auto log = Do("POST", "/driver/instructLog",
                R"({"serialNo": "s1", "status": "成功", "time": "2024-03-01T10:00:01Z"})");
  ASSERT_EQ(log.status, 200) << log.body;

  auto got = Do("GET", "/driver/instruct/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(Body(got)["table"].value("name", ""), "pump");
  EXPECT_EQ(Body(got)["tableData"][0].value("name", ""), "pump 1");

  // {"withCount":true}
  auto listed = Do("GET", "/driver/instructLog?query=%7B%22withCount%22%3Atrue%7D");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The total comes in a response header, and the body stays a plain array.
  EXPECT_EQ(listed.Header("Count"), "1");
  ASSERT_EQ(Body(listed).size(), 1u);
  // value() returns its default when the key is missing, so getting "<absent>" back proves that
  // the list entry has no serialNo.
  EXPECT_EQ(Body(listed)[0].value("serialNo", "<absent>"), "<absent>") << "only ids are listed";

  auto put = Do("PUT", "/driver/instruct/" + id,
                R"({"table": {"id": "t2"}, "time": "2024-03-02T10:00:00Z"})");
  EXPECT_EQ(put.status, 200) << put.body;
  got = Do("GET", "/driver/instruct/" + id);
  // The table changed from t1 to t2 without a name being sent, so "valve" shows that the name
  // follows the new id.
  EXPECT_EQ(Body(got)["table"].value("name", ""), "valve") << got.body;
  EXPECT_EQ(Do("DELETE", "/driver/instruct/" + id).status, 200);
  got = Do("GET", "/driver/instruct/" + id);
  // The body must still be a JSON object, because value() throws on other types; a deleted record
  // is recognised by its missing id.
  EXPECT_EQ(Body(got).value("id", "<absent>"), "<absent>") << got.body;
}

TEST_F(RecordRoutesTest, ReportedEventsAreListedAndReadOverHttp) {
  // The event enters through the business object and not through a POST, so the test covers the
  // path from a reported event to the HTTP answers.
  ASSERT_TRUE(events_
                  ->HandleEvent(service::Context::Background(), "p1",
                                {{"table", "t1"}, {"id", "r1"}, {"eventId", "alarm"}, {"data", 3}})
                  .ok());
  auto listed = Do("GET", "/driver/event");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(Body(listed).size(), 1u);
  // Copied, because Body returns a temporary and a reference into it would dangle after this
  // statement.
  const json event = Body(listed)[0];
  // The list gives the table by id only, while reading the single event below also gives its name.
  EXPECT_EQ(event["table"], json({{"id", "t1"}}));
  EXPECT_EQ(event["tableData"], json({{"id", "r1"}, {"name", "pump 1"}}));
  // nlohmann compares numbers by value across integer and floating types, so the reported 3
  // matches whether it comes back as 3 or 3.0.
  EXPECT_EQ(event["data"], 3.0);
  auto got = Do("GET", "/driver/event/" + event.value("id", ""));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(Body(got)["table"].value("name", ""), "pump");
}

TEST_F(RecordRoutesTest, TheApiDescriptionListsTheGroups) {
  auto doc = Do("GET", "/driver/swagger/doc.json");
  ASSERT_EQ(doc.status, 200) << doc.body;
  // A description without "paths" gives null here, and the first contains check below then fails
  // cleanly.
  const json paths = Body(doc)["paths"];
  for (const char* prefix : {"/instruct", "/instructLog", "/event"}) {
    SCOPED_TRACE(prefix);
    // `paths` is const, and operator[] on a const object requires an existing key, so presence is
    // asserted before indexing.
    ASSERT_TRUE(paths.contains(prefix)) << paths.dump();
    EXPECT_TRUE(paths[prefix].contains("get"));
    EXPECT_TRUE(paths[prefix].contains("post"));
    const std::string one = std::string(prefix) + "/{id}";
    ASSERT_TRUE(paths.contains(one));
    for (const char* m : {"get", "patch", "put", "delete"}) EXPECT_TRUE(paths[one].contains(m));
  }
  EXPECT_TRUE(Body(doc)["definitions"].contains("DriverEventSchema"));
}

}  // namespace
}  // namespace internal::router
