/*
 * Tests the token handling from outside, through NewJWTAuth and real Redis servers. Most tests
 * share the server named by DRIVER_TEST_REDIS and keep apart through random key prefixes; the
 * stall test starts its own, because it has to pause it. Injected clocks make the time checks
 * exact where no stored lifetime is involved. Tokens that GenerateToken would not issue are put
 * together by hand with B64.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>

#include "service/auth/auther.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"

namespace service::auth {
namespace {

using service::config::JWTAuthConfig;

// An encoder of the test's own, so that a mistake in the one under test can't confirm itself. The
// uint8_t casts matter where char is signed: a byte above 127 would otherwise spread its sign over
// the whole group.
std::string B64(const std::string& s) {
  // Unpadded base64url, enough for hand-made tokens.
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += a[(v >> k) & 63];
  }
  if (s.size() - i == 1) {
    uint32_t v = uint8_t(s[i]) << 16;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
  } else if (s.size() - i == 2) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
  }
  return out;
}

// Hands out only the client; the second part of the pair, a function that closes it, is used in
// the stall test.
std::shared_ptr<service::redis::Client> Redis(const std::string& addr) {
  service::config::RedisConfig cfg;
  cfg.Addrs = {addr};
  auto c = service::redis::NewClient(cfg);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Error());
  return c.ok() ? c->first : nullptr;
}

// The random prefix keeps revocations of one run from being seen by another on the same server.
// Each call draws a new one, so a test that reads keys back must hold on to its config.
JWTAuthConfig Config(const std::string& method, int expired = 3600) {
  JWTAuthConfig cfg;
  cfg.SigningMethod = method;
  cfg.SigningKey = "test-signing-key";
  cfg.Expired = expired;
  std::random_device rd;
  cfg.RedisPrefix = "jwt-test:" + std::to_string(rd()) + ":";
  return cfg;
}

TEST(JWTAuthTest, RoundTripPerMethod) {
  auto redis = Redis(testsupport::Env("DRIVER_TEST_REDIS"));
  // The configured method and the one expected in the header. The last two pairs check the
  // fallback to HS512 for an unsupported and an empty setting.
  const std::pair<std::string, std::string> cases[] = {{"HS256", "HS256"},
                                                       {"HS384", "HS384"},
                                                       {"HS512", "HS512"},
                                                       {"RS256", "HS512"},
                                                       {"", "HS512"}};
  for (const auto& [configured, used] : cases) {
    SCOPED_TRACE(configured);
    auto auth = NewJWTAuth(Config(configured), redis, [] { return int64_t{1'700'000'000}; });
    auto info = auth->GenerateToken(Context(), "project", "p1", "user-7");
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->token_type, "Bearer");
    // The fixed clock's 1'700'000'000 plus the default lifetime of 3600 seconds.
    EXPECT_EQ(info->expires_at, 1'700'003'600);
    auto dot = info->access_token.find('.');
    std::string header_b64 = info->access_token.substr(0, dot);
    // Compares the encoded header as a whole, which pins the order of its keys too.
    EXPECT_EQ(header_b64, B64(R"({"alg":")" + used + R"(","typ":"JWT"})"));
    auto claims = auth->ParseUserID(Context(), info->access_token);
    ASSERT_TRUE(claims.ok()) << claims.error().Error();
    EXPECT_EQ(claims->subject, "user-7");
    EXPECT_EQ(claims->projectId, "p1");
    EXPECT_EQ(claims->custom.tokenType, "project");
  }
}

TEST(JWTAuthTest, RejectedTokens) {
  auto redis = Redis(testsupport::Env("DRIVER_TEST_REDIS"));
  int64_t now = 1'700'000'000;
  // Captures now by reference, so assigning to now moves the time for both authers.
  auto clock = [&] { return now; };
  auto auth = NewJWTAuth(Config("HS256"), redis, clock);
  // Same method and clock but another key, so its token can fail on nothing but the signature.
  auto other_key = [&] {
    auto cfg = Config("HS256");
    cfg.SigningKey = "another-key";
    return NewJWTAuth(cfg, redis, clock);
  }();
  auto good = auth->GenerateToken(Context(), "project", "p", "u")->access_token;
  auto foreign = other_key->GenerateToken(Context(), "project", "p", "u")->access_token;
  // Cuts out the middle segment, the claims of a genuine token, so that the hand-made tokens below
  // differ in header and signature alone.
  std::string payload = good.substr(good.find('.') + 1);
  payload = payload.substr(0, payload.find('.'));
  // The closing dot keeps an empty third segment; without it the token would already fail on its
  // number of segments.
  const std::string none = B64(R"({"alg":"none","typ":"JWT"})") + "." + payload + ".";
  const std::string rsa = B64(R"({"alg":"RS256","typ":"JWT"})") + "." + payload + ".c2ln";

  struct Case {
    std::string name;
    std::string token;
    int64_t at;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"empty", "", now, 100010002, "无效令牌或者签名方法"},
      {"garbage", "abc", now, 100010001, "token contains an invalid number of segments"},
      {"bad base64", "a!.b.c", now, 100010001, "illegal base64 data in token"},
      {"other key", foreign, now, 100010001, "signature is invalid"},
      {"alg none", none, now, 100010001, "无效令牌或者签名方法"},
      {"alg RS256", rsa, now, 100010001, "无效令牌或者签名方法"},
      {"expired", good, now + 3601, 100010001, "token is expired"},
      {"last valid second", good, now + 3600, 0, ""},
      {"not yet valid", good, now - 10, 100010001, "token is not valid yet"},
  };
  // The times in the table were worked out when it was built, so changing now in the loop does not
  // shift later cases.
  const int64_t issued = now;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for every case, which is why the success branch may continue without restoring it.
    now = c.at;
    auto r = auth->ParseUserID(Context(), c.token);
    if (c.code == 0) {
      EXPECT_TRUE(r.ok()) << r.error().Error();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().StatusCode, 401);
    EXPECT_EQ(r.error().Code, c.code);
    EXPECT_EQ(r.error().Error(), c.message);
    now = issued;
  }
}

TEST(JWTAuthTest, RevokedInRedisUntilExpiry) {
  auto redis = Redis(testsupport::Env("DRIVER_TEST_REDIS"));
  // This test uses the real clock, since Redis counts the lifetime down by its own.
  auto cfg = Config("HS512", 120);
  auto auth = NewJWTAuth(cfg, redis);
  auto token = auth->GenerateToken(Context(), "project", "p", "u")->access_token;
  // Shows that the token was good before, so the refusal further down comes from the revocation.
  ASSERT_TRUE(auth->ParseUserID(Context(), token).ok());
  ASSERT_TRUE(auth->DestroyToken(Context(), token).ok());
  auto r = auth->ParseUserID(Context(), token);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Code, 100010002);
  auto ttl = redis->Do(Context(), {"TTL", cfg.RedisPrefix + token});
  ASSERT_TRUE(ttl.ok());
  // The lifetime is what was left of 120 seconds, less the time spent since; the lower bound
  // leaves room for a slow run.
  EXPECT_GT(ttl->integer, 100);
  EXPECT_LE(ttl->integer, 120);
  auto value = redis->Get(Context(), cfg.RedisPrefix + token);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->value_or(""), "1");
  // Removes the entry at once instead of leaving it for up to two minutes on the shared server.
  redis->Del(Context(), {cfg.RedisPrefix + token}).ok();
}

TEST(JWTAuthTest, UnreadableStore) {
  auto redis = Redis(testsupport::Env("DRIVER_TEST_REDIS"));
  auto auth = NewJWTAuth(Config("HS512"), redis);
  auto token = auth->GenerateToken(Context(), "project", "p", "u")->access_token;
  // Closing the client makes the lookup fail while the token itself stays valid, so the answer has
  // to be the store error and not a pass.
  ASSERT_TRUE(redis->Close().ok());
  auto r = auth->ParseUserID(Context(), token);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Code, 100010003);
  // Only the start of the message is compared; the rest is the client's own error text.
  EXPECT_EQ(r.error().Error().rfind("store错误,", 0), 0u) << r.error().Error();
}

// A stalled Redis (SIGSTOP on a server of the test's own) costs a token
// check its revocation timeout, not the client's 10 s, and answers as an
// unreadable store. The one pooled connection that timed out is dropped: were
// it reused, the late "0" of the stalled EXISTS would pass a revoked token.
TEST(JWTAuthTest, StalledStoreIsBoundedByRevocationTimeout) {
  testsupport::OwnRedis server;
  ASSERT_TRUE(server.Started());
  service::config::RedisConfig rc;
  rc.Addrs = {server.Address()};
  // With one pooled connection, the check after the pause would be bound to meet the stalled one
  // if it were kept.
  rc.PoolSize = 1;
  auto made = service::redis::NewClient(rc);
  ASSERT_TRUE(made.ok()) << made.error().Error();
  std::shared_ptr<service::redis::Client> redis = made->first;
  // Runs the client's close function at scope end, also when an ASSERT leaves the test early.
  struct Closer {
    std::function<void()> f;
    ~Closer() { f(); }
  } closer{made->second};

  // The lower bounds sit somewhat under the timeouts of 200 ms and 1 s, to allow for timer slack
  // while still proving that the check waited.
  const struct {
    const char* name;
    int timeout_ms;
    std::chrono::milliseconds at_least;
  } cases[] = {{"configured 200 ms", 200, std::chrono::milliseconds(150)},
               {"0 means 1 s", 0, std::chrono::milliseconds(800)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Config("HS512");
    cfg.RevocationTimeout = c.timeout_ms;
    auto auth = NewJWTAuth(cfg, redis);
    const std::string good = auth->GenerateToken(Context(), "project", "p", "u")->access_token;
    // The other subject is needed: two tokens for the same subject issued in the same second would
    // be the same text, and revoking one would revoke both.
    const std::string revoked =
        auth->GenerateToken(Context(), "project", "p", "other")->access_token;
    ASSERT_TRUE(auth->DestroyToken(Context(), revoked).ok());
    // Succeeds while the server runs, so the failures below are due to the pause.
    ASSERT_TRUE(auth->ParseUserID(Context(), good).ok());
    {
      // Pauses the server for this block only; it has to answer again for the checks that follow.
      testsupport::PausedRedis paused(server);
      // The first check times out on the pooled connection, the second on a
      // new one (the kernel still accepts connections for a stopped server).
      for (int i = 0; i < 2; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto r = auth->ParseUserID(Context(), good);
        const auto waited = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().StatusCode, 401);
        EXPECT_EQ(r.error().Code, 100010003);
        EXPECT_EQ(r.error().Error(), "store错误,context deadline exceeded");
        EXPECT_GE(waited, c.at_least);
        // Well under the client's 10 s, so a check that ignored the revocation timeout would fail
        // here.
        EXPECT_LT(waited, std::chrono::seconds(5));
      }
    }
    // Resumed: the stalled commands' replies arrive on closed connections.
    auto r = auth->ParseUserID(Context(), revoked);
    ASSERT_FALSE(r.ok());
    // Must be the code for a revoked token: a store error would mean the client had not recovered,
    // and a pass that it had read a late reply.
    EXPECT_EQ(r.error().Code, 100010002) << r.error().Error();
    // The good token passes again, so a timeout leaves no lasting refusal behind.
    EXPECT_TRUE(auth->ParseUserID(Context(), good).ok());
  }
}

}  // namespace
}  // namespace service::auth
