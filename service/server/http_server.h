#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "service/errors/result.h"
#include "service/server/http_engine.h"
#include "service/workpool/workpool.h"

namespace service::server {

namespace detail {
struct HttpServerState;
}

struct HttpServerOptions {
  std::string host;                 // empty: every address
  int port = 0;                     // 0: a free port, see Port()
  std::chrono::seconds timeout{0};  // per-request deadline; 0: none
  size_t io_threads = 2;
  // Larger request bodies are answered 413 with the error body: at once when
  // Content-Length announces one, as soon as a chunked one passes it. 0: no
  // limit.
  size_t max_body_bytes = 0;
  // Request bodies all connections may hold at once; a request whose body
  // does not fit is answered 503 before its body is read. 0: four times
  // max_body_bytes, at least 64 MiB.
  size_t body_memory_bytes = 0;
  // Request line and header fields together; more is answered 431 (414 for
  // a request target over max_target_bytes).
  // Query-language filters travel in the target, hence the room.
  size_t max_header_bytes = 64 << 10;
  size_t max_header_fields = 100;
  size_t max_target_bytes = 64 << 10;
  // A keep-alive connection waiting longer than this for its next request,
  // or a request not read whole within it, is closed.
  std::chrono::seconds read_timeout{120};
  // Told the status of every request the server answers itself, before any
  // route runs (400, 413, 414, 431, 503, a full worker queue); called on I/O
  // threads, so it must not wait. Empty: nobody is told.
  std::function<void(int status)> on_refusal;
};

// Serves an HttpEngine over HTTP/1.1 on its own asio threads. Requests are
// parsed on I/O threads and each request is refused before its body is read
// when it cannot succeed: malformed (400), headers too large (431), body too
// large (413), bodies in memory over the server's budget or a stop in
// progress (503). Requests a route accepts run on the worker pool; the rest
// (the no-route answer, the trailing-slash redirect) are answered on the I/O
// thread without reading a body, see HttpEngine::HasRoute. Answers never
// carry a header field with a line break. Requests on one connection are
// answered in order (pipelining), one at a time.
class HttpServer {
 public:
  HttpServer(HttpServerOptions options, std::shared_ptr<const HttpEngine> engine,
             std::shared_ptr<WorkerPool> pool);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts serving; fails when the address cannot be opened.
  Status Start();
  // Closes the listener at once, answers requests that arrive on open
  // connections 503, waits up to `grace` for requests in progress, then
  // closes every connection. Idempotent.
  void Stop(std::chrono::milliseconds grace);
  // The bound port (after Start).
  int Port() const { return bound_port_; }
  const std::string& Host() const { return options_.host; }
  // Bytes of request bodies held now (tests, profiling).
  size_t BodyBytesHeld() const;

 private:
  HttpServerOptions options_;
  std::atomic<int> bound_port_ = 0;
  std::shared_ptr<detail::HttpServerState> impl_;
};

// "host:port", with a host that contains ":" in brackets.
std::string JoinHostPort(const std::string& host, int port);

}  // namespace service::server
