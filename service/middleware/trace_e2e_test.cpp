// A request's trace over real sockets: the HTTP server with the trace
// middleware, a handler that calls the platform through the gRPC client, and
// the platform simulator that records each call's metadata.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "apiclient/testing_fixture.h"
#include "service/context/trace.h"
#include "service/logger/logger.h"
#include "service/middleware/http_middleware.h"
#include "service/server/http_server.h"
#include "tests/support/http_client.h"

namespace service::middleware {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kUserGet[] = "/core.UserService/Get";

// Builds the whole chain anew for each test: simulator, client, engine, worker pool, server. The
// order matters, because the handler captures the client and the server takes the engine and the
// pool.
class TraceE2ETest : public apiclient::testing::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // A fatal failure in the base SetUp ends that function alone, so it is checked here before the
    // simulator is started on a half-built fixture.
    if (HasFatalFailure()) return;
    sim_ = StartSim({}, {"core", "spm"});
    ASSERT_NE(sim_, nullptr);
    client_ = MakeClient();
    ASSERT_NE(client_, nullptr);

    auto engine = std::make_shared<server::HttpEngine>();
    engine->Use(TraceMiddleware("/driver"));
    // The lambda holds its own shared_ptr to the client. It hands c.Ctx() to both the client call
    // and the logger, and that context is what carries the trace to the platform and into the log
    // line.
    engine->Add("GET", "/driver/user", [client = client_](server::HttpContext& c) {
      nlohmann::json user;
      auto got = client->GetUser(c.Ctx(), "p1", "u1", &user);
      logger::WithContext(c.Ctx()).Infof("user looked up: %v", got.ok());
      c.Data(got.ok() ? 200 : 500, "text/plain", got.ok() ? user.dump() : got.error().Error());
    });
    pool_ = std::make_shared<WorkerPool>(2, 16);
    // Port 0 lets the system pick a free port, which Get reads back through Port().
    server_ = std::make_unique<server::HttpServer>(
        server::HttpServerOptions{"127.0.0.1", 0, std::chrono::seconds(10)}, engine, pool_);
    ASSERT_TRUE(server_->Start().ok());
  }

  void TearDown() override {
    // server_ is still null when SetUp stopped early. The server is stopped before the base class
    // tears down what the handler calls.
    if (server_) server_->Stop(std::chrono::seconds(1));
    PlatformTest::TearDown();
  }

  testsupport::HttpResult Get(std::vector<std::pair<std::string, std::string>> headers) {
    return testsupport::HttpDo("127.0.0.1", server_->Port(), "GET", "/driver/user", headers);
  }

  platformsim::PlatformSim* sim_ = nullptr;
  std::shared_ptr<apiclient::Client> client_;
  std::shared_ptr<WorkerPool> pool_;
  std::unique_ptr<server::HttpServer> server_;
};

TEST_F(TraceE2ETest, TheCallersTraceReachesThePlatformAndTheLog) {
  logger::SetLevel(4);
  logger::CapturedOutput captured;
  const std::string tid = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string pid = "00f067aa0ba902b7";
  auto r = Get({{"traceparent", "00-" + tid + "-" + pid + "-01"}});
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("X-Trace-Id"), tid);
  EXPECT_EQ(r.Header("traceparent"), "");

  // The token fetch and the lookup are both children of the request's span.
  const auto calls = sim_->Calls();
  ASSERT_GE(calls.size(), 2u);
  ASSERT_EQ(sim_->CallsTo(kUserGet).size(), 1u);
  // Pins the trace id and the flags and captures the 16 hex digits of the parent id, the one part
  // the test cannot know beforehand.
  const std::regex form("00-" + tid + "-([0-9a-f]{16})-01");
  std::string span;
  for (const auto& call : calls) {
    SCOPED_TRACE(call.method);
    std::smatch m;
    const std::string parent = call.Header("traceparent");
    ASSERT_TRUE(std::regex_match(parent, m, form)) << parent;
    // The first call sets the reference span, and the calls after it must carry the same one.
    if (span.empty()) span = m[1];
    EXPECT_EQ(m[1], span);
  }
  // An equal id would mean the caller's parent was passed on instead of a span made for this
  // request.
  EXPECT_NE(span, pid);

  const std::string text = captured.Text();
  EXPECT_THAT(text, HasSubstr("trace_id=" + tid));
  // Without this flag the loop would pass when no line matches at all.
  bool logged = false;
  for (const auto& line : captured.Lines()) {
    if (line.find("user looked up: true") != std::string::npos) {
      logged = true;
      EXPECT_THAT(line, HasSubstr("trace_id=" + tid));
    }
  }
  EXPECT_TRUE(logged) << text;
}

TEST_F(TraceE2ETest, WithoutATraceparentTheRequestStartsATrace) {
  // The W3C format allows only lower-case hex digits, so this header is invalid although one is
  // sent.
  auto r = Get({{"traceparent", "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string tid = r.Header("X-Trace-Id");
  ASSERT_TRUE(trace::IsTraceID(tid)) << tid;
  auto lookups = sim_->CallsTo(kUserGet);
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_THAT(lookups[0].Header("traceparent"), ::testing::StartsWith("00-" + tid + "-"));

  // A second request has a trace of its own.
  sim_->ClearCalls();
  auto again = Get({});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_NE(again.Header("X-Trace-Id"), tid);
  lookups = sim_->CallsTo(kUserGet);
  // The count is one again because the calls were cleared before the second request.
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_THAT(lookups[0].Header("traceparent"),
              ::testing::StartsWith("00-" + again.Header("X-Trace-Id") + "-"));
  EXPECT_THAT(lookups[0].Header("traceparent"), Not(HasSubstr(tid)));
}

}  // namespace
}  // namespace service::middleware
