#pragma once

// Tokens for tests that call a service process over HTTP (link service_auth).

#include <string>

#include "service/auth/auther.h"

namespace testsupport {

// A project token for `user` signed with `signing_key`, valid for ten minutes.
inline std::string ProjectToken(const std::string& signing_key, const std::string& project,
                                const std::string& user) {
  service::config::JWTAuthConfig jwt;
  jwt.SigningKey = signing_key;
  jwt.Expired = 600;
  auto auth = service::auth::NewJWTAuth(jwt, nullptr);
  return auth->GenerateToken(service::Context(), "project", project, user)->access_token;
}

}  // namespace testsupport
