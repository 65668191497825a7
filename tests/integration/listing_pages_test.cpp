// Listings over HTTP read, joined and answered a page at a time: the same
// records through a server whose business objects read 7 rows at a time and
// through one that reads every listing in one go, on SQLite, with the
// platform simulator answering the users, tables and records.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "apiclient/operation/client.h"
#include "apiclient/testing_fixture.h"
#include "internal/bll/backend_fixture.h"
#include "internal/bll/driver_event.h"
#include "internal/bll/driver_instruct.h"
#include "internal/entity/convert.h"
#include "internal/entity/decode.h"
#include "internal/router/router.h"
#include "service/server/http_server.h"
#include "tests/support/http_client.h"

namespace {

using nlohmann::json;

constexpr int64_t kSmallPage = 7;
constexpr int64_t kOneRead = 1000000;
constexpr int kInstructions = 23;
constexpr int kRecords = 1500;
constexpr char kDataByTable[] = "/core.TableDataService/QueryByTableId";

class NoFlows : public internal::bll::EventFlowTrigger {
 public:
  service::Status TriggerDriverEvent(const service::Context&, const std::string&,
                                     const json&) override {
    return service::Ok();
  }
};

// Table t1 has kRecords records "r<i>" named "pump <i>".
json Fixture() {
  json fx = apiclient::testing::SampleFixture();
  json records = json::array();
  for (int i = 0; i < kRecords; ++i) {
    records.push_back({{"id", "r" + std::to_string(i)}, {"name", "pump " + std::to_string(i)}});
  }
  fx["records"]["t1"] = std::move(records);
  return fx;
}

// The whole answer as it came over the socket, read to the close.
std::string RawGet(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET " + target +
                            " HTTP/1.1\r\nHost: x\r\nx-request-project: p1\r\n"
                            "Connection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        raw.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  return raw;
}

std::string Encoded(const std::string& option) { return apiclient::operation::QueryEscape(option); }

class ListingPagesTest : public apiclient::testing::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    if (HasFatalFailure()) return;
    sim_ = StartSim({}, {"core", "spm"}, Fixture());
    ASSERT_NE(sim_, nullptr);
    platform_ = MakeClient();
    ASSERT_NE(platform_, nullptr);
    database_.Open(internal::bll::testing::Backend::kSqlite, "pages");
    if (HasFatalFailure()) return;
    auto client = std::make_shared<service::database::Client>(database_.db);
    instruct_store_ = std::make_shared<internal::store::DriverInstruct>(client);
    log_store_ = std::make_shared<internal::store::DriverInstructLog>(client);
    event_store_ = std::make_shared<internal::store::DriverEvent>(client);
    flow_pool_ = std::make_shared<service::WorkerPool>(1, 16);
    paged_ = Serve(kSmallPage);
    whole_ = Serve(kOneRead);
  }

  void TearDown() override {
    for (auto& s : servers_) s->Stop(std::chrono::seconds(1));
    servers_.clear();
    if (flow_pool_) flow_pool_->Stop();
    database_.Close();
    PlatformTest::TearDown();
  }

  // A server over the shared stores whose listings read `page` rows at a time.
  int Serve(int64_t page) {
    using namespace internal;
    router::RouteHandlers groups;
    groups.instruct =
        std::make_shared<bll::DriverInstruct>(instruct_store_, log_store_, platform_, page);
    groups.instruct_log =
        std::make_shared<bll::DriverInstructLog>(log_store_, bll::InstructLogging::kStore, page);
    groups.event =
        std::make_shared<bll::DriverEvent>(event_store_, platform_, std::make_shared<NoFlows>(),
                                           flow_pool_, bll::DriverEventLimits{.page = page});
    auto engine = std::make_shared<service::server::HttpEngine>();
    router::Router router(groups, false);
    EXPECT_TRUE(router.Register(*engine).ok());
    auto server = std::make_unique<service::server::HttpServer>(
        service::server::HttpServerOptions{"127.0.0.1", 0, std::chrono::seconds(60)}, engine,
        std::make_shared<service::WorkerPool>(2, 16));
    EXPECT_TRUE(server->Start().ok());
    servers_.push_back(std::move(server));
    return servers_.back()->Port();
  }

  testsupport::HttpResult Get(int port, const std::string& target) {
    return testsupport::HttpDo("127.0.0.1", port, "GET", target, {{"x-request-project", "p1"}}, {},
                               60000);
  }

  // kInstructions instructions: users u1, u2 and the unknown u9 in turn,
  // tables t1 and t2, one or two records each, times in threes (ties), one
  // or two attempts each with their steps.
  void SeedInstructions() {
    const service::Context ctx;
    const char* users[] = {"u1", "u2", "u9"};
    for (int i = 0; i < kInstructions; ++i) {
      json form = {
          {"user", {{"id", users[i % 3]}}},
          {"table", {{"id", i % 4 == 3 ? "t2" : "t1"}}},
          {"command", {{"name", "start " + std::to_string(i)}}},
          {"time", "2024-03-01T10:00:0" + std::to_string(i / 3) + "+08:00"},
      };
      form["tableData"] = json::array({{{"id", "r" + std::to_string(i % 5)}}});
      if (i % 2 == 0) form["tableData"].push_back({{"id", "r" + std::to_string(i % 5 + 1)}});
      auto decoded = internal::entity::Decode<internal::entity::DriverInstructSchema>(form);
      ASSERT_TRUE(decoded.ok()) << decoded.error().Error();
      auto record = internal::entity::ToDriverInstruct(*decoded);
      ASSERT_TRUE(record.ok()) << record.error().Error();
      ASSERT_TRUE(instruct_store_->Create(ctx, "p1", &*record).ok());
      std::vector<std::string> serials = {"s" + std::to_string(i)};
      if (i % 2 == 0) serials.push_back("s" + std::to_string(i) + "b");
      for (const auto& serial : serials) {
        internal::entity::DriverInstructRelation rel{"", record->id, serial};
        ASSERT_TRUE(log_store_->CreateInstructLogRelation(ctx, "p1", &rel).ok());
        for (const char* status : {"发送", "成功"}) {
          internal::entity::DriverInstructLogSchema step{
              "", "驱动管理", serial, status, "", "2024-03-01T10:00:00+08:00"};
          auto log = internal::entity::ToDriverInstructLog(step);
          ASSERT_TRUE(log_store_->Create(ctx, "p1", &log).ok());
        }
      }
    }
  }

  platformsim::PlatformSim* sim_ = nullptr;
  std::shared_ptr<apiclient::Client> platform_;
  internal::bll::testing::BackendDatabase database_;
  std::shared_ptr<internal::store::DriverInstruct> instruct_store_;
  std::shared_ptr<internal::store::DriverInstructLog> log_store_;
  std::shared_ptr<internal::store::DriverEvent> event_store_;
  std::shared_ptr<service::WorkerPool> flow_pool_;
  std::vector<std::unique_ptr<service::server::HttpServer>> servers_;
  int paged_ = 0;
  int whole_ = 0;
};

