// The stream endpoints and unary calls over real loopback gRPC, with
// simulated drivers.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "internal/grpc/hub_fixture.h"
#include "service/json/json.h"
#include "service/logger/logger.h"

namespace internal::grpc::testing {
namespace {

using namespace std::chrono_literals;
using tools::driversim::Behaviour;
using tools::driversim::Kind;
using tools::driversim::Mode;

// Also the default limit of Eventually. Only a failing condition uses it up.
constexpr auto kWait = 5s;

// An array nested `depth` deep: a few hundred kilobytes for 100,000 levels,
// far below the message size limit.
std::string DeepArray(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Runs `cond` on the calling thread again and again, so it must bear repetition. The check after
// the loop gives a condition that came true during the last sleep one more chance.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds wait = kWait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// True once the session of `key` holds an endpoint of every kind.
bool WaitAllStreams(Hub& hub, const std::string& key) {
  return Eventually([&] {
    auto s = hub.driver->RegistryForTesting().GetServiceById(key);
    // A session that doesn't exist yet means "not yet", so polling goes on.
    if (!s.ok()) return false;
    for (int k = 0; k < model::kStreamKinds; ++k) {
      if (!(*s)->Stream(static_cast<model::StreamKind>(k))) return false;
    }
    return true;
  });
}

TEST(StreamMetadataTest, EachFailureEndsTheCallWithItsStatus) {
  Hub hub;
  // Values are sent hex encoded; the bad cases below use raw text that is not valid hex.
  const std::string p = tools::driversim::HexEncode("p1");
  const std::string d = tools::driversim::HexEncode("modbus");
  const std::string n = tools::driversim::HexEncode("Modbus");
  const std::string s = tools::driversim::HexEncode("s1");
  using Entries = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Entries md;
    ::grpc::StatusCode code;
    std::string message;
  };
  // Two groups: a missing key ends the call with NOT_FOUND, a value that can't be decoded with
  // UNAVAILABLE and the decoder's text after the field name. The case with two bad values fixes
  // the order: the service id is reported before the driver id.
  const std::vector<Case> cases = {
      {"no project",
       {{"driverid", d}, {"drivername", n}, {"serviceid", s}},
       ::grpc::StatusCode::NOT_FOUND,
       "项目id为空"},
      {"no driver",
       {{"projectid", p}, {"drivername", n}, {"serviceid", s}},
       ::grpc::StatusCode::NOT_FOUND,
       "驱动id为空"},
      {"no service",
       {{"projectid", p}, {"driverid", d}, {"drivername", n}},
       ::grpc::StatusCode::NOT_FOUND,
       "服务id为空"},
      {"no driver name",
       {{"projectid", p}, {"driverid", d}, {"serviceid", s}},
       ::grpc::StatusCode::NOT_FOUND,
       "驱动name为空"},
      {"bad project",
       {{"projectid", "7g"}, {"driverid", d}, {"drivername", n}, {"serviceid", s}},
       ::grpc::StatusCode::UNAVAILABLE,
       "项目id,encoding/hex: invalid byte: U+0067 'g'"},
      {"bad service and driver: service first",
       {{"projectid", p}, {"driverid", "zz"}, {"drivername", n}, {"serviceid", "abc"}},
       ::grpc::StatusCode::UNAVAILABLE,
       "服务id,encoding/hex: odd length hex string"},
      {"bad driver",
       {{"projectid", p}, {"driverid", "123"}, {"drivername", n}, {"serviceid", s}},
       ::grpc::StatusCode::UNAVAILABLE,
       "驱动id,encoding/hex: odd length hex string"},
      {"bad driver name",
       {{"projectid", p}, {"driverid", d}, {"drivername", "x"}, {"serviceid", s}},
       ::grpc::StatusCode::UNAVAILABLE,
       "驱动name,encoding/hex: invalid byte: U+0078 'x'"},
  };
  for (const auto& c : cases) {
    // Eight cases on three kinds make 24 calls against one hub. The start stream is among them
    // though no instance was put, so its metadata must be checked before the instance is read;
    // otherwise the message would be that of the missing record.
    for (Kind kind : {Kind::kRun, Kind::kStart, Kind::kDebug}) {
      SCOPED_TRACE(std::string(c.name) + " on " + tools::driversim::KindName(kind));
      auto id = Ident("s1");
      // The raw entries take the place of the encoded identity, which is how a key can be left out
      // altogether.
      id.raw_metadata = c.md;
      auto sim = hub.NewDriver(id);
      sim->Open(kind);
      auto st = sim->WaitEnded(kind, kWait);
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ(st->error_code(), c.code);
      EXPECT_EQ(st->error_message(), c.message);
      // Zero after each call: a refused stream must leave no session, not even one without
      // endpoints.
      EXPECT_EQ(hub.driver->Sessions(), 0u);
    }
  }
}

TEST(StreamMetadataTest, UpperCaseHexAndEmptyValuesAreAccepted) {
  Hub hub;
  // The project is present but empty. Only an absent key is refused, as the cases above show.
  auto id = Ident("s1", "");
  id.upper_hex = true;
  // Encoded as the hex of its UTF-8 bytes, so a name outside ASCII must come back unchanged.
  id.driver_name = "中文名";
  auto sim = hub.NewDriver(id);
  sim->Open(Kind::kRun);
  ASSERT_TRUE(sim->WaitServing(kWait));
  auto session = hub.driver->RegistryForTesting().GetServiceById("s1");
  ASSERT_TRUE(session.ok());
  EXPECT_EQ((*session)->Meta.ProjectId, "");
  EXPECT_EQ((*session)->Meta.DriverId, "modbus");
  EXPECT_EQ((*session)->Meta.DriverName, "中文名");
}

TEST(StreamSessionTest, SixStreamsMakeOneSessionAndHeartbeatServes) {
  Hub hub;
  // Needed before the start stream opens, as the hub refuses that stream when the instance has no
  // record.
  hub.instances->Put("p1", {"s1", "", false}, "g1");
  auto sim = hub.NewDriver(Ident("s1"));
  sim->OpenAll();
  // The streams are registered independently, so the session count means something only once all
  // six are in.
  ASSERT_TRUE(WaitAllStreams(hub, "s1"));
  EXPECT_EQ(hub.driver->Sessions(), 1u);
  driver::HealthCheckResponse resp;
  ASSERT_TRUE(sim->HealthCheck(&resp).ok());
  EXPECT_EQ(resp.status(), driver::HealthCheckResponse::SERVING);
  EXPECT_EQ(resp.errors_size(), 0);
}

TEST(StreamSessionTest, AnyStreamEndingRemovesTheWholeSession) {
  struct Case {
    Kind kind;
    bool cancel;  // cancel instead of half-close
  };
  std::vector<Case> cases;
  // One half-close case for each kind, then a single cancelled run stream.
  for (int k = 0; k < tools::driversim::kKinds; ++k) {
    cases.push_back({static_cast<Kind>(k), false});
  }
  cases.push_back({Kind::kRun, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(tools::driversim::KindName(c.kind)) + (c.cancel ? " cancelled" : ""));
    // A new hub for each case, so no session or reload of the case before can be counted.
    Hub hub;
    hub.instances->Put("p1", {"s1", "", false}, "g1");
    auto sim = hub.NewDriver(Ident("s1"));
    sim->OpenAll();
    ASSERT_TRUE(Eventually([&] {
      auto s = hub.driver->RegistryForTesting().GetServiceById("s1");
      return s.ok() && (*s)->Stream(model::StreamKind::kStart) &&
             (*s)->Stream(model::StreamKind::kDebug);
    }));
    if (c.cancel) {
      sim->CancelStream(c.kind);
    } else {
      sim->CloseStream(c.kind);
    }
    auto ended = sim->WaitEnded(c.kind, kWait);
    ASSERT_TRUE(ended.has_value());
    // A half-close is answered with OK. After a cancel only the fact that the call ended is
    // checked.
    if (!c.cancel) {
      EXPECT_TRUE(ended->ok()) << ended->error_message();
    }
    // Polled, because the client can see its stream end before the hub has dropped the session.
    ASSERT_TRUE(Eventually([&] { return hub.driver->Sessions() == 0; }));
    driver::HealthCheckResponse resp;
    ASSERT_TRUE(sim->HealthCheck(&resp).ok());
    EXPECT_EQ(resp.status(), driver::HealthCheckResponse::SERVICE_UNKNOWN);
    ASSERT_EQ(resp.errors_size(), 1);
    EXPECT_EQ(resp.errors(0).code(), driver::Error::Health);
    EXPECT_EQ(resp.errors(0).message(), "未找到运行的驱动服务");
    // The run exchange fails even when another kind was closed: the exchange looks up the session,
    // and that went as a whole.
    auto run = hub.driver->GrpcRun(service::Context::Background(), "s1", "t", "d", "sn", "{}");
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().Code, 130010012);
  }
}

TEST(StreamSessionTest, StreamOpenedAgainAfterRemovalMakesANewSession) {
  Hub hub;
  auto sim = hub.NewDriver(Ident("s1"));
  sim->Open(Kind::kRun);
  sim->Open(Kind::kDebug);
  // Both registered: a run stream arriving after the close would make a
  // session of its own.
  ASSERT_TRUE(Eventually([&] {
    auto s = hub.driver->RegistryForTesting().GetServiceById("s1");
    return s.ok() && (*s)->Stream(model::StreamKind::kRun) &&
           (*s)->Stream(model::StreamKind::kDebug);
  }));
  // This shared_ptr keeps the first session alive after its removal. The address comparison below
  // relies on that, since freed memory could be reused for the second session at the same address.
  auto first = *hub.driver->RegistryForTesting().GetServiceById("s1");
  sim->CloseStream(Kind::kDebug);
  // The next stream may open only after the removal, or it would join the session that is about to
  // go.
  ASSERT_TRUE(Eventually([&] { return hub.driver->Sessions() == 0; }));
  sim->Open(Kind::kWriteTag);
  ASSERT_TRUE(sim->WaitServing(kWait));
  auto second = *hub.driver->RegistryForTesting().GetServiceById("s1");
  EXPECT_NE(first.get(), second.get());
  // The new session starts with only the stream just opened. The run endpoint of the removed
  // session isn't carried over.
  EXPECT_FALSE(second->Stream(model::StreamKind::kRun));
  EXPECT_TRUE(second->Stream(model::StreamKind::kWriteTag));
}

// A driver that restarts opens its new streams before the hub notices the
// old connection's end; the late end of an old stream must not remove the
// session that now holds the new streams.
TEST(StreamSessionTest, LateEndOfAReplacedStreamKeepsTheNewSession) {
  Hub hub;
  hub.instances->Put("p1", {"s1", "", false}, "g1");
  // Endpoint addresses in order of kind, or an empty list while there is no session. They are only
  // compared, never dereferenced.
  auto endpoints = [&] {
    std::vector<const model::StreamEndpoint*> out;
    auto s = hub.driver->RegistryForTesting().GetServiceById("s1");
    for (int k = 0; s.ok() && k < model::kStreamKinds; ++k) {
      out.push_back((*s)->Stream(static_cast<model::StreamKind>(k)).get());
    }
    return out;
  };
  auto old = hub.NewDriver(Ident("s1"));
  old->OpenAll();
  ASSERT_TRUE(Eventually([&] {
    auto e = endpoints();
    // The size comes first, because an empty list has no null entries either and would pass the
    // count alone.
    return e.size() == model::kStreamKinds && std::count(e.begin(), e.end(), nullptr) == 0;
  }));
  const auto old_endpoints = endpoints();
  // The first driver's reload has to be in before the second driver opens, so that the later wait
  // for 2 can only be met by the second one's start stream.
  ASSERT_TRUE(hub.reloader->WaitCalls(1, kWait));

  auto fresh = hub.NewDriver(Ident("s1"));
  // A distinct answer shows which of the two processes a run exchange reaches.
  fresh->SetBehaviour(Kind::kRun, Behaviour{Mode::kFixed, R"("fresh")"});
  fresh->OpenAll();
  ASSERT_TRUE(Eventually([&] {
    auto e = endpoints();
    if (e.size() != model::kStreamKinds) return false;
    for (int k = 0; k < model::kStreamKinds; ++k) {
      // Every kind must hold a new endpoint. Were one old endpoint still current, closing it below
      // would rightly remove the session.
      if (!e[k] || e[k] == old_endpoints[k]) return false;
    }
    return true;
  }));
  ASSERT_TRUE(hub.reloader->WaitCalls(2, kWait));

  // The old streams end one by one, each awaited, so all six late ends have happened before the
  // session is checked.
  for (int k = 0; k < tools::driversim::kKinds; ++k) {
    old->CloseStream(static_cast<Kind>(k));
    ASSERT_TRUE(old->WaitEnded(static_cast<Kind>(k), kWait).has_value());
  }
  EXPECT_EQ(hub.driver->Sessions(), 1u);
  driver::HealthCheckResponse resp;
  ASSERT_TRUE(fresh->HealthCheck(&resp).ok());
  EXPECT_EQ(resp.status(), driver::HealthCheckResponse::SERVING);
  auto run = hub.driver->GrpcRun(service::Context::Background(), "s1", "t", "d", "sn", "{}");
  ASSERT_TRUE(run.ok()) << run.error().Error();
  // The exchange went to the new process although the old one's run stream ended last.
  EXPECT_EQ(*run, "fresh");
  // The old start stream's end changed no membership: no reload.
  EXPECT_EQ(hub.reloader->Calls().size(), 2u);

  // Closing a current stream still removes the whole session.
  fresh->CloseStream(Kind::kDebug);
  ASSERT_TRUE(Eventually([&] { return hub.driver->Sessions() == 0; }));
  resp.Clear();
  ASSERT_TRUE(fresh->HealthCheck(&resp).ok());
  EXPECT_EQ(resp.status(), driver::HealthCheckResponse::SERVICE_UNKNOWN);
}

TEST(StreamSessionTest, EndStreamsEndsEveryStreamUnavailableAndRefusesNewOnes) {
  Hub hub;
  hub.instances->Put("p1", {"s1", "", false}, "g1");
  auto sim = hub.NewDriver(Ident("s1"));
  sim->OpenAll();
  ASSERT_TRUE(WaitAllStreams(hub, "s1"));
  // The reload of the start stream's open must be recorded first, or it could arrive later and be
  // mistaken for one caused by the end.
  ASSERT_TRUE(hub.reloader->WaitCalls(1, kWait));

  // Ends the calls from the server side. The driver closes nothing here, so the statuses below
  // come from the hub.
  hub.provider->EndStreams();
  for (int k = 0; k < tools::driversim::kKinds; ++k) {
    auto st = sim->WaitEnded(static_cast<Kind>(k), kWait);
    ASSERT_TRUE(st.has_value()) << k;
    EXPECT_EQ(st->error_code(), ::grpc::StatusCode::UNAVAILABLE) << k;
    EXPECT_EQ(st->error_message(), "the service is stopping");
  }
  ASSERT_TRUE(Eventually([&] { return hub.driver->Sessions() == 0; }));
  // Every driver is leaving: the start stream's end reloads nothing.
  EXPECT_EQ(hub.reloader->Calls().size(), 1u);

  // A different service id, so the refusal can't come from a clash with the streams that were just
  // ended.
  auto late = hub.NewDriver(Ident("s2"));
  late->Open(Kind::kRun);
  auto st = late->WaitEnded(Kind::kRun, kWait);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->error_code(), ::grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(hub.driver->Sessions(), 0u);
}

TEST(StartStreamTest, EndedWhileItsInstanceReadIsQueuedLeavesNothingBehind) {
  Hub hub;
  hub.instances->Put("p1", {"s1", "", false}, "g1");
  // Every worker busy: the start stream's instance read waits in the queue.
  std::promise<void> release;
  // A shared_future, because eight tasks wait on the same release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> busy = 0;
  // Eight is the size of the pool Hub creates. With one task fewer a worker would be free and the
  // read would run at once.
  for (int i = 0; i < 8; ++i) {
    // Each task holds its own copy of the future, but busy by reference, so all tasks must be
    // finished before the test returns.
    ASSERT_TRUE(hub.workers->Submit([&busy, released] {
      ++busy;
      released.wait();
    }));
  }
  ASSERT_TRUE(Eventually([&] { return busy == 8; }));
  auto sim = hub.NewDriver(Ident("s1"));
  sim->Open(Kind::kStart);
  // Exactly one queued item, with all workers held, is the start stream's read.
  ASSERT_TRUE(Eventually([&] { return hub.workers->Queued() == 1; }));

  // The stop ends the call while the read is queued; the read then runs on
  // a call that must still be there, and registers nothing.
  hub.provider->EndStreams();
  // Releasing before EndStreams would let the read finish on a live call and register the stream,
  // which is another case.
  release.set_value();
  auto st = sim->WaitEnded(Kind::kStart, kWait);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->error_code(), ::grpc::StatusCode::UNAVAILABLE);
  // Both are needed: a task taken from the queue is no longer queued but may still be running.
  ASSERT_TRUE(Eventually([&] { return hub.workers->Queued() == 0 && hub.workers->Busy() == 0; }));
  EXPECT_EQ(hub.driver->Sessions(), 0u);
  // A reload follows a start stream that was registered; this one never was.
  EXPECT_TRUE(hub.reloader->Calls().empty());
}

