// The driver-token command against configurations whose etcd is away or
// holds the token settings; etcd is the one named by DRIVER_TEST_ETCD.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/auth/auther.h"
#include "service/etcd/client.h"
#include "tests/support/process.h"
#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;

// A loopback port nothing listens on.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The claims of `token` when it verifies with `key` (HS512).
service::Result<service::auth::TokenClaims> Verify(const std::string& token,
                                                   const std::string& key) {
  service::config::JWTAuthConfig cfg;
  cfg.SigningMethod = "HS512";
  cfg.SigningKey = key;
  return service::auth::NewJWTAuth(cfg, nullptr)
      ->ParseUserID(service::Context::Background(), token);
}

std::string Trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

TEST(DriverTokenTest, SignsWithTheKeyTheServiceWouldUse) {
  const std::string etcd = testsupport::Env("DRIVER_TEST_ETCD");
  ASSERT_FALSE(etcd.empty());
  const std::string away = "127.0.0.1:" + std::to_string(ClosedPort());
  const std::string prefix =
      "/driver-token-test/" + std::to_string(getpid()) + "-" + std::to_string(std::time(nullptr));

  service::etcd::Options opts;
  opts.endpoints = {etcd};
  opts.dial_timeout = 5s;
  auto client = service::etcd::Client::Connect(opts);
  ASSERT_TRUE(client.ok()) << client.error().Error();
  const std::string entry = prefix + "/app.json";
  auto put = (*client)->Put(service::Context::Background(), entry,
                            R"({"App":{"JWTAuth":{"SigningMethod":"HS512",
                                "SigningKey":"etcd-key"}}})");
  ASSERT_TRUE(put.ok()) << put.error().Error();

  struct Case {
    const char* name;
    bool file_key;    // the file names the key and its method
    bool etcd_there;  // the configuration's etcd is the test server, else a closed port
    std::vector<std::string> env;
    int status;
    std::string key;    // the key the token verifies with
    std::string wrong;  // a key it must not verify with
    std::string error;  // text of the failure
  };
  const Case cases[] = {
      // The file's key is final: etcd (away, with a long dial timeout) is not asked.
      {"file key, etcd away", true, false, {}, 0, "file-key", "etcd-key", ""},
      {"environment key over the file, etcd away",
       true,
       false,
       {"App.JWTAuth.SigningKey=env-key"},
       0,
       "env-key",
       "file-key",
       ""},
      {"file key over etcd entries", true, true, {}, 0, "file-key", "etcd-key", ""},
      // Only etcd has the key: the service's own load reads it.
      {"key only in etcd", false, true, {}, 0, "etcd-key", "file-key", ""},
      {"key nowhere reachable", false, false, {}, 1, "", "", "get etcd config err"},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json conf = {
        {"App",
         {{"EtcdConfig", prefix + "/"},
          {"Etcd", {{"Endpoints", {c.etcd_there ? etcd : away}}, {"DialTimeout", 30}}},
          {"JWTAuth", {{"Expired", 600}}}}}};
    if (c.file_key) {
      conf["App"]["JWTAuth"]["SigningMethod"] = "HS512";
      conf["App"]["JWTAuth"]["SigningKey"] = "file-key";
    } else if (!c.etcd_there) {
      // An unreachable etcd fails at its dial timeout; keep this case short.
      conf["App"]["Etcd"]["DialTimeout"] = 1;
    }
    const std::string path = dir.Write("config.json", conf.dump());

    const auto started = std::chrono::steady_clock::now();
    testsupport::Process cmd({DRIVER_TOKEN_BINARY, "-c", path, "--project", "p9", "--user", "u9"},
                             c.env);
    const auto status = cmd.Wait(20s);
    ASSERT_TRUE(status.has_value()) << "still running: " << cmd.Output();
    ASSERT_EQ(*status, c.status) << cmd.Output();
    if (c.status != 0) {
      EXPECT_NE(cmd.Output().find(c.error), std::string::npos) << cmd.Output();
      continue;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    const std::string token = Trimmed(cmd.Output());
    auto claims = Verify(token, c.key);
    ASSERT_TRUE(claims.ok()) << claims.error().Error() << "\n" << token;
    EXPECT_EQ(claims->projectId, "p9");
    EXPECT_EQ(claims->subject, "u9");
    const int64_t left = claims->expires_at - std::time(nullptr);
    EXPECT_GT(left, 590);
    EXPECT_LE(left, 601);
    EXPECT_FALSE(Verify(token, c.wrong).ok());
  }
  (void)(*client)->Delete(service::Context::Background(), entry);
  (void)(*client)->Close();
}

}  // namespace
