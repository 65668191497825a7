#pragma once

// The shared Redis client: one interface over a single server or a Redis
// Cluster, with the same results for both.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/config/app_config.h"
#include "service/context/context.h"
#include "service/errors/result.h"
#include "service/redis/reply.h"

namespace service::metrics {
class Registry;
}  // namespace service::metrics

namespace service::redis {

using FieldValues = std::vector<std::pair<std::string, std::string>>;

// Thread-safe. Every call takes one pooled connection for itself; a call on
// an ended context fails before anything is sent, and a context that ends
// while a call waits for its reply ends the wait. Errors of transport and
// error replies of the server both come back as a ResponseError whose text
// is the server's or the transport's message.
class Client {
 public:
  virtual ~Client() = default;

  // Runs one command. An error reply of the server is returned as an error.
  virtual Result<Reply> Do(const Context& ctx, const Command& cmd) = 0;

  // Sends the commands together and returns one reply per command, in order.
  // A command's error reply is its reply (type kError); the call fails only
  // when the commands could not be sent or their replies not read.
  virtual Result<std::vector<Reply>> Pipeline(const Context& ctx,
                                              const std::vector<Command>& cmds) = 0;

  // Like Pipeline, inside MULTI/EXEC: the commands run as one transaction and
  // the replies are EXEC's. A command the server refuses to queue fails the
  // whole call. On a cluster all keys must hash to one slot.
  virtual Result<std::vector<Reply>> TxPipeline(const Context& ctx,
                                                const std::vector<Command>& cmds) = 0;

  virtual Status Ping(const Context& ctx) = 0;

  // Frees the connections; later calls fail. Closing twice is an error.
  virtual Status Close() = 0;

  // The value, or nullopt when the key does not exist.
  Result<std::optional<std::string>> Get(const Context& ctx, const std::string& key);
  // `expiry` <= 0 keeps the key without expiry.
  Status Set(const Context& ctx, const std::string& key, const std::string& value,
             std::chrono::milliseconds expiry);
  // True when the key was set (it did not exist).
  Result<bool> SetNX(const Context& ctx, const std::string& key, const std::string& value,
                     std::chrono::milliseconds expiry);
  // Number of keys removed / existing (a key named twice counts twice for Exists).
  Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys);
  Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys);

  // The field's value, or nullopt when the key or the field does not exist.
  Result<std::optional<std::string>> HGet(const Context& ctx, const std::string& key,
                                          const std::string& field);
  // One entry per field, nullopt for absent ones.
  Result<std::vector<std::optional<std::string>>> HMGet(const Context& ctx, const std::string& key,
                                                        const std::vector<std::string>& fields);
  // Number of fields that were added (fields that existed are overwritten).
  Result<int64_t> HSet(const Context& ctx, const std::string& key, const FieldValues& values);
  Status HMSet(const Context& ctx, const std::string& key, const FieldValues& values);
  // True when the field was set (it did not exist).
  Result<bool> HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                      const std::string& value);
  // Number of fields removed.
  Result<int64_t> HDel(const Context& ctx, const std::string& key,
                       const std::vector<std::string>& fields);
  // All fields; empty when the key does not exist.
  Result<std::map<std::string, std::string>> HGetAll(const Context& ctx, const std::string& key);
};

// Builds the client from `App.Redis`: a cluster client over all addresses
// when Type is "cluster" in any case, else a single-server client on the
// first address. Pings once. Returns the client and its cleanup, which
// closes it.
//
// With `metrics`, calls that fail (transport, timeout, error reply, closed
// client) count into driver_redis_errors_total by operation: get, set, del,
// publish and ping by the command's name, pipeline and txn for Pipeline and
// TxPipeline, connect for the first ping here, other for the rest. A nil
// reply is no error. One client per registry.
Result<std::pair<std::shared_ptr<Client>, std::function<void()>>> NewClient(
    const service::config::RedisConfig& cfg, std::shared_ptr<metrics::Registry> metrics = nullptr);

}  // namespace service::redis
