/*
 * Checks the unary gRPC middlewares in two ways. The token, recovery and error-mapping tests build
 * a UnaryCall by hand and pass it to RunUnary with a lambda as the handler. The MakeUnaryCall
 * tests start a real server on the loopback address and send calls through a stub, so metadata,
 * deadline and trace come from a true server context. In both, the handler reports what it saw,
 * through captured variables or the answer's payload, and the test compares that with the expected
 * row.
 */
#include "service/middleware/grpc_middleware.h"

#include <gtest/gtest.h>

#include <regex>

#include "api/api.pb.h"
#include "service/context/trace.h"
#include "service/server/grpc_server.h"
#include "tests/support/echo.grpc.pb.h"
#include "tests/support/process.h"

namespace service::middleware {
namespace {

// Holds the signer and a chain with the token check outermost and recovery inside it. A token made
// by Token() is signed with the same key the chain checks, so a refusal comes from the case's data
// and not from a foreign signature.
class GrpcTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service::config::JWTAuthConfig cfg;
    cfg.SigningKey = "k";
    cfg.Expired = 3600;
    auther_ = service::auth::NewJWTAuth(cfg, nullptr);
    // Only methods that begin with the two listed names go unchecked. BatchCommand and
    // ChangeCommand, which the cases below use, match neither and need a token.
    chain_ = {GrpcTokenMiddleware(auther_, "root",
                                  AllowOperationSkipper({"/driver.DriverService/Event",
                                                         "/driver.DriverService/HealthCheck"})),
              GrpcRecovery()};
  }
  // The user is fixed to "u1", so a handler that sees another user id shows that the token was
  // exchanged on the way.
  std::string Token(const std::string& type, const std::string& project) {
    return auther_->GenerateToken(Context(), type, project, "u1")->access_token;
  }
  std::shared_ptr<service::auth::Auther> auther_;
  UnaryChain chain_;
};

