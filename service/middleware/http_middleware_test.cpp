/*
 * Checks the HTTP middlewares without a network. Each test installs the handler under test in an
 * HttpEngine, adds small routes that answer with what they saw, and sends requests through Serve,
 * which returns the finished context for inspection. The token tests share a fixture with a
 * movable clock, so expiry is tested without waiting. Most tests walk a table of cases, and
 * SCOPED_TRACE names the failing row.
 */
#include "service/middleware/http_middleware.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "service/compress/compress.h"
#include "service/context/trace.h"
#include "service/response/response.h"
#include "service/server/http_engine.h"
#include "tests/support/process.h"

namespace service::middleware {
namespace {

using service::server::HttpContext;
using service::server::HttpEngine;
using service::server::HttpRequest;

// The defaults describe a plain GET of a routed path, so a test names only the fields that differ,
// as in {.path = "/other"}.
struct Req {
  std::string method = "GET";
  std::string path = "/driver/ok";
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Runs one request through the engine and returns its context, from which tests read the answer.
// Every call starts from an empty Context, so nothing carries over between requests except what
// the engine's handlers hold.
HttpContext Serve(const HttpEngine& e, const Req& req) {
  HttpRequest r;
  r.method = req.method;
  r.path = req.path;
  r.raw_query = req.query;
  // Add keeps repeated names apart. The "sent twice" trace case needs both headers to arrive.
  for (const auto& [k, v] : req.headers) r.headers.Add(k, v);
  HttpContext c(std::move(r), Context());
  e.Handle(c);
  return c;
}

// The parser throws on a body that is not JSON, which fails the test at that point.
nlohmann::json Body(const HttpContext& c) { return nlohmann::json::parse(c.Response().body); }

// The handler answers the request's trace id and the traceparent its
// sibling calls would carry.
HttpEngine TraceEngine() {
  // The same handler sits under the traced prefix and outside it, so any difference between the
  // two answers comes from the middleware.
  HttpEngine e;
  e.Use(TraceMiddleware("/driver"));
  auto echo = [](HttpContext& c) {
    c.Data(200, "text/plain",
           c.Ctx().Values().trace_id + " " + trace::OutgoingTraceparent(c.Ctx().Values()));
  };
  e.Add("GET", "/driver/ok", echo);
  e.Add("GET", "/other", echo);
  return e;
}

// Covers which source names the trace: a valid traceparent first, then X-Request-Id, then a new
// id. Most rows break a single rule of the header, such as version, length, letter case, zero ids
// or an extra field, and a header with one broken rule must be ignored as a whole.
TEST(TraceTest, TraceparentGivesTheTraceId) {
  const std::string tid = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string pid = "00f067aa0ba902b7";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want_trace;  // empty: a new W3C trace id
    // Empty when no traceparent may be passed on. A new trace carries "01" whatever flags the
    // rejected header had, while a valid header keeps its own, as the unsampled row with "00"
    // shows.
    std::string want_flags;
  };
  const Case cases[] = {
      {"valid", {{"traceparent", "00-" + tid + "-" + pid + "-01"}}, tid, "01"},
      {"valid unsampled", {{"traceparent", "00-" + tid + "-" + pid + "-00"}}, tid, "00"},
      {"header name in any case", {{"TraceParent", "00-" + tid + "-" + pid + "-01"}}, tid, "01"},
      {"absent", {}, "", "01"},
      {"empty", {{"traceparent", ""}}, "", "01"},
      {"version 01", {{"traceparent", "01-" + tid + "-" + pid + "-01"}}, "", "01"},
      {"version ff", {{"traceparent", "ff-" + tid + "-" + pid + "-01"}}, "", "01"},
      {"short trace id", {{"traceparent", "00-" + tid.substr(1) + "-" + pid + "-01"}}, "", "01"},
      {"long trace id", {{"traceparent", "00-" + tid + "0-" + pid + "-01"}}, "", "01"},
      {"short parent id", {{"traceparent", "00-" + tid + "-" + pid.substr(1) + "-01"}}, "", "01"},
      {"long parent id", {{"traceparent", "00-" + tid + "-" + pid + "0-01"}}, "", "01"},
      {"short flags", {{"traceparent", "00-" + tid + "-" + pid + "-1"}}, "", "01"},
      {"upper-case trace id",
       {{"traceparent", "00-4BF92F3577B34DA6A3CE929D0E0E4736-" + pid + "-01"}},
       "",
       "01"},
      {"upper-case parent id", {{"traceparent", "00-" + tid + "-00F067AA0BA902B7-01"}}, "", "01"},
      {"upper-case flags", {{"traceparent", "00-" + tid + "-" + pid + "-0A"}}, "", "01"},
      {"non-hex digit", {{"traceparent", "00-" + tid + "-" + pid + "-0g"}}, "", "01"},
      {"all-zero trace id",
       {{"traceparent", "00-00000000000000000000000000000000-" + pid + "-01"}},
       "",
       "01"},
      {"all-zero parent id", {{"traceparent", "00-" + tid + "-0000000000000000-01"}}, "", "01"},
      {"extra field", {{"traceparent", "00-" + tid + "-" + pid + "-01-extra"}}, "", "01"},
      {"surrounding text", {{"traceparent", " 00-" + tid + "-" + pid + "-01"}}, "", "01"},
      {"sent twice",
       {{"traceparent", "00-" + tid + "-" + pid + "-01"},
        {"traceparent", "00-" + tid + "-" + pid + "-01"}},
       "",
       "01"},
      {"request id without traceparent", {{"X-Request-Id", "req-42"}}, "req-42", ""},
      {"request id with an invalid traceparent",
       {{"X-Request-Id", "req-42"}, {"traceparent", "00-" + tid + "-" + pid + "-01-x"}},
       "req-42",
       ""},
      {"traceparent wins over request id",
       {{"X-Request-Id", "req-42"}, {"traceparent", "00-" + tid + "-" + pid + "-01"}},
       tid,
       "01"},
  };
  const std::regex w3c_trace("[0-9a-f]{32}");
  const std::regex outgoing("00-([0-9a-f]{32})-([0-9a-f]{16})-([0-9a-f]{2})");
  HttpEngine e = TraceEngine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Serve(e, {.headers = c.headers});
    const std::string& body = r.Response().body;
    // The body is the trace id, one space and the traceparent. For "req-42 " this gives "req-42"
    // and an empty parent.
    const std::string trace_id = body.substr(0, body.find(' '));
    const std::string parent = body.substr(body.find(' ') + 1);
    // The id told to the client must be the one the handler worked with, otherwise it could not be
    // used to find the request's logs.
    EXPECT_EQ(r.Response().headers.Get("X-Trace-Id").value_or(""), trace_id);
    EXPECT_FALSE(r.Response().headers.Has("traceparent"));
    if (c.want_trace.empty()) {
      EXPECT_TRUE(std::regex_match(trace_id, w3c_trace)) << trace_id;
      // A well-formed id is not enough: it must also differ from the one in the rejected header,
      // so that no part of a malformed header is used.
      EXPECT_NE(trace_id, tid);
    } else {
      EXPECT_EQ(trace_id, c.want_trace);
    }
    if (c.want_flags.empty()) {
      // A caller's own name is no W3C trace id: nothing to pass on.
      EXPECT_EQ(parent, "");
      continue;
    }
    std::smatch m;
    // Stops the test on a mismatch, because the groups read below exist only after a match.
    ASSERT_TRUE(std::regex_match(parent, m, outgoing)) << parent;
    EXPECT_EQ(m[1], trace_id);
    EXPECT_NE(m[2], pid);  // the request's own span, not the caller's
    EXPECT_EQ(m[3], c.want_flags);
  }
}

TEST(TraceTest, EachRequestHasItsOwnSpanAndFreshTrace) {
  HttpEngine e = TraceEngine();
  const std::vector<std::pair<std::string, std::string>> given = {
      {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}};
  auto a = Serve(e, {.headers = given});
  auto b = Serve(e, {.headers = given});
  EXPECT_NE(a.Response().body, b.Response().body);  // same trace, other spans
  auto fresh1 = Serve(e, {});
  auto fresh2 = Serve(e, {});
  // These are optionals, and two missing headers would compare equal, so this also fails if
  // neither answer had a trace id.
  EXPECT_NE(fresh1.Response().headers.Get("X-Trace-Id"),
            fresh2.Response().headers.Get("X-Trace-Id"));
  // Paths outside the prefix are left alone.
  auto outside = Serve(e, {.path = "/other", .headers = given});
  EXPECT_FALSE(outside.Response().headers.Has("X-Trace-Id"));
  // The lone space is the separator between two empty strings: outside the prefix no span was
  // started, even though a valid traceparent was sent.
  EXPECT_EQ(outside.Response().body, " ");
}

TEST(RecoveryTest, FaultAnswersInternalServerError) {
  HttpEngine e;
  e.Use(RecoveryMiddleware());
  // The written return type is what the route needs; the body never returns normally.
  e.Add("GET", "/driver/ok", [](HttpContext&) -> void { throw std::runtime_error("boom"); });
  auto c = Serve(e, {});
  EXPECT_EQ(c.Response().status, 500);
  EXPECT_EQ(Body(c)["code"], 500);
  // The answer carries the general text, and "boom" does not appear in it.
  EXPECT_EQ(Body(c)["message"], "服务器发生错误");
}

// Two threads ask one shared engine for different languages, 300 times each. If the language were
// kept in the engine or in the catalogues instead of the request's context, some answers would
// come out in the other thread's language.
TEST(I18nTest, EachRequestKeepsItsLanguage) {
  testsupport::TempDir dir;
  dir.Write("zh.yaml", "\"100030003\": \"没有路由\"\n");
  dir.Write("en.yaml", "\"100030003\": \"no route\"\n");
  auto cat = service::i18n::Catalogues::Load(dir.Path());
  ASSERT_TRUE(cat.ok());
  HttpEngine e;
  e.Use(I18nLocalize(*cat));
  e.NoRoute(NoRouteHandler());
  // Mismatches are counted atomically and checked once after both threads have joined, instead of
  // asserting inside the threads.
  std::atomic<int> wrong = 0;
  auto run = [&](const std::string& lang, const std::string& want) {
    for (int i = 0; i < 300; ++i) {
      // No route is registered, so this also shows that installed middlewares run before the
      // no-route handler.
      auto c = Serve(e, {.path = "/driver/none", .query = "lang=" + lang});
      if (Body(c)["message"] != want || c.Response().status != 404) ++wrong;
    }
  };
  std::thread a(run, "en", "no route");
  std::thread b(run, "zh", "没有路由");
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
  // No catalogue exists for "fr", so the Chinese text is the fallback.
  auto fallback = Serve(e, {.path = "/driver/none", .headers = {{"Accept-Language", "fr"}}});
  EXPECT_EQ(Body(fallback)["message"], "没有路由");
}

// Sends a simple request, a preflight and a request from an unlisted origin through the same
// policy.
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

