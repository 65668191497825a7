#include "internal/api/record_group.h"

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "service/server/http_server.h"
#include "tests/support/http_client.h"

namespace internal::api {
namespace {

struct Note {
  std::string id;
  std::string text;
};
// The defaulting form lets a body leave fields out: {"text":"changed"} parses with an empty id. A
// field that is present with the wrong type still fails, which the bad-input test relies on.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Note, id, text)

// A record group's business object kept in memory: enough to show what the
// routes hand over and answer.
class Notes : public RecordBll<Note> {
 public:
  // The HTTP server calls these methods from its workers, so each one takes the mutex before
  // touching the maps.
  service::Result<std::string> Create(const service::Context&, const std::string& project,
                                      const std::string& user_id, Note& note) override {
    std::lock_guard lock(mu_);
    // An id sent by the client is kept; otherwise the counter supplies "n1", "n2" and so on. The
    // id is written into the caller's record too, as `note` is a non-const reference.
    if (note.id.empty()) note.id = "n" + std::to_string(++next_);
    creators[note.id] = user_id;
    notes_[project][note.id] = note;
    return note.id;
  }
  service::Status Update(const service::Context&, const std::string& project, const std::string& id,
                         const Note& note) override {
    std::lock_guard lock(mu_);
    // operator[] creates the record when the id is unknown, so Update does not report a missing
    // one.
    auto& stored = notes_[project][id];
    // Empty text counts as "not sent", which is how this store tells a partial change from
    // Replace.
    if (!note.text.empty()) stored.text = note.text;
    return service::Ok();
  }
  service::Status Replace(const service::Context&, const std::string& project,
                          const std::string& id, const Note& note) override {
    std::lock_guard lock(mu_);
    // The id comes from the path, so an id in the body has no effect.
    notes_[project][id] = Note{id, note.text};
    return service::Ok();
  }
  service::Result<Note> Get(const service::Context&, const std::string& project,
                            const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = notes_[project].find(id);
    if (it == notes_[project].end()) return service::ErrNotFound();
    return it->second;
  }
  service::Result<std::pair<int64_t, std::vector<Note>>> Query(
      const service::Context&, const std::string& project,
      const service::database::QueryOption& option) override {
    std::lock_guard lock(mu_);
    std::vector<Note> list;
    for (const auto& [id, note] : notes_[project]) list.push_back(note);
    // The count is 0 unless withCount was set, while the list is returned in full either way; the
    // other query options are ignored here.
    const auto count = option.with_count ? static_cast<int64_t>(list.size()) : 0;
    return std::make_pair(count, list);
  }
  service::Status Delete(const service::Context&, const std::string& project,
                         const std::string& id) override {
    std::lock_guard lock(mu_);
    if (notes_[project].erase(id) == 0) return service::ErrNotFound();
    return service::Ok();
  }

  std::map<std::string, std::string> creators;

 private:
  std::mutex mu_;
  int next_ = 0;
  std::map<std::string, std::map<std::string, Note>> notes_;
};

class RecordGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = std::make_shared<service::server::HttpEngine>();
    // Stands in for the token middleware: the user id it would leave.
    engine->Use([](service::server::HttpContext& c) {
      // A missing header leaves the id empty, which ReadUserID answers with 401.
      c.Ctx().Values().user_id = c.GetHeader("X-Test-User").value_or("");
      c.Next();
    });
    // The options are prefix, bad-query code and reads_user; the last is true so that Create
    // receives the user id.
    RegisterRecordGroup<Note>(*engine, {"/driver/note", 130099006, true}, notes_);
    // Port 0 lets the system pick a free port, so test runs do not collide; requests ask the
    // server for the port it got.
    server_ = std::make_unique<service::server::HttpServer>(
        service::server::HttpServerOptions{"127.0.0.1", 0}, engine,
        std::make_shared<service::WorkerPool>(2, 16));
    ASSERT_TRUE(server_->Start().ok());
  }
  void TearDown() override { server_->Stop(std::chrono::seconds(1)); }

  testsupport::HttpResult Do(const std::string& method, const std::string& target,
                             const std::string& body = {},
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.push_back({"X-Test-User", "u1"});
    headers.push_back({"x-request-project", "p1"});
    return testsupport::HttpDo("127.0.0.1", server_->Port(), method, target, headers, body);
  }

  std::shared_ptr<Notes> notes_ = std::make_shared<Notes>();
  std::unique_ptr<service::server::HttpServer> server_;
};

nlohmann::json Body(const testsupport::HttpResult& r) {
  // With exceptions switched off, a body that is not JSON gives a discarded value, so the
  // comparison fails instead of the test aborting.
  return nlohmann::json::parse(r.body, nullptr, false);
}