TEST(StartStreamTest, MissingInstanceRecordRefusesTheStream) {
  Hub hub;
  auto sim = hub.NewDriver(Ident("absent"));
  sim->Open(Kind::kStart);
  auto st = sim->WaitEnded(Kind::kStart, kWait);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->error_code(), ::grpc::StatusCode::UNKNOWN);
  // A fixed prefix, a comma and the message FakeInstances returned for the missing record.
  EXPECT_EQ(st->error_message(), "查询实例错误,记录不存在");
  EXPECT_EQ(hub.driver->Sessions(), 0u);
  // The refusal comes before registration, so neither the open nor the end asks for a reload.
  EXPECT_TRUE(hub.reloader->Calls().empty());
}

TEST(StartStreamTest, ReloadsTheGroupAtOpenAndAfterClose) {
  Hub hub;
  hub.instances->Put("p1", {"s1", "", false}, "g7");
  auto sim = hub.NewDriver(Ident("s1"));
  sim->Open(Kind::kStart);
  // The reload of the open is awaited before the close, so the second call can only belong to the
  // end of the stream.
  ASSERT_TRUE(hub.reloader->WaitCalls(1, kWait));
  ASSERT_TRUE(sim->WaitServing(kWait));
  sim->CloseStream(Kind::kStart);
  ASSERT_TRUE(hub.reloader->WaitCalls(2, kWait));
  // Both calls carry the same group, so the one after the close still knows it although the
  // session is gone by then.
  for (const auto& call : hub.reloader->Calls()) {
    EXPECT_EQ(call.origin, "grpc");
    EXPECT_EQ(call.project, "p1");
    EXPECT_EQ(call.group, "g7");
  }
  // The flag is sticky, so false means that neither of the two reloads carried a deadline.
  EXPECT_FALSE(hub.reloader->HadDeadline());
}

