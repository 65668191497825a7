/*
 * Drives a live HttpServer over loopback TCP and checks what a client sees: status lines, headers,
 * body framing and the moment the connection closes. A test builds an engine with its routes and a
 * worker pool, starts a server on port 0 and reads the chosen port back through Port(). Plain
 * exchanges go through testsupport::HttpDo; RawConnection takes over where the exact bytes, a
 * half-sent request or the close itself matter. Handlers share promises and atomics with the test
 * body by reference, so a blocked handler has to be released before those locals end. Streamed
 * answers are split back into pieces by DecodeChunked.
 */
#include "service/server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "service/logger/logger.h"
#include "tests/support/http_client.h"

namespace service::server {
namespace {

TEST(HttpServerTest, ServesOnWorkerPoolWithDeadline) {
  auto engine = std::make_shared<HttpEngine>();
  // The handler folds path parameter, body, header, deadline and peer address into one string, so
  // a single comparison below covers them all.
  engine->Add("POST", "/echo/:id", [](HttpContext& c) {
    std::string deadline = c.Ctx().Deadline() ? "deadline" : "none";
    c.Data(201, "text/plain",
           c.Param("id") + "|" + c.Request().body + "|" + c.GetHeader("X-Test").value_or("") + "|" +
               deadline + "|" + c.Request().remote_ip);
  });
  auto pool = std::make_shared<WorkerPool>(2, 16);
  // Port 0 lets the kernel pick a free port, so the tests do not depend on a fixed one; the 5 s
  // option is what gives the handler a deadline to report.
  HttpServer server({"127.0.0.1", 0, std::chrono::seconds(5)}, engine, pool);
  ASSERT_TRUE(server.Start().ok());
  ASSERT_GT(server.Port(), 0);

  auto r = testsupport::HttpDo("127.0.0.1", server.Port(), "POST", "/echo/7", {{"X-Test", "hdr"}},
                               "payload");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "7|payload|hdr|deadline|127.0.0.1");

  auto missing = testsupport::HttpDo("127.0.0.1", server.Port(), "GET", "/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Header("Content-Type"), "application/json; charset=utf-8");
  server.Stop(std::chrono::seconds(1));
  server.Stop(std::chrono::seconds(1));  // harmless
  // The listener is gone after the stop, so the client must report an error of its own rather than
  // a status.
  auto after = testsupport::HttpDo("127.0.0.1", server.Port(), "GET", "/nope", {}, "", 1000);
  EXPECT_NE(after.error, "");
}

// One keep-alive connection over a raw socket: Send writes bytes as given,
// ReadAnswer reads one answer whole (headers and the Content-Length body).
class RawConnection {
 public:
  // `receive_buffer`: a fixed receive buffer instead of the kernel's growing one.
  explicit RawConnection(int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, because TCP settles its window scaling in the handshake; a fixed size
    // also turns off the kernel's automatic growth.
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bounds each recv to 5 s, so a silent server fails a check instead of hanging the run.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Kept as a result, not asserted here, because the stop test counts on the connect failing.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Tests end a connection by scope: leaving the block is how a client departs mid-answer.
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }

  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error return where SIGPIPE would end the process.
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // `head`: the answer to a HEAD request, which carries no body.
  std::string ReadAnswer(bool head = false) {
    for (;;) {
      // The buffer is searched before the socket is read, since an earlier recv may already have
      // brought this answer along with the previous one.
      auto end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = in_.find("Content-Length: ");
        // A Content-Length found past `end` belongs to a body or a later answer and counts as
        // none. The 16 skips "Content-Length: ", and stoul stops at the line break. With no length
        // the answer ends at its blank line, so for a chunked answer only the head is returned.
        size_t length =
            head || cl == std::string::npos || cl > end ? 0 : std::stoul(in_.substr(cl + 16));
        if (in_.size() >= end + 4 + length) {
          // Only this answer leaves the buffer; bytes of pipelined answers behind it stay for the
          // next call.
          std::string answer = in_.substr(0, end + 4 + length);
          in_.erase(0, answer.size());
          return answer;
        }
      }
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // A close, an error and the 5 s timeout all end here with whatever had arrived, possibly
      // nothing, so callers check the status line themselves.
      if (n <= 0) {
        std::string rest = std::move(in_);
        in_.clear();
        return rest;
      }
      in_.append(buf, static_cast<size_t>(n));
    }
  }

  // True when the server has closed the connection (EOF or reset).
  bool Closed() {
    char buf[4096];
    // Leftover bytes are read and dropped until the stream ends, so call this last on a
    // connection.
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      // A peer that closes with unread request bytes may send a reset instead of an orderly end,
      // so that counts as closed. A receive timeout does not, and gives false.
      if (n < 0) return errno == ECONNRESET;
    }
  }

  // Reads until `in_` ends with `marker` or the peer closes; what was read.
  std::string ReadThrough(std::string_view marker) {
    for (;;) {
      // Only the end of the buffer is compared: a marker followed by more bytes does not stop the
      // read.
      if (in_.size() >= marker.size() && in_.ends_with(marker)) break;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // A timeout ends the read just like a close, so callers that care which it was follow up
      // with Closed().
      if (n <= 0) break;
      in_.append(buf, static_cast<size_t>(n));
    }
    std::string out = std::move(in_);
    in_.clear();
    return out;
  }

