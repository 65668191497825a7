/*
 * Runs the client against simulated sibling services that register in etcd, and checks both what
 * callers get back and what the services received. The usual path is to start a simulator, adjust
 * cfg_, build a client, make a call and read the recorded calls. A client keeps its own copy of
 * the configuration, so cfg_ must be set before MakeClient. Recorded calls pile up until
 * ClearCalls, and a behaviour set for a method stays until it is replaced or cleared; several
 * tests depend on this order.
 */
#include "apiclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "apiclient/testing_fixture.h"
#include "service/context/trace.h"
#include "service/logger/logger.h"
#include "service/workpool/workpool.h"

namespace apiclient {
namespace {

using namespace std::chrono_literals;
using testing::ChainTexts;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PlatformTest;
using testing::WaitFor;

// The call most tests use as their probe: one required argument and a small JSON answer.
constexpr char kUserGet[] = "/core.UserService/Get";

// Adds nothing to the fixture; it gives the tests below their own suite name.
class ClientTest : public PlatformTest {};

// A call carrying a user's token: no token fetch is involved.
CallContext WithUserToken() {
  // The capitalised key is deliberate input: the client must still find it under its own
  // authorization key, as ForwardedTokenIsKept shows.
  return AppendToOutgoingContext(service::Context::Background(), {{"Authorization", "user-token"}});
}

// Covers which instances a metadata filter lets through. The cases show that a non-empty filter
// must equal the instance's metadata as a whole: an extra "zone" key on the instance is enough to
// exclude it. Metadata set for one service replaces the general filter instead of being merged
// with it.
TEST_F(ClientTest, MetadataFilterSelectsInstances) {
  struct Case {
    const char* name;
    StringMap api_metadata;
    StringMap service_metadata;  // App.API.Services.core.Metadata
    StringMap instance_metadata;
    bool used;
  };
  const Case cases[] = {
      {"match", {{"env", "a"}}, {}, {{"env", "a"}}, true},
      {"mismatch", {{"env", "a"}}, {}, {{"env", "b"}}, false},
      {"no instance metadata", {{"env", "a"}}, {}, {}, false},
      {"instance key absent from filter", {{"env", "a"}}, {}, {{"env", "a"}, {"zone", "z"}}, false},
      {"empty filter takes all", {}, {}, {}, true},
      {"service metadata replaces", {{"env", "a"}}, {{"env", "b"}}, {{"env", "b"}}, true},
      {"service metadata excludes", {{"env", "a"}}, {{"env", "b"}}, {{"env", "a"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh registry prefix for each case keeps instances registered by earlier cases out of
    // sight.
    ns_ = "/platform-test-" + service::registry::NewRandomUUID() + "/microservices";
    cfg_.Metadata = c.api_metadata;
    // Cleared because cfg_ outlives the case; otherwise the "core" entry of one case would filter
    // the next.
    cfg_.Services.clear();
    if (!c.service_metadata.empty()) cfg_.Services["core"].Metadata = c.service_metadata;
    // Only core is registered. The client must still be built, which shows that dialling a sibling
    // does not need a live instance.
    auto* sim = StartSim(c.instance_metadata, {"core"});
    ASSERT_NE(sim, nullptr);
    auto client = MakeClient();
    ASSERT_NE(client, nullptr);
    nlohmann::json user;
    auto r = client->GetUser(WithUserToken(), "p1", "u1", &user);
    EXPECT_EQ(r.ok(), c.used) << (r.ok() ? "" : r.error().Error());
    // Checks the simulator's side as well: an excluded instance must not see the call at all, not
    // merely have its answer dropped.
    EXPECT_EQ(sim->CallsTo(kUserGet).size(), c.used ? 1u : 0u);
    if (c.used) {
      EXPECT_EQ(user["name"], "alice");
    } else {
      EXPECT_THAT(r.error().Error(), HasSubstr("请求错误, rpc error: code = Unavailable"));
    }
    sim->Stop();
  }
}

// One client lives through the whole test while instances come and go, so each change has to reach
// it through its existing connection.
TEST_F(ClientTest, InstancesAppearAndDisappearWithoutRestart) {
  auto client = MakeClient();
  ASSERT_NE(client, nullptr);
  // Nothing registered yet: the call fails quickly instead of hanging.
  auto start = std::chrono::steady_clock::now();
  // A call with no instance has to fail well before the default timeout of 120 s; two seconds is a
  // generous limit.
  auto r = client->GetUser(WithUserToken(), "p1", "u1", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Error(), HasSubstr("请求错误, "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  auto* first = StartSim({}, {"core"});
  ASSERT_NE(first, nullptr);
  // Discovery is asynchronous, so the test polls until a call succeeds instead of expecting it
  // right after registration.
  ASSERT_TRUE(
      WaitFor([&] { return client->GetUser(WithUserToken(), "p1", "u1", nullptr).ok(); }, 5s));

  auto* second = StartSim({}, {"core"});
  ASSERT_NE(second, nullptr);
  // The same connection the client uses for its calls, so its address list shows what the next
  // call can pick from.
  auto conn = client->Conn("core");
  ASSERT_TRUE(conn.ok());
  // Both addresses must be known before calls are counted; otherwise the six calls could all go to
  // the first instance and the 3 to 3 split below would fail.
  ASSERT_TRUE(WaitFor([&] { return (*conn)->Addresses().size() == 2; }, 5s));
  // The polling above already made calls to the first instance. They are dropped so that the
  // counts start at zero.
  first->ClearCalls();
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(client->GetUser(WithUserToken(), "p1", "u1", nullptr).ok());
  }
  // Balanced over both instances.
  EXPECT_EQ(first->CallsTo(kUserGet).size(), 3u);
  EXPECT_EQ(second->CallsTo(kUserGet).size(), 3u);

  // The instance leaves the registry but its server is not stopped, so the zero calls below come
  // from discovery and not from failed connections.
  ASSERT_TRUE(first->Deregister().ok());
  ASSERT_TRUE(WaitFor([&] { return (*conn)->Addresses().size() == 1; }, 5s));
  first->ClearCalls();
  second->ClearCalls();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(client->GetUser(WithUserToken(), "p1", "u1", nullptr).ok());
  }
  EXPECT_EQ(first->CallsTo(kUserGet).size(), 0u);
  EXPECT_EQ(second->CallsTo(kUserGet).size(), 4u);
  EXPECT_EQ((*conn)->Addresses(), std::vector<std::string>{second->Address()});
}

// Checks that a token is reused while valid and that a burst of callers after expiry shares one
// new fetch.
TEST_F(ClientTest, ConcurrentCallsAfterExpiryFetchOneToken) {
  auto* sim = StartSim();
  ASSERT_NE(sim, nullptr);
  // Shifts the client's clock without waiting. It is atomic because the worker threads read it
  // through the `now` function, which captures it by reference.
  std::atomic<int64_t> offset{0};
  ClientOptions o;
  o.now = [&] { return static_cast<int64_t>(std::time(nullptr)) + offset.load(); };
  auto client = MakeClient(std::move(o));
  ASSERT_NE(client, nullptr);

  // An empty context carries no token, so this first call makes the client fetch one.
  ASSERT_TRUE(client->GetUser({}, "p1", "u1", nullptr).ok());
  ASSERT_EQ(sim->CallsTo("/core.AppService/GetToken").size(), 1u);
  const std::string first_token = sim->CallsTo(kUserGet).at(0).Header("authorization");
  EXPECT_THAT(first_token, HasSubstr("sim-token-"));

  // Still valid: no new fetch.
  ASSERT_TRUE(client->GetUser({}, "p1", "u1", nullptr).ok());
  EXPECT_EQ(sim->CallsTo("/core.AppService/GetToken").size(), 1u);

  // Past the first token's expiresAt; the next token outlives the test.
  offset = 3700;
  // A lifetime of 86400 s is far above the 3700 s shift. A token expiring before the shifted clock
  // would look expired at once, and each thread would fetch its own.
  sim->SetTokenLifetime(24 * 3600);
  // Starts the counts again, so the single fetch expected below is the one made after expiry.
  sim->ClearCalls();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (client->GetUser({}, "p1", "u1", nullptr).ok()) ++ok;
    });
  }
  // The joins come before the counters and recorded calls are read, and before the locals captured
  // by reference go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  // The first thread to take the token lock fetches while the others wait behind it and then find
  // a valid token.
  EXPECT_EQ(sim->CallsTo("/core.AppService/GetToken").size(), 1u);
  auto calls = sim->CallsTo(kUserGet);
  ASSERT_EQ(calls.size(), 8u);
  const std::string second_token = calls[0].Header("authorization");
  EXPECT_NE(second_token, first_token);
  // Equal headers show that no thread went out with the expired token or with one of its own.
  for (const auto& c : calls) EXPECT_EQ(c.Header("authorization"), second_token);
}

// Follows the token call itself: which service it goes to, with which project, and how its
// failures appear in the call that needed the token.
TEST_F(ClientTest, TokenKindsAndFailures) {
  auto* sim = StartSim();
  ASSERT_NE(sim, nullptr);
  struct Case {
    const char* type;
    const char* method;   // token call expected, or null
    const char* project;  // its x-request-project
    const char* error;    // expected error text part, or null
  };
  // The project case expects the configured application project and not the "p1" of the user call.
  // The tenant case expects no project header, which reads back as an empty string.
  const Case cases[] = {
      {"project", "/core.AppService/GetToken", "app-project", nullptr},
      {"tenant", "/spm.UserService/GetToken", "", nullptr},
      {"other", nullptr, nullptr, "请求错误, 未知ak、sk类型"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    cfg_.Type = c.type;
    // Needed for the counts of each case, and for the unknown type, where no call at all may be
    // recorded.
    sim->ClearCalls();
    // The key type is fixed when a client is built, and a new client also starts without a cached
    // token.
    auto client = MakeClient();
    ASSERT_NE(client, nullptr);
    auto r = client->GetUser({}, "p1", "u1", nullptr);
    if (c.error != nullptr) {
      ASSERT_FALSE(r.ok());
      // The prefix comes from Invoke, which wraps the token error, and the rest from FetchToken.
      EXPECT_EQ(r.error().Error(), c.error);
      EXPECT_TRUE(sim->Calls().empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Error();
    auto token_calls = sim->CallsTo(c.method);
    ASSERT_EQ(token_calls.size(), 1u);
    EXPECT_EQ(token_calls[0].request["ak"], "ak1");
    EXPECT_EQ(token_calls[0].request["sk"], "sk1");
    EXPECT_EQ(token_calls[0].Header("x-request-project"), c.project);
    // The token call must go out without a token of its own, since asking for one there would wait
    // on itself.
    EXPECT_TRUE(token_calls[0].Header("authorization").empty());
  }

  // A refused fetch fails the call and keeps nothing; the next call fetches again.
  cfg_.Type = "project";
  auto client = MakeClient();
  ASSERT_NE(client, nullptr);
  platformsim::Behaviour refuse;
  refuse.fail = true;
  refuse.info = "拒绝";
  refuse.detail = "bad key";
  // Only the token method is made to refuse; the user method would still answer, so the failure
  // can come from nowhere else.
  sim->SetBehaviour("/core.AppService/GetToken", refuse);
  auto r = client->GetUser({}, "p1", "u1", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Error(), HasSubstr("请求错误, 响应不成功, "));
  EXPECT_THAT(r.error().Error(), HasSubstr("bad key"));
  // The last table case cleared the records and made no calls, so an empty list here means the
  // refused token stopped the user call before it was sent.
  EXPECT_TRUE(sim->CallsTo(kUserGet).empty());

  platformsim::Behaviour garbled;
  // The envelope reports success but its result is not JSON, which reaches the parse error rather
  // than the refusal above.
  garbled.raw_result = "not json";
  sim->SetBehaviour("/core.AppService/GetToken", garbled);
  r = client->GetUser({}, "p1", "u1", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Error(), HasSubstr("请求错误, 解析 token 请求结果错误, "));

  sim->ClearBehaviours();
  // The same client recovers once the service does, which shows that neither failure was cached.
  ASSERT_TRUE(client->GetUser({}, "p1", "u1", nullptr).ok());
}

// Shows the two treatments of an empty project: envelope calls send "default", while Run sends it
// as given. A named project is the same in both.
TEST_F(ClientTest, ProjectMetadataDefaults) {
  auto* sim = StartSim();
  ASSERT_NE(sim, nullptr);
  auto client = MakeClient();
  ASSERT_NE(client, nullptr);
  struct Case {
    std::string project;
    std::string sent_by_get;
    std::string sent_by_run;
  };
  const Case cases[] = {{"", "default", ""}, {"p7", "p7", "p7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    sim->ClearCalls();
    ASSERT_TRUE(client->GetUser({}, c.project, "u1", nullptr).ok());
    // The context is empty here too, but the token fetched for the call before is still held, and
    // the checks count calls per method anyway.
    auto run = client->Run({}, c.project, "{}", "el", nlohmann::json{{"a", 1}});
    ASSERT_TRUE(run.ok()) << run.error().Error();
    EXPECT_THAT(run->job(), HasSubstr("job-"));
    auto gets = sim->CallsTo(kUserGet);
    auto runs = sim->CallsTo("/engine.EngineService/Run");
    ASSERT_EQ(gets.size(), 1u);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(gets[0].Header("x-request-project"), c.sent_by_get);
    EXPECT_EQ(runs[0].Header("x-request-project"), c.sent_by_run);
    // Run carries the project twice, and the field in the request must match what was passed as
    // well as the header.
    EXPECT_EQ(runs[0].request["projectId"], c.project);
    EXPECT_EQ(runs[0].request["variables"], (nlohmann::json{{"a", 1}}));
  }
}

// Calls made for a request, the flow engine's included, name the request's
// span as their parent; calls outside any request carry no trace.
TEST_F(ClientTest, CallsCarryTheRequestsTraceparent) {
  auto* sim = StartSim();
  ASSERT_NE(sim, nullptr);
  auto client = MakeClient();
  ASSERT_NE(client, nullptr);
  service::Context request;
  // Opens the request's span below the parent named in this header, as an incoming request would.
  service::trace::StartSpan(request.Values(),
                            "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  // The expected value is the request's own span, taken before any call, and not the incoming
  // header above.
  const std::string parent = service::trace::OutgoingTraceparent(request.Values());
  ASSERT_FALSE(parent.empty());
  struct Case {
    const char* name;
    CallContext ctx;
    std::string want;
  };
  // A detached context must keep the span although it no longer follows the request. The stale
  // value has the right shape, with 32 and 16 digits for its two ids, so it is replaced because it
  // is old and not because it is malformed.
  const Case cases[] = {
      {"request", request, parent},
      {"detached batch of a request", request.Detached().WithTimeout(10s), parent},
      {"stale outgoing traceparent is replaced",
       AppendToOutgoingContext(request, {{"traceparent", "00-" + std::string(32, '1') + "-" +
                                                             std::string(16, '2') + "-01"}}),
       parent},
      {"no request", service::Context::Background(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->ClearCalls();
    ASSERT_TRUE(client->GetUser(c.ctx, "p1", "u1", nullptr).ok());
    auto run = client->Run(c.ctx, "p1", "{}", "el", nlohmann::json::object());
    ASSERT_TRUE(run.ok()) << run.error().Error();
    auto gets = sim->CallsTo(kUserGet);
    auto runs = sim->CallsTo("/engine.EngineService/Run");
    ASSERT_EQ(gets.size(), 1u);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(gets[0].Header("traceparent"), c.want);
    EXPECT_EQ(runs[0].Header("traceparent"), c.want);
    // Header gives an empty string for a missing entry, so the count is what proves that no empty
    // traceparent was sent.
    EXPECT_EQ(runs[0].metadata.count("traceparent"), c.want.empty() ? 0u : 1u);
  }
}

// A user's token must reach the service untouched, so that the call runs on behalf of that user
// and not of the client's own key.
TEST_F(ClientTest, ForwardedTokenIsKept) {
  auto* sim = StartSim();
  ASSERT_NE(sim, nullptr);
  auto client = MakeClient();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->GetUser(WithUserToken(), "p1", "u1", nullptr).ok());
  EXPECT_TRUE(sim->CallsTo("/core.AppService/GetToken").empty());
  EXPECT_EQ(sim->CallsTo(kUserGet).at(0).Header("authorization"), "user-token");
  // An empty forwarded value does not count as a token.
  auto empty = AppendToOutgoingContext(service::Context::Background(), {{"authorization", ""}});
  // Here the header exists but is empty. The call succeeds with the client's token, and the single
  // fetch counted below is the first one in this test.
  ASSERT_TRUE(client->GetUser(empty, "p1", "u1", nullptr).ok());
  EXPECT_EQ(sim->CallsTo("/core.AppService/GetToken").size(), 1u);
}

// Separates the text shown to a user from the technical detail, which has to stay reachable
// through the chain of causes.
TEST_F(ClientTest, FailedAnswerGivesInfoWithDetailInCause) {
  auto* sim = StartSim();
  ASSERT_NE(sim, nullptr);
  auto client = MakeClient();
  ASSERT_NE(client, nullptr);
  platformsim::Behaviour b;
  b.fail = true;
  b.info = "用户不存在";
  b.detail = "no user u9";
  sim->SetBehaviour(kUserGet, b);
  auto r = client->GetUser({}, "p1", "u9", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Error(), "用户不存在");
  EXPECT_THAT(ChainTexts(r.error()), Contains("响应不成功, no user u9"));

  // An empty info leaves the cause's text as the error's text.
  b.info.clear();
  // Set again because the change was made to the local copy `b`.
  sim->SetBehaviour(kUserGet, b);
  r = client->GetUser({}, "p1", "u9", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Error(), "响应不成功, no user u9");
}

// Each case fails before anything is sent, so neither the named method nor a token call may be
// recorded.
TEST_F(ClientTest, InputChecksMakeNoNetworkCall) {
  auto* sim = StartSim();
  ASSERT_NE(sim, nullptr);
  auto client = MakeClient();
  ASSERT_NE(client, nullptr);
  // The bytes FF and FE never occur in UTF-8. The JSON string accepts them and fails only when it
  // is written out, which is the path these cases need.
  const nlohmann::json bad_utf8 = std::string("\xff\xfe");
  struct Case {
    const char* name;
    std::function<service::Status()> call;
    std::string error;
  };
  // Brings results of different value types down to a plain status, so one table can hold all the
  // calls. Methods that already return a status are used directly.
  auto st = [](auto r) -> service::Status {
    if (r.ok()) return service::Ok();
    return std::move(r).error();
  };
  // Where a method has several checks, the other arguments are valid, so only the named one can
  // produce the expected text. A nullptr passed as data or as a log becomes JSON null, the
  // "missing" value.
  const Case cases[] = {
      {"GetTableSchema id", [&] { return st(client->GetTableSchema({}, "p", "", nullptr)); },
       "id为空"},
      {"QueryDevice group",
       [&] {
         return client->QueryTableSchemaDeviceByDriverAndGroup({}, "p", "modbus", "", nullptr);
       },
       "groupId is empty"},
      {"QueryDevice text group",
       [&] {
         return st(client->QueryTableSchemaDeviceByDriverAndGroupText({}, "p", "modbus", ""));
       },
       "groupId is empty"},
      {"GetTableData table", [&] { return st(client->GetTableData({}, "p", "", "r1", nullptr)); },
       "表为空"},
      {"GetTableData id", [&] { return st(client->GetTableData({}, "p", "t1", "", nullptr)); },
       "id为空"},
      {"QueryTableData table",
       [&] { return st(client->QueryTableData({}, "p", "", nlohmann::json::object(), nullptr)); },
       "表为空"},
      {"QueryTableData query",
       [&] { return st(client->QueryTableData({}, "p", "t1", bad_utf8, nullptr)); },
       "序列化查询参数为空, "},
      {"QueryByTableId table",
       [&] {
         return st(client->QueryTableDataByTableId({}, "p", "", nlohmann::json::object(), nullptr));
       },
       "记录id为空"},
      {"UpdateTableData table",
       [&] {
         return client->UpdateTableData({}, "p", "", "r1", {{"a", 1}}, nullptr);
       },
       "表为空"},
      {"UpdateTableData data",
       [&] { return client->UpdateTableData({}, "p", "t1", "r1", nullptr, nullptr); },
       "更新数据为空"},
      {"UpdateTableData id",
       [&] {
         return client->UpdateTableData({}, "p", "t1", "", {{"a", 1}}, nullptr);
       },
       "id为空"},
      {"UpdateTableData encoding",
       [&] { return client->UpdateTableData({}, "p", "t1", "r1", bad_utf8, nullptr); },
       "marshal 更新数据为空"},
      {"GetUser id", [&] { return st(client->GetUser({}, "p", "", nullptr)); }, "id为空"},
      {"QueryUser query", [&] { return st(client->QueryUser({}, "p", bad_utf8, nullptr)); },
       "序列化查询参数为空, "},
      {"CreateLog record", [&] { return client->CreateLog({}, "p", nullptr, nullptr); },
       "插入数据为空"},
      {"CreateLog encoding", [&] { return client->CreateLog({}, "p", bad_utf8, nullptr); },
       "marshal 插入数据为空"},
      {"Run variables", [&] { return st(client->Run({}, "p", "{}", "", bad_utf8)); },
       "序列化变量错误,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    ASSERT_FALSE(r.ok());
    // Compared by prefix because some encoding errors end with the JSON library's own message.
    EXPECT_THAT(r.error().Error(), ::testing::StartsWith(c.error));
  }
  EXPECT_TRUE(sim->Calls().empty());
}

// Walks the successful path of the data calls: the request as the service saw it, and the answer
// as the caller gets it.
TEST_F(ClientTest, CallsSendTheirRequestsAndDecodeResults) {
  auto* sim = StartSim();
  ASSERT_NE(sim, nullptr);
  auto client = MakeClient();
  ASSERT_NE(client, nullptr);

  nlohmann::json table;
  auto raw = client->GetTableSchema({}, "p", "t1", &table);
  ASSERT_TRUE(raw.ok()) << raw.error().Error();
  EXPECT_EQ(table["name"], "pump");
  // The returned bytes and the decoded tree come from the same result, so parsing one has to give
  // the other.
  EXPECT_EQ(nlohmann::json::parse(*raw), table);
  EXPECT_EQ(sim->CallsTo("/core.TableSchemaService/Get").at(0).request["id"], "t1");

  // Devices of one driver type and group; the simulator leaves filtering of
  // disabled devices to the caller.
  nlohmann::json tables;
  ASSERT_TRUE(
      client->QueryTableSchemaDeviceByDriverAndGroup({}, "p", "modbus", "g1", &tables).ok());
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0]["id"], "t1");
  EXPECT_EQ(tables[0]["device"]["settings"]["port"], 502);
  ASSERT_EQ(tables[0]["devices"].size(), 2u);
  // The second device is marked as disabled and still listed, so callers of this method have to
  // skip such devices themselves.
  EXPECT_EQ(tables[0]["devices"][1]["disable"], true);
  auto dev_call = sim->CallsTo("/core.TableSchemaService/QueryDeviceByDriverAndGroup").at(0);
  // Compares the whole request, so an extra or missing field would fail as well.
  EXPECT_EQ(dev_call.request, (nlohmann::json{{"driver", "modbus"}, {"group", "g1"}}));

  nlohmann::json record;
  ASSERT_TRUE(client->GetTableData({}, "p", "t1", "r1", &record).ok());
  EXPECT_EQ(record["location"], "hall");

  const nlohmann::json query = {{"filter", {{"name", "pump 1"}}}};
  nlohmann::json records;
  auto count = client->QueryTableDataByTableId({}, "p", "t1", query, &records);
  ASSERT_TRUE(count.ok());
  // The count comes from its own field in the answer and is returned, while the records go to the
  // output argument.
  EXPECT_EQ(*count, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["id"], "r1");
  auto q_call = sim->CallsTo("/core.TableDataService/QueryByTableId").at(0);
  EXPECT_EQ(q_call.request["table"], "t1");
  // The query is sent as text but compared as JSON, so the order of its keys does not matter.
  EXPECT_EQ(q_call.request["query"], query);

  nlohmann::json updated;
  ASSERT_TRUE(client->UpdateTableData({}, "p", "t1", "r1", {{"state", "on"}}, &updated).ok());
  EXPECT_EQ(updated["state"], "on");
  // Only "state" was sent. The untouched name in the answer shows that the update is merged into
  // the record and the whole record comes back.
  EXPECT_EQ(updated["name"], "pump 1");

  nlohmann::json inserted;
  // Markup characters in the text have to arrive unchanged in the stored log.
  const nlohmann::json log = {{"action", "command"}, {"detail", "<ok> & done"}};
  ASSERT_TRUE(client->CreateLog({}, "p", log, &inserted).ok());
  EXPECT_TRUE(inserted.contains("InsertedID"));
  ASSERT_EQ(sim->Logs().size(), 1u);
  EXPECT_EQ(sim->Logs()[0], log);
}

// Compares the decoding call with its text twin on a good, a refused and an unparsable answer.
// They may differ only on the last.
TEST_F(ClientTest, DeviceListTextIsTheAnswerAsSent) {
  auto* sim = StartSim();
  ASSERT_NE(sim, nullptr);
  auto client = MakeClient();
  ASSERT_NE(client, nullptr);
  constexpr char kMethod[] = "/core.TableSchemaService/QueryDeviceByDriverAndGroup";
  nlohmann::json tables;
  ASSERT_TRUE(
      client->QueryTableSchemaDeviceByDriverAndGroup({}, "p", "modbus", "g1", &tables).ok());
  auto text = client->QueryTableSchemaDeviceByDriverAndGroupText({}, "p", "modbus", "g1");
  ASSERT_TRUE(text.ok()) << text.error().Error();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(*text), tables);
  auto calls = sim->CallsTo(kMethod);
  ASSERT_EQ(calls.size(), 2u);
  // The twins must send the same request, and the order of the recorded calls tells which is
  // which.
  EXPECT_EQ(calls[1].request, calls[0].request);
  EXPECT_EQ(calls[1].Header("x-request-project"), "p");

  // A refused answer fails both calls alike.
  platformsim::Behaviour refuse;
  refuse.fail = true;
  refuse.info = "查询失败";
  refuse.detail = "no such group";
  sim->SetBehaviour(kMethod, refuse);
  // `tables` still holds the earlier answer, so this part looks at errors only.
  auto tree = client->QueryTableSchemaDeviceByDriverAndGroup({}, "p", "modbus", "g1", &tables);
  text = client->QueryTableSchemaDeviceByDriverAndGroupText({}, "p", "modbus", "g1");
  ASSERT_FALSE(tree.ok());
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Error(), tree.error().Error());
  EXPECT_EQ(text.error().StatusCode, tree.error().StatusCode);
  // Compares the causes too, since the refusal's detail is found only there.
  EXPECT_EQ(ChainTexts(text.error()), ChainTexts(tree.error()));

  // Bytes that are not JSON are left to the reader.
  platformsim::Behaviour garbled;
  // An opened array and object that never close, so any attempt to parse the text fails.
  garbled.raw_result = "[{";
  sim->SetBehaviour(kMethod, garbled);
  tree = client->QueryTableSchemaDeviceByDriverAndGroup({}, "p", "modbus", "g1", &tables);
  ASSERT_FALSE(tree.ok());
  EXPECT_THAT(tree.error().Error(), HasSubstr("解析请求结果错误"));
  text = client->QueryTableSchemaDeviceByDriverAndGroupText({}, "p", "modbus", "g1");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "[{");
}

// Takes the client through an undecodable answer, a timeout, an earlier caller deadline, a
// cancellation and a stopped server. Each must end as an error within a bounded time.
TEST_F(ClientTest, BadSiblingAnswersGiveErrors) {
  auto* sim = StartSim();
  ASSERT_NE(sim, nullptr);
  // One second keeps the timeout case short. It applies to this client only; a later part builds
  // another.
  cfg_.Timeout = 1;
  auto client = MakeClient();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->GetUser({}, "p", "u1", nullptr).ok());  // token in hand

  platformsim::Behaviour garbled;
  garbled.raw_result = "{not json";
  sim->SetBehaviour(kUserGet, garbled);
  nlohmann::json out;
  // The output argument is needed here, because without one the result is not parsed and the call
  // would succeed.
  auto r = client->GetUser({}, "p", "u1", &out);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Error(), ::testing::StartsWith("解析请求结果错误, "));

  platformsim::Behaviour slow;
  // Longer than each limit in the following parts, so these calls end by deadline or cancellation
  // and never by an answer.
  slow.delay = 5s;
  sim->SetBehaviour(kUserGet, slow);
  auto start = std::chrono::steady_clock::now();
  r = client->GetUser({}, "p", "u1", &out);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Error(),
              ::testing::StartsWith("请求错误, rpc error: code = DeadlineExceeded"));
  // The limit is 1 s and the answer would take 5 s, so a bound of 3 s tells them apart and leaves
  // room for a slow machine.
  EXPECT_LT(took, 3s);

