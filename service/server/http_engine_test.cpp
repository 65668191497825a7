/*
 * Drives the engine without a network: requests are built in memory, run through Handle on the
 * test's thread, and the response left in the context is checked. Most tests register small
 * handlers that reveal which route or middleware ran, then walk a table of targets. Together they
 * cover route matching, the no-route answer, redirects, middleware order and query decoding. The
 * last test mounts the profiling routes on an engine and checks their guard and figures.
 */
#include "service/server/http_engine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace service::server {
namespace {

// Splits the target at the first "?" and decodes just the path; the query stays raw, as
// HttpRequest expects. The returned context still points at handlers owned by `e`, so the engine
// has to outlive it.
HttpContext Serve(const HttpEngine& e, std::string method, std::string target) {
  HttpRequest r;
  r.method = std::move(method);
  auto q = target.find('?');
  r.path = UrlDecode(target.substr(0, q), false);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  HttpContext c(std::move(r), Context());
  e.Handle(c);
  return c;
}

// Echoes its name and the parameters it finds, so the body shows which route matched and what it
// captured, for example "schema|id=abc;". Absent parameters read as "" and are left out.
HttpHandler Answer(std::string name) {
  return [name](HttpContext& c) {
    std::string params;
    for (auto key : {"id", "any"}) {
      if (!c.Param(key).empty()) params += std::string(key) + "=" + c.Param(key) + ";";
    }
    c.Data(200, "text/plain", name + "|" + params);
  };
}

TEST(HttpEngineTest, Routing) {
  HttpEngine e;
  e.Add("GET", "/driver/driver/list", Answer("list"));
  e.Add("GET", "/driver/driver/:id/schema", Answer("schema"));
  e.Add("POST", "/driver/driver/command", Answer("command"));
  e.Add("POST", "/driver/driver/:id/tag", Answer("tag"));
  e.Add("GET", "/driver/driverInstance/:id", Answer("get"));
  e.Add("GET", "/driver/swagger/*any", Answer("swagger"));
  e.AddBare("GET", "/driver/pprof/:id", Answer("bare"));

  struct Case {
    std::string method, target;
    int status;
    std::string body;  // prefix of the body expected
  };
  // The 404 rows expect just "{", the start of the JSON error body; NoRouteBody checks its
  // content. None of these targets has a query or an escape, so they can go to HasRoute undecoded.
  const Case cases[] = {
      {"GET", "/driver/driver/list", 200, "list|"},
      {"GET", "/driver/driver/abc/schema", 200, "schema|id=abc;"},
      {"POST", "/driver/driver/command", 200, "command|"},
      {"POST", "/driver/driver/x/tag", 200, "tag|id=x;"},
      {"GET", "/driver/driverInstance/5f1", 200, "get|id=5f1;"},
      {"GET", "/driver/swagger/index.html", 200, "swagger|any=/index.html;"},
      {"GET", "/driver/swagger/a/b.js", 200, "swagger|any=/a/b.js;"},
      {"GET", "/driver/pprof/heap", 200, "bare|id=heap;"},
      // Known path, other method: no route.
      {"DELETE", "/driver/driver/list", 404, "{"},
      {"GET", "/driver/driver/command", 404, "{"},
      {"GET", "/nothing/here", 404, "{"},
      {"GET", "/driver/driver//schema", 404, "{"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto c = Serve(e, tc.method, tc.target);
    EXPECT_EQ(c.Response().status, tc.status);
    EXPECT_EQ(c.Response().body.substr(0, tc.body.size()), tc.body);
    // The server's question before it hands a request to a worker agrees
    // with what Handle does.
    EXPECT_EQ(e.HasRoute(tc.method, tc.target), tc.status == 200);
  }
}

TEST(HttpEngineTest, NoRouteBody) {
  HttpEngine e;
  auto c = Serve(e, "GET", "/driver/unknown");
  EXPECT_EQ(c.Response().status, 404);
  auto body = nlohmann::json::parse(c.Response().body);
  // Compared as parsed JSON, so the order of the keys does not matter.
  EXPECT_EQ(body, nlohmann::json({{"code", 100030003},
                                  {"message", "未找到请求路由"},
                                  {"field", ""},
                                  {"detail", "未找到请求路由"}}));
}

TEST(HttpEngineTest, TrailingSlashRedirects) {
  HttpEngine e;
  e.Add("GET", "/driver/driver/list", Answer("list"));
  e.Add("POST", "/driver/event", Answer("create"));
  e.Add("GET", "/driver/dir/", Answer("dir"));
  e.Add("GET", "/driver/driver/:id/schema", Answer("schema"));

  struct Case {
    std::string method, target;
    int status;
    std::string location;
  };
  // "POST /driver/driver/list/" gets 404 because the path without the slash exists for GET alone.
  // In the escape rows the path was decoded and encoded again, so "%0d" returns as "%0D", while
  // the raw query keeps its lower case.
  const Case cases[] = {
      {"GET", "/driver/driver/list/?a=1", 301, "/driver/driver/list?a=1"},
      {"POST", "/driver/event/", 307, "/driver/event"},
      {"GET", "/driver/dir", 301, "/driver/dir/"},
      {"POST", "/driver/driver/list/", 404, ""},
      // Decoded line breaks and other unsafe bytes go back percent-encoded.
      {"GET", "/driver/driver/a%0d%0aSet-Cookie:%20x=1/schema/", 301,
       "/driver/driver/a%0D%0ASet-Cookie:%20x=1/schema"},
      {"GET", "/driver/driver/%22%3C%25/schema/?q=%0d%0a", 301,
       "/driver/driver/%22%3C%25/schema?q=%0d%0a"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto c = Serve(e, tc.method, tc.target);
    EXPECT_EQ(c.Response().status, tc.status);
    // The 404 row expects "", which stands for a missing Location header.
    EXPECT_EQ(c.Response().headers.Get("Location").value_or(""), tc.location);
    EXPECT_FALSE(e.HasRoute(tc.method, UrlDecode(tc.target.substr(0, tc.target.find('?')), false)));
  }
}

TEST(HttpEngineTest, MiddlewareOrderAbortAndPrefix) {
  HttpEngine e;
  std::vector<std::string> trace;
  e.Use([&](HttpContext& c) {
    trace.push_back("outer>");
    c.Next();
    trace.push_back("<outer");
  });
  e.UseForPrefix("/driver", [&](HttpContext& c) {
    trace.push_back("prefix");
    if (c.Query("deny")) {
      c.Data(401, "text/plain", "denied");
      // Abort keeps the handler from running, but the outer middleware is still inside its own
      // Next call, so "<outer" is recorded all the same.
      c.Abort();
      return;
    }
    c.Next();
  });
  e.Add("GET", "/driver/a", [&](HttpContext& c) {
    trace.push_back("handler");
    c.Data(200, "text/plain", "ok");
  });
  e.Add("GET", "/other", [&](HttpContext& c) {
    trace.push_back("other");
    c.Data(200, "text/plain", "ok");
  });
  e.AddBare("GET", "/driver/pprof/x", [&](HttpContext& c) {
    trace.push_back("bare");
    c.Data(200, "text/plain", "ok");
  });

  // "/driver/missing" has no route, yet both middlewares run because the no-route answer goes
  // through them. The bare route leaves no trace but its own.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"/driver/a", {"outer>", "prefix", "handler", "<outer"}},
      {"/driver/a?deny=1", {"outer>", "prefix", "<outer"}},
      {"/other", {"outer>", "other", "<outer"}},
      {"/driver/pprof/x", {"bare"}},
      {"/driver/missing", {"outer>", "prefix", "<outer"}},
  };
  for (const auto& [target, want] : cases) {
    SCOPED_TRACE(target);
    trace.clear();
    Serve(e, "GET", target);
    EXPECT_EQ(trace, want);
  }
}

TEST(HttpContextTest, QueryDecoding) {
  auto q = ParseQuery("a=1&b=x%20y&c=p+q&d&query=%7B%22k%22%3A1%7D");
  // Fatal on a mismatch, since the lines below index up to q[4].
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[1].second, "x y");
  EXPECT_EQ(q[2].second, "p q");
  EXPECT_EQ(q[3].first, "d");
  EXPECT_EQ(q[4].second, "{\"k\":1}");
  // An escape cut short is kept as it stands instead of being dropped.
  EXPECT_EQ(UrlDecode("a%2", false), "a%2");
}

}  // namespace
}  // namespace service::server

