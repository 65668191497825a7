/*
 * Sends batches of commands to one Redis server over blocking hiredis connections and shares those
 * connections through a bounded pool. Pool::Exchange takes an idle connection or dials a new one,
 * Connection::Exchange writes the batch and reads the replies in order, and Release keeps the
 * connection or drops it when broken. A context acts in two ways: its deadline shortens the socket
 * timeout, and its cancellation shuts the socket down. I/O failures go through Fail, which marks
 * the connection broken and records whether the peer closed it, and the pool bases its retry on
 * that. The pool's mutex is not held while dialling or exchanging.
 */
#include "service/redis/connection.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>

#include "service/errors/format.h"

namespace service::redis {

namespace {

constexpr char kContextCanceled[] = "context canceled";
constexpr char kContextDeadlineExceeded[] = "context deadline exceeded";
constexpr char kPoolTimeout[] = "redis: connection pool timeout";
constexpr char kClientClosed[] = "redis: client is closed";
// How long a caller waits for a free connection, besides its own deadline.
constexpr auto kPoolWaitExtra = std::chrono::seconds(1);
// Retries on a new connection after an idle one turned out closed by the server.
constexpr int kClosedIdleRetries = 2;

// Splits the duration into whole seconds and leftover microseconds: 2.5 s is 2500000 us and gives
// {2, 500000}. A negative duration, from a deadline already past, becomes {0, 1000}.
timeval ToTimeval(Clock::duration d) {
  // hiredis treats a zero timeout as "no timeout": never go below 1 ms.
  auto us =
      std::max<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 1000);
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// The shorter of `limit` and the time left before the context's deadline.
Clock::duration Bound(Clock::duration limit, const Context& ctx) {
  // The result can be zero or negative once the deadline has passed. Exchange checks for that
  // itself, while Dial relies on the floor in ToTimeval.
  if (!ctx.Deadline()) return limit;
  return std::min(limit, *ctx.Deadline() - Clock::now());
}

// Writing to a socket the server has closed raises SIGPIPE, whose default
// action ends the process; a lost connection must be an error instead. A
// handler someone installed on purpose is left alone.
void IgnoreSigpipeOnce() {
  // The signal disposition belongs to the whole process, so one change is enough, and call_once
  // keeps concurrent dials from interleaving the check and the change.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      std::signal(SIGPIPE, SIG_IGN);
    }
  });
}

// While armed, cancelling the context shuts the socket down, which ends a
// blocked read or write at once. The state is shared with the callback, which
// may still run on the cancelling thread after Disarm returns.
class CancelGuard {
 public:
  CancelGuard(const Context& ctx, int fd) : source_(ctx.CancelSource()) {
    if (!source_) return;
    state_ = std::make_shared<State>();
    state_->fd = fd;
    // The callback holds its own reference to the state and never touches the guard, which may be
    // gone by the time it runs.
    id_ = source_->Subscribe([state = state_] {
      std::lock_guard lock(state->mu);
      // Checked under the lock, because after Disarm the descriptor may be closed and its number
      // reused, and the shutdown would then hit an unrelated socket.
      if (!state->armed) return;
      state->fired = true;
      ::shutdown(state->fd, SHUT_RDWR);
    });
  }
  ~CancelGuard() { Disarm(); }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

  // Returns true when the socket was shut down.
  bool Disarm() {
    if (!state_) return false;
    source_->Unsubscribe(id_);
    // Unsubscribing does not stop a callback that has already started. The lock settles that race:
    // either the shutdown came first and `fired` reports it, or `armed` is cleared first and the
    // callback does nothing. A second call, as from the destructor, gives the same answer.
    std::lock_guard lock(state_->mu);
    state_->armed = false;
    return state_->fired;
  }

 private:
  struct State {
    std::mutex mu;
    int fd = -1;
    bool armed = true;
    bool fired = false;
  };
  std::shared_ptr<CancelState> source_;
  std::shared_ptr<State> state_;
  uint64_t id_ = 0;
};

// Copies the reply, nested arrays included, so the result stays valid after hiredis frees its own.
// Strings are built from pointer and length because Redis values may contain zero bytes.
Reply Convert(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_STRING:
      return Reply::String(std::string(r->str, r->len));
    case REDIS_REPLY_STATUS:
      return Reply::Status(std::string(r->str, r->len));
    case REDIS_REPLY_ERROR:
      return Reply::Error(std::string(r->str, r->len));
    case REDIS_REPLY_INTEGER:
      return Reply::Integer(r->integer);
    case REDIS_REPLY_ARRAY: {
      std::vector<Reply> elements;
      elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) elements.push_back(Convert(r->element[i]));
      return Reply::Array(std::move(elements));
    }
    // Null replies and the types not listed above all become Nil.
    default:
      return Reply::Nil();
  }
}

}  // namespace