  // A caller's earlier deadline wins over the client's.
  cfg_.Timeout = 30;
  // The timeout is fixed at construction, so a 30 s limit needs a second client. It has no token
  // yet, and the first one is fetched under the caller's context as well.
  auto patient = MakeClient();
  ASSERT_NE(patient, nullptr);
  start = std::chrono::steady_clock::now();
  r = patient->GetUser(service::Context::Background().WithTimeout(500ms), "p", "u1", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // Cancelling the caller's context ends the call.
  auto cancellable = service::Context::Background().WithCancel();
  // Cancels from another thread, since the calling one is blocked. The 300 ms pause is meant to
  // let the call get under way first.
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancellable.Cancel();
  });
  start = std::chrono::steady_clock::now();
  r = patient->GetUser(cancellable, "p", "u1", nullptr);
  // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Error(), ::testing::StartsWith("请求错误, rpc error: code = Canceled"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // Registered but down.
  sim->Stop();
  sim->ClearBehaviours();
  // This client has a 1 s limit, so the attempt stays short even if connecting hangs.
  r = client->GetUser(WithUserToken(), "p", "u1", nullptr);
  ASSERT_FALSE(r.ok());
  // The code is left open, because a stopped server may show up as unavailable or as a passed
  // deadline.
  EXPECT_THAT(r.error().Error(), ::testing::StartsWith("请求错误, rpc error: code = "));
}