TEST(StartStreamTest, ConnectionCleanupAndFailedReloadsAreLogged) {
  // Set up before the hub, so that output from its first stream on is captured.
  service::logger::CapturedOutput out;
  const int level = service::logger::GetLevel();
  service::logger::SetLevel(5);
  Hub hub;
  // Set before the stream opens, so both reloads fail. The stream still comes to serve, which
  // shows that a failed reload is logged and does not refuse the driver.
  hub.reloader->fail_with_ = "推送失败";
  hub.instances->Put("p1", {"s1", "", false}, "g7");
  auto sim = hub.NewDriver(Ident("s1"));
  sim->Open(Kind::kStart);
  ASSERT_TRUE(sim->WaitServing(kWait));
  sim->CloseStream(Kind::kStart);
  ASSERT_TRUE(hub.reloader->WaitCalls(2, kWait));
  // WaitCalls wakes while Reload is still running, and the failure is logged only after it
  // returns, so the text has to be polled. The two messages differ: one belongs to the open, the
  // other to the clean-up after the close.
  ASSERT_TRUE(Eventually([&] {
    const auto text = out.Text();
    return text.find("start steam conn s1,reload数据错误,推送失败") != std::string::npos &&
           text.find("清空start s1 缓存流后,重载配置错误, 推送失败") != std::string::npos;
  })) << out.Text();
  const auto text = out.Text();
  EXPECT_NE(text.find("start stream连接信息: {ProjectId:p1 DriverId:modbus DriverName:Modbus TCP "
                      "ServiceId:s1}"),
            std::string::npos)
      << text;
  // The clean-up is logged whether or not the reload after it fails.
  EXPECT_NE(text.find("清空start s1 缓存流"), std::string::npos);
  EXPECT_NE(text.find("收到服务 s1 健康检查心跳"), std::string::npos);
  service::logger::SetLevel(level);
}

