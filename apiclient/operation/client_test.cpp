// The signed client against the operation simulator over loopback HTTP.

#include "apiclient/operation/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apiclient/operation/signer.h"
#include "service/context/trace.h"
#include "tools/platform-sim/operation_sim.h"
#include "tools/platform-sim/test_keys.h"

namespace apiclient::operation {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets a fresh simulator that checks signatures against the suite's public key, so calls
// recorded and behaviours set in one test cannot reach another. The key pair alone is shared, and
// a test that needs a mismatch has to make a second pair itself.
class OperationClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = new platformsim::KeyPair(platformsim::MakeKeyPair()); }
  static void TearDownTestSuite() { delete keys_; }

  void SetUp() override {
    platformsim::OperationOptions o;
    o.public_key = keys_->public_pem;
    // The one driver given here is what the catalogue request answers with, so the body expected
    // below, [{"name":"modbus"}], follows from this line.
    auto sim = platformsim::OperationSim::Start(o, {{"drivers", {{{"name", "modbus"}}}}});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use sim_
    // without checking it.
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
    // The project id holds a space, "&" and "=" on purpose. Sent unescaped, it would split into
    // projectId "p 1" and a second parameter x with the value "y".
    return Request{"GET", "/api/backend/driver", {{"projectId", "p 1&x=y"}}, std::nullopt};
  }

  static platformsim::KeyPair* keys_;
  std::unique_ptr<platformsim::OperationSim> sim_;
};

platformsim::KeyPair* OperationClientTest::keys_ = nullptr;

TEST_F(OperationClientTest, EveryRequestCarriesTheSameVerifiableSignature) {
  Client client = MakeClient(keys_->private_pem);
  ASSERT_TRUE(client.Signature().ok()) << client.Signature().error().Error();
  // An RSA signature is as long as the modulus: 1024 bits / 8 = 128 bytes.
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
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's key file.
  auto path =
      std::filesystem::temp_directory_path() / ("op-key-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(path) << keys_->private_pem;
  Client client = MakeClient("@" + path.string());
  // The file is gone before Signature() is looked at and before Send runs, which shows that the
  // constructor has read the key and nothing later goes back to the file.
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
  // The public key is well-formed PEM of the wrong kind, so it covers a different path than plain
  // garbage. The last case checks that the path is reported without its leading "@".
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
    // PEM text starts with a BEGIN line, so this catches an error message that quotes the
    // configured key, above all in the public key case.
    EXPECT_THAT(err.Error(), Not(HasSubstr("BEGIN")));
  }
}