// A sibling call waiting on a slow answer, made from the pool's only worker,
// lets the pool start a stand-in: other tasks still run during the wait.
TEST_F(ClientTest, SlowSiblingCallFromAWorkerLeavesThePoolFree) {
  auto* sim = StartSim();
  ASSERT_NE(sim, nullptr);
  // Well above the 1500 ms delay, so the slow call succeeds in the end and the test is about
  // waiting and not about timeouts.
  cfg_.Timeout = 30;
  auto client = MakeClient();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->GetUser({}, "p", "u1", nullptr).ok());  // token in hand
  platformsim::Behaviour slow;
  slow.delay = 1500ms;
  sim->SetBehaviour(kUserGet, slow);

  // With a single worker, a second task can run during the wait only if the pool adds a thread.
  service::WorkerPool pool(1, 16);
  std::promise<bool> answered;
  ASSERT_TRUE(
      pool.Submit([&] { answered.set_value(client->GetUser({}, "p", "u1", nullptr).ok()); }));
  std::promise<void> other;
  const auto start = std::chrono::steady_clock::now();
  // Queued behind the waiting call: runs on the stand-in, long before the answer.
  while (pool.Blocked() == 0 && std::chrono::steady_clock::now() - start < 1s) {
    // Waits until the worker has entered the blocking part of the call. Submitting earlier would
    // not show that the task was queued behind a waiting call.
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(pool.Blocked(), 1u);
  ASSERT_TRUE(pool.Submit([&] { other.set_value(); }));
  EXPECT_EQ(other.get_future().wait_for(1s), std::future_status::ready);
  // Less than the 1500 ms delay, so the second task must have finished before the slow answer
  // came.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
  EXPECT_EQ(pool.Threads(), 2u);
  EXPECT_TRUE(answered.get_future().get());
  // The blocking scope ends inside the call, before its result is handed over, so the count is
  // back to zero once the answer has been seen.
  EXPECT_EQ(pool.Blocked(), 0u);
}