std::vector<std::string> Ids(const json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.value("id", ""));
  return out;
}

// Whatever the window, a listing read in pages of 7 answers what one read
// answers: byte for byte where the order is fixed (the caller's sort with
// "id", or none: ids grow with insertion), and the same rows once each where
// the caller's sort has ties. Windows of at most one page are answered whole
// with a length, larger ones in chunks.
TEST_F(ListingPagesTest, PagedListingsAnswerWhatOneReadAnswers) {
  SeedInstructions();
  if (HasFatalFailure()) return;
  struct Case {
    const char* group;
    const char* option;  // "" for none
    bool chunked;        // from the paged server
    bool same_bytes;     // else the same rows, each once
  } cases[] = {
      {"/driver/instruct", "", true, true},
      {"/driver/instruct",
       R"({"limit":1000000000,"withCount":true,"project":{"command":1,"table":1,"tableData":1,"user":1}})",
       true, true},
      {"/driver/instruct",
       R"({"skip":4,"limit":13,"withCount":true,"sort":{"time":-1,"id":1},"project":{"user":1,"time":1,"tableData":1,"table":1}})",
       true, true},
      {"/driver/instruct", R"({"sort":{"time":1},"project":{"time":1,"user":1}})", true, false},
      {"/driver/instruct",
       R"({"filter":{"user":"u1"},"withCount":true,"limit":50,"project":{"user":1,"tableData":1,"table":1}})",
       true, true},
      {"/driver/instruct", R"({"limit":7,"withCount":true,"project":{"command":1,"user":1}})",
       false, true},
      {"/driver/instruct", R"({"skip":20,"limit":100,"withCount":true,"project":{"user":1}})",
       false, true},
      {"/driver/instruct", R"({"withoutBody":true,"withCount":true})", false, true},
      {"/driver/instructLog", R"({"withCount":true,"project":{"serialNo":1,"status":1}})", true,
       true},
      {"/driver/instructLog", R"({"limit":3,"project":{"serialNo":1}})", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " " + c.option);
    const std::string target =
        std::string(c.group) + (*c.option ? "?query=" + Encoded(c.option) : "");
    auto one = Get(whole_, target);
    auto paged = Get(paged_, target);
    ASSERT_EQ(one.status, 200) << one.body;
    ASSERT_EQ(paged.status, 200) << paged.body;
    EXPECT_EQ(paged.Header("Count"), one.Header("Count"));
    EXPECT_EQ(paged.Header("Transfer-Encoding") == "chunked", c.chunked);
    EXPECT_EQ(paged.Header("Content-Length").empty(), c.chunked);
    EXPECT_EQ(one.Header("Transfer-Encoding"), "");
    if (c.same_bytes) {
      EXPECT_EQ(paged.body, one.body);
    } else {
      auto a = Ids(json::parse(one.body));
      auto b = Ids(json::parse(paged.body));
      EXPECT_EQ(b.size(), a.size());
      EXPECT_EQ(std::set<std::string>(b.begin(), b.end()).size(), b.size()) << "a row repeated";
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      EXPECT_EQ(b, a);
    }
  }
  // Users are joined per page: four pages of 7 for 23 instructions, one
  // query for one read.
  const std::string users = "/driver/instruct?query=" + Encoded(R"({"project":{"user":1}})");
  for (auto [port, queries] : {std::pair{paged_, 4u}, std::pair{whole_, 1u}}) {
    sim_->ClearCalls();
    ASSERT_EQ(Get(port, users).status, 200);
    EXPECT_EQ(sim_->CallsTo("/core.UserService/Query").size(), queries);
  }
  // The joins did happen on the paged answer: users, full tables, records.
  auto joined = json::parse(
      Get(paged_, "/driver/instruct?query=" +
                      Encoded(R"({"sort":{"id":1},"project":{"user":1,"table":1,"tableData":1}})"))
          .body);
  ASSERT_EQ(joined.size(), static_cast<size_t>(kInstructions));
  EXPECT_EQ(joined[6]["user"], json({{"id", "u1"}, {"name", "alice"}}));
  EXPECT_EQ(joined[6]["table"].value("name", ""), "pump");
  EXPECT_EQ(joined[6]["tableData"],
            json::array({{{"id", "r1"}, {"name", "pump 1"}}, {{"id", "r2"}, {"name", "pump 2"}}}));
  EXPECT_EQ(joined[22]["user"], json({{"id", "u2"}, {"name", "bob"}}));
  EXPECT_EQ(joined[2]["user"], json({{"id", "u9"}}));
  EXPECT_EQ(joined[3]["table"].value("name", ""), "valve");
  EXPECT_EQ(joined[20]["logs"].size(), 4u);
}

