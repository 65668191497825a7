// The instruction stores' writes of several rows: an instruction with its
// relation, a step log with further rows, each in one transaction, on SQLite,
// PostgreSQL and MariaDB.

#include "internal/store/driver_instruct.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/bll/backend_fixture.h"
#include "internal/entity/tz_fixture.h"
#include "service/database/client.h"

namespace internal::store {
namespace {

using internal::bll::testing::Backend;
using service::database::QueryOption;

// A row beside the step log, shaped like an outbox entry.
const service::database::TableDef& SideTable() {
  // Built once on first use and kept for the whole run, so the address passed as `&SideTable()` in
  // the Insert entries stays valid. The primary key on "id" is what makes a second "o1" row fail
  // below.
  static const service::database::TableDef def = [] {
    service::database::Column id;
    id.name = "id";
    id.size = 30;
    id.primary_key = id.not_null = true;
    service::database::Column body;
    body.name = "body";
    body.type = service::database::ColumnType::kJSONText;
    return service::database::TableDef{"qt_side", {id, body}};
  }();
  return def;
}

// Both stores share one client over the backend under test, so rows written through one can be
// checked through the other. SideRows asks that client directly, as neither store covers the side
// table.
class InstructStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  // In a POSIX TZ text a minus sign means east of Greenwich, so "CST-8" is eight hours ahead of
  // UTC and a mix-up of local time and UTC would shift a time by eight hours.
  InstructStoreTest() : tz_("CST-8") {}

  void SetUp() override {
    database_.Open(GetParam(), "st");
    // A fatal assertion inside Open() returns only from Open(); without this check SetUp would go
    // on to build a client over a database that did not open.
    if (HasFatalFailure()) return;
    project_ = database_.project;
    client_ = std::make_shared<service::database::Client>(database_.db);
    instructs_ = std::make_unique<DriverInstruct>(client_);
    logs_ = std::make_unique<DriverInstructLog>(client_);
  }
  void TearDown() override {
    // Released in reverse order of construction: the stores share the client, and the client was
    // built over the database, so nothing still uses the database when Close() runs.
    logs_.reset();
    instructs_.reset();
    client_.reset();
    database_.Close();
  }

