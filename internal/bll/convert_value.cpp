#include "internal/bll/convert_value.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "service/decimal/decimal.h"

namespace internal::bll {

namespace {

using service::Decimal;

constexpr int kCodeValNil = 130010020;
constexpr int kCodeCopy = 130010021;
constexpr int kCodeNotNumber = 130010022;
constexpr int kCodeFixed = 130010023;
// Places of the quotient of the linear mapping.
constexpr int kQuotientPlaces = 16;

// A whole text read as a finite double (leading blanks and partial reads
// refused).
std::optional<double> ParseDouble(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

// The bound `key` of `tag_value`: a number, or a text that reads as a finite
// double; nullopt when absent or anything else.
std::optional<double> ReadBound(const nlohmann::json& tag_value, const char* key) {
  if (!tag_value.is_object()) return std::nullopt;
  auto it = tag_value.find(key);
  if (it == tag_value.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return ParseDouble(it->get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<Decimal> Bound(const nlohmann::json* tag_value, const char* key) {
  if (tag_value == nullptr) return std::nullopt;
  auto v = ReadBound(*tag_value, key);
  return v ? Decimal::FromDouble(*v) : std::nullopt;
}

// The decimal places `fixed` asks for; nullopt: no rounding.
service::Result<std::optional<int>> Places(const nlohmann::json& fixed) {
  if (fixed.is_number_float()) {
    // Truncated to a 32-bit integer, saturating instead of wrapping.
    double d = std::trunc(fixed.get<double>());
    if (std::isnan(d)) return std::optional<int>();
    d = std::fmin(std::fmax(d, static_cast<double>(INT_MIN)), static_cast<double>(INT_MAX));
    return std::optional<int>(static_cast<int>(d));
  }
  if (fixed.is_number_integer()) {
    if (fixed.is_number_unsigned()) {
      return std::optional<int>(
          static_cast<int>(std::min<uint64_t>(fixed.get<uint64_t>(), INT_MAX)));
    }
    const int64_t n = fixed.get<int64_t>();
    return std::optional<int>(static_cast<int>(std::clamp<int64_t>(n, INT_MIN, INT_MAX)));
  }
  if (fixed.is_string()) {
    const std::string& text = fixed.get_ref<const std::string&>();
    errno = 0;
    char* end = nullptr;
    long long n = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || n < INT_MIN ||
        n > INT_MAX || std::isspace(static_cast<unsigned char>(text[0]))) {
      return service::NewResponse(400, kCodeFixed, nlohmann::json::object(),
                                  "fixed \"%s\" is not a decimal integer", text);
    }
    return std::optional<int>(static_cast<int>(n));
  }
  return std::optional<int>();
}

// Whether every text in `j` (keys included) is UTF-8, as a JSON encoder
// requires; `why` says what is not.
bool EncodableAsJSON(const nlohmann::json& j, std::string* why) {
  auto valid = [](const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      size_t n = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
      if (n == 0 || i + n > s.size()) return false;
      for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
      }
      i += n;
    }
    return true;
  };
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      if (valid(j.get_ref<const std::string&>())) return true;
      *why = "the description holds text that is not UTF-8";
      return false;
    case nlohmann::json::value_t::array:
      for (const auto& e : j) {
        if (!EncodableAsJSON(e, why)) return false;
      }
      return true;
    case nlohmann::json::value_t::object:
      for (const auto& [k, v] : j.items()) {
        if (!valid(k)) {
          *why = "the description holds a key that is not UTF-8";
          return false;
        }
        if (!EncodableAsJSON(v, why)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

const service::ResponseError& ErrValNil() {
  static const service::ResponseError err =
      service::NewResponse(400, kCodeValNil, nlohmann::json::object(), "原始值为空");
  return err;
}

bool IsErrValNil(const service::ResponseError& err) {
  return err.StatusCode == 400 && err.Code == kCodeValNil;
}

void convertKeyValue(const nlohmann::json& tag_value, const std::string& key,
                     std::map<std::string, double>* bounds) {
  if (auto v = ReadBound(tag_value, key.c_str())) (*bounds)[key] = *v;
}

service::Result<double> convertValue(const nlohmann::json& desc, const nlohmann::json& value) {
  if (value.is_null() || value.is_discarded()) return ErrValNil();
  // The description is only read, never changed, so it needs no copy; what
  // a copy through JSON would refuse (text that is not UTF-8) is refused here.
  if (std::string bad; !EncodableAsJSON(desc, &bad)) {
    return service::NewResponse(400, kCodeCopy, nlohmann::json::object(), "%s", bad);
  }
  const nlohmann::json& copy = desc;
  if (!value.is_number()) {
    return service::NewResponse(400, kCodeNotNumber, nlohmann::json::object(), "值非数字");
  }
  auto received = Decimal::FromDouble(value.get<double>());
  if (!received) {
    return service::NewResponse(400, kCodeNotNumber, nlohmann::json::object(), "值非数字");
  }
  Decimal w = *received;

  const nlohmann::json* tag_value = nullptr;
  if (copy.is_object()) {
    if (auto it = copy.find("tagValue"); it != copy.end()) tag_value = &*it;
  }
  const auto min_value = Bound(tag_value, "minValue");
  const auto max_value = Bound(tag_value, "maxValue");
  const auto min_raw = Bound(tag_value, "minRaw");
  const auto max_raw = Bound(tag_value, "maxRaw");

  if (min_value && w < *min_value) w = *min_value;
  if (max_value && w > *max_value) w = *max_value;
  // Scaled from the clamped value: a value beyond the engineering range
  // never maps beyond the raw range a device accepts.
  if (min_value && max_value && min_raw && max_raw && !(*min_value == *max_value)) {
    Decimal quotient = (w - *min_value).Div(*max_value - *min_value, kQuotientPlaces);
    w = quotient * (*max_raw - *min_raw) + *min_raw;
  }

  const nlohmann::json fixed = copy.is_object() ? copy.value("fixed", nlohmann::json()) : nullptr;
  auto places = Places(fixed);
  if (!places.ok()) return std::move(places).error();
  if (places->has_value()) w = w.Round(**places);

  if (copy.is_object()) {
    if (auto it = copy.find("mod"); it != copy.end()) {
      std::optional<Decimal> factor;
      if (it->is_number()) {
        factor = Decimal::FromDouble(it->get<double>());
      } else if (it->is_string()) {
        factor = Decimal::Parse(it->get_ref<const std::string&>());
      }
      if (factor) w = w * *factor;
    }
  }
  return w.ToDouble();
}

}  // namespace internal::bll
