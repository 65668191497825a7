#include "service/server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "tests/support/http_client.h"

namespace service::server {
namespace {

TEST(HttpServerTest, ServesOnWorkerPoolWithDeadline) {
  auto engine = std::make_shared<HttpEngine>();
  engine->Add("POST", "/echo/:id", [](HttpContext& c) {
    std::string deadline = c.Ctx().Deadline() ? "deadline" : "none";
    c.Data(201, "text/plain",
           c.Param("id") + "|" + c.Request().body + "|" + c.GetHeader("X-Test").value_or("") + "|" +
               deadline + "|" + c.Request().remote_ip);
  });
  auto pool = std::make_shared<WorkerPool>(2, 16);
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
  auto after = testsupport::HttpDo("127.0.0.1", server.Port(), "GET", "/nope", {}, "", 1000);
  EXPECT_NE(after.error, "");
}

// One keep-alive connection: Request writes a GET and reads one answer whole
// (headers and the Content-Length body) as raw text.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }

  std::string Request(const std::string& path) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      return "";
    }
    std::string in;
    char buf[4096];
    for (;;) {
      auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = in.find("Content-Length: ");
        size_t length = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
        if (in.size() >= end + 4 + length) return in;
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return in;
      in.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A request that arrives during a stop on a connection opened before it is
// answered 503 and the connection closed, instead of starting new work.
TEST(HttpServerTest, RequestsOnOpenConnectionsDuringAStopGet503) {
  auto engine = std::make_shared<HttpEngine>();
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> fast = 0;
  engine->Add("GET", "/slow", [&, released](HttpContext& c) {
    entered.set_value();
    released.wait();
    c.Data(200, "text/plain", "done");
  });
  engine->Add("GET", "/fast", [&](HttpContext& c) {
    ++fast;
    c.Data(200, "text/plain", "fast");
  });
  auto pool = std::make_shared<WorkerPool>(2, 16);
  HttpServer server({"127.0.0.1", 0, std::chrono::seconds(0)}, engine, pool);
  ASSERT_TRUE(server.Start().ok());
  RawConnection kept(server.Port());
  ASSERT_TRUE(kept.connected());
  EXPECT_NE(kept.Request("/fast").find("200 OK"), std::string::npos);
  auto answer = std::async(std::launch::async, [&] {
    return testsupport::HttpDo("127.0.0.1", server.Port(), "GET", "/slow");
  });
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { server.Stop(std::chrono::seconds(30)); });
  // The stop has begun once the listener refuses connections.
  for (int i = 0; i < 500 && RawConnection(server.Port()).connected(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string late = kept.Request("/fast");
  EXPECT_NE(late.find("503 Service Unavailable"), std::string::npos) << late;
  EXPECT_NE(late.find("Connection: close"), std::string::npos) << late;
  EXPECT_NE(late.find("the service is stopping"), std::string::npos) << late;
  EXPECT_EQ(fast, 1);
  release.set_value();
  EXPECT_EQ(answer.get().status, 200);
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
    late = testsupport::HttpDo("127.0.0.1", port, "GET", "/fast", {}, "", 1000);
    if (!late.error.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(late.error, "") << "still answering: " << late.status;
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  release.set_value();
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
  auto engine = std::make_shared<HttpEngine>();
  engine->Add("POST", "/in", [](HttpContext& c) {
    c.Data(200, "text/plain", std::to_string(c.Request().body.size()));
  });
  auto pool = std::make_shared<WorkerPool>(1, 4);
  HttpServerOptions o{"127.0.0.1", 0, std::chrono::seconds(0)};
  o.max_body_bytes = 1000;
  HttpServer server(o, engine, pool);
  ASSERT_TRUE(server.Start().ok());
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
    std::promise<void>& p;
    ~Release() {
      try {
        p.set_value();
      } catch (const std::future_error&) {
      }
    }
  } release_guard{release};
  entered.get_future().wait();

  const struct {
    const char* method;
    const char* target;
    std::string body;
    int status;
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
  EXPECT_EQ(nlohmann::json::parse(missing.body, nullptr, false)["code"], 100030003) << missing.body;
  EXPECT_EQ(pool->Busy(), 1u);  // the slow request still holds the worker

  release.set_value();
  auto r = busy.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  server.Stop(std::chrono::seconds(1));
}

}  // namespace
}  // namespace service::server
