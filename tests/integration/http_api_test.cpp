// The service's HTTP stack (every middleware in its order, the token service
// on a real Redis) served over real HTTP, with a few probe routes beside the
// driver routes.

#include <unistd.h>

#include <atomic>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "internal/api/driver_handler.h"
#include "internal/api/record_group.h"
#include "internal/app/app.h"
#include "service/auth/auther.h"
#include "service/compress/compress.h"
#include "service/json/json.h"
#include "service/middleware/http_middleware.h"
#include "service/redis/client.h"
#include "service/response/response.h"
#include "service/server/http_server.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"

namespace {

using service::response::ResError;
using service::response::ResJSON;
using service::server::HttpContext;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr char kRootUser[] = "root-user";
constexpr int kProbeQueryCode = 130030099;
constexpr size_t kMaxBody = 1 << 20;

// The driver routes plus probes that show what a handler receives.
class ProbeRouter : public internal::router::IRouter {
 public:
  explicit ProbeRouter(std::shared_ptr<internal::bll::Driver> driver) : driver_(driver) {}
  std::string Prefixes() const override { return "/driver"; }
  service::Status Register(service::server::HttpEngine& e) override {
    driver_.Register(e);
    e.Add("GET", "/driver/probe", [](HttpContext& c) {
      ResJSON(c, 200,
              {{"img", "/files/__project_id__/a.png"},
               {"user", c.Ctx().Values().user_id},
               {"project", service::response::GetProjectID(c)}});
    });
    e.Add("POST", "/driver/probe", [](HttpContext& c) {
      nlohmann::json v;
      if (auto st = service::response::ParseJSONValue(c, &v); !st.ok()) {
        return ResError(c, st.error());
      }
      // The length shows the apostrophe marking the handler saw.
      ResJSON(c, 200, {{"echo", v}, {"len", v.value("text", std::string()).size()}});
    });
    // A list route's reading of the "query" parameter.
    e.Add("GET", "/driver/probe/query", [](HttpContext& c) {
      auto option = internal::api::record_group::ReadQuery(c, kProbeQueryCode);
      if (!option.ok()) return ResError(c, option.error());
      ResJSON(c, 200, {{"ok", true}});
    });
    e.Add("GET", "/driver/field", [](HttpContext& c) {
      ResError(c, service::NewResponseWithField(400, "name", 130030013, nlohmann::json::object(),
                                                "驱动实例名称为空"));
    });
    e.Add("GET", "/driver/fault", [](HttpContext&) { throw std::runtime_error("probe fault"); });
    return service::Ok();
  }

 private:
  internal::api::DriverHandler driver_;
};

class HttpApiTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(testsupport::Env("DRIVER_TEST_REDIS")); }

  // The stack over the Redis server at `redis_address`.
  void Start(const std::string& redis_address) {
    service::config::RedisConfig rc;
    rc.Addrs = {redis_address};
    auto redis = service::redis::NewClient(rc);
    ASSERT_TRUE(redis.ok()) << redis.error().Error();
    redis_cleanup_ = redis->second;
    jwt_.SigningKey = "http-api-test-key";
    jwt_.Expired = 600;
    // Tests run in parallel processes against one Redis and may sign identical
    // tokens within a second: a revocation must reach only its own process.
    jwt_.RedisPrefix = "http-api-test:" + std::to_string(::getpid()) + ":";
    auth_ = service::auth::NewJWTAuth(jwt_, redis->first);

    cfg_.App.LocaleDir = dir_.Path();
    dir_.Write("zh.yaml", "\"100030003\": \"未找到请求路由\"\n");
    dir_.Write("en.yaml", "\"100030003\": \"route not found\"\n");
    cfg_.App.CORS.Enable = true;
    cfg_.App.CORS.AllowOrigins = {"http://ui.example"};
    cfg_.App.GZIP.Enable = true;

    internal::app::HttpBundle bundle;
    bundle.Router = std::make_shared<ProbeRouter>(std::make_shared<internal::bll::Driver>(
        internal::bll::DriverOptions{std::chrono::seconds(5)}, nullptr));
    service::middleware::TokenRules rules;
    rules.open_prefixes = {"/driver/swagger"};
    bundle.Middlewares = {service::middleware::TokenMiddleware(auth_, kRootUser, rules)};
    workers_ = std::make_shared<service::WorkerPool>(4, 64);
    auto engine = internal::app::BuildHttpEngine(std::move(bundle), cfg_, workers_);
    ASSERT_TRUE(engine.ok()) << engine.error().Error();
    service::server::HttpServerOptions opts{"127.0.0.1", 0};
    opts.max_body_bytes = kMaxBody;
    server_ = std::make_unique<service::server::HttpServer>(opts, *engine, workers_);
    ASSERT_TRUE(server_->Start().ok());
  }
  void TearDown() override {
    if (server_) server_->Stop(std::chrono::seconds(1));
    if (redis_cleanup_) redis_cleanup_();
  }

  std::string Token(const std::string& type, const std::string& project,
                    const std::string& user = "u1") {
    return auth_->GenerateToken(service::Context(), type, project, user)->access_token;
  }
  testsupport::HttpResult Do(const std::string& method, const std::string& target,
                             const Headers& headers = {}, const std::string& body = {}) {
    return testsupport::HttpDo("127.0.0.1", server_->Port(), method, target, headers, body);
  }

  testsupport::TempDir dir_;
  internal::config::Config cfg_;
  service::config::JWTAuthConfig jwt_;
  std::shared_ptr<service::auth::Auther> auth_;
  std::function<void()> redis_cleanup_;
  std::shared_ptr<service::WorkerPool> workers_;
  std::unique_ptr<service::server::HttpServer> server_;
};

