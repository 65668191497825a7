#pragma once

// A client for the subset of etcd's v3 API the service needs (KV, Lease,
// Watch, Auth), speaking etcd's gRPC protocol. Thread-safe. A call made while
// etcd is unreachable waits for it up to the context's deadline.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/errors/result.h"

namespace service::metrics {
class Registry;
}  // namespace service::metrics

namespace service::etcd {

struct Options {
  std::vector<std::string> endpoints;    // "host:port" or "http://host:port"
  std::chrono::seconds dial_timeout{0};  // 0 waits without limit
  std::string username;
  std::string password;
  // When set, failed calls count into driver_etcd_errors_total by operation:
  // connect (Connect), get (Get, GetPrefix), put, delete, lease (Grant,
  // Revoke, TimeToLive, a broken keep-alive stream) and watch (its start, a
  // broken stream). Not found is no error. One client per registry.
  std::shared_ptr<metrics::Registry> metrics;
};

struct KeyValue {
  std::string key;
  std::string value;
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t version = 0;
  int64_t lease = 0;
};

// What etcd reports of a lease. `ttl` is the remaining time in seconds, -1
// when the lease has expired or never existed.
struct LeaseStatus {
  int64_t ttl = -1;
  int64_t granted_ttl = 0;
};

struct WatchEvent {
  enum class Type { kPut, kDelete };
  Type type = Type::kPut;
  KeyValue kv;
};

// Runs until destroyed or Stop(); the callback runs on the keeper's thread.
class KeepAliveHandle {
 public:
  virtual ~KeepAliveHandle() = default;
  virtual void Stop() = 0;
};

class WatchHandle {
 public:
  virtual ~WatchHandle() = default;
  virtual void Stop() = 0;
};

class Client {
 public:
  virtual ~Client() = default;

  // Connects to the first reachable endpoint, blocking until connected or
  // `dial_timeout` has passed. No endpoints is an error. Authenticates when a
  // user name is given.
  static Result<std::shared_ptr<Client>> Connect(const Options& options);

  virtual Result<std::optional<KeyValue>> Get(const Context& ctx, std::string_view key) = 0;
  // Every entry whose key begins with `prefix`, ordered by key.
  virtual Result<std::vector<KeyValue>> GetPrefix(const Context& ctx, std::string_view prefix) = 0;
  // Returns the revision of the write. `lease` 0 binds no lease.
  virtual Result<int64_t> Put(const Context& ctx, std::string_view key, std::string_view value,
                              int64_t lease = 0) = 0;
  // Returns the number of deleted keys.
  virtual Result<int64_t> Delete(const Context& ctx, std::string_view key) = 0;

  // Grants a lease of `ttl`; returns its id.
  virtual Result<int64_t> Grant(const Context& ctx, std::chrono::seconds ttl) = 0;
  virtual Status Revoke(const Context& ctx, int64_t lease) = 0;
  virtual Result<LeaseStatus> TimeToLive(const Context& ctx, int64_t lease) = 0;
  // Keeps `lease` alive in the background. `on_lost` runs once when the lease
  // is found expired or revoked (or can no longer be renewed).
  virtual Result<std::unique_ptr<KeepAliveHandle>> KeepAlive(int64_t lease,
                                                             std::function<void()> on_lost) = 0;

  // Watches every key under `prefix`; events arrive in order on the watch's
  // thread. The watch re-establishes itself after a broken stream.
  // Every change made after this call returns is delivered, once.
  virtual Result<std::unique_ptr<WatchHandle>> WatchPrefix(
      std::string_view prefix, std::function<void(const std::vector<WatchEvent>&)> on_events) = 0;

  // Stops every keep-alive and watch of this client; later calls fail.
  virtual Status Close() = 0;
};

// The end of the key range that holds every key beginning with `prefix`:
// the prefix with its last byte below 0xff incremented and the rest dropped;
// "\0" (no upper bound) when there is no such byte.
std::string PrefixRangeEnd(std::string_view prefix);

}  // namespace service::etcd
