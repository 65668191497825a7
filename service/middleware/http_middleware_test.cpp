#include "service/middleware/http_middleware.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "service/compress/compress.h"
#include "service/response/response.h"
#include "service/server/http_engine.h"
#include "tests/support/process.h"

namespace service::middleware {
namespace {

using service::server::HttpContext;
using service::server::HttpEngine;
using service::server::HttpRequest;

struct Req {
  std::string method = "GET";
  std::string path = "/driver/ok";
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
};

HttpContext Serve(const HttpEngine& e, const Req& req) {
  HttpRequest r;
  r.method = req.method;
  r.path = req.path;
  r.raw_query = req.query;
  for (const auto& [k, v] : req.headers) r.headers.Add(k, v);
  HttpContext c(std::move(r), Context());
  e.Handle(c);
  return c;
}

nlohmann::json Body(const HttpContext& c) { return nlohmann::json::parse(c.Response().body); }

TEST(TraceTest, IdsAndHeader) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 9.120 seconds past 07:08 on 6 May 2024.
  auto t = std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} + std::chrono::hours(7) +
           std::chrono::minutes(8) + std::chrono::milliseconds(9120);
  std::string a = NewTraceID(t);
  std::string b = NewTraceID(t);
  std::regex form("trace-id-" + std::to_string(getpid()) +
                  R"(-2024\.05\.06\.07\.08\.09\.12-(\d+))");
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_match(a, ma, form)) << a;
  ASSERT_TRUE(std::regex_match(b, mb, form)) << b;
  EXPECT_EQ(std::stoull(mb[1]), std::stoull(ma[1]) + 1);
  // Whole seconds drop the fraction and its dot.
  EXPECT_NE(NewTraceID(std::chrono::sys_days{std::chrono::year{2024} / 5 / 6})
                .find("-2024.05.06.00.00.00-"),
            std::string::npos);

  HttpEngine e;
  e.Use(TraceMiddleware("/driver"));
  e.Add("GET", "/driver/ok",
        [](HttpContext& c) { c.Data(200, "text/plain", c.Ctx().Values().trace_id); });
  e.Add("GET", "/other",
        [](HttpContext& c) { c.Data(200, "text/plain", c.Ctx().Values().trace_id); });
  auto given = Serve(e, {.headers = {{"X-Request-Id", "abc-123"}}});
  EXPECT_EQ(given.Response().headers.Get("X-Trace-Id").value_or(""), "abc-123");
  EXPECT_EQ(given.Response().body, "abc-123");
  auto fresh = Serve(e, {});
  EXPECT_TRUE(std::regex_search(fresh.Response().body, std::regex("^trace-id-")));
  auto outside = Serve(e, {.path = "/other"});
  EXPECT_FALSE(outside.Response().headers.Has("X-Trace-Id"));
  EXPECT_EQ(outside.Response().body, "");
}

TEST(RecoveryTest, FaultAnswersInternalServerError) {
  HttpEngine e;
  e.Use(RecoveryMiddleware());
  e.Add("GET", "/driver/ok", [](HttpContext&) -> void { throw std::runtime_error("boom"); });
  auto c = Serve(e, {});
  EXPECT_EQ(c.Response().status, 500);
  EXPECT_EQ(Body(c)["code"], 500);
  EXPECT_EQ(Body(c)["message"], "服务器发生错误");
}

TEST(I18nTest, EachRequestKeepsItsLanguage) {
  testsupport::TempDir dir;
  dir.Write("zh.yaml", "\"100030003\": \"没有路由\"\n");
  dir.Write("en.yaml", "\"100030003\": \"no route\"\n");
  auto cat = service::i18n::Catalogues::Load(dir.Path());
  ASSERT_TRUE(cat.ok());
  HttpEngine e;
  e.Use(I18nLocalize(*cat));
  e.NoRoute(NoRouteHandler());
  std::atomic<int> wrong = 0;
  auto run = [&](const std::string& lang, const std::string& want) {
    for (int i = 0; i < 300; ++i) {
      auto c = Serve(e, {.path = "/driver/none", .query = "lang=" + lang});
      if (Body(c)["message"] != want || c.Response().status != 404) ++wrong;
    }
  };
  std::thread a(run, "en", "no route");
  std::thread b(run, "zh", "没有路由");
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
  auto fallback = Serve(e, {.path = "/driver/none", .headers = {{"Accept-Language", "fr"}}});
  EXPECT_EQ(Body(fallback)["message"], "没有路由");
}

TEST(CorsTest, AllowedOriginsAndPreflight) {
  service::config::CORSConfig cfg;
  cfg.Enable = true;
  cfg.AllowOrigins = {"http://a.example"};
  cfg.AllowMethods = {"GET", "POST"};
  cfg.AllowHeaders = {"Authorization", "x-request-project"};
  cfg.AllowCredentials = true;
  cfg.MaxAge = 600;
  HttpEngine e;
  e.Use(CorsMiddleware(cfg));
  e.Add("GET", "/driver/ok", [](HttpContext& c) { c.Data(200, "text/plain", "ok"); });

  auto allowed = Serve(e, {.headers = {{"Origin", "http://a.example"}}});
  EXPECT_EQ(allowed.Response().headers.Get("Access-Control-Allow-Origin").value_or(""),
            "http://a.example");
  EXPECT_EQ(allowed.Response().headers.Get("Access-Control-Allow-Credentials").value_or(""),
            "true");
  EXPECT_EQ(allowed.Response().body, "ok");

  auto preflight = Serve(
      e, {.method = "OPTIONS",
          .headers = {{"Origin", "http://a.example"}, {"Access-Control-Request-Method", "POST"}}});
  EXPECT_EQ(preflight.Response().status, 204);
  EXPECT_EQ(preflight.Response().headers.Get("Access-Control-Allow-Methods").value_or(""),
            "GET,POST");
  EXPECT_EQ(preflight.Response().headers.Get("Access-Control-Max-Age").value_or(""), "600");

  auto other = Serve(e, {.headers = {{"Origin", "http://evil.example"}}});
  EXPECT_FALSE(other.Response().headers.Has("Access-Control-Allow-Origin"));
}

