// PostgreSQL's prepared statements per connection: placeholders rewritten
// for the server, values stored as SOCI stores them, one preparation per
// statement and connection, failures that keep or drop a statement, and a
// full cache starting over on the server too.

#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "service/database/init_db.h"
#include "service/database/server_config_fixture.h"
#include "service/database/statement_cache.h"

namespace service::database {
namespace {

// The numbers shift by one because the input counts placeholders from 0 and PostgreSQL from 1:
// ":p10" must become "$11", which also shows that the whole number is read and not just its first
// digit. A quote left open runs to the end of the text, so the ":p0" behind it stays as it is.
TEST(PostgresPositional, RewritesPlaceholdersOutsideQuotes) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(INSERT INTO "p"."t" ("a","b") VALUES (:p0,:p1))",
       R"(INSERT INTO "p"."t" ("a","b") VALUES ($1,$2))"},
      {"UPDATE t SET a = :p10 WHERE id = :p9", "UPDATE t SET a = $11 WHERE id = $10"},
      // Quoted identifiers and literals keep their text, doubled quotes too.
      {R"(SELECT "x:p1", "a""b:p2" FROM t WHERE c = :p0)",
       R"(SELECT "x:p1", "a""b:p2" FROM t WHERE c = $1)"},
      {"SELECT ':p0', 'it''s :p1' WHERE d = :p2", "SELECT ':p0', 'it''s :p1' WHERE d = $3"},
      // A cast is not a placeholder, nor a colon before other text.
      {"SELECT a::text = :p0, b::p1 FROM t", "SELECT a::text = $1, b::p1 FROM t"},
      {"SELECT :pa, :p", "SELECT :pa, :p"},
      {"SELECT 'open :p0", "SELECT 'open :p0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PostgresPositional(c.in), c.out);
  }
}

// Gives a test its own schema on a real PostgreSQL server. The table is not made here but by
// MakeTable in the test, since one test needs it to be missing first. The expected cache sizes
// count from an empty cache, so they rely on SetUp opening the database anew for the test.
class PgStatementCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    auto init = InitDB(PostgresTestConfig());
    // A failed assertion leaves SetUp with `db_` and `cleanup_` still empty, and gtest runs
    // TearDown even then; that is why both are tested there.
    ASSERT_TRUE(init.ok()) << init.error().Error();
    db_ = init->first;
    cleanup_ = init->second;
    // Random bits mixed with the process id make it unlikely that test runs sharing a server pick
    // the same schema. The remainder has at most 12 digits, so the name stays at 15 characters or
    // fewer, well under PostgreSQL's identifier limit.
    std::mt19937_64 gen(std::random_device{}() ^ static_cast<uint64_t>(::getpid()));
    schema_ = "sc_" + std::to_string(gen() % 1000000000000ULL);
    // Already quoted and qualified, so it can be joined into SQL text as it stands.
    table_ = "\"" + schema_ + "\".\"t\"";
    auto lease = db_->Acquire(Context::Background());
    ASSERT_TRUE(lease.ok());
    lease->Session() << "CREATE SCHEMA \"" + schema_ + "\"";
  }
  void TearDown() override {
    // The lease lives in this block only, so it is gone before the database is let go and
    // `cleanup_` runs. CASCADE takes the test's table along with the schema.
    if (db_) {
      auto lease = db_->Acquire(Context::Background());
      if (lease.ok()) lease->Session() << "DROP SCHEMA IF EXISTS \"" + schema_ + "\" CASCADE";
    }
    db_.reset();
    if (cleanup_) cleanup_();
  }

  // The boolean column `b` is filled from integer values in these tests: 1 and 0 reach the server
  // as texts, which it reads as true and false.
  void MakeTable(soci::session& s) {
    s << "CREATE TABLE " + table_ +
             " (id text PRIMARY KEY, n bigint, r double precision, b boolean, note text)";
  }

  // The statements prepared on the lease's connection by the cache.
  static int Prepared(soci::session& s) {
    // Starts at -1, which no count can be, so a result that was not filled in cannot pass for zero
    // statements.
    int n = -1;
    // The view pg_prepared_statements shows the current session's statements only, so `s` must be
    // the session of the lease whose cache is being tested. The backslash makes LIKE take the
    // underscore literally instead of as a wildcard.
    s << "SELECT count(*) FROM pg_prepared_statements WHERE name LIKE 'driver\\_%'", soci::into(n);
    return n;
  }

  // The SQL text is the same for every call within a test and the values travel in the arguments
  // alone, so repeated calls share one cache entry.
  SqlText Insert(std::string id, BoundValue n, BoundValue r, BoundValue b, BoundValue note) {
    return SqlText{
        "INSERT INTO " + table_ + " (id, n, r, b, note) VALUES (:p0, :p1, :p2, :p3, :p4)",
        {TextValue(std::move(id)), std::move(n), std::move(r), std::move(b), std::move(note)}};
  }

  // The stored row as the server prints it.
  static std::string Stored(soci::session& s, const std::string& table, const std::string& id) {
    std::string out;
    // Preset to null so that a query finding no row ends as "(none)". A row that exists cannot
    // give null here, because concat_ws with a fixed separator returns a text.
    soci::indicator ind = soci::i_null;
    // concat_ws skips nulls, which would shift the later columns; coalesce keeps their places by
    // writing the word null, as in "null|null|null|first".
    s << "SELECT concat_ws('|', coalesce(n::text, 'null'), coalesce(r::text, 'null'), "
         "coalesce(b::text, 'null'), coalesce(note, 'null')) FROM " +
             table + " WHERE id = :id",
        soci::use(id), soci::into(out, ind);
    return ind == soci::i_null ? "(none)" : out;
  }

  std::shared_ptr<Database> db_;
  std::function<void()> cleanup_;
  std::string schema_;
  std::string table_;
};

