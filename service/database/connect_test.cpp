// Connection texts without a server: the MySQL DSN parts and their quoting,
// and what libpq itself reads back from the PostgreSQL texts we write.

#include "service/database/connect.h"

#include <libpq-fe.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace service::database {
namespace {

// What libpq itself reads from a connection text (keyword/value or URI).
std::map<std::string, std::string> LibpqRead(const std::string& conninfo) {
  // PQconninfoParse allocates this message only when it fails, and can leave it null when memory
  // runs out, hence the null check where it is printed.
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  std::map<std::string, std::string> out;
  // ADD_FAILURE records the failure without leaving the function, which a fatal ASSERT cannot do
  // in a function that returns a value. The caller then goes on with an empty map.
  if (opts == nullptr) {
    ADD_FAILURE() << "libpq rejects " << conninfo << ": " << (err ? err : "");
    PQfreemem(err);
    return out;
  }
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // PQconninfoParse fills in no defaults, so a keyword the text does not mention has a null
    // value and gets no entry. A keyword given as '' gets an entry with an empty string, which
    // lets callers tell the two apart with count().
    if (o->val != nullptr) out[o->keyword] = o->val;
  }
  // Frees the array and its strings; the map already holds its own copies.
  PQconninfoFree(opts);
  return out;
}

TEST(MySQLDSN, FillsTheServiceForm) {
  config::MySQLConfig cfg;
  cfg.User = "root";
  cfg.Password = "secret";
  cfg.Host = "db.local";
  cfg.Port = 3307;
  cfg.DBName = "driver";
  cfg.Parameters = "charset=utf8&parseTime=True";
  EXPECT_EQ(MySQLDSN(cfg), "root:secret@tcp(db.local:3307)/driver?charset=utf8&parseTime=True");
}

struct DSNCase {
  std::string name;
  std::string dsn;
  MySQLConnectOptions want;
};

// Leaves the charset, socket and timeouts at their struct defaults, so a case sets only the fields
// it is about and still checks that the others stay untouched.
MySQLConnectOptions Opts(std::string user, std::string password, std::string host, int port,
                         std::string db) {
  MySQLConnectOptions o;
  o.user = std::move(user);
  o.password = std::move(password);
  o.host = std::move(host);
  o.port = port;
  o.db = std::move(db);
  return o;
}

TEST(ParseMySQLDSN, ReadsTheParts) {
  std::vector<DSNCase> cases;
  {
    auto o = Opts("root", "secret", "db.local", 3307, "driver");
    o.charset = "utf8";
    cases.push_back({"typical",
                     "root:secret@tcp(db.local:3307)/driver?charset=utf8&parseTime=True&loc=Local",
                     o});
  }
  cases.push_back(
      {"no parameters, default charset", "u:p@tcp(h:3306)/d?", Opts("u", "p", "h", 3306, "d")});
  cases.push_back({"no question mark", "u:p@tcp(h:3306)/d", Opts("u", "p", "h", 3306, "d")});
  // The user ends at the first ':', and everything up to the last "@tcp(" is password, here
  // p@ss:w/o rd'" with its blank and both quotes.
  cases.push_back({"password with @ : / blank and quotes", "u:p@ss:w/o rd'\"@tcp(10.0.0.1:3306)/d?",
                   Opts("u", "p@ss:w/o rd'\"", "10.0.0.1", 3306, "d")});
  // Two stretches of this text have the form of an address. Taking the first would connect to host
  // evil; the last one gives host h and leaves "x@tcp(evil:1)/y" as the password.
  cases.push_back({"password that looks like an address", "u:x@tcp(evil:1)/y@tcp(h:3306)/d?",
                   Opts("u", "x@tcp(evil:1)/y", "h", 3306, "d")});
  // An empty password and a missing one give the same options, as this case and the next show.
  cases.push_back({"empty password", "u:@tcp(h:1)/d?", Opts("u", "", "h", 1, "d")});
  cases.push_back({"no password", "u@tcp(h:1)/d", Opts("u", "", "h", 1, "d")});
  cases.push_back({"no credentials", "tcp(h:1)/d", Opts("", "", "h", 1, "d")});
  // The brackets keep the colons of the address apart from the one before the port, and are
  // dropped from the host.
  cases.push_back({"IPv6", "u:p@tcp([::1]:3308)/d", Opts("u", "p", "::1", 3308, "d")});
  cases.push_back({"empty host", "u:p@tcp(:3306)/d?", Opts("u", "p", "127.0.0.1", 3306, "d")});
  cases.push_back({"no address", "u:p@/d", Opts("u", "p", "127.0.0.1", 3306, "d")});
  // A missing port becomes 3306, while the explicit 0 in the next case stays 0.
  cases.push_back({"host without port", "u:p@tcp(h)/d", Opts("u", "p", "h", 3306, "d")});
  cases.push_back({"port 0 left to the client", "u:p@tcp(h:0)/d?", Opts("u", "p", "h", 0, "d")});
  cases.push_back({"empty database", "u:p@tcp(h:1)/?", Opts("u", "p", "h", 1, "")});
  {
    auto o = Opts("u", "p", "h", 1, "d");
    o.charset = "utf8mb4";
    cases.push_back({"charset list takes the first", "u:p@tcp(h:1)/d?charset=utf8mb4,utf8", o});
  }
  {
    // %6c decodes to 'l', giving latin1. The unknown parameter x comes first and must not disturb
    // the one after it.
    auto o = Opts("u", "p", "h", 1, "d");
    o.charset = "latin1";
    cases.push_back({"escaped parameter value", "u:p@tcp(h:1)/d?x=a+b&charset=%6catin1", o});
  }
  {
    // 1m30s is 60 + 30 = 90 seconds. 500ms becomes 1, because rounding down would give 0, which
    // means no limit.
    auto o = Opts("u", "p", "h", 1, "d");
    o.connect_timeout = 10;
    o.read_timeout = 90;
    o.write_timeout = 1;
    cases.push_back(
        {"timeouts", "u:p@tcp(h:1)/d?timeout=10s&readTimeout=1m30s&writeTimeout=500ms", o});
  }
  {
    // 2.2s rounds up to 3. A bare 0 is accepted without a unit, unlike the bare 5 that the
    // malformed cases reject.
    auto o = Opts("u", "p", "h", 1, "d");
    o.connect_timeout = 3;
    cases.push_back(
        {"fractional timeout rounds up", "u:p@tcp(h:1)/d?timeout=2.2s&readTimeout=0", o});
  }
  {
    // With a socket the default address is not filled in: host stays empty and port 0.
    auto o = Opts("u", "p", "", 0, "d");
    o.unix_socket = "/run/mysqld/mysqld.sock";
    cases.push_back({"unix socket", "u:p@unix(/run/mysqld/mysqld.sock)/d", o});
  }
  // Fields are compared one by one, not with operator==, so that a failure names the field that
  // differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<MySQLConnectOptions> got = ParseMySQLDSN(c.dsn);
    // Fatal, since the lines below read the value, which a failed Result does not have.
    ASSERT_TRUE(got.ok()) << got.error().Message;
    EXPECT_EQ(got->user, c.want.user);
    EXPECT_EQ(got->password, c.want.password);
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->unix_socket, c.want.unix_socket);
    EXPECT_EQ(got->db, c.want.db);
    EXPECT_EQ(got->charset, c.want.charset);
    EXPECT_EQ(got->connect_timeout, c.want.connect_timeout);
    EXPECT_EQ(got->read_timeout, c.want.read_timeout);
    EXPECT_EQ(got->write_timeout, c.want.write_timeout);
  }
}

