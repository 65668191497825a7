/*
 * Starts real servers on the loopback address and calls them over gRPC channels from the same
 * process. The servers normally take a free port, which the tests read back through Port() to
 * connect. The first tests cover the health service and a port conflict. The later ones use
 * EchoFixture, which ties a server, an EchoService and a client stub together, while fields of the
 * request tell the service how long to wait and how much to send back.
 */
#include "service/server/grpc_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/server/grpc_context.h"
#include "tests/support/echo.grpc.pb.h"
#include "tests/support/health.grpc.pb.h"

namespace service::server {
namespace {

using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

TEST(GrpcServerTest, HealthServingUntilStopped) {
  GrpcServerOptions opts;
  opts.host = "127.0.0.1";
  opts.limit_mib = 0;
  GrpcServer server(std::move(opts));
  ASSERT_TRUE(server.Start().ok());
  ASSERT_GT(server.Port(), 0);
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server.Port()),
                                     grpc::InsecureChannelCredentials());
  auto stub = Health::NewStub(channel);
  HealthCheckResponse resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  auto st = stub->Check(&ctx, HealthCheckRequest(), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING);

  // A watcher sees the switch to not serving when the server stops.
  grpc::ClientContext watch_ctx;
  watch_ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto reader = stub->Watch(&watch_ctx, HealthCheckRequest());
  HealthCheckResponse first;
  // Reading the current status first makes sure the watch is established before the server stops;
  // otherwise the change could be missed.
  ASSERT_TRUE(reader->Read(&first));
  EXPECT_EQ(first.status(), HealthCheckResponse::SERVING);
  // Stop runs on its own thread because this one has to block in Read to receive the update, and
  // Stop itself may wait for the open watch until its grace ends.
  std::thread stopper([&] { server.Stop(std::chrono::milliseconds(500)); });
  HealthCheckResponse next;
  bool got = reader->Read(&next);
  // Nothing between starting the thread and this join may leave the test early, since destroying a
  // joinable std::thread terminates the process.
  stopper.join();
  if (got) {
    EXPECT_EQ(next.status(), HealthCheckResponse::NOT_SERVING);
  }
  watch_ctx.TryCancel();
  reader->Finish();
  EXPECT_TRUE(got) << "no NOT_SERVING update before the stream ended";
}

TEST(GrpcServerTest, AddressInUseFails) {
  GrpcServerOptions a;
  a.host = "127.0.0.1";
  GrpcServer first(std::move(a));
  ASSERT_TRUE(first.Start().ok());
  GrpcServerOptions b;
  b.host = "127.0.0.1";
  // The first server is still running on this port. The second Start fails only because port reuse
  // is switched off in Start.
  b.port = first.Port();
  GrpcServer second(std::move(b));
  EXPECT_FALSE(second.Start().ok());
}

}  // namespace
}  // namespace service::server

