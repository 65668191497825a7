// The instance rules, listings, run states, deletion and group queries on
// SQLite, PostgreSQL and MariaDB, with creators from the platform simulator
// and run states from the operation simulator.

#include "internal/bll/driver_instance.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/bll/instance_fixture.h"

namespace internal::bll {
namespace {

using testing::Backend;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::InstanceFixture;

// Gives each test the same data: group g1 holds i1 in mode "one" and the disabled i2 in mode
// "node", and g2 holds i3 in mode "cluster". The counts and ids expected below depend on exactly
// these rows.
class DriverInstanceTest : public InstanceFixture {
 protected:
  void SetUp() override {
    InstanceFixture::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so it has to be looked
    // for here before seeding.
    if (HasFatalFailure()) return;
    Seed(R"({"id":"i1","name":"pump","groupId":"g1","driverType":"modbus","runMode":"one",
             "distributed":"all","device":{"host":"10.0.0.1"}})");
    // The second argument is the creator. The other two rows leave it out and belong to u1, which
    // the creator listing below relies on.
    Seed(R"({"id":"i2","name":"fan","groupId":"g1","driverType":"modbus","runMode":"node",
             "disable":true})",
         "u2");
    Seed(R"({"id":"i3","name":"meter","groupId":"g2","driverType":"opcua","runMode":"cluster",
             "distributed":"average"})");
    // Also catches non-fatal failures while seeding, so that no test runs on incomplete data.
    ASSERT_FALSE(HasFailure());
    // Drops the platform calls recorded so far, so that a test sees only its own.
    platform_sim_->ClearCalls();
  }

  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. A text
  // that does not parse marks the test as failed and yields a default option.
  static service::database::QueryOption Option(const std::string& text) {
    auto q = service::database::ParseQueryOption(text);
    EXPECT_TRUE(q.ok()) << text;
    return q.ok() ? *q : service::database::QueryOption{};
  }
};

TEST_P(DriverInstanceTest, CreateFollowsItsRulesAndStoresNothingWhenRefused) {
  struct Case {
    std::string form;
    int code;  // 0: accepted
    std::string field;
  };
  // Each refused form breaks one rule, so its code and field point to a single check. The accepted
  // forms use names of their own, since their rows stay stored while the later cases run.
  const std::vector<Case> cases = {
      {R"({"name":"n1","driverType":"modbus","runMode":"node"})", 0, ""},
      {R"({"name":"n2","driverType":"modbus","runMode":"cluster","distributed":"customized"})", 0,
       ""},
      {R"({"name":"n3","driverType":"modbus","runMode":"one","distributed":""})", 130030010,
       "distributed"},
      {R"({"name":"n4","driverType":"modbus","runMode":"cluster","distributed":"All"})", 130030010,
       "distributed"},
      {R"({"name":"n5","driverType":"modbus","runMode":"One","distributed":"all"})", 130030009,
       "runMode"},
      {R"({"name":"n6","driverType":"modbus","distributed":"all"})", 130030009, "runMode"},
      {R"({"name":"n7","runMode":"one","distributed":"all"})", 130030008, "driverType"},
      {R"({"id":"   ","name":"n8","driverType":"modbus","runMode":"node"})", 130030011, "id"},
      {R"({"id":"i1","name":"n9","driverType":"modbus","runMode":"node"})", 130030012, "id"},
      {R"({"name":" \t","driverType":"modbus","runMode":"node"})", 130030013, "name"},
      {R"({"driverType":"modbus","runMode":"node"})", 130030013, "name"},
      {R"({"name":"pump","driverType":"modbus","runMode":"node"})", 130030016, "name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    // Counted anew for each case, because accepted cases add rows.
    const int64_t before = CountAll();
    auto form = entity::DecodeText<entity::DriverInstanceSchema>(c.form);
    ASSERT_TRUE(form.ok());
    // Create writes the generated ids back into the form, which the checks on `form` below read.
    auto id = base_->Create(ctx_, project_, "u1", *form);
    if (c.code == 0) {
      ASSERT_TRUE(id.ok()) << id.error().Error();
      EXPECT_EQ(*id, form->id);
      EXPECT_EQ(id->size(), 24u);  // assigned, like the group
      EXPECT_EQ(form->group_id.size(), 24u);
      EXPECT_EQ(CountAll(), before + 1);
      auto stored = store_->Get(ctx_, project_, *id);
      ASSERT_TRUE(stored.ok());
      EXPECT_EQ(stored->user_id, "u1");
      EXPECT_TRUE(stored->create_time.has_value());
      continue;
    }
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().Code, c.code);
    EXPECT_EQ(id.error().Field, c.field);
    EXPECT_EQ(id.error().StatusCode, 400);
    // A refusal must come before the write, so the row count stays the same.
    EXPECT_EQ(CountAll(), before);
  }
}

