#pragma once

// The databases the business-object tests run on, as a test parameter, and
// one such database with a project of its own for a test.

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "service/database/dialect.h"
#include "service/database/init_db.h"
#include "service/database/server_config_fixture.h"

namespace internal::bll::testing {

enum class Backend { kSqlite, kPostgres, kMySQL };

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  switch (info.param) {
    case Backend::kSqlite:
      return "SQLite";
    case Backend::kPostgres:
      return "PostgreSQL";
    case Backend::kMySQL:
      return "MariaDB";
  }
  return "?";
}

// SQLite in a temporary folder, or the test PostgreSQL or MariaDB server, in
// a project named after `prefix` that Close drops again.
class BackendDatabase {
 public:
  // Fails the calling test when the database cannot be opened.
  void Open(Backend backend, const std::string& prefix) {
    backend_ = backend;
    service::config::DBConfig cfg;
    switch (backend) {
      case Backend::kSqlite: {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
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
    db = init->first;
    cleanup_ = init->second;
    std::random_device rd;
    project = prefix + std::to_string(rd() % 100000000) + std::to_string(::getpid() % 1000);
  }

  // Drops the project on a server, closes the database, removes SQLite's folder.
  void Close() {
    if (db && backend_ != Backend::kSqlite) {
      auto lease = db->Acquire(service::Context::Background());
      if (lease.ok()) {
        std::string q = service::database::QuoteIdent(db->Dialect(), project);
        lease->Session() << (backend_ == Backend::kPostgres
                                 ? "DROP SCHEMA IF EXISTS " + q + " CASCADE"
                                 : "DROP DATABASE IF EXISTS " + q);
      }
    }
    db.reset();
    if (cleanup_) cleanup_();
    cleanup_ = nullptr;
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    dir_.clear();
  }

  std::shared_ptr<service::database::Database> db;
  std::string project;

 private:
  Backend backend_ = Backend::kSqlite;
  std::filesystem::path dir_;
  std::function<void()> cleanup_;
};

}  // namespace internal::bll::testing
