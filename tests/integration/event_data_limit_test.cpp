// The size of a stored event's data is bounded: events sent by a driver over
// gRPC `Event`, and events created over HTTP, whose data is larger than the
// limit are refused and not stored; events within it are stored.

#include <gtest/gtest.h>

#include "apiclient/testing_fixture.h"
#include "internal/bll/backend_fixture.h"
#include "internal/bll/driver_event.h"
#include "internal/grpc/hub_fixture.h"
#include "internal/router/router.h"
#include "service/server/http_server.h"
#include "tests/support/http_client.h"

namespace {

using nlohmann::json;

constexpr size_t kLimit = 4096;
constexpr char kTooLarge[] = "事件数据过大";

class NoFlows : public internal::bll::EventFlowTrigger {
 public:
  service::Status TriggerDriverEvent(const service::Context&, const std::string&,
                                     const json&) override {
    return service::Ok();
  }
};

class EventDataLimitTest : public apiclient::testing::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(StartSim({}, {"core", "spm"}), nullptr);
    auto platform = MakeClient();
    ASSERT_NE(platform, nullptr);
    database_.Open(internal::bll::testing::Backend::kSqlite, "eventlimit");
    if (HasFatalFailure()) return;
    store_ = std::make_shared<internal::store::DriverEvent>(
        std::make_shared<service::database::Client>(database_.db));
    flow_pool_ = std::make_shared<service::WorkerPool>(1, 16);
    events_ = std::make_shared<internal::bll::DriverEvent>(
        store_, platform, std::make_shared<NoFlows>(), flow_pool_,
        internal::bll::DriverEventLimits{.data_bytes = kLimit});
  }
  void TearDown() override {
    if (flow_pool_) flow_pool_->Stop();
    events_.reset();
    database_.Close();
    PlatformTest::TearDown();
  }

  // Data of the stored events, in the order they were stored.
  std::vector<std::string> Stored() {
    service::database::QueryOption all;
    all.project = {"data"};
    all.sort = {{"id", 1}};
    auto found = store_->Query(service::Context(), "p1", all);
    EXPECT_TRUE(found.ok()) << found.error().Error();
    std::vector<std::string> out;
    if (found.ok()) {
      for (const auto& e : found->second) out.push_back(e.data.value_or(""));
    }
    return out;
  }

  internal::bll::testing::BackendDatabase database_;
  std::shared_ptr<internal::store::DriverEvent> store_;
  std::shared_ptr<service::WorkerPool> flow_pool_;
  std::shared_ptr<internal::bll::DriverEvent> events_;
};

// A text is stored as it is, other data as its JSON text: the limit counts
// those bytes.
TEST_F(EventDataLimitTest, DriverEventsOverTheLimitAreRefused) {
  internal::grpc::testing::HubOptions opts;
  opts.events = events_;
  internal::grpc::testing::Hub hub(std::move(opts));
  auto driver = hub.NewDriver(internal::grpc::testing::Ident("s1", "p1"));
  const std::string at_limit(kLimit, 'a');
  // {"k":"<text>"} is 8 bytes more than the text.
  const json object_over = {{"k", std::string(kLimit - 7, 'b')}};
  const json object_at = {{"k", std::string(kLimit - 8, 'c')}};
  struct Case {
    json data;
    bool stored;
  } cases[] = {
      {at_limit, true},
      {at_limit + "x", false},
      {object_at, true},
      {object_over, false},
      {std::string(3 << 20, 'd'), false},
      {json::array({"a", "b"}), true},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    const std::string sent =
        json({{"table", "t1"}, {"id", "r1"}, {"eventId", "alarm"}, {"data", c.data}}).dump();
    SCOPED_TRACE(sent.substr(0, 60));
    driver::Response resp;
    auto st = driver->Event(sent, &resp);
    if (c.stored) {
      EXPECT_TRUE(st.ok()) << st.error_message();
      expected.push_back(c.data.is_string() ? c.data.get<std::string>() : c.data.dump());
    } else {
      EXPECT_FALSE(st.ok());
      EXPECT_NE(st.error_message().find(kTooLarge), std::string::npos) << st.error_message();
    }
  }
  EXPECT_EQ(Stored(), expected);
}

// Over HTTP the refusal carries the event-create code; a change of a stored
// event to larger data is refused the same way and leaves it as it was.
TEST_F(EventDataLimitTest, HttpCreateAndReplaceOverTheLimitAreRefused) {
  internal::router::RouteHandlers groups;
  groups.event = events_;
  auto engine = std::make_shared<service::server::HttpEngine>();
  internal::router::Router router(groups, false);
  ASSERT_TRUE(router.Register(*engine).ok());
  service::server::HttpServer server({"127.0.0.1", 0}, engine,
                                     std::make_shared<service::WorkerPool>(2, 16));
  ASSERT_TRUE(server.Start().ok());
  auto call = [&](const std::string& method, const std::string& path, const json& data) {
    json body = {{"event", "alarm"},
                 {"table", {{"id", "t1"}}},
                 {"tableData", {{"id", "r1"}}},
                 {"data", data}};
    return testsupport::HttpDo("127.0.0.1", server.Port(), method, path,
                               {{"x-request-project", "p1"}}, body.dump());
  };
  auto created = call("POST", "/driver/event", "small");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = json::parse(created.body).value("InsertedID", "");

  struct Case {
    const char* method;
    std::string path;
  } cases[] = {
      {"POST", "/driver/event"}, {"PUT", "/driver/event/" + id}, {"PATCH", "/driver/event/" + id}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto refused = call(c.method, c.path, std::string(kLimit + 1, 'x'));
    EXPECT_EQ(refused.status, 400) << refused.body;
    const json body = json::parse(refused.body, nullptr, false);
    EXPECT_EQ(body.value("code", 0), 130020008) << refused.body;
    EXPECT_NE(body.value("message", "").find(kTooLarge), std::string::npos) << refused.body;
  }
  EXPECT_EQ(Stored(), std::vector<std::string>{"small"});
  server.Stop(std::chrono::seconds(1));
}

}  // namespace
