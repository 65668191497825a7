// Inserts under concurrency: every row stored and visible to other
// connections when its caller is answered; on SQLite, rows sharing commits,
// and a failing row or a table's first write inside a batch failing or
// recovering alone.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "service/database/client_fixture.h"

namespace service::database {
namespace {

// Waits up to 3 s (below SQLite's 5 s busy timeout) for `done`.
bool WaitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

Row Numbered(const std::string& id) {
  return Record(id.c_str(), id.c_str(), "g", "one", nullptr, nullptr, "2024-01-01 00:00:00");
}

TEST_P(ClientTest, ConcurrentInsertsAreAllStoredAndCommittedWhenAnswered) {
  ASSERT_TRUE(client_->CreateTable(Context::Background(), project_, table_).ok());
  constexpr int kWriters = 32;
  constexpr int kEach = 25;
  std::atomic<int> failed{0};
  std::atomic<int> unseen{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
        Result<int64_t> saved =
            client_->Save(Context::Background(), project_, table_, Numbered(id));
        if (!saved.ok() || *saved != 1) {
          ++failed;
          continue;
        }
        // Another connection sees the row as soon as its caller is answered:
        // the commit holding it came first.
        auto lease = db_->Acquire(Context::Background());
        if (!lease.ok()) {
          ++unseen;
          continue;
        }
        int n = 0;
        lease->Session() << "SELECT count(*) FROM " +
                                TableAddress(client_->dialect(), project_, table_.name) +
                                " WHERE " + QuoteIdent(client_->dialect(), "id") + " = :id",
            soci::use(id), soci::into(n);
        if (n != 1) ++unseen;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(unseen.load(), 0);
  Result<int64_t> total = client_->Count(Context::Background(), project_, table_, QueryOption{});
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, kWriters * kEach);

  GroupCommitStats stats = client_->GroupStats();
  if (GetParam() != Backend::kSqlite) {
    EXPECT_EQ(stats.rows, 0);  // the servers keep one commit per insert
    return;
  }
  EXPECT_EQ(stats.rows, kWriters * kEach);
  EXPECT_EQ(stats.alone, 0);
  // 32 writers waiting on fsyncs: rows share commits.
  EXPECT_LT(stats.batches, stats.rows);
  EXPECT_GT(stats.largest_batch, 1);
}

// A batch is held back behind an outside write lock until every insert is
// queued; then one transaction carries good rows, a duplicate key and the
// first writes of a table that does not exist yet.
TEST_P(ClientTest, ABadRowOrAFirstWriteInABatchFailsOrRecoversAlone) {
  if (GetParam() != Backend::kSqlite) GTEST_SKIP() << "group commit is SQLite's";
  const Context ctx = Context::Background();
  ASSERT_TRUE(client_->Save(ctx, project_, table_, Numbered("dup")).ok());  // creates the table
  const int64_t alone_before = client_->GroupStats().alone;
  TableDef fresh = table_;
  fresh.name = "qt_fresh";

  soci::session outside(soci::sqlite3, "db=" + (dir_ / "records.db").string());
  outside << "BEGIN IMMEDIATE";

  struct Insert {
    std::string id;
    const TableDef* table;
    bool ok = false;
    int code = 0;
  };
  std::vector<Insert> inserts = {{"g1", &table_},  {"g2", &table_}, {"g3", &table_},
                                 {"dup", &table_}, {"f1", &fresh},  {"f2", &fresh}};
  auto save = [&](Insert& in) {
    Result<int64_t> r = client_->Save(ctx, project_, *in.table, Numbered(in.id));
    in.ok = r.ok();
    if (!r.ok()) in.code = r.error().Code;
  };

  // The first insert leads a batch that waits for the outside lock.
  Insert first{"g0", &table_};
  std::thread leader([&] { save(first); });
  ASSERT_TRUE(WaitFor([&] {
    GroupCommitStats s = client_->GroupStats();
    return s.leading && s.queued == 0;
  }));
  std::vector<std::thread> threads;
  for (auto& in : inserts) threads.emplace_back([&] { save(in); });
  const bool queued =
      WaitFor([&] { return client_->GroupStats().queued == static_cast<int64_t>(inserts.size()); });
  outside << "ROLLBACK";
  leader.join();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(queued);

  EXPECT_TRUE(first.ok);
  for (const auto& in : inserts) {
    SCOPED_TRACE(in.id);
    EXPECT_EQ(in.ok, in.id != "dup");
    EXPECT_EQ(in.code, in.id == "dup" ? 100030001 : 0);
  }
  GroupCommitStats stats = client_->GroupStats();
  EXPECT_EQ(stats.largest_batch, static_cast<int64_t>(inserts.size()));
  EXPECT_EQ(stats.alone - alone_before, 3);  // the duplicate and the two first writes

  Result<int64_t> kept = client_->Count(ctx, project_, table_, QueryOption{});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, 5);  // dup, g0 to g3
  Result<int64_t> created = client_->Count(ctx, project_, fresh, QueryOption{});
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(*created, 2);
}

}  // namespace
}  // namespace service::database
