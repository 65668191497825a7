/*
 * Holds decimals as an arbitrary-precision integer and a count of decimal places, and does the
 * arithmetic on the integers alone. Text, and doubles by way of their shortest text, enter through
 * Parse, which folds the exponent into the scale so that it never goes negative. Addition,
 * subtraction and comparison first bring both operands to the larger scale, while Div and Round
 * share DivRound for their one rounding step. Pow10 supplies the factors, and its large results
 * live in a per-thread scratch that must be used before the next large request.
 */
#include "service/decimal/decimal.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace service {

namespace {

// Doubles reach about 1e308 and down to 5e-324 with 17 digits: past these
// exponents a text means nothing a double can hold, and would only cost
// memory.
constexpr int kMaxExponent = 400;
// Counts the whole text, sign and exponent included, and so bounds the size of the integer built
// from it.
constexpr size_t kMaxTextLength = 1000;

// 10^n; the small powers every conversion needs are made once.
const mpz_class& Pow10(unsigned n) {
  // For n of 64 and up the reference points into a per-thread scratch that the next such call
  // overwrites, so use it at once and never hold two.
  static const std::vector<mpz_class> small = [] {
    std::vector<mpz_class> v(64);
    v[0] = 1;
    for (size_t i = 1; i < v.size(); ++i) v[i] = v[i - 1] * 10;
    return v;
  }();
  if (n < small.size()) return small[n];
  thread_local mpz_class big;
  mpz_ui_pow_ui(big.get_mpz_t(), 10, n);
  return big;
}

// a / b rounded half away from zero (b not zero).
mpz_class DivRound(const mpz_class& a, const mpz_class& b) {
  thread_local mpz_class r;
  mpz_class q;
  // Truncates toward zero and leaves the remainder with the sign of a. For -100 / 8 that is -12
  // with remainder -4; doubled, it reaches 8 in size, so the quotient steps away from zero to -13.
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
  mpz_mul_2exp(r.get_mpz_t(), r.get_mpz_t(), 1);
  if (mpz_cmpabs(r.get_mpz_t(), b.get_mpz_t()) >= 0) {
    // The direction comes from the operands, not from q, which has no sign when it is zero: -1 / 2
    // gives q = 0 and must become -1.
    if (sgn(a) * sgn(b) >= 0) {
      mpz_add_ui(q.get_mpz_t(), q.get_mpz_t(), 1);
    } else {
      mpz_sub_ui(q.get_mpz_t(), q.get_mpz_t(), 1);
    }
  }
  return q;
}

}  // namespace

Decimal Decimal::FromInt(long value) { return Decimal(mpz_class(value), 0); }

std::optional<Decimal> Decimal::FromDouble(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  char buf[64];
  // Without a format or precision, to_chars writes the shortest text that reads back as the same
  // double, possibly with an exponent, which Parse accepts.
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return Parse(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

std::optional<Decimal> Decimal::Parse(std::string_view text) {
  if (text.empty() || text.size() > kMaxTextLength) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  std::string digits;
  // Up to 19 digits are gathered in a machine word: no text for GMP to read.
  uint64_t word = 0;
  size_t count = 0;
  int fraction = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      // 19 nines still fit in 64 bits, while 20 do not. Leading zeros count too, which only means
      // an earlier move to the string.
      if (++count <= 19) {
        word = word * 10 + static_cast<uint64_t>(c - '0');
      } else {
        if (digits.empty()) digits = std::to_string(word);
        digits += c;
      }
      if (point) ++fraction;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      // Leaves i at the first character that is no part of the number, such as a second point;
      // below, only an exponent mark is accepted there.
      break;
    }
  }
  if (count == 0) return std::nullopt;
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
      // Checked after each digit, so a long run of exponent digits is refused before it can
      // overflow. The limit holds for both signs.
      if (exponent > kMaxExponent) return std::nullopt;
    }
    if (exp_negative) exponent = -exponent;
  }
  mpz_class units;
  if (count <= 19) {
    mpz_set_ui(units.get_mpz_t(), word);
  } else {
    units.set_str(digits, 10);
  }
  if (negative) units = -units;
  // "3e-2" has no fraction digits and gives 3 at scale 2. "1.5E3" gives 15 at scale 1 - 3 = -2,
  // which is turned into 1500 at scale 0.
  long scale = fraction - exponent;
  if (scale < 0) {
    units *= Pow10(static_cast<unsigned>(-scale));
    scale = 0;
  }
  return Decimal(std::move(units), static_cast<int>(scale));
}

