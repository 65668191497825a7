#pragma once

// Connection settings of the PostgreSQL and MariaDB test servers, read from
// the test environment that scripts/test-servers.sh writes. Test-only.

#include <cstdlib>

#include "service/config/app_config.h"
#include "tests/support/test_env.h"

namespace service::database {

inline config::DBConfig PostgresTestConfig() {
  config::DBConfig cfg;
  cfg.DBType = "postgres";
  cfg.Postgres.Host = testsupport::Env("DRIVER_TEST_PG_HOST");
  cfg.Postgres.Port = std::atoi(testsupport::Env("DRIVER_TEST_PG_PORT").c_str());
  cfg.Postgres.User = testsupport::Env("DRIVER_TEST_PG_USER");
  cfg.Postgres.Password = testsupport::Env("DRIVER_TEST_PG_PASSWORD");
  cfg.Postgres.DBName = testsupport::Env("DRIVER_TEST_PG_DB");
  cfg.Postgres.SSLMode = "disable";
  return cfg;
}

// Without connection parameters; callers that need a charset add it.
inline config::DBConfig MySQLTestConfig() {
  config::DBConfig cfg;
  cfg.DBType = "mysql";
  cfg.MySQL.Host = testsupport::Env("DRIVER_TEST_MYSQL_HOST");
  cfg.MySQL.Port = std::atoi(testsupport::Env("DRIVER_TEST_MYSQL_PORT").c_str());
  cfg.MySQL.User = testsupport::Env("DRIVER_TEST_MYSQL_USER");
  cfg.MySQL.Password = testsupport::Env("DRIVER_TEST_MYSQL_PASSWORD");
  cfg.MySQL.DBName = testsupport::Env("DRIVER_TEST_MYSQL_DB");
  return cfg;
}

}  // namespace service::database
