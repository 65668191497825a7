// The command calls of sibling services behind the real token middleware,
// with real tokens checked against a real Redis: the token is checked once
// per call, and the caller the middleware found is the caller of the command.

#include <atomic>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "internal/grpc/hub_fixture.h"
#include "service/redis/client.h"
#include "tests/support/test_env.h"

namespace internal::grpc::testing {
namespace {

using namespace std::chrono_literals;
using Metadata = std::vector<std::pair<std::string, std::string>>;

// Counts the token checks and issues of the real token service it wraps.
class CountingAuther : public service::auth::Auther {
 public:
  // Wraps a token service that others may go on using directly. Calls made on `real` itself bypass
  // the counters, which is how the fixture's Token() issues tokens without being counted.
  explicit CountingAuther(std::shared_ptr<service::auth::Auther> real) : real_(std::move(real)) {}
  service::Result<service::auth::TokenClaims> ParseUserID(const service::Context& ctx,
                                                          const std::string& token) override {
    // Counted before the call is passed on, so a check that fails counts too; the revoked token
    // below relies on this.
    ++checks;
    return real_->ParseUserID(ctx, token);
  }
  service::Result<service::auth::TokenInfo> GenerateToken(const service::Context& ctx,
                                                          const std::string& kind,
                                                          const std::string& project,
                                                          const std::string& subject) override {
    ++issued;
    return real_->GenerateToken(ctx, kind, project, subject);
  }
  service::Status DestroyToken(const service::Context& ctx, const std::string& token) override {
    return real_->DestroyToken(ctx, token);
  }

  // Atomic because calls may arrive on server threads while the test thread resets and reads the
  // counters.
  std::atomic<int> checks{0}, issued{0};

 private:
  std::shared_ptr<service::auth::Auther> real_;
};

// Puts a hub behind the token middleware and calls it as a sibling service would. `real_` prepares
// tokens, and `auther_` wraps the same object for everything the hub does, so a token issued
// through one is known to the other.
class TokenOnceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service::config::RedisConfig rc;
    rc.Addrs = {testsupport::Env("DRIVER_TEST_REDIS")};
    auto redis = service::redis::NewClient(rc);
    ASSERT_TRUE(redis.ok()) << redis.error().Error();
    // NewClient returns the client together with a function that releases it; the function is kept
    // for TearDown.
    redis_cleanup_ = redis->second;
    service::config::JWTAuthConfig jwt;
    jwt.SigningKey = "token-once-key";
    jwt.Expired = 3600;
    // The random part keeps this run's keys apart from those of other runs on the same Redis.
    jwt.RedisPrefix = "token-once:" + std::to_string(std::random_device{}()) + ":";
    real_ = service::auth::NewJWTAuth(jwt, redis->first);
    auther_ = std::make_shared<CountingAuther>(real_);
    HubOptions opts;
    opts.auth = auther_;
    // The middleware and the hub share one counter, so a second check inside the command handler
    // would show up as 2.
    opts.chain = {service::middleware::GrpcTokenMiddleware(auther_, "root", nullptr),
                  service::middleware::GrpcRecovery()};
    hub_ = std::make_unique<Hub>(std::move(opts));
  }
  void TearDown() override {
    // The hub goes first because its token checks use the Redis client. The cleanup function is
    // empty if connecting failed.
    hub_.reset();
    if (redis_cleanup_) redis_cleanup_();
  }

  // Returns an empty string after recording a failure, since ASSERT cannot be used in a function
  // that returns a value.
  std::string Token(const std::string& kind, const std::string& project,
                    const std::string& subject) {
    auto info = real_->GenerateToken(ctx_, kind, project, subject);
    EXPECT_TRUE(info.ok()) << info.error().Error();
    return info.ok() ? info->access_token : "";
  }

