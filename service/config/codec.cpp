/*
 * Converts loosely typed tree values into the field types of the records, and field values back
 * into a printable tree. The Decoder and Printer visitors pick a DecodeValue or PrintValue
 * overload by the field's type. On the way in, both integer overloads go through ToInteger, and
 * text goes through IsScalar and then TextOf; a value that doesn't fit ends in ShapeError with its
 * key path. On the way out, declared fields are masked by their kind and free-form blocks by key
 * name, before ToIndentedJSON turns the tree into text.
 */
#include "service/config/codec.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace service::config {

namespace {

// The result is a view into s and lives no longer than it does. Text of blanks only gives an empty
// view; without the early return, substr would throw on npos.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

std::string Describe(const Tree& value) {
  if (value.is_object()) return "a map";
  if (value.is_array()) return "a list";
  // Invalid UTF-8 is replaced here, since the default handler would throw while the error message
  // is being built.
  std::string text = value.dump(-1, ' ', false, Tree::error_handler_t::replace);
  constexpr size_t kMaxShown = 64;
  if (text.size() > kMaxShown) text = text.substr(0, kMaxShown) + "...";
  return text;
}

bool IsScalar(const Tree& v) { return v.is_string() || v.is_number() || v.is_boolean(); }

// The text form of a scalar: integral floats without a fraction.
std::string TextOf(const Tree& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Must come before the signed test: is_number_integer is also true for unsigned values, and
  // those above the int64_t maximum would come out negative.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 8.0 gives "8" and 8.5 falls through to dump. The finite check and the bound come before the
    // cast, which is undefined for values outside int64_t.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
      return std::to_string(static_cast<int64_t>(d));
    }
    return v.dump();
  }
  // Reached only for non-scalars; the callers test IsScalar first.
  return {};
}

// An integral double in the range of int64_t.
bool IntegralDouble(double d, int64_t& out) {
  // 2^63 is exactly representable; the range check must exclude it.
  constexpr double kLimit = 9223372036854775808.0;
  // The bounds are uneven because -2^63 fits in int64_t and 2^63 does not.
  if (!std::isfinite(d) || d != std::trunc(d) || d >= kLimit || d < -kLimit) return false;
  out = static_cast<int64_t>(d);
  return true;
}

bool ParseIntegerText(std::string_view text, int64_t& out) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    // The sign is taken off by hand because from_chars accepts no plus sign, and no minus for an
    // unsigned type.
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool all_digits =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (all_digits) {
    uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // A negative number may be one larger in magnitude: "-9223372036854775808" passes, the same
    // digits without the minus fail.
    if (magnitude > kMax + (negative ? 1 : 0)) return false;
    // Negating in unsigned arithmetic wraps cleanly; negating 2^63 as a signed value would
    // overflow.
    out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
  }
  // Integral numbers written as floats, e.g. "8.0" or "1e3"; no hex, inf or nan.
  std::string copy(text);
  if (copy.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so an old value would look like a
  // failure.
  errno = 0;
  double d = std::strtod(copy.c_str(), &end);
  if (errno != 0 || end != copy.c_str() + copy.size()) return false;
  return IntegralDouble(d, out);
}

Result<int64_t> ToInteger(const Tree& value, const std::string& path) {
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return ShapeError(path, value, "an integer in range");
    }
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    int64_t out = 0;
    if (IntegralDouble(value.get<double>(), out)) return out;
    return ShapeError(path, value, "an integer");
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) {
    std::string_view text = Trim(value.get_ref<const std::string&>());
    // Blank text counts as 0, in line with the boolean overload, where it counts as false.
    if (text.empty()) return 0;
    int64_t out = 0;
    if (ParseIntegerText(text, out)) return out;
  }
  return ShapeError(path, value, "an integer");
}

}  // namespace

ResponseError ShapeError(const std::string& path, const Tree& value, std::string_view expected) {
  return InternalError(
      Sprintf("config key %s: cannot use %s as %s", path, Describe(value), expected));
}

Status DecodeValue(const Tree& value, std::string& out, const std::string& path) {
  if (!IsScalar(value)) return ShapeError(path, value, "a text");
  out = TextOf(value);
  return Ok();
}

Status DecodeValue(const Tree& value, int64_t& out, const std::string& path) {
  auto v = ToInteger(value, path);
  if (!v.ok()) return std::move(v).error();
  out = *v;
  return Ok();
}

Status DecodeValue(const Tree& value, int& out, const std::string& path) {
  auto v = ToInteger(value, path);
  if (!v.ok()) return std::move(v).error();
  // Checked on the 64-bit value, before the cast can cut it: 2147483648 is an error, not a
  // negative number.
  if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    return ShapeError(path, value, "an integer in range");
  }
  out = static_cast<int>(*v);
  return Ok();
}