  // Only GET is registered for this path, so the 204 must come from the middleware, before the
  // routes matter.
  auto preflight = Serve(
      e, {.method = "OPTIONS",
          .headers = {{"Origin", "http://a.example"}, {"Access-Control-Request-Method", "POST"}}});
  EXPECT_EQ(preflight.Response().status, 204);
  // The configured list is joined by commas without spaces, in its given order.
  EXPECT_EQ(preflight.Response().headers.Get("Access-Control-Allow-Methods").value_or(""),
            "GET,POST");
  EXPECT_EQ(preflight.Response().headers.Get("Access-Control-Max-Age").value_or(""), "600");

  // The middleware does not block this request; it leaves the headers out, and the browser then
  // withholds the answer from the page.
  auto other = Serve(e, {.headers = {{"Origin", "http://evil.example"}}});
  EXPECT_FALSE(other.Response().headers.Has("Access-Control-Allow-Origin"));
}

// Requests the same text with and without Accept-Encoding and under both kinds of exclusion. Only
// the first row meets all the conditions for compression.
TEST(GzipTest, CompressesExceptExcluded) {
  service::config::GZIPConfig cfg;
  cfg.Enable = true;
  cfg.ExcludedExtentions = {".png"};
  cfg.ExcludedPaths = {"/driver/raw"};
  HttpEngine e;
  e.Use(GzipMiddleware(cfg));
  // A run of 5000 equal characters shrinks to a few dozen bytes, so the size check below separates
  // packed from plain with a wide margin.
  const std::string text(5000, 'z');
  for (auto p : {"/driver/ok", "/driver/a.png", "/driver/raw/x"}) {
    // The handler holds a reference to text, so text has to stay alive while requests are served.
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
    // A packed body is unpacked first, so both branches compare against the original text and a
    // damaged stream would be noticed.
    EXPECT_EQ(
        c.zipped ? *service::compress::Inflate(got.Response().body, 1 << 20) : got.Response().body,
        text);
    if (c.zipped) {
      EXPECT_LT(got.Response().body.size(), 100u);
    }
  }
}

