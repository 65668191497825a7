// The record operations of the client on SQLite, PostgreSQL and MariaDB:
// reads, updates, replaces and deletes, a project never written, database
// failures and concurrent first writes.

#include "service/database/client.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/database/client_fixture.h"
#include "service/logger/logger.h"

namespace service::database {
namespace {

using nlohmann::json;

// Drives the client's record operations against a real database and checks results by reading the
// rows back through the same client. Most tests load Dataset() first, whose nine records include
// a1, b2 and c3, and the counts they expect build on it. Tables are never created explicitly: the
// first save does it, which the test of concurrent writers relies on. Times of insertion come from
// now_, which a test sets before it writes.
TEST_P(ClientTest, NeverWrittenProjectIsEmptyAndReadByIdIsNotFound) {
  QueryOption q;
  q.with_count = true;
  // Starts with one element so that the emptiness check below proves that the call clears the
  // caller's vector.
  std::vector<Row> rows = {json::object()};
  Result<int64_t> n = client_->FindFilter(Context::Background(), project_, table_, q, &rows);
  ASSERT_TRUE(n.ok()) << n.error().Error();
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(rows.empty());

  Result<int64_t> counted = client_->Count(Context::Background(), project_, table_, q);
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(*counted, 0);

  Result<Row> one = client_->FindByID(Context::Background(), project_, table_, "a1");
  ASSERT_FALSE(one.ok());
  // Both calls answer 404, yet the codes differ: the read ends in 100030002 and the update below
  // in 100030001. Callers that tell the two apart depend on this.
  EXPECT_EQ(one.error().StatusCode, 404);
  EXPECT_EQ(one.error().Code, 100030002);
  EXPECT_EQ(one.error().Message, "资源不存在");

  Result<int64_t> updated =
      client_->UpdateByID(Context::Background(), project_, table_, "a1", Row{{"name", "x"}});
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error().StatusCode, 404);
  EXPECT_EQ(updated.error().Code, 100030001);
}

TEST_P(ClientTest, ReadUpdateReplaceDelete) {
  SaveAll(Dataset());
  const Context ctx = Context::Background();

  Result<Row> missing = client_->FindByID(ctx, project_, table_, "zz");
  // Once the table exists, an unknown id is a success with an empty row, unlike the 404 for a
  // project never written. Callers must test the row for emptiness as well as ok().
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());

  // Only set fields are written: empty texts and absent keys keep their values.
  Result<int64_t> updated = client_->UpdateByID(
      ctx, project_, table_, "a1", Row{{"name", "renamed"}, {"groupId", ""}, {"disable", true}});
  ASSERT_TRUE(updated.ok()) << updated.error().Error();
  EXPECT_EQ(*updated, 1);
  Result<Row> a1 = client_->FindByID(ctx, project_, table_, "a1");
  ASSERT_TRUE(a1.ok());
  EXPECT_EQ((*a1)["name"], "renamed");
  // The update sent an empty groupId, and the stored "g" is still there.
  EXPECT_EQ((*a1)["groupId"], "g");
  EXPECT_EQ((*a1)["disable"], true);
  EXPECT_EQ((*a1)["runMode"], "one");

  // Replace writes every column; an absent optional column becomes null.
  Row replacement = Record("a1", "replaced", "h", "node", nullptr, nullptr, "2024-01-02 03:04:05");
  Result<int64_t> replaced = client_->ReplaceByID(ctx, project_, table_, "a1", replacement);
  ASSERT_TRUE(replaced.ok()) << replaced.error().Error();
  a1 = client_->FindByID(ctx, project_, table_, "a1");
  ASSERT_TRUE(a1.ok());
  EXPECT_EQ((*a1)["name"], "replaced");
  EXPECT_TRUE((*a1)["device"].is_null());
  EXPECT_TRUE((*a1)["disable"].is_null());
  EXPECT_EQ((*a1)["time"], "2024-01-02 03:04:05");
  // The same replacement again changes nothing and inserts nothing.
  replaced = client_->ReplaceByID(ctx, project_, table_, "a1", replacement);
  ASSERT_TRUE(replaced.ok()) << replaced.error().Error();

  // Replacing a missing id inserts it.
  Row fresh = Record("", "fresh", "g", "one", nullptr, true, "2024-02-03 04:05:06");
  // The row carries no id, so the key of the inserted record must come from the "n1" argument.
  fresh.erase("id");
  replaced = client_->ReplaceByID(ctx, project_, table_, "n1", fresh);
  ASSERT_TRUE(replaced.ok()) << replaced.error().Error();
  EXPECT_EQ(*replaced, 1);
  Result<Row> n1 = client_->FindByID(ctx, project_, table_, "n1");
  ASSERT_TRUE(n1.ok());
  EXPECT_EQ((*n1)["name"], "fresh");