BoundValue Int(long long v) { return BoundValue{BoundValue::Kind::kInt, "", v, 0}; }
BoundValue Real(double v) { return BoundValue{BoundValue::Kind::kDouble, "", 0, v}; }
BoundValue Null() { return BoundValue{}; }

// The same values bound through SOCI, as every other statement of the
// client binds them.
void InsertThroughSoci(soci::session& s, const SqlText& sql) {
  soci::statement st(s);
  // SOCI keeps references to the bound variables until the statement runs, so these vectors get
  // their full size up front: growing them in the loop could move elements already bound. Argument
  // i uses slot i of the vector for its kind and of `inds`.
  std::vector<std::string> texts(sql.args.size());
  std::vector<long long> ints(sql.args.size());
  std::vector<double> reals(sql.args.size());
  std::vector<soci::indicator> inds(sql.args.size(), soci::i_ok);
  for (size_t i = 0; i < sql.args.size(); ++i) {
    const BoundValue& v = sql.args[i];
    switch (v.kind) {
      case BoundValue::Kind::kNull:
        // The indicator alone makes the value null; the empty text beside it only gives SOCI a
        // variable to bind.
        inds[i] = soci::i_null;
        st.exchange(soci::use(texts[i], inds[i]));
        break;
      case BoundValue::Kind::kText:
        texts[i] = v.text;
        st.exchange(soci::use(texts[i], inds[i]));
        break;
      case BoundValue::Kind::kInt:
        ints[i] = v.integer;
        st.exchange(soci::use(ints[i], inds[i]));
        break;
      case BoundValue::Kind::kDouble:
        reals[i] = v.real;
        st.exchange(soci::use(reals[i], inds[i]));
        break;
    }
  }
  // The values are registered by exchange before this point; define_and_bind then attaches them to
  // the prepared text, and execute(true) runs it with data exchange.
  st.alloc();
  st.prepare(sql.sql);
  st.define_and_bind();
  st.execute(true);
}