TEST(HealthCheckTest, HandsOutQueuedErrorsOnce) {
  Hub hub;
  auto sim = hub.NewDriver(Ident("s1"));
  sim->Open(Kind::kRun);
  // The session must exist before errors are queued for it.
  ASSERT_TRUE(sim->WaitServing(kWait));
  hub.driver->QueueError("s1", {model::ErrorCode::kStart, "推送失败 1"});
  hub.driver->QueueError("s1", {model::ErrorCode::kStart, "推送失败 2"});
  driver::HealthCheckResponse resp;
  ASSERT_TRUE(sim->HealthCheck(&resp).ok());
  EXPECT_EQ(resp.status(), driver::HealthCheckResponse::SERVING);
  // Both errors come in one answer, in the order they were queued.
  ASSERT_EQ(resp.errors_size(), 2);
  EXPECT_EQ(resp.errors(0).code(), driver::Error::Start);
  EXPECT_EQ(resp.errors(0).message(), "推送失败 1");
  EXPECT_EQ(resp.errors(1).message(), "推送失败 2");
  resp.Clear();
  ASSERT_TRUE(sim->HealthCheck(&resp).ok());
  // The first answer emptied the queue. The session stays, so this is an empty list from a driver
  // that is still connected.
  EXPECT_EQ(resp.errors_size(), 0);
}

