// The operation service calls against the operation simulator: their
// answers, and every failure mapped to the codes of the call.

#include "internal/bll/operation.h"

#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/platform-sim/operation_sim.h"
#include "tools/platform-sim/test_keys.h"

namespace internal::bll {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Runs the real client against a simulator started afresh for each test, so recorded calls,
// behaviours and removed containers don't carry over. The key pair is shared by the whole suite.
class OperationTest : public ::testing::Test {
 protected:
  // Made once for all tests, which only read it; the simulator gets the public half and the
  // clients sign with the private one.
  static void SetUpTestSuite() { keys_ = new platformsim::KeyPair(platformsim::MakeKeyPair()); }
  static void TearDownTestSuite() { delete keys_; }

  void SetUp() override {
    platformsim::OperationOptions o;
    o.public_key = keys_->public_pem;
    // Sets the pace of a simulated install: the progress test asks once right away and once after
    // 350 ms.
    o.install_time = 300ms;
    auto sim = platformsim::OperationSim::Start(o, nlohmann::json::parse(R"({
      "drivers": [{"name": "Modbus", "driverId": "d1", "driverType": "modbus",
                   "description": "", "version": "2.0", "localVersion": "1.0",
                   "url": "http://repo/modbus.tgz"},
                  {"name": "OPC UA", "driverId": "d2", "driverType": "opcua"}],
      "runEnv": "k3s", "services": [{"name": "p1-i1-modbus", "state": "running"}]})"));
    ASSERT_TRUE(sim.ok()) << sim.error().Error();
    sim_ = std::move(*sim);
  }

  // An empty host means the simulator's address. Tests pass another host to reach a dead port, an
  // empty key to make signing fail, and a short timeout to run into it.
  Operation Make(std::string key, std::string host = "",
                 std::chrono::milliseconds timeout = apiclient::operation::kRequestTimeout) {
    apiclient::operation::Options o;
    o.host = host.empty() ? sim_->Address() : host;
    o.private_key = std::move(key);
    o.timeout = timeout;
    return Operation(std::make_shared<apiclient::operation::Client>(o));
  }

  // The URL carries <, > and & on purpose, so that the install test can see how they are escaped
  // in the body.
  static entity::DriverInstallParam Param() {
    return {"d1", "p1", "http://repo/modbus.tgz?a=<b>&c", "i1"};
  }

