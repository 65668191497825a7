#pragma once

// Finding a sibling service's instances in the etcd registry and spreading
// calls over the eligible ones.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "service/config/app_config.h"
#include "service/context/context.h"
#include "service/errors/result.h"
#include "service/etcd/client.h"
#include "service/registry/instance.h"

namespace apiclient {

using StringMap = std::map<std::string, std::string>;

// `Services[service].Metadata` when present and not empty, else `Metadata`.
StringMap FilterMetadata(const service::config::APIConfig& cfg, const std::string& service);

// With an empty filter every instance is eligible; otherwise an instance
// needs at least one metadata entry, each present in `filter` with the same
// value.
bool Eligible(const service::registry::ServiceInstance& instance, const StringMap& filter);

// The "host:port" of the instance's first "grpc" endpoint; nullopt when it
// has none.
std::optional<std::string> GrpcAddress(const service::registry::ServiceInstance& instance);

// The instances of one service registered under "<namespace>/<service>/",
// kept current by an etcd watch, with one plain-text channel per eligible
// address; Pick balances round robin. Thread-safe.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads the service's records and starts watching them. Fails when etcd
  // cannot be read or watched.
  static service::Result<std::shared_ptr<Connection>> Dial(
      const service::Context& ctx, std::shared_ptr<service::etcd::Client> etcd,
      const std::string& name_space, const std::string& service, StringMap filter);

  // The channel of the next eligible instance; fails when there is none.
  service::Result<std::shared_ptr<grpc::Channel>> Pick();
  // Addresses of the eligible instances, in key order.
  std::vector<std::string> Addresses() const;
  const std::string& Service() const { return service_; }
  // Stops the watch and drops the channels. Repeating it is harmless.
  service::Status Close();

 private:
  struct Record {
    std::optional<service::registry::ServiceInstance> instance;  // nullopt: deleted
    int64_t revision = 0;
  };

  Connection(std::string service, std::string prefix, StringMap filter);
  // Applies a record change unless a newer one for the key was seen.
  void ApplyLocked(const std::string& key, const std::string* value, int64_t revision);
  // Recomputes the eligible set and its channels; logs the filter run.
  void RefreshLocked();

  const std::string service_;
  const std::string prefix_;
  const StringMap filter_;

  mutable std::mutex mu_;
  std::map<std::string, Record> records_;  // by etcd key
  std::vector<std::string> addresses_;     // eligible, in key order
  std::map<std::string, std::shared_ptr<grpc::Channel>> channels_;
  size_t next_ = 0;
  bool closed_ = false;
  std::unique_ptr<service::etcd::WatchHandle> watch_;
};

}  // namespace apiclient
