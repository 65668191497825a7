#pragma once

// The fixture of the record business-object tests: the record stores on one
// database (SQLite, PostgreSQL or MariaDB from the test environment) in a
// project of its own, and the platform simulator (registered in the test
// etcd) for users, tables and records.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "apiclient/testing_fixture.h"
#include "internal/bll/backend_fixture.h"
#include "internal/entity/tz_fixture.h"
#include "service/database/client.h"

namespace internal::bll::testing {

// Two tables with records r1, r2 (t1) and r3 (t2); users u1 and u2.
inline nlohmann::json PlatformRecords() {
  nlohmann::json f = apiclient::testing::SampleFixture();
  f["records"] = nlohmann::json::parse(R"({
    "t1": [{"id": "r1", "name": "pump 1", "location": "hall"},
           {"id": "r2", "name": "pump 2"},
           {"id": "r4", "name": "pump 4"}],
    "t2": [{"id": "r3", "name": "valve 3"}]})");
  return f;
}

class RecordsFixture : public apiclient::testing::PlatformTest,
                       public ::testing::WithParamInterface<Backend> {
 protected:
  // Times are local: the stored texts must come back as the same instants
  // in a zone other than UTC.
  RecordsFixture() : tz_("CST-8") {}

  void SetUp() override {
    PlatformTest::SetUp();
    if (HasFatalFailure()) return;
    sim_ = StartSim({}, {"core", "spm"}, PlatformRecords());
    ASSERT_NE(sim_, nullptr);
    platform_ = MakeClient();
    ASSERT_NE(platform_, nullptr);

    database_.Open(GetParam(), "rt");
    if (HasFatalFailure()) return;
    project_ = database_.project;
    client_ = std::make_shared<service::database::Client>(database_.db);
  }

  void TearDown() override {
    client_.reset();
    database_.Close();
    PlatformTest::TearDown();
  }

  size_t CallsTo(const std::string& method) const { return sim_->CallsTo(method).size(); }

  entity::ScopedTZ tz_;
  const service::Context ctx_ = service::Context::Background();
  platformsim::PlatformSim* sim_ = nullptr;
  std::shared_ptr<apiclient::Client> platform_;
  BackendDatabase database_;
  std::shared_ptr<service::database::Client> client_;
  std::string project_;
};

}  // namespace internal::bll::testing