// Holds every event until released.
class HeldEvents : public bll::EventSink {
 public:
  service::Status HandleEvent(const service::Context&, const std::string&,
                              const nlohmann::json&) override {
    // Raised before blocking, so a test that reads held == 1 knows a call is inside the handler
    // and still holds its request memory.
    ++held;
    released.wait();
    return service::Ok();
  }
  std::atomic<int> held = 0;
  std::promise<void> release;
  // Several handlers can wait on it together, and once release is set later events pass straight
  // through.
  std::shared_future<void> released = release.get_future().share();
};

TEST(ReportCallsTest, RequestMemoryOfUnaryCallsIsBounded) {
  auto events = std::make_shared<HeldEvents>();
  // 1 << 20 is 1,048,576 bytes for the requests of all unary calls together.
  Hub hub({.events = events, .unary_memory_bytes = 1 << 20});
  auto sim = hub.NewDriver(Ident("s1"));
  // The blob has 600 << 10 = 614,400 characters. One such request fits, two need over 1,228,800
  // bytes and do not, and a small one fits beside the first.
  const std::string big = R"({"blob": ")" + std::string(600 << 10, 'x') + R"("})";
  driver::Response first_resp;
  // On a thread of its own, because the call returns only after the handler is released. Its 10s
  // limit leaves room for the steps in between.
  std::thread first([&] { EXPECT_TRUE(sim->Event(big, &first_resp, 10s).ok()); });
  ASSERT_TRUE(Eventually([&] { return events->held == 1; }));

  // A second large call does not fit beside the first: refused before it is
  // decoded. A small one still fits.
  driver::Response resp;
  auto st = sim->Event(big, &resp);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
  // Unchanged, so the refused call never got as far as the handler.
  EXPECT_EQ(events->held, 1);
  std::thread small([&] { EXPECT_TRUE(sim->Event(R"({"id": "e1"})", &resp, 10s).ok()); });
  ASSERT_TRUE(Eventually([&] { return events->held == 2; }));

  // Lets both held events go; the threads are then joined before the last call reuses resp.
  events->release.set_value();
  first.join();
  small.join();
  // Released when the calls ended (just after their answers): the large one
  // fits again.
  ASSERT_TRUE(Eventually([&] { return sim->Event(big, &resp).ok(); }));
  EXPECT_TRUE(resp.status());
}

