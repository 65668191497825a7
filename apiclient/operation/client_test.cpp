// The signed client against the operation simulator over loopback HTTP.

#include "apiclient/operation/client.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apiclient/operation/signer.h"
#include "tools/platform-sim/operation_sim.h"
#include "tools/platform-sim/test_keys.h"

namespace apiclient::operation {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class OperationClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = new platformsim::KeyPair(platformsim::MakeKeyPair()); }
  static void TearDownTestSuite() { delete keys_; }

  void SetUp() override {
    platformsim::OperationOptions o;
    o.public_key = keys_->public_pem;
    auto sim = platformsim::OperationSim::Start(o, {{"drivers", {{{"name", "modbus"}}}}});
    ASSERT_TRUE(sim.ok()) << sim.error().Error();
    sim_ = std::move(*sim);
  }

  Client MakeClient(std::string key, std::chrono::milliseconds timeout = kRequestTimeout) {
    Options o;
    o.host = sim_->Address();
    o.private_key = std::move(key);
    o.timeout = timeout;
    return Client(o);
  }

  static Request Catalogue() {
    return Request{"GET", "/api/backend/driver", {{"projectId", "p 1&x=y"}}, std::nullopt};
  }

  static platformsim::KeyPair* keys_;
  std::unique_ptr<platformsim::OperationSim> sim_;
};

platformsim::KeyPair* OperationClientTest::keys_ = nullptr;

TEST_F(OperationClientTest, EveryRequestCarriesTheSameVerifiableSignature) {
  Client client = MakeClient(keys_->private_pem);
  ASSERT_TRUE(client.Signature().ok()) << client.Signature().error().Error();
  EXPECT_EQ(client.Signature()->size(), 128u);  // a 1024-bit key
  for (int i = 0; i < 2; ++i) {
    auto answer = client.Send(service::Context::Background(), Catalogue(), *client.Signature());
    ASSERT_TRUE(answer.ok()) << answer.error().Error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"([{"name":"modbus"}])");
  }
  // A second client with the same key signs identically.
  Client again = MakeClient(keys_->private_pem);
  ASSERT_TRUE(again.Signature().ok());
  EXPECT_EQ(*again.Signature(), *client.Signature());

  auto calls = sim_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_TRUE(call.signature_ok);
    EXPECT_EQ(call.Query("plainText"), "plainText");
    EXPECT_EQ(call.Query("signature"), *client.Signature());
    // Outside text stays one parameter value.
    EXPECT_EQ(call.Query("projectId"), "p 1&x=y");
    EXPECT_EQ(call.Query("x"), "");
  }
}

TEST_F(OperationClientTest, KeyIsReadFromAFileNamedWithAt) {
  auto path =
      std::filesystem::temp_directory_path() / ("op-key-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(path) << keys_->private_pem;
  Client client = MakeClient("@" + path.string());
  std::filesystem::remove(path);
  ASSERT_TRUE(client.Signature().ok()) << client.Signature().error().Error();
  auto answer = client.Send(service::Context::Background(), Catalogue(), *client.Signature());
  ASSERT_TRUE(answer.ok()) << answer.error().Error();
  EXPECT_EQ(answer->status, 200);
}

TEST_F(OperationClientTest, UnusableKeysFailToSignWithoutShowingTheKey) {
  struct Case {
    std::string key;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"", std::string(kMsgNoKey)},
      {"not a key", "not a readable PEM private key"},
      {keys_->public_pem, "not a readable PEM private key"},
      {"@/nonexistent/op-key.pem", "cannot open the signing key file /nonexistent/op-key.pem"},
  };
  for (const auto& c : cases) {
    Client client = MakeClient(c.key);
    ASSERT_FALSE(client.Signature().ok()) << c.key;
    const auto& err = client.Signature().error();
    EXPECT_EQ(err.StatusCode, 400);
    EXPECT_THAT(err.Error(), HasSubstr(c.reason));
    EXPECT_THAT(err.Error(), Not(HasSubstr("BEGIN")));
  }
}

TEST_F(OperationClientTest, SimulatorRefusesAnotherKeysSignature) {
  const platformsim::KeyPair other = platformsim::MakeKeyPair();
  Client client = MakeClient(other.private_pem);
  ASSERT_TRUE(client.Signature().ok());
  auto answer = client.Send(service::Context::Background(), Catalogue(), *client.Signature());
  ASSERT_TRUE(answer.ok()) << answer.error().Error();
  EXPECT_EQ(answer->status, 401);
  EXPECT_THAT(answer->body, HasSubstr(R"("error":{"code":401)"));
  ASSERT_EQ(sim_->Calls().size(), 1u);
  EXPECT_FALSE(sim_->Calls()[0].signature_ok);
}

TEST_F(OperationClientTest, TransportFailuresTimeoutsAndCancellationAreErrors) {
  sim_->SetBehaviour("GET /api/backend/driver", {.delay = 3s, .body = "[]"});
  const auto ctx = service::Context::Background();
  struct Case {
    std::string name;
    Client client;
    std::function<service::Context()> ctx;
    std::string reason;
  };
  auto same = [ctx] { return ctx; };
  auto cancelled = [ctx] {
    auto c = ctx.WithCancel();
    c.Cancel();
    return c;
  };
  Client down([] {
    Options o;
    o.host = "127.0.0.1:1";
    return o;
  }());
  std::vector<Case> cases;
  cases.push_back({"refused", down, same, "GET http://127.0.0.1:1/api/backend/driver: "});
  cases.push_back({"own limit", MakeClient(keys_->private_pem, 200ms), same, "Timeout"});
  cases.push_back({"caller's deadline", MakeClient(keys_->private_pem),
                   [ctx] { return ctx.WithTimeout(200ms); }, "Timeout"});
  cases.push_back({"cancelled", MakeClient(keys_->private_pem), cancelled, "time ran out"});
  for (auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const std::string sig = c.client.Signature().ok() ? *c.client.Signature() : "sig";
    auto answer = c.client.Send(c.ctx(), Catalogue(), sig);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error().StatusCode, 400) << c.name;
    EXPECT_THAT(answer.error().Error(), HasSubstr(c.reason)) << c.name;
    EXPECT_THAT(answer.error().Error(), Not(HasSubstr("signature="))) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.name;
  }
}

TEST_F(OperationClientTest, OverlongAnswerIsRefused) {
  sim_->SetBehaviour("GET /api/backend/driver", {.body = std::string(kMaxAnswerBytes + 1, 'x')});
  Client client = MakeClient(keys_->private_pem);
  auto answer = client.Send(service::Context::Background(), Catalogue(), *client.Signature());
  ASSERT_FALSE(answer.ok());
  EXPECT_THAT(answer.error().Error(), HasSubstr("longer than"));
}

TEST(OperationEscapeTest, QueryAndPathEscaping) {
  struct Case {
    std::string in, query, path;
  };
  const std::vector<Case> cases = {
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a b", "a+b", "a%20b"},
      {"../x?y=1&z#", "..%2Fx%3Fy%3D1%26z%23", "..%2Fx%3Fy%3D1%26z%23"},
      {std::string("\x00\xff", 2), "%00%FF", "%00%FF"},
      {"100%", "100%25", "100%25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
  }
}

}  // namespace
}  // namespace apiclient::operation