  ::grpc::Status Call(bool batch, const Metadata& md, api::Response* resp) {
    auto stub = driver::DriverService::NewStub(tools::driversim::MakeChannel(hub_->Target()));
    ::grpc::ClientContext ctx;
    // A hub that does not answer fails the call after 5 seconds instead of hanging the test.
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
    if (batch) {
      api::CreateRequest req;
      req.set_data(R"({"tableId":"t"})");
      return stub->BatchCommand(&ctx, req, resp);
    }
    api::UpdateRequest req;
    req.set_data(R"({"name":"open"})");
    return stub->ChangeCommand(&ctx, req, resp);
  }

  const service::Context ctx_ = service::Context::Background();
  std::function<void()> redis_cleanup_;
  std::shared_ptr<service::auth::Auther> real_;
  std::shared_ptr<CountingAuther> auther_;
  std::unique_ptr<Hub> hub_;
};

TEST_F(TokenOnceTest, CommandCallsCheckTheTokenOnce) {
  struct Case {
    const char* name;
    std::string token;
    std::string user;  // the caller of the command
    int issued;
  };
  // A project token keeps its own subject, u5, as the caller and needs no new token. An spm token
  // runs as "root", the user given to the middleware, not as its subject "admin", and costs one
  // issued token.
  const std::vector<Case> cases = {
      {"project token", Token("project", "p1", "u5"), "u5", 0},
      {"spm token", Token("spm", "", "admin"), "root", 1},
  };
  size_t calls = 0;
  for (bool batch : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (batch ? " batch" : " change"));
      auther_->checks = 0;
      auther_->issued = 0;
      api::Response resp;
      auto st = Call(batch, {{"authorization", c.token}, {"x-request-project", "p1"}}, &resp);
      ASSERT_TRUE(st.ok()) << st.error_message();
      EXPECT_TRUE(resp.status());
      EXPECT_EQ(auther_->checks, 1);
      EXPECT_EQ(auther_->issued, c.issued);
      // Held until the end of the iteration, so it is released before the next call reaches the
      // hub.
      std::lock_guard lock(hub_->sinks->mu_);
      // One hub serves all rounds, so its callers add up: two kinds of call times two tokens gives
      // 1 to 4.
      ASSERT_EQ(hub_->sinks->callers.size(), ++calls);
      EXPECT_EQ(hub_->sinks->callers.back().user_id, c.user);
      EXPECT_EQ(hub_->sinks->callers.back().project_id, "p1");
      EXPECT_EQ(hub_->sinks->callers.back().trigger_type, "service");
    }
  }
}

TEST_F(TokenOnceTest, RefusalsComeFromTheMiddlewareAlone) {
  const std::string revoked = Token("project", "p1", "u5");
  ASSERT_TRUE(real_->DestroyToken(ctx_, revoked).ok());
  struct Case {
    const char* name;
    Metadata md;
    std::string message;
    int checks;
  };
  // The check count shows where each refusal happens. Without a token nothing is parsed. In the
  // other rows the token is parsed once, even when the project turns out to be absent or
  // different.
  const std::vector<Case> cases = {
      {"no token", {{"x-request-project", "p1"}}, "元数据中无Token认证信息", 0},
      {"revoked token",
       {{"authorization", revoked}, {"x-request-project", "p1"}},
       "无效令牌或者签名方法",
       1},
      {"other project",
       {{"authorization", Token("project", "p2", "u5")}, {"x-request-project", "p1"}},
       "元数据中项目id与认证中项目id不一致",
       1},
      // Another user: the same claims issued in the same second would make
      // the revoked token again.
      {"no project", {{"authorization", Token("project", "p1", "u6")}}, "元数据中无项目id信息", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auther_->checks = 0;
    api::Response resp;
    auto st = Call(true, c.md, &resp);
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(st.error_message(), c.message);
    EXPECT_EQ(auther_->checks, c.checks);
  }
  std::lock_guard lock(hub_->sinks->mu_);
  // No refused call got as far as a command handler.
  EXPECT_TRUE(hub_->sinks->callers.empty());
}

}  // namespace
}  // namespace internal::grpc::testing
