// Record values to bound values and result values to the row form
// (row_values.h).

#include "service/database/row_values.h"

#include <cstdio>
#include <ctime>
#include <string>

#include <soci/soci.h>

#include "service/database/dialect.h"

namespace service::database {
namespace {

using nlohmann::json;

// Uses the fields as they stand, with no zone conversion: tm_year counts from 1900 and tm_mon from
// 0, so 124 and 4 give "2024-05".
std::string FormatTm(const std::tm& tm) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

std::optional<BoundValue> BindableValue(const Column& c, const Row& row) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(c.name);
  if (it == row.end() || it->is_null()) return std::nullopt;
  const json& v = *it;
  switch (c.type) {
    // A value of any other JSON kind, such as an array, keeps the default 0 and so binds as false.
    case ColumnType::kBool: {
      BoundValue b;
      b.kind = BoundValue::Kind::kInt;
      if (v.is_boolean()) {
        b.integer = v.get<bool>() ? 1 : 0;
      } else if (v.is_number()) {
        b.integer = v.get<double>() != 0 ? 1 : 0;
      } else if (v.is_string()) {
        b.integer = TrueText(v.get<std::string>()) ? 1 : 0;
      }
      return b;
    }
    case ColumnType::kTime: {
      // Operands come first because they are binary, not strings, and would otherwise be dumped as
      // JSON by the next check.
      if (auto t = AsTimeOperand(v)) return TextValue(*t);
      if (!v.is_string()) return TextValue(DumpJSON(v));
      const std::string s = v.get<std::string>();
      if (auto t = ParseTimeText(s)) return TextValue(FormatLocal19(*t));
      // Text that cannot be read as a time is bound unchanged.
      return TextValue(s);
    }
    case ColumnType::kText:
    case ColumnType::kJSONText:
      return TextValue(v.is_string() ? v.get<std::string>() : DumpJSON(v));
  }
  return std::nullopt;
}

json RowFormValue(const Column& c, json v) {
  if (v.is_null()) return v;
  switch (c.type) {
    case ColumnType::kBool:
      if (v.is_number()) return v.get<double>() != 0;
      if (v.is_string()) return TrueText(v.get<std::string>());
      return v;
    case ColumnType::kTime:
    case ColumnType::kText:
    case ColumnType::kJSONText:
      // A number such as 5 in a text column comes back as the string "5".
      if (!v.is_string()) return DumpJSON(v);
      return v;
  }
  return v;
}

json ResultValue(const soci::row& r, std::size_t i) {
  // Must come first: SOCI throws when a null is read into a plain type.
  if (r.get_indicator(i) == soci::i_null) return nullptr;
  // Each branch reads the C++ type that SOCI holds for that data type, since get throws on a
  // mismatch.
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

}  // namespace service::database
