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
  // connect (Connect), get (Get, GetPrefix, GetPrefixWithRevision, LeaseOf),
  // put, delete, txn, lease (Grant, Revoke, TimeToLive, a failed renewal) and
  // watch (its start, a broken stream). Not found is no error. One client per
  // registry.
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

// Every entry under a prefix as of one revision: a watch from `revision` + 1
// continues it without a gap or a repeat.
struct PrefixSnapshot {
  int64_t revision = 0;
  std::vector<KeyValue> kvs;  // ordered by key
};

enum class CompareOp { kEqual, kNotEqual, kGreater, kLess };

// One condition of a transaction, on a key's current state. A missing key
// has version, create revision, mod revision and lease 0; a comparison of
// the value of a missing key never holds, whatever the operator.
struct Compare {
  enum class Target { kValue, kVersion, kCreateRevision, kModRevision, kLease };

  static Compare Value(std::string_view key, CompareOp op, std::string_view value);
  static Compare Version(std::string_view key, CompareOp op, int64_t version);
  static Compare CreateRevision(std::string_view key, CompareOp op, int64_t revision);
  static Compare ModRevision(std::string_view key, CompareOp op, int64_t revision);
  static Compare Lease(std::string_view key, CompareOp op, int64_t lease);

  std::string key;
  Target target = Target::kVersion;
  CompareOp op = CompareOp::kEqual;
  std::string value;   // kValue
  int64_t number = 0;  // the other targets
};

// One operation of a transaction. A prefix op covers every key beginning with
// `key` (all keys for an empty prefix).
struct Op {
  enum class Type { kGet, kPut, kDelete };

  static Op Get(std::string_view key);
  static Op GetPrefix(std::string_view prefix);
  // `lease` 0 binds no lease.
  static Op Put(std::string_view key, std::string_view value, int64_t lease = 0);
  static Op Delete(std::string_view key);
  static Op DeletePrefix(std::string_view prefix);

  Type type = Type::kGet;
  std::string key;
  bool prefix = false;
  std::string value;  // kPut
  int64_t lease = 0;  // kPut
};

// What one op of the branch that ran did.
struct OpResult {
  std::vector<KeyValue> kvs;  // a get: what it found, ordered by key
  int64_t deleted = 0;        // a delete: how many keys went
};

struct TxnResult {
  bool succeeded = false;         // whether every compare held (on_success ran)
  int64_t revision = 0;           // the store's revision after the transaction
  std::vector<OpResult> results;  // one per op of the branch that ran, in order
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
  // GetPrefix with the revision it read at.
  virtual Result<PrefixSnapshot> GetPrefixWithRevision(const Context& ctx,
                                                       std::string_view prefix) = 0;
  // Returns the revision of the write. `lease` 0 binds no lease.
  virtual Result<int64_t> Put(const Context& ctx, std::string_view key, std::string_view value,
                              int64_t lease = 0) = 0;
  // Returns the number of deleted keys.
  virtual Result<int64_t> Delete(const Context& ctx, std::string_view key) = 0;

  // Runs `on_success` when every compare holds (no compares always hold),
  // else `on_failure`, atomically. Within a branch a key may be written
  // once, and not into a range the branch deletes (etcd refuses both).
  virtual Result<TxnResult> Txn(const Context& ctx, const std::vector<Compare>& compares,
                                const std::vector<Op>& on_success,
                                const std::vector<Op>& on_failure = {}) = 0;

  // The lease `key` is bound to: 0 for none, nullopt when there is no key.
  Result<std::optional<int64_t>> LeaseOf(const Context& ctx, std::string_view key);

  // Grants a lease of `ttl`; returns its id.
  virtual Result<int64_t> Grant(const Context& ctx, std::chrono::seconds ttl) = 0;
  virtual Status Revoke(const Context& ctx, int64_t lease) = 0;
  virtual Result<LeaseStatus> TimeToLive(const Context& ctx, int64_t lease) = 0;
  // Keeps `lease` alive in the background. While etcd is unreachable it waits
  // for it and resumes renewing. `on_lost` runs once when etcd answers that
  // the lease is gone (revoked, expired, or etcd lost its data) or when no
  // renewal succeeded within the lease's TTL: from then on other clients may
  // have seen the lease expire, so its keys can no longer be counted on.
  virtual Result<std::unique_ptr<KeepAliveHandle>> KeepAlive(int64_t lease,
                                                             std::function<void()> on_lost) = 0;

  // Watches every key under `prefix`; events arrive in order on the watch's
  // thread. The watch re-establishes itself after a broken stream.
  // Every change made after this call returns is delivered, once.
  virtual Result<std::unique_ptr<WatchHandle>> WatchPrefix(
      std::string_view prefix, std::function<void(const std::vector<WatchEvent>&)> on_events) = 0;
  // The same from `start_revision` (positive) on: every change with that
  // revision or a later one is delivered, once. When etcd has compacted
  // revisions the watch still needs, those changes are lost: with
  // `on_compacted` given it is called with the oldest revision kept and the
  // watch ends (the caller reads again and watches anew); without it the
  // watch goes on from that revision. `on_connected`, when given, is told
  // false when the stream breaks (etcd went away) and true when a stream is
  // established again (and once for the first), on the watch's thread.
  virtual Result<std::unique_ptr<WatchHandle>> WatchPrefix(
      std::string_view prefix, int64_t start_revision,
      std::function<void(const std::vector<WatchEvent>&)> on_events,
      std::function<void(int64_t)> on_compacted = nullptr,
      std::function<void(bool)> on_connected = nullptr) = 0;

  // Stops every keep-alive and watch of this client; later calls fail.
  virtual Status Close() = 0;
};

// The end of the key range that holds every key beginning with `prefix`:
// the prefix with its last byte below 0xff incremented and the rest dropped;
// "\0" (no upper bound) when there is no such byte.
std::string PrefixRangeEnd(std::string_view prefix);

}  // namespace service::etcd
