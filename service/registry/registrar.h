#pragma once

// Publishes service instances in etcd under "<namespace>/<name>/<id>", each
// bound to a lease that a background keeper renews; a lost lease is replaced
// and the key written again, retrying without limit.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/config/app_config.h"
#include "service/context/context.h"
#include "service/errors/result.h"
#include "service/etcd/client.h"
#include "service/registry/instance.h"

namespace service::registry {

inline constexpr char kDefaultNamespace[] = "/microservices";
inline constexpr std::chrono::seconds kDefaultLeaseTtl{15};

// Thread-safe. Stops every keeper when destroyed.
class Registrar {
 public:
  // `endpoints`: extra registrations of each registered instance under other
  // host names (entries with an empty Host are skipped).
  explicit Registrar(std::shared_ptr<etcd::Client> client,
                     std::string name_space = kDefaultNamespace,
                     std::chrono::seconds ttl = kDefaultLeaseTtl,
                     std::vector<config::EndpointConfig> endpoints = {});
  ~Registrar();
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;

  // Writes `instance` bound to a new lease and keeps it registered; then
  // registers one more instance per extra endpoint entry: a random id, the
  // entry's metadata, and endpoints built from the entry's host and the
  // ports of `instance`'s http(s) and grpc endpoints. An endpoint of
  // `instance` that is not a valid URL ends registration with the parse
  // error (the instances already written stay registered until Stop).
  Status Register(const Context& ctx, const ServiceInstance& instance);

  // Deletes the keys of the instances given to Register and stops renewing
  // them. The extra instances stay renewed until Stop. Repeating it is
  // harmless.
  Status Deregister(const Context& ctx);

  // Stops renewing every instance; their keys vanish when the leases run
  // out. Repeating it is harmless.
  void Stop();

  // The key under which `instance` is registered.
  std::string Key(const ServiceInstance& instance) const;

 private:
  class Keeper;

  Result<std::shared_ptr<Keeper>> Publish(const Context& ctx, const ServiceInstance& instance);

  std::shared_ptr<etcd::Client> client_;
  const std::string namespace_;
  const std::chrono::seconds ttl_;
  const std::vector<config::EndpointConfig> endpoints_;

  std::mutex mu_;
  std::vector<std::shared_ptr<Keeper>> primary_;
  std::vector<std::shared_ptr<Keeper>> extra_;
};

}  // namespace service::registry
