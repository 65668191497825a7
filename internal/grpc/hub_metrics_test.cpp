// Session, stream and exchange metrics of the hub, counted through simulated
// drivers over loopback gRPC and read back from the registry's exposition.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <grpcpp/generic/generic_stub.h>

#include "internal/grpc/hub_fixture.h"
#include "service/metrics/metrics.h"
#include "service/metrics/samples.h"

namespace internal::grpc::testing {
namespace {

using service::metrics::Moved;
using service::metrics::Samples;

using namespace std::chrono_literals;
using tools::driversim::Behaviour;
using tools::driversim::Kind;
using tools::driversim::Mode;

// An upper bound for the polling waits, which return as soon as their condition holds.
constexpr auto kWait = 5s;
const service::Context kBg = service::Context::Background();

// A hub like the shared fixture's, with a metrics registry.
class MetricsHub {
 public:
  // Differs from Hub in two ways: the Driver gets a metrics registry, and sibling command calls go
  // to the Driver instead of a recording sink.
  explicit MetricsHub(std::chrono::milliseconds reply_timeout = 0ms, size_t max_waits = 0)
      : registry(std::make_shared<service::metrics::Registry>()),
        instances(std::make_shared<FakeInstances>()),
        workers(std::make_shared<service::WorkerPool>(8, 1024)) {
    bll::DriverDeps deps;
    // The registry is shared: the driver counts into it, and Value and Samples read the same
    // object.
    deps.metrics = registry;
    driver = std::make_shared<bll::Driver>(bll::DriverOptions{reply_timeout, max_waits}, instances,
                                           std::move(deps));
    auto served =
        ServeProvider(CommandProviderDeps(driver, workers, std::make_shared<RecordingReloader>()));
    if (!served.server) std::abort();
    provider = std::move(served.provider);
    server = std::move(served.server);
  }
  ~MetricsHub() {
    server->Stop(std::chrono::milliseconds(200));
    workers->Stop();
  }

  std::unique_ptr<tools::driversim::SimDriver> NewDriver(tools::driversim::Identity id) {
    return std::make_unique<tools::driversim::SimDriver>(
        tools::driversim::MakeChannel("127.0.0.1:" + std::to_string(server->Port())),
        std::move(id));
  }

  // An absent series reads as 0, so this can't tell "never counted" from "counted down to zero".
  // Checks for absence go through Samples.
  double Value(const std::string& series) const {
    auto all = Samples(*registry);
    auto it = all.find(series);
    return it == all.end() ? 0 : it->second;
  }
  // Waits until `series` reads `want`.
  bool WaitValue(const std::string& series, double want) const {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      // Compares for equality, so a counter that has already passed `want` never matches. Wait for
      // the value a step settles on, not for one it passes through.
      if (Value(series) == want) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One last read catches a change that came during the final sleep.
    return Value(series) == want;
  }