  Result<int64_t> total = client_->Count(ctx, project_, table_, QueryOption{});
  ASSERT_TRUE(total.ok());
  // Nine records from the dataset plus n1 make 10. This also shows that replacing a1 twice added
  // no second row.
  EXPECT_EQ(*total, 10);

  ASSERT_TRUE(client_->DeleteByID(ctx, project_, table_, "n1").ok());
  ASSERT_TRUE(client_->DeleteByID(ctx, project_, table_, "n1").ok());  // already gone
  total = client_->Count(ctx, project_, table_, QueryOption{});
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, 9);
}

// Several keys go in one statement; keys that name no row, and none at all,
// are not errors.
TEST_P(ClientTest, DeleteByIDsRemovesExactlyTheNamedRows) {
  SaveAll(Dataset());
  const Context ctx = Context::Background();
  auto count = [&] {
    auto n = client_->Count(ctx, project_, table_, QueryOption{});
    EXPECT_TRUE(n.ok());
    // On failure -1 is returned, a count no table can have, so the comparisons that follow fail
    // too.
    return n.ok() ? *n : -1;
  };
  const int64_t before = count();
  // The cases run on one shared table, so what they remove adds up: 0, 1, 3 and 3 rows in total.
  // The third lists four ids but removes two, since "b2" is repeated and "zz" names nothing; the
  // last removes none because a1 went in the second.
  const struct {
    std::vector<std::string> ids;
    int64_t removed;
  } cases[] = {{{}, 0}, {{"a1"}, 1}, {{"b2", "zz", "c3", "b2"}, 2}, {{"a1", "zz"}, 0}};
  int64_t removed = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(client_->DeleteByIDs(ctx, project_, table_, c.ids).ok());
    removed += c.removed;
    EXPECT_EQ(count(), before - removed) << c.ids.size() << " ids";
  }
  for (const char* id : {"a1", "b2", "c3"}) {
    auto row = client_->FindByID(ctx, project_, table_, id);
    ASSERT_TRUE(row.ok());
    EXPECT_TRUE(row->empty()) << id;
  }
}