// Reads the deadline as the service received it, which covers the whole way from configuration to
// the wire.
TEST_F(ClientTest, CallDeadlineFollowsTimeout) {
  auto* sim = StartSim();
  ASSERT_NE(sim, nullptr);
  struct Case {
    int timeout;
    std::chrono::milliseconds expected;
  };
  // A timeout of 0 selects the default of 120 s; 7 is taken as it stands.
  for (const Case c : {Case{0, 120s}, Case{7, 7s}}) {
    SCOPED_TRACE(c.timeout);
    cfg_.Timeout = c.timeout;
    auto client = MakeClient();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Timeout(), std::chrono::duration_cast<std::chrono::seconds>(c.expected));
    sim->ClearCalls();
    // With a user's token no fetch is made, so the one recorded call is the one under test.
    ASSERT_TRUE(client->GetUser(WithUserToken(), "p", "u1", nullptr).ok());
    auto call = sim->CallsTo(kUserGet).at(0);
    ASSERT_TRUE(call.deadline_left.has_value());
    // The wire form of a deadline rounds it up, for long ones to the next
    // whole second (gRPC's timeout header).
    EXPECT_LE(*call.deadline_left, c.expected + 1100ms);
    // Leaves room for the time between setting the deadline and reading it at the service. For the
    // 7 s case the accepted range is above 4 s and up to 8.1 s.
    EXPECT_GT(*call.deadline_left, c.expected - 3s);
  }
}

