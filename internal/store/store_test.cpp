// A store over one real table on SQLite: records go in and come back as they
// were written, through every operation of the store.

#include "internal/store/store.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "service/database/init_db.h"

namespace internal::store {
namespace {

namespace fs = std::filesystem;
using entity::DriverInstance;
using service::database::QueryOption;
using namespace std::chrono_literals;

// 2024-05-06 07:08:09 UTC.
constexpr std::chrono::sys_seconds kNow{std::chrono::seconds(1714979289)};

// Gives each test its own SQLite file in a new temporary directory, so no test sees another's rows
// and each starts without the table.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    std::string tmpl = (fs::temp_directory_path() / "store-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string's own buffer, so `tmpl` holds the real directory
    // name only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    service::config::DBConfig cfg;
    cfg.DBType = "sqlite3";
    cfg.Sqlite3.Path = (dir_ / "records.db").string();
    auto init = service::database::InitDB(cfg);
    ASSERT_TRUE(init.ok()) << init.error().Error();
    cleanup_ = init->second;
    // The fixed clock makes the creation time of an inserted record exactly kNow, which the tests
    // can then compare for equality. The store keeps the client alive after this local goes.
    auto client = std::make_shared<service::database::Client>(init->first, [] { return kNow; });
    store_ = std::make_unique<Store<DriverInstance>>(client);
  }
  void TearDown() override {
    // The store holds the last reference to the client, so it goes before the database is cleaned
    // up, and the files are removed last. The cleanup is empty when SetUp stopped before InitDB
    // succeeded.
    store_.reset();
    if (cleanup_) cleanup_();
    fs::remove_all(dir_);
  }

  static DriverInstance Instance(const std::string& id, const std::string& name) {
    DriverInstance r;
    r.id = id;
    r.name = name;
    r.group_id = "g1";
    r.driver_type = "modbus";
    r.run_mode = "one";
    r.distributed = "all";
    return r;
  }

  // A braced list of pairs such as {{"groupId", "g1"}} becomes the JSON object {"groupId": "g1"},
  // mapping column to wanted value.
  static QueryOption Filter(nlohmann::json filter) {
    QueryOption q;
    q.filter = std::move(filter);
    return q;
  }

  const service::Context ctx_ = service::Context::Background();
  const std::string project_ = "p1";
  fs::path dir_;
  std::function<void()> cleanup_;
  std::unique_ptr<Store<DriverInstance>> store_;
};

TEST_F(StoreTest, RecordsComeBackAsWritten) {
  DriverInstance full = Instance("i1", "pump");
  // A present false must come back as false, not as absent; the second record below leaves the
  // field unset to cover the other case.
  full.is_driver_template = false;
  full.user_id = "u1";
  full.disable = true;
  full.device = R"({"host":"10.0.0.1","port":502})";
  full.template_config = "[]";
  full.auto_reload = R"({"enable":true})";
  // One day before the clock, so the comparison fails if insertion overwrites a creation time the
  // record already carries.
  full.create_time = entity::Time(std::chrono::sys_seconds(kNow - 24h));
  auto written = store_->Insert(ctx_, project_, full);
  ASSERT_TRUE(written.ok()) << written.error().Error();
  EXPECT_EQ(*written, 1);

  auto found = store_->FindByID(ctx_, project_, "i1");
  ASSERT_TRUE(found.ok()) << found.error().Error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, full);

  // Absent fields stay absent; the creation time is the insertion time.
  ASSERT_TRUE(store_->Insert(ctx_, project_, Instance("i2", "fan")).ok());
  found = store_->FindByID(ctx_, project_, "i2");
  ASSERT_TRUE(found.ok() && found->has_value());
  DriverInstance sparse = Instance("i2", "fan");
  sparse.create_time = entity::Time(kNow);
  EXPECT_EQ(**found, sparse);
}

