#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "service/errors/result.h"
#include "service/server/http_engine.h"
#include "service/workpool/workpool.h"

namespace service::server {

struct HttpServerOptions {
  std::string host;                 // empty: every address
  int port = 0;                     // 0: a free port, see Port()
  std::chrono::seconds timeout{0};  // per-request deadline; 0: none
  size_t io_threads = 2;
  // Larger request bodies are answered 413 with the error body; bodies past
  // four times this close the connection unread. 0: no limit.
  size_t max_body_bytes = 0;
};

// Serves an HttpEngine over HTTP/1.1. Requests are parsed on I/O threads and
// run on the worker pool; the answer is written when the chain completes.
// Answers that need no worker are given on the I/O thread: a body over the
// limit (413) and a request no route accepts (the no-route answer or the
// trailing-slash redirect, see HttpEngine::HasRoute).
class HttpServer {
 public:
  HttpServer(HttpServerOptions options, std::shared_ptr<const HttpEngine> engine,
             std::shared_ptr<WorkerPool> pool);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts serving; fails when the address cannot be opened.
  Status Start();
  // Waits up to `grace` for requests in progress, then closes every
  // connection. Idempotent.
  void Stop(std::chrono::milliseconds grace);
  // The bound port (after Start).
  int Port() const { return bound_port_; }
  const std::string& Host() const { return options_.host; }

 private:
  struct Impl;
  HttpServerOptions options_;
  std::shared_ptr<const HttpEngine> engine_;
  std::shared_ptr<WorkerPool> pool_;
  std::shared_ptr<std::atomic<int>> in_flight_;
  std::atomic<int> bound_port_ = 0;
  std::unique_ptr<Impl> impl_;
};

// "host:port", with a host that contains ":" in brackets.
std::string JoinHostPort(const std::string& host, int port);

}  // namespace service::server