TEST_F(RecordGroupTest, SixRoutesOverTheBusinessObject) {
  // Create: apostrophes are stored marked; the answer names the assigned id
  // and the creator is the requester.
  auto created = Do("POST", "/driver/note", R"({"text":"it's __project_id__"})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(Body(created), nlohmann::json({{"InsertedID", "n1"}}));
  EXPECT_EQ(notes_->creators["n1"], "u1");
  auto stored = notes_->Get(service::Context(), "p1", "n1");
  ASSERT_TRUE(stored.ok());
  // The apostrophe in "it's" is stored as "u+0027", giving "it" + "u+0027" + "s". The project
  // placeholder is stored untouched and only filled in on reading.
  EXPECT_EQ(stored->text, "itu+0027s __project_id__");

  // Read back: the apostrophe returns and GET fills in the project.
  auto got = Do("GET", "/driver/note/n1");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(Body(got), nlohmann::json({{"id", "n1"}, {"text", "it's p1"}}));

  EXPECT_EQ(Body(Do("PATCH", "/driver/note/n1", R"({"text":"changed"})")),
            nlohmann::json({{"status", "OK"}}));
  // n2 does not exist yet: Replace stores it, which is why the list below holds two records.
  EXPECT_EQ(Body(Do("PUT", "/driver/note/n2", R"({"text":"replaced"})")),
            nlohmann::json({{"status", "OK"}}));

  // List: the count only when asked for; an empty "query" is no filter.
  auto counted = Do("GET", "/driver/note?query=%7B%22withCount%22%3Atrue%7D");
  EXPECT_EQ(counted.status, 200) << counted.body;
  EXPECT_EQ(counted.Header("Count"), "2");
  EXPECT_EQ(Body(counted), nlohmann::json::parse(
                               R"([{"id":"n1","text":"changed"},{"id":"n2","text":"replaced"}])"));
  auto plain = Do("GET", "/driver/note?query=");
  EXPECT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.Header("Count"), "0");
  EXPECT_EQ(Body(plain).size(), 2u);

  EXPECT_EQ(Body(Do("DELETE", "/driver/note/n1")), nlohmann::json({{"status", "OK"}}));
  // A missing record answers 400; status 404 is left to requests that no route accepts.
  EXPECT_EQ(Do("GET", "/driver/note/n1").status, 400);
}

TEST_F(RecordGroupTest, BadInputAndFailuresAnswerTheirCodes) {
  // A `code` of 0 means the answer's code is not checked, only its status.
  struct Case {
    const char* name;
    std::string method, target, body;
    std::string user;
    int status;
    int code;
  } cases[] = {
      {"query is a lone brace", "GET", "/driver/note?query=%7B", "", "u1", 400, 130099006},
      {"query of the wrong shape", "GET", "/driver/note?query=%7B%22limit%22%3A%22x%22%7D", "",
       "u1", 400, 130099006},
      {"empty body", "POST", "/driver/note", "", "u1", 400, 100020001},
      {"body not an object", "PATCH", "/driver/note/n1", "[1,2]", "u1", 400, 100020001},
      {"field of the wrong type", "PUT", "/driver/note/n1", R"({"text":5})", "u1", 400, 100020001},
      {"no user", "POST", "/driver/note", R"({"text":"x"})", "", 401, 100010002},
      {"business error passes through", "DELETE", "/driver/note/none", "", "u1", 400, 100030002},
      {"method the group lacks", "PATCH", "/driver/note", "{}", "u1", 404, 0},
  };
  for (const auto& c : cases) {
    // Calls HttpDo directly because Do would add user "u1" to every request, and the "no user"
    // case needs the header empty. That case carries a valid body, since the create route parses
    // the body before it looks for the user.
    auto r = testsupport::HttpDo("127.0.0.1", server_->Port(), c.method, c.target,
                                 {{"X-Test-User", c.user}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.code != 0) {
      EXPECT_EQ(Body(r)["code"], c.code) << c.name << ": " << r.body;
    }
  }
  // Create records a creator on each call, so an empty map shows that none of the failing POSTs
  // reached it.
  EXPECT_TRUE(notes_->creators.empty());
}

TEST_F(RecordGroupTest, DescriptionsNameTheRegisteredRoutes) {
  auto ops = DescribeRecordGroup({"/driver/note", 130099006, true}, "Note", "笔记");
  ASSERT_EQ(ops.size(), 6u);
  for (const auto& op : ops) {
    std::string target = op.path;
    // Turns "/driver/note/:id" into "/driver/note/n9"; 3 is the length of ":id".
    if (auto at = target.find(":id"); at != std::string::npos) target.replace(at, 3, "n9");
    auto r = Do(op.method, target, "{}");
    // Only the route's existence is checked. Reading the unknown n9 fails with 400, which still
    // proves that the route is registered.
    EXPECT_NE(r.status, 404) << op.method << " " << target;
  }
}

}  // namespace
}  // namespace internal::api
