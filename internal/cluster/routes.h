#pragma once

// Routes shared by the hubs of a cluster: a route a reload sets on one hub is
// written to etcd (gathered, in the background) and every hub applies the
// routes it watches there, so a command reaching any hub routes to the same
// driver. Routes outlive the hub that set them: a route to a driver whose
// hub is gone answers "not connected", as it would on that hub. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "internal/bll/routing_table.h"
#include "service/context/context.h"
#include "service/errors/result.h"
#include "service/etcd/client.h"

namespace internal::cluster {

class SharedRoutes final : public bll::RouteSink {
 public:
  // Reads the routes under "<prefix>routes/" into `table`, watches them, and
  // from then on shares the routes `table` is given.
  static service::Result<std::shared_ptr<SharedRoutes>> Start(
      const service::Context& ctx, std::shared_ptr<service::etcd::Client> etcd, std::string prefix,
      std::shared_ptr<bll::RoutingTable> table,
      std::chrono::milliseconds gather = std::chrono::milliseconds(5));
  // Stop().
  ~SharedRoutes() override;
  SharedRoutes(const SharedRoutes&) = delete;
  SharedRoutes& operator=(const SharedRoutes&) = delete;

  void Routed(const std::string& project_id, const std::string& table_id,
              const std::string& service_id) override;

  // Writes what is pending (bounded) and stops watching. Idempotent.
  void Stop();
  // Waits until every route handed over so far is written; for tests.
  bool WaitWritten(std::chrono::milliseconds wait);

 private:
  SharedRoutes(std::shared_ptr<service::etcd::Client> etcd, std::string prefix,
               std::shared_ptr<bll::RoutingTable> table, std::chrono::milliseconds gather);
  service::Status Snapshot(const service::Context& ctx);
  void ApplyKey(const std::string& key, const std::string& value);
  void Run();
  // Writes `batch`; what failed goes back to pending.
  bool Write(std::map<std::pair<std::string, std::string>, std::string> batch,
             const service::Context& ctx);

  const std::shared_ptr<service::etcd::Client> etcd_;
  const std::string prefix_;  // "<cluster prefix>routes/"
  const std::shared_ptr<bll::RoutingTable> table_;
  const std::chrono::milliseconds gather_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, std::string> pending_;
  size_t writing_ = 0;
  bool resnapshot_ = false;
  bool stopping_ = false;
  std::mutex watch_mu_;
  std::unique_ptr<service::etcd::WatchHandle> watch_;
  std::thread writer_;
};

}  // namespace internal::cluster