  std::string Request(const std::string& path) {
    // A failed send gives the same empty string as a connection closed without an answer. The
    // connection stays open on this side, so further requests can follow.
    if (!Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) return "";
    return ReadAnswer();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  // Bytes received but not yet handed out, shared by ReadAnswer and ReadThrough; Closed() does not
  // look at it.
  std::string in_;
};

// POST /in answers the length of the body it got.
std::shared_ptr<HttpEngine> BodySizeEngine() {
  auto engine = std::make_shared<HttpEngine>();
  engine->Add("POST", "/in", [](HttpContext& c) {
    // Answering with the size shows that the handler got the whole body, with any chunk framing
    // removed.
    c.Data(200, "text/plain", std::to_string(c.Request().body.size()));
  });
  return engine;
}

// A request that arrives during a stop on a connection opened before it is
// answered 503 and the connection closed, instead of starting new work.
TEST(HttpServerTest, RequestsOnOpenConnectionsDuringAStopGet503) {
  auto engine = std::make_shared<HttpEngine>();
  std::promise<void> entered;
  std::promise<void> release;
  // A shared_future can be copied into the handler, where a plain future could only be moved.
  auto released = release.get_future().share();
  std::atomic<int> fast = 0;
  engine->Add("GET", "/slow", [&, released](HttpContext& c) {
    // A second set_value would throw, so this route may be requested once per test.
    entered.set_value();
    released.wait();
    c.Data(200, "text/plain", "done");
  });
  engine->Add("GET", "/fast", [&](HttpContext& c) {
    // Counts handler runs, so the test can tell a refused request from one that ran and was then
    // answered badly.
    ++fast;
    c.Data(200, "text/plain", "fast");
  });
  auto pool = std::make_shared<WorkerPool>(2, 16);
  HttpServer server({"127.0.0.1", 0, std::chrono::seconds(0)}, engine, pool);
  ASSERT_TRUE(server.Start().ok());
  RawConnection kept(server.Port());
  ASSERT_TRUE(kept.connected());
  // A full exchange before the stop proves that the server has accepted this connection; a bare
  // connect could still be waiting in the listen queue.
  EXPECT_NE(kept.Request("/fast").find("200 OK"), std::string::npos);
  auto answer = std::async(std::launch::async, [&] {
    return testsupport::HttpDo("127.0.0.1", server.Port(), "GET", "/slow");
  });
  // The stop must find a request in progress, or it could finish before the late request is sent.
  entered.get_future().wait();
  // Stop blocks until the slow request ends, so it runs on a thread of its own.
  auto stopped = std::async(std::launch::async, [&] { server.Stop(std::chrono::seconds(30)); });
  // The stop has begun once the listener refuses connections.
  for (int i = 0; i < 500 && RawConnection(server.Port()).connected(); ++i) {
    // Up to 500 tries of 10 ms each give the stop about 5 s to close the listener.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string late = kept.Request("/fast");
  EXPECT_NE(late.find("503 Service Unavailable"), std::string::npos) << late;
  EXPECT_NE(late.find("Connection: close"), std::string::npos) << late;
  EXPECT_NE(late.find("the service is stopping"), std::string::npos) << late;
  // Still the one run from before the stop: the 503 came without calling the handler.
  EXPECT_EQ(fast, 1);
  release.set_value();
  EXPECT_EQ(answer.get().status, 200);
  // Well inside the 30 s given to Stop, so being ready means it returned because the request
  // ended, not because its time ran out.
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// A stop closes the listening socket at once, lets the request in progress
// write its answer, and returns once it has.
TEST(HttpServerTest, StopRefusesNewConnectionsAndWaitsForRequestsInProgress) {
  auto engine = std::make_shared<HttpEngine>();
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  engine->Add("GET", "/slow", [&, released](HttpContext& c) {
    entered.set_value();
    released.wait();
    c.Data(200, "text/plain", "done");
  });
  engine->Add("GET", "/fast", [](HttpContext& c) { c.Data(200, "text/plain", "fast"); });
  auto pool = std::make_shared<WorkerPool>(2, 16);
  HttpServer server({"127.0.0.1", 0, std::chrono::seconds(0)}, engine, pool);
  ASSERT_TRUE(server.Start().ok());
  const int port = server.Port();
  auto answer = std::async(std::launch::async,
                           [&] { return testsupport::HttpDo("127.0.0.1", port, "GET", "/slow"); });
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { server.Stop(std::chrono::seconds(30)); });

  testsupport::HttpResult late;
  for (int i = 0; i < 500; ++i) {
    // A request that gets in before the listener closes is still answered, so this polls until one
    // fails.
    late = testsupport::HttpDo("127.0.0.1", port, "GET", "/fast", {}, "", 1000);
    if (!late.error.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(late.error, "") << "still answering: " << late.status;
  // A wait of zero only looks at the state: Stop must still be blocked, as the handler has not
  // been released.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  release.set_value();
  // The request that was running when the stop began gets its full answer, not a cut one.
  auto r = answer.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(HttpServerTest, AddressInUseFails) {
  auto engine = std::make_shared<HttpEngine>();
  auto pool = std::make_shared<WorkerPool>(1, 4);
  HttpServer first({"127.0.0.1", 0, {}}, engine, pool);
  ASSERT_TRUE(first.Start().ok());
  // Asks for the port the first server holds. Start reports the failure through its returned
  // status, and the text is matched only up to the colon because the port differs from run to run.
  HttpServer second({"127.0.0.1", first.Port(), {}}, engine, pool);
  auto st = second.Start();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Error().find("listen tcp 127.0.0.1:"), std::string::npos);
}

}  // namespace
}  // namespace service::server

namespace service::server {
namespace {

TEST(HttpServerTest, OversizedBodyIs413) {
  auto engine = BodySizeEngine();
  auto pool = std::make_shared<WorkerPool>(1, 4);
  HttpServerOptions o{"127.0.0.1", 0, std::chrono::seconds(0)};
  o.max_body_bytes = 1000;
  HttpServer server(o, engine, pool);
  ASSERT_TRUE(server.Start().ok());
  // The limit is inclusive: exactly 1000 bytes pass, and 1001 below are refused.
  auto fits =
      testsupport::HttpDo("127.0.0.1", server.Port(), "POST", "/in", {}, std::string(1000, 'a'));
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, "1000");
  auto big =
      testsupport::HttpDo("127.0.0.1", server.Port(), "POST", "/in", {}, std::string(1001, 'a'));
  EXPECT_EQ(big.status, 413);
  EXPECT_NE(big.body.find("\"code\":413"), std::string::npos);
}

}  // namespace
}  // namespace service::server

namespace service::server {
namespace {

// With the only worker held by a slow handler, the answers that need no
// worker still come: they never wait in the pool's queue.
TEST(HttpServerTest, AnswersThatNeedNoWorkerSkipBusyWorkers) {
  auto engine = std::make_shared<HttpEngine>();
  engine->Use([](HttpContext& c) {
    // Set before Next(), so the header marks an answer as having gone through the engine's chain
    // even when no route matched.
    c.Response().headers.Set("X-Chain", "seen");
    c.Next();
  });
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  engine->Add("GET", "/busy", [&entered, released](HttpContext& c) {
    entered.set_value();
    released.wait();
    c.Data(200, "text/plain", "done");
  });
  // With a single worker, anything that needs the pool after /busy has started would wait until
  // the release below.
  auto pool = std::make_shared<WorkerPool>(1, 16);
  HttpServerOptions o{"127.0.0.1", 0, std::chrono::seconds(0)};
  o.max_body_bytes = 100;
  HttpServer server(o, engine, pool);
  ASSERT_TRUE(server.Start().ok());
  auto busy = std::async(std::launch::async, [&] {
    return testsupport::HttpDo("127.0.0.1", server.Port(), "GET", "/busy");
  });
  // Frees the worker on every way out of the test (before `busy` is waited for).
  struct Release {
    // Locals are destroyed in reverse order, so this guard, declared after `busy`, runs first. The
    // future from std::async blocks in its destructor until the request ends, which needs the
    // worker freed.
    std::promise<void>& p;
    ~Release() {
      // On the normal path the test has already set the promise; the second set_value throws, and
      // an exception must not leave a destructor.
      try {
        p.set_value();
      } catch (const std::future_error&) {
      }
    }
  } release_guard{release};
  // From here on the only worker is known to be taken.
  entered.get_future().wait();

  const struct {
    const char* method;
    const char* target;
    std::string body;
    int status;
    // Unmatched routes pass through the middleware, while the redirect and the 413 are answered
    // ahead of it and so lack the header.
    const char* chain;  // the engine's middleware ran
  } cases[] = {
      {"GET", "/nope", "", 404, "seen"},
      {"DELETE", "/busy", "", 404, "seen"},  // known path, other method
      {"GET", "/busy/", "", 301, ""},        // trailing-slash redirect
      {"POST", "/busy", std::string(101, 'a'), 413, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = testsupport::HttpDo("127.0.0.1", server.Port(), c.method, c.target, {}, c.body, 3000);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("X-Chain"), c.chain);
  }
  auto missing = testsupport::HttpDo("127.0.0.1", server.Port(), "GET", "/nope", {}, "", 3000);
  // The body's code is not the HTTP status here: the status is 404 and the JSON carries 100030003.
  // Passing false makes parse return a discarded value on bad JSON instead of throwing.
  EXPECT_EQ(nlohmann::json::parse(missing.body, nullptr, false)["code"], 100030003) << missing.body;
  EXPECT_EQ(pool->Busy(), 1u);  // the slow request still holds the worker

  // Sets the promise ahead of the guard, because busy.get() below needs the handler to finish
  // first.
  release.set_value();
  auto r = busy.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  server.Stop(std::chrono::seconds(1));
}

}  // namespace
}  // namespace service::server

namespace service::server {
namespace {

// Requests that cannot succeed are answered from their head, before any body
// byte is sent, with the status that says why, and the connection closed.
TEST(HttpServerTest, RefusesFromTheHeadWithoutReadingTheBody) {
  auto engine = std::make_shared<HttpEngine>();
  // Counted by both handlers, so 0 at the end means that no refused request reached either.
  std::atomic<int> ran = 0;
  engine->Add("POST", "/in", [&](HttpContext& c) {
    ++ran;
    c.Data(200, "text/plain", std::to_string(c.Request().body.size()));
  });
  engine->Add("GET", "/driver/driver/:id/schema", [&](HttpContext& c) {
    ++ran;
    c.Data(200, "text/plain", "schema");
  });
  auto pool = std::make_shared<WorkerPool>(2, 16);
  HttpServerOptions o{"127.0.0.1", 0, std::chrono::seconds(0)};
  o.max_body_bytes = 1000;
  HttpServer server(o, engine, pool);
  ASSERT_TRUE(server.Start().ok());

  // 71680 bytes in one field value.
  const std::string big_header(70 << 10, 'a');
  std::string many_headers;
  // Lines of 9 to 12 bytes, 118890 in all: no single field is large, so it is their number or
  // their sum that draws the 431.
  for (int i = 0; i < 10000; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  // The two Transfer-Encoding cases leave the end of the body open to two readings, so they are
  // refused as malformed rather than interpreted.
  const struct {
    const char* name;
    std::string head;  // sent alone: the body it announces never comes
    int status;
    // Text the answer must contain; in the first case it quotes the limit of 1000 bytes set above.
    const char* says;
  } cases[] = {
      {"announced body over the limit",
       "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n", 413, "最大1000字节"},
      {"no route, body announced", "POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n",
       404, "未找到请求路由"},
      {"space before the colon",
       "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n\r\n", 400,
       "HTTP请求格式错误"},
      {"chunked with a length",
       "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       400, "HTTP请求格式错误"},
      {"one huge header", "GET /nope HTTP/1.1\r\nX-Big: " + big_header + "\r\n\r\n", 431,
       "请求头过大"},
      {"ten thousand headers", "GET /nope HTTP/1.1\r\n" + many_headers + "\r\n", 431, "请求头过大"},
      {"target too long", "GET /" + std::string(70000, 'p') + " HTTP/1.1\r\n\r\n", 414,
       "请求地址过长"},
      {"not HTTP", "HELLO\r\n\r\n", 400, "HTTP请求格式错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new connection, since the server closes it after refusing.
    RawConnection conn(server.Port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.Send(c.head));
    const std::string answer = conn.ReadAnswer();
    // rfind with position 0 is a starts-with test; the space after the number makes the whole
    // status match.
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_NE(answer.find(c.says), std::string::npos) << answer;
    EXPECT_TRUE(conn.Closed());
  }
  EXPECT_EQ(ran, 0);
  // Announcing a body that is then refused must leave nothing counted against the memory bound.
  EXPECT_EQ(server.BodyBytesHeld(), 0u);

  // The header that could not be smuggled: a redirect keeps the line break
  // percent-encoded, so no Set-Cookie field comes back.
  RawConnection conn(server.Port());
  // The route has no trailing slash, so this path draws the redirect. The parameter carries an
  // encoded CR and LF, which must come back encoded in Location (as %0D%0A) and not as a real line
  // break.
  const std::string redirect = conn.Request("/driver/driver/a%0d%0aSet-Cookie:%20x=1/schema/");
  EXPECT_EQ(redirect.rfind("HTTP/1.1 301 ", 0), 0u) << redirect;
  EXPECT_NE(redirect.find("\r\nLocation: /driver/driver/a%0D%0ASet-Cookie:%20x=1/schema\r\n"),
            std::string::npos)
      << redirect;
  // The leading line break matters: the text Set-Cookie does occur inside Location, and only a
  // field of its own would match this.
  EXPECT_EQ(redirect.find("\r\nSet-Cookie"), std::string::npos) << redirect;
  server.Stop(std::chrono::seconds(1));
}

// A chunked body is read only up to the limit; the answer comes while the
// client is still sending.
TEST(HttpServerTest, ChunkedBodyStopsAtTheLimit) {
  auto engine = BodySizeEngine();
  auto pool = std::make_shared<WorkerPool>(1, 4);
  HttpServerOptions o{"127.0.0.1", 0, std::chrono::seconds(0)};
  o.max_body_bytes = 1000;
  HttpServer server(o, engine, pool);
  ASSERT_TRUE(server.Start().ok());

  // Chunk sizes are hexadecimal: 258 is 600 and 190 is 400, so the body is exactly the 1000 bytes
  // allowed.
  RawConnection fits(server.Port());
  ASSERT_TRUE(
      fits.Send("POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                "258\r\n" +
                std::string(600, 'a') + "\r\n190\r\n" + std::string(400, 'b') + "\r\n0\r\n\r\n"));
  const std::string ok = fits.ReadAnswer();
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 ", 0), 0u) << ok;
  EXPECT_EQ(ok.substr(ok.size() - 4), "1000");

  // Two chunks of 600 make 1200, so the limit is passed inside the second one.
  RawConnection over(server.Port());
  ASSERT_TRUE(
      over.Send("POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                "258\r\n" +
                std::string(600, 'a') + "\r\n258\r\n" + std::string(600, 'b')));
  const std::string refused = over.ReadAnswer();  // the final chunk never sent
  EXPECT_EQ(refused.rfind("HTTP/1.1 413 ", 0), 0u) << refused;
  EXPECT_TRUE(over.Closed());
  // The part of the body already read is given back once the request is refused.
  EXPECT_EQ(server.BodyBytesHeld(), 0u);
  server.Stop(std::chrono::seconds(1));
}

// Bodies held at once are bounded: a request whose announced body does not
// fit beside those being read is answered 503 before it sends it.
TEST(HttpServerTest, BodiesInMemoryAreBounded) {
  auto engine = BodySizeEngine();
  auto pool = std::make_shared<WorkerPool>(2, 16);
  HttpServerOptions o{"127.0.0.1", 0, std::chrono::seconds(0)};
  o.max_body_bytes = 1000;
  // Each body alone may be 1000 bytes, but all together only 1500. Beside the first 1000, a body
  // of 600 would make 1600 and is refused, while 500 makes exactly 1500 and fits.
  o.body_memory_bytes = 1500;
  HttpServer server(o, engine, pool);
  ASSERT_TRUE(server.Start().ok());
  // Builds the head alone, so a test can send the body in parts, or not at all.
  auto post = [](size_t length) {
    return "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };

  RawConnection slow(server.Port());
  // Only 10 of the 1000 announced bytes are sent, which keeps the body unfinished and its share
  // taken.
  ASSERT_TRUE(slow.Send(post(1000) + std::string(10, 'a')));
  // The server reads on its own threads, so the count is polled, for about 2.5 s at most.
  for (int i = 0; i < 500 && server.BodyBytesHeld() != 1000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The announced length is counted, not the 10 bytes that have arrived.
  EXPECT_EQ(server.BodyBytesHeld(), 1000u);

  RawConnection second(server.Port());
  ASSERT_TRUE(second.Send(post(600)));
  const std::string busy = second.ReadAnswer();
  EXPECT_EQ(busy.rfind("HTTP/1.1 503 ", 0), 0u) << busy;
  EXPECT_NE(busy.find("服务器繁忙"), std::string::npos) << busy;
  // With both line breaks in the pattern, this matches the complete field and not part of another
  // one.
  EXPECT_NE(busy.find("\r\nRetry-After: 1\r\n"), std::string::npos) << busy;
  EXPECT_TRUE(second.Closed());

  RawConnection small(server.Port());
  ASSERT_TRUE(small.Send(post(500) + std::string(500, 'c')));
  EXPECT_EQ(small.ReadAnswer().rfind("HTTP/1.1 200 ", 0), 0u);

  // The refusal next door did not disturb this body: the missing 990 bytes complete it.
  ASSERT_TRUE(slow.Send(std::string(990, 'a')));
  const std::string done = slow.ReadAnswer();
  EXPECT_EQ(done.rfind("HTTP/1.1 200 ", 0), 0u) << done;
  EXPECT_EQ(done.substr(done.size() - 4), "1000");
  // Every share has been returned by the time the client holds the last answer.
  EXPECT_EQ(server.BodyBytesHeld(), 0u);
  server.Stop(std::chrono::seconds(1));
}

// Keep-alive, pipelining in order, "Expect: 100-continue", HEAD, and an
// answer header with a line break left out.
TEST(HttpServerTest, ConnectionReuseAndInterimAnswers) {
  auto engine = std::make_shared<HttpEngine>();
  engine->Add("POST", "/in",
              [](HttpContext& c) { c.Data(200, "text/plain", "got " + c.Request().body); });
  engine->Add("GET", "/n/:n", [](HttpContext& c) {
    // With several workers free, request 3 could overtake this one; the delay makes a lost order
    // show.
    if (c.Param("n") == "2") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The value holds a line break that would start a second field. The whole X-Bad field is left
    // out, while the rest of the answer goes through.
    c.Response().headers.Set("X-Bad", "a\r\nSet-Cookie: x=1");
    c.Data(200, "text/plain", c.Param("n"));
  });
  auto pool = std::make_shared<WorkerPool>(4, 16);
  HttpServerOptions o{"127.0.0.1", 0, std::chrono::seconds(0)};
  o.max_body_bytes = 1000;
  HttpServer server(o, engine, pool);
  ASSERT_TRUE(server.Start().ok());
  RawConnection conn(server.Port());

  ASSERT_TRUE(
      conn.Send("GET /n/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /n/2 HTTP/1.1\r\nHost: x\r\n\r\n"
                "GET /n/3 HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The body is the single digit of the path, so the last byte of each answer tells which request
  // it belongs to.
  for (const char* n : {"1", "2", "3"}) {
    const std::string a = conn.ReadAnswer();
    EXPECT_EQ(a.rfind("HTTP/1.1 200 ", 0), 0u) << a;
    EXPECT_EQ(a.back(), n[0]) << a;
    EXPECT_EQ(a.find("Set-Cookie"), std::string::npos) << a;
    EXPECT_EQ(a.find("X-Bad"), std::string::npos) << a;
  }

  // The body is held back until the interim answer arrives, as a client using Expect does.
  ASSERT_TRUE(
      conn.Send("POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                "Expect: 100-continue\r\n\r\n"));
  // The interim answer has no Content-Length, so ReadAnswer stops at its blank line and leaves the
  // final answer for the next call.
  EXPECT_EQ(conn.ReadAnswer(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(conn.Send("hello"));
  const std::string posted = conn.ReadAnswer();
  EXPECT_EQ(posted.substr(posted.size() - 9), "got hello") << posted;

  ASSERT_TRUE(conn.Send("HEAD /nope HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Without `true`, ReadAnswer would wait for the announced body bytes until its receive timeout.
  const std::string head = conn.ReadAnswer(true);
  EXPECT_EQ(head.rfind("HTTP/1.1 404 ", 0), 0u) << head;
  // The length of the body a GET would get, and no body.
  EXPECT_NE(head.find("Content-Length: "), std::string::npos);
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");

  // An upgrade is not offered: answered, then the connection ends.
  RawConnection upgrade(server.Port());
  // The Upgrade header is passed over: the request gets an ordinary 200 and not a 101, though the
  // answer announces the close.
  ASSERT_TRUE(
      upgrade.Send("GET /n/5 HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                   "Upgrade: websocket\r\n\r\nGET /n/6 HTTP/1.1\r\n\r\n"));
  const std::string upgraded = upgrade.ReadAnswer();
  EXPECT_EQ(upgraded.rfind("HTTP/1.1 200 ", 0), 0u) << upgraded;
  EXPECT_NE(upgraded.find("Connection: close"), std::string::npos) << upgraded;
  EXPECT_TRUE(upgrade.Closed());

  // HTTP/1.0 without keep-alive: one answer, then the close.
  ASSERT_TRUE(conn.Send("GET /n/4 HTTP/1.0\r\n\r\n"));
  const std::string last = conn.ReadAnswer();
  EXPECT_NE(last.find("Connection: close"), std::string::npos) << last;
  EXPECT_TRUE(conn.Closed());
  server.Stop(std::chrono::seconds(1));
}

// A connection that sends nothing, or not a whole request, within the read
// timeout is closed.
TEST(HttpServerTest, IdleAndSlowConnectionsAreClosed) {
  auto engine = std::make_shared<HttpEngine>();
  auto pool = std::make_shared<WorkerPool>(1, 4);
  HttpServerOptions o{"127.0.0.1", 0, std::chrono::seconds(0)};
  // Kept well below the 5 s receive timeout of RawConnection, so Closed() sees the server's close
  // before it gives up.
  o.read_timeout = std::chrono::seconds(1);
  HttpServer server(o, engine, pool);
  ASSERT_TRUE(server.Start().ok());
  RawConnection idle(server.Port());
  RawConnection partial(server.Port());
  // The blank line that ends the head is missing, so the request stays incomplete.
  ASSERT_TRUE(partial.Send("GET /nope HTTP/1.1\r\nHost: x\r\n"));
  // Closed() gives up after the socket's 5 s receive timeout.
  EXPECT_TRUE(idle.Closed());
  EXPECT_TRUE(partial.Closed());
  server.Stop(std::chrono::seconds(1));
}

// ---- answers written in pieces ----

// A chunked body: its pieces, and whether the last chunk ended it.
struct Chunked {
  // One entry per chunk, so a test can compare them with the producer's Write calls.
  std::vector<std::string> pieces;
  bool complete = false;
};

// Reads a hexadecimal length line, that many bytes and a line break, then repeats. A body cut at
// any point gives the whole chunks before the cut, with `complete` false. For
// "2\r\n[1\r\n0\r\n\r\n" the first chunk spans bytes 0 to 6, p becomes 7, the length there is 0,
// and the result is the piece "[1" with `complete` true.
Chunked DecodeChunked(std::string_view body) {
  Chunked out;
  size_t p = 0;
  for (;;) {
    size_t eol = body.find("\r\n", p);
    if (eol == std::string_view::npos) return out;
    size_t len = std::stoul(std::string(body.substr(p, eol - p)), nullptr, 16);
    if (len == 0) {
      // Exact comparison: the body must stop right after the last chunk, so trailing bytes also
      // count as incomplete.
      out.complete = body.substr(eol) == "\r\n\r\n";
      return out;
    }
    // Requires the chunk's data and its closing line break; a partly received chunk is not
    // reported as a piece.
    if (body.size() < eol + 2 + len + 2) return out;
    out.pieces.emplace_back(body.substr(eol + 2, len));
    p = eol + 2 + len + 2;
  }
}

// Status and headers go out first, each piece as one chunk (an empty piece is
// no chunk), the last chunk ends the body, and the connection serves the
// next request.
TEST(HttpServerTest, StreamedAnswerIsChunkedAndKeepsTheConnection) {
  auto engine = std::make_shared<HttpEngine>();
  engine->Add("GET", "/pieces", [](HttpContext& c) {
    c.Header("Count", "3");
    c.Stream(200, "application/json", [](BodyWriter& out) -> Status {
      // A chunk of length 0 marks the end of a chunked body, so the empty piece must produce no
      // chunk or the client would stop after "[1".
      for (const char* piece : {"[1", "", ",2", ",3]"}) {
        if (!out.Write(piece)) return Ok();
      }
      return Ok();
    });
  });
  engine->Add("GET", "/after", [](HttpContext& c) { c.Data(200, "text/plain", "next"); });
  auto pool = std::make_shared<WorkerPool>(2, 16);
  HttpServer server({"127.0.0.1", 0, std::chrono::seconds(5)}, engine, pool);
  ASSERT_TRUE(server.Start().ok());
  RawConnection conn(server.Port());
  ASSERT_TRUE(conn.Send("GET /pieces HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The marker begins with the line break that closes the previous chunk, so a size such as 10
  // does not match it.
  const std::string raw = conn.ReadThrough("\r\n0\r\n\r\n");
  const size_t head_end = raw.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << raw;
  // Keeps the line break of the last header, so each field can be matched together with its end.
  const std::string head = raw.substr(0, head_end + 2);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Count: 3\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
  Chunked body = DecodeChunked(std::string_view(raw).substr(head_end + 4));
  EXPECT_TRUE(body.complete) << raw;
  EXPECT_EQ(body.pieces, (std::vector<std::string>{"[1", ",2", ",3]"}));

  // Reusing the connection shows that the streamed body ended exactly where the client thinks it
  // did.
  const std::string next = conn.Request("/after");
  EXPECT_EQ(next.rfind("HTTP/1.1 200 ", 0), 0u) << next;
  EXPECT_EQ(next.substr(next.size() - 4), "next");
  server.Stop(std::chrono::seconds(1));
}

// A producer that fails or faults after its first piece cuts the body: no
// last chunk, the connection closed. An HTTP/1.0 peer gets the pieces as
// they are and the close ends the body.
TEST(HttpServerTest, StreamedAnswerEndsOrIsCut) {
  auto engine = std::make_shared<HttpEngine>();
  engine->Add("GET", "/:how", [](HttpContext& c) {
    const std::string how = c.Param("how");
    c.Stream(200, "text/plain", [how](BodyWriter& out) -> Status {
      out.Write("a");
      // The 200 and the first piece are already written, so the failure can no longer change the
      // status; it shows only in the missing last chunk and in the log.
      if (how == "fail") return New400Response(100030001, "later page failed");
      if (how == "throw") throw std::runtime_error("fault in a later page");
      out.Write("b");
      return Ok();
    });
  });
  auto pool = std::make_shared<WorkerPool>(2, 16);
  HttpServer server({"127.0.0.1", 0, std::chrono::seconds(5)}, engine, pool);
  ASSERT_TRUE(server.Start().ok());
  struct Case {
    const char* request;
    bool chunked;
    // For the cut answers this is one chunk of length 1 with no closing 0 chunk; for HTTP/1.0 it
    // is the bare bytes.
    const char* body;  // as sent after the head
    // Empty means that the log must hold no line about a cut answer.
    const char* logged;
  } cases[] = {
      {"GET /fail HTTP/1.1\r\nHost: x\r\n\r\n", true, "1\r\na\r\n",
       "answer to GET /fail cut: later page failed"},
      {"GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", true, "1\r\na\r\n",
       "answer to GET /throw cut: http handler fault: fault in a later page"},
      {"GET /ok HTTP/1.0\r\n\r\n", false, "ab", ""},
  };
  // The level is a setting of the whole logger, so it is put back after the loop.
  const int level = logger::GetLevel();
  logger::SetLevel(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    logger::CapturedOutput log;
    RawConnection conn(server.Port());
    ASSERT_TRUE(conn.Send(c.request));
    const std::string raw = conn.ReadThrough("\r\n0\r\n\r\n");  // to the close here
    const size_t head_end = raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << raw;
    const std::string head = raw.substr(0, head_end + 2);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_EQ(head.find("Transfer-Encoding: chunked") != std::string::npos, c.chunked) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_EQ(raw.substr(head_end + 4), c.body);
    // ReadThrough also returns after a timeout; this check proves that the server really closed.
    EXPECT_TRUE(conn.Closed());
    if (*c.logged) {
      EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    } else {
      EXPECT_EQ(log.Text().find(" cut: "), std::string::npos) << log.Text();
    }
  }
  logger::SetLevel(level);
  server.Stop(std::chrono::seconds(1));
}

// While the client does not read, the producer waits in Write: what it has
// produced stays within the socket buffers and one piece, not the answer.
// Once the client reads, every piece arrives.
TEST(HttpServerTest, StreamedAnswerWaitsForASlowReader) {
  // 64 pieces of 1 MiB are far more than the socket buffers hold, so the producer has to block
  // partway.
  constexpr int kPieces = 64;
  constexpr size_t kPiece = 1 << 20;
  std::atomic<int> produced = 0;
  auto engine = std::make_shared<HttpEngine>();
  engine->Add("GET", "/big", [&](HttpContext& c) {
    c.Stream(200, "text/plain", [&](BodyWriter& out) -> Status {
      for (int i = 0; i < kPieces; ++i) {
        // Each piece repeats one letter, a to z and then from a again (piece 26 is a's), so a lost
        // or swapped piece shows in the comparison below.
        if (!out.Write(std::string(kPiece, static_cast<char>('a' + i % 26)))) return Ok();
        // Counted after Write returns, so a piece still blocked in Write is not included.
        ++produced;
      }
      return Ok();
    });
  });
  auto pool = std::make_shared<WorkerPool>(2, 16);
  HttpServer server({"127.0.0.1", 0, std::chrono::seconds(30)}, engine, pool);
  ASSERT_TRUE(server.Start().ok());
  // A 64 KiB receive buffer keeps the client's side from soaking up much of the answer while it
  // does not read.
  RawConnection conn(server.Port(), 64 << 10);
  ASSERT_TRUE(conn.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The kernel's send buffer (at most 4 MiB here) and two pieces.
  EXPECT_LT(produced.load(), 10);
  const std::string raw = conn.ReadThrough("\r\n0\r\n\r\n");
  const size_t head_end = raw.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  Chunked body = DecodeChunked(std::string_view(raw).substr(head_end + 4));
  EXPECT_TRUE(body.complete);
  // Asserted, because the loop below indexes the pieces.
  ASSERT_EQ(body.pieces.size(), static_cast<size_t>(kPieces));
  for (int i = 0; i < kPieces; ++i) {
    EXPECT_EQ(body.pieces[i], std::string(kPiece, static_cast<char>('a' + i % 26))) << i;
  }
  // The last chunk follows the producer's return, so the count is final once the body has been
  // read.
  EXPECT_EQ(produced.load(), kPieces);
  server.Stop(std::chrono::seconds(1));
}

// A client that leaves mid-answer ends the producer: Write answers false.
TEST(HttpServerTest, ClientThatLeavesCancelsItsRequestAndPipeliningDoesNot) {
  // /wait waits for its context's end (cancelled, or 10 s) and says which.
  std::promise<bool> left;
  // Tells the first request, which waits up to 10 s to be cancelled, from the second, which has
  // 300 ms to run undisturbed.
  std::atomic<int> calls = 0;
  auto engine = std::make_shared<HttpEngine>();
  engine->Add("GET", "/wait", [&](HttpContext& c) {
    const int call = calls++;
    const auto wait = call == 0 ? std::chrono::milliseconds(10000) : std::chrono::milliseconds(300);
    const bool cancelled = c.Ctx().CancelSource()->WaitUntil(Clock::now() + wait);
    // A promise takes one value, so only the first call reports.
    if (call == 0) left.set_value(cancelled);
    c.Data(200, "text/plain", cancelled ? "cancelled" : "waited");
  });
  engine->Add("GET", "/quick", [](HttpContext& c) { c.Data(200, "text/plain", "quick"); });
  auto pool = std::make_shared<WorkerPool>(2, 16);
  HttpServer server({"127.0.0.1", 0, std::chrono::seconds(30)}, engine, pool);
  ASSERT_TRUE(server.Start().ok());
  {
    RawConnection conn(server.Port());
    ASSERT_TRUE(conn.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Gives the request time to reach its handler before the client leaves.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }  // closed before the answer
  auto cancelled = left.get_future();
  // Shorter than the handler's 10 s, so being ready means the wait was cut short and did not
  // simply run out.
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(cancelled.get());

  // A pipelined request behind a slow answer is data, not a departure.
  RawConnection conn(server.Port());
  ASSERT_TRUE(
      conn.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\nGET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  // "waited" shows that the bytes of /quick, arriving while /wait was running, did not cancel it;
  // its own answer then comes second.
  EXPECT_NE(conn.ReadAnswer().find("waited"), std::string::npos);
  EXPECT_NE(conn.ReadAnswer().find("quick"), std::string::npos);
  server.Stop(std::chrono::seconds(1));
}

TEST(HttpServerTest, StreamedAnswerStopsWhenTheClientLeaves) {
  std::promise<int> ended;
  auto engine = std::make_shared<HttpEngine>();
  engine->Add("GET", "/endless", [&](HttpContext& c) {
    c.Stream(200, "text/plain", [&](BodyWriter& out) -> Status {
      int n = 0;
      while (n < 100000 && out.Write(std::string(64 << 10, 'x'))) ++n;
      ended.set_value(n);
      return Ok();
    });
  });
  auto pool = std::make_shared<WorkerPool>(2, 16);
  HttpServer server({"127.0.0.1", 0, std::chrono::seconds(30)}, engine, pool);
  ASSERT_TRUE(server.Start().ok());
  {
    RawConnection conn(server.Port(), 64 << 10);
    ASSERT_TRUE(conn.Send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The streamed answer has no Content-Length, so this returns at the end of the head; the
    // client then leaves with the body still coming.
    EXPECT_EQ(conn.ReadAnswer().rfind("HTTP/1.1 200 OK", 0), 0u);
  }
  auto n = ended.get_future();
  ASSERT_EQ(n.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Stopping short of the cap means that Write returned false.
  EXPECT_LT(n.get(), 100000);
  server.Stop(std::chrono::seconds(1));
}

}  // namespace
}  // namespace service::server