  const service::Context ctx_ = service::Context::Background();
  static platformsim::KeyPair* keys_;
  std::unique_ptr<platformsim::OperationSim> sim_;
};

platformsim::KeyPair* OperationTest::keys_ = nullptr;

TEST_F(OperationTest, CatalogueComesWithItsLength) {
  auto found = Make(keys_->private_pem).Query(ctx_, "p1");
  ASSERT_TRUE(found.ok()) << found.error().Error();
  // The pair holds the number of drivers first and the list second; both have to say 2.
  EXPECT_EQ(found->first, 2);
  ASSERT_EQ(found->second.size(), 2u);
  // The last, empty field has no counterpart in the simulator's record, so it keeps its empty
  // value.
  EXPECT_EQ(found->second[0], (entity::DriverInfo{"Modbus", "d1", "modbus", "", "2.0", "1.0",
                                                  "http://repo/modbus.tgz", ""}));
  EXPECT_EQ(found->second[1].driver_type, "opcua");
  ASSERT_EQ(sim_->Calls().size(), 1u);
  EXPECT_EQ(sim_->Calls()[0].Query("projectId"), "p1");
}

TEST_F(OperationTest, InstallThenProgressAdvances) {
  Operation op = Make(keys_->private_pem);
  auto id = op.Install(ctx_, Param());
  ASSERT_TRUE(id.ok()) << id.error().Error();
  EXPECT_FALSE(id->empty());
  // The body escapes the HTML characters like every JSON this service writes.
  const auto call = sim_->Calls().back();
  EXPECT_EQ(call.method, "POST");
  EXPECT_THAT(call.body, HasSubstr(R"("url":"http://repo/modbus.tgz?a=\u003cb\u003e\u0026c")"));
  EXPECT_THAT(call.body, HasSubstr(R"("instanceId":"i1")"));

  auto early = op.GetInstallInfo(ctx_, *id);
  ASSERT_TRUE(early.ok()) << early.error().Error();
  EXPECT_EQ(early->id, *id);
  ASSERT_TRUE(early->download.has_value());
  EXPECT_EQ(early->download->url, Param().url);
  // Right after the request only the download stage is there; a stage that has not begun is absent
  // rather than at zero.
  EXPECT_FALSE(early->run.has_value());

  // Outlasts the 300 ms install time by 50 ms, so every stage should be finished at the next
  // query.
  std::this_thread::sleep_for(350ms);
  auto done = op.GetInstallInfo(ctx_, *id);
  ASSERT_TRUE(done.ok()) << done.error().Error();
  ASSERT_TRUE(done->install && done->run);
  EXPECT_EQ(done->download->progress, 100);
  EXPECT_EQ(done->run->progress, 100);
  EXPECT_EQ(done->run->out_info, "running");
}

TEST_F(OperationTest, InstallWithoutInstanceSendsNothing) {
  auto param = Param();
  param.instance_id.clear();
  auto id = Make(keys_->private_pem).Install(ctx_, param);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Code, kCodeInstallNoInstance);
  EXPECT_EQ(id.error().Message, "实例id为空");
  // The missing instance id is found before anything is sent, so the simulator must have seen no
  // call.
  EXPECT_TRUE(sim_->Calls().empty());
}

TEST_F(OperationTest, ContainerStatesAndRemoval) {
  Operation op = Make(keys_->private_pem);
  auto states = op.Services(ctx_);
  ASSERT_TRUE(states.ok()) << states.error().Error();
  EXPECT_EQ(*states, (entity::ServiceInfo{"k3s", {{"p1-i1-modbus", "running"}}}));
  ASSERT_TRUE(op.DeleteContainer(ctx_, "p1-i1-modbus").ok());
  EXPECT_EQ(sim_->Calls().back().path, "/api/backend/driver/p1-i1-modbus");
  // Asked again, because only a second listing shows that the removal took effect and not just
  // that the call was answered.
  states = op.Services(ctx_);
  ASSERT_TRUE(states.ok());
  EXPECT_TRUE(states->services.empty());
}

// Every call fails the same ways, each under its own codes.
TEST_F(OperationTest, FailuresCarryTheCodesOfTheirCall) {
  // One row per service call: how to run it, the route under which the simulator's behaviour is
  // set, and the code expected for each kind of failure.
  struct Call {
    std::string name;
    std::string route;
    std::function<service::Status(const Operation&, const service::Context&)> run;
    int sign, undecodable, remote, transport;  // transport 400: a plain error
  };
  // Drops the value and keeps the error, so that calls with different result types fit the one
  // signature of `run`.
  auto status = [](auto result) -> service::Status {
    if (result.ok()) return service::Ok();
    return std::move(result).error();
  };
  // The routes are patterns: ":id" and ":name" stand for the values the calls pass, such as "x".
  // The first three calls share one set of codes, the last two have sets of their own.
  const std::vector<Call> calls = {
      {"Query", "GET /api/backend/driver",
       [&](const Operation& op, const service::Context& c) { return status(op.Query(c, "p1")); },
       130010045, 130010046, 130010047, 130010048},
      {"Install", "POST /api/backend/driver/install",
       [&](const Operation& op, const service::Context& c) {
         return status(op.Install(c, Param()));
       },
       130010045, 130010046, 130010047, 130010048},
      {"GetInstallInfo", "GET /api/backend/installInfo/:id",
       [&](const Operation& op, const service::Context& c) {
         return status(op.GetInstallInfo(c, "x"));
       },
       130010045, 130010046, 130010047, 130010048},
      {"Services", "GET /api/backend/service",
       [&](const Operation& op, const service::Context& c) { return status(op.Services(c)); },
       130030021, 130030022, 130030023, 400},
      {"DeleteContainer", "DELETE /api/backend/driver/:name",
       [&](const Operation& op, const service::Context& c) {
         return op.DeleteContainer(c, "p1-i1-modbus");
       },
       130030024, 130030025, 130030026, 400},
  };
  // The % sequences would come out changed if the text were ever used as a format string on its
  // way into the error.
  const std::string remote_text = "disk 100% full: %s %d";
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    sim_->ClearBehaviours();
    // No key: the signing code, nothing sent.
    sim_->ClearCalls();
    // The calls were cleared just before, so an empty list afterwards speaks for this attempt and
    // not for the previous round.
    auto st = call.run(Make(""), ctx_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Code, call.sign);
    EXPECT_THAT(st.error().Error(), HasSubstr("Operation.PrivateKey"));
    EXPECT_TRUE(sim_->Calls().empty());

    // A remote error keeps the remote text verbatim.
    sim_->SetBehaviour(
        call.route,
        {.status = 404,
         .body = nlohmann::json{{"error", {{"code", 7}, {"message", remote_text}}}}.dump()});
    st = call.run(Make(keys_->private_pem), ctx_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Code, call.remote);
    // The remote side answered 404, yet the caller sees 400: the remote status is not passed on.
    EXPECT_EQ(st.error().StatusCode, 400);
    EXPECT_EQ(st.error().Message, remote_text);

    // An HTML error page cannot be read as an error result.
    sim_->SetBehaviour(call.route, {.status = 500,
                                    .content_type = "text/html",
                                    .body = "<html><body>Internal Server Error</body></html>"});
    // The status alone does not decide the code: this 500 and the 404 above are both errors, but
    // only a body that can be read gives the remote code.
    st = call.run(Make(keys_->private_pem), ctx_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Code, call.undecodable);

    // Slow, then down.
    sim_->SetBehaviour(call.route, {.delay = 2s, .body = "{}"});
    // The client gives up after 200 ms while the answer takes 2 s, so the timeout is what ends the
    // call.
    st = call.run(Make(keys_->private_pem, "", 200ms), ctx_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Code, call.transport);
    // A loopback port where nothing is expected to listen: the connection itself fails, and it has
    // to give the same code as the timeout.
    st = call.run(Make(keys_->private_pem, "127.0.0.1:1"), ctx_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Code, call.transport);
    EXPECT_EQ(st.error().StatusCode, 400);
  }
}

}  // namespace
}  // namespace internal::bll
