// The record operations of the client on SQLite, PostgreSQL and MariaDB:
// reads, updates, replaces and deletes, a project never written, database
// failures and concurrent first writes.

#include "service/database/client.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/database/client_fixture.h"

namespace service::database {
namespace {

using nlohmann::json;

TEST_P(ClientTest, NeverWrittenProjectIsEmptyAndReadByIdIsNotFound) {
  QueryOption q;
  q.with_count = true;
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
  fresh.erase("id");
  replaced = client_->ReplaceByID(ctx, project_, table_, "n1", fresh);
  ASSERT_TRUE(replaced.ok()) << replaced.error().Error();
  EXPECT_EQ(*replaced, 1);
  Result<Row> n1 = client_->FindByID(ctx, project_, table_, "n1");
  ASSERT_TRUE(n1.ok());
  EXPECT_EQ((*n1)["name"], "fresh");

  Result<int64_t> total = client_->Count(ctx, project_, table_, QueryOption{});
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, 10);

  ASSERT_TRUE(client_->DeleteByID(ctx, project_, table_, "n1").ok());
  ASSERT_TRUE(client_->DeleteByID(ctx, project_, table_, "n1").ok());  // already gone
  total = client_->Count(ctx, project_, table_, QueryOption{});
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, 9);
}

TEST_P(ClientTest, DatabaseFailuresAreReportedWithTheDatabaseCode) {
  SaveAll(Dataset());
  // The unique index on name rejects a second record with the same name.
  Result<int64_t> dup =
      client_->Save(Context::Background(), project_, table_,
                    Record("z1", "pump-1", "g", "one", nullptr, false, "2024-01-01 00:00:00"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().StatusCode, 400);
  EXPECT_EQ(dup.error().Code, 100030001);
  EXPECT_FALSE(dup.error().Error().empty());

  // A filter on a column no definition has: one migration, one retry, then the error.
  Result<QueryOption> q = ParseQueryOption(R"({"filter": {"nosuch": 1}})");
  ASSERT_TRUE(q.ok());
  std::vector<Row> rows;
  Result<int64_t> n = client_->FindFilter(Context::Background(), project_, table_, *q, &rows);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Code, 100030001);
}

TEST_P(ClientTest, ConcurrentFirstWritesToANewProjectAllSucceed) {
  constexpr int kWriters = 6;
  std::vector<std::thread> writers;
  std::vector<std::string> errors(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([this, i, &errors] {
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
  EXPECT_EQ(*total, kWriters);
}

}  // namespace
}  // namespace service::database