// Two creations of one name at once may both pass the name check; the unique
// index then refuses one of them, and exactly one instance is stored.
TEST_P(DriverInstanceTest, ConcurrentCreationsOfOneNameStoreOne) {
  const int64_t before = CountAll();
  // Both slots exist before the threads start. Each thread writes only its own element, so no lock
  // is needed.
  std::vector<service::Result<std::string>> results(2, std::string());
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // `i` is captured by value: the loop changes it while the threads run, and a reference would
    // outlive it.
    threads.emplace_back([&, i] {
      entity::DriverInstanceSchema form;
      form.name = "twin";
      form.driver_type = "modbus";
      form.run_mode = "node";
      results[i] = base_->Create(ctx_, project_, "u1", form);
    });
  }
  // The results may be read only after both threads have ended.
  for (auto& t : threads) t.join();
  int created = 0;
  for (const auto& r : results) {
    if (r.ok()) {
      ++created;
      continue;
    }
    // The loser's code depends on timing: 130030016 when its name check already saw the other row,
    // 100030001 when both checks passed and the index refused the second insert.
    EXPECT_TRUE(r.error().Code == 130030016 || r.error().Code == 100030001) << r.error().Error();
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(CountAll(), before + 1);
}

TEST_P(DriverInstanceTest, ChangesCheckTheNameAgainstOtherInstancesOnly) {
  entity::DriverInstanceSchema change;
  change.name = "pump";  // its own name
  // Succeeds because the name check leaves out the instance being changed.
  ASSERT_TRUE(base_->Update(ctx_, project_, "i1", change).ok());
  auto got = base_->Get(ctx_, project_, "i1");
  ASSERT_TRUE(got.ok()) << got.error().Error();
  EXPECT_EQ(got->name, "pump");
  EXPECT_EQ(got->device, nlohmann::json({{"host", "10.0.0.1"}}));  // untouched

  // "fan" belongs to i2, so both Update and Replace of i1 must be refused.
  change.name = "fan";
  auto st = base_->Update(ctx_, project_, "i1", change);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Code, 130030016);
  st = base_->Replace(ctx_, project_, "i1", change);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Code, 130030016);
  // Blanks are not an empty name: they get past the shortcut in CheckName and the store refuses
  // them.
  change.name = "  ";
  st = base_->Update(ctx_, project_, "i1", change);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Code, 130030013);

  // An update without "disable" writes false; a replace drops what it lacks.
  ASSERT_TRUE(base_->Update(ctx_, project_, "i2", entity::DriverInstanceSchema{}).ok());
  got = base_->Get(ctx_, project_, "i2");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->disable);
  EXPECT_EQ(got->name, "fan");
  // Carries neither a device nor a user. The replace adds none, so the device and creator seeded
  // for i1 must be gone afterwards.
  entity::DriverInstanceSchema whole;
  whole.name = "pump-2";
  whole.group_id = "g1";
  whole.driver_type = "modbus";
  whole.run_mode = "one";
  whole.distributed = "all";
  ASSERT_TRUE(base_->Replace(ctx_, project_, "i1", whole).ok());
  got = base_->Get(ctx_, project_, "i1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->name, "pump-2");
  EXPECT_FALSE(got->device.has_value());
  EXPECT_FALSE(got->user.has_value());
}

TEST_P(DriverInstanceTest, GetBringsTheCreatorAndMissingIsNotFound) {
  auto got = base_->Get(ctx_, project_, "i1");
  ASSERT_TRUE(got.ok()) << got.error().Error();
  ASSERT_TRUE(got->user.has_value());
  EXPECT_EQ(got->user->id, "u1");
  // The row keeps only the creator's id; the name comes from the platform simulator.
  EXPECT_EQ(got->user->name, "alice");
  auto missing = base_->Get(ctx_, project_, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Code, service::ErrNotFound().Code);
}