Status DecodeValue(const Tree& value, bool& out, const std::string& path) {
  if (value.is_boolean()) {
    out = value.get<bool>();
    return Ok();
  }
  if (value.is_number()) {
    // JSON numbers compare across their types, so 0.0 and 1.0 are accepted as well; 2 is an error.
    if (value == 0) {
      out = false;
      return Ok();
    }
    if (value == 1) {
      out = true;
      return Ok();
    }
    return ShapeError(path, value, "a boolean");
  }
  if (value.is_string()) {
    std::string_view s = Trim(value.get_ref<const std::string&>());
    if (s.empty() || s == "0" || s == "f" || s == "F" || s == "false" || s == "False" ||
        s == "FALSE") {
      out = false;
      return Ok();
    }
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "True" || s == "TRUE") {
      out = true;
      return Ok();
    }
  }
  return ShapeError(path, value, "a boolean");
}

Status DecodeValue(const Tree& value, std::vector<std::string>& out, const std::string& path) {
  // Built aside and moved at the end, so an error leaves the old list in place.
  std::vector<std::string> items;
  if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i].is_null()) {
        // A null keeps its position as an empty text, so later items don't shift.
        items.emplace_back();
        continue;
      }
      if (!IsScalar(value[i])) {
        return ShapeError(path + "[" + std::to_string(i) + "]", value[i], "a text");
      }
      items.push_back(TextOf(value[i]));
    }
  } else if (value.is_string()) {
    // One comma-separated text; blanks around items and empty items dropped.
    std::string_view rest = value.get_ref<const std::string&>();
    // "a, ,b" gives a and b. The end is tested after the item is added, otherwise the text behind
    // the last comma would be lost. An empty text gives an empty list.
    while (true) {
      size_t comma = rest.find(',');
      std::string_view item = Trim(rest.substr(0, comma));
      if (!item.empty()) items.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (IsScalar(value)) {
    items.push_back(TextOf(value));
  } else {
    return ShapeError(path, value, "a list");
  }
  out = std::move(items);
  return Ok();
}

Status DecodeValue(const Tree& value, std::map<std::string, std::string>& out,
                   const std::string& path) {
  if (!value.is_object()) return ShapeError(path, value, "a map");
  // Writes straight into the existing map: entries not named in value survive, and after an error
  // the items handled before it remain changed.
  for (const auto& [key, item] : value.items()) {
    if (item.is_null()) {
      out[key].clear();
      continue;
    }
    if (!IsScalar(item)) return ShapeError(path + "." + key, item, "a text");
    out[key] = TextOf(item);
  }
  return Ok();
}

Status DecodeValue(const Tree& value, nlohmann::json& out, const std::string&) {
  out = value;
  return Ok();
}

// ---- printing ----

bool IsSecretKey(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // "sk" has to match the whole key, as a search inside it would also hit "task" or "disk".
  return lower == "sk" || lower.find("password") != std::string::npos ||
         lower.find("secret") != std::string::npos;
}

PrintTree MaskFreeForm(const nlohmann::json& value) {
  if (value.is_object()) {
    PrintTree out = PrintTree::object();
    for (const auto& [key, item] : value.items()) {
      bool blank =
          item.is_null() || (item.is_string() && item.get_ref<const std::string&>().empty());
      // A secret key hides its whole value, even a map or a list, without descending into it. Null
      // and empty text are shown as they are, so a missing secret stays visible.
      out[key] = IsSecretKey(key) && !blank ? PrintTree(kMask) : MaskFreeForm(item);
    }
    return out;
  }
  if (value.is_array()) {
    PrintTree out = PrintTree::array();
    // List items have no key of their own, so only keys in maps nested below can trigger the mask.
    for (const auto& item : value) out.push_back(MaskFreeForm(item));
    return out;
  }
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) return value.get<double>();
  return nullptr;
}

PrintTree PrintValue(const std::string& v, FieldKind kind) {
  if (kind == FieldKind::kSecret && !v.empty()) return kMask;
  return v;
}

PrintTree PrintValue(int v, FieldKind) { return v; }
PrintTree PrintValue(int64_t v, FieldKind) { return v; }
PrintTree PrintValue(bool v, FieldKind) { return v; }

PrintTree PrintValue(const std::vector<std::string>& v, FieldKind kind) {
  PrintTree out = PrintTree::array();
  // The kind is passed on, so a secret list prints one mask for each non-empty item.
  for (const auto& item : v) out.push_back(PrintValue(item, kind));
  return out;
}

PrintTree PrintValue(const std::map<std::string, std::string>& v, FieldKind kind) {
  PrintTree out = PrintTree::object();
  for (const auto& [key, item] : v) out[key] = PrintValue(item, kind);
  return out;
}

PrintTree PrintValue(const nlohmann::json& v, FieldKind) { return MaskFreeForm(v); }

Result<std::string> ToIndentedJSON(const PrintTree& tree) {
  try {
    // dump throws on text that is not valid UTF-8; the catch turns that into an error result for
    // the caller.
    return tree.dump(1) + "\n";
  } catch (const std::exception& e) {
    return InternalError(e.what());
  }
}

}  // namespace service::config
