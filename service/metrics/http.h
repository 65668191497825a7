#pragma once

// HTTP-side metrics: request counting for an HttpEngine, and the engine that
// serves /metrics, /healthz and /readyz on a listener of its own.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/metrics/metrics.h"
#include "service/server/http_context.h"
#include "service/server/http_engine.h"

namespace service::metrics {

// Counts the requests of one HTTP server:
//   driver_http_requests_total{route,method,code}
//   driver_http_request_duration_seconds{route,method}
//   driver_http_refusals_total{code}
// `route` is the matched route template ("unmatched" when none accepts the
// request), `code` the status class ("2xx".."5xx"); methods outside the
// standard ones count as "other".
class HttpMetrics {
 public:
  explicit HttpMetrics(Registry& registry);

  // To be used first on the engine, so that it sees every answer's final
  // status and the whole time spent. Never waits (it also runs on I/O
  // threads for unmatched requests).
  server::HttpHandler Middleware() const;
  // For HttpServerOptions::on_refusal: counts answers given before routing.
  std::function<void(int status)> RefusalCounter() const;

 private:
  std::shared_ptr<CounterFamily> requests_;
  std::shared_ptr<HistogramFamily> duration_;
  std::shared_ptr<CounterFamily> refusals_;
};

// "2xx" for 200..299 and so on; "other" outside 100..599.
std::string StatusClass(int status);

// What /readyz reports: the names of the parts that are not ready (empty:
// ready). Runs on the metrics listener's worker; keep it to cheap checks
// with short deadlines.
using ReadinessCheck = std::function<std::vector<std::string>()>;

// GET /metrics: the registry's exposition (content type kContentType).
// GET /healthz: 200 "ok" whenever the process answers.
// GET /readyz: 200 {"status":"ready"}, or 503
//   {"status":"not ready","failing":[names]}.
std::shared_ptr<server::HttpEngine> ProbeEngine(std::shared_ptr<const Registry> registry,
                                                ReadinessCheck ready);

}  // namespace service::metrics