// A page that fails after the first has gone out cuts the answer: 200 and
// the first pages, then the connection closes without the body's end. One
// read of the same listing answers the failure as an error.
TEST_F(ListingPagesTest, ALaterPageThatFailsCutsTheAnswer) {
  SeedInstructions();
  if (HasFatalFailure()) return;
  // Last in id order: on the fourth page of 7. Its command does not decode.
  internal::entity::DriverInstruct bad;
  bad.command = "{not json";
  ASSERT_TRUE(instruct_store_->Create(service::Context(), "p1", &bad).ok());
  const std::string target =
      "/driver/instruct?query=" + Encoded(R"({"withCount":true,"project":{"command":1}})");

  auto one = Get(whole_, target);
  EXPECT_EQ(one.status, 400) << one.body;
  EXPECT_EQ(json::parse(one.body, nullptr, false).value("code", 0), 130040010) << one.body;

  const std::string raw = RawGet(paged_, target);
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw.substr(0, 200);
  EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(raw.find("Count: 24\r\n"), std::string::npos);
  EXPECT_NE(raw.find("\"name\":\"start 20\""), std::string::npos)
      << "the first three pages went out";
  EXPECT_FALSE(raw.ends_with("\r\n0\r\n\r\n")) << raw.substr(raw.size() - 40);

  // Without the bad row the same listing ends properly.
  ASSERT_TRUE(instruct_store_->Delete(service::Context(), "p1", bad.id).ok());
  const std::string complete = RawGet(paged_, target);
  EXPECT_TRUE(complete.ends_with("\r\n0\r\n\r\n"));
}