// Sends each row through the whole chain and compares the status code, then the message where one
// is given, then the user the handler saw. Refusals must all surface as UNAUTHENTICATED, whatever
// their cause.
TEST_F(GrpcTokenTest, Cases) {
  struct Case {
    std::string name;
    std::string method;
    std::multimap<std::string, std::string> metadata;
    grpc::StatusCode code;
    // Empty means the text is not compared. The "bad token" row relies on this and fixes only the
    // status code.
    std::string message;
    std::string user;  // the handler's user id on success
  };
  // One token bound to project p1 serves three rows: it passes with x-request-project p1, and is
  // refused with p2 or with no project at all.
  const std::string p1 = Token("project", "p1");
  const std::vector<Case> cases = {
      {"skipped without metadata", "/driver.DriverService/Event", {}, grpc::StatusCode::OK, "", ""},
      {"no token",
       "/driver.DriverService/BatchCommand",
       {{"x-request-project", "p1"}},
       grpc::StatusCode::UNAUTHENTICATED,
       "元数据中无Token认证信息",
       ""},
      {"mismatch",
       "/driver.DriverService/BatchCommand",
       {{"x-request-project", "p2"}, {"authorization", p1}},
       grpc::StatusCode::UNAUTHENTICATED,
       "元数据中项目id与认证中项目id不一致",
       ""},
      {"no project",
       "/driver.DriverService/BatchCommand",
       {{"authorization", p1}},
       grpc::StatusCode::UNAUTHENTICATED,
       "元数据中无项目id信息",
       ""},
      {"unknown kind",
       "/driver.DriverService/BatchCommand",
       {{"x-request-project", "p1"}, {"authorization", Token("other", "p1")}},
       grpc::StatusCode::UNAUTHENTICATED,
       "未知token类型",
       ""},
      {"bad token",
       "/driver.DriverService/BatchCommand",
       {{"x-request-project", "p1"}, {"authorization", "x.y.z"}},
       grpc::StatusCode::UNAUTHENTICATED,
       "",
       ""},
      {"project token",
       "/driver.DriverService/BatchCommand",
       {{"x-request-project", "p1"}, {"authorization", p1}},
       grpc::StatusCode::OK,
       "",
       "u1"},
      {"spm exchanged",
       "/driver.DriverService/ChangeCommand",
       {{"x-request-project", "p7"}, {"authorization", Token("spm", "")}},
       grpc::StatusCode::OK,
       "",
       "root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnaryCall call;
    call.method = c.method;
    call.metadata = c.metadata;
    std::string seen_user, seen_token_sub;
    // The lambda stands in for the service method and records the identity at the innermost point,
    // after the middlewares have changed the call.
    auto st = RunUnary(chain_, call, [&](UnaryCall& inner) -> Status {
      seen_user = inner.ctx.Values().user_id;
      // Parses the token found in the metadata now, not the one the case sent, so an exchange
      // becomes visible. The skipped row carries no token, and its subject then stays empty.
      auto claims = auther_->ParseUserID(Context(), inner.First("authorization"));
      if (claims.ok()) seen_token_sub = claims->subject;
      return Ok();
    });
    EXPECT_EQ(st.error_code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(st.error_message(), c.message);
    }
    if (st.ok()) {
      EXPECT_EQ(seen_user, c.user);
    }
    // The token sent was issued to "u1" without a project. The handler must find one whose subject
    // is "root", while the requested project p7 stays in the metadata. RunUnary takes the call by
    // reference, so the changed metadata can be read here.
    if (c.name == "spm exchanged") {
      EXPECT_EQ(seen_token_sub, "root");
      EXPECT_EQ(call.First("x-request-project"), "p7");
    }
  }
}

TEST_F(GrpcTokenTest, RecoveryFailsTheCallOnly) {
  UnaryCall call;
  call.method = "/driver.DriverService/Event";
  // Event is on the skip list, so the call reaches the handler without metadata and the throw
  // happens inside GrpcRecovery. The lambda needs its written return type, because a body that
  // only throws would be deduced as void.
  auto st = RunUnary(chain_, call, [](UnaryCall&) -> Status { throw std::runtime_error("boom"); });
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(st.error_message().find("boom"), std::string::npos);
}

// The same failure is mapped with and without a translation. With "en" the catalogue has the
// message id, so code becomes 130010001 and info "failed: x". Without "lang" the default language
// has no entry, so code falls back to the status 400 and info to the formatted text.
TEST(UnaryErrorTest, EnvelopeLocalisedOrPlain) {
  testsupport::TempDir dir;
  dir.Write("en.yaml", "\"130010001\": \"failed: {{.what}}\"\n");
  auto cat = service::i18n::Catalogues::Load(dir.Path());
  ASSERT_TRUE(cat.ok());
  auto failing = [](UnaryCall&) -> Status {
    return NewResponse(400, 130010001, {{"what", "x"}}, "失败 %s", "x");
  };
  struct Case {
    std::string lang;
    int code;
    std::string info;
  };
  for (const auto& c : std::vector<Case>{{"en", 130010001, "failed: x"}, {"", 400, "失败 x"}}) {
    SCOPED_TRACE(c.lang);
    api::Response resp;
    // Set to true first, because false is the protobuf default and would otherwise prove nothing
    // about the mapping.
    resp.set_status(true);
    UnaryCall call;
    // The second row adds no "lang" key at all, which exercises the default language rather than
    // an empty value.
    if (!c.lang.empty()) call.metadata.emplace("lang", c.lang);
    call.response = &resp;
    auto st = RunUnary({UnaryError(*cat)}, call, failing);
    // The call itself succeeds: the error now travels in the envelope, not in the gRPC status.
    EXPECT_TRUE(st.ok());
    EXPECT_FALSE(resp.status());
    EXPECT_EQ(resp.code(), c.code);
    EXPECT_EQ(resp.info(), c.info);
    EXPECT_EQ(resp.detail(), "失败 x");
  }
}

// Metadata and deadline reach the chain from a real call.
class EchoViaChain final : public testsupport::Echo::Service {
 public:
  grpc::Status Call(grpc::ServerContext* ctx, const testsupport::EchoMessage*,
                    testsupport::EchoMessage* resp) override {
    // The client sets no deadline, so the "deadline" in the payload can only come from this
    // five-second bound.
    auto call = MakeUnaryCall(*ctx, "/testsupport.Echo/Call", resp, std::chrono::seconds(5));
    return RunUnary({}, call, [&](UnaryCall& c) -> Status {
      resp->set_payload(c.First("x-request-project") + "|" +
                        (c.ctx.Deadline().has_value() ? "deadline" : "none"));
      return Ok();
    });
  }
};

TEST(MakeUnaryCallTest, ReadsMetadataLowerCased) {
  service::server::GrpcServerOptions o;
  o.host = "127.0.0.1";
  service::server::GrpcServer server(std::move(o));
  EchoViaChain svc;
  server.RegisterService(&svc);
  ASSERT_TRUE(server.Start().ok());
  // The port is read from the server after Start, so the test needs no fixed port number.
  auto stub = testsupport::Echo::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(server.Port()), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-request-project", "p5");
  testsupport::EchoMessage in, out;
  ASSERT_TRUE(stub->Call(&ctx, in, &out).ok());
  EXPECT_EQ(out.payload(), "p5|deadline");
}

// The trace of a served call: the caller's when its traceparent is valid.
class EchoTrace final : public testsupport::Echo::Service {
 public:
  grpc::Status Call(grpc::ServerContext* ctx, const testsupport::EchoMessage*,
                    testsupport::EchoMessage* resp) override {
    // The chain is empty, so no middleware supplies the trace values that the handler writes out,
    // separated by one space.
    auto call = MakeUnaryCall(*ctx, "/testsupport.Echo/Call", resp, std::chrono::seconds(5));
    return RunUnary({}, call, [&](UnaryCall& c) -> Status {
      resp->set_payload(c.ctx.Values().trace_id + " " + trace::OutgoingTraceparent(c.ctx.Values()));
      return Ok();
    });
  }
};

TEST(MakeUnaryCallTest, ContinuesTheCallersTrace) {
  service::server::GrpcServerOptions o;
  o.host = "127.0.0.1";
  service::server::GrpcServer server(std::move(o));
  EchoTrace svc;
  server.RegisterService(&svc);
  ASSERT_TRUE(server.Start().ok());
  auto stub = testsupport::Echo::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(server.Port()), grpc::InsecureChannelCredentials()));
  const std::string tid = "0af7651916cd43dd8448eb211c80319c";
  const std::string pid = "b7ad6b7169203331";
  // Fields in order: version 00, a trace id of 32 hex digits, a parent id of 16, and the flags.
  const std::string valid = "00-" + tid + "-" + pid + "-01";
  struct Case {
    const char* name;
    std::vector<std::string> traceparents;
    bool continued;
  };
  const Case cases[] = {
      {"valid", {valid}, true},
      {"absent", {}, false},
      {"upper case", {"00-" + tid + "-B7AD6B7169203331-01"}, false},
      {"all-zero trace id", {"00-00000000000000000000000000000000-" + pid + "-01"}, false},
      {"extra field", {valid + "-x"}, false},
      {"sent twice", {valid, valid}, false},
  };
  const std::regex outgoing("00-([0-9a-f]{32})-([0-9a-f]{16})-01");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A gRPC client context serves one call only, so each row makes its own.
    grpc::ClientContext ctx;
    // Adding the key once per value lets the "sent twice" row transmit two identical headers,
    // which must count as no valid trace.
    for (const auto& v : c.traceparents) ctx.AddMetadata("traceparent", v);
    testsupport::EchoMessage in, out;
    ASSERT_TRUE(stub->Call(&ctx, in, &out).ok());
    const std::string& got = out.payload();
    const std::string trace_id = got.substr(0, got.find(' '));
    std::smatch m;
    const std::string parent = got.substr(got.find(' ') + 1);
    ASSERT_TRUE(std::regex_match(parent, m, outgoing)) << got;
    EXPECT_EQ(m[1], trace_id);
    // Even a continued trace gets a new span id; passing on the caller's id would make the two
    // spans look like one.
    EXPECT_NE(m[2], pid);
    if (c.continued) {
      EXPECT_EQ(trace_id, tid);
    } else {
      EXPECT_NE(trace_id, tid);
    }
  }
}

}  // namespace
}  // namespace service::middleware