// Stores the same values twice, row "c0" through the cache and row "s0" through SOCI and so on,
// then compares how the server prints both rows.
TEST_F(PgStatementCacheTest, ValuesAreStoredAsSociStoresThem) {
  auto lease = db_->Acquire(Context::Background());
  ASSERT_TRUE(lease.ok());
  MakeTable(lease->Session());
  const struct {
    const char* name;
    BoundValue n, r, b, note;
  } cases[] = {
      {"nulls", Null(), Null(), Null(), Null()},
      {"extremes", Int(-9223372036854775807LL), Real(1e300), Int(1),
       TextValue("it's \"quoted\", 中文, a\\b")},
      {"fractions", Int(0), Real(0.1), Int(0), TextValue("")},
      {"negative", Int(42), Real(-2.5e-8), Int(1), TextValue("$1 :p0")},
  };
  PgStatementCache& cache = PgStatementCache::Of(*lease);
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mine = "c" + std::to_string(i), theirs = "s" + std::to_string(i);
    ++i;
    PgFailure failed;
    std::optional<int64_t> affected = cache.Run(Insert(mine, c.n, c.r, c.b, c.note), &failed);
    ASSERT_TRUE(affected.has_value()) << failed.message;
    EXPECT_EQ(*affected, 1);
    InsertThroughSoci(lease->Session(), Insert(theirs, c.n, c.r, c.b, c.note));
    const std::string stored = Stored(lease->Session(), table_, mine);
    EXPECT_NE(stored, "(none)");
    EXPECT_EQ(stored, Stored(lease->Session(), table_, theirs));
  }
  // Comparing the two paths would miss an error they share, so the "extremes" row, index 1, is
  // also checked against a fixed text.
  EXPECT_EQ(Stored(lease->Session(), table_, "c1"),
            "-9223372036854775807|1e+300|true|it's \"quoted\", 中文, a\\b");
}

TEST_F(PgStatementCacheTest, AStatementIsPreparedOncePerConnection) {
  auto lease = db_->Acquire(Context::Background());
  ASSERT_TRUE(lease.ok());
  MakeTable(lease->Session());
  PgStatementCache& cache = PgStatementCache::Of(*lease);
  // The ids differ in the bound value and not in the text, so three runs leave one statement but
  // three rows.
  for (const char* id : {"a", "b", "c"}) {
    PgFailure failed;
    ASSERT_TRUE(cache.Run(Insert(id, Int(1), Null(), Null(), Null()), &failed)) << failed.message;
  }
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(Prepared(lease->Session()), 1);
  int rows = 0;
  lease->Session() << "SELECT count(*) FROM " + table_, soci::into(rows);
  EXPECT_EQ(rows, 3);
  // The cache belongs to the connection: the same lease state next time.
  EXPECT_EQ(&PgStatementCache::Of(*lease), &cache);
}

TEST_F(PgStatementCacheTest, AStatementThatCannotBePreparedIsNotKeptOneThatFailsIs) {
  auto lease = db_->Acquire(Context::Background());
  ASSERT_TRUE(lease.ok());
  PgStatementCache& cache = PgStatementCache::Of(*lease);
  PgFailure failed;
  // The table does not exist yet, so the server already refuses to prepare the statement, and
  // neither the cache nor the server may hold it afterwards.
  EXPECT_FALSE(cache.Run(Insert("a", Int(1), Null(), Null(), Null()), &failed));
  EXPECT_EQ(failed.sqlstate, "42P01");  // undefined table
  EXPECT_NE(failed.message.find("does not exist"), std::string::npos) << failed.message;
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(Prepared(lease->Session()), 0);

  MakeTable(lease->Session());
  failed = {};
  ASSERT_TRUE(cache.Run(Insert("a", Int(1), Null(), Null(), Null()), &failed)) << failed.message;
  // A duplicate key fails at execution; the statement stays and runs again.
  EXPECT_FALSE(cache.Run(Insert("a", Int(2), Null(), Null(), Null()), &failed));
  // SQLSTATE 23505 is a unique violation, here on the primary key "a".
  EXPECT_EQ(failed.sqlstate, "23505");
  EXPECT_EQ(cache.size(), 1u);
  failed = {};
  // An empty optional is unequal to 1, so this checks both that the run succeeded and that it
  // changed one row.
  EXPECT_EQ(cache.Run(Insert("b", Int(2), Null(), Null(), Null()), &failed), 1) << failed.message;
  EXPECT_EQ(Prepared(lease->Session()), 1);
}

