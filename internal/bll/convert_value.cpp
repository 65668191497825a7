#include "internal/bll/convert_value.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "service/decimal/decimal.h"
#include "service/json/json.h"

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

std::optional<Decimal> Bound(const std::map<std::string, double>& bounds, const char* key) {
  auto it = bounds.find(key);
  if (it == bounds.end()) return std::nullopt;
  return Decimal::FromDouble(it->second);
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
  if (!tag_value.is_object()) return;
  auto it = tag_value.find(key);
  if (it == tag_value.end()) return;
  if (it->is_number()) {
    (*bounds)[key] = it->get<double>();
  } else if (it->is_string()) {
    if (auto v = ParseDouble(it->get_ref<const std::string&>())) (*bounds)[key] = *v;
  }
}

service::Result<double> convertValue(const nlohmann::json& desc, const nlohmann::json& value) {
  if (value.is_null() || value.is_discarded()) return ErrValNil();
  // A copy through JSON, as the description is shared with the caller.
  nlohmann::json copy;
  try {
    std::string err;
    if (!service::ParseJSON(desc.dump(), &copy, &err)) {
      return service::NewResponse(400, kCodeCopy, nlohmann::json::object(), "%s", err);
    }
  } catch (const std::exception& e) {
    return service::NewResponse(400, kCodeCopy, nlohmann::json::object(), "%s", e.what());
  }
  if (!value.is_number()) {
    return service::NewResponse(400, kCodeNotNumber, nlohmann::json::object(), "值非数字");
  }
  auto received = Decimal::FromDouble(value.get<double>());
  if (!received) {
    return service::NewResponse(400, kCodeNotNumber, nlohmann::json::object(), "值非数字");
  }
  Decimal w = *received;

  std::map<std::string, double> bounds;
  const nlohmann::json* tag_value = nullptr;
  if (copy.is_object()) {
    if (auto it = copy.find("tagValue"); it != copy.end()) tag_value = &*it;
  }
  if (tag_value != nullptr) {
    for (const char* key : {"minValue", "maxValue", "minRaw", "maxRaw"}) {
      convertKeyValue(*tag_value, key, &bounds);
    }
  }
  const auto min_value = Bound(bounds, "minValue");
  const auto max_value = Bound(bounds, "maxValue");
  const auto min_raw = Bound(bounds, "minRaw");
  const auto max_raw = Bound(bounds, "maxRaw");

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