nlohmann::json Json(const testsupport::HttpResult& r) {
  return nlohmann::json::parse(r.body, nullptr, false);
}

TEST_F(HttpApiTest, StatusesAndCodes) {
  const std::string p1 = "Bearer " + Token("project", "p1");
  const std::string user = "Bearer " + Token("user", "");
  // A token signed with another key, and one that is no longer valid.
  auto other_jwt = jwt_;
  other_jwt.SigningKey = "another-key";
  const std::string foreign = "Bearer " + service::auth::NewJWTAuth(other_jwt, nullptr)
                                              ->GenerateToken(service::Context(), "user", "", "u1")
                                              ->access_token;
  const std::string expired =
      "Bearer " + service::auth::NewJWTAuth(jwt_, nullptr, [] { return int64_t{1000}; })
                      ->GenerateToken(service::Context(), "user", "", "u1")
                      ->access_token;
  // {"alg":"none"} with an empty signature.
  const std::string none = "Bearer eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.eyJzdWIiOiJ1MSJ9.";
  struct Case {
    const char* name;
    std::string method, target;
    Headers headers;
    std::string body;
    int status;
    int code;  // 0: not an error body
  } cases[] = {
      {"no token", "GET", "/driver/probe", {}, "", 401, 100010002},
      {"header without Bearer",
       "GET",
       "/driver/probe?token=" + p1.substr(7),
       {{"Authorization", p1.substr(7)}, {"x-request-project", "p1"}},
       "",
       401,
       100010002},
      {"token parameter",
       "GET",
       "/driver/probe?token=" + p1.substr(7),
       {{"x-request-project", "p1"}},
       "",
       200,
       0},
      {"project token for another project",
       "GET",
       "/driver/probe",
       {{"Authorization", p1}, {"x-request-project", "p2"}},
       "",
       401,
       401},
      {"project token, default project",
       "GET",
       "/driver/probe",
       {{"Authorization", p1}},
       "",
       401,
       401},
      {"other signing key",
       "GET",
       "/driver/probe",
       {{"Authorization", foreign}},
       "",
       401,
       100010001},
      {"expired", "GET", "/driver/probe", {{"Authorization", expired}}, "", 401, 100010001},
      {"alg none", "GET", "/driver/probe", {{"Authorization", none}}, "", 401, 100010001},
      {"empty body", "POST", "/driver/probe", {{"Authorization", user}}, "", 400, 100020001},
      {"body not JSON", "POST", "/driver/probe", {{"Authorization", user}}, "{", 400, 100020001},
      {"unknown route stays open", "GET", "/driver/nope", {}, "", 404, 100030003},
      {"known path, other method",
       "DELETE",
       "/driver/driver/list",
       {{"Authorization", user}},
       "",
       404,
       100030003},
      {"handler fault", "GET", "/driver/fault", {{"Authorization", user}}, "", 500, 500},
      {"profiling needs a token", "GET", "/driver/pprof", {}, "", 401, 100010002},
      {"profiling with a token", "GET", "/driver/pprof", {{"Authorization", user}}, "", 200, 0},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.code != 0) {
      EXPECT_EQ(Json(r)["code"], c.code) << c.name << ": " << r.body;
    }
  }
}

