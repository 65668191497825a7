/*
 * Measures HTTP traffic and answers probes. The constructor registers three metric families, the
 * middleware feeds two of them as each request returns through the handler chain, and a separate
 * callback feeds the third for requests that never reach a route. The probe engine shows a
 * registry as text and turns a caller's readiness check into a status code.
 */
#include "service/metrics/http.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>

namespace service::metrics {

namespace {

// Maps the client's method to a fixed set, so unusual methods can't add label values without
// limit. The match is exact: GET stays GET, get becomes other. The result refers to a static
// string and so outlives the call.
const std::string& MethodLabel(const std::string& method) {
  static const std::vector<std::string> kKnown = {"GET",     "HEAD",  "POST",    "PUT",  "DELETE",
                                                  "OPTIONS", "PATCH", "CONNECT", "TRACE"};
  static const std::string kOther = "other";
  for (const auto& m : kKnown) {
    if (m == method) return m;
  }
  return kOther;
}

}  // namespace

std::string StatusClass(int status) {
  if (status < 100 || status > 599) return "other";
  return std::to_string(status / 100) + "xx";
}

HttpMetrics::HttpMetrics(Registry& registry)
    : requests_(registry.Counter("driver_http_requests_total",
                                 "HTTP requests answered, by route template, method and "
                                 "status class.",
                                 {"route", "method", "code"})),
      duration_(registry.Histogram("driver_http_request_duration_seconds",
                                   "Time from routing an HTTP request to its answer (the head "
                                   "of a streamed one).",
                                   {"route", "method"})),
      refusals_(registry.Counter("driver_http_refusals_total",
                                 "HTTP requests the server answered itself before routing "
                                 "(malformed, too large, busy, stopping), by status.",
                                 {"code"})) {}

server::HttpHandler HttpMetrics::Middleware() const {
  // The lambda holds its own shared pointers to the families, so it keeps working after the
  // HttpMetrics object is gone.
  return [requests = requests_, duration = duration_](server::HttpContext& c) {
    const auto start = std::chrono::steady_clock::now();
    // Runs the rest of the chain; the status read below is only settled once this returns.
    c.Next();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // The label is the template and not the raw path, so /items/1 and /items/2 share one series.
    const std::string route = c.FullPath().empty() ? "unmatched" : c.FullPath();
    const std::string& method = MethodLabel(c.Request().method);
    requests->With({route, method, StatusClass(c.Response().status)}).Inc();
    duration->With({route, method}).Observe(took.count());
  };
}

std::function<void(int)> HttpMetrics::RefusalCounter() const {
  return [refusals = refusals_](int status) { refusals->With({std::to_string(status)}).Inc(); };
}

std::shared_ptr<server::HttpEngine> ProbeEngine(std::shared_ptr<const Registry> registry,
                                                ReadinessCheck ready) {
  auto engine = std::make_shared<server::HttpEngine>();
  engine->Add("GET", "/metrics", [registry](server::HttpContext& c) {
    c.Data(200, kContentType, registry->Expose());
  });
  engine->Add("GET", "/healthz",
              [](server::HttpContext& c) { c.Data(200, "text/plain; charset=utf-8", "ok"); });
  engine->Add("GET", "/readyz", [ready = std::move(ready)](server::HttpContext& c) {
    // An empty std::function counts as ready, since calling one would throw.
    const std::vector<std::string> failing = ready ? ready() : std::vector<std::string>{};
    nlohmann::json body;
    if (failing.empty()) {
      body["status"] = "ready";
      c.Data(200, "application/json", body.dump());
    } else {
      body["status"] = "not ready";
      body["failing"] = failing;
      c.Data(503, "application/json", body.dump());
    }
  });
  engine->NoRoute(
      [](server::HttpContext& c) { c.Data(404, "text/plain; charset=utf-8", "not found"); });
  return engine;
}

}  // namespace service::metrics
