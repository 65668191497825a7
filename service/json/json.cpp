/*
 * Turns outside text into nlohmann documents under a nesting bound, and turns documents back into
 * compact text that is fit for HTML. Both ParseJSON overloads share ParseBounded, where nlohmann's
 * SAX parser reads the text and reports events to a BoundedBuilder. The builder keeps a stack of
 * open containers and stops the parse by returning false from an event, leaving its reason in
 * error(). Both writers dump first and then pass the result through EscapeHTMLInJSON.
 */
#include "service/json/json.h"

#include <exception>
#include <new>
#include <utility>
#include <vector>

namespace service {

namespace {

// Builds the document from nlohmann's SAX events (the parser itself is
// iterative) and stops at the first container that opens deeper than
// kMaxJSONDepth, so a refused document is never built past the bound.
template <class Json>
class BoundedBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  explicit BoundedBuilder(Json& root) : root_(root) {}

  bool null() { return Put(nullptr) != nullptr; }
  bool boolean(bool v) { return Put(v) != nullptr; }
  bool number_integer(number_integer_t v) { return Put(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return Put(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return Put(v) != nullptr; }
  bool string(string_t& v) { return Put(std::move(v)) != nullptr; }
  bool binary(binary_t& v) { return Put(Json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) { return Open(Json::value_t::object); }
  bool key(string_t& v) {
    key_ = std::move(v);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Json::value_t::array); }
  bool end_array() { return Close(); }
  // Returning false ends the parse; the text is kept because ParseBounded reads it afterwards.
  bool parse_error(std::size_t, const std::string&, const typename Json::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Stores `v` where the parser is: the root, the next array element or the
  // member of the last key. Returns where it went.
  template <class V>
  Json* Put(V&& v) {
    if (open_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.emplace_back(std::forward<V>(v));
      return &parent.back();
    }
    // A repeated name finds the existing member, so the last value wins: {"dup":1,"dup":2} ends as
    // 2.
    Json& member = parent[key_];
    member = Json(std::forward<V>(v));
    return &member;
  }
  bool Open(typename Json::value_t type) {
    // Checked before the push: with 511 containers open the 512th still opens, with 512 open the
    // next one is refused.
    if (open_.size() >= static_cast<size_t>(kMaxJSONDepth)) {
      error_ = kErrJSONTooDeep;
      return false;
    }
    // The stored pointer stays valid while the container is open, because its parent gains no
    // further element until this one is closed and popped.
    open_.push_back(Put(Json(type)));
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> open_;  // containers being filled, outermost first
  // One slot serves all levels: Put uses the name as soon as the value starts, before a nested
  // object can overwrite it.
  string_t key_;
  std::string error_;
};

template <class Json>
bool ParseBounded(std::string_view text, Json* out, std::string* error) {
  std::string why;
  try {
    // Built apart from *out, so a half-built document never reaches the caller.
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
    // One byte becomes six, hence five more: "a&b" grows from 3 bytes to 8.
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
  // An indent of -1 gives a single line, and false for ensure_ascii leaves valid non-ASCII text as
  // UTF-8.
  return EscapeHTMLInJSON(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string ToJSONKeepingOrder(const nlohmann::ordered_json& value) {
  return EscapeHTMLInJSON(
      value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace service