// Fills the cache to its limit of 64 texts, k from 0 to 63. The text for k = 64 then empties it
// and is kept as its single entry, and the server's own list must shrink the same way.
TEST_F(PgStatementCacheTest, AFullCacheStartsOverOnTheServerToo) {
  auto lease = db_->Acquire(Context::Background());
  ASSERT_TRUE(lease.ok());
  MakeTable(lease->Session());
  PgStatementCache& cache = PgStatementCache::Of(*lease);
  // Texts differing in a constant: one statement each.
  auto numbered = [&](size_t k) {
    // `k` is written into the text to make a new cache key, while the id is bound and differs too,
    // so the rows do not collide on the primary key.
    return SqlText{"INSERT INTO " + table_ + " (id, n) VALUES (:p0, " + std::to_string(k) + ")",
                   {TextValue("k" + std::to_string(k))}};
  };
  PgFailure failed;
  for (size_t k = 0; k < PgStatementCache::kMaxStatements; ++k) {
    ASSERT_TRUE(cache.Run(numbered(k), &failed)) << failed.message;
  }
  EXPECT_EQ(cache.size(), PgStatementCache::kMaxStatements);
  EXPECT_EQ(Prepared(lease->Session()), static_cast<int>(PgStatementCache::kMaxStatements));
  ASSERT_TRUE(cache.Run(numbered(PgStatementCache::kMaxStatements), &failed)) << failed.message;
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(Prepared(lease->Session()), 1);
  // The first text is prepared anew under a new name and still runs.
  lease->Session() << "DELETE FROM " + table_;
  // Row "k0" from the first loop had to be deleted before this, or the insert would fail on the
  // primary key. The size becomes 2: the text for k = 64 and this one.
  ASSERT_TRUE(cache.Run(numbered(0), &failed)) << failed.message;
  EXPECT_EQ(cache.size(), 2u);
}

// RunOnce runs without preparing anything.
TEST_F(PgStatementCacheTest, AStatementRunOnceIsNotPrepared) {
  auto lease = db_->Acquire(Context::Background());
  ASSERT_TRUE(lease.ok());
  MakeTable(lease->Session());
  PgStatementCache& cache = PgStatementCache::Of(*lease);
  PgFailure failed;
  // One statement with two rows: the arguments fill them in turn, :p0 and :p1 the first, :p2 and
  // :p3 the second, hence 2 changed rows.
  SqlText two{"INSERT INTO " + table_ + " (id, note) VALUES (:p0, :p1), (:p2, :p3)",
              {TextValue("x"), TextValue("first"), TextValue("y"), Null()}};
  EXPECT_EQ(cache.RunOnce(two, &failed), 2) << failed.message;
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(Prepared(lease->Session()), 0);
  EXPECT_EQ(Stored(lease->Session(), table_, "x"), "null|null|null|first");
  EXPECT_EQ(Stored(lease->Session(), table_, "y"), "null|null|null|null");
  // A failing row fails the whole statement: neither row is stored.
  SqlText again{two.sql, {TextValue("z"), Null(), TextValue("x"), Null()}};
  // Row "x" is left from the first run, so the second row breaks the primary key and takes the new
  // "z" down with it.
  EXPECT_FALSE(cache.RunOnce(again, &failed));
  EXPECT_EQ(failed.sqlstate, "23505");
  EXPECT_EQ(Stored(lease->Session(), table_, "z"), "(none)");
}

}  // namespace
}  // namespace service::database
