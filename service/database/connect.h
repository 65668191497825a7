#pragma once

// Connection texts of the three SQL dialects and their translation into what
// the SOCI backends read. Pure functions: nothing here opens a connection.

#include <string>
#include <string_view>

#include "service/config/app_config.h"
#include "service/errors/result.h"

namespace service::database {

// MariaDB client settings read from a MySQL DSN.
struct MySQLConnectOptions {
  std::string user;
  std::string password;
  std::string host;  // empty when unix_socket is set
  int port = 0;      // 0: the client's default port
  std::string unix_socket;
  std::string db;
  std::string charset = "utf8mb4";
  // Seconds; 0 leaves the client's default (no limit).
  int connect_timeout = 0;
  int read_timeout = 0;
  int write_timeout = 0;

  bool operator==(const MySQLConnectOptions&) const = default;
};

// The service's MySQL connection text: "user:password@tcp(host:port)/dbName?parameters".
std::string MySQLDSN(const config::MySQLConfig& cfg);

// Reads `[user[:password]@][net[(addr)]]/dbname[?param=value&...]`.
// The address part is the last "@net(addr)/" in the text, so the password may
// hold '@', ':' or '/'. Parameter values are URL-decoded. Parameters used:
// charset (the first of a comma list), timeout, readTimeout and writeTimeout
// (durations such as "10s", "1m30s", "500ms"; rounded up to whole seconds);
// others are ignored. A missing address means 127.0.0.1:3306.
Result<MySQLConnectOptions> ParseMySQLDSN(std::string_view dsn);

// The SOCI MySQL connect string for `opts`; every text value is quoted.
std::string SociMySQLConnectString(const MySQLConnectOptions& opts);

// The libpq connection text "host=.. port=.. user=.. dbname=.. password=.. sslmode=..".
// Each text value is single-quoted with ' and \ escaped, so that empty values,
// blanks and quotes reach libpq unchanged. Port 0 and an empty sslmode are left
// out (libpq defaults).
std::string PostgresConnInfo(const config::PostgresConfig& cfg);

// SOCI's PostgreSQL backend splits its connect string on blanks and strips
// double quotes before libpq sees it, which breaks quoted values. This turns a
// libpq keyword/value text into an equivalent "postgresql:///?k=v&..." URI with
// percent-encoded values, which passes through SOCI unchanged. Fails when libpq
// cannot parse `conninfo`.
Result<std::string> SociPostgresConnectString(std::string_view conninfo);

// The SOCI SQLite connect string naming the database file `path`.
std::string SociSqliteConnectString(std::string_view path);

}  // namespace service::database
