#include "service/json/json.h"

#include <exception>
#include <new>

namespace service {

namespace {

// nlohmann's DOM builder behind a depth counter. The parser calls the handler
// iteratively and stops at the first false, so a refused document is never
// built past kMaxJSONDepth levels.
template <class Json>
class BoundedBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  explicit BoundedBuilder(Json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return Enter() && dom_.start_object(n); }
  bool key(string_t& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& e) {
    error_ = e.what();
    return dom_.parse_error(position, last_token, e);
  }

  const std::string& error() const { return error_; }

 private:
  bool Enter() {
    if (++depth_ <= kMaxJSONDepth) return true;
    error_ = kErrJSONTooDeep;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
  std::string error_;
};

template <class Json>
bool ParseBounded(std::string_view text, Json* out, std::string* error) {
  std::string why;
  try {
    Json doc;
    BoundedBuilder<Json> builder(doc);
    if (Json::sax_parse(text.begin(), text.end(), &builder) && builder.error().empty()) {
      *out = std::move(doc);
      return true;
    }
    why = builder.error().empty() ? std::string("parse error") : builder.error();
  } catch (const std::bad_alloc&) {
    why = "parse error: out of memory";
  } catch (const std::exception& e) {
    why = e.what();
  }
  *out = Json(Json::value_t::discarded);
  if (error != nullptr) *error = std::move(why);
  return false;
}

}  // namespace

bool ParseJSON(std::string_view text, nlohmann::json* out, std::string* error) {
  return ParseBounded(text, out, error);
}

bool ParseJSON(std::string_view text, nlohmann::ordered_json* out, std::string* error) {
  return ParseBounded(text, out, error);
}

std::string EscapeHTMLInJSON(std::string text) {
  size_t extra = 0;
  for (char c : text) {
    if (c == '<' || c == '>' || c == '&') extra += 5;
  }
  if (extra == 0) return text;
  std::string out;
  out.reserve(text.size() + extra);
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string ToJSON(const nlohmann::json& value) {
  return EscapeHTMLInJSON(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string ToJSONKeepingOrder(const nlohmann::ordered_json& value) {
  return EscapeHTMLInJSON(
      value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace service