  std::shared_ptr<service::metrics::Registry> registry;
  std::shared_ptr<FakeInstances> instances;
  std::shared_ptr<service::WorkerPool> workers;
  std::shared_ptr<bll::Driver> driver;
  std::unique_ptr<DriverProvider> provider;
  std::unique_ptr<service::server::GrpcServer> server;
};

// Lookup is by the whole text, so label order and quoting must match the exposition:
// Sessions("p1", "modbus") is driver_sessions{project="p1",driver_type="modbus"}.
std::string Sessions(const std::string& project, const std::string& type) {
  return "driver_sessions{project=\"" + project + "\",driver_type=\"" + type + "\"}";
}
std::string Opens(const std::string& kind) {
  return "driver_stream_opens_total{kind=\"" + kind + "\"}";
}
std::string Ends(const std::string& kind, const std::string& reason) {
  return "driver_stream_ends_total{kind=\"" + kind + "\",reason=\"" + reason + "\"}";
}

// Two sessions share project and type and add up in one series, while the third has a series of
// its own. The stream kind is no label here: a debug stream makes a session count just as a run
// stream does.
TEST(HubMetrics, SessionsGaugeFollowsConnectedDriversByProjectAndType) {
  MetricsHub hub;
  auto a = hub.NewDriver(Ident("s1", "p1", "modbus"));
  auto b = hub.NewDriver(Ident("s2", "p1", "modbus"));
  auto c = hub.NewDriver(Ident("s3", "p2", "opcua"));
  a->Open(Kind::kRun);
  b->Open(Kind::kRun);
  c->Open(Kind::kDebug);
  ASSERT_TRUE(hub.WaitValue(Sessions("p1", "modbus"), 2));
  ASSERT_TRUE(hub.WaitValue(Sessions("p2", "opcua"), 1));

  // The run stream is this driver's only one, so closing it ends the session and lowers the gauge
  // from 2 to 1.
  a->CloseStream(Kind::kRun);
  ASSERT_TRUE(hub.WaitValue(Sessions("p1", "modbus"), 1));
  EXPECT_EQ(hub.Value(Sessions("p2", "opcua")), 1);

  b->Shutdown();
  c->Shutdown();
  ASSERT_TRUE(hub.WaitValue(Sessions("p1", "modbus"), 0));
  ASSERT_TRUE(hub.WaitValue(Sessions("p2", "opcua"), 0));
  // A session that left leaves no series behind.
  for (const auto& [series, value] : Samples(*hub.registry)) {
    // rfind returns 0 only for names that start with the prefix. The waits for 0 above would also
    // pass on a series still exported as zero; this check would not.
    EXPECT_NE(series.rfind("driver_sessions{", 0), 0u) << series;
  }
}

TEST(HubMetrics, SessionsGaugeReadsNothingOnceTheHubIsGone) {
  auto registry = std::make_shared<service::metrics::Registry>();
  {
    // The bll hub is used without a server, so the end of the scope alone decides when its
    // sessions go away.
    bll::Hub hub(bll::HubOptions{.metrics = registry}, nullptr);
    model::MetaData meta;
    meta.ServiceId = "s1";
    meta.ProjectId = "p1";
    meta.DriverId = "modbus";
    // A null endpoint is enough here, since the gauge counts the session and not what its stream
    // can do.
    hub.RegistryForTesting().AddStreamServer(model::StreamKind::kRun, meta, nullptr);
    EXPECT_EQ(Samples(*registry)[Sessions("p1", "modbus")], 1);
  }
  // The callback held the sessions weakly: a scrape after the hub is safe and empty.
  const auto after = Samples(*registry);
  // Asks for presence, because a series left at 0 would look the same as none through a value
  // lookup.
  EXPECT_FALSE(after.contains(Sessions("p1", "modbus")));
  EXPECT_FALSE(after.contains("driver_exchange_waits"));
}

TEST(HubMetrics, StreamOpensAndEndsAreCountedByKindAndReason) {
  MetricsHub hub;
  auto a = hub.NewDriver(Ident("s1"));
  a->Open(Kind::kRun);
  a->Open(Kind::kDebug);
  a->Open(Kind::kSchema);
  ASSERT_TRUE(hub.WaitValue(Opens("run"), 1));
  ASSERT_TRUE(hub.WaitValue(Opens("debug"), 1));
  ASSERT_TRUE(hub.WaitValue(Opens("schema"), 1));

  // A second process with the same service id takes over the run stream;
  // when the first one's run stream ends, it had been replaced.
  auto b = hub.NewDriver(Ident("s1"));
  b->Open(Kind::kRun);
  // The second open must be counted before the first driver closes. In the other order the first
  // stream would still be the current one and would end as "closed".
  ASSERT_TRUE(hub.WaitValue(Opens("run"), 2));
  a->CloseStream(Kind::kRun);
  ASSERT_TRUE(hub.WaitValue(Ends("run", "replaced"), 1));
  EXPECT_EQ(hub.Value(Ends("run", "closed")), 0);
  // The end of a replaced stream leaves the session in place, now held by the second driver's run
  // stream.
  EXPECT_EQ(hub.driver->Sessions(), 1u);

  // The first driver's debug stream was not replaced, so its end counts as "closed".
  a->CloseStream(Kind::kDebug);
  ASSERT_TRUE(hub.WaitValue(Ends("debug", "closed"), 1));
  a->CancelStream(Kind::kSchema);
  ASSERT_TRUE(hub.WaitValue(Ends("schema", "cancelled"), 1));

  // The service stopping ends what is still open.
  hub.provider->EndStreams();
  // The second driver's run call is still open although the debug stream's end removed the
  // session, so stopping ends exactly this one.
  ASSERT_TRUE(hub.WaitValue(Ends("run", "stopping"), 1));

  // Every end was counted once, under one reason.
  const auto all = Samples(*hub.registry);
  double ends = 0;
  for (const auto& [series, value] : all) {
    if (series.rfind("driver_stream_ends_total{", 0) == 0) ends += value;
  }
  // One each for replaced, closed, cancelled and stopping. Summing over all series also catches an
  // end counted a second time under a reason not named above.
  EXPECT_EQ(ends, 4);
}

// A run stream opened with the generic client that writes, as its first
// message, bytes that are no message.
class GarbageRunStream : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
 public:
  GarbageRunStream(::grpc::GenericStub& stub, const std::string& service_id) {
    using tools::driversim::HexEncode;
    // The metadata is complete and hex encoded, so the stream is accepted and only its first
    // message can fail.
    ctx_.AddMetadata("projectid", HexEncode("p1"));
    ctx_.AddMetadata("driverid", HexEncode("modbus"));
    ctx_.AddMetadata("drivername", HexEncode("Modbus"));
    ctx_.AddMetadata("serviceid", HexEncode(service_id));
    // Field 536870911 with wire type 7, which does not exist.
    static constexpr unsigned char kGarbage[] = {0xff, 0xff, 0xff, 0xff, 0x0f};
    ::grpc::Slice slice(kGarbage, sizeof kGarbage);
    out_ = ::grpc::ByteBuffer(&slice, 1);
    // Binds the call to this reactor. The read and write below are queued and begin with
    // StartCall, so the buffers they point to have to be members that outlive the call.
    stub.PrepareBidiStreamingCall(&ctx_, "/driver.DriverService/RunStream", ::grpc::StubOptions(),
                                  this);
    StartRead(&in_);
    StartWrite(&out_);
    StartCall();
  }
  ~GarbageRunStream() override {
    // gRPC uses the reactor, the context and the buffers until OnDone. The destructor cancels and
    // then waits for it, as freeing them earlier would leave the library with dangling pointers.
    ctx_.TryCancel();
    done_.wait();
  }
  void OnDone(const ::grpc::Status& status) override { promise_.set_value(status); }
  ::grpc::StatusCode Code() {
    // A call that doesn't end within kWait yields UNKNOWN, which fails the test's comparison
    // instead of hanging it.
    return done_.wait_for(kWait) == std::future_status::ready ? done_.get().error_code()
                                                              : ::grpc::StatusCode::UNKNOWN;
  }