TEST(ReportCallsTest, DocumentsReachTheirHandlers) {
  Hub hub;
  auto sim = hub.NewDriver(Ident("s1"));
  driver::Response resp;
  ASSERT_TRUE(sim->Event(R"({"table":"t","id":"r","eventId":"e","data":1})", &resp).ok());
  EXPECT_TRUE(resp.status());
  EXPECT_EQ(resp.code(), 200);
  // An event has nothing to hand back, so the result is empty, whereas the table update below
  // returns its record.
  EXPECT_EQ(resp.result(), "");
  resp.Clear();
  ASSERT_TRUE(sim->CommandLog(R"({"serialNo":"sn","status":"ok"})", &resp).ok());
  EXPECT_EQ(resp.code(), 200);
  resp.Clear();
  ASSERT_TRUE(sim->UpdateTableData(R"({"table":"t","id":"r1","data":{"name":"x"}})", &resp).ok());
  EXPECT_EQ(resp.code(), 200);
  // Compared as parsed JSON, so that key order in the text doesn't matter. The record is the data
  // sent plus the id, as RecordingSinks builds it.
  EXPECT_EQ(nlohmann::json::parse(resp.result()), (nlohmann::json{{"id", "r1"}, {"name", "x"}}));
  // Taken only after the last call: the handlers need the same mutex, so a call made while it is
  // held would block.
  std::lock_guard lock(hub.sinks->mu_);
  ASSERT_EQ(hub.sinks->events.size(), 1u);
  EXPECT_EQ(hub.sinks->events[0].first, "p1");
  EXPECT_EQ(hub.sinks->events[0].second["eventId"], "e");
  ASSERT_EQ(hub.sinks->logs.size(), 1u);
  EXPECT_EQ(hub.sinks->logs[0].second["serialNo"], "sn");
  ASSERT_EQ(hub.sinks->updates.size(), 1u);
  EXPECT_EQ(hub.sinks->updates[0]["table"], "t");
}

