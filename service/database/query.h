#pragma once

// QueryOption, the generic list-query description written by clients in a
// document-database style, and its translation into SQL for one dialect.
//
// Safety: every value reaches the database as a bound parameter; every
// client-given name (column, alias, JSON path key) is either quoted as an
// identifier of the dialect (quote characters doubled) or bound. Names that
// the statement layer would mistake for parameters or strings (containing
// ':' or '\'') or that hold NUL are refused with a 400.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/database/database.h"
#include "service/database/schema.h"
#include "service/database/time_text.h"
#include "service/errors/result.h"

namespace service::database {

struct QueryOption {
  std::optional<int64_t> limit;  // negative: no limit
  std::optional<int64_t> skip;   // honoured only with a usable limit
  // Column to 1 (ascending) or -1 (descending); other values are ignored.
  std::vector<std::pair<std::string, int64_t>> sort;
  nlohmann::json filter = nlohmann::json::object();
  bool with_count = false;
  // The columns to return (the values given by the client are not read).
  std::vector<std::string> project;
  nlohmann::json group_by = nlohmann::json::object();
  nlohmann::json group_fields = nlohmann::json::object();
  bool without_body = false;
  bool with_tags = false;                              // accepted, ignored
  nlohmann::json distinct = nlohmann::json::object();  // accepted, ignored
};

// Limits on client input; beyond them the query is refused with a 400.
inline constexpr int kMaxFilterDepth = 32;
inline constexpr size_t kMaxBoundValues = 10000;

// Reads a QueryOption from JSON text. Malformed JSON, a key of the wrong type
// or nesting deeper than kMaxFilterDepth: 400, code 100020001.
Result<QueryOption> ParseQueryOption(std::string_view text);
Result<QueryOption> QueryOptionFromJSON(const nlohmann::json& j);
// The JSON form (keys omitted when empty).
nlohmann::json ToJSON(const QueryOption& q);

// A time operand for a filter: compared with a column in the 19-character
// local text form. Only code can make one (parsed JSON never holds binary
// values), so clients cannot forge it.
nlohmann::json TimeOperand(TimePoint t);
// The 19-character text of a time operand, if `v` is one.
std::optional<std::string> AsTimeOperand(const nlohmann::json& v);

// Fields whose entries are rewritten as dynamic time ranges.
bool IsDynamicTimeField(std::string_view field);
// [start, end) of a Chinese range expression ("今天", "前3天", "当前季度", ...)
// at `now`. Nothing when the text is not one (a non-integer count is logged).
std::optional<std::pair<TimePoint, TimePoint>> ChineseRange(std::string_view text, TimePoint now);
// Bounds of a "now" expression ("now d", "now - 3d", "now/d + 1w") as
// 19-character texts; nothing when the text is not one.
std::optional<std::pair<std::string, std::string>> NowRange(std::string_view text, TimePoint now);
// Rewrites the dynamic time entries of a filter in place.
void RewriteDynamicTimes(nlohmann::json& filter, TimePoint now);

// The JSON text of `v`; invalid UTF-8 in texts is replaced, never thrown.
std::string DumpJSON(const nlohmann::json& v);

// A bound parameter.
struct BoundValue {
  enum class Kind { kNull, kText, kInt, kDouble };
  Kind kind = Kind::kNull;
  std::string text;
  long long integer = 0;
  double real = 0;
};

// SQL text with named placeholders ":p0", ":p1", ... in order of appearance,
// and the values bound to them in that order.
struct SqlText {
  std::string sql;
  std::vector<BoundValue> args;
};

// An identifier of the dialect: backticks (MySQL) or double quotes, with the
// quote character doubled. MySQL drops double quotes the client wrapped the
// name in; PostgreSQL and SQLite take such a name as already quoted.
std::string QuoteIdent(Dialect dialect, std::string_view name);
// project.table on MySQL and PostgreSQL, the bare table on SQLite.
std::string TableAddress(Dialect dialect, std::string_view project, std::string_view table);
// The column's value as "YYYY-MM-DD HH:MM:SS" text, for an SQL expression.
std::string TimeTextExpr(Dialect dialect, std::string_view expr);

// What a list query reads: the statement of the page and of the count.
struct ListQuery {
  SqlText select;
  SqlText count;
  bool grouped = false;  // rows are keyed by aliases, not record columns
};

// Builds the list query of `q` on `table` at `address`: dynamic times
// rewritten at `now`, filter, grouping, projection, sort and paging.
Result<ListQuery> BuildListQuery(Dialect dialect, std::string_view address, const TableDef& table,
                                 const QueryOption& q, TimePoint now);
// Just the WHERE condition of a filter (already rewritten); "" when none.
Result<SqlText> BuildCondition(Dialect dialect, const nlohmann::json& filter);

}  // namespace service::database
