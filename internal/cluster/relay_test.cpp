// Exchanges relayed to the hub that holds the driver, over loopback gRPC with
// a simulated driver connected to that hub.

#include "internal/cluster/relay.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/grpc/hub_fixture.h"
#include "internal/model/registry.h"
#include "service/server/grpc_server.h"

namespace internal::cluster {
namespace {

using namespace std::chrono_literals;
using grpc::testing::Ident;
using tools::driversim::Behaviour;
using tools::driversim::Kind;
using tools::driversim::Mode;

// Given to both relay_ and client_; with different secrets the holding hub would refuse the
// client's calls.
constexpr char kSecret[] = "relay-test-secret";
const service::Context kBg = service::Context::Background();

// One process plays both hubs: holder_ is the hub that holds the driver and relay_ serves it on a
// loopback port, while client_ is the calling hub's side. Tests compare an answer fetched through
// client_ with the one local() gives directly.
class RelayTest : public ::testing::Test {
 protected:
  // The relay needs a shared_ptr to the hub, which lives inside holder_.driver. The aliasing
  // constructor makes one that points at the hub but shares ownership of the driver, so the hub
  // cannot go away while the relay holds it.
  RelayTest()
      : relay_(std::shared_ptr<bll::Hub>(holder_.driver, &holder_.driver->hub()), holder_.workers,
               kSecret, 10s) {
    service::server::GrpcServerOptions so;
    so.host = "127.0.0.1";
    server_ = std::make_unique<service::server::GrpcServer>(std::move(so));
    server_->RegisterService(&relay_);
    // ASSERT macros cannot be used in a constructor, so a server that does not start ends the
    // process. The port is read only after Start, because no port was set in the options.
    if (!server_->Start().ok()) std::abort();
    address_ = "127.0.0.1:" + std::to_string(server_->Port());
  }
  // The server stops while relay_ and holder_, which its running calls use, still exist.
  ~RelayTest() override { server_->Stop(200ms); }

  // Driver "s1" of project p1 (driver id modbus) on the holding hub.
  tools::driversim::SimDriver& Connect() {
    // The start stream serves an instance record.
    holder_.instances->Put("p1", {"s1", "", false}, "g1");
    // Opening starts only after the instance record is in place, since the start stream is served
    // from it.
    sim_ = holder_.NewDriver(Ident("s1"));
    for (Kind k : {Kind::kSchema, Kind::kStart, Kind::kRun, Kind::kWriteTag, Kind::kBatchRun,
                   Kind::kDebug}) {
      sim_->Open(k);
    }
    // Polls for up to 5 s until the hub's registry has a stream of every kind. An exchange sent
    // sooner could find the driver absent or only partly connected.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      auto s = holder_.driver->RegistryForTesting().GetServiceById("s1");
      if (s.ok()) {
        int open = 0;
        for (int k = 0; k < model::kStreamKinds; ++k) {
          if ((*s)->Stream(static_cast<model::StreamKind>(k))) ++open;
        }
        if (open == model::kStreamKinds) return *sim_;
      }
      std::this_thread::sleep_for(5ms);
    }
    // The function returns a reference, so it cannot stop the test with an ASSERT; it marks the
    // test failed and lets it run on.
    ADD_FAILURE() << "the driver's streams did not open";
    return *sim_;
  }

  // The holding hub called with no relay between, which gives the expected answers; its Waits()
  // also shows whether an exchange is still pending there.
  bll::Hub& local() { return holder_.driver->hub(); }

