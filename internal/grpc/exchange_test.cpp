// Request/reply exchanges of Driver with simulated drivers over loopback gRPC.

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "internal/grpc/hub_fixture.h"
#include "service/json/json.h"

namespace internal::grpc::testing {
namespace {

using namespace std::chrono_literals;
using tools::driversim::Behaviour;
using tools::driversim::Kind;
using tools::driversim::Mode;

// Upper bound for events a test expects. The polling waits return as soon as the event is seen, so
// a passing test rarely spends this long.
constexpr auto kWait = 5s;

// Fixture for one hub and, after Connect(), one simulated driver under the key "s1". Tests set the
// driver's Behaviour, call driver() and then read what the simulated side received, so both ends
// of an exchange are checked.
class ExchangeTest : public ::testing::Test {
 protected:
  explicit ExchangeTest(HubOptions opts = {}) : hub_(std::move(opts)) {}

  // A driver "s1" of project p1, type modbus, with the given streams open.
  tools::driversim::SimDriver& Connect(std::vector<Kind> kinds = {Kind::kSchema, Kind::kRun,
                                                                  Kind::kWriteTag, Kind::kBatchRun,
                                                                  Kind::kDebug}) {
    // Replaces any earlier driver, so a reference from a previous Connect() dangles afterwards.
    sim_ = hub_.NewDriver(Ident("s1"));
    for (Kind k : kinds) sim_->Open(k);
    // The streams must be visible in the hub's registry before a test sends, or a call could find
    // its stream missing. EXPECT rather than ASSERT, because a fatal gtest assertion needs a
    // function returning void; after a timeout the test therefore still runs on.
    EXPECT_TRUE(WaitStreams(kinds.size()));
    return *sim_;
  }
  // Polls the registry until "s1" has at least n open streams, and returns false after kWait. It
  // counts streams without looking at which kinds they are: Connect({kRun, kDebug}) waits for any
  // 2.
  bool WaitStreams(size_t n) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      // Fails until the session is registered, which counts as "not yet" and is retried, not
      // reported.
      auto s = hub_.driver->RegistryForTesting().GetServiceById("s1");
      if (s.ok()) {
        size_t open = 0;
        for (int k = 0; k < model::kStreamKinds; ++k) {
          if ((*s)->Stream(static_cast<model::StreamKind>(k))) ++open;
        }
        if (open >= n) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // The argument is the JSON text of the result alone, which the simulated driver puts in a
  // successful reply: Fixed("5") yields the number 5, and a string needs its own quotes, as in
  // R"("once")".
  static Behaviour Fixed(std::string result) {
    Behaviour b;
    b.mode = Mode::kFixed;
    b.result = std::move(result);
    return b;
  }
  // The argument stands for the entire reply, envelope included, so a case can leave out the code
  // or the error, or send text that isn't JSON.
  static Behaviour Raw(std::string raw) {
    Behaviour b;
    b.mode = Mode::kRaw;
    b.raw = std::move(raw);
    return b;
  }

  bll::Driver& driver() { return *hub_.driver; }

  // Declared before sim_, so it is destroyed after it: the simulated driver goes away while the
  // hub it is connected to still exists.
  Hub hub_;
  // Null until Connect() runs; tests that create their own drivers through hub_ leave it null.
  std::unique_ptr<tools::driversim::SimDriver> sim_;
};

// Carries no deadline and is never cancelled, so a wait under it ends with a reply, the loss of
// the driver, or the hub's default limit.
const service::Context kBg = service::Context::Background();

// Echo returns the request body as the result, which proves the body in both directions. Table,
// device and serial number don't come back that way, so they are read from the simulated driver's
// record of received requests.
TEST_F(ExchangeTest, RequestsCarryTheirFieldsAndResultsComeBack) {
  auto& sim = Connect();
  Behaviour echo;
  echo.mode = Mode::kEcho;
  sim.SetBehaviourAll(echo);

  auto run = driver().GrpcRun(kBg, "s1", "table1", "dev1", "serial-1", R"({"name":"open"})");
  ASSERT_TRUE(run.ok()) << run.error().Message;
  EXPECT_EQ(*run, (nlohmann::json{{"name", "open"}}));
  auto tag = driver().GrpcWriteTag(kBg, "s1", "table1", "dev2", "serial-2", R"({"tag":1})");
  ASSERT_TRUE(tag.ok());
  EXPECT_EQ((*tag)["tag"], 1.0);
  auto batch = driver().GrpcBatchRun(kBg, "s1", "table1", {"a", "b"}, "serial-3", "[]");
  ASSERT_TRUE(batch.ok());
  auto debug = driver().GrpcDebug(kBg, "s1", R"({"probe":true})");
  ASSERT_TRUE(debug.ok());
  EXPECT_EQ(*debug, (nlohmann::json{{"probe", true}}));

  auto runs = sim.ReceivedOn(Kind::kRun);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].table_id, "table1");
  EXPECT_EQ(runs[0].id, "dev1");
  EXPECT_EQ(runs[0].serial_no, "serial-1");
  // Canonical random (version 4, RFC 4122 variant) UUID text.
  EXPECT_TRUE(std::regex_match(
      runs[0].request,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << runs[0].request;
  auto tags = sim.ReceivedOn(Kind::kWriteTag);
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].id, "dev2");
  auto batches = sim.ReceivedOn(Kind::kBatchRun);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(batches[0].serial_no, "serial-3");
  EXPECT_EQ(sim.ReceivedOn(Kind::kDebug)[0].body, R"({"probe":true})");
  // Every exchange removed its entry.
  auto session = *driver().RegistryForTesting().GetServiceById("s1");
  for (int k = 0; k < model::kStreamKinds; ++k) {
    EXPECT_EQ(session->Table(static_cast<model::StreamKind>(k)).Size(), 0u);
  }
}

TEST_F(ExchangeTest, NumbersInResultsAreDoubles) {
  auto& sim = Connect();
  sim.SetBehaviour(Kind::kRun, Fixed(R"({"n":5})"));
  auto run = driver().GrpcRun(kBg, "s1", "t", "d", "sn", "{}");
  ASSERT_TRUE(run.ok());
  // The type needs its own check: nlohmann::json converts an integer 5 to 5.0 in get<double>(), so
  // the value comparison below would pass for either type.
  EXPECT_TRUE((*run)["n"].is_number_float());
  EXPECT_EQ((*run)["n"].get<double>(), 5.0);
}

// The first request is answered after 400 ms and the second without delay, so the replies arrive
// in the opposite order to the requests. Matching replies by arrival order would swap "first" and
// "second".
TEST_F(ExchangeTest, RepliesInReverseOrderReachTheirOwnWaiters) {
  auto& sim = Connect();
  Behaviour slow;
  slow.mode = Mode::kEcho;
  slow.delay = 400ms;
  sim.SetBehaviour(Kind::kRun, slow);
  auto first = std::async(std::launch::async, [&] {
    auto r = driver().GrpcRun(kBg, "s1", "t", "d", "sn", R"("first")");
    // The time is taken on the calling thread as the call returns. Taken after first.get() below,
    // it would always be later than second_done and prove nothing.
    return std::make_pair(std::move(r), std::chrono::steady_clock::now());
  });
  // The behaviour may change only once the first request has arrived; otherwise that request could
  // get the fast echo too and the order would not be reversed.
  ASSERT_TRUE(sim.WaitReceived(Kind::kRun, 1, kWait));
  Behaviour fast;
  fast.mode = Mode::kEcho;
  sim.SetBehaviour(Kind::kRun, fast);
  auto second = driver().GrpcRun(kBg, "s1", "t", "d", "sn", R"("second")");
  const auto second_done = std::chrono::steady_clock::now();
  auto [first_result, first_done] = first.get();
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(first_result.ok());
  EXPECT_EQ(*second, "second");
  EXPECT_EQ(*first_result, "first");
  EXPECT_LT(second_done, first_done);
}

TEST_F(ExchangeTest, SecondReplyIsDroppedAndTheStreamGoesOn) {
  auto& sim = Connect();
  Behaviour twice = Fixed(R"("once")");
  twice.mode = Mode::kTwice;
  sim.SetBehaviour(Kind::kRun, twice);
  // Several rounds, because the surplus reply of one round can arrive while the next is under way.
  // If it broke the stream, a following call would fail.
  for (int i = 0; i < 3; ++i) {
    auto run = driver().GrpcRun(kBg, "s1", "t", "d", "sn", "{}");
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(*run, "once");
  }
  auto session = *driver().RegistryForTesting().GetServiceById("s1");
  // A late second reply must not leave an entry behind in the table of waiting exchanges.
  EXPECT_EQ(session->Table(model::StreamKind::kRun).Size(), 0u);
}

// Two codes split the failures: 130010030 for a reply that was decoded but reports no success,
// 130010029 for one that can't be decoded. The cases share one stream, so a bad reply that ended
// it would upset the case after it.
TEST_F(ExchangeTest, CodedFailures) {
  auto& sim = Connect({Kind::kRun});
  struct Case {
    const char* name;
    Behaviour behaviour;
    int code;
    std::string message;  // "*": any non-empty text
  };
  Behaviour fail;
  fail.mode = Mode::kError;
  fail.code = 500;
  // Percent sequences would be altered if this text were ever used as a format string; it has to
  // arrive byte for byte.
  fail.error = "设备离线 100% %s %d";
  Behaviour no_error = Raw(R"({"code":404})");
  // Error text wins whenever there is some, even without a code ("断线"). Otherwise the message
  // depends on whether a code was present: 0 counts as present and is named in the text, while a
  // missing code gets its own wording. The last case nests 100000 arrays, which must end in an
  // ordinary error instead of exhausting the stack of a recursive parser.
  const std::vector<Case> cases = {
      {"driver error keeps percent signs", fail, 130010030, "设备离线 100% %s %d"},
      // A reply without error text gets a message that says what it carried.
      {"missing error text", no_error, 130010030, "驱动返回错误码 404, 未带错误信息"},
      {"empty error text", Raw(R"({"code":0,"error":""})"), 130010030,
       "驱动返回错误码 0, 未带错误信息"},
      {"missing code", Raw(R"({"result":1})"), 130010030, "驱动返回结果未带错误码和错误信息"},
      {"missing code with error text", Raw(R"({"error":"断线"})"), 130010030, "断线"},
      {"undecodable envelope", Raw("not json"), 130010029, "*"},
      {"envelope not an object", Raw("[200]"), 130010029, "*"},
      {"result nested too deep",
       Raw(R"({"code":200,"result":)" + std::string(100000, '[') + std::string(100000, ']') + "}"),
       130010029, std::string(service::kErrJSONTooDeep)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.SetBehaviour(Kind::kRun, c.behaviour);
    auto run = driver().GrpcRun(kBg, "s1", "t", "d", "sn", "{}");
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().Code, c.code);
    EXPECT_EQ(run.error().StatusCode, 400);
    if (c.message == "*") {
      EXPECT_FALSE(run.error().Message.empty());
    } else {
      EXPECT_EQ(run.error().Message, c.message);
    }
  }
}

// A known driver without the needed stream gives 130010026, an unknown key gives 130010012.
TEST_F(ExchangeTest, UnopenedStreamAndUnknownKey) {
  Connect({Kind::kRun});
  auto tag = driver().GrpcWriteTag(kBg, "s1", "t", "d", "sn", "{}");
  ASSERT_FALSE(tag.ok());
  EXPECT_EQ(tag.error().Code, 130010026);
  EXPECT_EQ(tag.error().Message, "服务为空");
  auto start = driver().GrpcStart(kBg, "s1", "{}");
  ASSERT_FALSE(start.ok());
  EXPECT_EQ(start.error().Code, 130010026);
  auto other = driver().GrpcRun(kBg, "nobody", "t", "d", "sn", "{}");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Code, 130010012);
  EXPECT_EQ(other.error().Message, "未找到运行的驱动服务");
  // None of the failed calls may stray onto the one stream that is open.
  EXPECT_TRUE(sim_->ReceivedOn(Kind::kRun).empty());
}