TEST(ParseMySQLDSN, RejectsMalformedText) {
  // Each text is paired with a fragment its error message must contain. Port 70000 is a number but
  // exceeds 65535, so it counts as a bad address.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"u:p@tcp(h:3306)", "slash"},
      {"u:p@tcp(h:x)/d", "bad address"},
      {"u:p@tcp(h:70000)/d", "bad address"},
      {"u:p@udp(h:1)/d", "unsupported network"},
      {"u:p@tcp(h:1)/d?timeout=abc", "bad duration"},
      {"u:p@tcp(h:1)/d?readTimeout=5", "bad duration"},
      {"u:p@tcp(h:1)/d?charset=%zz", "bad escape"},
  };
  for (const auto& [dsn, why] : cases) {
    SCOPED_TRACE(dsn);
    Result<MySQLConnectOptions> got = ParseMySQLDSN(dsn);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Message.find("invalid DSN"), std::string::npos) << got.error().Message;
    EXPECT_NE(got.error().Message.find(why), std::string::npos) << got.error().Message;
  }
}

TEST(SociMySQLConnectString, QuotesEveryTextValue) {
  struct Case {
    std::string name;
    MySQLConnectOptions opts;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"typical", Opts("root", "secret", "db.local", 3306, "driver"),
                   "db='driver' user='root' password='secret' host='db.local' port=3306 "
                   "charset='utf8mb4'"});
  // Without the C++ escapes, the password a b'c\d is written as 'a b\'c\\d'.
  cases.push_back({"blank, quote and backslash", Opts("u", "a b'c\\d", "h", 1, "d"),
                   "db='d' user='u' password='a b\\'c\\\\d' host='h' port=1 charset='utf8mb4'"});
  // An empty db and port 0 are left out, as are zero timeouts, but an empty password is still
  // written as ''.
  cases.push_back({"empty password, no db, default port", Opts("u", "", "h", 0, ""),
                   "user='u' password='' host='h' charset='utf8mb4'"});
  {
    // The socket takes the place of both host and port in the text.
    auto o = Opts("u", "p", "", 0, "d");
    o.unix_socket = "/s ock";
    o.charset = "latin1";
    o.connect_timeout = 5;
    o.read_timeout = 6;
    o.write_timeout = 7;
    cases.push_back({"socket and timeouts", o,
                     "db='d' user='u' password='p' unix_socket='/s ock' charset='latin1' "
                     "connect_timeout=5 read_timeout=6 write_timeout=7"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SociMySQLConnectString(c.opts), c.want);
  }
}

