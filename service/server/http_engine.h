#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/server/http_context.h"

namespace service::server {

// Routes requests by method and path to handler chains. Paths use static
// segments, ":name" (one segment) and "*name" (the rest, as the last segment).
// Static segments win over parameters, parameters over the rest-of-path.
// Registration happens before serving; Handle is then safe from many threads.
class HttpEngine {
 public:
  HttpEngine();

  // Middlewares that wrap every route registered afterwards, and the
  // no-route answer.
  void Use(HttpHandler middleware);
  // Middlewares that wrap only requests whose path begins with `prefix`
  // (also the no-route answer for such paths).
  void UseForPrefix(std::string prefix, HttpHandler middleware);
  void Add(std::string method, std::string path, HttpHandler handler);
  // Routes added without the engine's middlewares (mounted ahead of them),
  // wrapped only by `own` (outermost first).
  void AddBare(std::string method, std::string path, HttpHandler handler,
               std::vector<HttpHandler> own = {});
  // The answer when no route accepts a request. Runs inside the middlewares.
  // The server answers such requests on its I/O thread, so for them (FullPath
  // empty) neither the middlewares nor this handler may wait on anything.
  void NoRoute(HttpHandler handler);

  // Whether a route accepts `method` and `path` (decoded, as in HttpRequest).
  // False also where Handle answers with the trailing-slash redirect or the
  // no-route answer; cheap enough for an I/O thread.
  bool HasRoute(std::string_view method, std::string_view path) const;

  // Routes and runs one request to completion (on the caller's thread).
  void Handle(HttpContext& c) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    std::vector<std::string> segments;
    std::shared_ptr<const HttpHandler> handler;
    bool bare = false;
    std::vector<std::shared_ptr<const HttpHandler>> own;
  };

  const Route* Find(std::string_view method, std::string_view path,
                    std::vector<std::pair<std::string, std::string>>* params) const;
  void Run(HttpContext& c, const HttpHandler* last, bool bare) const;

  std::vector<std::shared_ptr<const HttpHandler>> middlewares_;
  std::vector<Route> routes_;
  std::shared_ptr<const HttpHandler> no_route_;
};

}  // namespace service::server
