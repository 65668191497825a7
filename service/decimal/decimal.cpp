#include "service/decimal/decimal.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace service {

namespace {

// Doubles reach about 1e308 and down to 5e-324 with 17 digits: past these
// exponents a text means nothing a double can hold, and would only cost
// memory.
constexpr int kMaxExponent = 400;
constexpr size_t kMaxTextLength = 1000;

mpz_class Pow10(unsigned n) {
  mpz_class p;
  mpz_ui_pow_ui(p.get_mpz_t(), 10, n);
  return p;
}

// a / b rounded half away from zero (b not zero).
mpz_class DivRound(const mpz_class& a, const mpz_class& b) {
  mpz_class q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
  mpz_class twice = abs(r) * 2;
  if (cmp(twice, abs(b)) >= 0) q += (sgn(a) * sgn(b) >= 0) ? 1 : -1;
  return q;
}

}  // namespace

Decimal Decimal::FromInt(long value) { return Decimal(mpz_class(value), 0); }

std::optional<Decimal> Decimal::FromDouble(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return Parse(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

std::optional<Decimal> Decimal::Parse(std::string_view text) {
  if (text.empty() || text.size() > kMaxTextLength) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  std::string digits;
  int fraction = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits += c;
      if (point) ++fraction;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits.empty()) return std::nullopt;
  long exponent = 0;
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return std::nullopt;
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      exponent = exponent * 10 + (text[i] - '0');
      if (exponent > kMaxExponent) return std::nullopt;
    }
    if (exp_negative) exponent = -exponent;
  }
  mpz_class units(digits, 10);
  if (negative) units = -units;
  long scale = fraction - exponent;
  if (scale < 0) {
    units *= Pow10(static_cast<unsigned>(-scale));
    scale = 0;
  }
  return Decimal(std::move(units), static_cast<int>(scale));
}

mpz_class Decimal::UnitsAt(int scale) const {
  if (scale == scale_) return units_;
  return units_ * Pow10(static_cast<unsigned>(scale - scale_));
}

Decimal Decimal::operator+(const Decimal& o) const {
  const int s = std::max(scale_, o.scale_);
  return Decimal(UnitsAt(s) + o.UnitsAt(s), s);
}

Decimal Decimal::operator-(const Decimal& o) const {
  const int s = std::max(scale_, o.scale_);
  return Decimal(UnitsAt(s) - o.UnitsAt(s), s);
}

Decimal Decimal::operator*(const Decimal& o) const {
  return Decimal(units_ * o.units_, scale_ + o.scale_);
}

Decimal Decimal::Div(const Decimal& divisor, int places) const {
  // (a / 10^sa) / (b / 10^sb) × 10^places = a × 10^(places + sb - sa) / b
  const long shift = static_cast<long>(places) + divisor.scale_ - scale_;
  mpz_class num = units_;
  mpz_class den = divisor.units_;
  if (shift >= 0) {
    num *= Pow10(static_cast<unsigned>(shift));
  } else {
    den *= Pow10(static_cast<unsigned>(-shift));
  }
  mpz_class q = DivRound(num, den);
  if (places >= 0) return Decimal(std::move(q), places);
  return Decimal(q * Pow10(static_cast<unsigned>(-places)), 0);
}

Decimal Decimal::Round(int places) const {
  if (places >= scale_) return *this;
  // Past every digit a double can carry, nothing is left.
  if (places < -kMaxExponent) return Decimal();
  mpz_class q = DivRound(units_, Pow10(static_cast<unsigned>(scale_ - places)));
  if (places >= 0) return Decimal(std::move(q), places);
  return Decimal(q * Pow10(static_cast<unsigned>(-places)), 0);
}

int Decimal::Compare(const Decimal& o) const {
  const int s = std::max(scale_, o.scale_);
  int c = cmp(UnitsAt(s), o.UnitsAt(s));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

double Decimal::ToDouble() const {
  // strtod rounds correctly to the nearest double.
  std::string text = units_.get_str() + "e-" + std::to_string(scale_);
  return std::strtod(text.c_str(), nullptr);
}

std::string Decimal::ToString() const {
  std::string digits = mpz_class(abs(units_)).get_str();
  std::string out = sgn(units_) < 0 ? "-" : "";
  if (scale_ == 0) return out + digits;
  if (digits.size() <= static_cast<size_t>(scale_)) {
    digits.insert(0, static_cast<size_t>(scale_) - digits.size() + 1, '0');
  }
  out += digits.substr(0, digits.size() - scale_);
  out += '.';
  out += digits.substr(digits.size() - scale_);
  return out;
}

}  // namespace service
