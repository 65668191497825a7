#pragma once

// What a built statement is made of: SQL text with named placeholders and the
// values bound to them, the time operands that filters compare columns with,
// and the one JSON-to-text conversion every layer of the client uses. Values
// never reach the SQL text itself; only bound values carry client data.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/database/time_text.h"

namespace service::database {

// A bound parameter.
struct BoundValue {
  enum class Kind { kNull, kText, kInt, kDouble };
  Kind kind = Kind::kNull;
  std::string text;
  long long integer = 0;
  double real = 0;
};

// A text parameter.
BoundValue TextValue(std::string s);

// SQL text with named placeholders ":p0", ":p1", ... in order of appearance,
// and the values bound to them in that order.
struct SqlText {
  std::string sql;
  std::vector<BoundValue> args;
};

// The placeholder of the i-th bound value.
std::string Placeholder(size_t i);

// The JSON text of `v`; invalid UTF-8 in texts is replaced, never thrown.
std::string DumpJSON(const nlohmann::json& v);

// A time operand for a filter: compared with a column in the 19-character
// local text form. Only code can make one (parsed JSON never holds binary
// values), so clients cannot forge it.
nlohmann::json TimeOperand(TimePoint t);
// The 19-character text of a time operand, if `v` is one.
std::optional<std::string> AsTimeOperand(const nlohmann::json& v);

}  // namespace service::database