TEST_P(DriverInstanceTest, ListingProjectsIdNameAndTheAskedCreatorFields) {
  auto found = base_->Query(ctx_, project_, Option(R"({"sort":{"id":1},"withCount":true})"));
  ASSERT_TRUE(found.ok()) << found.error().Error();
  // `withCount` asks for the total, which here equals the three seeded rows.
  EXPECT_EQ(found->first, 3);
  ASSERT_EQ(found->second.size(), 3u);
  EXPECT_EQ(found->second[0].id, "i1");
  EXPECT_EQ(found->second[0].name, "pump");
  EXPECT_EQ(found->second[0].driver_type, "");  // not projected
  EXPECT_FALSE(found->second[0].user.has_value());
  // No creator field was projected, so the listing must not ask the platform for anything.
  EXPECT_TRUE(platform_sim_->Calls().empty());

  // Projecting one creator field brings the creator's id and name along with it.
  found = base_->Query(ctx_, project_, Option(R"({"sort":{"id":1},"project":{"user.email":1}})"));
  ASSERT_TRUE(found.ok()) << found.error().Error();
  ASSERT_EQ(found->second.size(), 3u);
  const auto& first = found->second[0];
  ASSERT_TRUE(first.user.has_value());
  EXPECT_EQ(first.user->id, "u1");
  EXPECT_EQ(first.user->name, "alice");
  EXPECT_EQ(first.user->others, nlohmann::json({{"email", "alice@example.com"}}));
  EXPECT_EQ(found->second[1].user->name, "bob");
  // The whole listing makes a single user query, not one for each row.
  auto calls = platform_sim_->CallsTo("/core.UserService/Query");
  ASSERT_EQ(calls.size(), 1u);
  // The query may be recorded as a JSON object or as a string holding JSON; both are brought to
  // one form before comparing.
  nlohmann::json query = calls[0].request["query"];
  if (query.is_string()) query = nlohmann::json::parse(query.get<std::string>());
  // The ids follow the rows i1, i2, i3 in the sorted order, and u1 appears twice because repeated
  // creators are not merged.
  EXPECT_EQ(query["filter"], nlohmann::json({{"id", {"u1", "u2", "u1"}}}));
  // Only the email was asked for; id and name are added to the request.
  EXPECT_EQ(query["project"], nlohmann::json({{"email", 1}, {"id", 1}, {"name", 1}}));
}

TEST_P(DriverInstanceTest, StateComesFromTheContainerNamedByTheRunEnvironment) {
  struct Case {
    std::string run_env;
    std::string i1_container;
  };
  // One container name for each branch of ContainerName; "linux" stands for the environments that
  // use the plain instance name, here "pump".
  const std::vector<Case> cases = {
      {"docker", project_ + "-i1-modbus"},
      {"k3s", project_ + "-i1-modbus"},
      {"windows", "i1-modbus"},
      {"linux", "pump"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run_env);
    // Both entries have the same name with different states, so the result shows which one is
    // kept.
    op_sim_->SetServices(c.run_env, {{{"name", c.i1_container}, {"state", "stopped"}},
                                     {{"name", c.i1_container}, {"state", "running"}}});
    // The driver type has to be projected, since the docker, k3s and windows names contain it.
    auto found = base_->Query(ctx_, project_,
                              Option(R"({"sort":{"id":1},"project":{"state":1,"driverType":1}})"));
    ASSERT_TRUE(found.ok()) << found.error().Error();
    ASSERT_EQ(found->second.size(), 3u);
    EXPECT_EQ(found->second[0].state, "running");  // the last entry wins
    // The service lists a container for i1 only, so the other two instances get "none".
    EXPECT_EQ(found->second[1].state, "none");
    EXPECT_EQ(found->second[2].state, "none");
  }
  // Without the driver type projected, the name has an empty driver type.
  op_sim_->SetServices("docker", {{{"name", project_ + "-i1-"}, {"state", "running"}}});
  auto found = base_->Query(ctx_, project_, Option(R"({"sort":{"id":1},"project":{"state":1}})"));
  ASSERT_TRUE(found.ok()) << found.error().Error();
  EXPECT_EQ(found->second[0].state, "running");

  // "state": 0 asks nothing of the operation service.
  op_sim_->ClearCalls();
  found = base_->Query(ctx_, project_, Option(R"({"project":{"state":0}})"));
  ASSERT_TRUE(found.ok()) << found.error().Error();
  EXPECT_TRUE(op_sim_->Calls().empty());
  // States that were not asked for stay empty and do not become "none".
  for (const auto& i : found->second) EXPECT_EQ(i.state, "");
}

TEST_P(DriverInstanceTest, StateListingFailsWithTheOperationService) {
  // The store still works here. The listing must fail all the same, because its states were asked
  // for and cannot be filled.
  op_sim_->SetBehaviour("GET /api/backend/service",
                        {.status = 503, .content_type = "text/html", .body = "<h1>down</h1>"});
  auto found = base_->Query(ctx_, project_, Option(R"({"project":{"state":1}})"));
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().Code, 130030022);
  // The same store with another operation object: the error that object raises, 130030021, must
  // reach the caller of the listing too.
  DriverInstanceBase keyless(store_, MakeOperation(""));
  found = keyless.Query(ctx_, project_, Option(R"({"project":{"state":1}})"));
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().Code, 130030021);
}