TEST_F(ExchangeTest, StartSucceedsWhateverItsResult) {
  hub_.instances->Put("p1", {"s1", "", false}, "g1");
  auto& sim = Connect({Kind::kStart});
  // Code 200 is enough for success: the result may be absent or an object, and neither form is
  // reported to the caller.
  for (auto raw : {R"({"code":200})", R"({"code":200,"result":{"x":[1]}})"}) {
    sim.SetBehaviour(Kind::kStart, Raw(raw));
    auto st = driver().GrpcStart(kBg, "s1", R"({"id":"s1","tables":[]})");
    EXPECT_TRUE(st.ok()) << raw;
  }
  auto got = sim.ReceivedOn(Kind::kStart);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, R"({"id":"s1","tables":[]})");
}

// Cancellation before the call, cancellation during the wait and an expired deadline all give the
// same code and message, so callers can't tell them apart by the error.
TEST_F(ExchangeTest, WaitsEndWithReplyTimeout) {
  auto& sim = Connect({Kind::kRun});
  Behaviour silent;
  silent.mode = Mode::kSilent;
  sim.SetBehaviour(Kind::kRun, silent);
  struct Case {
    const char* name;
    std::function<service::Context()> make;
    std::function<void(service::Context&)> during;  // 100 ms into the wait
  };
  const std::vector<Case> cases = {
      {"cancelled before sending",
       [] {
         auto c = service::Context::Background().WithCancel();
         c.Cancel();
         return c;
       },
       nullptr},
      {"cancelled while waiting", [] { return service::Context::Background().WithCancel(); },
       [](service::Context& c) { c.Cancel(); }},
      {"deadline", [] { return service::Context::Background().WithTimeout(200ms); }, nullptr},
  };
  // The simulated driver's record grows over the cases, so the third case waits for 3 received
  // requests, not 1.
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = c.make();
    std::thread t([&] {
      std::this_thread::sleep_for(100ms);
      if (c.during) c.during(ctx);
    });
    const auto start = std::chrono::steady_clock::now();
    auto run = driver().GrpcRun(ctx, "s1", "t", "d", "sn", "{}");
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the first ASSERT: a fatal assertion returns from the test, and destroying a
    // joinable std::thread terminates the process. The thread also holds references to ctx and c.
    t.join();
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().Code, 130010028);
    EXPECT_EQ(run.error().Message, "发送grpc请求响应超时");
    EXPECT_LT(took, 2s);
    // The request went out even when the context had already ended.
    EXPECT_TRUE(sim.WaitReceived(Kind::kRun, ++sent, kWait));
  }
}

