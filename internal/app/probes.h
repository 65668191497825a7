#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "internal/app/injector.h"
#include "service/errors/result.h"
#include "service/metrics/metrics.h"
#include "service/server/http_server.h"

namespace internal::app {

// Figures read at scrape time from the graph: worker pools, the database
// pool, the operation-log outbox. Each callback holds only weak references.
void RegisterGraphMetrics(service::metrics::Registry& registry, const Injector& inj);

// The listener of /metrics, /healthz and /readyz, on its own port and worker
// threads so that a saturated business pool still answers scrapes.
// /readyz fails while starting (until SetServing), while stopping, and when
// the database, Redis or etcd does not answer a cheap call within a second.
class Probes {
 public:
  // Listens on `address` ("host:port").
  static service::Result<std::shared_ptr<Probes>> Start(
      const std::string& address, std::shared_ptr<const service::metrics::Registry> registry,
      std::weak_ptr<Injector> inj);
  ~Probes();

  // The API servers are serving.
  void SetServing() { serving_ = true; }
  // A stop began: /readyz answers 503 from now on.
  void SetStopping() { stopping_ = true; }
  void Stop();
  int Port() const;

 private:
  Probes() = default;
  std::atomic<bool> serving_{false};
  std::atomic<bool> stopping_{false};
  std::shared_ptr<service::WorkerPool> pool_;
  std::unique_ptr<service::server::HttpServer> server_;
};

}  // namespace internal::app
