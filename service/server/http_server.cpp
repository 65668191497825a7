#include "service/server/http_server.h"

#include <http_parser.h>

#include <malloc.h>
#include <sys/socket.h>

#include <cerrno>

#include <asio.hpp>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "service/errors/errors.h"
#include "service/logger/logger.h"

namespace service::server {

namespace {

using asio::ip::tcp;

constexpr char kBodyTooLarge[] = "请求体过大，最大%d字节";
constexpr char kHeadersTooLarge[] = "请求头过大，最多%d字节、%d个字段";
constexpr char kTargetTooLong[] = "请求地址过长，最多%d字节";
constexpr char kMalformed[] = "HTTP请求格式错误: %s";
constexpr char kBusy[] = "服务器繁忙，请稍后重试";
constexpr char kStopping[] = "the service is stopping";

constexpr size_t kReadBuffer = 16 << 10;
// After a final answer that closes the connection, unread request bytes are
// drained for a while so that the peer reads the answer instead of a reset.
constexpr size_t kLingerBytes = 1 << 20;
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr auto kWriteTimeout = std::chrono::seconds(60);
// Whole answers at least this large give their memory back once written.
constexpr size_t kGiveBackAfter = 8u << 20;
// A streamed answer hands memory back after each such share of its body: its
// pages are joined on several threads, whose glibc arenas would otherwise
// each keep the garbage of a few pages.
constexpr size_t kGiveBackStreamed = 256u << 10;

const char* ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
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
    case 414:
      return "URI Too Long";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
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

// RFC 9110 token characters (header field names).
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// A header value may go on the wire: no line break, no NUL.
bool IsSafeValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The "Date" value of the current second, kept per thread.
const std::string& HttpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
  }
  return text;
}

// The error body of `err`, for answers the engine never saw.
HttpResponse ErrorResponse(const ResponseError& err) {
  HttpResponse res;
  res.status = err.StatusCode;
  res.headers.Set("Content-Type", "application/json; charset=utf-8");
  res.body = ErrorBody(err, err.Message).dump();
  return res;
}

// A request's context: its own cancellation and the server's deadline.
Context RequestContext(std::chrono::seconds timeout) {
  Context ctx = Context().WithCancel();
  if (timeout.count() > 0) ctx = ctx.WithTimeout(timeout);
  return ctx;
}

struct EngineAnswer {
  HttpResponse response;
  Context ctx;  // as the chain left it (trace id and the other values)
};

// Runs `req` through the engine on the calling thread. The caller cancels
// `ctx` once the answer, a streamed body included, is done.
EngineAnswer RunEngine(const HttpEngine& engine, HttpRequest req, const Context& ctx) {
  HttpContext c(std::move(req), ctx);
  try {
    engine.Handle(c);
  } catch (const std::exception& e) {
    // Recovery middleware answers faults; this is the last line of defence.
    logger::Errorf("http handler fault: %s", e.what());
    c.Response() = ErrorResponse(ErrInternalServer());
  }
  return {std::move(c.Response()), c.Ctx()};
}

// glibc keeps freed memory in its arenas; after an answer of many megabytes
// it is handed back so that a large listing does not leave the process big.
void GiveBackMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

std::string ChunkFrame(std::string piece) {
  char size[24];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  piece.insert(0, size, static_cast<size_t>(n));
  piece += "\r\n";
  return piece;
}

}  // namespace

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

class Connection;

namespace detail {

struct HttpServerState : std::enable_shared_from_this<HttpServerState> {
  HttpServerOptions options;
  std::shared_ptr<const HttpEngine> engine;
  std::shared_ptr<WorkerPool> pool;
  size_t body_cap = 0;
  std::atomic<size_t> body_held{0};
  std::atomic<int> in_flight{0};
  // Set when a stop begins: requests that arrive afterwards on open
  // connections are answered 503 and their connection closed.
  std::atomic<bool> stopping{false};

  std::mutex mu;  // guards the fields up to `io`
  bool started = false;
  bool stopped = false;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;