TEST_F(ExchangeTest, WaitEndsPromptlyWhenTheDriverGoesAway) {
  struct Case {
    const char* name;
    Kind end;
    bool cancel;
  };
  // The last case closes a stream the request did not use. Losing one stream still ends the waits
  // on the driver's others.
  const std::vector<Case> cases = {{"run stream cancelled", Kind::kRun, true},
                                   {"run stream closed", Kind::kRun, false},
                                   {"another stream closed", Kind::kDebug, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& sim = Connect({Kind::kRun, Kind::kDebug});
    Behaviour silent;
    silent.mode = Mode::kSilent;
    sim.SetBehaviour(Kind::kRun, silent);
    auto pending = std::async(std::launch::async, [&] {
      return driver().GrpcRun(kBg, "s1", "t", "d", "sn", "{}");  // no deadline
    });
    // The stream may end only after the request has arrived; ended earlier, it would exercise the
    // sending path instead of a pending wait.
    ASSERT_TRUE(sim.WaitReceived(Kind::kRun, 1, kWait));
    const auto start = std::chrono::steady_clock::now();
    if (c.cancel) {
      sim.CancelStream(c.end);
    } else {
      sim.CloseStream(c.end);
    }
    ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    auto run = pending.get();
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().Code, 130010028);
    // Connect() builds the new driver before the assignment frees the old one, so without this
    // reset two drivers would hold the key "s1" at once in the next case.
    sim_.reset();
    ASSERT_TRUE(std::chrono::steady_clock::now() - start < kWait);
  }
}

