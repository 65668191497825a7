#pragma once

// Connections to one Redis server and a pool of them. Internal to the Redis
// clients.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/errors/result.h"
#include "service/redis/reply.h"

struct redisContext;

namespace service::redis {

struct Address {
  std::string host;
  int port = 6379;

  std::string ToString() const;
};

// "host:port", "[v6-host]:port" or "host" (port 6379).
Result<Address> ParseAddress(std::string_view text);

struct ConnectionOptions {
  std::string password;
  Clock::duration dial_timeout = std::chrono::seconds(10);
  Clock::duration io_timeout = std::chrono::seconds(10);
};

// The error texts of a context that has ended, or none while it runs.
std::optional<ResponseError> ContextError(const Context& ctx);

// One blocking connection. Not thread-safe: one caller at a time.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects (bounded by the dial timeout and the context's deadline) and
  // authenticates when a password is given.
  static Result<std::unique_ptr<Connection>> Dial(const Address& address,
                                                  const ConnectionOptions& options,
                                                  const Context& ctx);

  // Writes all commands at once, then reads one reply per command. Server
  // error replies are replies; a failure to write or read (also the end of the
  // context) breaks the connection, which must then be dropped.
  Result<std::vector<Reply>> Exchange(const Context& ctx, const std::vector<Command>& cmds);

  bool Broken() const { return broken_; }
  // After a failed Exchange: true when the server had closed the connection,
  // which happens to idle connections and makes a retry on a new one safe.
  bool ClosedByPeer() const { return closed_by_peer_; }

 private:
  Connection(redisContext* context, Address address, Clock::duration io_timeout);
  ResponseError Fail(const Context& ctx, bool cancelled);

  redisContext* context_;
  Address address_;
  Clock::duration io_timeout_;
  Clock::duration current_timeout_;
  bool broken_ = false;
  bool closed_by_peer_ = false;
};

// Up to `size` connections to one server, created when needed. Each call
// takes one connection for itself, so no caller waits on another's reply.
// Thread-safe.
class Pool {
 public:
  Pool(Address address, ConnectionOptions options, size_t size);
  ~Pool();

  // Runs `cmds` on one connection. `sent` (when given) tells whether the
  // commands may have reached the server: false when no connection could be
  // had, so trying elsewhere cannot run them twice.
  Result<std::vector<Reply>> Exchange(const Context& ctx, const std::vector<Command>& cmds,
                                      bool* sent = nullptr);

  // Frees idle connections; connections in use are freed when given back.
  // Later calls fail.
  void Close();

  const Address& address() const { return address_; }

 private:
  Result<std::unique_ptr<Connection>> Acquire(const Context& ctx, bool* reused);
  void Release(std::unique_ptr<Connection> conn);

  const Address address_;
  const ConnectionOptions options_;
  const size_t size_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;  // idle, in use and being dialled
  bool closed_ = false;
};

}  // namespace service::redis