// Checks that building a client logs a line for each sibling, and that the key from the
// configuration does not appear in the log.
TEST_F(ClientTest, ConnectionsAreLoggedWithTheSecretMasked) {
  service::logger::SetLevel(4);
  // The capture starts before the client is built, because the lines are written while it dials.
  service::logger::CapturedOutput captured;
  cfg_.SK = "very-secret-key";
  cfg_.Metadata = {{"env", "a"}};
  // The instance's metadata equals the filter, so the log also has a candidate to name in the last
  // check.
  auto* sim = StartSim({{"env", "a"}}, {"core"});
  ASSERT_NE(sim, nullptr);
  auto client = MakeClient();
  ASSERT_NE(client, nullptr);
  const std::string text = captured.Text();
  for (const char* name :
       {"spm", "core", "flow", "warning", "driver", "data-service", "flow-engine", "report"}) {
    // The comma ends the name, so the line for "flow-engine" cannot pass as the one for "flow".
    EXPECT_THAT(text, HasSubstr(std::string("grpc client ") + name + ",")) << name;
  }
  EXPECT_THAT(text, Not(HasSubstr("very-secret-key")));
  EXPECT_THAT(text, HasSubstr("******"));
  // The filter run names the candidate with its metadata and address.
  EXPECT_THAT(text, HasSubstr("metadata map[env:a], address " + sim->Address()));
}

// A closed registry client makes the first dial fail, and construction has to return that error
// instead of a client without connections.
TEST_F(ClientTest, ConstructionFailsWithoutRegistry) {
  ASSERT_TRUE(etcd_->Close().ok());
  // Goes through the free function, which forwards to Client::New. The null clock means that real
  // time would be used.
  auto c = NewClient(etcd_, cfg_, ClientOptions{ns_, nullptr});
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().Error(), ::testing::StartsWith("grpc.Dial error: "));
  etcd_.reset();
}

}  // namespace
}  // namespace apiclient