  // The declaration order matters: relay_ is built from holder_, and destruction runs in reverse,
  // so the server goes before the service registered with it and the relay before the hub it
  // serves.
  grpc::testing::Hub holder_;
  RelayServer relay_;
  std::unique_ptr<service::server::GrpcServer> server_;
  std::string address_;
  RelayClient client_{kSecret, 10s};
  std::unique_ptr<tools::driversim::SimDriver> sim_;
};

// Every exchange answers through the relay what it answers on the holding
// hub itself, and the driver receives the same request fields.
TEST_F(RelayTest, EachExchangeAnswersAsOnTheHoldingHub) {
  auto& sim = Connect();
  Behaviour echo;
  // An echoed answer depends on the command sent, so a payload changed on the way would make the
  // relayed result differ from the direct one.
  echo.mode = Mode::kEcho;
  sim.SetBehaviourAll(echo);
  // A schema call passes only ids and has no payload to echo, so the driver gets a fixed JSON
  // string. It is set after SetBehaviourAll so that it stands for this one kind.
  Behaviour schema;
  schema.mode = Mode::kFixed;
  schema.result = R"("schema text")";
  sim.SetBehaviour(Kind::kSchema, schema);

  struct Case {
    const char* name;
    // A null `via` calls the holding hub directly; otherwise it is the address to relay to.
    std::function<service::Result<nlohmann::json>(const std::string* via)> call;
  };
  // Wraps the text as a JSON string without parsing it, so that schema fits the table's common
  // result type.
  auto as_json = [](service::Result<std::string> r) -> service::Result<nlohmann::json> {
    if (!r.ok()) return std::move(r).error();
    return nlohmann::json(*r);
  };
  const std::vector<Case> cases = {
      {"run",
       [&](const std::string* via) {
         return via ? client_.GrpcRun(kBg, *via, "s1", "t1", "dev1", "sn-1", R"({"name":"open"})")
                    : local().GrpcRun(kBg, "s1", "t1", "dev1", "sn-1", R"({"name":"open"})");
       }},
      {"write tag",
       [&](const std::string* via) {
         return via ? client_.GrpcWriteTag(kBg, *via, "s1", "t1", "dev2", "sn-2", R"({"tag":1})")
                    : local().GrpcWriteTag(kBg, "s1", "t1", "dev2", "sn-2", R"({"tag":1})");
       }},
      {"batch run",
       [&](const std::string* via) {
         return via ? client_.GrpcBatchRun(kBg, *via, "s1", "t1", {"a", "b"}, "sn-3", R"([1,2])")
                    : local().GrpcBatchRun(kBg, "s1", "t1", {"a", "b"}, "sn-3", R"([1,2])");
       }},
      {"debug",
       [&](const std::string* via) {
         return via ? client_.GrpcDebug(kBg, *via, "s1", R"({"probe":true})")
                    : local().GrpcDebug(kBg, "s1", R"({"probe":true})");
       }},
      {"schema",
       [&](const std::string* via) {
         return as_json(via ? client_.GrpcSchema(kBg, *via, "p1", "modbus")
                            : local().GrpcSchema(kBg, "p1", "modbus"));
       }},
      {"start",
       [&](const std::string* via) -> service::Result<nlohmann::json> {
         auto st = via ? client_.GrpcStart(kBg, *via, "s1", R"({"tables":[]})")
                       : local().GrpcStart(kBg, "s1", R"({"tables":[]})");
         if (!st.ok()) return std::move(st).error();
         // A start yields only a status, so a constant stands for success and the comparison below
         // can fail only through an error.
         return nlohmann::json("started");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The direct call goes first, so for each kind the driver's record has the direct request at
    // index 0 and the relayed one at index 1.
    auto here = c.call(nullptr);
    auto relayed = c.call(&address_);
    ASSERT_TRUE(here.ok()) << here.error().Message;
    ASSERT_TRUE(relayed.ok()) << relayed.error().Message;
    EXPECT_EQ(*relayed, *here);
  }
  // Nested arrays and non-ASCII text must survive the relay too. The order in which the two
  // operands are evaluated is unspecified, so these runs cannot be told apart by index later.
  EXPECT_EQ(local().GrpcRun(kBg, "s1", "t1", "d", "s", R"({"x":[1,"é"]})").value(),
            client_.GrpcRun(kBg, address_, "s1", "t1", "d", "s", R"({"x":[1,"é"]})").value());

  auto runs = sim.ReceivedOn(Kind::kRun);
  ASSERT_GE(runs.size(), 2u);
  // Index 1 is the relayed run of the table above; the two extra runs come after it.
  EXPECT_EQ(runs[1].table_id, "t1");
  EXPECT_EQ(runs[1].id, "dev1");
  EXPECT_EQ(runs[1].serial_no, "sn-1");
  auto batches = sim.ReceivedOn(Kind::kBatchRun);
  // Exactly two: one direct and one relayed.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].ids, (std::vector<std::string>{"a", "b"}));
}

// Failures come back with the status, code and text the holding hub gave.
TEST_F(RelayTest, ErrorsComeBackUnchanged) {
  auto& sim = Connect();
  Behaviour fails;
  fails.mode = Mode::kError;
  fails.code = 4001;
  fails.error = "valve jammed";
  sim.SetBehaviour(Kind::kRun, fails);

  struct Case {
    const char* name;
    std::string service_id;
  };
  // The first error comes from the driver's reply; the second arises in the holding hub itself, as
  // no driver "nobody" is connected.
  for (const Case& c : {Case{"driver error", "s1"}, Case{"not connected", "nobody"}}) {
    SCOPED_TRACE(c.name);
    auto here = local().GrpcRun(kBg, c.service_id, "t1", "d", "sn", "{}");
    auto relayed = client_.GrpcRun(kBg, address_, c.service_id, "t1", "d", "sn", "{}");
    ASSERT_FALSE(here.ok());
    ASSERT_FALSE(relayed.ok());
    EXPECT_EQ(relayed.error().StatusCode, here.error().StatusCode);
    EXPECT_EQ(relayed.error().Code, here.error().Code);
    EXPECT_EQ(relayed.error().Message, here.error().Message);
    EXPECT_EQ(relayed.error().Error(), here.error().Error());
  }
  // The loop shows only that both sides agree; this pins the code they agree on.
  auto missing = client_.GrpcRun(kBg, address_, "nobody", "t1", "d", "sn", "{}");
  EXPECT_EQ(missing.error().Code, model::kCodeServiceNotFound);
}

// A call without the credential, or with one made from another secret,
// reaches no driver.
TEST_F(RelayTest, CallsWithoutTheCredentialAreRefused) {
  auto& sim = Connect();
  // This client does send a credential, but one derived from another secret.
  RelayClient forged("another-secret", 10s);
  auto r = forged.GrpcRun(kBg, address_, "s1", "t1", "d", "sn", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Error().find(kMsgRelayRefused), std::string::npos) << r.error().Error();

  // RelayClient puts its own credential on a call, so a bare stub is needed to send an empty one,
  // a wrong one or none.
  auto stub = driverhub::relay::Relay::NewStub(
      ::grpc::CreateChannel(address_, ::grpc::InsecureChannelCredentials()));
  for (const char* credential : std::vector<const char*>{"", "0123", nullptr}) {
    ::grpc::ClientContext cc;
    // The null entry leaves the key out altogether, which differs from sending it with an empty
    // value.
    if (credential) cc.AddMetadata(kRelayCredentialKey, credential);
    driverhub::relay::ExchangeRequest req;
    req.set_kind(driverhub::relay::RUN);
    req.set_service_id("s1");
    req.add_ids("d");
    driverhub::relay::ExchangeReply reply;
    EXPECT_EQ(stub->Exchange(&cc, req, &reply).error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
  }
  // None of the four attempts, one forged and three bare, got as far as the driver.
  EXPECT_TRUE(sim.ReceivedOn(Kind::kRun).empty());
  EXPECT_NE(RelayCredential(kSecret), RelayCredential("another-secret"));
  EXPECT_EQ(RelayCredential(kSecret).find(kSecret), std::string::npos);
}

// A hub that is gone answers as a driver that is not connected.
TEST_F(RelayTest, AVanishedHubAnswersNotConnected) {
  // The driver is connected first, so the answer below can come only from the failed call to the
  // hub, not from a missing session.
  Connect();
  server_->Stop(100ms);
  // The 3 s only keep the test from hanging: the expected code is the one for a missing driver,
  // not for a timeout.
  auto r = client_.GrpcRun(kBg.WithTimeout(3s), address_, "s1", "t1", "d", "sn", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Code, model::kCodeServiceNotFound);
  EXPECT_EQ(r.error().Message, model::kMsgServiceNotFound);
}

// The caller's deadline bounds the wait on the holding hub too: its exchange
// ends instead of waiting for a driver that does not answer.
TEST_F(RelayTest, TheCallersDeadlineEndsTheRemoteWait) {
  auto& sim = Connect();
  Behaviour silent;
  silent.mode = Mode::kSilent;
  sim.SetBehaviour(Kind::kRun, silent);

  const auto started = std::chrono::steady_clock::now();
  auto r = client_.GrpcRun(kBg.WithTimeout(300ms), address_, "s1", "t1", "d", "sn", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Code, bll::kCodeReplyTimeout);
  // Loose enough for a slow machine, yet under the 10 s that both the client and the relay service
  // would otherwise allow.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The holding hub's wait ended with the call, well before its own 60 s.
  const auto until = std::chrono::steady_clock::now() + 5s;
  // The caller returns on its own deadline, and the holding hub drops its wait on another thread,
  // perhaps a little later, hence the polling.
  while (local().Waits() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(local().Waits(), 0u);

  // Without a deadline of its own the call ends after the client's bound.
  RelayClient bounded(kSecret, 300ms);
  const auto again = std::chrono::steady_clock::now();
  auto unbounded = bounded.GrpcRun(kBg, address_, "s1", "t1", "d", "sn", "{}");
  ASSERT_FALSE(unbounded.ok());
  EXPECT_EQ(unbounded.error().Code, bll::kCodeReplyTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 5s);

  // A cancelled caller ends the remote wait the same way.
  auto cancelled = kBg.WithCancel();
  // GrpcRun blocks this thread, so the cancel must come from another one while the call is under
  // way.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancelled.Cancel();
  });
  auto c = client_.GrpcRun(cancelled, address_, "s1", "t1", "d", "sn", "{}");
  // Joined before the assertions: an ASSERT that returned with the thread still joinable would
  // terminate the process.
  canceller.join();
  ASSERT_FALSE(c.ok());
  // A cancelled call is reported with the same code as one that ran out of time.
  EXPECT_EQ(c.error().Code, bll::kCodeReplyTimeout);
  const auto until2 = std::chrono::steady_clock::now() + 5s;
  while (local().Waits() > 0 && std::chrono::steady_clock::now() < until2) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(local().Waits(), 0u);
}

}  // namespace
}  // namespace internal::cluster