// A reported failure answers the code, a generic message and the request's
// trace id; the statement, its bound values and the database's words are in
// one error line of the log, with the trace id.
TEST_P(ClientTest, AConditionalUpdateWritesOnlyWhileTheRowHoldsWhatWasExpected) {
  SaveAll(Dataset());
  const Context ctx = Context::Background();
  struct Case {
    const char* name;
    Row expected;
    int64_t affected;
  };
  // Every case targets a1 and writes only its name, so the columns being compared keep their
  // values from case to case. An empty set of expectations leaves the id as the sole condition,
  // and the row is updated.
  const std::vector<Case> cases = {
      {"matching", Row{{"groupId", "g"}, {"runMode", "one"}}, 1},
      {"one column differs", Row{{"groupId", "g"}, {"runMode", "node"}}, 0},
      {"null expected, value held", Row{{"device", nullptr}}, 0},
      {"nothing expected", Row(json::object()), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<int64_t> n =
        client_->UpdateByIDIf(ctx, project_, table_, "a1", c.expected, Row{{"name", c.name}});
    // A row that does not match is no error: the call succeeds and reports 0 affected rows.
    ASSERT_TRUE(n.ok()) << n.error().Error();
    EXPECT_EQ(*n, c.affected);
    Result<Row> a1 = client_->FindByID(ctx, project_, table_, "a1");
    ASSERT_TRUE(a1.ok());
    // Each case writes its own name, so a name left by an earlier case cannot pass for a
    // successful update.
    EXPECT_EQ((*a1)["name"] == c.name, c.affected == 1);
  }
  // A null expected value matches a null column.
  Result<int64_t> n = client_->UpdateByIDIf(ctx, project_, table_, "c3", Row{{"device", nullptr}},
                                            Row{{"name", "no device"}});
  ASSERT_TRUE(n.ok()) << n.error().Error();
  // In SQL "device = NULL" is never true, so one affected row shows that a null expectation is
  // compared in another way.
  EXPECT_EQ(*n, 1);
}

// Each case provokes a failure and checks both sides of it: the caller gets a generic message with
// the trace id, while the log gets one error line with the statement. The level is lowered to
// debug so that lines of failed attempts are written too, and those must not count as errors.
TEST_P(ClientTest, DatabaseFailuresAreReportedWithoutTheStatement) {
  SaveAll(Dataset());
  const int level = logger::GetLevel();
  logger::SetLevel(static_cast<int>(logger::Level::kDebug));
  Context ctx;
  ctx.Values().trace_id = "trace-db-1";
  struct Case {
    const char* name;
    std::function<Status()> run;
    std::string hidden;     // a bound value, never in the answer
    std::string statement;  // the start of the statement, logged
  } cases[] = {
      {"duplicate name",
       [&]() -> Status {
         // The unique index on name rejects a second record with the same name.
         auto r = client_->Save(
             ctx, project_, table_,
             Record("z1", "pump-1", "g", "secret-mode", nullptr, false, "2024-01-01 00:00:00"));
         if (r.ok()) return Ok();
         return std::move(r).error();
       },
       "secret-mode", "INSERT INTO"},
      {"unknown column",
       [&]() -> Status {
         // One migration, one retry, then the error.
         Result<QueryOption> q = ParseQueryOption(R"({"filter": {"nosuch": {"$regex": "^P"}}})");
         // The pattern "^P" is bound as the LIKE text "P%", which is the value this case then
         // looks for in the answer.
         if (!q.ok()) return std::move(q).error();
         std::vector<Row> rows;
         auto r = client_->FindFilter(ctx, project_, table_, *q, &rows);
         if (r.ok()) return Ok();
         return std::move(r).error();
       },
       "P%", "SELECT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so the count of error lines covers that case alone.
    logger::CapturedOutput out;
    Status st = c.run();
    ASSERT_FALSE(st.ok());
    const ResponseError& e = st.error();
    EXPECT_EQ(e.StatusCode, 400);
    EXPECT_EQ(e.Code, 100030001);
    EXPECT_EQ(e.Message, "数据库操作失败, trace_id: trace-db-1");
    EXPECT_EQ(e.Error(), e.Message);
    EXPECT_EQ(e.Data, json({{"trace_id", "trace-db-1"}}));
    // The unknown column's name is checked in both cases, as a database's own message would
    // usually repeat it.
    for (const std::string& word : {c.hidden, c.statement, std::string("nosuch")}) {
      EXPECT_EQ(e.Message.find(word), std::string::npos) << word;
    }
    std::vector<std::string> errors;
    for (const auto& line : out.Lines()) {
      if (line.find("level=error") != std::string::npos) errors.push_back(line);
    }
    // Exactly one line, although the unknown column is tried twice: the first attempt must not be
    // logged as an error.
    ASSERT_EQ(errors.size(), 1u) << out.Text();
    EXPECT_NE(errors[0].find("trace_id=trace-db-1"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.statement), std::string::npos) << errors[0];
  }
  logger::SetLevel(level);
}

TEST_P(ClientTest, ReplaceKeepsTheInsertionTimeOfAStoredRow) {
  now_ = Local(2024, 6, 1, 8, 30, 0);
  SaveAll(Dataset());
  const Context ctx = Context::Background();
  now_ = Local(2024, 7, 1, 9, 0, 0);
  Row replacement = Record("a1", "replaced", "g", "one", nullptr, nullptr, "2024-01-02 03:04:05");
  ASSERT_TRUE(client_->ReplaceByID(ctx, project_, table_, "a1", replacement).ok());
  replacement.erase("id");
  // The unique index on name would reject a second record called "replaced".
  replacement["name"] = "new";
  ASSERT_TRUE(client_->ReplaceByID(ctx, project_, table_, "n1", replacement).ok());
  // Sorting by id puts a1 at index 0 and n1 at index 1, which the checks below rely on.
  std::vector<Row> rows = Find(R"({"filter": {"id": {"$in": ["a1", "n1"]}}, "sort": {"id": 1}})");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["name"], "replaced");
  // The replacement ran with the clock at July 1, but the row keeps the June 1 time of its first
  // save.
  EXPECT_EQ(rows[0]["createTime"], "2024-06-01 08:30:00");
  EXPECT_EQ(rows[1]["createTime"], "2024-07-01 09:00:00");  // inserted by the replacement
}

TEST_P(ClientTest, ConcurrentFirstWritesToANewProjectAllSucceed) {
  constexpr int kWriters = 6;
  std::vector<std::thread> writers;
  // Sized before the threads start and never resized, so each writer can set its own element
  // without a lock. The main thread reads them only after joining all writers.
  std::vector<std::string> errors(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([this, i, &errors] {
      // The id also serves as the name, which has a unique index; with a shared name, all but one
      // writer would fail for that reason instead of the race.
      std::string id = "w" + std::to_string(i);
      Result<int64_t> saved = client_->Save(
          Context::Background(), project_, table_,
          Record(id.c_str(), id.c_str(), "g", "one", nullptr, nullptr, "2024-01-01 00:00:00"));
      if (!saved.ok()) errors[i] = saved.error().Error();
    });
  }
  for (auto& w : writers) w.join();
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(errors[i], "") << "writer " << i;
  Result<int64_t> total = client_->Count(Context::Background(), project_, table_, QueryOption{});
  ASSERT_TRUE(total.ok());
  // Counting the rows catches a save that reported success but was lost while another writer was
  // creating the table.
  EXPECT_EQ(*total, kWriters);
}

}  // namespace
}  // namespace service::database