 private:
  ::grpc::ClientContext ctx_;
  ::grpc::ByteBuffer in_, out_;
  std::promise<::grpc::Status> promise_;
  // Shared, because both Code and the destructor wait on it and Code may be called repeatedly.
  // Declared after promise_, from which it is initialised.
  std::shared_future<::grpc::Status> done_ = promise_.get_future().share();
};

TEST(HubMetrics, StreamEndedByAnUndecodableMessageCountsAsError) {
  MetricsHub hub;
  ::grpc::GenericStub stub(
      tools::driversim::MakeChannel("127.0.0.1:" + std::to_string(hub.server->Port())));
  GarbageRunStream stream(stub, "s1");
  EXPECT_EQ(stream.Code(), ::grpc::StatusCode::INVALID_ARGUMENT);
  // Polled, since the client may see the status before the hub has counted the end.
  ASSERT_TRUE(hub.WaitValue(Ends("run", "error"), 1));
  // The open is counted even though no message was ever decoded.
  EXPECT_EQ(hub.Value(Opens("run")), 1);
  EXPECT_EQ(hub.Value(Ends("run", "closed")), 0);
  EXPECT_EQ(hub.Value(Ends("run", "cancelled")), 0);
}

struct ExchangeCase {
  std::string name;
  Mode mode;         // behaviour of the driver's streams
  // Key into the table of calls in the test body. The "_absent" keys address a service or driver
  // type that has no session.
  std::string call;  // which exchange runs
  // Full text of the one counter that must move. The test derives both the expected success and
  // the histogram series from it.
  std::string series;
  bool timed;  // the request went out, so its wait is in the histogram
};

// gtest finds this by argument-dependent lookup and prints the case name in place of raw bytes.
void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

class ExchangeOutcomes : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(ExchangeOutcomes, MoveExactlyTheirCounterAndTheHistogramWhenSent) {
  const auto& c = GetParam();
  // The reply timeout is what ends the silent case. It is short because that case waits it out in
  // full.
  MetricsHub hub(150ms);
  hub.instances->Put("p1", bll::InstanceRef{.id = "s1"}, "g1");  // read by the start stream
  auto sim = hub.NewDriver(Ident("s1"));
  // No write_tag stream: a tag write finds the session without it.
  for (Kind k : {Kind::kSchema, Kind::kStart, Kind::kRun, Kind::kBatchRun, Kind::kDebug}) {
    sim->Open(k);
  }
  // Until a stream is registered, an exchange on it would count as not_connected, so all five
  // opens are awaited first.
  ASSERT_TRUE(hub.WaitValue(Opens("debug"), 1));
  ASSERT_TRUE(hub.WaitValue(Opens("batch_run"), 1));
  ASSERT_TRUE(hub.WaitValue(Opens("schema"), 1));
  ASSERT_TRUE(hub.WaitValue(Opens("run"), 1));
  ASSERT_TRUE(hub.WaitValue(Opens("start"), 1));
  Behaviour b;
  b.mode = c.mode;
  // JSON text, hence the inner quotes: the driver answers with the string ok.
  b.result = R"("ok")";
  b.code = 500;
  b.error = "device offline";
  sim->SetBehaviourAll(b);