// Signing succeeds here because the key is well formed; only the simulator, which holds the
// suite's public key, can tell that it is the wrong one. The refusal arrives as an Answer with
// status 401, not as a failed Result.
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
  // The answer takes 3 s, longer than the 200 ms limits below, and the final check allows under 2
  // s. A Send that simply waited for the answer would therefore fail the test.
  sim_->SetBehaviour("GET /api/backend/driver", {.delay = 3s, .body = "[]"});
  const auto ctx = service::Context::Background();
  struct Case {
    std::string name;
    Client client;
    // A function rather than a ready context: a deadline starts running when the context is made,
    // so one built with the table would lose time to the cases before it.
    std::function<service::Context()> ctx;
    std::string reason;
  };
  auto same = [ctx] { return ctx; };
  auto cancelled = [ctx] {
    auto c = ctx.WithCancel();
    c.Cancel();
    return c;
  };
  // This client gets no private key, so its Signature() fails; the loop below has to cope with
  // that.
  Client down([] {
    Options o;
    o.host = "127.0.0.1:1";
    return o;
  }());
  std::vector<Case> cases;
  // The colon directly after the path shows that the error names the method and URL but leaves out
  // the query string, which carries the signature.
  cases.push_back({"refused", down, same, "GET http://127.0.0.1:1/api/backend/driver: "});
  cases.push_back({"own limit", MakeClient(keys_->private_pem, 200ms), same, "Timeout"});
  cases.push_back({"caller's deadline", MakeClient(keys_->private_pem),
                   [ctx] { return ctx.WithTimeout(200ms); }, "Timeout"});
  cases.push_back({"cancelled", MakeClient(keys_->private_pem), cancelled, "time ran out"});
  for (auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    // Only a successful Result may be dereferenced. The client without a key sends the literal
    // text "sig" instead, which does not matter because its connection is refused.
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
  // One byte over the limit: 16 * 1024 * 1024 + 1 = 16777217 bytes.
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
  // The two-byte row passes its length explicitly, because a string built from the bare literal
  // would end at the zero byte. In the last row the percent sign itself must be escaped, or a
  // decoder would read it as the start of an escape.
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

// Answers one HTTP request on loopback with 200 "[]" and keeps what it read.
class OneRequestServer {
 public:
  // Binds to port 0, so the kernel picks a free port, and reads the choice back with getsockname.
  // When a step fails, port_ stays 0 and no thread is started; the test checks Port() for that.
  OneRequestServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: shutdown makes an accept still blocked in Serve return on Linux, the join
  // then waits for the thread, and only after that is the descriptor closed, so Serve never works
  // on a closed or reused number.
  ~OneRequestServer() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int Port() const { return port_; }
  // The request's head and body; call after the answer was read.
  std::string Received() {
    // The join makes the bytes written by the Serve thread visible here. It also waits until Serve
    // is done, so without any request it would block in accept.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void Serve() {
    int conn = accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    char buf[4096];
    size_t want = std::string::npos;
    // `want` is the full request size, unknown until the blank line after the head has arrived. A
    // head ending at offset 200 with Content-Length 7 gives 200 + 4 + 7 = 211 bytes; without a
    // length the request ends with its head.
    while (want == std::string::npos || received_.size() < want) {
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      received_.append(buf, static_cast<size_t>(n));
      size_t end = received_.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        size_t length = 0;
        // "Content-Length: " is 16 characters long, hence the offset below. The test against `end`
        // ignores the same text inside a body.
        if (auto at = received_.find("Content-Length: "); at != std::string::npos && at < end) {
          length = std::stoul(received_.substr(at + 16));
        }
        want = end + 4 + length;
      }
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]";
    (void)!write(conn, answer.data(), answer.size());
    close(conn);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
};

TEST(OperationTraceTest, RequestsCarryTheCallersTrace) {
  service::Context traced;
  service::trace::StartSpan(traced.Values(),
                            "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  // Asked from the same context values that Send receives, so the expected header needs no
  // assumption about the span id in use.
  const std::string parent = service::trace::OutgoingTraceparent(traced.Values());
  struct Case {
    const char* name;
    service::Context ctx;
    std::optional<std::string> body;
    std::string traceparent;  // the expected header line, empty: none
  };
  const Case cases[] = {
      {"GET in a request", traced, std::nullopt, "traceparent: " + parent + "\r\n"},
      {"POST in a request", traced, R"({"a":1})", "traceparent: " + parent + "\r\n"},
      {"detached work of a request", traced.Detached(), std::nullopt,
       "traceparent: " + parent + "\r\n"},
      {"no request", service::Context::Background(), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneRequestServer server;
    ASSERT_GT(server.Port(), 0);
    Options o;
    o.host = "127.0.0.1:" + std::to_string(server.Port());
    // No key is configured: this server does not check signatures, and Send takes the signature as
    // an argument.
    Client client(o);
    Request req{c.body ? "POST" : "GET", "/api/backend/driver", {}, c.body};
    auto answer = client.Send(c.ctx, req, "sig");
    ASSERT_TRUE(answer.ok()) << answer.error().Error();
    EXPECT_EQ(answer->status, 200);
    const std::string got = server.Received();
    if (c.traceparent.empty()) {
      EXPECT_THAT(got, Not(HasSubstr("traceparent")));
    } else {
      // The leading line break pins the match to the start of a header line, so the text cannot be
      // found inside the query or another header.
      EXPECT_THAT(got, HasSubstr("\r\n" + c.traceparent));
    }
    if (c.body) {
      EXPECT_THAT(got, HasSubstr("\r\nContent-Type: application/json\r\n"));
      EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\n" + *c.body));
    }
  }
}

}  // namespace
}  // namespace apiclient::operation
