#include "service/server/grpc_server.h"

#include <gtest/gtest.h>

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
  ASSERT_TRUE(reader->Read(&first));
  EXPECT_EQ(first.status(), HealthCheckResponse::SERVING);
  std::thread stopper([&] { server.Stop(std::chrono::milliseconds(500)); });
  HealthCheckResponse next;
  bool got = reader->Read(&next);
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
  b.port = first.Port();
  GrpcServer second(std::move(b));
  EXPECT_FALSE(second.Start().ok());
}

}  // namespace
}  // namespace service::server
