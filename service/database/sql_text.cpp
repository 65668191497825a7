// Bound values, placeholders, JSON text and time operands (sql_text.h).

#include "service/database/sql_text.h"

#include <utility>

namespace service::database {
namespace {

constexpr uint64_t kTimeSubtype = 0x54;  // binary subtype of time operands

}  // namespace

BoundValue TextValue(std::string s) {
  BoundValue v;
  v.kind = BoundValue::Kind::kText;
  v.text = std::move(s);
  return v;
}

// Counts from 0, so the first value is ":p0".
std::string Placeholder(size_t i) { return ":p" + std::to_string(i); }

// Compact, with non-ASCII characters left as UTF-8 instead of escapes.
std::string DumpJSON(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json TimeOperand(TimePoint t) {
  std::string text = FormatLocal19(t);
  // The subtype is what AsTimeOperand recognises later, so both must use the same constant.
  return nlohmann::json::binary(nlohmann::json::binary_t::container_type(text.begin(), text.end()),
                                kTimeSubtype);
}

std::optional<std::string> AsTimeOperand(const nlohmann::json& v) {
  // get_binary throws on other kinds, so the kind is checked first; binary without the subtype is
  // no operand.
  if (!v.is_binary()) return std::nullopt;
  const auto& b = v.get_binary();
  if (!b.has_subtype() || b.subtype() != kTimeSubtype) return std::nullopt;
  return std::string(b.begin(), b.end());
}

}  // namespace service::database