// Sets the default reply limit to 300 ms, which lets tests with a silent driver and no deadline
// finish quickly.
class ShortLimitExchangeTest : public ExchangeTest {
 protected:
  ShortLimitExchangeTest() : ExchangeTest(HubOptions{300ms, {}}) {}
};

TEST_F(ShortLimitExchangeTest, ContextWithoutDeadlineEndsAtTheDefaultLimit) {
  auto& sim = Connect({Kind::kRun});
  Behaviour silent;
  silent.mode = Mode::kSilent;
  sim.SetBehaviour(Kind::kRun, silent);
  const auto start = std::chrono::steady_clock::now();
  auto run = driver().GrpcRun(kBg, "s1", "t", "d", "sn", "{}");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().Code, 130010028);
  // The lower bound shows that the limit ended the wait, not an early failure such as a lost
  // stream, which reports the same code.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

// Caps simultaneous waits at 2. The 0 ms reply limit does not mean an immediate timeout: the waits
// in the test below stay pending until they are cancelled.
class TwoWaitsExchangeTest : public ExchangeTest {
 protected:
  TwoWaitsExchangeTest() : ExchangeTest(HubOptions{0ms, {}, 2}) {}
};

TEST_F(TwoWaitsExchangeTest, ExchangesPastTheLimitAreRefusedAtOnceWithoutSending) {
  auto& sim = Connect({Kind::kRun, Kind::kSchema});
  Behaviour silent;
  silent.mode = Mode::kSilent;
  sim.SetBehaviourAll(silent);
  const auto ctx = kBg.WithCancel();
  std::vector<std::future<service::Result<nlohmann::json>>> waiting;
  for (int i = 0; i < 2; ++i) {
    // The context is captured by value, yet ctx.Cancel() further down ends both calls, since
    // copies share their cancellation state.
    waiting.push_back(std::async(std::launch::async, [this, ctx] {
      return driver().GrpcRun(ctx, "s1", "t", "d", "sn", "{}");
    }));
  }
  // Both slots must be taken before the third call, or that call could get one of them and wait.
  ASSERT_TRUE(sim.WaitReceived(Kind::kRun, 2, kWait));
  EXPECT_EQ(driver().Waits(), 2u);

  auto refused = driver().GrpcRun(kBg, "s1", "t", "d", "sn", "{}");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().StatusCode, 429);
  EXPECT_EQ(refused.error().Code, 429);
  EXPECT_EQ(refused.error().Message, "请求过于频繁");
  // The schema relay passes the refusal on instead of wrapping it as a failed exchange.
  auto schema = driver().Schema(kBg, "p1", "modbus");
  ASSERT_FALSE(schema.ok());
  EXPECT_EQ(schema.error().StatusCode, 429);
  EXPECT_EQ(sim.ReceivedOn(Kind::kRun).size(), 2u);
  EXPECT_TRUE(sim.ReceivedOn(Kind::kSchema).empty());

  ctx.Cancel();
  for (auto& w : waiting) EXPECT_EQ(w.get().error().Code, 130010028);
  // Read after both get() calls, when the cancelled exchanges have returned and given their slots
  // back. The echo call below shows that a freed slot can be used again.
  EXPECT_EQ(driver().Waits(), 0u);
  Behaviour echo;
  echo.mode = Mode::kEcho;
  sim.SetBehaviour(Kind::kRun, echo);
  auto again = driver().GrpcRun(kBg, "s1", "t", "d", "sn", "7");
  ASSERT_TRUE(again.ok()) << again.error().Error();
  EXPECT_EQ(*again, 7.0);
}