TEST(ReportCallsTest, UndecodableDocumentsFailAndReachNoHandler) {
  Hub hub;
  auto sim = hub.NewDriver(Ident("s1"));
  using Call = ::grpc::Status (tools::driversim::SimDriver::*)(
      const std::string&, driver::Response*, std::chrono::milliseconds);
  // Covers text that isn't JSON, JSON that is no object, and objects with a field of the wrong
  // type. The last two are well-formed and still must not reach a handler.
  const std::vector<std::pair<Call, std::string>> cases = {
      {&tools::driversim::SimDriver::Event, "not json"},
      {&tools::driversim::SimDriver::Event, "[1]"},
      {&tools::driversim::SimDriver::CommandLog, "{"},
      {&tools::driversim::SimDriver::UpdateTableData, R"({"table":5})"},
      {&tools::driversim::SimDriver::UpdateTableData, R"({"data":[1]})"},
  };
  for (const auto& [call, data] : cases) {
    SCOPED_TRACE(data);
    driver::Response resp;
    // Default arguments don't apply through a member pointer, so the timeout is passed explicitly.
    auto st = (sim.get()->*call)(data, &resp, 5s);
    // This hub has no middleware chain, so the failure shows as the status of the call itself.
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNKNOWN);
    EXPECT_FALSE(st.error_message().empty());
  }
  std::lock_guard lock(hub.sinks->mu_);
  EXPECT_TRUE(hub.sinks->events.empty());
  EXPECT_TRUE(hub.sinks->logs.empty());
  EXPECT_TRUE(hub.sinks->updates.empty());
}

TEST(ReportCallsTest, DeeplyNestedDocumentsAreRefusedAndTheHubKeepsServing) {
  Hub hub;
  auto sim = hub.NewDriver(Ident("s1"));
  using Call = ::grpc::Status (tools::driversim::SimDriver::*)(
      const std::string&, driver::Response*, std::chrono::milliseconds);
  // 100,000 opening and 100,000 closing brackets, 200,000 characters in all.
  const std::string deep = DeepArray(100000);
  // The nesting sits directly in a field and, in the second case, one object further down.
  const std::vector<std::pair<Call, std::string>> cases = {
      {&tools::driversim::SimDriver::UpdateTableData,
       R"({"table":"t","id":"r1","data":)" + deep + "}"},
      {&tools::driversim::SimDriver::UpdateTableData,
       R"({"table":"t","id":"r1","data":{"x":)" + deep + "}}"},
      {&tools::driversim::SimDriver::Event,
       R"({"table":"t","id":"r","eventId":"e","data":)" + deep + "}"},
      {&tools::driversim::SimDriver::CommandLog, R"({"serialNo":"sn","status":)" + deep + "}"},
  };
  for (const auto& [call, data] : cases) {
    // Only the first 40 characters go into the trace, or a failure would print the whole document.
    SCOPED_TRACE(data.substr(0, 40));
    driver::Response resp;
    auto st = (sim.get()->*call)(data, &resp, 5s);
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNKNOWN);
    // An array as "data" would be refused for its type too. The text shows that depth was the
    // reason.
    EXPECT_NE(st.error_message().find(service::kErrJSONTooDeep), std::string::npos)
        << st.error_message();
    // Asked after each document: a stack overflow while parsing or freeing it would have ended the
    // process, and with it this test.
    driver::HealthCheckResponse health;
    ASSERT_TRUE(sim->HealthCheck(&health).ok());
  }
  // Nesting within the bound still reaches the handler.
  driver::Response resp;
  ASSERT_TRUE(
      sim->UpdateTableData(R"({"table":"t","id":"r1","data":{"x":)" + DeepArray(500) + "}}", &resp)
          .ok());
  EXPECT_EQ(resp.code(), 200);
  std::lock_guard lock(hub.sinks->mu_);
  EXPECT_TRUE(hub.sinks->events.empty());
  EXPECT_TRUE(hub.sinks->logs.empty());
  // One update in total, from the document with 500 levels. None of the deep ones got through.
  ASSERT_EQ(hub.sinks->updates.size(), 1u);
  // The dump has the same brackets, so the value arrived at its full depth and wasn't cut.
  EXPECT_EQ(hub.sinks->updates[0]["data"]["x"].dump(), DeepArray(500));
}

TEST(ReportCallsTest, ErrorsGoThroughTheMiddlewareChain) {
  HubOptions opts;
  // With UnaryError in the chain a failed handler still ends with an OK status, and the error
  // moves into the response: status false, code 400 and the text in info. Without the chain the
  // same input gives UNKNOWN.
  opts.chain = {service::middleware::GrpcRecovery(), service::middleware::UnaryError(nullptr)};
  Hub hub(opts);
  auto sim = hub.NewDriver(Ident("s1"));
  driver::Response resp;
  ASSERT_TRUE(sim->Event("not json", &resp).ok());
  EXPECT_FALSE(resp.status());
  EXPECT_EQ(resp.code(), 400);
  EXPECT_FALSE(resp.info().empty());
  resp.Clear();
  // An empty object is a valid event, so the success path through the chain is covered too.
  ASSERT_TRUE(sim->Event("{}", &resp).ok());
  EXPECT_TRUE(resp.status());
  EXPECT_EQ(resp.code(), 200);
  resp.Clear();
  ASSERT_TRUE(
      sim->UpdateTableData(R"({"table":"t","id":"r1","data":)" + DeepArray(100000) + "}", &resp)
          .ok());
  EXPECT_FALSE(resp.status());
  EXPECT_EQ(resp.code(), 400);
  // The text about the depth survives the conversion by the middleware.
  EXPECT_NE(resp.info().find(service::kErrJSONTooDeep), std::string::npos) << resp.info();
}

