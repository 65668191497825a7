#include "service/server/http_server.h"

#include <restinio/all.hpp>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "service/errors/errors.h"
#include "service/logger/logger.h"

namespace service::server {

namespace {

using Traits = restinio::default_traits_t;
using Server = restinio::http_server_t<Traits>;

constexpr char kBodyTooLarge[] = "请求体过大，最大%d字节";
constexpr char kStopping[] = "the service is stopping";

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

HttpRequest Convert(const restinio::request_handle_t& req) {
  HttpRequest r;
  r.method = std::string(req->header().method().c_str());
  r.path = UrlDecode(req->header().path(), false);
  r.raw_query = std::string(req->header().query());
  for (const auto& field : req->header()) {
    r.headers.Add(std::string(field.name()), std::string(field.value()));
  }
  r.body = req->body();
  r.remote_ip = req->remote_endpoint().address().to_string();
  return r;
}

enum class Keep { kConnection, kClose };

void Send(const restinio::request_handle_t& req, const HttpResponse& res,
          Keep keep = Keep::kConnection) {
  auto resp = req->create_response(restinio::http_status_line_t{
      restinio::http_status_code_t{static_cast<std::uint16_t>(res.status)},
      ReasonPhrase(res.status)});
  for (const auto& [k, v] : res.headers.All()) resp.append_header(k, v);
  if (keep == Keep::kClose) resp.connection_close();
  resp.set_body(res.body);
  resp.done();
}

// The error body of `err`, for answers the engine never saw.
HttpResponse ErrorResponse(const ResponseError& err) {
  HttpResponse res;
  res.status = err.StatusCode;
  res.headers.Set("Content-Type", "application/json; charset=utf-8");
  res.body = ErrorBody(err, err.Message).dump();
  return res;
}

// Runs `req` through the engine and sends the answer, on the calling thread.
void Serve(const HttpEngine& engine, const restinio::request_handle_t& req,
           std::chrono::seconds timeout) {
  Context ctx = Context().WithCancel();
  if (timeout.count() > 0) ctx = ctx.WithTimeout(timeout);
  HttpContext c(Convert(req), ctx);
  try {
    engine.Handle(c);
  } catch (const std::exception& e) {
    // Recovery middleware answers faults; this is the last line of defence.
    logger::Errorf("http handler fault: %s", e.what());
    c.Response() = ErrorResponse(ErrInternalServer());
  }
  ctx.Cancel();
  try {
    Send(req, c.Response());
  } catch (const std::exception& e) {
    logger::Debugf("http answer not sent: %s", e.what());
  }
}

}  // namespace

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// The server runs on an io_context of its own, so that a stop can close the
// listening socket at once while the connections of requests in progress
// still write their answers.
struct HttpServer::Impl {
  std::mutex mu;
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<Server> server;
  std::vector<std::thread> threads;
  bool stopped = false;
  // Set when a stop begins: requests that arrive afterwards on open
  // connections are answered 503 and their connection closed.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
};

HttpServer::HttpServer(HttpServerOptions options, std::shared_ptr<const HttpEngine> engine,
                       std::shared_ptr<WorkerPool> pool)
    : options_(std::move(options)),
      engine_(std::move(engine)),
      pool_(std::move(pool)),
      in_flight_(std::make_shared<std::atomic<int>>(0)),
      impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() { Stop(std::chrono::milliseconds(0)); }

Status HttpServer::Start() {
  auto engine = engine_;
  auto pool = pool_;
  auto in_flight = in_flight_;
  auto timeout = options_.timeout;
  const size_t max_body = options_.max_body_bytes;
  auto stopping = impl_->stopping;
  auto handler = [engine, pool, in_flight, timeout, max_body,
                  stopping](const restinio::request_handle_t& req) {
    if (stopping->load()) {
      Send(req, ErrorResponse(NewResponse(503, 503, nlohmann::json::object(), kStopping)),
           Keep::kClose);
      return restinio::request_accepted();
    }
    if (max_body > 0 && req->body().size() > max_body) {
      Send(req, ErrorResponse(NewResponse(413, 413, nlohmann::json::object(), kBodyTooLarge,
                                          static_cast<int64_t>(max_body))));
      return restinio::request_accepted();
    }
    // The no-route answer and the trailing-slash redirect wait on nothing:
    // answered here, they do not queue behind workers busy with slow calls.
    if (!engine->HasRoute(req->header().method().c_str(), UrlDecode(req->header().path(), false))) {
      Serve(*engine, req, timeout);
      return restinio::request_accepted();
    }
    ++*in_flight;
    bool queued = pool->Submit([engine, req, in_flight, timeout] {
      Serve(*engine, req, timeout);
      --*in_flight;
    });
    if (!queued) {
      Send(req, ErrorResponse(ErrTooManyRequests()));
      --*in_flight;
    }
    return restinio::request_accepted();
  };

  auto settings = restinio::server_settings_t<Traits>{};
  settings.port(static_cast<std::uint16_t>(options_.port));
  if (options_.host.empty()) {
    settings.address(asio::ip::address_v6::any());
  } else {
    settings.address(options_.host);
  }
  settings.request_handler(std::move(handler));
  // The handler's own deadline ends business waits; this only frees a
  // connection whose answer never comes.
  settings.handle_request_timeout(
      options_.timeout.count() > 0
          ? std::chrono::steady_clock::duration(options_.timeout + std::chrono::seconds(5))
          : std::chrono::hours(1));
  settings.read_next_http_message_timelimit(std::chrono::minutes(2));
  if (max_body > 0) {
    settings.incoming_http_msg_limits(
        restinio::incoming_http_msg_limits_t{}.max_body_size(max_body * 4));
  }
  settings.acceptor_post_bind_hook([this](asio::ip::tcp::acceptor& acceptor) {
    bound_port_ = acceptor.local_endpoint().port();
  });
  auto io = std::make_unique<asio::io_context>();
  std::unique_ptr<Server> server;
  try {
    server = std::make_unique<Server>(restinio::external_io_context(*io), std::move(settings));
    server->open_sync();
  } catch (const std::exception& e) {
    return InternalError(
        Sprintf("listen tcp %s: %s", JoinHostPort(options_.host, options_.port), e.what()));
  }
  std::lock_guard lock(impl_->mu);
  const size_t threads = options_.io_threads == 0 ? 1 : options_.io_threads;
  for (size_t i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([ctx = io.get()] {
      // Runs until the stop: the acceptor, then the connections keep it busy.
      auto work = asio::make_work_guard(*ctx);
      ctx->run();
    });
  }
  impl_->io = std::move(io);
  impl_->server = std::move(server);
  return Ok();
}

void HttpServer::Stop(std::chrono::milliseconds grace) {
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<Server> server;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    io = std::move(impl_->io);
    server = std::move(impl_->server);
    threads = std::move(impl_->threads);
  }
  if (!server) return;
  impl_->stopping->store(true);
  // No new connections from here on; the acceptor is closed on its own strand.
  std::promise<void> closed;
  server->close_async([&closed] { closed.set_value(); },
                      [&closed](std::exception_ptr) { closed.set_value(); });
  closed.get_future().wait();
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (*in_flight_ > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  io->stop();
  for (auto& t : threads) t.join();
  server.reset();
}

}  // namespace service::server