// Schema() reports these failures under 130010013 with status 400, whatever the cause, and only
// the message tells them apart. The short limit is what ends the "no answer" case.
TEST_F(ShortLimitExchangeTest, SchemaFailuresAreWrappedPlainTexts) {
  auto& sim = Connect({Kind::kSchema});
  Behaviour silent;
  silent.mode = Mode::kSilent;
  Behaviour fail;
  fail.mode = Mode::kError;
  fail.error = "不支持";
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::string message_prefix;
  };
  const std::vector<Case> cases = {
      {"object result", Fixed(R"({"a":1})"), "返回数据格式非字符串"},
      {"number result", Fixed("5"), "返回数据格式非字符串"},
      {"driver error", fail, "不支持"},
      {"driver error without text", Raw(R"({"code":500})"), "驱动返回错误码 500, 未带错误信息"},
      {"no code and no text", Raw(R"({"result":1})"), "驱动返回结果未带错误码和错误信息"},
      {"undecodable", Raw("<"), "序列化返回值错误, "},
      {"no answer", silent, "请求超时"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.SetBehaviour(Kind::kSchema, c.behaviour);
    auto schema = driver().Schema(kBg, "p1", "modbus");
    ASSERT_FALSE(schema.ok());
    EXPECT_EQ(schema.error().Code, 130010013);
    EXPECT_EQ(schema.error().StatusCode, 400);
    // rfind with position 0 is a starts-with test. A prefix is enough because the undecodable case
    // adds variable detail after "序列化返回值错误, ".
    EXPECT_EQ(schema.error().Message.rfind(c.message_prefix, 0), 0u) << schema.error().Message;
  }
  // A JSON string is the one result type accepted, and the caller gets its content without the
  // quotes. It also shows that the stream survived the failures above.
  sim.SetBehaviour(Kind::kSchema, Fixed(R"("function schema() {}")"));
  auto schema = driver().Schema(kBg, "p1", "modbus");
  ASSERT_TRUE(schema.ok());
  EXPECT_EQ(*schema, "function schema() {}");

  auto unknown = driver().Schema(kBg, "p1", "opc");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Code, 130010013);
  EXPECT_EQ(unknown.error().Message, "未找到运行的驱动服务");
}