  // Declared after what connections touch: handlers destroyed with the
  // io_contexts may end the last connections. One io_context per I/O thread,
  // each connection on one of them: what a connection posts to itself (a
  // cancelled timer, a write that ended at once) runs on its own thread
  // instead of waking another one. The acceptor lives on the first.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  size_t next_io = 0;  // the context of the next connection; acceptor's thread only
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;

  void Accept();
};

}  // namespace detail

using Impl = detail::HttpServerState;

namespace {

// Bytes of request bodies a request holds against the server's budget;
// given back when it ends.
class BodyCharge final : public BodyShare {
 public:
  explicit BodyCharge(std::shared_ptr<Impl> server) : server_(std::move(server)) {}
  BodyCharge(const BodyCharge&) = delete;
  BodyCharge& operator=(const BodyCharge&) = delete;
  ~BodyCharge() override { Release(); }

  size_t Held() const { return held_; }
  bool Take(size_t n) override {
    std::lock_guard lock(mu_);
    size_t cur = server_->body_held.load(std::memory_order_relaxed);
    do {
      if (cur + n > server_->body_cap) return false;
    } while (!server_->body_held.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    held_ += n;
    return true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    if (server_ && held_ > 0) server_->body_held.fetch_sub(held_, std::memory_order_relaxed);
    held_ = 0;
  }

 private:
  std::shared_ptr<Impl> server_;
  // Taken from the connection's strand and, for decoded copies, from the
  // handler's thread; never both at once, but the lock costs nothing here.
  std::mutex mu_;
  size_t held_ = 0;
};

// Counts a request as in progress until its answer is written or its
// connection is gone; a stop waits for the count to reach zero.
class InFlight {
 public:
  explicit InFlight(std::shared_ptr<Impl> server) : server_(std::move(server)) {
    ++server_->in_flight;
  }
  ~InFlight() { --server_->in_flight; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::shared_ptr<Impl> server_;
};

// The hand-over of a streamed answer's pieces from the producing worker to
// the connection's strand: one write in flight at a time, so the producer
// waits for a slow reader instead of piling pieces up in memory.
class PieceSink {
 public:
  // Waits until the write before has ended; false when it failed (or any
  // write before it did), and then nothing more may be sent.
  bool WaitIdle() {
    std::unique_lock lock(mu_);
    if (busy_) {
      BlockingScope slow_reader;
      idle_.wait(lock, [this] { return !busy_; });
    }
    return !failed_;
  }
  // The next write is handed to the strand; call after WaitIdle succeeded.
  void MarkBusy() {
    std::lock_guard lock(mu_);
    busy_ = true;
  }
  // From the strand, when a write has ended.
  void Done(bool ok) {
    std::lock_guard lock(mu_);
    busy_ = false;
    if (!ok) failed_ = true;
    idle_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  bool busy_ = false;
  bool failed_ = false;
};

}  // namespace

// One accepted connection. Everything but the worker's engine run happens on
// the connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Impl> server, tcp::socket socket)
      : server_(std::move(server)),
        socket_(std::move(socket)),
        strand_(socket_.get_executor()),
        timer_(strand_),
        buf_(kReadBuffer) {
    std::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ip_ = ep.address().to_string();
    socket_.set_option(tcp::no_delay(true), ec);
    http_parser_init(&parser_, HTTP_REQUEST);
    parser_.data = this;
  }