#include "service/server/profiling.h"

namespace service::server {
namespace {

TEST(ProfilingTest, FiguresBehindTheirGuardAheadOfMiddlewares) {
  HttpEngine e;
  int global_runs = 0;
  // Counts runs of the engine-wide middleware; the zero expected at the end shows that the
  // profiling routes bypass it, for the denied request as for the accepted one.
  e.Use([&](HttpContext& c) {
    ++global_runs;
    c.Next();
  });
  auto guard = [](HttpContext& c) {
    if (!c.GetHeader("Authorization")) {
      c.Data(401, "text/plain", "no token");
      c.Abort();
      return;
    }
    c.Next();
  };
  MountProfiling(e, "/driver", guard, [] { return nlohmann::json{{"sessions", 3}}; });
  auto denied = Serve(e, "GET", "/driver/pprof");
  EXPECT_EQ(denied.Response().status, 401);

  // Built by hand because Serve takes no headers and the guard asks for Authorization. The guard
  // here checks presence alone, so the value is arbitrary.
  HttpRequest r;
  r.method = "GET";
  r.path = "/driver/pprof/heap";
  r.headers.Add("Authorization", "Bearer x");
  HttpContext c(std::move(r), Context());
  e.Handle(c);
  // Fatal, because parsing a plain-text refusal as JSON would throw.
  ASSERT_EQ(c.Response().status, 200);
  auto figures = nlohmann::json::parse(c.Response().body);
  for (auto key : {"threads", "resident_kb", "open_files", "uptime_seconds", "pid"}) {
    EXPECT_TRUE(figures.contains(key)) << key;
  }
  EXPECT_GE(figures["threads"].get<int>(), 1);
  EXPECT_GT(figures["resident_kb"].get<int>(), 0);
  // This figure comes from the callback given to MountProfiling, so it shows that the caller's own
  // values are merged with the process figures.
  EXPECT_EQ(figures["sessions"], 3);
  EXPECT_EQ(global_runs, 0);
}

}  // namespace
}  // namespace service::server