  static entity::DriverInstruct Instruct(const std::string& id) {
    entity::DriverInstruct r;
    r.id = id;
    r.user = "u1";
    r.table = "t1";
    r.command = R"({"name":"start"})";
    // Cut to whole seconds, so no fraction can be lost in storage and make the record read back
    // unequal.
    r.time =
        entity::Time(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    return r;
  }
  static entity::DriverInstructRelation Relation(const std::string& id,
                                                 const std::string& instruct) {
    return {id, instruct, "sn-" + instruct};
  }
  static entity::DriverInstructLog Log(const std::string& id, const std::string& serial) {
    entity::DriverInstructLog r;
    r.id = id;
    r.type = "command";
    r.serial_no = serial;
    r.status = "success";
    r.time =
        entity::Time(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    return r;
  }
  // ASSERT cannot be used in a function that returns a value, so a failed query marks the test
  // with EXPECT and yields an empty list instead of touching a missing page.
  std::vector<entity::DriverInstructRelation> RelationsOf(const std::string& instruct) {
    QueryOption q;
    q.filter = {{"instructid", instruct}};
    auto page = logs_->QueryRelations(ctx_, project_, q);
    EXPECT_TRUE(page.ok()) << page.error().Error();
    return page.ok() ? page->second : std::vector<entity::DriverInstructRelation>{};
  }
  // A failed count gives -1, which no expected row count can match.
  int64_t SideRows(const std::string& id) {
    QueryOption q;
    q.filter = {{"id", id}};
    auto n = client_->Count(ctx_, project_, SideTable(), q);
    EXPECT_TRUE(n.ok()) << n.error().Error();
    return n.ok() ? *n : -1;
  }

  entity::ScopedTZ tz_;
  const service::Context ctx_ = service::Context::Background();
  bll::testing::BackendDatabase database_;
  std::string project_;
  std::shared_ptr<service::database::Client> client_;
  std::unique_ptr<DriverInstruct> instructs_;
  std::unique_ptr<DriverInstructLog> logs_;
};

TEST_P(InstructStoreTest, InstructionAndRelationGoInTogetherWithIdsGiven) {
  // The project has neither table yet: both are made by this write.
  entity::DriverInstruct record = Instruct("");
  // With both ids and the link empty, the call must settle the record's id before it can fill the
  // relation's `instructid`.
  entity::DriverInstructRelation relation = Relation("", "");
  ASSERT_TRUE(instructs_->CreateWithRelation(ctx_, project_, &record, &relation).ok());
  EXPECT_EQ(record.id.size(), 24u);
  EXPECT_EQ(relation.id.size(), 24u);
  EXPECT_NE(relation.id, record.id);
  EXPECT_EQ(relation.instructid, record.id);
  auto found = instructs_->Get(ctx_, project_, record.id);
  ASSERT_TRUE(found.ok()) << found.error().Error();
  EXPECT_EQ(*found, record);
  auto relations = RelationsOf(record.id);
  ASSERT_EQ(relations.size(), 1u);
  EXPECT_EQ(relations[0], relation);

  // A relation that cannot be stored (its id taken) takes its instruction along.
  entity::DriverInstruct second = Instruct("i2");
  // Reuses the primary key of the relation stored above, so the relation's insert hits a duplicate
  // while the instruction's own id "i2" is still free.
  entity::DriverInstructRelation taken = Relation(relation.id, "i2");
  auto st = instructs_->CreateWithRelation(ctx_, project_, &second, &taken);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Code, service::database::kDatabaseErrorCode);
  // Get answers a missing id with an empty record and no error, so the rollback shows as an empty
  // id, not as a failed result.
  found = instructs_->Get(ctx_, project_, "i2");
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->id.empty());
  EXPECT_TRUE(RelationsOf("i2").empty());
}

TEST_P(InstructStoreTest, StepLogGoesInWithItsFurtherRows) {
  struct Case {
    const char* name;
    std::vector<std::string> side_ids;
  };
  const std::vector<Case> cases = {{"none", {}}, {"one", {"o1"}}, {"two", {"o2", "o3"}}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<service::database::Insert> also;
    for (const auto& id : c.side_ids) also.push_back({&SideTable(), {{"id", id}, {"body", "{}"}}});
    // The increment is complete before either branch is evaluated: the first case gets an empty id
    // and leaves n at 1, the later ones get "l2" and "l3". Assigned and given ids are thus both
    // covered.
    entity::DriverInstructLog log = Log(n++ == 0 ? "" : "l" + std::to_string(n), "sn");
    ASSERT_TRUE(logs_->CreateWith(ctx_, project_, &log, std::move(also)).ok());
    EXPECT_FALSE(log.id.empty());
    auto found = logs_->Get(ctx_, project_, log.id);
    ASSERT_TRUE(found.ok()) << found.error().Error();
    EXPECT_EQ(*found, log);
    for (const auto& id : c.side_ids) EXPECT_EQ(SideRows(id), 1) << id;
  }

  // A further row that cannot be stored takes the step log along.
  entity::DriverInstructLog log = Log("lost", "sn");
  // Depends on the loop above, whose "one" case stored "o1": the duplicate key makes the side row
  // fail although "lost" is a free log id.
  auto st = logs_->CreateWith(ctx_, project_, &log, {{&SideTable(), {{"id", "o1"}}}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Code, service::database::kDatabaseErrorCode);
  auto found = logs_->Get(ctx_, project_, "lost");
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->id.empty());
}

TEST_P(InstructStoreTest, MissingRecordsAreRefusedWithTheirCodes) {
  entity::DriverInstruct record = Instruct("i1");
  entity::DriverInstructRelation relation = Relation("r1", "i1");
  struct Case {
    const char* name;
    std::function<service::Status()> write;
    int code;
  };
  // The lambdas capture by reference and run only in the loop below. Each call passes one null
  // beside otherwise usable arguments, so the returned code shows which argument was refused.
  const std::vector<Case> cases = {
      {"no instruction",
       [&] { return instructs_->CreateWithRelation(ctx_, project_, nullptr, &relation); },
       kCodeInstructEmpty},
      {"no relation",
       [&] { return instructs_->CreateWithRelation(ctx_, project_, &record, nullptr); },
       kCodeRelationEmpty},
      {"no step log",
       [&] {
         return logs_->CreateWith(ctx_, project_, nullptr, {{&SideTable(), {{"id", "x"}}}});
       },
       kCodeInstructLogEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.write();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Code, c.code);
    EXPECT_EQ(st.error().StatusCode, 400);
  }
  // Nothing was written, not even the half that was given.
  auto found = instructs_->Get(ctx_, project_, "i1");
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->id.empty());
  EXPECT_TRUE(RelationsOf("i1").empty());
}

INSTANTIATE_TEST_SUITE_P(Databases, InstructStoreTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres, Backend::kMySQL),
                         bll::testing::BackendName);

}  // namespace
}  // namespace internal::store
