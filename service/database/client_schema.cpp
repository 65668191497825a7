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
  const std::string sql = CreateProjectDDL(dialect(), project);
  if (sql.empty()) return Ok();
  return RunPlain(ctx, sql);
}

Status Client::CreateTable(const Context& ctx, std::string_view project, const TableDef& table) {
  const Dialect d = dialect();
  const std::string address = Address(project, table);
  const std::string sql = CreateTableDDL(d, address, table);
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
  if (IndexesInTableDDL(d)) return Ok();

  for (const auto& c : table.columns) {
    for (const auto& [name, unique] :
         {std::pair{c.unique_index, true}, std::pair{c.index, false}}) {
      if (name.empty()) continue;
      Status s = RunPlain(ctx, IndexDDL(d, address, table, c, name, unique));
      if (!s.ok()) return s;
    }
    const std::string comment = CommentDDL(d, address, c);
    if (!comment.empty()) {
      Status s = RunPlain(ctx, comment);
      if (!s.ok()) return s;
    }
  }
  return Ok();
}

Status Client::Migrate(const Context& ctx, std::string_view project, const TableDef& table) {
  const Dialect d = dialect();
  const std::string address = Address(project, table);
  Outcome o;
  std::optional<Exec> existing =
      Run(ctx, ColumnNamesQuery(d, project, table.name), Read::kGeneric, nullptr, &o);
  if (!existing) return DatabaseError(o.text);
  if (existing->rows.empty()) return CreateTable(ctx, project, table);

  const std::set<std::string> have = Names(existing->rows);
  for (const auto& c : table.columns) {
    if (have.count(c.name)) continue;
    Status added = RunPlain(ctx, "ALTER TABLE " + address + " ADD COLUMN " + ColumnDDL(d, c, true));
    // A concurrent migration may have added it: the retry decides.
    if (!added.ok()) {
      logger::Warnf("%s", added.error().Error());
      continue;
    }
    const std::string comment = CommentDDL(d, address, c);
    if (!comment.empty()) (void)RunPlain(ctx, comment);
  }

  // Where adding an index twice fails, only the missing ones are added.
  std::set<std::string> indexes;
  if (std::optional<SqlText> list = IndexNamesQuery(d, project, table.name)) {
    std::optional<Exec> found = Run(ctx, *list, Read::kGeneric, nullptr, &o);
    if (!found) return DatabaseError(o.text);
    indexes = Names(found->rows);
  }
  for (const auto& c : table.columns) {
    for (const auto& [name, unique] :
         {std::pair{c.unique_index, true}, std::pair{c.index, false}}) {
      if (name.empty() || indexes.count(name)) continue;
      Status s = RunPlain(ctx, IndexDDL(d, address, table, c, name, unique));
      if (!s.ok()) logger::Warnf("%s", s.error().Error());
    }
  }
  return Ok();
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
  if (Status st = Migrate(ctx, project, table); !st.ok()) logger::Warnf("%s", st.error().Error());
}

}  // namespace service::database