// An IPv6 host needs brackets to keep its colons apart from the port's: "::1" with 6379 gives
// "[::1]:6379", which ParseAddress reads back.
std::string Address::ToString() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// For "[::1]:7000" the bracket closes at index 4, so the host is "::1" and the port text "7000". A
// missing or empty port keeps the default of Address.
Result<Address> ParseAddress(std::string_view text) {
  Address addr;
  std::string_view host = text;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return InternalError(Sprintf("redis: invalid address %s", text));
    }
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return InternalError(Sprintf("redis: invalid address %s", text));
      port = rest.substr(1);
    }
  } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) return InternalError(Sprintf("redis: invalid address %s", text));
  addr.host = std::string(host);
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), addr.port);
    // The whole port text must be a number from 1 to 65535: "70a0" stops early, and "0" and
    // "65536" are out of range.
    if (ec != std::errc() || end != port.data() + port.size() || addr.port <= 0 ||
        addr.port > 65535) {
      return InternalError(Sprintf("redis: invalid address %s", text));
    }
  }
  return addr;
}

std::optional<ResponseError> ContextError(const Context& ctx) {
  // Cancellation is tested first, so a context that is both cancelled and expired reports the
  // cancellation.
  if (ctx.Cancelled()) return InternalError(kContextCanceled);
  if (ctx.Expired()) return InternalError(kContextDeadlineExceeded);
  return std::nullopt;
}

// Takes ownership of `context`. current_timeout_ mirrors the timeout set on the socket, so Dial
// must apply io_timeout before the first Exchange, which skips the call when the two values agree.
Connection::Connection(redisContext* context, Address address, Clock::duration io_timeout)
    : context_(context),
      address_(std::move(address)),
      io_timeout_(io_timeout),
      current_timeout_(io_timeout) {}

Connection::~Connection() { redisFree(context_); }

Result<std::unique_ptr<Connection>> Connection::Dial(const Address& address,
                                                     const ConnectionOptions& options,
                                                     const Context& ctx) {
  if (auto err = ContextError(ctx)) return *err;
  IgnoreSigpipeOnce();
  redisContext* c = redisConnectWithTimeout(address.host.c_str(), address.port,
                                            ToTimeval(Bound(options.dial_timeout, ctx)));
  if (c == nullptr) {
    return InternalError(Sprintf("dial tcp %s: out of memory", address.ToString()));
  }
  // hiredis reports a failed connect inside the context it returns, so the text must be copied
  // before the context is freed.
  if (c->err != 0) {
    std::string text = Sprintf("dial tcp %s: %s", address.ToString(), c->errstr);
    redisFree(c);
    return InternalError(std::move(text));
  }
  // From here on the connection owns the context, and the early returns below free it.
  std::unique_ptr<Connection> conn(new Connection(c, address, options.io_timeout));
  if (redisSetTimeout(c, ToTimeval(options.io_timeout)) != REDIS_OK) {
    return InternalError(Sprintf("dial tcp %s: %s", address.ToString(), c->errstr));
  }
  redisEnableKeepAlive(c);
  if (!options.password.empty()) {
    // Authentication happens before the connection is handed out, so the pool never holds one that
    // still needs AUTH. The server's error text is passed on unchanged.
    auto replies = conn->Exchange(ctx, {{"AUTH", options.password}});
    if (!replies.ok()) return std::move(replies).error();
    const Reply& reply = replies->front();
    if (reply.IsError()) return InternalError(reply.str);
  }
  return conn;
}

Result<std::vector<Reply>> Connection::Exchange(const Context& ctx,
                                                const std::vector<Command>& cmds) {
  closed_by_peer_ = false;
  // A broken stream may still carry replies to earlier commands, which would be taken for the
  // answers to new ones.
  if (broken_) return InternalError(Sprintf("redis %s: connection is broken", address_.ToString()));
  if (auto err = ContextError(ctx)) return *err;
  Clock::duration timeout = Bound(io_timeout_, ctx);
  if (timeout <= Clock::duration::zero()) return InternalError(kContextDeadlineExceeded);
  // The socket keeps its timeout between calls. With a 10 s limit, a call with 3 s left sets 3 s,
  // and a later one without a deadline must set 10 s again.
  if (timeout != current_timeout_) {
    if (redisSetTimeout(context_, ToTimeval(timeout)) != REDIS_OK) return Fail(ctx, false);
    current_timeout_ = timeout;
  }

  CancelGuard guard(ctx, context_->fd);
  std::vector<const char*> argv;
  std::vector<size_t> argv_len;
  for (const Command& cmd : cmds) {
    argv.clear();
    argv_len.clear();
    for (const std::string& arg : cmd) {
      argv.push_back(arg.data());
      argv_len.push_back(arg.size());
    }
    // This only copies the command into hiredis's output buffer, so both vectors can be reused.
    // The first redisGetReply below flushes the buffer, so write errors surface there.
    if (redisAppendCommandArgv(context_, static_cast<int>(argv.size()), argv.data(),
                               argv_len.data()) != REDIS_OK) {
      return Fail(ctx, guard.Disarm());
    }
  }
  std::vector<Reply> replies;
  replies.reserve(cmds.size());
  for (size_t i = 0; i < cmds.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(context_, &raw) != REDIS_OK || raw == nullptr) {
      return Fail(ctx, guard.Disarm());
    }
    std::unique_ptr<redisReply, void (*)(void*)> owned(static_cast<redisReply*>(raw),
                                                       freeReplyObject);
    replies.push_back(Convert(owned.get()));
  }
  // A cancellation that came in after the last reply still shut the socket.
  if (guard.Disarm()) broken_ = true;
  // The replies are complete and still returned even if the connection was just marked broken;
  // Release then drops it.
  return replies;
}