  void Start() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->NextMessage(); });
  }

  // Closes the socket from any thread.
  void Close() {
    asio::post(strand_, [self = shared_from_this()] { self->CloseNow(); });
  }

 private:
  enum class After { kNone, kRefuse, kServeInline };

  static Connection* Of(http_parser* p) { return static_cast<Connection*>(p->data); }

  static const http_parser_settings& Settings() {
    static const http_parser_settings s = [] {
      http_parser_settings s{};
      s.on_message_begin = [](http_parser* p) { return Of(p)->OnMessageBegin(); };
      s.on_url = [](http_parser* p, const char* at, size_t n) { return Of(p)->OnUrl(at, n); };
      s.on_header_field = [](http_parser* p, const char* at, size_t n) {
        return Of(p)->OnHeaderField(at, n);
      };
      s.on_header_value = [](http_parser* p, const char* at, size_t n) {
        return Of(p)->OnHeaderValue(at, n);
      };
      s.on_headers_complete = [](http_parser* p) { return Of(p)->OnHeadersComplete(); };
      s.on_body = [](http_parser* p, const char* at, size_t n) { return Of(p)->OnBody(at, n); };
      s.on_message_complete = [](http_parser* p) {
        Of(p)->message_done_ = true;
        http_parser_pause(p, 1);
        return 0;
      };
      return s;
    }();
    return s;
  }

  const HttpServerOptions& Options() const { return server_->options; }

  // ---- parsing (parser callbacks) ----

  int OnMessageBegin() {
    method_.clear();
    target_.clear();
    path_.clear();
    query_.clear();
    headers_ = HttpHeaders();
    field_.clear();
    value_.clear();
    in_value_ = false;
    header_bytes_ = 0;
    body_.clear();
    charge_.reset();
    after_ = After::kNone;
    routed_ = false;
    expect_continue_ = false;
    message_started_ = true;
    return 0;
  }

  template <class... Args>
  int Refuse(int status, const char* fmt, Args... args) {
    refusal_ = NewResponse(status, status, nlohmann::json::object(), fmt, args...);
    after_ = After::kRefuse;
    if (Options().on_refusal) Options().on_refusal(status);
    return -1;
  }

  int HeadersTooLarge() {
    return Refuse(431, kHeadersTooLarge, static_cast<int64_t>(Options().max_header_bytes),
                  static_cast<int64_t>(Options().max_header_fields));
  }

  int OnUrl(const char* at, size_t n) {
    if (target_.size() + n > Options().max_target_bytes) {
      return Refuse(414, kTargetTooLong, static_cast<int64_t>(Options().max_target_bytes));
    }
    target_.append(at, n);
    header_bytes_ += n;
    return 0;
  }

  int PushHeader() {
    if (headers_.All().size() >= Options().max_header_fields) return HeadersTooLarge();
    if (!IsToken(field_)) return Refuse(400, kMalformed, "invalid header field name");
    while (!value_.empty() && (value_.back() == ' ' || value_.back() == '\t')) value_.pop_back();
    headers_.Add(std::move(field_), std::move(value_));
    field_.clear();
    value_.clear();
    in_value_ = false;
    return 0;
  }

  int OnHeaderField(const char* at, size_t n) {
    header_bytes_ += n;
    if (header_bytes_ > Options().max_header_bytes) return HeadersTooLarge();
    if (in_value_) {
      if (int rc = PushHeader(); rc != 0) return rc;
    }
    field_.append(at, n);
    return 0;
  }

  int OnHeaderValue(const char* at, size_t n) {
    header_bytes_ += n;
    if (header_bytes_ > Options().max_header_bytes) return HeadersTooLarge();
    // A value with a line break or NUL is refused, never passed on (folded
    // lines reach here already joined).
    if (!IsSafeValue(std::string_view(at, n))) {
      return Refuse(400, kMalformed, "invalid header field value");
    }
    in_value_ = true;
    value_.append(at, n);
    return 0;
  }

  int OnHeadersComplete() {
    if (in_value_ || !field_.empty()) {
      if (int rc = PushHeader(); rc != 0) return rc;
    }
    if (server_->stopping.load()) return Refuse(503, kStopping);
    const bool connect = parser_.method == HTTP_CONNECT;
    http_parser_url url;
    http_parser_url_init(&url);
    if (connect || http_parser_parse_url(target_.data(), target_.size(), 0, &url) != 0) {
      return Refuse(400, kMalformed, "invalid request target");
    }
    std::string_view raw_path = "/";
    if (url.field_set & (1 << UF_PATH)) {
      raw_path = std::string_view(target_).substr(url.field_data[UF_PATH].off,
                                                  url.field_data[UF_PATH].len);
    }
    if (url.field_set & (1 << UF_QUERY)) {
      query_ = target_.substr(url.field_data[UF_QUERY].off, url.field_data[UF_QUERY].len);
    }
    path_ = UrlDecode(raw_path, false);
    method_ = http_method_str(static_cast<http_method>(parser_.method));

    const uint64_t length = parser_.content_length;
    const bool chunked = (parser_.flags & F_CHUNKED) != 0;
    const bool known = length != std::numeric_limits<uint64_t>::max();
    const bool has_body = chunked || (known && length > 0);
    const size_t max_body = Options().max_body_bytes;
    if (known && max_body > 0 && length > max_body) {
      return Refuse(413, kBodyTooLarge, static_cast<int64_t>(max_body));
    }
    routed_ = server_->engine->HasRoute(method_, path_);
    if (!routed_) {
      // Answered without reading a body; the connection cannot be reused
      // when one follows.
      if (has_body) {
        after_ = After::kServeInline;
        return -1;
      }
      return 0;
    }
    if (has_body) charge_ = std::make_shared<BodyCharge>(server_);
    if (known && length > 0) {
      if (!charge_->Take(static_cast<size_t>(length))) return Refuse(503, kBusy);
      body_.reserve(static_cast<size_t>(length));
    }
    if (has_body && parser_.http_minor >= 1) {
      if (auto expect = headers_.Get("Expect"); expect && EqualsNoCase(*expect, "100-continue")) {
        expect_continue_ = true;
      }
    }
    return 0;
  }

  int OnBody(const char* at, size_t n) {
    if (!charge_) charge_ = std::make_shared<BodyCharge>(server_);
    const size_t max_body = Options().max_body_bytes;
    if (max_body > 0 && body_.size() + n > max_body) {
      return Refuse(413, kBodyTooLarge, static_cast<int64_t>(max_body));
    }
    if (body_.size() + n > charge_->Held() && !charge_->Take(body_.size() + n - charge_->Held())) {
      return Refuse(503, kBusy);
    }
    body_.append(at, n);
    return 0;
  }

  // ---- the connection's life ----

  // Waits for (or parses the already read start of) the next request.
  void NextMessage() {
    message_started_ = false;
    message_done_ = false;
    ArmTimer(Options().read_timeout);
    Parse();
  }

  void Parse() {
    for (;;) {
      if (begin_ == end_) {
        ReadMore();
        return;
      }
      size_t n = http_parser_execute(&parser_, &Settings(), buf_.data() + begin_, end_ - begin_);
      begin_ += n;
      if (after_ == After::kRefuse) {
        Refused();
        return;
      }
      if (after_ == After::kServeInline) {
        closing_ = true;
        ServeInline();
        return;
      }
      auto err = HTTP_PARSER_ERRNO(&parser_);
      if (err == HPE_PAUSED) {
        http_parser_pause(&parser_, 0);
        if (message_done_) {
          Dispatch();
          return;
        }
        continue;
      }
      if (err == HPE_OK && n == 0) {
        // The parser takes nothing more (after an upgrade): never spin on it.
        Refuse(400, kMalformed, "unexpected data after the request");
        Refused();
        return;
      }
      if (err != HPE_OK) {
        if (err == HPE_HEADER_OVERFLOW) {
          HeadersTooLarge();
        } else {
          Refuse(400, kMalformed, http_errno_description(err));
        }
        Refused();
        return;
      }
    }
  }

  void ReadMore() {
    begin_ = end_ = 0;
    if (expect_continue_) {
      expect_continue_ = false;
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(
          socket_, asio::buffer(kContinue),
          asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec, size_t) {
            if (ec) return self->CloseNow();
            self->ReadMore();
          }));
      return;
    }
    socket_.async_read_some(
        asio::buffer(buf_),
        asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec, size_t n) {
          if (ec) return self->CloseNow();
          self->end_ = n;
          self->Parse();
        }));
  }

  void Refused() {
    closing_ = true;
    std::string().swap(body_);
    if (charge_) charge_->Release();
    HttpResponse res = ErrorResponse(refusal_);
    // Memory frees up as other bodies are handled: worth a retry soon.
    if (refusal_.Message == kBusy) res.headers.Set("Retry-After", "1");
    Write(std::move(res), nullptr);
  }

  // The no-route answer or the trailing-slash redirect: waits on nothing.
  void ServeInline() {
    if (!closing_) closing_ = http_should_keep_alive(&parser_) == 0;
    HttpRequest req{method_, path_, query_, std::move(headers_), {}, remote_ip_};
    Context ctx = RequestContext(Options().timeout);
    EngineAnswer answer = RunEngine(*server_->engine, std::move(req), ctx);
    ctx.Cancel();
    // Answers on the I/O thread wait on nothing: never a body in pieces.
    answer.response.stream = nullptr;
    Write(std::move(answer.response), nullptr);
  }

  void Dispatch() {
    // An upgrade is not offered: its connection ends with the answer.
    closing_ = http_should_keep_alive(&parser_) == 0 || parser_.upgrade;
    if (!routed_) {
      ServeInline();
      return;
    }
    auto ex = std::make_shared<Exchange>(
        Exchange{HttpRequest{method_, path_, query_, std::move(headers_), std::move(body_),
                             remote_ip_, Options().max_body_bytes, std::move(charge_)},
                 std::make_shared<InFlight>(server_), method_, path_, method_ == "HEAD",
                 parser_.http_major > 1 || (parser_.http_major == 1 && parser_.http_minor >= 1)});
    // The handler's own deadline ends business waits; this only frees a
    // connection whose answer never comes.
    ArmTimer(AnswerWait());
    auto self = shared_from_this();
    Context ctx = RequestContext(Options().timeout);
    WatchPeer(ctx);
    bool queued = server_->pool->Submit([self, ex, ctx] {
      // The request, and the body memory it holds, ends with the engine's run.
      EngineAnswer answer = RunEngine(*self->server_->engine, std::move(ex->request), ctx);
      if (answer.response.stream) {
        self->Stream(std::move(answer), *ex);
      } else {
        asio::post(self->strand_, [self, ex, res = std::move(answer.response)]() mutable {
          self->Write(std::move(res), ex->in_flight);
        });
      }
      ctx.Cancel();
    });
    if (!queued) {
      HttpResponse refused = ErrorResponse(ErrTooManyRequests());
      if (Options().on_refusal) Options().on_refusal(refused.status);
      Write(std::move(refused), ex->in_flight);
    }
  }

  // A client that closes its connection while its answer is being made
  // cancels the request: nobody is left to read the answer, and work that
  // goes on for its caller (retries) stops. Data instead (a pipelined next
  // request) is left for after the answer. Cancelling once the answer is
  // made changes nothing, so the watch needs no end of its own.
  void WatchPeer(const Context& ctx) {
    socket_.async_wait(
        tcp::socket::wait_read,
        asio::bind_executor(strand_, [self = shared_from_this(), ctx](std::error_code ec) {
          if (ec == asio::error::operation_aborted || !self->socket_.is_open()) return;
          char byte;
          const ssize_t n =
              ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          const bool gone =
              ec || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
          if (gone) ctx.Cancel();
        }));
  }

  // How long a connection waits for (the next piece of) an answer.
  std::chrono::steady_clock::duration AnswerWait() const {
    return Options().timeout.count() > 0
               ? Options().timeout + std::chrono::seconds(5)
               : std::chrono::steady_clock::duration(std::chrono::hours(1));
  }

  // The head of an answer, written on the strand. `length`: the body's size;
  // none: the body follows in pieces (chunked, or until the close without
  // HTTP/1.1).
  std::string Head(const HttpResponse& res, std::optional<size_t> length, bool chunked) {
    if (server_->stopping.load()) closing_ = true;
    const bool no_body = res.status == 204 || res.status == 304 || res.status < 200;
    std::string out;
    out += "HTTP/1.1 ";
    out += std::to_string(res.status);
    out += ' ';
    out += ReasonPhrase(res.status);
    out += "\r\nDate: ";
    out += HttpDate();
    out += "\r\n";
    for (const auto& [k, v] : res.headers.All()) {
      if (EqualsNoCase(k, "Content-Length") || EqualsNoCase(k, "Transfer-Encoding")) continue;
      if (EqualsNoCase(k, "Connection")) {
        if (EqualsNoCase(v, "close")) closing_ = true;
        continue;
      }
      if (!IsToken(k) || !IsSafeValue(v)) {
        logger::Warnf("http answer header %s dropped: not a valid field", IsToken(k) ? k : "?");
        continue;
      }
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (!no_body) {
      if (length) {
        out += "Content-Length: ";
        out += std::to_string(*length);
        out += "\r\n";
      } else if (chunked) {
        out += "Transfer-Encoding: chunked\r\n";
      } else {
        // An HTTP/1.0 peer knows the body has ended when the connection does.
        closing_ = true;
      }
    }
    if (closing_) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
  }

  // ---- answers written in pieces ----

  struct Exchange {
    HttpRequest request;
    std::shared_ptr<InFlight> in_flight;
    std::string method, path;  // the request goes to the engine; these stay for the log
    bool head_request = false;
    bool chunked = false;  // the peer reads chunked bodies (HTTP/1.1)
  };

  // Runs on the worker: the head, then the producer's pieces, then the end of
  // the body; a producer's error (or a fault) after the head cuts the body.
  void Stream(EngineAnswer answer, const Exchange& ex) {
    auto self = shared_from_this();
    auto sink = std::make_shared<PieceSink>();
    const bool chunked = ex.chunked;
    BodyProducer produce = std::move(answer.response.stream);
    answer.response.stream = nullptr;
    sink->MarkBusy();
    asio::post(strand_, [self, sink, chunked, res = std::move(answer.response)]() mutable {
      self->WriteStreamed(self->Head(res, std::nullopt, chunked), sink);
    });

    class Writer final : public BodyWriter {
     public:
      Writer(std::shared_ptr<Connection> conn, std::shared_ptr<PieceSink> sink, bool chunked)
          : conn_(std::move(conn)), sink_(std::move(sink)), chunked_(chunked) {}
      bool Write(std::string piece) override {
        // An empty chunk would end the body.
        if (piece.empty()) return sink_->WaitIdle();
        if (!sink_->WaitIdle()) return false;
        // The pieces before are written and freed: a long answer hands memory
        // back as it goes, not only at its end.
        since_trim_ += piece.size();
        if (since_trim_ >= kGiveBackStreamed) {
          since_trim_ = 0;
          GiveBackMemory();
        }
        sink_->MarkBusy();
        std::string bytes = chunked_ ? ChunkFrame(std::move(piece)) : std::move(piece);
        asio::post(conn_->strand_,
                   [conn = conn_, sink = sink_, bytes = std::move(bytes)]() mutable {
                     conn->WriteStreamed(std::move(bytes), sink);
                   });
        return true;
      }

     private:
      std::shared_ptr<Connection> conn_;
      std::shared_ptr<PieceSink> sink_;
      bool chunked_;
      size_t since_trim_ = 0;
    };

    Status produced = Ok();
    if (!ex.head_request) {
      Writer writer(self, sink, chunked);
      try {
        produced = produce(writer);
      } catch (const std::exception& e) {
        produced = InternalError(Sprintf("http handler fault: %s", e.what()));
      }
    }
    produce = nullptr;
    const bool open = sink->WaitIdle();
    if (!produced.ok()) {
      logger::WithContext(answer.ctx)
          .Errorf("answer to %s %s cut: %s", ex.method, ex.path, produced.error().Error());
    }
    if (open) {
      sink->MarkBusy();
      asio::post(strand_, [self, sink, in_flight = ex.in_flight, ok = produced.ok(),
                           end = chunked && !ex.head_request]() mutable {
        if (!ok) {
          // No end of body: the peer sees an incomplete answer.
          self->CloseNow();
          sink->Done(false);
          return;
        }
        self->EndStreamed(end, sink, std::move(in_flight));
      });
      sink->WaitIdle();
    }
    GiveBackMemory();
  }

  // One piece (or the head) of a streamed answer, on the strand.
  void WriteStreamed(std::string bytes, std::shared_ptr<PieceSink> sink) {
    if (!socket_.is_open()) return sink->Done(false);
    stream_out_ = std::move(bytes);
    ArmTimer(kWriteTimeout);
    asio::async_write(
        socket_, asio::buffer(stream_out_),
        asio::bind_executor(strand_, [self = shared_from_this(), sink](std::error_code ec, size_t) {
          std::string().swap(self->stream_out_);
          if (ec) {
            self->CloseNow();
            return sink->Done(false);
          }
          // The producer is reading its next page meanwhile.
          self->ArmTimer(self->AnswerWait());
          sink->Done(true);
        }));
  }

  // The end of a streamed body, then the next request or the close.
  void EndStreamed(bool chunked_end, std::shared_ptr<PieceSink> sink,
                   std::shared_ptr<InFlight> in_flight) {
    if (!socket_.is_open()) return sink->Done(false);
    auto next = [self = shared_from_this(), sink, in_flight](std::error_code ec, size_t) {
      sink->Done(!ec);
      if (ec) return self->CloseNow();
      if (self->closing_) return self->Linger();
      self->NextMessage();
    };
    if (!chunked_end) return next({}, 0);
    static const std::string kLastChunk = "0\r\n\r\n";
    ArmTimer(kWriteTimeout);
    asio::async_write(socket_, asio::buffer(kLastChunk), asio::bind_executor(strand_, next));
  }

  // Writes one final answer, then goes on with the next request or closes.
  void Write(HttpResponse res, std::shared_ptr<InFlight> in_flight) {
    if (!socket_.is_open()) return;
    const bool head = method_ == "HEAD";
    const bool no_body = res.status == 204 || res.status == 304 || res.status < 200;
    head_ = Head(res, res.body.size(), false);
    body_out_ = std::move(res.body);
    std::vector<asio::const_buffer> bufs{asio::buffer(head_)};
    if (!no_body && !head && !body_out_.empty()) bufs.push_back(asio::buffer(body_out_));
    ArmTimer(kWriteTimeout);
    asio::async_write(socket_, bufs,
                      asio::bind_executor(strand_, [self = shared_from_this(), in_flight](
                                                       std::error_code ec, size_t) {
                        const bool large = self->body_out_.size() >= kGiveBackAfter;
                        self->body_out_.clear();
                        self->body_out_.shrink_to_fit();
                        // A trim takes milliseconds: never on the I/O thread.
                        if (large) self->server_->pool->Submit(GiveBackMemory);
                        if (ec) return self->CloseNow();
                        if (self->closing_) return self->Linger();
                        self->NextMessage();
                      }));
  }

  // Half-closes and drains what the peer still sends for a short while.
  void Linger() {
    std::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return CloseNow();
    ArmTimer(kLingerTime);
    Drain();
  }

  void Drain() {
    socket_.async_read_some(
        asio::buffer(buf_),
        asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec, size_t n) {
          self->drained_ += n;
          if (ec || self->drained_ > kLingerBytes) return self->CloseNow();
          self->Drain();
        }));
  }

  void ArmTimer(std::chrono::steady_clock::duration d) {
    const uint64_t gen = ++timer_gen_;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen](std::error_code ec) {
      if (ec || gen != self->timer_gen_) return;
      self->CloseNow();
    });
  }

  void CloseNow() {
    if (!socket_.is_open()) return;
    std::error_code ec;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    if (charge_) charge_->Release();
    std::lock_guard lock(server_->mu);
    server_->connections.erase(this);
  }

  std::shared_ptr<Impl> server_;
  tcp::socket socket_;
  asio::strand<tcp::socket::executor_type> strand_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  std::string remote_ip_;

  http_parser parser_;
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;

  // The request being read.
  std::string method_;
  std::string target_;
  std::string path_;
  std::string query_;
  HttpHeaders headers_;
  std::string field_;
  std::string value_;
  bool in_value_ = false;
  size_t header_bytes_ = 0;
  std::string body_;
  std::shared_ptr<BodyCharge> charge_;
  After after_ = After::kNone;
  ResponseError refusal_;
  bool routed_ = false;
  bool expect_continue_ = false;
  bool message_started_ = false;
  bool message_done_ = false;

  // The answer being written.
  std::string head_;
  std::string body_out_;
  std::string stream_out_;  // the piece of a streamed answer on the wire
  bool closing_ = false;
  size_t drained_ = 0;
};