TEST_F(HttpApiTest, EnvelopeRules) {
  const Headers user = {{"Authorization", "Bearer " + Token("user", "")}};

  // "__project_id__" filled in on GET, from the header; "default" without one.
  auto get = Do("GET", "/driver/probe", {user[0], {"x-request-project", "p\"7"}});
  EXPECT_EQ(Json(get)["img"], "/files/p\"7/a.png") << get.body;
  EXPECT_EQ(Json(Do("GET", "/driver/probe", user))["project"], "default");
  // ...and left alone on POST; apostrophes reach the handler marked and come
  // back as apostrophes.
  auto post = Do("POST", "/driver/probe", user, R"({"text":"it's","img":"__project_id__"})");
  EXPECT_EQ(Json(post),
            nlohmann::json::parse(R"({"echo":{"text":"it's","img":"__project_id__"},"len":9})"));

  // An error with a field names it instead of "field".
  auto field = Do("GET", "/driver/field", user);
  EXPECT_EQ(field.status, 400);
  EXPECT_EQ(Json(field), nlohmann::json::parse(R"({"code":130030013,"message":"驱动实例名称为空",
      "detail":"驱动实例名称为空","name":"驱动实例名称为空"})"));

  // Trace ids: the caller's request id is kept, else a W3C trace id is made.
  auto traced = Do("GET", "/driver/probe", {user[0], {"X-Request-Id", "req-42"}});
  EXPECT_EQ(traced.Header("X-Trace-Id"), "req-42");
  auto fresh = Do("GET", "/driver/probe", user);
  EXPECT_TRUE(std::regex_match(fresh.Header("X-Trace-Id"), std::regex("[0-9a-f]{32}")))
      << fresh.Header("X-Trace-Id");

  // Compression and cross-origin headers.
  auto zipped = Do("GET", "/driver/probe",
                   {user[0], {"Accept-Encoding", "gzip"}, {"Origin", "http://ui.example"}});
  EXPECT_EQ(zipped.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(zipped.Header("Access-Control-Allow-Origin"), "http://ui.example");
  auto plain = service::compress::Inflate(zipped.body, 1 << 20);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(nlohmann::json::parse(*plain)["user"], "u1");
}

// Documents nested far beyond the reader's bound get a 400 answer with the
// depth error, and the server goes on answering.
TEST_F(HttpApiTest, DeeplyNestedInputIsRefused) {
  const Headers user = {{"Authorization", "Bearer " + Token("user", "")}};
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto zipped = service::compress::Gzip(deep);
  ASSERT_TRUE(zipped.has_value());
  struct Case {
    const char* name;
    std::string method, target;
    Headers headers;
    std::string body;
    int code;
  } cases[] = {
      {"body", "POST", "/driver/probe", user, deep, 100020001},
      {"body inside an object", "POST", "/driver/probe", user, R"({"text":)" + deep + "}",
       100020001},
      {"gzip body",
       "POST",
       "/driver/probe",
       {user[0], {"Content-Encoding", "gzip"}},
       *zipped,
       100020001},
      // The request line and headers of one request are held to 64 KiB by
      // the HTTP server, so the parameter carries 30,000 levels, unclosed.
      {"query parameter", "GET", "/driver/probe/query?query=" + std::string(30000, '['), user, "",
       kProbeQueryCode},
      {"query parameter, escaped", "GET",
       "/driver/probe/query?query=%7B%22filter%22%3A" +
           [] {
             std::string s;
             for (int i = 0; i < 20000; ++i) s += "%5B";
             return s;
           }(),
       user, "", kProbeQueryCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
    auto answer = Json(r);
    EXPECT_EQ(answer["code"], c.code) << r.body.substr(0, 300);
    EXPECT_NE(r.body.find("nested deeper than 512 levels"), std::string::npos)
        << r.body.substr(0, 300);
    auto after = Do("GET", "/driver/probe", user);
    EXPECT_EQ(after.status, 200) << after.body;
  }
  // Within the bound both still work.
  const std::string fits = std::string(500, '[') + std::string(500, ']');
  auto post = Do("POST", "/driver/probe", user, R"({"text":"x","deep":)" + fits + "}");
  EXPECT_EQ(post.status, 200) << post.body.substr(0, 300);
  EXPECT_EQ(Do("GET", "/driver/probe/query?query=%7B%7D", user).status, 200);
}

TEST_F(HttpApiTest, SpmExchangeAndRevocation) {
  // An spm token acts as the root user of the requested project.
  auto spm = Do("GET", "/driver/probe",
                {{"Authorization", "Bearer " + Token("spm", "")}, {"x-request-project", "p9"}});
  EXPECT_EQ(spm.status, 200) << spm.body;
  EXPECT_EQ(Json(spm)["user"], kRootUser);

  // A token destroyed in Redis is refused from then on.
  const std::string token = Token("user", "");
  EXPECT_EQ(Do("GET", "/driver/probe", {{"Authorization", "Bearer " + token}}).status, 200);
  ASSERT_TRUE(auth_->DestroyToken(service::Context(), token).ok());
  auto revoked = Do("GET", "/driver/probe", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(Json(revoked)["code"], 100010002) << revoked.body;
}

TEST_F(HttpApiTest, ConcurrentRequestsKeepTheirLanguage) {
  std::vector<std::future<std::pair<std::string, std::string>>> answers;
  for (int i = 0; i < 20; ++i) {
    std::string lang = i % 2 ? "en" : "zh";
    answers.push_back(std::async(std::launch::async, [this, lang] {
      auto r = Do("GET", "/driver/missing?lang=" + lang);
      return std::make_pair(lang, Json(r)["message"].get<std::string>());
    }));
  }
  for (auto& a : answers) {
    auto [lang, message] = a.get();
    EXPECT_EQ(message, lang == "en" ? "route not found" : "未找到请求路由");
  }
}

// The stack over a Redis server of the test's own, which the test stalls with
// SIGSTOP. Token checks wait for Redis at most the revocation timeout, and
// answers that need no worker never wait for one.
class StalledRedisTest : public HttpApiTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(own_.Started());
    // Long enough that the first four stalled checks are still running while
    // the other answers are asked for, even on a loaded machine.
    jwt_.RevocationTimeout = 1500;
    Start(own_.Address());
  }
  void TearDown() override {
    HttpApiTest::TearDown();
    own_.Resume();
  }

  testsupport::OwnRedis own_;
};

TEST_F(StalledRedisTest, TokenChecksAreBoundedAndOtherAnswersDoNotQueue) {
  const Headers user = {{"Authorization", "Bearer " + Token("user", "")}};
  const std::string revoked = Token("user", "", "gone");
  ASSERT_TRUE(auth_->DestroyToken(service::Context(), revoked).ok());
  ASSERT_EQ(Do("GET", "/driver/probe", user).status, 200);

  {
    testsupport::PausedRedis paused(own_);
    // One token check: the store's answer, long before the client's 10 s.
    const auto start = std::chrono::steady_clock::now();
    auto one = Do("GET", "/driver/probe", user);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(one.status, 401) << one.body;
    EXPECT_EQ(Json(one)["code"], 100010003) << one.body;

    // 16 token checks fill the 4 workers and their queue for about 6 s.
    std::atomic<int> finished{0};
    std::vector<std::future<testsupport::HttpResult>> checks;
    for (int i = 0; i < 16; ++i) {
      checks.push_back(std::async(std::launch::async, [&] {
        auto r = Do("GET", "/driver/probe", user);
        ++finished;
        return r;
      }));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((workers_->Busy() < 4 || workers_->Queued() < 4) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(workers_->Busy(), 4u);
    ASSERT_GE(workers_->Queued(), 4u);

    // Through a worker, each of these would wait until the four checks ahead
    // in the queue had a worker, so after at least four checks finished.
    const struct {
      const char* name;
      std::string method, target;
      Headers headers;
      std::string body;
      int status;
      int code;
    } answers[] = {
        {"unknown path", "GET", "/driver/nope", {}, "", 404, 100030003},
        {"unknown path with a token", "GET", "/driver/nope", user, "", 404, 100030003},
        {"known path, other method", "DELETE", "/driver/probe", {}, "", 404, 100030003},
        {"trailing slash", "GET", "/driver/probe/", {}, "", 301, 0},
        {"body over the limit", "POST", "/driver/probe", user, std::string(kMaxBody + 1, 'a'), 413,
         413},
    };
    for (const auto& a : answers) {
      SCOPED_TRACE(a.name);
      auto r = Do(a.method, a.target, a.headers, a.body);
      EXPECT_LT(finished.load(), 4);
      EXPECT_EQ(r.status, a.status) << r.body;
      if (a.code != 0) {
        EXPECT_EQ(Json(r)["code"], a.code) << r.body;
      }
    }
    // The 404 is the same as with a running Redis: middleware headers,
    // language and compression included.
    auto missing = Do("GET", "/driver/nope?lang=en",
                      {{"Accept-Encoding", "gzip"}, {"Origin", "http://ui.example"}});
    EXPECT_LT(finished.load(), 4);
    EXPECT_EQ(missing.status, 404);
    EXPECT_FALSE(missing.Header("X-Trace-Id").empty());
    EXPECT_EQ(missing.Header("Access-Control-Allow-Origin"), "http://ui.example");
    EXPECT_EQ(missing.Header("Content-Encoding"), "gzip");
    auto plain = service::compress::Inflate(missing.body, 1 << 20);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(nlohmann::json::parse(*plain)["message"], "route not found");

    for (auto& check : checks) {
      auto r = check.get();
      EXPECT_EQ(r.status, 401) << r.error << r.body;
      EXPECT_EQ(Json(r)["code"], 100010003) << r.body;
    }
  }

  // Resumed: checks work again, and no connection that timed out is reused
  // (its late reply would pass the revoked token).
  auto after = Do("GET", "/driver/probe", user);
  EXPECT_EQ(after.status, 200) << after.body;
  auto gone = Do("GET", "/driver/probe", {{"Authorization", "Bearer " + revoked}});
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(Json(gone)["code"], 100010002) << gone.body;
}

}  // namespace
