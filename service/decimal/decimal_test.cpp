/*
 * Checks decimals mostly through their printed text, which shows both value and scale, with tables
 * of inputs for parsing, conversion from doubles, division and rounding.
 */
#include "service/decimal/decimal.h"

#include <gtest/gtest.h>

#include <cmath>

namespace service {
namespace {

// A text that does not parse is recorded as a failure and replaced by zero, so the remaining cases
// still run.
Decimal D(std::string_view text) {
  auto d = Decimal::Parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Decimal());
}

TEST(DecimalTest, ParsesAndPrints) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"0", "0"},  {"-0", "0"},        {"1.50", "1.50"}, {".5", "0.5"},     {"5.", "5"},
      {"+7", "7"}, {"-1.25", "-1.25"}, {"3e-2", "0.03"}, {"1.5E3", "1500"}, {"-0.001", "-0.001"},
  };
  for (const auto& c : cases) EXPECT_EQ(D(c.in).ToString(), c.out) << c.in;
  for (const char* bad : {"", "-", ".", "e3", "1e", "1e+", "1.2.3", "1,5", "0x10", "inf", "NaN",
                          " 1", "1 ", "1e401"}) {
    EXPECT_FALSE(Decimal::Parse(bad).has_value()) << bad;
  }
  // One digit more than the longest text accepted.
  EXPECT_FALSE(Decimal::Parse(std::string(1001, '1')).has_value());
}

TEST(DecimalTest, DoublesBecomeTheirShortestDecimal) {
  const struct {
    double in;
    const char* out;
  } cases[] = {
      {0.1, "0.1"},
      {1.005, "1.005"},
      {-2.5, "-2.5"},
      {1e21, "1000000000000000000000"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decimal::FromDouble(c.in)->ToString(), c.out) << c.in;
  auto tiny = Decimal::FromDouble(5e-324);
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->ToDouble(), 5e-324);
  EXPECT_FALSE(Decimal::FromDouble(std::nan("")).has_value());
  EXPECT_FALSE(Decimal::FromDouble(HUGE_VAL).has_value());
}

TEST(DecimalTest, ArithmeticIsExact) {
  EXPECT_EQ((D("0.1") + D("0.2")).ToString(), "0.3");
  EXPECT_EQ((D("0.3") - D("1")).ToString(), "-0.7");
  EXPECT_EQ((D("1.5") * D("-0.02")).ToString(), "-0.030");
  // The same sum in doubles differs from 0.3.
  EXPECT_TRUE(D("0.1") + D("0.2") == D("0.3"));
  EXPECT_TRUE(D("-1") < D("-0.5"));
  // Equality goes by value: the scales 3 and 0 are aligned before comparing.
  EXPECT_TRUE(D("2.000") == D("2"));
  EXPECT_EQ((D("0.1") + D("0.2")).ToDouble(), 0.3);
}

TEST(DecimalTest, DivisionAndRoundingGoHalfAwayFromZero) {
  // The eighths are exact ties at two places and show that both signs move away from zero. The
  // negative place count rounds to hundreds.
  const struct {
    const char* a;
    const char* b;
    int places;
    const char* out;
  } divisions[] = {
      {"1", "3", 16, "0.3333333333333333"},
      {"2", "3", 16, "0.6666666666666667"},
      {"-2", "3", 2, "-0.67"},
      {"1", "8", 2, "0.13"},
      {"-1", "8", 2, "-0.13"},
      {"1250", "1", -2, "1300"},
      {"10", "0.25", 0, "40"},
  };
  for (const auto& c : divisions) {
    EXPECT_EQ(D(c.a).Div(D(c.b), c.places).ToString(), c.out) << c.a << "/" << c.b;
  }
  // The double nearest 1.005 lies just below it and would round to 1.00; kept as a decimal it is a
  // true tie. The -500 case takes the early return for far-off places.
  const struct {
    const char* in;
    int places;
    const char* out;
  } rounds[] = {
      {"1.005", 2, "1.01"}, {"2.25", 1, "2.3"},   {"-2.25", 1, "-2.3"}, {"2.5", 0, "3"},
      {"-2.5", 0, "-3"},    {"1234", -1, "1230"}, {"1235", -1, "1240"}, {"1.5", 3, "1.5"},
      {"999", -3, "1000"},  {"12.5", -500, "0"},
  };
  for (const auto& c : rounds) {
    EXPECT_EQ(D(c.in).Round(c.places).ToString(), c.out) << c.in << " to " << c.places;
  }
}

}  // namespace
}  // namespace service
