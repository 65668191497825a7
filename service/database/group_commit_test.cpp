// Inserts under concurrency: every row stored and visible to other
// connections when its caller is answered; on SQLite, rows sharing commits,
// and a failing row or a table's first write inside a batch failing or
// recovering alone. Sets of inserts: all rows or none, their tables made or
// migrated, and on SQLite a failing set inside a batch undoing only itself.

#include <algorithm>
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

// A second table beside the fixture's, as a step log beside its instruction.
TableDef StepTable(bool with_note = true) {
  Column id;
  id.name = "id";
  id.size = 30;
  id.primary_key = id.not_null = true;
  Column serial;
  serial.name = "serialNo";
  serial.not_null = true;
  Column note;
  note.name = "note";
  TableDef t{"qt_step", {id, serial}};
  if (with_note) t.columns.push_back(note);
  return t;
}

Row Step(const std::string& id) { return {{"id", id}, {"serialNo", "s-" + id}, {"note", "n"}}; }

int64_t Rows(Client& client, std::string_view project, const TableDef& table,
             const std::string& id) {
  QueryOption q;
  q.filter = {{"id", id}};
  Result<int64_t> n = client.Count(Context::Background(), project, table, q);
  EXPECT_TRUE(n.ok()) << n.error().Error();
  return n.ok() ? *n : -1;
}

