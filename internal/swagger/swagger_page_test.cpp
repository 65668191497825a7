// Serves the page from a real HTTP server and renders it in headless Chromium.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "internal/swagger/swagger.h"
#include "service/server/http_server.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace internal::swagger {
namespace {

// A fixed path: the rendering test fails, and is not skipped, when nothing executable is there.
constexpr char kChromium[] = "/usr/bin/chromium";

// Covers a path parameter, a body record and a query parameter under two tags. The summaries and
// the documented paths are looked for again in the rendered page, so a change here needs the same
// change there.
std::vector<Operation> SampleOps() {
  return {
      {.method = "GET",
       .path = "/driver/driver/:id/schema",
       .summary = "获取驱动配置结构",
       .tag = "驱动",
       .params = {{.name = "id", .in = "path", .description = "驱动ID", .required = true}},
       .produces = "application/javascript"},
      {.method = "POST",
       .path = "/driver/driver/command",
       .summary = "执行驱动指令",
       .tag = "驱动",
       .params = {{.name = "data", .in = "body", .required = true, .schema = "Command"}}},
      {.method = "GET",
       .path = "/driver/event",
       .summary = "查询驱动事件",
       .tag = "事件",
       .params = {{.name = "query", .in = "query", .description = "查询条件"}}},
  };
}

// Every test gets its own engine and server, so nothing carries over from one to the next.
class SwaggerPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = std::make_shared<service::server::HttpEngine>();
    // Stands in for the token middleware: the page must not pass through it.
    engine->Use([](service::server::HttpContext& c) {
      // If the page's route went through the middleware, the checks for 200 and 301 would see this
      // 401 instead.
      c.Data(401, "text/plain", "middleware");
      c.Abort();
    });
    Mount(*engine, SampleOps());
    // Port 0 lets the system pick a free port, which the tests then read back through Port().
    server_ = std::make_unique<service::server::HttpServer>(
        service::server::HttpServerOptions{"127.0.0.1", 0, std::chrono::seconds(10)}, engine,
        std::make_shared<service::WorkerPool>(2, 64));
    ASSERT_TRUE(server_->Start().ok());
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after SetUp has failed, so the server may not exist yet.
    if (server_) server_->Stop(std::chrono::seconds(1));
  }

  testsupport::HttpResult Get(const std::string& target) {
    return testsupport::HttpDo("127.0.0.1", server_->Port(), "GET", target);
  }

  std::unique_ptr<service::server::HttpServer> server_;
};

TEST_F(SwaggerPageTest, ServesFilesWithTheirTypes) {
  struct Case {
    std::string target;
    std::string content_type;
    std::string contains;
    size_t min_size;
  };
  // The text and the minimum size together tell the right file from an empty, cut or swapped one.
  // The -1 in the first case is the Swagger UI setting that hides the models section, whose effect
  // the Chromium test checks.
  const Case cases[] = {
      {"/driver/swagger/index.html", "text/html; charset=utf-8", "defaultModelsExpandDepth: -1",
       100},
      {"/driver/swagger/doc.json", "application/json; charset=utf-8", "\"swagger\":\"2.0\"", 100},
      {"/driver/swagger/swagger-ui.css", "text/css; charset=utf-8", ".swagger-ui", 10000},
      {"/driver/swagger/swagger-ui-bundle.js", "application/javascript; charset=utf-8",
       "SwaggerUIBundle", 100000},
  };
  for (const auto& tc : cases) {
    auto r = Get(tc.target);
    // Without an answer the status, header and body mean nothing, so a transport error ends the
    // test here.
    ASSERT_EQ(r.error, "") << tc.target;
    EXPECT_EQ(r.status, 200) << tc.target;
    EXPECT_EQ(r.Header("Content-Type"), tc.content_type) << tc.target;
    EXPECT_NE(r.body.find(tc.contains), std::string::npos) << tc.target;
    EXPECT_GE(r.body.size(), tc.min_size) << tc.target;
  }
  // Compared as parsed values, so key order and spacing in the served text do not matter.
  auto doc = nlohmann::json::parse(Get("/driver/swagger/doc.json").body);
  EXPECT_EQ(doc, Document(SampleOps()));
}

TEST_F(SwaggerPageTest, FolderRedirectsToPageAndUnknownFileIsNoRoute) {
  for (const std::string target : {"/driver/swagger", "/driver/swagger/"}) {
    auto r = Get(target);
    ASSERT_EQ(r.error, "") << target;
    EXPECT_EQ(r.status, 301) << target;
    EXPECT_EQ(r.Header("Location"), "/driver/swagger/index.html") << target;
  }
  // Names are matched whole: a known file with something added behind it, or a folder put before
  // it, is as unknown as "nope.js".
  for (const std::string target :
       {"/driver/swagger/nope.js", "/driver/swagger/index.html/x", "/driver/swagger/ui/doc.json"}) {
    auto r = Get(target);
    ASSERT_EQ(r.error, "") << target;
    EXPECT_EQ(r.status, 404) << target;
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_EQ(body.value("code", 0), 100030003) << target << ": " << r.body;
    EXPECT_EQ(body.value("message", ""), "未找到请求路由") << target;
  }
}

TEST_F(SwaggerPageTest, ChromiumRendersOperationsWithoutModels) {
  ASSERT_EQ(access(kChromium, X_OK), 0)
      << kChromium << " is missing: install the Debian package chromium (scripts/install-deps.sh)";
  // A new profile keeps settings and cache of other runs out. Declared before the process, it is
  // destroyed after it.
  testsupport::TempDir profile;
  std::string url =
      "http://127.0.0.1:" + std::to_string(server_->Port()) + "/driver/swagger/index.html";
  // --dump-dom prints the page as its scripts have left it, and the virtual time budget of 10000
  // ms gives them room to fetch and render doc.json first.
  testsupport::Process chromium(
      {kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--user-data-dir=" + profile.Path(), "--virtual-time-budget=10000", "--dump-dom", url});
  ASSERT_TRUE(chromium.Started());
  // Bounds real time, which the virtual budget does not, so a hanging browser fails the test.
  auto status = chromium.Wait(std::chrono::seconds(90));
  ASSERT_TRUE(status.has_value()) << "chromium did not finish:\n" << chromium.Output();
  ASSERT_EQ(*status, 0) << chromium.Output();
  std::string dom = chromium.Output();

  auto contains = [&dom](const std::string& text) { return dom.find(text) != std::string::npos; };
  // The data-path values are the documented paths: "/driver/{id}/schema" shows that the first
  // "/driver" of the routed path went into the base path.
  for (const std::string text :
       {"驱动管理管理服务", "驱动管理接口文档", "获取驱动配置结构", "执行驱动指令", "查询驱动事件",
        "data-path=\"/driver/{id}/schema\"", "data-path=\"/driver/command\"",
        "data-path=\"/event\"", "opblock-tag", "authorize"}) {
    EXPECT_TRUE(contains(text)) << "missing " << text << " in:\n" << dom;
  }
  // SampleOps defines the record "Command", so a models section would have something to list. The
  // open quote also matches class lists that begin with "models".
  EXPECT_FALSE(contains("class=\"models")) << dom;
  // Swagger UI shows this block when it has errors to report, such as a document it cannot
  // resolve.
  EXPECT_FALSE(contains("errors-wrapper")) << dom;
}

}  // namespace
}  // namespace internal::swagger