TEST_F(StoreTest, MissingRecordIsNothing) {
  // A table not created yet is the database client's not-found.
  auto found = store_->FindByID(ctx_, project_, "nope");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().Code, service::database::kNotFoundCode);
  EXPECT_EQ(found.error().StatusCode, 404);
  // This first insert creates the table, so the same lookup changes from a not-found error to a
  // successful result holding nothing.
  ASSERT_TRUE(store_->Insert(ctx_, project_, Instance("i1", "pump")).ok());
  found = store_->FindByID(ctx_, project_, "nope");
  ASSERT_TRUE(found.ok()) << found.error().Error();
  EXPECT_FALSE(found->has_value());
}

TEST_F(StoreTest, FindAndCountFollowTheOption) {
  for (const char* id : {"a", "b", "c"}) {
    DriverInstance r = Instance(id, std::string("n-") + id);
    if (std::string(id) == "c") r.group_id = "g2";
    ASSERT_TRUE(store_->Insert(ctx_, project_, r).ok());
  }
  // Rows "a" and "b" are in g1 and "c" in g2. Sorting by id descending with a limit of 1 leaves
  // only "b" on the page, while the count stays 2 because it ignores the limit.
  QueryOption q = Filter({{"groupId", "g1"}});
  q.with_count = true;
  q.sort = {{"id", -1}};
  q.limit = 1;
  auto page = store_->Find(ctx_, project_, q);
  ASSERT_TRUE(page.ok()) << page.error().Error();
  EXPECT_EQ(page->first, 2);
  ASSERT_EQ(page->second.size(), 1u);
  EXPECT_EQ(page->second[0].id, "b");
  EXPECT_EQ(page->second[0].name, "n-b");

  auto count = store_->Count(ctx_, project_, Filter({{"groupId", "g2"}}));
  ASSERT_TRUE(count.ok()) << count.error().Error();
  EXPECT_EQ(*count, 1);

  // A listing without withCount answers 0 as its count.
  page = store_->Find(ctx_, project_, QueryOption{});
  ASSERT_TRUE(page.ok()) << page.error().Error();
  EXPECT_EQ(page->first, 0);
  EXPECT_EQ(page->second.size(), 3u);
}

TEST_F(StoreTest, UpdateWritesSetFieldsReplaceWritesAll) {
  DriverInstance r = Instance("i1", "pump");
  r.user_id = "u1";
  r.device = R"({"a":1})";
  ASSERT_TRUE(store_->Insert(ctx_, project_, r).ok());

  // Its id, group and other texts are empty and its remaining optionals absent, so the update must
  // leave those columns as they were, the key included.
  DriverInstance change;
  change.name = "pump-2";
  change.disable = true;
  auto affected = store_->UpdateByID(ctx_, project_, "i1", change);
  ASSERT_TRUE(affected.ok()) << affected.error().Error();
  EXPECT_EQ(*affected, 1);
  auto found = store_->FindByID(ctx_, project_, "i1");
  ASSERT_TRUE(found.ok() && found->has_value());
  DriverInstance want = r;
  want.name = "pump-2";
  want.disable = true;
  // The inserted record carried no creation time, so the row holds the clock's, and the update
  // must not disturb it.
  want.create_time = entity::Time(kNow);
  EXPECT_EQ(**found, want);

  // Replace drops what the new record does not carry.
  DriverInstance whole = Instance("i1", "pump-3");
  // Differs from the stored kNow, so the comparison shows that replace writes the given time. The
  // user, device and disable values set earlier are absent here and must be gone afterwards.
  whole.create_time = entity::Time(kNow - 1h);
  affected = store_->ReplaceByID(ctx_, project_, "i1", whole);
  ASSERT_TRUE(affected.ok()) << affected.error().Error();
  found = store_->FindByID(ctx_, project_, "i1");
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ(**found, whole);
}

TEST_F(StoreTest, DeleteRemovesTheRecordAndToleratesAMissingOne) {
  ASSERT_TRUE(store_->Insert(ctx_, project_, Instance("i1", "pump")).ok());
  ASSERT_TRUE(store_->DeleteByID(ctx_, project_, "i1").ok());
  auto found = store_->FindByID(ctx_, project_, "i1");
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->has_value());
  // The row is already gone but the table remains, so this covers deleting a missing row, not a
  // missing table.
  EXPECT_TRUE(store_->DeleteByID(ctx_, project_, "i1").ok());
}

}  // namespace
}  // namespace internal::store