// An instruction addressing 1,500 records gets them all named, asked for in
// lookups of at most 1,000 ids.
TEST_F(ListingPagesTest, InstructionRecordLookupsGoInChunks) {
  json ids = json::array();
  for (int i = 0; i < kRecords; ++i) ids.push_back("r" + std::to_string(i));
  internal::entity::DriverInstruct wide;
  wide.user = "u1";
  wide.table = "t1";
  wide.table_data = ids.dump();
  ASSERT_TRUE(instruct_store_->Create(service::Context(), "p1", &wide).ok());
  sim_->ClearCalls();
  auto listed =
      Get(whole_, "/driver/instruct?query=" + Encoded(R"({"project":{"table":1,"tableData":1}})"));
  ASSERT_EQ(listed.status, 200) << listed.body.substr(0, 300);
  const json records = json::parse(listed.body)[0]["tableData"];
  ASSERT_EQ(records.size(), static_cast<size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    EXPECT_EQ(records[i].value("name", ""), "pump " + records[i].value("id", "").substr(1));
  }
  size_t asked = 0;
  for (const auto& call : sim_->CallsTo("/core.TableDataService/Query")) {
    const json chunk = call.request["query"]["filter"]["id"];
    EXPECT_LE(chunk.size(), 1000u);
    asked += chunk.size();
  }
  EXPECT_EQ(asked, static_cast<size_t>(kRecords));
}

// 12,000 events naming 1,500 records of one table, eight events each: the
// record lookups carry each id once and at most 1,000 ids per query, whether
// the events are joined in one page or in pages, and every event gets its
// record's name.
TEST_F(ListingPagesTest, EventJoinsLookUpEachRecordOnceInChunks) {
  constexpr int kEvents = 12000;
  {
    std::vector<std::thread> writers;
    std::atomic<int> failed = 0;
    for (int w = 0; w < 16; ++w) {
      writers.emplace_back([&, w] {
        for (int i = w; i < kEvents; i += 16) {
          internal::entity::DriverEvent e;
          e.event = "alarm";
          e.table = "t1";
          e.table_data = "r" + std::to_string(i % kRecords);
          e.data = std::to_string(i);
          e.data_type = "string";
          if (!event_store_->Create(service::Context(), "p1", &e).ok()) ++failed;
        }
      });
    }
    for (auto& t : writers) t.join();
    ASSERT_EQ(failed.load(), 0);
  }
  const int pages[] = {whole_, Serve(2000)};
  for (int port : pages) {
    SCOPED_TRACE(port == whole_ ? "one page" : "pages of 2000");
    sim_->ClearCalls();
    auto listed =
        Get(port, "/driver/event?query=" + Encoded(R"({"limit":1000000000,"withCount":true})"));
    ASSERT_EQ(listed.status, 200) << listed.body.substr(0, 300);
    EXPECT_EQ(listed.Header("Count"), std::to_string(kEvents));
    auto events = json::parse(listed.body);
    ASSERT_EQ(events.size(), static_cast<size_t>(kEvents));
    int named = 0;
    for (const auto& e : events) {
      const std::string record = e["tableData"].value("id", "");
      const std::string expected = "pump " + record.substr(1);
      if (e["tableData"].value("name", "") == expected) ++named;
      EXPECT_EQ(e["table"], json({{"id", "t1"}}));
    }
    EXPECT_EQ(named, kEvents);
    std::multiset<std::string> asked;
    for (const auto& call : sim_->CallsTo(kDataByTable)) {
      const json ids = call.request["query"]["filter"]["id"];
      ASSERT_TRUE(ids.is_array()) << call.request.dump().substr(0, 300);
      EXPECT_LE(ids.size(), 1000u);
      std::set<std::string> distinct(ids.begin(), ids.end());
      EXPECT_EQ(distinct.size(), ids.size()) << "an id asked twice in one lookup";
      asked.insert(ids.begin(), ids.end());
    }
    std::set<std::string> every(asked.begin(), asked.end());
    EXPECT_EQ(every.size(), static_cast<size_t>(kRecords));
    if (port == whole_) {
      // One page: each record asked once, in two lookups.
      EXPECT_EQ(asked.size(), static_cast<size_t>(kRecords));
      EXPECT_EQ(sim_->CallsTo(kDataByTable).size(), 2u);
    } else {
      // Six pages: each asks for its own records once.
      EXPECT_LE(asked.size(), 6u * kRecords);
    }
  }
}

}  // namespace