TEST(GzipTest, CompressesExceptExcluded) {
  service::config::GZIPConfig cfg;
  cfg.Enable = true;
  cfg.ExcludedExtentions = {".png"};
  cfg.ExcludedPaths = {"/driver/raw"};
  HttpEngine e;
  e.Use(GzipMiddleware(cfg));
  const std::string text(5000, 'z');
  for (auto p : {"/driver/ok", "/driver/a.png", "/driver/raw/x"}) {
    e.Add("GET", p, [&](HttpContext& c) { c.Data(200, "text/plain", text); });
  }
  struct Case {
    std::string path;
    bool accept;
    bool zipped;
  };
  for (const auto& c : std::vector<Case>{{"/driver/ok", true, true},
                                         {"/driver/ok", false, false},
                                         {"/driver/a.png", true, false},
                                         {"/driver/raw/x", true, false}}) {
    SCOPED_TRACE(c.path);
    Req r{.path = c.path};
    if (c.accept) r.headers = {{"Accept-Encoding", "gzip, deflate"}};
    auto got = Serve(e, r);
    EXPECT_EQ(got.Response().headers.Has("Content-Encoding"), c.zipped);
    EXPECT_EQ(
        c.zipped ? *service::compress::Inflate(got.Response().body, 1 << 20) : got.Response().body,
        text);
    if (c.zipped) {
      EXPECT_LT(got.Response().body.size(), 100u);
    }
  }
}

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service::config::JWTAuthConfig cfg;
    cfg.SigningKey = "k";
    cfg.Expired = 3600;
    auther_ = service::auth::NewJWTAuth(cfg, nullptr, [this] { return now_; });
    e_.Use(TokenMiddleware(auther_, "root-user", {{"/driver/swagger"}}));
    e_.NoRoute(NoRouteHandler());
    auto echo = [this](HttpContext& c) {
      auto claims = auther_->ParseUserID(Context(), response::GetToken(c));
      nlohmann::json out = {{"user", c.Ctx().Values().user_id},
                            {"sub", claims.ok() ? claims->subject : "-"},
                            {"project", claims.ok() ? claims->projectId : "-"}};
      response::ResJSON(c, 200, out);
    };
    e_.Add("GET", "/driver/ok", echo);
    e_.Add("GET", "/driver/swagger/*any", echo);
  }
  std::string Token(const std::string& type, const std::string& project) {
    return auther_->GenerateToken(Context(), type, project, "u1")->access_token;
  }
  int64_t now_ = 1'700'000'000;
  std::shared_ptr<service::auth::Auther> auther_;
  HttpEngine e_;
};

TEST_F(TokenTest, Cases) {
  const std::string project = Token("project", "p1");
  const std::string spm = Token("spm", "");
  struct Case {
    std::string name;
    Req req;
    int status;
    int code;  // 0: success
  };
  const std::vector<Case> cases = {
      {"no token", {}, 401, 100010002},
      {"token parameter", {.query = "token=" + project + "&x-request-project=p1"}, 200, 0},
      {"header",
       {.headers = {{"Authorization", "Bearer " + project}, {"x-request-project", "p1"}}},
       200,
       0},
      {"other project",
       {.headers = {{"Authorization", "Bearer " + project}, {"x-request-project", "p2"}}},
       401,
       401},
      {"default project differs", {.headers = {{"Authorization", "Bearer " + project}}}, 401, 401},
      {"malformed", {.headers = {{"Authorization", "Bearer abc"}}}, 401, 100010001},
      {"open prefix", {.path = "/driver/swagger/index.html"}, 200, 0},
      {"no route stays 404", {.path = "/driver/none"}, 404, 100030003},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Serve(e_, c.req);
    EXPECT_EQ(got.Response().status, c.status);
    if (c.code != 0) {
      EXPECT_EQ(Body(got)["code"], c.code);
    } else {
      EXPECT_EQ(got.Response().status, 200);
    }
  }
  auto ok =
      Serve(e_, {.headers = {{"Authorization", "Bearer " + project}, {"x-request-project", "p1"}}});
  EXPECT_EQ(Body(ok)["user"], "u1");

  // An "spm" token becomes a project token of the root user for the handler.
  auto exchanged =
      Serve(e_, {.headers = {{"Authorization", "Bearer " + spm}, {"x-request-project", "p9"}}});
  ASSERT_EQ(exchanged.Response().status, 200);
  EXPECT_EQ(Body(exchanged)["sub"], "root-user");
  EXPECT_EQ(Body(exchanged)["project"], "p9");
  EXPECT_EQ(Body(exchanged)["user"], "root-user");

  // Expired tokens fail on every route.
  now_ += 7200;
  auto expired =
      Serve(e_, {.headers = {{"Authorization", "Bearer " + project}, {"x-request-project", "p1"}}});
  EXPECT_EQ(expired.Response().status, 401);
  EXPECT_EQ(Body(expired)["code"], 100010001);
}

}  // namespace
}  // namespace service::middleware
