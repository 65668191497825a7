// The client's schema operations: a project's database or schema, a table
// with its key, indexes and comments, and the migration that adds what an
// older table lacks. Creation races with concurrent writers are expected and
// settled by trying again; the statements come from dialect.h.

#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

#include "service/database/client.h"
#include "service/logger/logger.h"

namespace service::database {
namespace {

constexpr char kLogIndexFailed[] = "index %s of %s not made: %s";
constexpr char kLogMigrateFailed[] = "migration of %s failed: %s; SQL: %s";

// The string values of result rows of one column, whatever case the server
// gives the column's name.
std::set<std::string> Names(const std::vector<Row>& rows) {
  std::set<std::string> out;
  for (const auto& r : rows) {
    for (const auto& [k, v] : r.items()) {
      (void)k;
      if (v.is_string()) out.insert(v.get<std::string>());
    }
  }
  return out;
}

}  // namespace

Status Client::CreateProject(const Context& ctx, std::string_view project) {
  if (auto failed = MakeProject(ctx, project)) return DatabaseError(ctx, *failed);
  return Ok();
}

Status Client::CreateTable(const Context& ctx, std::string_view project, const TableDef& table) {
  if (auto failed = MakeTable(ctx, project, table)) return DatabaseError(ctx, *failed);
  return Ok();
}

Status Client::Migrate(const Context& ctx, std::string_view project, const TableDef& table) {
  if (auto failed = MigrateTable(ctx, project, table)) return DatabaseError(ctx, *failed);
  return Ok();
}

Result<std::vector<std::string>> Client::ProjectsWithTable(const Context& ctx,
                                                           const TableDef& table) {
  const bool sqlite = dialect() == Dialect::kSqlite;
  const SqlText sql{sqlite ? "SELECT name FROM sqlite_master WHERE type = 'table' AND name = :p0"
                           : "SELECT table_schema FROM information_schema.tables WHERE "
                             "table_name = :p0",
                    {TextValue(table.name)}};
  Outcome o;
  std::optional<Exec> found = Run(ctx, sql, Read::kGeneric, nullptr, &o);
  if (!found) return DatabaseError(ctx, o);
  if (sqlite) return std::vector<std::string>(found->rows.empty() ? 0 : 1);
  std::set<std::string> names = Names(found->rows);
  return std::vector<std::string>(names.begin(), names.end());
}

std::optional<Outcome> Client::MakeProject(const Context& ctx, std::string_view project) {
  const std::string sql = CreateProjectDDL(dialect(), project);
  if (sql.empty()) return std::nullopt;
  return RunPlain(ctx, sql);
}

std::optional<Outcome> Client::MakeTable(const Context& ctx, std::string_view project,
                                         const TableDef& table) {
  const Dialect d = dialect();
  const std::string address = Address(project, table);
  const std::string sql = CreateTableDDL(d, address, table);
  if (std::optional<Outcome> failed = RunPlain(ctx, sql)) {
    // A missing database or schema is created first; any other failure may be
    // a concurrent creator's catalogue entry racing ours, which the second
    // attempt no longer meets.
    if (failed->failure == Failure::kDatabaseMissing) (void)MakeProject(ctx, project);
    if (auto again = RunPlain(ctx, sql)) return again;
  }
  if (IndexesInTableDDL(d)) return std::nullopt;

  for (const auto& c : table.columns) {
    for (const auto& [name, unique] :
         {std::pair{c.unique_index, true}, std::pair{c.index, false}}) {
      if (name.empty()) continue;
      if (auto failed = RunPlain(ctx, IndexDDL(d, address, table, c, name, unique))) return failed;
    }
    const std::string comment = CommentDDL(d, address, c);
    if (!comment.empty()) {
      if (auto failed = RunPlain(ctx, comment)) return failed;
    }
  }
  return std::nullopt;
}

std::optional<Outcome> Client::MigrateTable(const Context& ctx, std::string_view project,
                                            const TableDef& table) {
  const Dialect d = dialect();
  const std::string address = Address(project, table);
  Outcome o;
  std::optional<Exec> existing =
      Run(ctx, ColumnNamesQuery(d, project, table.name), Read::kGeneric, nullptr, &o);
  if (!existing) return o;
  if (existing->rows.empty()) return MakeTable(ctx, project, table);

  const std::set<std::string> have = Names(existing->rows);
  for (const auto& c : table.columns) {
    if (have.count(c.name)) continue;
    // A concurrent migration may have added it: the retry decides (the
    // failure was logged at debug).
    if (RunPlain(ctx, "ALTER TABLE " + address + " ADD COLUMN " + ColumnDDL(d, c, true))) {
      continue;
    }
    const std::string comment = CommentDDL(d, address, c);
    if (!comment.empty()) (void)RunPlain(ctx, comment);
  }

  // Where adding an index twice fails, only the missing ones are added.
  std::set<std::string> indexes;
  if (std::optional<SqlText> list = IndexNamesQuery(d, project, table.name)) {
    std::optional<Exec> found = Run(ctx, *list, Read::kGeneric, nullptr, &o);
    if (!found) return o;
    indexes = Names(found->rows);
  }
  for (const auto& c : table.columns) {
    for (const auto& [name, unique] :
         {std::pair{c.unique_index, true}, std::pair{c.index, false}}) {
      if (name.empty() || indexes.count(name)) continue;
      // Rows that break a unique index keep it from being made; queries
      // still work without it.
      if (auto failed = RunPlain(ctx, IndexDDL(d, address, table, c, name, unique))) {
        logger::WithContext(ctx).Warnf(kLogIndexFailed, name, address, BoundText(failed->text));
      }
    }
  }
  return std::nullopt;
}

void Client::CheckSchemaOnce(const Context& ctx, std::string_view project, const TableDef& table) {
  const std::string key = Address(project, table);
  {
    std::shared_lock lock(checked_->mu);
    if (checked_->tables.count(key) != 0) return;
  }
  {
    std::lock_guard lock(checked_->mu);
    // Projects come from callers: the memory of checked tables is bounded.
    if (checked_->tables.size() >= Checked::kMaxChecked) checked_->tables.clear();
    if (!checked_->tables.insert(key).second) return;
  }
  Outcome o;
  std::optional<Exec> existing =
      Run(ctx, ColumnNamesQuery(dialect(), project, table.name), Read::kGeneric, nullptr, &o);
  if (!existing) {
    // Not known either way (the connection, the caller's context): a later
    // use checks again.
    std::lock_guard lock(checked_->mu);
    checked_->tables.erase(key);
    return;
  }
  // A missing table is made whole by its first write.
  if (existing->rows.empty()) return;
  if (auto failed = MigrateTable(ctx, project, table)) {
    logger::WithContext(ctx).Warnf(kLogMigrateFailed, Address(project, table),
                                   BoundText(failed->text), BoundText(failed->sql));
  }
}

}  // namespace service::database