  auto& d = *hub.driver;
  // The lambdas only capture here. One of them runs between the two snapshots, and at() throws if
  // a case names an unknown call.
  const std::map<std::string, std::function<bool()>> calls = {
      {"run", [&] { return d.GrpcRun(kBg, "s1", "t", "i", "sn", "{}").ok(); }},
      {"run_absent", [&] { return d.GrpcRun(kBg, "nobody", "t", "i", "sn", "{}").ok(); }},
      {"write_tag", [&] { return d.GrpcWriteTag(kBg, "s1", "t", "i", "sn", "{}").ok(); }},
      {"batch_run", [&] { return d.GrpcBatchRun(kBg, "s1", "t", {"i"}, "sn", "{}").ok(); }},
      {"start", [&] { return d.GrpcStart(kBg, "s1", "{}").ok(); }},
      {"debug", [&] { return d.GrpcDebug(kBg, "s1", "{}").ok(); }},
      {"schema", [&] { return d.GrpcSchema(kBg, "p1", "modbus").ok(); }},
      {"schema_absent", [&] { return d.GrpcSchema(kBg, "p1", "other-type").ok(); }},
  };
  const auto before = Samples(*hub.registry);
  const bool ok = calls.at(c.call)();
  const auto after = Samples(*hub.registry);

  // Success is expected just when the series carries the outcome "ok".
  EXPECT_EQ(ok, c.series.find("outcome=\"ok\"") != std::string::npos);
  const auto moved = Moved(before, after, "driver_exchanges_total{");
  // Comparing the whole map fails when a second outcome moves as well, or when this one moves by
  // more than 1.
  EXPECT_EQ(moved, (std::map<std::string, double>{{c.series, 1}}));
  const auto counts = Moved(before, after, "driver_exchange_duration_seconds_count{");
  if (c.timed) {
    // Turns the counter's name into the histogram's. From
    // driver_exchanges_total{kind="run",outcome="ok"} the cut before ",outcome and its quote
    // leaves driver_exchanges_total{kind="run; the part from the brace on, with the closing quote
    // and brace put back, gives driver_exchange_duration_seconds_count{kind="run"}.
    const std::string kind = c.series.substr(0, c.series.find("\",outcome"));
    const std::string count_series =
        "driver_exchange_duration_seconds_count" + kind.substr(kind.find('{')) + "\"}";
    EXPECT_EQ(counts, (std::map<std::string, double>{{count_series, 1}}));
  } else {
    EXPECT_TRUE(counts.empty());
  }
  // Whatever the outcome, the wait must be given back. at() also requires the gauge to be
  // exported.
  EXPECT_EQ(after.at("driver_exchange_waits"), 0);
}

std::string Series(const std::string& kind, const std::string& outcome) {
  return "driver_exchanges_total{kind=\"" + kind + "\",outcome=\"" + outcome + "\"}";
}

// The three untimed cases fail before anything is sent: two find no session, one finds a session
// without a write_tag stream. The last argument turns the case name into the test name, so names
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExchangeOutcomes,
    ::testing::Values(
        ExchangeCase{"run_ok", Mode::kFixed, "run", Series("run", "ok"), true},
        ExchangeCase{"batch_ok", Mode::kFixed, "batch_run", Series("batch_run", "ok"), true},
        ExchangeCase{"start_ok", Mode::kFixed, "start", Series("start", "ok"), true},
        ExchangeCase{"debug_ok", Mode::kFixed, "debug", Series("debug", "ok"), true},
        ExchangeCase{"schema_ok", Mode::kFixed, "schema", Series("schema", "ok"), true},
        ExchangeCase{"run_driver_error", Mode::kError, "run", Series("run", "error"), true},
        ExchangeCase{"schema_driver_error", Mode::kError, "schema", Series("schema", "error"),
                     true},
        ExchangeCase{"run_timeout", Mode::kSilent, "run", Series("run", "timeout"), true},
        ExchangeCase{"run_no_session", Mode::kFixed, "run_absent", Series("run", "not_connected"),
                     false},
        ExchangeCase{"schema_no_session", Mode::kFixed, "schema_absent",
                     Series("schema", "not_connected"), false},
        ExchangeCase{"tag_no_stream", Mode::kFixed, "write_tag",
                     Series("write_tag", "not_connected"), false}),
    [](const auto& info) { return info.param.name; });

