#include "service/database/client.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <set>
#include <utility>

#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "service/logger/logger.h"

namespace service::database {
namespace {

using nlohmann::json;

constexpr char kResourceNotFound[] = "资源不存在";
constexpr char kZeroTime[] = "0001-01-01 00:00:00";

// MySQL server error numbers.
constexpr unsigned kMySQLUnknownDatabase = 1049;
constexpr unsigned kMySQLNoSuchTable = 1146;
constexpr unsigned kMySQLUnknownColumn = 1054;

std::string OneLine(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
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

Client::Outcome Classify(Dialect d, const std::exception& e) {
  Client::Outcome o;
  o.text = OneLine(e.what());
  using F = Client::Failure;
  if (d == Dialect::kMySQL) {
    if (const auto* m = dynamic_cast<const soci::mysql_soci_error*>(&e)) {
      if (m->err_num_ == kMySQLUnknownDatabase) o.failure = F::kDatabaseMissing;
      if (m->err_num_ == kMySQLNoSuchTable) o.failure = F::kTableMissing;
      if (m->err_num_ == kMySQLUnknownColumn) o.failure = F::kColumnMissing;
    }
    if (o.failure == F::kOther && Contains(o.text, "does not exist")) o.failure = F::kColumnMissing;
  } else if (d == Dialect::kPostgres) {
    if (const auto* p = dynamic_cast<const soci::postgresql_soci_error*>(&e)) {
      std::string state = p->sqlstate();
      if (state == "3F000") o.failure = F::kDatabaseMissing;
      if (state == "42P01") o.failure = F::kTableMissing;
      if (state == "42703") o.failure = F::kColumnMissing;
      if (state == "0A000") o.failure = F::kCachedPlan;
    }
    if (o.failure == F::kOther && Contains(o.text, "does not exist")) o.failure = F::kColumnMissing;
  } else {
    if (Contains(o.text, "no such table:")) {
      o.failure = F::kTableMissing;
    } else if (Contains(o.text, "no such column:") || Contains(o.text, "has no column named")) {
      o.failure = F::kColumnMissing;
    }
  }
  return o;
}

ResponseError DbError(const std::string& text) {
  ResponseError e;
  e.Code = kDatabaseErrorCode;
  e.StatusCode = 400;
  e.Message = text;
  e.ERR = MakeCause(text);
  return e;
}

ResponseError NotFound(int code, const std::string& cause) {
  ResponseError e;
  e.Code = code;
  e.StatusCode = 404;
  e.Message = kResourceNotFound;
  e.ERR = MakeCause(cause.empty() ? kResourceNotFound : cause);
  return e;
}

std::string FormatTm(const std::tm& tm) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// One value of a result row in its natural JSON form.
json Generic(const soci::row& r, std::size_t i) {
  if (r.get_indicator(i) == soci::i_null) return nullptr;
  switch (r.get_properties(i).get_data_type()) {
    case soci::dt_string:
      return r.get<std::string>(i);
    case soci::dt_double:
      return r.get<double>(i);
    case soci::dt_integer:
      return r.get<int>(i);
    case soci::dt_long_long:
      return r.get<long long>(i);
    case soci::dt_unsigned_long_long:
      return r.get<unsigned long long>(i);
    case soci::dt_date:
      return FormatTm(r.get<std::tm>(i));
    default:
      return nullptr;
  }
}

// A value in the row form of its column.
json Typed(const Column& c, json v) {
  if (v.is_null()) return v;
  switch (c.type) {
    case ColumnType::kBool:
      if (v.is_number()) return v.get<double>() != 0;
      if (v.is_string()) {
        const std::string s = v.get<std::string>();
        return s == "1" || s == "t" || s == "true" || s == "TRUE" || s == "True";
      }
      return v;
    case ColumnType::kTime:
    case ColumnType::kText:
    case ColumnType::kJSONText:
      if (!v.is_string()) return DumpJSON(v);
      return v;
  }
  return v;
}

// The values bound by a statement, kept alive for its whole run.
struct Binds {
  std::deque<std::string> texts;
  std::deque<long long> ints;
  std::deque<double> reals;
  std::deque<soci::indicator> inds;

  void Add(soci::statement& st, const BoundValue& v) {
    soci::indicator& ind = inds.emplace_back(soci::i_ok);
    switch (v.kind) {
      case BoundValue::Kind::kNull:
        ind = soci::i_null;
        st.exchange(soci::use(texts.emplace_back(), ind));
        break;
      case BoundValue::Kind::kText:
        st.exchange(soci::use(texts.emplace_back(v.text), ind));
        break;
      case BoundValue::Kind::kInt:
        st.exchange(soci::use(ints.emplace_back(v.integer), ind));
        break;
      case BoundValue::Kind::kDouble:
        st.exchange(soci::use(reals.emplace_back(v.real), ind));
        break;
    }
  }
};

BoundValue Text(std::string s) {
  BoundValue v;
  v.kind = BoundValue::Kind::kText;
  v.text = std::move(s);
  return v;
}

BoundValue Null() { return BoundValue{}; }

std::string Placeholder(size_t i) { return ":p" + std::to_string(i); }

// A SQL string literal of our own constants (comments).
std::string Literal(Dialect d, std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    if (c == '\\' && d == Dialect::kMySQL) out += '\\';
    out += c;
  }
  return out + "'";
}

// A present value of `c` in `row` to bind; nothing when absent or null.
std::optional<BoundValue> PresentValue(const Column& c, const Row& row) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(c.name);
  if (it == row.end() || it->is_null()) return std::nullopt;
  const json& v = *it;
  switch (c.type) {
    case ColumnType::kBool: {
      BoundValue b;
      b.kind = BoundValue::Kind::kInt;
      if (v.is_boolean()) {
        b.integer = v.get<bool>() ? 1 : 0;
      } else if (v.is_number()) {
        b.integer = v.get<double>() != 0 ? 1 : 0;
      } else if (v.is_string()) {
        const std::string s = v.get<std::string>();
        b.integer = s == "1" || s == "t" || s == "true" || s == "TRUE" || s == "True";
      }
      return b;
    }
    case ColumnType::kTime: {
      if (auto t = AsTimeOperand(v)) return Text(*t);
      if (!v.is_string()) return Text(DumpJSON(v));
      const std::string s = v.get<std::string>();
      if (auto t = ParseTimeText(s)) return Text(FormatLocal19(*t));
      return Text(s);
    }
    case ColumnType::kText:
    case ColumnType::kJSONText:
      return Text(v.is_string() ? v.get<std::string>() : DumpJSON(v));
  }
  return std::nullopt;
}

}  // namespace