mpz_class Decimal::UnitsAt(int scale) const {
  if (scale == scale_) return units_;
  // A scale below scale_ would wrap around in the unsigned cast, so callers pass the larger of two
  // scales.
  return units_ * Pow10(static_cast<unsigned>(scale - scale_));
}

Decimal Decimal::operator+(const Decimal& o) const {
  if (scale_ == o.scale_) return Decimal(units_ + o.units_, scale_);
  const int s = std::max(scale_, o.scale_);
  return Decimal(UnitsAt(s) + o.UnitsAt(s), s);
}

Decimal Decimal::operator-(const Decimal& o) const {
  if (scale_ == o.scale_) return Decimal(units_ - o.units_, scale_);
  const int s = std::max(scale_, o.scale_);
  return Decimal(UnitsAt(s) - o.UnitsAt(s), s);
}

Decimal Decimal::operator*(const Decimal& o) const {
  // Trailing zeros stay: 1.5 × -0.02 is 15 × -2 = -30 at scale 3, printed as -0.030.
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
  // A scale cannot be negative, so the zeros are put back: 1250 / 1 at -2 places rounds to 13
  // hundreds and is stored as 1300.
  return Decimal(q * Pow10(static_cast<unsigned>(-places)), 0);
}

Decimal Decimal::Round(int places) const {
  // Nothing is padded: 1.5 rounded to 3 places stays 1.5.
  if (places >= scale_) return *this;
  // Past every digit a double can carry, nothing is left.
  if (places < -kMaxExponent) return Decimal();
  mpz_class q = DivRound(units_, Pow10(static_cast<unsigned>(scale_ - places)));
  if (places >= 0) return Decimal(std::move(q), places);
  return Decimal(q * Pow10(static_cast<unsigned>(-places)), 0);
}

int Decimal::Compare(const Decimal& o) const {
  int c;
  if (scale_ == o.scale_) {
    c = cmp(units_, o.units_);
  } else {
    // The one with fewer places is brought up to the other's, in a scratch.
    thread_local mpz_class scaled;
    const bool mine = scale_ < o.scale_;
    const Decimal& low = mine ? *this : o;
    const Decimal& high = mine ? o : *this;
    mpz_mul(scaled.get_mpz_t(), low.units_.get_mpz_t(),
            Pow10(static_cast<unsigned>(high.scale_ - low.scale_)).get_mpz_t());
    // The operands keep their order whichever side was scaled, so the sign needs no flipping.
    c = mine ? cmp(scaled, high.units_) : cmp(high.units_, scaled);
  }
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

double Decimal::ToDouble() const {
  // Both exact as doubles: one correctly rounded division gives the nearest.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // Integers of up to 53 bits and powers of ten up to 10^22 are exact doubles, so only the
  // division rounds.
  if (scale_ <= 22 && mpz_sizeinbase(units_.get_mpz_t(), 2) <= 53) {
    return static_cast<double>(units_.get_si()) / kPow10[scale_];
  }
  // strtod rounds correctly to the nearest double.
  std::string text = units_.get_str() + "e-" + std::to_string(scale_);
  return std::strtod(text.c_str(), nullptr);
}

std::string Decimal::ToString() const {
  std::string digits = mpz_class(abs(units_)).get_str();
  std::string out = sgn(units_) < 0 ? "-" : "";
  if (scale_ == 0) return out + digits;
  // Pads until one digit stands before the point: 3 at scale 2 becomes "003" and prints as 0.03.
  if (digits.size() <= static_cast<size_t>(scale_)) {
    digits.insert(0, static_cast<size_t>(scale_) - digits.size() + 1, '0');
  }
  out += digits.substr(0, digits.size() - scale_);
  out += '.';
  out += digits.substr(digits.size() - scale_);
  return out;
}

}  // namespace service
