#pragma once

// The fixture of the record business-object tests: the record stores on one
// database (SQLite, PostgreSQL or MariaDB from the test environment) in a
// project of its own, and the platform simulator (registered in the test
// etcd) for users, tables and records.

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "apiclient/testing_fixture.h"
#include "internal/bll/backend_fixture.h"
#include "internal/entity/tz_fixture.h"
#include "service/database/client.h"
#include "service/database/dialect.h"
#include "service/database/init_db.h"
#include "service/database/server_config_fixture.h"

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

    service::config::DBConfig cfg;
    switch (GetParam()) {
      case Backend::kSqlite: {
        std::string tmpl = (std::filesystem::temp_directory_path() / "rec-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        cfg.DBType = "sqlite3";
        cfg.Sqlite3.Path = (dir_ / "records.db").string();
        break;
      }
      case Backend::kPostgres:
        cfg = service::database::PostgresTestConfig();
        break;
      case Backend::kMySQL:
        cfg = service::database::MySQLTestConfig();
        cfg.MySQL.Parameters = "charset=utf8mb4&parseTime=True&loc=Local";
        break;
    }
    auto init = service::database::InitDB(cfg);
    ASSERT_TRUE(init.ok()) << init.error().Error();
    db_ = init->first;
    db_cleanup_ = init->second;
    std::random_device rd;
    project_ = "rt" + std::to_string(rd() % 100000000) + std::to_string(::getpid() % 1000);
    client_ = std::make_shared<service::database::Client>(db_);
  }

  void TearDown() override {
    if (db_ && GetParam() != Backend::kSqlite) {
      auto lease = db_->Acquire(service::Context::Background());
      if (lease.ok()) {
        std::string q = service::database::QuoteIdent(db_->Dialect(), project_);
        lease->Session() << (GetParam() == Backend::kPostgres
                                 ? "DROP SCHEMA IF EXISTS " + q + " CASCADE"
                                 : "DROP DATABASE IF EXISTS " + q);
      }
    }
    client_.reset();
    if (db_cleanup_) db_cleanup_();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    PlatformTest::TearDown();
  }

  size_t CallsTo(const std::string& method) const { return sim_->CallsTo(method).size(); }

  entity::ScopedTZ tz_;
  const service::Context ctx_ = service::Context::Background();
  platformsim::PlatformSim* sim_ = nullptr;
  std::shared_ptr<apiclient::Client> platform_;
  std::filesystem::path dir_;
  std::shared_ptr<service::database::Database> db_;
  std::function<void()> db_cleanup_;
  std::shared_ptr<service::database::Client> client_;
  std::string project_;
};

}  // namespace internal::bll::testing
