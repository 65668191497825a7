// InitDB against SQLite files and live PostgreSQL and MariaDB servers:
// opening, the failures that name the server, and awkward credentials.

#include "service/database/init_db.h"
#include "service/database/server_config_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "tests/support/test_env.h"

namespace service::database {
namespace {

namespace fs = std::filesystem;

// Owns a new directory for one test and deletes it with everything inside. Tests declare it before
// the database, so it is destroyed after it and the files are still there while connections use
// them.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters in place, so it needs this mutable
    // string rather than a temporary path's c_str().
    std::string tmpl = (fs::temp_directory_path() / "dbtest-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error_code, remove_all reports a failed delete there instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A loopback port with nothing listening on it.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which makes bind pick a free one; getsockname then reads it back. listen
  // is never called, so a later connect to that port is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

config::DBConfig MySQLConfig() {
  config::DBConfig cfg = MySQLTestConfig();
  cfg.MySQL.Parameters = "charset=utf8mb4&parseTime=True&loc=Local";
  return cfg;
}

// Runs a query that yields one text value. ASSERT macros need a void function, so a failed Acquire
// is recorded with ADD_FAILURE and an empty string is returned.
std::string QueryText(Database& db, const std::string& sql) {
  Result<Lease> lease = db.Acquire(Context::Background());
  if (!lease.ok()) {
    ADD_FAILURE() << lease.error().Message;
    return {};
  }
  std::string out;
  // SOCI runs the statement when the temporary built by << is destroyed at the end of this
  // expression, so out is filled by the next line.
  lease->Session() << sql, soci::into(out);
  return out;
}

TEST(InitDB, SqliteCreatesTheFolderAndSetsUpEachConnection) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so InitDB has to create two levels. The umask belongs to the
  // whole process, hence it is put back before any assertion can leave the test.
  fs::path file = dir.path() / "a" / "b" / "driver.db";
  ::mode_t old_mask = ::umask(027);
  config::DBConfig cfg;
  cfg.DBType = "sqlite3";
  cfg.Sqlite3.Path = file.string();
  auto init = InitDB(cfg);
  ::umask(old_mask);
  ASSERT_TRUE(init.ok()) << init.error().Message;
  // The names refer into init, which therefore has to outlive them.
  auto& [db, cleanup] = *init;
  EXPECT_EQ(db->Dialect(), Dialect::kSqlite);
  EXPECT_EQ(db->Address(), file.string());
  EXPECT_TRUE(fs::exists(file));
  for (const fs::path& folder : {dir.path() / "a", dir.path() / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0750u) << folder;  // 0777 less the mask
  }
  // The journal mode is stored in the database file, while the other two settings belong to a
  // connection and show that the connector applied them.
  EXPECT_EQ(QueryText(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(QueryText(*db, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(QueryText(*db, "PRAGMA foreign_keys"), "0");
  cleanup();
  // init still holds the database object after cleanup, so this call is valid and shows that a
  // closed pool refuses to lend a connection.
  EXPECT_FALSE(db->Acquire(Context::Background()).ok());
}

TEST(InitDB, SqliteFolderThatCannotBeCreatedFails) {
  TempDir dir;
  // A regular file stands where a folder is needed, so creating "sub" below it fails whatever the
  // user's permissions.
  std::ofstream(dir.path() / "file") << "x";
  config::DBConfig cfg;
  cfg.DBType = "sqlite3";
  cfg.Sqlite3.Path = (dir.path() / "file" / "sub" / "driver.db").string();
  auto init = InitDB(cfg);
  ASSERT_FALSE(init.ok());
  EXPECT_NE(init.error().Message.find((dir.path() / "file" / "sub").string()), std::string::npos)
      << init.error().Message;
}

TEST(InitDB, PostgresOpensTheConfiguredDatabase) {
  config::DBConfig cfg = PostgresTestConfig();
  auto init = InitDB(cfg);
  ASSERT_TRUE(init.ok()) << init.error().Message;
  auto& [db, cleanup] = *init;
  EXPECT_EQ(db->Dialect(), Dialect::kPostgres);
  EXPECT_EQ(QueryText(*db, "SELECT current_database()"), cfg.Postgres.DBName);
  EXPECT_EQ(QueryText(*db, "SELECT current_user"), cfg.Postgres.User);
  cleanup();
}

TEST(InitDB, MySQLOpensTheConfiguredDatabaseWithItsCharset) {
  // Without a charset the connection uses utf8mb4; from a list such as "latin1,utf8" the first
  // entry is used.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"charset=utf8mb4&parseTime=True&loc=Local", "utf8mb4"},
      {"parseTime=True", "utf8mb4"},
      {"charset=latin1,utf8", "latin1"},
  };
  for (const auto& [params, charset] : cases) {
    SCOPED_TRACE(params);
    config::DBConfig cfg = MySQLConfig();
    cfg.MySQL.Parameters = params;
    auto init = InitDB(cfg);
    ASSERT_TRUE(init.ok()) << init.error().Message;
    auto& [db, cleanup] = *init;
    EXPECT_EQ(db->Dialect(), Dialect::kMySQL);
    EXPECT_EQ(QueryText(*db, "SELECT DATABASE()"), cfg.MySQL.DBName);
    EXPECT_EQ(QueryText(*db, "SELECT @@character_set_client"), charset);
    cleanup();
  }
}

TEST(InitDB, UnknownTypeFails) {
  // The type is matched exactly: "MySQL" fails by its case and "sqlite" for lacking the 3.
  for (const std::string type : {"", "oracle", "MySQL", "sqlite"}) {
    SCOPED_TRACE(type);
    config::DBConfig cfg;
    cfg.DBType = type;
    // A usable-looking path shows that an unknown type is rejected before any folder is created,
    // which the check after the loop confirms.
    cfg.Sqlite3.Path = "/nonexistent/never-created.db";
    auto init = InitDB(cfg);
    ASSERT_FALSE(init.ok());
    EXPECT_EQ(init.error().Message, "unknown db");
  }
  EXPECT_FALSE(fs::exists("/nonexistent"));
}

TEST(InitDB, UnreachableOrRefusedServerNamesTheServer) {
  struct Case {
    std::string name;
    config::DBConfig cfg;
    std::string address;
    std::string detail;  // part of the server's or client's answer
  };
  std::vector<Case> cases;
  {
    config::DBConfig cfg = PostgresTestConfig();
    cfg.Postgres.Password = "wrong password";
    cases.push_back({"postgres wrong password", cfg,
                     cfg.Postgres.Host + ":" + std::to_string(cfg.Postgres.Port),
                     "password authentication failed"});
  }
  {
    config::DBConfig cfg = PostgresTestConfig();
    // The port is replaced before the case is built, so the expected address carries the closed
    // port too.
    cfg.Postgres.Port = ClosedPort();
    cases.push_back({"postgres closed port", cfg,
                     cfg.Postgres.Host + ":" + std::to_string(cfg.Postgres.Port),
                     "Connection refused"});
  }
  {
    config::DBConfig cfg = MySQLConfig();
    cfg.MySQL.Password = "wrong password";
    cases.push_back({"mysql wrong password", cfg,
                     cfg.MySQL.Host + ":" + std::to_string(cfg.MySQL.Port), "Access denied"});
  }
  {
    config::DBConfig cfg = MySQLConfig();
    cfg.MySQL.Port = ClosedPort();
    cases.push_back({"mysql closed port", cfg,
                     cfg.MySQL.Host + ":" + std::to_string(cfg.MySQL.Port), "Can't connect"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto init = InitDB(c.cfg);
    ASSERT_FALSE(init.ok());
    const std::string& msg = init.error().Message;
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the prefix and the address.
    EXPECT_EQ(msg.rfind("database ping error: " + c.address + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.detail), std::string::npos) << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
  }
}

// Credentials with blanks, quotes, backslashes and DSN separators reach the
// server unchanged.
TEST(InitDB, AwkwardPasswordsReachTheServer) {
  const std::string password = " p  w'd\t\"x\\y=\"q@tcp(h:1)/z?&=";
  // The process id keeps test runs that share a server from using each other's role.
  const std::string role = "dbtest_" + std::to_string(::getpid());

  config::DBConfig pg = PostgresTestConfig();
  {
    auto admin = InitDB(pg);
    ASSERT_TRUE(admin.ok()) << admin.error().Message;
    Result<Lease> lease = admin->first->Acquire(Context::Background());
    ASSERT_TRUE(lease.ok());
    std::string quoted;
    // The password goes into the SQL text as a literal, so each single quote is doubled: w'd
    // becomes w''d.
    for (char c : password) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    lease->Session() << "DROP ROLE IF EXISTS " + role;
    lease->Session() << "CREATE ROLE " + role + " LOGIN PASSWORD '" + quoted + "'";
  }
  config::DBConfig as_role = pg;
  as_role.Postgres.User = role;
  as_role.Postgres.Password = password;
  auto init = InitDB(as_role);
  EXPECT_TRUE(init.ok()) << init.error().Message;
  // A failed login is only an EXPECT, so the test goes on and still reaches the DROP ROLE below.
  if (init.ok()) {
    EXPECT_EQ(QueryText(*init->first, "SELECT current_user"), role);
    init->second();
  }
  // An empty password has to be refused; otherwise the login above would prove nothing about the
  // password sent.
  as_role.Postgres.Password = "";
  EXPECT_FALSE(InitDB(as_role).ok());
  {
    auto admin = InitDB(pg);
    ASSERT_TRUE(admin.ok());
    Result<Lease> lease = admin->first->Acquire(Context::Background());
    ASSERT_TRUE(lease.ok());
    lease->Session() << "DROP ROLE " + role;
  }

  config::DBConfig my = MySQLConfig();
  // MySQL accounts are a user and host pair, and the more specific host is matched first. With
  // both made, an anonymous localhost account cannot take precedence over the "%" one.
  const std::vector<std::string> hosts = {"%", "localhost"};
  {
    auto admin = InitDB(my);
    ASSERT_TRUE(admin.ok()) << admin.error().Message;
    Result<Lease> lease = admin->first->Acquire(Context::Background());
    ASSERT_TRUE(lease.ok());
    for (const std::string& host : hosts) {
      std::string user = "'" + role + "'@'" + host + "'";
      lease->Session() << "DROP USER IF EXISTS " + user;
      // The password is bound here, so SOCI does the quoting that the PostgreSQL part did by hand.
      lease->Session() << "CREATE USER " + user + " IDENTIFIED BY :pw", soci::use(password);
      lease->Session() << "GRANT USAGE ON *.* TO " + user;
    }
  }
  config::DBConfig my_role = my;
  my_role.MySQL.User = role;
  my_role.MySQL.Password = password;
  // USAGE allows a login but gives no right to any database, so naming one would get the
  // connection refused.
  my_role.MySQL.DBName = "";
  auto my_init = InitDB(my_role);
  EXPECT_TRUE(my_init.ok()) << my_init.error().Message;
  if (my_init.ok()) {
    std::string user = QueryText(*my_init->first, "SELECT CURRENT_USER()");
    // The server answers user@host, and the host depends on which account matched, so only the
    // part before the @ is compared.
    EXPECT_EQ(user.substr(0, user.find('@')), role);
    my_init->second();
  }
  {
    auto admin = InitDB(my);
    ASSERT_TRUE(admin.ok());
    Result<Lease> lease = admin->first->Acquire(Context::Background());
    ASSERT_TRUE(lease.ok());
    for (const std::string& host : hosts) {
      lease->Session() << "DROP USER '" + role + "'@'" + host + "'";
    }
  }
}

}  // namespace
}  // namespace service::database
