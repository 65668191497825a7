#include "internal/store/time_filter.h"

#include <string>

#include "service/database/sql_text.h"
#include "service/database/time_text.h"

namespace internal::store {

namespace {

constexpr size_t kTimeTextLength = 19;
// Client texts quoted in errors are cut to this many bytes.
constexpr size_t kQuotedLimit = 64;

service::ResponseError BadTime(const std::string& text) {
  std::string shown = text.size() > kQuotedLimit ? text.substr(0, kQuotedLimit) + "..." : text;
  return service::NewResponse(400, 0, nlohmann::json::object(),
                              "parsing time \"%s\" as \"YYYY-MM-DD HH:MM:SS\": %s", shown,
                              text.size() == kTimeTextLength ? "bad layout" : "wrong length");
}

}  // namespace

service::Status ReadTimeFilter(nlohmann::json& filter) {
  if (!filter.is_object()) return service::Ok();
  auto it = filter.find("time");
  if (it == filter.end() || !it->is_object()) return service::Ok();
  for (auto& [op, operand] : it->items()) {
    if (!operand.is_string()) continue;
    const auto& text = operand.get_ref<const std::string&>();
    // The general reader accepts other lengths; only the date-and-time form
    // joined by a blank is a time here.
    if (text.size() != kTimeTextLength || text[10] != ' ') return BadTime(text);
    auto t = service::database::ParseTimeText(text);
    if (!t) return BadTime(text);
    operand = service::database::TimeOperand(*t);
  }
  return service::Ok();
}

}  // namespace internal::store