// Five of the six parameters are strings, so swapped arguments still compile; the order follows
// the connection text except that db comes before password.
config::PostgresConfig Pg(std::string host, int port, std::string user, std::string db,
                          std::string password, std::string ssl) {
  config::PostgresConfig c;
  c.Host = std::move(host);
  c.Port = port;
  c.User = std::move(user);
  c.DBName = std::move(db);
  c.Password = std::move(password);
  c.SSLMode = std::move(ssl);
  return c;
}

TEST(PostgresConnInfo, LibpqReadsEachValueAsGiven) {
  struct Case {
    std::string name;
    config::PostgresConfig cfg;
    std::string want_text;
  };
  const std::vector<Case> cases = {
      {"typical", Pg("db.local", 5432, "driver", "iot", "secret", "disable"),
       "host='db.local' port=5432 user='driver' dbname='iot' password='secret' sslmode='disable'"},
      // Pasted raw this would read as password "sslmode=disable".
      {"empty password", Pg("h", 5432, "u", "d", "", "disable"),
       "host='h' port=5432 user='u' dbname='d' password='' sslmode='disable'"},
      {"blank and quote in password", Pg("h", 5432, "u", "d", "p w'd", "require"),
       "host='h' port=5432 user='u' dbname='d' password='p w\\'d' sslmode='require'"},
      {"backslash and equals sign", Pg("h", 1, "u s", "d=x", "a\\b=c", "disable"),
       "host='h' port=1 user='u s' dbname='d=x' password='a\\\\b=c' sslmode='disable'"},
      {"empty sslmode and port left out", Pg("h", 0, "u", "d", "p", ""),
       "host='h' user='u' dbname='d' password='p'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = PostgresConnInfo(c.cfg);
    EXPECT_EQ(text, c.want_text);
    std::map<std::string, std::string> read = LibpqRead(text);
    EXPECT_EQ(read["host"], c.cfg.Host);
    EXPECT_EQ(read["user"], c.cfg.User);
    EXPECT_EQ(read["dbname"], c.cfg.DBName);
    EXPECT_EQ(read["password"], c.cfg.Password);
    // Presence is checked with count() before operator[] is used, because operator[] would insert
    // the missing key.
    EXPECT_EQ(read.count("port"), c.cfg.Port != 0 ? 1u : 0u);
    if (c.cfg.Port != 0) {
      EXPECT_EQ(read["port"], std::to_string(c.cfg.Port));
    }
    EXPECT_EQ(read.count("sslmode"), c.cfg.SSLMode.empty() ? 0u : 1u);
    if (!c.cfg.SSLMode.empty()) {
      EXPECT_EQ(read["sslmode"], c.cfg.SSLMode);
    }
  }
}

TEST(SociPostgresConnectString, KeepsEveryValueThroughTheUri) {
  const std::vector<config::PostgresConfig> cfgs = {
      Pg("127.0.0.1", 5432, "driver", "driver", "secret", "disable"),
      Pg("h", 5432, "u", "d", "", "disable"),
      Pg("h", 5432, "u s", "d", "p w'd\"x \\ %&=?#/", "prefer"),
      Pg("", 0, "u", "d", "p", ""),
  };
  // Each configuration goes through both forms, keyword text and URI, and libpq has to read the
  // same settings from each.
  for (const auto& cfg : cfgs) {
    std::string conninfo = PostgresConnInfo(cfg);
    SCOPED_TRACE(conninfo);
    Result<std::string> uri = SociPostgresConnectString(conninfo);
    ASSERT_TRUE(uri.ok()) << uri.error().Message;
    EXPECT_EQ(uri->rfind("postgresql:///?", 0), 0u) << *uri;
    // SOCI splits on blanks and treats double quotes specially.
    EXPECT_EQ(uri->find_first_of(" \t\n\"'"), std::string::npos) << *uri;
    // Comparing whole maps also catches a keyword that was dropped or added, such as an empty
    // password missing from the URI.
    EXPECT_EQ(LibpqRead(*uri), LibpqRead(conninfo));
  }
}

TEST(SociPostgresConnectString, RejectsTextLibpqCannotRead) {
  // In turn: a quote that never closes, a word without '=', and a keyword libpq does not know.
  for (const std::string bad : {"host='unterminated", "nokey", "bogus=1"}) {
    SCOPED_TRACE(bad);
    Result<std::string> uri = SociPostgresConnectString(bad);
    ASSERT_FALSE(uri.ok());
    EXPECT_EQ(uri.error().Message.rfind("invalid connection text: ", 0), 0u) << uri.error().Message;
  }
}

TEST(SociSqliteConnectString, QuotesThePathUnlessItHoldsADoubleQuote) {
  // Inside the quotes, the blanks and "timeout=1" remain part of the file name. A path that itself
  // holds a double quote is passed bare, without the db= prefix.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/var/lib/driver/driver.db", "db=\"/var/lib/driver/driver.db\""},
      {"data/a b timeout=1.db", "db=\"data/a b timeout=1.db\""},
      {"/tmp/q\"x.db", "/tmp/q\"x.db"},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(SociSqliteConnectString(path), want);
  }
}

}  // namespace
}  // namespace service::database
