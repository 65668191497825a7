/*
 * Expands message templates by recursion: text is copied up to a verb, the first argument is
 * appended in its text form, and the rest of the template goes on with the remaining arguments.
 */
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace service {

namespace detail {

template <class T>
void AppendValue(std::string& out, const T& value) {
  // Must come before the arithmetic branch, since bool is arithmetic too and would print as 1 or
  // 0.
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(value);
  } else if constexpr (std::is_arithmetic_v<T>) {
    out += std::to_string(value);
  } else if constexpr (requires(const T& v) { v.Error(); }) {
    out += value.Error();
  } else {
    std::ostringstream os;
    os << value;
    out += os.str();
  }
}

// Ends the recursion: with no arguments left, the remaining template is copied as it stands.
inline void AppendRest(std::string& out, std::string_view fmt) { out += fmt; }

template <class First, class... Rest>
void AppendRest(std::string& out, std::string_view fmt, const First& first, const Rest&... rest) {
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 >= fmt.size()) {
      out += fmt[i];
      continue;
    }
    char next = fmt[i + 1];
    if (next == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t verb = i + 1;
    // Skips the plus sign, so %+v prints the same as %v.
    if (next == '+' && verb + 1 < fmt.size()) ++verb;
    char v = fmt[verb];
    if (v == 's' || v == 'd' || v == 'v') {
      AppendValue(out, first);
      AppendRest(out, fmt.substr(verb + 1), rest...);
      return;
    }
    // An unknown verb keeps its percent sign and uses up no argument.
    out += fmt[i];
  }
}

}  // namespace detail

// Formats the service's message templates, which are written with the verbs
// %s, %d, %v and %+v; each verb takes the next argument in its text form.
template <class... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  std::string out;
  out.reserve(fmt.size() + 16 * sizeof...(Args));
  detail::AppendRest(out, fmt, args...);
  return out;
}

}  // namespace service
