// The per-dialect text of dialect.h: tables of date formats, quoting,
// literals, DDL and catalogue queries, and the server error numbers and
// SQLSTATEs by which failures are classified.

#include "service/database/dialect.h"

#include <array>

#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>

namespace service::database {
namespace {

// MySQL server error numbers.
constexpr unsigned kMySQLUnknownDatabase = 1049;
constexpr unsigned kMySQLNoSuchTable = 1146;
constexpr unsigned kMySQLUnknownColumn = 1054;

// All three formats give the same text, such as 2024-03-05 14:07:09, so times read alike from
// every dialect. The codes differ: minutes are MI in Postgres, %i in MySQL and %M in SQLite.
const char* DateTimeFormat(Dialect d) {
  switch (d) {
    case Dialect::kPostgres:
      return "YYYY-MM-DD HH24:MI:SS";
    case Dialect::kMySQL:
      return "%Y-%m-%d %H:%i:%s";
    case Dialect::kSqlite:
      break;
  }
  return "%Y-%m-%d %H:%M:%S";
}

// One row of a format table: op is the key a caller asks for, and the other fields hold the
// matching format text of each dialect.
struct DatePart {
  const char* op;
  const char* pg;
  const char* mysql;
  const char* sqlite;
};

constexpr std::array<DatePart, 7> kDateParts = {{
    {"$hour", "HH24", "%H", "%H"},
    {"$minute", "MI", "%i", "%M"},
    {"$month", "MM", "%m", "%m"},
    {"$week", "WW", "%U", "%W"},
    {"$dayOfWeek", "D", "%w", "%w"},
    {"$dayOfMonth", "DD", "%d", "%d"},
    {"$dayOfYear", "MM-DD", "%m-%d", "%m-%d"},
}};

// Keys are matched as whole strings, so a format that is not listed is not translated piece by
// piece. The rows with a time of day give a space where the key has a T, as DateTimeFormat does.
constexpr std::array<DatePart, 6> kDateToString = {{
    {"%Y", "YYYY", "%Y", "%Y"},
    {"%Y-%V", "YYYY-WW", "%Y-%U", "%Y-%W"},
    {"%Y-%m", "YYYY-MM", "%Y-%m", "%Y-%m"},
    {"%Y-%m-%d", "YYYY-MM-DD", "%Y-%m-%d", "%Y-%m-%d"},
    {"%Y-%m-%dT%H:%M:00", "YYYY-MM-DD HH24:MI:00", "%Y-%m-%d %H:%i:00", "%Y-%m-%d %H:%M:00"},
    {"%Y-%m-%dT%H:00:00", "YYYY-MM-DD HH24:00:00", "%Y-%m-%d %H:00:00", "%Y-%m-%d %H:00:00"},
}};

// The size is a template parameter so that one function serves both tables, which differ in
// length.
template <size_t N>
const char* LookupFormat(const std::array<DatePart, N>& table, std::string_view key, Dialect d) {
  for (const auto& p : table) {
    if (key == p.op) {
      return d == Dialect::kPostgres ? p.pg : d == Dialect::kMySQL ? p.mysql : p.sqlite;
    }
  }
  // An unknown key gives null. Callers must test for it before passing the result on, since
  // FormatExpr takes a string_view, which cannot be built from a null pointer.
  return nullptr;
}

// Turns each run of blanks and line breaks into one space and drops them at both ends, so a server
// message of several lines fits one log line. For example, " a \n b\n" becomes "a b".
std::string OneLine(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      // Only remembered here; the space is written when another character follows. That drops
      // trailing blanks, and the test for an empty result drops leading ones.
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

bool Contains(std::string_view s, std::string_view p) {
  return s.find(p) != std::string_view::npos;
}

// The MySQL index clause, inside CREATE TABLE or after ALTER TABLE ... ADD.
std::string MySQLIndexClause(const Column& c, const std::string& name, bool unique) {
  return std::string(unique ? "UNIQUE INDEX " : "INDEX ") + QuoteIdent(Dialect::kMySQL, name) +
         " (" + QuoteIdent(Dialect::kMySQL, c.name) + ")";
}

}  // namespace

// --- Names ------------------------------------------------------------------

std::string QuoteIdent(Dialect d, std::string_view name) {
  // Accepts a plain name or one already in double quotes and returns it quoted for the dialect.
  // Outside MySQL, a well-formed quoted name comes back unchanged, so quoting twice does no harm
  // there.
  std::string inner(name);
  // The length test keeps a single quote character from counting as both the opening and the
  // closing one.
  const bool wrapped = name.size() >= 2 && name.front() == '"' && name.back() == '"';
  if (wrapped) {
    std::string_view body = name.substr(1, name.size() - 2);
    if (d == Dialect::kMySQL) {
      // MySQL quotes with backticks, so the double quotes around the name are taken off and the
      // rest is used as it stands.
      inner = std::string(body);
    } else {
      // Already quoted: accepted only when every inner quote is doubled.
      std::string undoubled;
      bool valid = true;
      for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '"') {
          if (i + 1 < body.size() && body[i + 1] == '"') {
            ++i;
          } else {
            // A lone inner quote means that the outer ones were not real quoting, so the whole
            // text is taken as the name. Thus "a"b" becomes """a""b""", while "a""b" stays as it
            // is.
            valid = false;
            break;
          }
        }
        undoubled += body[i];
      }
      if (valid) inner = std::move(undoubled);
    }
  }
  const char q = d == Dialect::kMySQL ? '`' : '"';
  std::string out(1, q);
  for (char c : inner) {
    // Doubling the quote character inside the name keeps it from ending the identifier early.
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

// A project is a schema in Postgres and a database in MySQL, as CreateProjectDDL makes them.
// SQLite has neither here, so the project is ignored.
std::string TableAddress(Dialect d, std::string_view project, std::string_view table) {
  if (d == Dialect::kSqlite) return QuoteIdent(d, table);
  return QuoteIdent(d, project) + "." + QuoteIdent(d, table);
}

// MySQL index names belong to their table, while in Postgres and SQLite they share a namespace
// with other tables. There the table name is put in front: idx on user becomes user_idx. The
// result is not yet quoted.
std::string IndexName(Dialect d, std::string_view table, std::string_view name) {
  if (d == Dialect::kMySQL) return std::string(name);
  std::string out(table);
  out += '_';
  out += name;
  return out;
}

// For text that must stand in the statement itself, such as column comments in DDL. A single quote
// is doubled, so it's becomes 'it''s'.
std::string Literal(Dialect d, std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    // MySQL by default reads a backslash in a string as an escape, so it has to be doubled to stay
    // a backslash.
    if (c == '\\' && d == Dialect::kMySQL) out += '\\';
    out += c;
  }
  return out + "'";
}

// --- Expressions --------------------------------------------------------------

std::string TimeTextExpr(Dialect d, std::string_view expr) {
  return FormatExpr(d, expr, DateTimeFormat(d));
}

// The parameter is bound as text. The cast makes Postgres and MySQL compare it with a time column
// as a time and not as a string.
std::string TimeBound(Dialect d, std::string_view placeholder) {
  std::string p(placeholder);
  switch (d) {
    case Dialect::kPostgres:
      return "CAST(" + p + " AS timestamp)";
    case Dialect::kMySQL:
      return "CAST(" + p + " AS DATETIME)";
    case Dialect::kSqlite:
      break;
  }
  // Stored as the same text, which orders like the time it names.
  return p;
}

// The column is an SQL expression, already quoted if it is a name. The format goes between the
// quotes unchanged, so it must not contain a single quote; those in the tables above have none.
std::string FormatExpr(Dialect d, std::string_view column, std::string_view format) {
  std::string f(format);
  std::string c(column);
  switch (d) {
    case Dialect::kPostgres:
      return "to_char(" + c + ",'" + f + "')";
    case Dialect::kMySQL:
      return "DATE_FORMAT(" + c + ",'" + f + "')";
    case Dialect::kSqlite:
      break;
  }
  // SQLite takes the format first and the value second, the reverse of the other two.
  return "strftime('" + f + "'," + c + ")";
}

// Null when op is not one of the listed operators.
const char* DatePartFormat(Dialect d, std::string_view op) {
  return LookupFormat(kDateParts, op, d);
}

const char* DateToStringFormat(Dialect d, std::string_view format) {
  return LookupFormat(kDateToString, format, d);
}

std::string JsonPathExpr(Dialect d, const std::string& column, const std::vector<std::string>& keys,
                         const std::function<std::string(std::string)>& bind_text) {
  // Postgres takes the path as separate arguments, so each key is bound on its own. bind_text is
  // called in key order and returns the text to put in the statement.
  if (d == Dialect::kPostgres) {
    std::string out = "json_extract_path_text(CAST(" + column + " AS json)";
    for (const auto& k : keys) {
      out += ',';
      out += bind_text(k);
    }
    return out + ")";
  }
  // The other two take one path string, bound as a single value. Keys a and b.c give $."a"."b.c";
  // the quotes keep the dot in the second key from splitting it.
  std::string jpath = "$";
  for (const auto& k : keys) {
    jpath += ".\"";
    for (char c : k) {
      if (c == '"' || c == '\\') jpath += '\\';
      jpath += c;
    }
    jpath += '"';
  }
  if (d == Dialect::kMySQL) {
    // JSON_EXTRACT returns JSON, so a string would keep its quotation marks; JSON_UNQUOTE removes
    // them.
    return "JSON_UNQUOTE(JSON_EXTRACT(" + column + "," + bind_text(std::move(jpath)) + "))";
  }
  return "json_extract(" + column + "," + bind_text(std::move(jpath)) + ")";
}

// SQLite's json_extract gives numbers as SQL numbers, while the expressions for Postgres and MySQL
// yield text, which a caller has to convert before comparing numerically.
bool JsonPathIsTyped(Dialect d) { return d == Dialect::kSqlite; }

// Where the column is wrapped in an expression, the alias restores its own name, so results can be
// read by column name in every dialect.
std::string ColumnSelect(Dialect d, const Column& c) {
  std::string q = QuoteIdent(d, c.name);
  if (c.type == ColumnType::kTime) return TimeTextExpr(d, q) + " AS " + q;
  if (c.type == ColumnType::kBool && d == Dialect::kPostgres) {
    // Makes Postgres return 1 or 0 in place of its boolean type.
    return "CAST(" + q + " AS integer) AS " + q;
  }
  return q;
}

// --- DDL --------------------------------------------------------------------

std::string ColumnDDL(Dialect d, const Column& c, bool added) {
  std::string type;
  // MySQL cannot index a LONGTEXT column without a prefix length, so a text column that takes part
  // in a key or index needs a bounded type.
  const bool keyed = c.primary_key || !c.unique_index.empty() || !c.index.empty();
  switch (c.type) {
    case ColumnType::kText:
      // An explicit size wins in every dialect, keyed or not.
      if (c.size > 0) {
        type = "VARCHAR(" + std::to_string(c.size) + ")";
      } else if (d == Dialect::kMySQL) {
        type = keyed ? "VARCHAR(255)" : "LONGTEXT";
      } else {
        type = "TEXT";
      }
      break;
    case ColumnType::kJSONText:
      type = d == Dialect::kMySQL ? "LONGTEXT" : "TEXT";
      break;
    case ColumnType::kBool:
      type = "BOOLEAN";
      break;
    case ColumnType::kTime:
      type = d == Dialect::kPostgres ? "TIMESTAMP" : "DATETIME";
      break;
  }
  std::string out = QuoteIdent(d, c.name) + " " + type;
  // A column added to an existing table may meet rows that have no value for it, which NOT NULL
  // without a default would reject, so the constraint is left out then.
  if (c.not_null && !added) out += " NOT NULL";
  // Postgres has no comment clause in a column definition; CommentDDL makes a separate statement
  // for it.
  if (!c.comment.empty()) {
    if (d == Dialect::kMySQL) {
      out += " COMMENT " + Literal(d, c.comment);
    } else if (d == Dialect::kSqlite) {
      std::string text = c.comment;
      for (size_t p; (p = text.find("*/")) != std::string::npos;) text.erase(p, 2);
      out += " /* " + text + " */";
    }
  }
  return out;
}

std::string CreateProjectDDL(Dialect d, std::string_view project) {
  switch (d) {
    case Dialect::kMySQL:
      return "CREATE DATABASE IF NOT EXISTS " + QuoteIdent(d, project) +
             " DEFAULT CHARACTER SET utf8mb4";
    case Dialect::kPostgres:
      return "CREATE SCHEMA IF NOT EXISTS " + QuoteIdent(d, project);
    case Dialect::kSqlite:
      break;
  }
  // Empty means that there is nothing to run.
  return "";
}

// The address is used as given, so it must already be quoted, as TableAddress returns it. A single
// text column id of size 64 that is the primary key gives ("id" VARCHAR(64),PRIMARY KEY ("id"))
// after the address.
std::string CreateTableDDL(Dialect d, std::string_view address, const TableDef& table) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + std::string(address) + " (";
  std::string keys;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const Column& c = table.columns[i];
    if (i > 0) sql += ",";
    sql += ColumnDDL(d, c, false);
    // Primary key columns are collected into one clause after the columns, in column order, which
    // also allows a key of several columns.
    if (c.primary_key) keys += (keys.empty() ? "" : ",") + QuoteIdent(d, c.name);
  }
  if (!keys.empty()) sql += ",PRIMARY KEY (" + keys + ")";
  if (d != Dialect::kMySQL) return sql + ")";
  for (const auto& c : table.columns) {
    if (!c.unique_index.empty()) sql += "," + MySQLIndexClause(c, c.unique_index, true);
    if (!c.index.empty()) sql += "," + MySQLIndexClause(c, c.index, false);
  }
  return sql + ") DEFAULT CHARSET=utf8mb4";
}