namespace service::server {
namespace {

// Behaviour is driven by the request: a positive sleep_ms waits within the call's context, and a
// positive reply_size sets the length of the reply. Otherwise the reply is the payload's length as
// text, which keeps it tiny when only the request size is being tested.
class EchoService final : public testsupport::Echo::Service {
 public:
  explicit EchoService(const GrpcServer* server) : server_(server) {}
  grpc::Status Call(grpc::ServerContext* call, const testsupport::EchoMessage* req,
                    testsupport::EchoMessage* resp) override {
    Context ctx = CallContext(*call, server_->UnaryTimeout());
    if (req->sleep_ms() > 0) {
      auto until = Clock::now() + std::chrono::milliseconds(req->sleep_ms());
      // Waits until the earlier of the two moments: a 20 s sleep under a 1 s deadline ends after
      // about 1 s.
      if (ctx.Deadline() && *ctx.Deadline() < until) until = *ctx.Deadline();
      auto t0 = Clock::now();
      ctx.CancelSource()->WaitUntil(until);
      waited = Clock::now() - t0;
      if (ctx.Done()) return {grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded"};
    }
    if (req->reply_size() > 0) {
      resp->set_payload(std::string(static_cast<size_t>(req->reply_size()), 'r'));
    } else {
      resp->set_payload(std::to_string(req->payload().size()));
    }
    return grpc::Status::OK;
  }

  // Length of the last wait. It is atomic because the handler writes it on a gRPC thread while the
  // test polls it.
  std::atomic<Clock::duration> waited{};

 private:
  const GrpcServer* server_;
};

struct EchoFixture {
  explicit EchoFixture(int limit_mib, int timeout_s) {
    GrpcServerOptions o;
    o.host = "127.0.0.1";
    o.limit_mib = limit_mib;
    o.unary_timeout = std::chrono::seconds(timeout_s);
    server = std::make_unique<GrpcServer>(std::move(o));
    // The service needs the server's pointer to read its timeout, so the server is created first;
    // registration must then still come before Start.
    service = std::make_unique<EchoService>(server.get());
    server->RegisterService(service.get());
    started = server->Start().ok();
    grpc::ChannelArguments args;
    // Raised to 64 MiB on the client so that the server's limit decides each case; the client's
    // default receive limit of 4 MiB would reject the large replies itself.
    args.SetMaxReceiveMessageSize(64 << 20);
    args.SetMaxSendMessageSize(64 << 20);
    stub = testsupport::Echo::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(server->Port()), grpc::InsecureChannelCredentials(), args));
  }
  grpc::Status Call(const testsupport::EchoMessage& m, testsupport::EchoMessage* out) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return stub->Call(&ctx, m, out);
  }
  std::unique_ptr<GrpcServer> server;
  std::unique_ptr<EchoService> service;
  std::unique_ptr<testsupport::Echo::Stub> stub;
  // The constructor only records the outcome, and each test asserts it before making calls.
  bool started = false;
};

TEST(GrpcServerTest, MessageLimitBothWays) {
  constexpr int kMiB = 1 << 20;
  struct Case {
    int limit_mib;
    int request_bytes;
    int reply_bytes;
    grpc::StatusCode want;
  };
  // Sizes stay 1024 bytes away from the limit because the encoded message is slightly larger than
  // its payload. Rows with a large request test receiving, those with a large reply test sending.
  const Case cases[] = {
      {0, 16 * kMiB - 1024, 0, grpc::StatusCode::OK},  // 0 means 16 MiB
      {0, 0, 16 * kMiB - 1024, grpc::StatusCode::OK},
      {0, 16 * kMiB + 1024, 0, grpc::StatusCode::RESOURCE_EXHAUSTED},
      {0, 0, 16 * kMiB + 1024, grpc::StatusCode::RESOURCE_EXHAUSTED},
      {1, 2 * kMiB, 0, grpc::StatusCode::RESOURCE_EXHAUSTED},
      {1, kMiB / 2, 0, grpc::StatusCode::OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit_mib) + "MiB req=" + std::to_string(c.request_bytes) +
                 " reply=" + std::to_string(c.reply_bytes));
    // The limit is fixed when a server starts, so each row needs its own.
    EchoFixture f(c.limit_mib, 0);
    ASSERT_TRUE(f.started);
    testsupport::EchoMessage m, out;
    m.set_payload(std::string(static_cast<size_t>(c.request_bytes), 'x'));
    m.set_reply_size(c.reply_bytes);
    EXPECT_EQ(f.Call(m, &out).error_code(), c.want);
  }
}

TEST(GrpcServerTest, UnaryTimeoutBoundsTheCallContext) {
  EchoFixture f(0, 1);
  ASSERT_TRUE(f.started);
  testsupport::EchoMessage m, out;
  m.set_sleep_ms(20000);
  auto t0 = std::chrono::steady_clock::now();
  auto st = f.Call(m, &out);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The client allows 30 s and the handler would sleep for 20 s, so finishing within 10 s shows
  // that the server's 1 s timeout ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));

  // Without a configured timeout the caller's deadline still applies.
  EchoFixture g(0, 0);
  // Calls the stub directly because the fixture's Call would set a 30 s deadline.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
  testsupport::EchoMessage n;
  n.set_sleep_ms(20000);
  EXPECT_EQ(g.stub->Call(&ctx, n, &out).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The handler's own wait ended near the caller's deadline, not after 20 s.
  for (int i = 0; i < 100 && g.service->waited.load() == Clock::duration{}; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(g.service->waited.load(), std::chrono::milliseconds(100));
  EXPECT_LT(g.service->waited.load(), std::chrono::seconds(5));
}

}  // namespace
}  // namespace service::server
