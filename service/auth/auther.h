#pragma once

// Access tokens of the platform: JSON Web Tokens signed with HMAC, revoked
// tokens kept in Redis until they would expire anyway.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "service/config/app_config.h"
#include "service/context/context.h"
#include "service/errors/result.h"
#include "service/redis/client.h"

namespace service::auth {

inline constexpr char kTokenTypeProject[] = "project";
inline constexpr char kTokenTypeSpm[] = "spm";

// The custom claims: the kind of token.
struct CustomClaims {
  std::string tokenType;
};

struct TokenInfo {
  std::string access_token;
  std::string token_type = "Bearer";
  int64_t expires_at = 0;
};

// What a valid token says.
struct TokenClaims {
  CustomClaims custom;
  std::string projectId;
  std::string subject;
  int64_t expires_at = 0;  // 0: no expiry
};

class Auther {
 public:
  virtual ~Auther() = default;
  // Parses `token` (without the revocation check) and revokes it until its expiry.
  virtual Status DestroyToken(const Context& ctx, const std::string& token) = 0;
  virtual Result<TokenInfo> GenerateToken(const Context& ctx, const std::string& token_type,
                                          const std::string& project_id,
                                          const std::string& subject) = 0;
  // The claims of a valid, unrevoked token.
  virtual Result<TokenClaims> ParseUserID(const Context& ctx, const std::string& token) = 0;
};

// Auther over JWTAuth settings; `store` keeps revoked tokens (may be null:
// then nothing is revoked and DestroyToken fails). `now` is injectable for
// tests.
std::shared_ptr<Auther> NewJWTAuth(const service::config::JWTAuthConfig& cfg,
                                   std::shared_ptr<service::redis::Client> store,
                                   std::function<int64_t()> now = nullptr);

// Error values of token handling.
ResponseError ErrInvalidTokenOrMethod();  // 401 / 100010002

}  // namespace service::auth