// The same text as for an unopened stream in a direct call, but under the schema code 130010013
// instead of 130010026.
TEST_F(ShortLimitExchangeTest, SchemaOfUnopenedStream) {
  Connect({Kind::kRun});
  auto schema = driver().Schema(kBg, "p1", "modbus");
  ASSERT_FALSE(schema.ok());
  EXPECT_EQ(schema.error().Code, 130010013);
  EXPECT_EQ(schema.error().Message, "服务为空");
}

TEST_F(ExchangeTest, DebugPicksTheFirstEnabledInstanceOfTheGroup) {
  // The last field of an instance marks it disabled. In g1, "off" must be skipped and "s1" taken;
  // "later" is enabled but never connects, so choosing it would fail. g2 has nothing enabled, and
  // g3 has an enabled instance without a session.
  hub_.instances->Put("p1", {"off", "", true}, "g1");
  hub_.instances->Put("p1", {"s1", "", false}, "g1");
  hub_.instances->Put("p1", {"later", "", false}, "g1");
  hub_.instances->Put("p1", {"only-off", "", true}, "g2");
  hub_.instances->Put("p1", {"gone", "", false}, "g3");
  auto& sim = Connect({Kind::kDebug});
  sim.SetBehaviour(Kind::kDebug, Fixed(R"({"ok":1})"));

  auto ok = driver().Debug(kBg, "p1", "g1", R"({"x":1})");
  ASSERT_TRUE(ok.ok()) << ok.error().Message;
  EXPECT_EQ((*ok)["ok"], 1.0);
  EXPECT_EQ(sim.ReceivedOn(Kind::kDebug).at(0).body, R"({"x":1})");

  auto all_off = driver().Debug(kBg, "p1", "g2", "{}");
  ASSERT_FALSE(all_off.ok());
  EXPECT_EQ(all_off.error().Code, 130010012);
  EXPECT_EQ(all_off.error().Message, "未找到运行的驱动服务");

  auto no_session = driver().Debug(kBg, "p1", "g3", "{}");
  ASSERT_FALSE(no_session.ok());
  // Same message as for g2, but another code: here an instance was chosen and its driver isn't
  // connected.
  EXPECT_EQ(no_session.error().Code, 130010013);
  EXPECT_EQ(no_session.error().Message, "未找到运行的驱动服务");

  auto no_group = driver().Debug(kBg, "p1", "none", "{}");
  ASSERT_FALSE(no_group.ok());
  EXPECT_EQ(no_group.error().Code, 130030001);
}

// Drivers "a" and "b" share a type and both appear, so entries are not merged by type. Each
// entry's id is that type, "modbus", not the key of the session; "c" belongs to p2 and stays out.
TEST_F(ExchangeTest, FindDriversListsEverySessionOfTheProject) {
  auto a = hub_.NewDriver(Ident("a", "p1", "modbus"));
  auto b = hub_.NewDriver(Ident("b", "p1", "modbus"));
  auto c = hub_.NewDriver(Ident("c", "p2", "opc"));
  for (auto* d : {a.get(), b.get(), c.get()}) {
    d->Open(Kind::kRun);
    // Opening a stream doesn't mean the hub has registered the session yet, and a listing taken
    // too early would miss it.
    ASSERT_TRUE(d->WaitServing(kWait));
  }
  auto list = driver().FindDrivers("p1");
  ASSERT_EQ(list.size(), 2u);
  for (const auto& d : list) {
    EXPECT_EQ(d.id, "modbus");
    EXPECT_EQ(d.name, "Modbus TCP");
  }
  EXPECT_TRUE(driver().FindDrivers("p3").empty());
}

// The 20 ms delay makes the 64 exchanges overlap on a single stream. Each sends its own number, so
// a reply handed to the wrong caller shows up as a different value.
TEST_F(ExchangeTest, ManyConcurrentRequestsOnOneStream) {
  auto& sim = Connect({Kind::kRun});
  Behaviour echo;
  echo.mode = Mode::kEcho;
  echo.delay = 20ms;
  sim.SetBehaviour(Kind::kRun, echo);
  std::vector<std::future<service::Result<nlohmann::json>>> calls;
  for (int i = 0; i < 64; ++i) {
    calls.push_back(std::async(std::launch::async, [this, i] {
      return driver().GrpcRun(kBg, "s1", "t", "d", "sn", std::to_string(i));
    }));
  }
  for (int i = 0; i < 64; ++i) {
    auto r = calls[i].get();
    ASSERT_TRUE(r.ok()) << r.error().Message;
    EXPECT_EQ(*r, static_cast<double>(i));
  }
}

}  // namespace
}  // namespace internal::grpc::testing