ResponseError Connection::Fail(const Context& ctx, bool cancelled) {
  broken_ = true;
  // Cancellation comes first because our own shutdown looks like an end of stream, and
  // closed_by_peer_ must stay false or the pool could retry.
  if (cancelled || ctx.Cancelled()) return InternalError(kContextCanceled);
  // The socket timeout can fire just before the context counts as expired, so a timeout that was
  // shortened for the deadline is reported as the deadline.
  const bool bounded_by_deadline = current_timeout_ < io_timeout_;
  // A blocking socket whose timeout runs out fails with EAGAIN. The text hiredis saved is
  // compared, since errno may have changed since.
  const bool timed_out =
      context_->err == REDIS_ERR_IO && std::strcmp(context_->errstr, std::strerror(EAGAIN)) == 0;
  if (ctx.Expired() || (timed_out && bounded_by_deadline)) {
    return InternalError(kContextDeadlineExceeded);
  }
  if (timed_out) return InternalError(Sprintf("redis %s: i/o timeout", address_.ToString()));
  closed_by_peer_ = context_->err == REDIS_ERR_EOF ||
                    (context_->err == REDIS_ERR_IO &&
                     (std::strcmp(context_->errstr, std::strerror(ECONNRESET)) == 0 ||
                      std::strcmp(context_->errstr, std::strerror(EPIPE)) == 0));
  return InternalError(Sprintf("redis %s: %s", address_.ToString(), context_->errstr));
}

// A size of 0 is raised to 1, as otherwise no connection could ever be opened.
Pool::Pool(Address address, ConnectionOptions options, size_t size)
    : address_(std::move(address)),
      options_(std::move(options)),
      size_(std::max<size_t>(size, 1)) {}

Pool::~Pool() { Close(); }

Result<std::vector<Reply>> Pool::Exchange(const Context& ctx, const std::vector<Command>& cmds,
                                          bool* sent) {
  if (sent != nullptr) *sent = false;
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    auto conn = Acquire(ctx, &reused);
    if (!conn.ok()) return std::move(conn).error();
    // Stays true across retries: if a later Acquire fails, an earlier attempt may already have
    // delivered the commands.
    if (sent != nullptr) *sent = true;
    auto replies = (*conn)->Exchange(ctx, cmds);
    // Only a reused connection is retried, so a failure on a fresh one is final. Attempts 0 and 1
    // may retry and attempt 2 may not, which gives at most three exchanges.
    const bool retry = !replies.ok() && reused && (*conn)->ClosedByPeer() &&
                       attempt < kClosedIdleRetries && !ctx.Done();
    // Must come before the next Acquire: in a pool of size 1 the retry would otherwise wait for
    // the place it holds itself.
    Release(std::move(*conn));
    if (!retry) return replies;
  }
}

Result<std::unique_ptr<Connection>> Pool::Acquire(const Context& ctx, bool* reused) {
  const Clock::time_point give_up = Clock::now() + Bound(options_.io_timeout + kPoolWaitExtra, ctx);
  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) return InternalError(kClientClosed);
    if (auto err = ContextError(ctx)) return *err;
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      *reused = true;
      return conn;
    }
    if (open_ < size_) {
      // The place is counted before unlocking, so other callers cannot exceed size_ during a slow
      // dial. A failed dial gives it back and wakes a waiter.
      ++open_;
      lock.unlock();
      auto conn = Connection::Dial(address_, options_, ctx);
      if (!conn.ok()) {
        lock.lock();
        --open_;
        cv_.notify_one();
      }
      *reused = false;
      return conn;
    }
    if (Clock::now() >= give_up) return InternalError(kPoolTimeout);
    // Short waits so that a cancelled caller leaves soon.
    cv_.wait_until(lock, std::min(give_up, Clock::now() + std::chrono::milliseconds(50)));
  }
}

void Pool::Release(std::unique_ptr<Connection> conn) {
  std::unique_lock lock(mu_);
  // A connection still in use when Close ran is dropped here. An idle one stays counted in open_.
  if (conn->Broken() || closed_) {
    --open_;
    lock.unlock();
    conn.reset();
  } else {
    idle_.push_back(std::move(conn));
    lock.unlock();
  }
  cv_.notify_one();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Counted before the swap empties idle_. Connections in use stay in open_ until Release. The
    // swapped-out ones are destroyed on return, after the lock is released.
    open_ -= idle_.size();
    idle.swap(idle_);
  }
  cv_.notify_all();
}

}  // namespace service::redis