// One engine with the token check, an ordinary route and an open prefix. The routes answer with
// the identity from the context and with the claims of the token they find, which lets a test tell
// the stored user from the token's subject.
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service::config::JWTAuthConfig cfg;
    cfg.SigningKey = "k";
    cfg.Expired = 3600;
    // The signer asks this callback for the time, so a test ages its tokens by changing now_. The
    // callback, like the echo handler, holds this and must not outlive the fixture.
    auther_ = service::auth::NewJWTAuth(cfg, nullptr, [this] { return now_; });
    e_.Use(TokenMiddleware(auther_, "root-user", {{"/driver/swagger"}}));
    e_.NoRoute(NoRouteHandler());
    auto echo = [this](HttpContext& c) {
      // Reads the token through the request again, so an exchanged one shows up here. The "-"
      // values mark a request without a valid token, as can happen under the open prefix.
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
  // Unix time in seconds; the token lifetime set above is counted in the same unit.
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
  // The refusals are told apart by code: 100010002 for no token, 100010001 for one that cannot be
  // read, 401 for a project that does not match. A request without a project is judged by the
  // default one, which differs from p1 and fails the same way. The unrouted path sends no token
  // either, yet gets 404 and not 401.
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
  // Checked with ASSERT because the lines below read fields that only a success answer has.
  ASSERT_EQ(exchanged.Response().status, 200);
  // The token sent belonged to "u1" and named no project. The handler must see the root user in
  // both the claims and the context, with the project p9 taken from the request header.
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
