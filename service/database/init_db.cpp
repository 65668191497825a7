// InitDB (init_db.h): the configured database opened through its connection
// text, each SQLite connection set up for shared use, one ping, then the
// pool limits.

#include "service/database/init_db.h"

#include <filesystem>
#include <string>
#include <system_error>

#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "service/database/connect.h"
#include "service/logger/logger.h"

namespace service::database {
namespace {

constexpr char kUnknownDB[] = "unknown db";
constexpr char kPingError[] = "database ping error: %s: %s";
constexpr char kMkdirError[] = "mkdir %s: %s";
constexpr char kAddressFormat[] = "%s:%d";

// Every SQLite connection: wait up to 5 s for a lock held by another
// connection, write-ahead log so readers do not block the writer, a sync of
// the log at every commit (a stored row survives a power loss; group commit
// in client.cpp shares that cost between concurrent inserts), and no foreign
// key enforcement.
constexpr char kSqliteBusyTimeout[] = "PRAGMA busy_timeout = 5000";
constexpr char kSqliteJournalMode[] = "PRAGMA journal_mode = WAL";
constexpr char kSqliteSynchronous[] = "PRAGMA synchronous = FULL";
constexpr char kSqliteForeignKeys[] = "PRAGMA foreign_keys = OFF";

Connector ServerConnector(const soci::backend_factory& factory, std::string connect_string) {
  return [&factory, cs = std::move(connect_string)] {
    return std::make_unique<soci::session>(factory, cs);
  };
}

Connector SqliteConnector(std::string connect_string) {
  return [cs = std::move(connect_string)] {
    auto session = std::make_unique<soci::session>(soci::sqlite3, cs);
    *session << kSqliteBusyTimeout;
    std::string mode;
    *session << kSqliteJournalMode, soci::into(mode);
    *session << kSqliteSynchronous;
    *session << kSqliteForeignKeys;
    // A double-quoted name that is no column must be an error, not a string
    // literal: a missing column is then reported (and migrated) as on the
    // other databases.
    sqlite_api::sqlite3* handle =
        static_cast<soci::sqlite3_session_backend*>(session->get_backend())->conn_;
    sqlite_api::sqlite3_db_config(handle, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite_api::sqlite3_db_config(handle, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    return session;
  };
}

// Creates the folder of the database file and its parents (mode 0777 before
// the process umask).
Status CreateParentFolder(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) return Ok();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return InternalError(Sprintf(kMkdirError, dir.string(), ec.message()));
  return Ok();
}

}  // namespace

Result<std::pair<std::shared_ptr<Database>, std::function<void()>>> InitDB(
    const config::DBConfig& cfg) {
  DatabaseOptions options;
  options.debug = cfg.Debug;
  options.log_level = cfg.LogLevel;
  Connector connector;

  if (cfg.DBType == "mysql") {
    Result<MySQLConnectOptions> opts = ParseMySQLDSN(MySQLDSN(cfg.MySQL));
    if (!opts.ok()) return std::move(opts).error();
    options.dialect = Dialect::kMySQL;
    options.address = Sprintf(kAddressFormat, cfg.MySQL.Host, cfg.MySQL.Port);
    connector = ServerConnector(soci::mysql, SociMySQLConnectString(*opts));
  } else if (cfg.DBType == "postgres") {
    Result<std::string> cs = SociPostgresConnectString(PostgresConnInfo(cfg.Postgres));
    if (!cs.ok()) return std::move(cs).error();
    options.dialect = Dialect::kPostgres;
    options.address = Sprintf(kAddressFormat, cfg.Postgres.Host, cfg.Postgres.Port);
    connector = ServerConnector(soci::postgresql, std::move(cs).value());
  } else if (cfg.DBType == "sqlite3") {
    Status made = CreateParentFolder(cfg.Sqlite3.Path);
    if (!made.ok()) return std::move(made).error();
    options.dialect = Dialect::kSqlite;
    options.address = cfg.Sqlite3.Path;
    connector = SqliteConnector(SociSqliteConnectString(cfg.Sqlite3.Path));
  } else {
    return InternalError(kUnknownDB);
  }

  auto db = std::make_shared<Database>(std::move(options), std::move(connector));
  Status pinged = db->Ping(Context::Background());
  if (!pinged.ok()) {
    (void)db->Close();
    return InternalError(Sprintf(kPingError, db->Address(), pinged.error().Error()));
  }
  db->SetLimits(PoolLimits{.max_open_conns = cfg.MaxOpenConns,
                           .max_idle_conns = cfg.MaxIdleConns,
                           .max_lifetime = std::chrono::seconds(cfg.MaxLifetime)});

  std::function<void()> cleanup = [db] {
    Status closed = db->Close();
    if (!closed.ok()) logger::Errorf("%s", closed.error().Error());
  };
  return std::make_pair(db, std::move(cleanup));
}

}  // namespace service::database
