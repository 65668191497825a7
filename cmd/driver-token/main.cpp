// driver-token: prints an access token for trying the HTTP API, signed with
// the signing key of the service's own configuration (App.JWTAuth), so only
// whoever can read that configuration can make one. The service itself has
// no route that hands tokens out.

#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "internal/config/config.h"
#include "service/auth/auther.h"
#include "service/config/codec.h"
#include "service/config/source.h"
#include "service/logger/logger.h"

namespace {

namespace config = service::config;

// The token settings as the file and the environment give them, when both
// the signing key and method are among them. Those two sources override the
// etcd entries, so etcd cannot change such settings and need not be asked:
// the command then works while etcd is away or elsewhere than the file says.
std::optional<config::JWTAuthConfig> LocalTokenSettings(const std::string& path) {
  auto file = config::ReadFileSource(path);
  if (!file.ok()) return std::nullopt;
  config::Tree tree = std::move(*file);
  config::MergeInto(tree, config::EnvironmentSource());
  config::ResolveEncoded(tree);
  const config::Tree* app = config::FindKey(tree, "App");
  const config::Tree* jwt = app ? config::FindKey(*app, "JWTAuth") : nullptr;
  if (jwt == nullptr) return std::nullopt;
  for (const char* key : {"SigningKey", "SigningMethod"}) {
    const config::Tree* value = config::FindKey(*jwt, key);
    if (value == nullptr || !value->is_string() || value->get<std::string>().empty()) {
      return std::nullopt;
    }
  }
  config::JWTAuthConfig out;
  if (!config::DecodeValue(*jwt, out, "App.JWTAuth").ok()) return std::nullopt;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Prints an access token for the driver service's HTTP API"};
  std::string conf = "./configs/config.yaml";
  std::string project = "default";
  std::string user;
  int lifetime = 0;
  app.add_option("-c,--conf", conf, "the service's configuration file or folder");
  app.add_option("--project", project, "project the token is valid for");
  app.add_option("--user", user, "user id the token names (its subject)")->required();
  app.add_option("--lifetime", lifetime,
                 "seconds the token is valid (default: App.JWTAuth.Expired, or 3600 when that "
                 "is 0)");
  CLI11_PARSE(app, argc, argv);

  config::JWTAuthConfig jwt;
  if (auto local = LocalTokenSettings(conf)) {
    jwt = std::move(*local);
  } else {
    // Some of the key's settings may come from etcd: the service's own load.
    if (auto st = internal::config::Load(conf); !st.ok()) {
      std::cerr << "driver-token: " << st.error().Error() << std::endl;
      return 1;
    }
    jwt = internal::config::C().App.JWTAuth;
  }
  // A configured lifetime of 0 would make a token that has expired already.
  if (lifetime > 0) {
    jwt.Expired = lifetime;
  } else if (jwt.Expired <= 0) {
    jwt.Expired = 3600;
  }
  if (jwt.SigningKey.empty()) {
    std::cerr << "driver-token: App.JWTAuth.SigningKey is empty" << std::endl;
    return 1;
  }
  // Tokens are only signed here; no revocation store is needed.
  auto auth = service::auth::NewJWTAuth(jwt, nullptr);
  auto token = auth->GenerateToken(service::Context::Background(), "project", project, user);
  if (!token.ok()) {
    std::cerr << "driver-token: " << token.error().Error() << std::endl;
    return 1;
  }
  std::cout << token->access_token << std::endl;
  return 0;
}
