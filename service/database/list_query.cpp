// The list query builder (list_query.h): aggregates, date-part grouping,
// projection, sort and paging around the filter's WHERE condition.

#include "service/database/list_query.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "service/database/dialect.h"
#include "service/database/filter.h"
#include "service/database/relative_time.h"

namespace service::database {
namespace {

using nlohmann::json;

// Keys are matched exactly and the second strings go into the SQL as they stand, so an operator
// reaches a statement only through a row here.
constexpr std::array<std::pair<const char*, const char*>, 7> kAggregates = {{
    {"$avg", "avg"},
    {"$sum", "sum"},
    {"$max", "max"},
    {"$min", "min"},
    {"$first", "first"},
    {"$last", "last"},
    {"$count", "count"},
}};

// Returns nullptr for an operator outside the table, which callers take as "skip this entry", not
// as an error: "$median" adds no column and the query still runs.
const char* AggregateFunction(std::string_view op) {
  for (const auto& [k, f] : kAggregates) {
    if (op == k) return f;
  }
  return nullptr;
}

// Removes one leading dollar, so "$time" and "time" name the same column. A lone "$" becomes "",
// which the group-by branch reads as "group by the alias".
std::string StripDollar(const std::string& s) {
  return !s.empty() && s[0] == '$' ? s.substr(1) : s;
}

// A JSON number as SQL text (our own formatting of a parsed number).
std::string NumberText(const json& v) {
  // Integers keep their exact digits this way; going through a double would round those beyond
  // 2^53.
  if (v.is_number_integer()) return DumpJSON(v);
  double d = v.get<double>();
  // Infinity and NaN have no plain SQL number form, so they become 0 before the text is pasted
  // into the statement.
  if (!std::isfinite(d)) return "0";
  char buf[64];
  // 17 significant digits let a double survive the round trip through text. The longest such text
  // is about 24 characters, well within the buffer.
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

}  // namespace

Result<ListQuery> BuildListQuery(Dialect d, std::string_view address, const TableDef& table,
                                 const QueryOption& q, TimePoint now) {
  // The rewrite below edits the filter in place and `q` is const, so it works on a copy. A filter
  // that is not an object counts as empty and yields no WHERE clause.
  json filter = q.filter.is_object() ? q.filter : json::object();
  // Must come before Where, which binds the operands it finds; a time phrase left in place would
  // be bound as it stands.
  if (Status st = RewriteDynamicTimes(filter, now); !st.ok()) return std::move(st).error();
  FilterBuilder b(d);
  Result<std::string> where = b.Where(filter);
  if (!where.ok()) return std::move(where).error();

  const bool has_fields = q.group_fields.is_object() && !q.group_fields.empty();
  const bool has_group_by = q.group_by.is_object() && !q.group_by.empty();
  const bool grouped = has_fields || has_group_by;

  std::vector<std::string> select;
  std::vector<std::string> group_by;
  std::vector<std::string> default_sort;

  if (has_fields) {
    for (auto it = q.group_fields.begin(); it != q.group_fields.end(); ++it) {
      // The alias is checked before the shape of its value, so an unacceptable name fails the
      // whole query even where the entry itself would have been skipped.
      Result<std::string> alias = b.Ident(it.key());
      if (!alias.ok()) return std::move(alias).error();
      if (!it.value().is_object()) continue;
      for (auto op = it.value().begin(); op != it.value().end(); ++op) {
        const char* fn = AggregateFunction(op.key());
        if (fn == nullptr) continue;
        const json& operand = op.value();
        if (operand.is_string()) {
          Result<std::string> col = b.Ident(StripDollar(operand.get<std::string>()));
          if (!col.ok()) return std::move(col).error();
          select.push_back(std::string(fn) + "(" + *col + ") AS " + *alias);
        } else if (operand.is_number()) {
          select.push_back(std::string(fn) + "(" + NumberText(operand) + ") AS " + *alias);
        } else if (operand.is_object()) {
          // The inner keys must be aggregate operators; the outer one names
          // the function applied to each inner operand.
          for (auto in = operand.begin(); in != operand.end(); ++in) {
            // {"m": {"$max": {"$avg": "name", "$nope": "id", "$min": 2}}} gives max(name) AS m and
            // max(2) AS m: the inner operator only admits its operand, and "$nope" drops out.
            if (AggregateFunction(in.key()) == nullptr) continue;
            std::string arg;
            if (in.value().is_number()) {
              arg = NumberText(in.value());
            } else if (in.value().is_string()) {
              Result<std::string> col = b.Ident(StripDollar(in.value().get<std::string>()));
              if (!col.ok()) return std::move(col).error();
              arg = *col;
            } else {
              continue;
            }
            select.push_back(std::string(fn) + "(" + arg + ") AS " + *alias);
          }
        }
      }
    }
  } else {
    // The projection is read only when there are no group_fields. Ungrouped, a key must be a
    // column of the table and is selected in its row form; with grouping it is just quoted, so it
    // may be any name.
    for (const auto& key : q.project) {
      if (key.empty()) continue;
      if (!grouped) {
        const Column* c = table.Find(key);
        if (c != nullptr) select.push_back(ColumnSelect(d, *c));
        continue;
      }
      Result<std::string> col = b.Ident(key);
      if (!col.ok()) return std::move(col).error();
      select.push_back(*col);
    }
  }

  if (has_group_by) {
    for (auto it = q.group_by.begin(); it != q.group_by.end(); ++it) {
      Result<std::string> alias = b.Ident(it.key());
      if (!alias.ok()) return std::move(alias).error();
      const json& v = it.value();
      if (v.is_string()) {
        std::string name = StripDollar(v.get<std::string>());
        // An empty name means the key is itself the column: {"k": ""} selects and groups by k.
        if (name.empty()) {
          group_by.push_back(*alias);
          select.push_back(*alias);
        } else {
          Result<std::string> col = b.Ident(name);
          if (!col.ok()) return std::move(col).error();
          group_by.push_back(*col);
          select.push_back(*col + " AS " + *alias);
        }
        continue;
      }
      // Exactly one operator is accepted per group key; other shapes are skipped without an error,
      // and so add neither a column nor a group.
      if (!v.is_object() || v.size() != 1) continue;
      const std::string& op = v.begin().key();
      const json& operand = v.begin().value();
      const char* format = nullptr;
      std::string column;
      if (op == "$dateToString") {
        // The contains calls have to come first: operator[] on a const json object must not be
        // used with a missing key.
        if (!operand.is_object() || !operand.contains("format") || !operand.contains("date") ||
            !operand["format"].is_string() || !operand["date"].is_string()) {
          continue;
        }
        format = DateToStringFormat(d, operand["format"].get<std::string>());
        column = StripDollar(operand["date"].get<std::string>());
      } else if (operand.is_string()) {
        format = DatePartFormat(d, op);
        column = StripDollar(operand.get<std::string>());
      }
      if (format == nullptr) continue;
      Result<std::string> col = b.Ident(column);
      if (!col.ok()) return std::move(col).error();
      select.push_back(FormatExpr(d, *col, format) + " AS " + *alias);
      group_by.push_back(*alias);
      // Only date-part groups feed the default order, so results grouped by plain columns alone
      // get no ORDER BY unless the query sorts.
      default_sort.push_back(*alias + " ASC");
    }
  }

  std::string columns;
  // Also reached when each requested name was dropped: a projection of unknown columns alone
  // selects the whole record.
  if (select.empty()) {
    for (const auto& c : table.columns) {
      if (!columns.empty()) columns += ",";
      columns += ColumnSelect(d, c);
    }
  } else {
    for (const auto& s : select) {
      if (!columns.empty()) columns += ",";
      columns += s;
    }
  }

  // The address is pasted unquoted here, so the caller has to pass one that is already quoted, as
  // TableAddress returns it.
  std::string from = " FROM " + std::string(address);
  if (!where->empty()) from += " WHERE " + *where;
  std::string group_clause;
  for (const auto& g : group_by) group_clause += (group_clause.empty() ? " GROUP BY " : ",") + g;

  std::string order;
  for (const auto& [key, dir] : q.sort) {
    if (key.empty() || (dir != 1 && dir != -1)) continue;
    if (!grouped && table.Find(key) == nullptr) continue;
    Result<std::string> col = b.Ident(key);
    if (!col.ok()) return std::move(col).error();
    const Column* c = grouped ? nullptr : table.Find(key);
    // A time column is selected as its text under its own name, and a bare
    // name in ORDER BY means that text: naming the table's column keeps the
    // order (the same for whole seconds) and lets the column's index serve it.
    std::string expr = c && c->type == ColumnType::kTime ? std::string(address) + "." + *col : *col;
    order += (order.empty() ? " ORDER BY " : ",") + expr + (dir == 1 ? " ASC" : " DESC");
  }
  if (order.empty()) {
    for (const auto& s : default_sort) order += (order.empty() ? " ORDER BY " : ",") + s;
  }

  std::string paging;
  if (q.skip) {
    // An offset is written only together with a limit. {"skip": 10} alone gives no paging clause,
    // while skip 10 with limit 5 gives LIMIT 5 OFFSET 10; a negative value of either drops the
    // clause.
    if (*q.skip >= 0 && q.limit && *q.limit >= 0) {
      paging = " LIMIT " + std::to_string(*q.limit) + " OFFSET " + std::to_string(*q.skip);
    }
  } else if (q.limit && *q.limit >= 0) {
    paging = " LIMIT " + std::to_string(*q.limit);
  }

  ListQuery out;
  out.grouped = grouped;
  out.select.sql = "SELECT " + columns + from + group_clause + order + paging;
  std::vector<BoundValue> args = b.TakeArgs();
  if (group_clause.empty()) {
    out.count.sql = "SELECT count(*)" + from;
  } else {
    // Counting groups needs the grouped select as a subquery, since count(*) beside GROUP BY would
    // count the rows of each group. Order and paging stay out so that the count covers all pages.
    // MySQL requires the alias on a derived table.
    out.count.sql = "SELECT count(*) FROM (SELECT " + columns + from + group_clause + ") AS q";
  }
  // Only the WHERE clause binds values, so both statements take the same ones.
  out.select.args = args;
  out.count.args = std::move(args);
  return out;
}

}  // namespace service::database
