#pragma once

#include <gmpxx.h>

#include <optional>
#include <string>
#include <string_view>

namespace service {

// An exact decimal number: an integer scaled by a power of ten. Sums,
// differences and products are exact; division and rounding say how many
// places they keep and round half away from zero.
class Decimal {
 public:
  Decimal() = default;
  static Decimal FromInt(long value);
  // The shortest decimal that reads back as `value` (0.1 stays 0.1); nullopt
  // for NaN and infinities.
  static std::optional<Decimal> FromDouble(double value);
  // A decimal text: optional sign, digits with an optional point, optional
  // exponent ("-1.25", ".5", "3e-2"). nullopt for anything else, and for
  // texts or exponents past what a double could ever mean.
  static std::optional<Decimal> Parse(std::string_view text);

  Decimal operator+(const Decimal& o) const;
  Decimal operator-(const Decimal& o) const;
  Decimal operator*(const Decimal& o) const;
  // This divided by `divisor` (not zero), kept to `places` decimal places.
  Decimal Div(const Decimal& divisor, int places) const;
  // Rounded to `places` decimal places; a negative count rounds to tens,
  // hundreds and so on.
  Decimal Round(int places) const;

  int Compare(const Decimal& o) const;
  bool operator<(const Decimal& o) const { return Compare(o) < 0; }
  bool operator>(const Decimal& o) const { return Compare(o) > 0; }
  bool operator==(const Decimal& o) const { return Compare(o) == 0; }
  bool IsZero() const { return sgn(units_) == 0; }

  // The nearest double.
  double ToDouble() const;
  // Plain notation without an exponent ("-0.25", "1200").
  std::string ToString() const;

 private:
  Decimal(mpz_class units, int scale) : units_(std::move(units)), scale_(scale) {}
  // `units_` rescaled to `scale` (not below scale_).
  mpz_class UnitsAt(int scale) const;

  mpz_class units_;  // the value is units_ × 10^-scale_
  int scale_ = 0;    // never negative
};

}  // namespace service