TEST_P(DriverInstanceTest, DeleteRemovesTheRowThenTheContainer) {
  ASSERT_TRUE(base_->Delete(ctx_, project_, "i1").ok());
  auto calls = op_sim_->Calls();
  // A single call shows that Delete builds the container name from the row and does not fetch the
  // service list first.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "DELETE");
  EXPECT_EQ(calls[0].path, "/api/backend/driver/" + project_ + "-i1-modbus");
  EXPECT_TRUE(calls[0].signature_ok);
  EXPECT_EQ(CountAll(), 2);

  // A missing instance: not found, nothing asked.
  op_sim_->ClearCalls();
  // i1 is already gone, so Delete stops after reading the store and never reaches the operation
  // service.
  auto st = base_->Delete(ctx_, project_, "i1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Code, service::ErrNotFound().Code);
  EXPECT_TRUE(op_sim_->Calls().empty());

  // The operation service's refusal is reported; the row stays deleted.
  op_sim_->SetBehaviour("DELETE /api/backend/driver/:name",
                        {.status = 404, .body = R"({"error":{"code":1,"message":"no such"}})"});
  st = base_->Delete(ctx_, project_, "i3");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Code, 130030026);
  EXPECT_EQ(st.error().Message, "no such");
  // Two rows were left before this call, so a count of one shows that i3 was removed although the
  // call reported an error.
  EXPECT_EQ(CountAll(), 1);
}

TEST_P(DriverInstanceTest, GroupQueries) {
  auto all = base_->QueryInstance(ctx_, project_, "g1");
  ASSERT_TRUE(all.ok()) << all.error().Error();
  std::vector<std::string> ids;
  for (const auto& i : *all) ids.push_back(i.id);
  // The group query sets no sort order, so the ids are sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_THAT(ids, ElementsAre("i1", "i2"));

  auto heads = base_->QueryOneOrClusterInstance(ctx_, project_, "g1");
  ASSERT_TRUE(heads.ok()) << heads.error().Error();
  // i2 is in the same group but runs in mode "node", so only i1 remains.
  ASSERT_EQ(heads->size(), 1u);
  EXPECT_EQ((*heads)[0].id, "i1");
  EXPECT_EQ((*heads)[0].device, nlohmann::json({{"host", "10.0.0.1"}}));

  using GroupQuery = service::Result<std::vector<entity::DriverInstanceSchema>> (
      DriverInstanceBase::*)(const service::Context&, const std::string&, const std::string&);
  // Pointers to members let one body check that both queries answer an unknown group with the same
  // code and text.
  for (GroupQuery query :
       {&DriverInstanceBase::QueryInstance, &DriverInstanceBase::QueryOneOrClusterInstance}) {
    // `base_` is dereferenced first because a shared pointer offers no `->*` operator.
    auto none = ((*base_).*query)(ctx_, project_, "g-none");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().Code, 130030027);
    EXPECT_EQ(none.error().Message, "未查到对应的驱动实例");
  }

  auto disabled = base_->QueryDisabledInstance(project_, "g1");
  ASSERT_TRUE(disabled.ok()) << disabled.error().Error();
  EXPECT_THAT(*disabled, ElementsAre("i2"));
  // g2 has an instance but no disabled one, which must give success with an empty list and not the
  // empty-group error.
  disabled = base_->QueryDisabledInstance(project_, "g2");
  ASSERT_TRUE(disabled.ok()) << disabled.error().Error();
  EXPECT_TRUE(disabled->empty());
}

TEST_P(DriverInstanceTest, HubLookupReadsTheStore) {
  auto lookup = StoredInstanceLookup(base_);
  // i2 runs in mode "node" and is disabled, yet the lookup by id returns it: only the group lookup
  // filters by run mode.
  auto one = lookup->GetInstance(ctx_, project_, "i2");
  ASSERT_TRUE(one.ok()) << one.error().Error();
  EXPECT_EQ(one->group_id, "g1");
  EXPECT_TRUE(one->disable);
  auto missing = lookup->GetInstance(ctx_, project_, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Code, service::ErrNotFound().Code);
  auto group = lookup->GroupInstances(ctx_, project_, "g2");
  ASSERT_TRUE(group.ok()) << group.error().Error();
  ASSERT_EQ(group->size(), 1u);
  EXPECT_EQ((*group)[0].id, "i3");
}

// Runs each test above once for each database, with the backend as part of the test name.
INSTANTIATE_TEST_SUITE_P(Databases, DriverInstanceTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres, Backend::kMySQL),
                         testing::BackendName);

}  // namespace
}  // namespace internal::bll