TEST(HubMetrics, RefusedAndCancelledExchangesAreTheirOwnOutcomes) {
  // One wait is allowed, and the 5s timeout is far longer than the test needs, so a timeout can't
  // stand in for the cancellation.
  MetricsHub hub(5s, 1);
  auto sim = hub.NewDriver(Ident("s1"));
  sim->Open(Kind::kRun);
  ASSERT_TRUE(hub.WaitValue(Opens("run"), 1));
  Behaviour silent;
  silent.mode = Mode::kSilent;
  sim->SetBehaviour(Kind::kRun, silent);
  EXPECT_EQ(hub.Value("driver_exchange_waits_limit"), 1);

  auto ctx = kBg.WithCancel();
  // GrpcRun blocks until it has an outcome. std::launch::async forces a thread; a deferred call
  // would not start before get(), and the driver would never receive it.
  auto waiting = std::async(std::launch::async,
                            [&] { return hub.driver->GrpcRun(ctx, "s1", "t", "i", "sn", "{}"); });
  // Once the driver has the request, the wait is known to be taken, so the refusal below doesn't
  // depend on timing.
  ASSERT_TRUE(sim->WaitReceived(Kind::kRun, 1, kWait));
  EXPECT_EQ(hub.Value("driver_exchange_waits"), 1);

  // The one wait allowed is taken: the next exchange is refused unsent.
  auto refused = hub.driver->GrpcRun(kBg, "s1", "t", "i", "sn", "{}");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().StatusCode, 429);
  EXPECT_EQ(hub.Value(Series("run", "refused")), 1);
  // Still the first request only: the refusal came before anything was written to the stream.
  EXPECT_EQ(sim->ReceivedOn(Kind::kRun).size(), 1u);

  ctx.Cancel();
  EXPECT_FALSE(waiting.get().ok());
  EXPECT_EQ(hub.Value(Series("run", "cancelled")), 1);
  // The cancelled exchange had been sent and is timed; the refused one was not, so the count is 1
  // and not 2.
  EXPECT_EQ(hub.Value("driver_exchange_duration_seconds_count{kind=\"run\"}"), 1);
  EXPECT_EQ(hub.Value("driver_exchange_waits"), 0);
  EXPECT_EQ(hub.Value(Series("run", "ok")), 0);
  EXPECT_EQ(hub.Value(Series("run", "timeout")), 0);
}

TEST(HubMetrics, ExchangeSentToAStreamThatLeftDuringTheWaitIsClosed) {
  MetricsHub hub(5s);
  auto sim = hub.NewDriver(Ident("s1"));
  sim->Open(Kind::kRun);
  ASSERT_TRUE(hub.WaitValue(Opens("run"), 1));
  Behaviour silent;
  silent.mode = Mode::kSilent;
  sim->SetBehaviour(Kind::kRun, silent);
  auto waiting = std::async(std::launch::async,
                            [&] { return hub.driver->GrpcRun(kBg, "s1", "t", "i", "sn", "{}"); });
  ASSERT_TRUE(sim->WaitReceived(Kind::kRun, 1, kWait));
  // Closing after the request has arrived puts the end inside the wait. Closed earlier, the
  // exchange would find no session and count as not_connected.
  sim->CloseStream(Kind::kRun);
  EXPECT_FALSE(waiting.get().ok());
  // The waiter is woken by the stream's end and does not sit out the 5s timeout.
  EXPECT_EQ(hub.Value(Series("run", "closed")), 1);
  EXPECT_EQ(hub.Value(Series("run", "timeout")), 0);
}

}  // namespace
}  // namespace internal::grpc::testing