TEST_P(ClientTest, ASetIsStoredWholeItsTablesMadeOrMigrated) {
  const Context ctx = Context::Background();
  const TableDef step = StepTable();
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  // The first set meets neither table (nor, on the servers, the project);
  // the second a step table of an older shape; the third both tables whole.
  const std::vector<Case> cases = {
      {"missing", [] {}},
      {"old shape",
       [&] {
         Drop(project_);
         if (GetParam() == Backend::kSqlite) {
           auto lease = db_->Acquire(ctx);
           ASSERT_TRUE(lease.ok());
           lease->Session() << "DROP TABLE qt_step";
         }
         ASSERT_TRUE(client_->CreateTable(ctx, project_, StepTable(false)).ok());
       }},
      {"present", [] {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    if (HasFatalFailure()) return;
    const std::string id = "r" + std::to_string(++n);
    const GroupCommitStats before = client_->GroupStats();
    Result<int64_t> saved =
        client_->SaveAll(ctx, project_, {{&table_, Numbered(id)}, {&step, Step(id)}});
    ASSERT_TRUE(saved.ok()) << saved.error().Error();
    EXPECT_EQ(*saved, 2);
    EXPECT_EQ(Rows(*client_, project_, table_, id), 1);
    EXPECT_EQ(Rows(*client_, project_, step, id), 1);
    if (GetParam() == Backend::kSqlite && std::string(c.name) == "present") {
      // Both rows went in one batch, hence one commit, and nothing ran alone.
      const GroupCommitStats after = client_->GroupStats();
      EXPECT_EQ(after.batches - before.batches, 1);
      EXPECT_EQ(after.rows - before.rows, 2);
      EXPECT_EQ(after.alone, before.alone);
    }
  }
  QueryOption q;
  q.filter = {{"note", "n"}};
  Result<int64_t> noted = client_->Count(ctx, project_, step, q);
  ASSERT_TRUE(noted.ok());
  EXPECT_EQ(*noted, 2);  // the migrated column holds the values written since
}

TEST_P(ClientTest, ASetWhoseSecondRowFailsLeavesNeitherRow) {
  const Context ctx = Context::Background();
  const TableDef step = StepTable();
  ASSERT_TRUE(client_->Save(ctx, project_, table_, Numbered("dup")).ok());
  ASSERT_TRUE(client_->Save(ctx, project_, step, Step("other")).ok());

  Result<int64_t> saved =
      client_->SaveAll(ctx, project_, {{&step, Step("s1")}, {&table_, Numbered("dup")}});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().Code, 100030001);
  EXPECT_EQ(Rows(*client_, project_, step, "s1"), 0);
  EXPECT_EQ(Rows(*client_, project_, table_, "dup"), 1);

  // The connection the failed set ran on serves the next set.
  saved = client_->SaveAll(ctx, project_, {{&step, Step("s2")}, {&table_, Numbered("n2")}});
  ASSERT_TRUE(saved.ok()) << saved.error().Error();
  EXPECT_EQ(Rows(*client_, project_, step, "s2"), 1);
}

// Held behind an outside write lock, one batch carries single inserts, a set
// whose second row is a duplicate key and a good set.
TEST_P(ClientTest, AFailingSetInABatchUndoesOnlyItself) {
  if (GetParam() != Backend::kSqlite) GTEST_SKIP() << "group commit is SQLite's";
  const Context ctx = Context::Background();
  const TableDef step = StepTable();
  ASSERT_TRUE(client_->Save(ctx, project_, table_, Numbered("dup")).ok());
  ASSERT_TRUE(client_->Save(ctx, project_, step, Step("first")).ok());
  const int64_t alone_before = client_->GroupStats().alone;

  soci::session outside(soci::sqlite3, "db=" + (dir_ / "records.db").string());
  outside << "BEGIN IMMEDIATE";

  struct Writer {
    std::vector<Insert> rows;
    bool ok = false;
    int code = 0;
  };
  std::vector<Writer> writers = {
      {{{&table_, Numbered("g1")}}},
      {{{&step, Step("bad")}, {&table_, Numbered("dup")}}},
      {{{&step, Step("good")}, {&table_, Numbered("g2")}}},
      {{{&table_, Numbered("g3")}}},
  };
  auto write = [&](Writer& w) {
    Result<int64_t> r = client_->SaveAll(ctx, project_, w.rows);
    w.ok = r.ok();
    if (!r.ok()) w.code = r.error().Code;
  };
  Writer leading{{{&table_, Numbered("g0")}}};
  std::thread leader([&] { write(leading); });
  ASSERT_TRUE(WaitFor([&] {
    GroupCommitStats s = client_->GroupStats();
    return s.leading && s.queued == 0;
  }));
  std::vector<std::thread> threads;
  for (auto& w : writers) threads.emplace_back([&] { write(w); });
  const bool queued =
      WaitFor([&] { return client_->GroupStats().queued == static_cast<int64_t>(writers.size()); });
  outside << "ROLLBACK";
  leader.join();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(queued);

  EXPECT_TRUE(leading.ok);
  EXPECT_TRUE(writers[0].ok);
  EXPECT_FALSE(writers[1].ok);
  EXPECT_EQ(writers[1].code, 100030001);
  EXPECT_TRUE(writers[2].ok);
  EXPECT_TRUE(writers[3].ok);
  GroupCommitStats stats = client_->GroupStats();
  EXPECT_EQ(stats.largest_batch, 6);         // every row of the four writers
  EXPECT_EQ(stats.alone - alone_before, 1);  // only the failing set ran alone
  for (const char* id : {"g0", "g1", "g2", "g3", "dup"}) {
    EXPECT_EQ(Rows(*client_, project_, table_, id), 1) << id;
  }
  EXPECT_EQ(Rows(*client_, project_, step, "good"), 1);
  EXPECT_EQ(Rows(*client_, project_, step, "bad"), 0);
}

// One held batch with sets failing at their first row and after it, between
// single inserts and good sets: whatever order the writers queued in, each
// failing set runs alone and leaves no row, and every other row is stored
// by the batch.
TEST_P(ClientTest, SetsFailingAtAnyRowInOneBatchEachRunAlone) {
  if (GetParam() != Backend::kSqlite) GTEST_SKIP() << "group commit is SQLite's";
  const Context ctx = Context::Background();
  const TableDef step = StepTable();
  ASSERT_TRUE(client_->Save(ctx, project_, table_, Numbered("dup")).ok());
  ASSERT_TRUE(client_->Save(ctx, project_, step, Step("first")).ok());
  const GroupCommitStats before = client_->GroupStats();

  soci::session outside(soci::sqlite3, "db=" + (dir_ / "records.db").string());
  outside << "BEGIN IMMEDIATE";

  struct Writer {
    std::vector<Insert> rows;
    bool fails;
    bool ok = false;
    int code = 0;
  };
  std::vector<Writer> writers = {
      {{{&table_, Numbered("g1")}}, false},
      {{{&table_, Numbered("dup")}, {&step, Step("at-first")}}, true},
      {{{&step, Step("after-1")}, {&table_, Numbered("dup")}}, true},
      {{{&step, Step("good-1")}, {&table_, Numbered("g2")}}, false},
      {{{&step, Step("after-2")}, {&table_, Numbered("dup")}}, true},
      {{{&step, Step("good-2")}, {&table_, Numbered("g3")}}, false},
      {{{&table_, Numbered("g4")}}, false},
  };
  auto write = [&](Writer& w) {
    Result<int64_t> r = client_->SaveAll(ctx, project_, w.rows);
    w.ok = r.ok();
    if (r.ok()) {
      EXPECT_EQ(*r, static_cast<int64_t>(w.rows.size()));
    } else {
      w.code = r.error().Code;
    }
  };
  Writer leading{{{&table_, Numbered("g0")}}, false};
  std::thread leader([&] { write(leading); });
  ASSERT_TRUE(WaitFor([&] {
    GroupCommitStats s = client_->GroupStats();
    return s.leading && s.queued == 0;
  }));
  std::vector<std::thread> threads;
  for (auto& w : writers) threads.emplace_back([&] { write(w); });
  const bool queued =
      WaitFor([&] { return client_->GroupStats().queued == static_cast<int64_t>(writers.size()); });
  outside << "ROLLBACK";
  leader.join();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(queued);

  EXPECT_TRUE(leading.ok);
  for (size_t i = 0; i < writers.size(); ++i) {
    EXPECT_EQ(writers[i].ok, !writers[i].fails) << "writer " << i;
    if (writers[i].fails) {
      EXPECT_EQ(writers[i].code, 100030001) << "writer " << i;
    }
  }
  const GroupCommitStats stats = client_->GroupStats();
  EXPECT_EQ(stats.batches - before.batches, 2);  // the leader's and the held one
  EXPECT_EQ(stats.largest_batch, 12);            // every row of the seven writers
  EXPECT_EQ(stats.alone - before.alone, 3);      // only the failing sets ran alone
  for (const char* id : {"g0", "g1", "g2", "g3", "g4", "dup"}) {
    EXPECT_EQ(Rows(*client_, project_, table_, id), 1) << id;
  }
  for (const char* id : {"good-1", "good-2"})
    EXPECT_EQ(Rows(*client_, project_, step, id), 1) << id;
  for (const char* id : {"at-first", "after-1", "after-2"}) {
    EXPECT_EQ(Rows(*client_, project_, step, id), 0) << id;
  }
}

// The statement of an insert is kept prepared per connection: changed by
// another connection between two inserts of the same statement, the table
// still gets every row, each value in its own column.
TEST_P(ClientTest, ATableChangedBetweenInsertsGetsEveryRowInItsColumns) {
  const Context ctx = Context::Background();
  const Dialect d = client_->dialect();
  const std::string address = TableAddress(d, project_, table_.name);
  TableDef reversed = table_;
  std::reverse(reversed.columns.begin(), reversed.columns.end());
  auto outside = [&](const std::vector<std::string>& sqls) {
    if (GetParam() == Backend::kSqlite) {
      soci::session s(soci::sqlite3, "db=" + (dir_ / "records.db").string());
      for (const auto& sql : sqls) s << sql;
      return;
    }
    auto lease = db_->Acquire(ctx);
    ASSERT_TRUE(lease.ok());
    for (const auto& sql : sqls) lease->Session() << sql;
  };
  struct Case {
    const char* name;
    std::vector<std::string> change;
    bool kept;   // the rows written before the change are still there
    bool alone;  // on SQLite the insert after the change fails in its batch
  };
  const std::vector<Case> cases = {
      {"a column added", {"ALTER TABLE " + address + " ADD COLUMN extra TEXT"}, true, false},
      {"made again with its columns in reverse order",
       {"DROP TABLE " + address, CreateTableDDL(d, address, reversed)},
       false,
       false},
      {"dropped", {"DROP TABLE " + address}, false, true},
  };
  auto row = [](const std::string& id) {
    return Record(id.c_str(), ("name-" + id).c_str(), ("group-" + id).c_str(),
                  ("mode-" + id).c_str(), nlohmann::json{{"at", id}}, true, "2024-05-14 10:20:30");
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> ids = {"c" + std::to_string(++n), "c" + std::to_string(++n),
                                          "c" + std::to_string(++n)};
    // The first insert makes the table, the second runs the statement kept
    // from it, the third runs it again after the change.
    for (int i = 0; i < 2; ++i) {
      Result<int64_t> saved = client_->Save(ctx, project_, table_, row(ids[i]));
      ASSERT_TRUE(saved.ok()) << saved.error().Error();
    }
    outside(c.change);
    if (HasFatalFailure()) return;
    const int64_t alone_before = client_->GroupStats().alone;
    Result<int64_t> saved = client_->Save(ctx, project_, table_, row(ids[2]));
    ASSERT_TRUE(saved.ok()) << saved.error().Error();
    EXPECT_EQ(*saved, 1);
    // A table that still exists takes the row in the batch, through the
    // kept statement prepared again, not through the retry alone.
    if (GetParam() == Backend::kSqlite) {
      EXPECT_EQ(client_->GroupStats().alone - alone_before, c.alone ? 1 : 0);
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      Result<Row> got = client_->FindByID(ctx, project_, table_, ids[i]);
      ASSERT_TRUE(got.ok()) << got.error().Error();
      if (i < 2 && !c.kept) {
        EXPECT_TRUE(got->empty()) << ids[i];
        continue;
      }
      const Row want = row(ids[i]);
      for (const char* k : {"id", "name", "groupId", "runMode", "device", "disable", "time"}) {
        EXPECT_EQ(got->value(k, nlohmann::json()), want[k]) << ids[i] << " " << k;
      }
    }
    outside({"DROP TABLE " + address});
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace service::database