void detail::HttpServerState::Accept() {
  auto& io = *ios[next_io];
  next_io = (next_io + 1) % ios.size();
  acceptor->async_accept(io, [this](std::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      logger::Warnf("http accept: %s", ec.message());
      auto timer =
          std::make_shared<asio::steady_timer>(*ios.front(), std::chrono::milliseconds(100));
      timer->async_wait([this, timer](std::error_code) {
        if (acceptor->is_open()) Accept();
      });
      return;
    }
    auto conn = std::make_shared<Connection>(shared_from_this(), std::move(socket));
    {
      std::lock_guard lock(mu);
      connections[conn.get()] = conn;
    }
    conn->Start();
    Accept();
  });
}

}  // namespace service::server

namespace service::server {

HttpServer::HttpServer(HttpServerOptions options, std::shared_ptr<const HttpEngine> engine,
                       std::shared_ptr<WorkerPool> pool)
    : options_(std::move(options)), impl_(std::make_shared<detail::HttpServerState>()) {
  impl_->options = options_;
  impl_->engine = std::move(engine);
  impl_->pool = std::move(pool);
  impl_->body_cap = options_.body_memory_bytes;
  if (impl_->body_cap == 0) {
    impl_->body_cap = options_.max_body_bytes > 0
                          ? std::max<size_t>(4 * options_.max_body_bytes, 64u << 20)
                          : std::numeric_limits<size_t>::max();
  }
}

HttpServer::~HttpServer() { Stop(std::chrono::milliseconds(0)); }

size_t HttpServer::BodyBytesHeld() const { return impl_->body_held.load(); }

Status HttpServer::Start() {
  std::lock_guard lock(impl_->mu);
  if (impl_->started) return InternalError("http server already started");
  const size_t threads = options_.io_threads == 0 ? 1 : options_.io_threads;
  for (size_t i = impl_->ios.size(); i < threads; ++i) {
    // One thread runs each: posts from it need not wake anybody.
    impl_->ios.push_back(std::make_unique<asio::io_context>(1));
    impl_->keep.push_back(asio::make_work_guard(*impl_->ios.back()));
  }
  auto& io = *impl_->ios.front();
  try {
    tcp::endpoint endpoint;
    if (options_.host.empty()) {
      endpoint = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(options_.port));
    } else {
      tcp::resolver resolver(io);
      auto found = resolver.resolve(options_.host, std::to_string(options_.port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service);
      if (found.empty()) throw std::system_error(asio::error::host_not_found);
      endpoint = found.begin()->endpoint();
    }
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    if (endpoint.protocol() == tcp::v6() && options_.host.empty()) {
      // Every address: IPv4 too, through mapped addresses.
      acceptor->set_option(asio::ip::v6_only(false));
    }
    acceptor->bind(endpoint);
    acceptor->listen(asio::socket_base::max_listen_connections);
    bound_port_ = acceptor->local_endpoint().port();
    impl_->acceptor = std::move(acceptor);
  } catch (const std::exception& e) {
    return InternalError(
        Sprintf("listen tcp %s: %s", JoinHostPort(options_.host, options_.port), e.what()));
  }
  impl_->started = true;
  impl_->Accept();
  for (auto& each : impl_->ios) {
    // Runs until the stop has closed the acceptor and every connection.
    impl_->threads.emplace_back([&io = *each] { io.run(); });
  }
  return Ok();
}

void HttpServer::Stop(std::chrono::milliseconds grace) {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    if (!impl_->started) return;
    threads = std::move(impl_->threads);
  }
  auto impl = impl_;
  impl->stopping.store(true);
  // No new connections from here on.
  std::promise<void> closed;
  asio::post(*impl->ios.front(), [impl, &closed] {
    std::error_code ec;
    impl->acceptor->close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (impl->in_flight > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(impl->mu);
    for (auto& [_, weak] : impl->connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) c->Close();
  open.clear();
  // The threads end once nothing is left to do; a connection that would
  // not end is cut by stopping the loop.
  auto cut = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    {
      std::lock_guard lock(impl->mu);
      if (impl->connections.empty()) break;
    }
    if (std::chrono::steady_clock::now() >= cut) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  impl->keep.clear();
  for (auto& io : impl->ios) io->stop();
  for (auto& t : threads) t.join();
  // Runs what the closes left (aborted reads and timers) so that those
  // handlers let go of their connections.
  for (auto& io : impl->ios) {
    io->restart();
    io->poll();
  }
}

}  // namespace service::server