std::string IndexDDL(Dialect d, std::string_view address, const TableDef& table,
                     const Column& column, const std::string& name, bool unique) {
  if (d == Dialect::kMySQL) {
    // This form has no IF NOT EXISTS, so adding an index that is already there fails. The names
    // from IndexNamesQuery let a caller check first.
    return "ALTER TABLE " + std::string(address) + " ADD " + MySQLIndexClause(column, name, unique);
  }
  return std::string(unique ? "CREATE UNIQUE INDEX" : "CREATE INDEX") + " IF NOT EXISTS " +
         QuoteIdent(d, IndexName(d, table.name, name)) + " ON " + std::string(address) + " (" +
         QuoteIdent(d, column.name) + ")";
}

// Where this is true, CreateTableDDL has already written the indexes; elsewhere each one needs its
// own IndexDDL statement.
bool IndexesInTableDDL(Dialect d) { return d == Dialect::kMySQL; }

std::string CommentDDL(Dialect d, std::string_view address, const Column& c) {
  // Empty when there is no comment or when ColumnDDL has already placed it in the column
  // definition.
  if (d != Dialect::kPostgres || c.comment.empty()) return "";
  return "COMMENT ON COLUMN " + std::string(address) + "." + QuoteIdent(d, c.name) + " IS " +
         Literal(d, c.comment);
}