// The two command calls of sibling services.
class CommandCallTest : public ::testing::Test {
 protected:
  ::grpc::Status Call(bool batch, const std::vector<std::pair<std::string, std::string>>& md,
                      const std::string& data, api::Response* resp) {
    // A stub of its own for each call, with no driver identity: what the server learns of the
    // caller is the metadata in `md`.
    auto stub = driver::DriverService::NewStub(tools::driversim::MakeChannel(hub_.Target()));
    ::grpc::ClientContext ctx;
    // The deadline is a point on the system clock, unlike the steady clock used by the polling
    // helper.
    ctx.set_deadline(std::chrono::system_clock::now() + kWait);
    for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
    // The two calls take different request types but share the response type, so one helper can
    // serve both.
    if (batch) {
      api::CreateRequest req;
      req.set_data(data);
      return stub->BatchCommand(&ctx, req, resp);
    }
    api::UpdateRequest req;
    // The command goes in the data. RecordingSinks gets the caller and the command, not this id.
    req.set_id("ignored");
    req.set_data(data);
    return stub->ChangeCommand(&ctx, req, resp);
  }
  // gtest builds a new fixture object for each test, so each starts with its own hub and empty
  // sinks.
  Hub hub_;
};

TEST_F(CommandCallTest, Failures) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> md;
    std::string data;
    std::string message_prefix;
  };
  // Each case lacks or spoils one thing and has the rest valid, so the message shows which check
  // refused it.
  const std::vector<Case> cases = {
      {"no token", {{"x-request-project", "p1"}}, "{}", "无Token认证信息"},
      {"bad token", {{"authorization", "bad"}, {"x-request-project", "p1"}}, "{}", "无效的Token"},
      {"no project", {{"authorization", "user:u1"}}, "{}", "无项目信息"},
      {"bad data",
       {{"authorization", "user:u1"}, {"x-request-project", "p1"}},
       "{",
       "unmarshal req data err,"},
      {"data nested too deep",
       {{"authorization", "user:u1"}, {"x-request-project", "p1"}},
       DeepArray(100000),
       "unmarshal req data err,"},
  };
  for (bool batch : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (batch ? " batch" : " change"));
      api::Response resp;
      auto st = Call(batch, c.md, c.data, &resp);
      EXPECT_FALSE(st.ok());
      // Only the beginning is fixed, since the two data cases go on with text from the parser.
      // rfind at position 0 tests for the prefix.
      EXPECT_EQ(st.error_message().rfind(c.message_prefix, 0), 0u) << st.error_message();
    }
  }
  // Ten calls, five cases for each of the two commands, and none reached the command runner.
  EXPECT_TRUE(hub_.sinks->records.empty());
}

TEST_F(CommandCallTest, AnswersWithTheOutcome) {
  const std::vector<std::pair<std::string, std::string>> md = {{"authorization", "user:u1"},
                                                               {"x-request-project", "p1"}};
  api::Response resp;
  ASSERT_TRUE(Call(true, md, R"({"tableId":"t"})", &resp).ok());
  EXPECT_TRUE(resp.status());
  EXPECT_EQ(resp.code(), 200);
  // The result is JSON, so the string batch-1 comes back with its quotes.
  EXPECT_EQ(resp.result(), "\"batch-1\"");
  resp.Clear();
  ASSERT_TRUE(Call(false, md, R"({"name":"open"})", &resp).ok());
  EXPECT_EQ(resp.result(), R"({"ok":true})");
  std::lock_guard lock(hub_.sinks->mu_);
  // One entry from each call. The loop expects the same caller for both, so the batch and the
  // change derive it alike.
  ASSERT_EQ(hub_.sinks->callers.size(), 2u);
  for (const auto& caller : hub_.sinks->callers) {
    EXPECT_EQ(caller.trigger_type, "service");
    EXPECT_EQ(caller.project_id, "p1");
    // The token "user:u1" went through ParseUserID of the sinks, which cut off the prefix.
    EXPECT_EQ(caller.user_id, "u1");
  }
  // Index 0 is the batch, as it was called first and had returned before the change was sent.
  EXPECT_EQ(hub_.sinks->records[0]["tableId"], "t");
}

}  // namespace
}  // namespace internal::grpc::testing