Client::Client(std::shared_ptr<Database> db, NowFunc now)
    : db_(std::move(db)), now_(std::move(now)) {}

TimePoint Client::Now() const {
  return now_ ? now_() : std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::string Client::Address(std::string_view project, const TableDef& table) const {
  return TableAddress(dialect(), project, table.name);
}

std::string Client::IndexName(const TableDef& table, const std::string& name) const {
  return dialect() == Dialect::kMySQL ? name : table.name + "_" + name;
}

const Column* Client::KeyColumn(const TableDef& table) const {
  for (const auto& c : table.columns) {
    if (c.primary_key) return &c;
  }
  return table.Find("id");
}

std::optional<Client::Exec> Client::Run(const Context& ctx, const SqlText& sql, Read read,
                                        const TableDef* table, Outcome* failed) {
  Result<Lease> lease = db_->Acquire(ctx);
  if (!lease.ok()) {
    failed->failure = Failure::kOther;
    failed->text = lease.error().Error();
    return std::nullopt;
  }
  const auto start = std::chrono::steady_clock::now();
  Exec out;
  try {
    soci::session& session = lease->Session();
    soci::statement st(session);
    Binds binds;
    soci::row r;
    for (const auto& a : sql.args) binds.Add(st, a);
    if (read != Read::kNone) st.exchange(soci::into(r));
    st.alloc();
    st.prepare(sql.sql);
    st.define_and_bind();
    bool got = st.execute(true);
    while (read != Read::kNone && got) {
      Row row = json::object();
      for (std::size_t i = 0; i < r.size(); ++i) {
        const std::string& name = r.get_properties(i).get_name();
        json v = Generic(r, i);
        const Column* c = read == Read::kTyped && table ? table->Find(name) : nullptr;
        row[name] = c ? Typed(*c, std::move(v)) : std::move(v);
      }
      out.rows.push_back(std::move(row));
      got = st.fetch();
    }
    out.affected =
        read == Read::kNone ? st.get_affected_rows() : static_cast<int64_t>(out.rows.size());
  } catch (const std::exception& e) {
    lease->NoteError();
    *failed = Classify(dialect(), e);
    ResponseError err = DbError(failed->text);
    db_->LogStatement(ctx, sql.sql, std::chrono::steady_clock::now() - start, -1, &err);
    return std::nullopt;
  }
  db_->LogStatement(ctx, sql.sql, std::chrono::steady_clock::now() - start, out.affected, nullptr);
  return out;
}

Status Client::RunPlain(const Context& ctx, const std::string& sql, Outcome* failed) {
  Outcome o;
  if (!Run(ctx, SqlText{sql, {}}, Read::kNone, nullptr, &o)) {
    if (failed) *failed = o;
    return DbError(o.text);
  }
  return Ok();
}

Result<Client::Exec> Client::Recover(const Context& ctx, std::string_view project,
                                     const TableDef& table, const SqlText& sql, Read read,
                                     OnMissing on_missing) {
  Outcome o;
  if (auto r = Run(ctx, sql, read, &table, &o)) return std::move(*r);
  switch (o.failure) {
    case Failure::kDatabaseMissing:
    case Failure::kTableMissing: {
      if (on_missing == OnMissing::kEmpty) {
        Exec e;
        e.missing = true;
        return e;
      }
      if (on_missing == OnMissing::kNotFound) return NotFound(kNotFoundCode, o.text);
      if (on_missing == OnMissing::kGone) return NotFound(kDatabaseErrorCode, o.text);
      if (o.failure == Failure::kDatabaseMissing) {
        // Concurrent first writes race to create it; the table creation and
        // the retry tell whether it exists now.
        Status made = CreateProject(ctx, project);
        if (!made.ok()) logger::Warnf("%s", made.error().Error());
      }
      // A creation that lost a race with a concurrent creator fails although
      // the table exists by then: the retry of the statement decides.
      Status created = CreateTable(ctx, project, table);
      if (!created.ok()) logger::Warnf("%s", created.error().Error());
      break;
    }
    case Failure::kColumnMissing: {
      Status migrated = Migrate(ctx, project, table);
      if (!migrated.ok()) return std::move(migrated).error();
      break;
    }
    case Failure::kCachedPlan:
      break;
    case Failure::kOther:
      return DbError(o.text);
  }
  Outcome again;
  if (auto r = Run(ctx, sql, read, &table, &again)) return std::move(*r);
  return DbError(again.text);
}

// ---------------------------------------------------------------------------
// Schema

Status Client::CreateProject(const Context& ctx, std::string_view project) {
  switch (dialect()) {
    case Dialect::kMySQL:
      return RunPlain(ctx, "CREATE DATABASE IF NOT EXISTS " + QuoteIdent(Dialect::kMySQL, project) +
                               " DEFAULT CHARACTER SET utf8mb4");
    case Dialect::kPostgres:
      return RunPlain(ctx,
                      "CREATE SCHEMA IF NOT EXISTS " + QuoteIdent(Dialect::kPostgres, project));
    case Dialect::kSqlite:
      break;
  }
  return Ok();
}

std::string Client::ColumnDDL(const Column& c, bool added) const {
  const Dialect d = dialect();
  std::string type;
  const bool keyed = c.primary_key || !c.unique_index.empty() || !c.index.empty();
  switch (c.type) {
    case ColumnType::kText:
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
  // Columns added to an existing table stay nullable: old rows have no value.
  std::string out = QuoteIdent(d, c.name) + " " + type;
  if (c.not_null && !added) out += " NOT NULL";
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

Status Client::CreateTable(const Context& ctx, std::string_view project, const TableDef& table) {
  const Dialect d = dialect();
  const std::string address = Address(project, table);
  std::string sql = "CREATE TABLE IF NOT EXISTS " + address + " (";
  std::string keys;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const Column& c = table.columns[i];
    if (i > 0) sql += ",";
    sql += ColumnDDL(c, false);
    if (c.primary_key) keys += (keys.empty() ? "" : ",") + QuoteIdent(d, c.name);
  }
  if (!keys.empty()) sql += ",PRIMARY KEY (" + keys + ")";
  if (d == Dialect::kMySQL) {
    for (const auto& c : table.columns) {
      if (!c.unique_index.empty()) {
        sql +=
            ",UNIQUE INDEX " + QuoteIdent(d, c.unique_index) + " (" + QuoteIdent(d, c.name) + ")";
      }
      if (!c.index.empty()) {
        sql += ",INDEX " + QuoteIdent(d, c.index) + " (" + QuoteIdent(d, c.name) + ")";
      }
    }
    sql += ") DEFAULT CHARSET=utf8mb4";
  } else {
    sql += ")";
  }

  Outcome o;
  Status created = RunPlain(ctx, sql, &o);
  if (!created.ok()) {
    // A missing database or schema is created first; any other failure may be
    // a concurrent creator's catalogue entry racing ours, which the second
    // attempt no longer meets.
    if (o.failure == Failure::kDatabaseMissing) {
      Status made = CreateProject(ctx, project);
      if (!made.ok()) logger::Warnf("%s", made.error().Error());
    }
    created = RunPlain(ctx, sql);
  }
  if (!created.ok()) return created;
  if (d == Dialect::kMySQL) return Ok();

  for (const auto& c : table.columns) {
    for (const auto& [name, unique] :
         {std::pair{c.unique_index, true}, std::pair{c.index, false}}) {
      if (name.empty()) continue;
      Status s = RunPlain(ctx, std::string(unique ? "CREATE UNIQUE INDEX" : "CREATE INDEX") +
                                   " IF NOT EXISTS " + QuoteIdent(d, IndexName(table, name)) +
                                   " ON " + address + " (" + QuoteIdent(d, c.name) + ")");
      if (!s.ok()) return s;
    }
    if (d == Dialect::kPostgres && !c.comment.empty()) {
      Status s = RunPlain(ctx, "COMMENT ON COLUMN " + address + "." + QuoteIdent(d, c.name) +
                                   " IS " + Literal(d, c.comment));
      if (!s.ok()) return s;
    }
  }
  return Ok();
}

Status Client::Migrate(const Context& ctx, std::string_view project, const TableDef& table) {
  const Dialect d = dialect();
  const std::string address = Address(project, table);
  SqlText columns_sql;
  if (d == Dialect::kSqlite) {
    columns_sql.sql = "SELECT name FROM pragma_table_info(:p0)";
    columns_sql.args = {Text(table.name)};
  } else {
    columns_sql.sql =
        "SELECT column_name AS name FROM information_schema.columns WHERE table_schema = :p0 AND "
        "table_name = :p1";
    columns_sql.args = {Text(std::string(project)), Text(table.name)};
  }
  Outcome o;
  std::optional<Exec> existing = Run(ctx, columns_sql, Read::kGeneric, nullptr, &o);
  if (!existing) return DbError(o.text);
  if (existing->rows.empty()) return CreateTable(ctx, project, table);

  std::set<std::string> have;
  for (const auto& r : existing->rows) {
    // Servers differ in the case of the result's column name.
    for (const auto& [k, v] : r.items()) {
      (void)k;
      if (v.is_string()) have.insert(v.get<std::string>());
    }
  }
  for (const auto& c : table.columns) {
    if (have.count(c.name)) continue;
    Status added = RunPlain(ctx, "ALTER TABLE " + address + " ADD COLUMN " + ColumnDDL(c, true));
    // A concurrent migration may have added it: the retry decides.
    if (!added.ok()) {
      logger::Warnf("%s", added.error().Error());
      continue;
    }
    if (d == Dialect::kPostgres && !c.comment.empty()) {
      (void)RunPlain(ctx, "COMMENT ON COLUMN " + address + "." + QuoteIdent(d, c.name) + " IS " +
                              Literal(d, c.comment));
    }
  }

  std::set<std::string> indexes;
  if (d == Dialect::kMySQL) {
    SqlText idx{
        "SELECT index_name AS name FROM information_schema.statistics WHERE table_schema = :p0 "
        "AND table_name = :p1",
        {Text(std::string(project)), Text(table.name)}};
    std::optional<Exec> found = Run(ctx, idx, Read::kGeneric, nullptr, &o);
    if (!found) return DbError(o.text);
    for (const auto& r : found->rows) {
      for (const auto& [k, v] : r.items()) {
        (void)k;
        if (v.is_string()) indexes.insert(v.get<std::string>());
      }
    }
  }
  for (const auto& c : table.columns) {
    for (const auto& [name, unique] :
         {std::pair{c.unique_index, true}, std::pair{c.index, false}}) {
      if (name.empty()) continue;
      std::string sql;
      if (d == Dialect::kMySQL) {
        if (indexes.count(name)) continue;
        sql = "ALTER TABLE " + address + (unique ? " ADD UNIQUE INDEX " : " ADD INDEX ") +
              QuoteIdent(d, name) + " (" + QuoteIdent(d, c.name) + ")";
      } else {
        sql = std::string(unique ? "CREATE UNIQUE INDEX" : "CREATE INDEX") + " IF NOT EXISTS " +
              QuoteIdent(d, IndexName(table, name)) + " ON " + address + " (" +
              QuoteIdent(d, c.name) + ")";
      }
      Status s = RunPlain(ctx, sql);
      if (!s.ok()) logger::Warnf("%s", s.error().Error());
    }
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// Operations

Result<Client::Exec> Client::Insert(const Context& ctx, std::string_view project,
                                    const TableDef& table, const Row& row) {
  const Dialect d = dialect();
  SqlText sql;
  std::string names;
  std::string values;
  for (const auto& c : table.columns) {
    std::optional<BoundValue> v = PresentValue(c, row);
    if (!v) {
      if (c.default_now) {
        v = Text(FormatLocal19(Now()));
      } else if (!c.not_null) {
        v = Null();
      } else if (c.type == ColumnType::kBool) {
        v = BoundValue{BoundValue::Kind::kInt, "", 0, 0};
      } else if (c.type == ColumnType::kTime) {
        v = Text(kZeroTime);
      } else {
        v = Text("");
      }
    }
    if (!names.empty()) {
      names += ",";
      values += ",";
    }
    names += QuoteIdent(d, c.name);
    values += Placeholder(sql.args.size());
    sql.args.push_back(std::move(*v));
  }
  sql.sql = "INSERT INTO " + Address(project, table) + " (" + names + ") VALUES (" + values + ")";
  return Recover(ctx, project, table, sql, Read::kNone, OnMissing::kCreate);
}

Result<int64_t> Client::Save(const Context& ctx, std::string_view project, const TableDef& table,
                             const Row& row) {
  Result<Exec> r = Insert(ctx, project, table, row);
  if (!r.ok()) return std::move(r).error();
  return r->affected;
}

Result<Row> Client::FindByID(const Context& ctx, std::string_view project, const TableDef& table,
                             std::string_view id) {
  const Column* key = KeyColumn(table);
  if (key == nullptr) return DbError("table " + table.name + " has no key");
  QueryOption q;
  q.filter = json::object({{key->name, std::string(id)}});
  q.limit = 1;
  Result<ListQuery> lq = BuildListQuery(dialect(), Address(project, table), table, q, Now());
  if (!lq.ok()) return std::move(lq).error();
  Result<Exec> r = Recover(ctx, project, table, lq->select, Read::kTyped, OnMissing::kNotFound);
  if (!r.ok()) return std::move(r).error();
  if (r->rows.empty()) return Row(json::object());
  return std::move(r->rows.front());
}

Result<int64_t> Client::FindFilter(const Context& ctx, std::string_view project,
                                   const TableDef& table, const QueryOption& q,
                                   std::vector<Row>* rows) {
  if (rows != nullptr) rows->clear();
  Result<ListQuery> lq = BuildListQuery(dialect(), Address(project, table), table, q, Now());
  if (!lq.ok()) return std::move(lq).error();
  int64_t count = 0;
  if (q.without_body || q.with_count) {
    Result<Exec> c = Recover(ctx, project, table, lq->count, Read::kGeneric, OnMissing::kEmpty);
    if (!c.ok()) return std::move(c).error();
    if (c->missing) return int64_t{0};
    if (!c->rows.empty() && !c->rows.front().empty()) {
      const json& v = c->rows.front().begin().value();
      count = v.is_number()   ? v.get<int64_t>()
              : v.is_string() ? std::stoll(v.get<std::string>())
                              : 0;
    }
    if (q.without_body) return count;
  }
  Result<Exec> r = Recover(ctx, project, table, lq->select,
                           lq->grouped ? Read::kGeneric : Read::kTyped, OnMissing::kEmpty);
  if (!r.ok()) return std::move(r).error();
  if (rows != nullptr) *rows = std::move(r->rows);
  return count;
}

Result<int64_t> Client::Count(const Context& ctx, std::string_view project, const TableDef& table,
                              const QueryOption& q) {
  QueryOption counting;
  counting.filter = q.filter;
  counting.group_by = q.group_by;
  counting.group_fields = q.group_fields;
  counting.without_body = true;
  return FindFilter(ctx, project, table, counting, nullptr);
}

Result<int64_t> Client::UpdateByID(const Context& ctx, std::string_view project,
                                   const TableDef& table, std::string_view id, const Row& row) {
  const Dialect d = dialect();
  const Column* key = KeyColumn(table);
  if (key == nullptr) return DbError("table " + table.name + " has no key");
  SqlText sql;
  std::string sets;
  for (const auto& c : table.columns) {
    std::optional<BoundValue> v = PresentValue(c, row);
    if (!v) continue;
    const bool text = c.type == ColumnType::kText || c.type == ColumnType::kJSONText;
    if (text && v->text.empty()) continue;
    if (!sets.empty()) sets += ",";
    sets += QuoteIdent(d, c.name) + " = " + Placeholder(sql.args.size());
    sql.args.push_back(std::move(*v));
  }
  if (sets.empty()) return int64_t{0};
  sql.sql = "UPDATE " + Address(project, table) + " SET " + sets + " WHERE " +
            QuoteIdent(d, key->name) + " = " + Placeholder(sql.args.size());
  sql.args.push_back(Text(std::string(id)));
  Result<Exec> r = Recover(ctx, project, table, sql, Read::kNone, OnMissing::kGone);
  if (!r.ok()) return std::move(r).error();
  return r->affected;
}

Result<int64_t> Client::ReplaceByID(const Context& ctx, std::string_view project,
                                    const TableDef& table, std::string_view id, const Row& row) {
  const Dialect d = dialect();
  const Column* key = KeyColumn(table);
  if (key == nullptr) return DbError("table " + table.name + " has no key");
  Row full = row.is_object() ? row : Row(json::object());
  if (!full.contains(key->name) || full[key->name].is_null()) full[key->name] = std::string(id);

  SqlText sql;
  std::string sets;
  for (const auto& c : table.columns) {
    std::optional<BoundValue> v = PresentValue(c, full);
    if (!v) v = c.default_now ? Text(FormatLocal19(Now())) : Null();
    if (!sets.empty()) sets += ",";
    sets += QuoteIdent(d, c.name) + " = " + Placeholder(sql.args.size());
    sql.args.push_back(std::move(*v));
  }
  const std::string where = " WHERE " + QuoteIdent(d, key->name) + " = ";
  sql.sql =
      "UPDATE " + Address(project, table) + " SET " + sets + where + Placeholder(sql.args.size());
  sql.args.push_back(Text(std::string(id)));
  Result<Exec> r = Recover(ctx, project, table, sql, Read::kNone, OnMissing::kGone);
  if (!r.ok()) return std::move(r).error();
  if (r->affected > 0) return r->affected;

  // MySQL reports 0 rows for an update that changed nothing: look before inserting.
  SqlText exists{"SELECT count(*) AS n FROM " + Address(project, table) + where + ":p0",
                 {Text(std::string(id))}};
  Result<Exec> found = Recover(ctx, project, table, exists, Read::kGeneric, OnMissing::kGone);
  if (!found.ok()) return std::move(found).error();
  if (!found->rows.empty() && !found->rows.front().empty()) {
    const json& n = found->rows.front().begin().value();
    const bool present =
        n.is_number() ? n.get<int64_t>() > 0 : n.is_string() && n.get<std::string>() != "0";
    if (present) return int64_t{0};
  }
  Result<Exec> inserted = Insert(ctx, project, table, full);
  if (!inserted.ok()) return std::move(inserted).error();
  return inserted->affected;
}

Status Client::DeleteByID(const Context& ctx, std::string_view project, const TableDef& table,
                          std::string_view id) {
  const Column* key = KeyColumn(table);
  if (key == nullptr) return DbError("table " + table.name + " has no key");
  SqlText sql{"DELETE FROM " + Address(project, table) + " WHERE " +
                  QuoteIdent(dialect(), key->name) + " = :p0",
              {Text(std::string(id))}};
  Outcome o;
  if (!Run(ctx, sql, Read::kNone, &table, &o)) return DbError(o.text);
  return Ok();
}

}  // namespace service::database