// Both forms call the result column name, so the caller reads them alike. The table name is bound
// as a value and must therefore be the plain, unquoted name.
SqlText ColumnNamesQuery(Dialect d, std::string_view project, std::string_view table) {
  if (d == Dialect::kSqlite) {
    return SqlText{"SELECT name FROM pragma_table_info(:p0)", {TextValue(std::string(table))}};
  }
  return SqlText{
      "SELECT column_name AS name FROM information_schema.columns WHERE table_schema = :p0 AND "
      "table_name = :p1",
      {TextValue(std::string(project)), TextValue(std::string(table))}};
}

std::optional<SqlText> IndexNamesQuery(Dialect d, std::string_view project,
                                       std::string_view table) {
  // The other dialects need no such list, because their CREATE INDEX carries IF NOT EXISTS.
  if (d != Dialect::kMySQL) return std::nullopt;
  return SqlText{
      "SELECT index_name AS name FROM information_schema.statistics WHERE table_schema = :p0 "
      "AND table_name = :p1",
      {TextValue(std::string(project)), TextValue(std::string(table))}};
}

// --- Failures ---------------------------------------------------------------

Outcome Classify(Dialect d, const std::exception& e) {
  Outcome o;
  o.text = OneLine(e.what());
  if (d == Dialect::kMySQL) {
    // The cast fails for an exception that is not SOCI's MySQL error, such as a plain soci_error;
    // the text check below is then all there is.
    if (const auto* m = dynamic_cast<const soci::mysql_soci_error*>(&e)) {
      if (m->err_num_ == kMySQLUnknownDatabase) o.failure = Failure::kDatabaseMissing;
      if (m->err_num_ == kMySQLNoSuchTable) o.failure = Failure::kTableMissing;
      if (m->err_num_ == kMySQLUnknownColumn) o.failure = Failure::kColumnMissing;
    }
    if (o.failure == Failure::kOther && Contains(o.text, "does not exist")) {
      o.failure = Failure::kColumnMissing;
    }
  } else if (d == Dialect::kPostgres) {
    if (const auto* p = dynamic_cast<const soci::postgresql_soci_error*>(&e)) {
      std::string state = p->sqlstate();
      if (state == "3F000") o.failure = Failure::kDatabaseMissing;
      if (state == "42P01") o.failure = Failure::kTableMissing;
      if (state == "42703") o.failure = Failure::kColumnMissing;
      // Postgres reports this state, among other uses, when a prepared statement's cached plan no
      // longer fits the result type, as after a table change.
      if (state == "0A000") o.failure = Failure::kCachedPlan;
    }
    // A missing table also says "does not exist" in Postgres, so this must come after the states,
    // or it would turn a missing table into a missing column.
    if (o.failure == Failure::kOther && Contains(o.text, "does not exist")) {
      o.failure = Failure::kColumnMissing;
    }
  } else {
    // SQLite failures are told apart by text alone. The second column phrase is the one SQLite
    // uses when an INSERT names an unknown column.
    if (Contains(o.text, "no such table:")) {
      o.failure = Failure::kTableMissing;
    } else if (Contains(o.text, "no such column:") || Contains(o.text, "has no column named")) {
      o.failure = Failure::kColumnMissing;
    }
  }
  return o;
}

// --- Values -----------------------------------------------------------------

bool TrueText(std::string_view s) {
  // Covers 1 as well as t, the text form of a Postgres boolean. The match is exact, so everything
  // else, including an empty string or "T", counts as false.
  return s == "1" || s == "t" || s == "true" || s == "TRUE" || s == "True";
}

}  // namespace service::database
