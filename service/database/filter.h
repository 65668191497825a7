#pragma once

// The filter of a QueryOption as an SQL condition: field equality, the
// comparison, list, pattern and existence operators, "$and"/"$or" groups and
// dotted JSON paths into JSON text columns.
//
// Safety: every value reaches the database as a bound parameter; every
// client-given name (column, alias, JSON path key) is either quoted as an
// identifier of the dialect (quote characters doubled) or bound. Names that
// the statement layer would mistake for parameters or strings (containing
// ':' or '\'') or that hold NUL are refused with a 400, and so are filters
// nested deeper than kMaxFilterDepth or binding more than kMaxBoundValues.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/database/database.h"
#include "service/database/query_option.h"
#include "service/database/sql_text.h"
#include "service/errors/result.h"

namespace service::database {

// Just the WHERE condition of a filter (dynamic times already rewritten);
// "" when none.
Result<SqlText> BuildCondition(Dialect dialect, const nlohmann::json& filter);

// Builds conditions and checked identifiers of one statement, collecting the
// values they bind in placeholder order.
class FilterBuilder {
 public:
  explicit FilterBuilder(Dialect d) : d_(d) {}

  // A client-given name as a quoted identifier; a 400 when it is unsafe.
  Result<std::string> Ident(std::string_view name) const;
  // The conditions of a filter object joined with AND; "" when none.
  Result<std::string> Where(const nlohmann::json& filter) { return Group(filter, 0); }
  // The values bound so far, in placeholder order.
  std::vector<BoundValue> TakeArgs() { return std::move(args_); }

 private:
  std::string Bind(BoundValue v);
  std::string BindText(std::string s);
  // A value compared with a column: typed where the dialect compares types.
  std::string BindValue(const nlohmann::json& v);
  Status Budget() const;

  Result<std::string> Group(const nlohmann::json& obj, int depth);
  Result<std::string> Entry(const std::string& field, const nlohmann::json& value, int depth);
  Result<std::string> Combine(bool is_or, const nlohmann::json& value, int depth);
  Result<std::string> Operators(const std::string& col, const nlohmann::json& ops, int depth);
  // The column side of a comparison: its 19-character text for time operands.
  // The column compared with a time operand: `op` is one of = <> > >= < <=.
  std::string TimeComparison(const std::string& col, std::string_view op, const std::string& text);
  Result<std::string> Equality(const std::string& col, const nlohmann::json& value);
  Result<std::string> InList(const std::string& col, const nlohmann::json& list, bool negate);
  // "" when the operand adds no condition.
  std::string Like(const std::string& col, const nlohmann::json& operand, bool negate);
  // The JSON value at column.key1.key2... as an SQL expression.
  Result<std::string> PathExpr(const std::string& column, const std::string& path);
  std::string PathOperand(const nlohmann::json& v);
  Result<std::string> PathEquality(const std::string& column, const std::string& path,
                                   const nlohmann::json& value);

  Dialect d_;
  std::vector<BoundValue> args_;
};

}  // namespace service::database
