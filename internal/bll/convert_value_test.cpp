/*
 * Checks convertValue, convertKeyValue and the empty-value error with two tables of named cases,
 * one for results and one for refusals. Each case pairs a parameter description with an entered
 * value, and the loops put the case name into the failure message. The second test also checks
 * that bounds which do not read are left out and that a description with invalid text is refused.
 */
#include "internal/bll/convert_value.h"

#include <gtest/gtest.h>

namespace internal::bll {
namespace {

using nlohmann::json;

// Scales by 40: an entered 50 becomes 50 * 4000 / 100 = 2000.
const json kRanges = {{"minValue", 0}, {"maxValue", 100}, {"minRaw", 0}, {"maxRaw", 4000}};

TEST(ConvertValueTest, ClampsScalesRoundsAndMultiplies) {
  const struct {
    const char* name;
    json desc;
    json value;
    // Compared exactly, so a row states the double nearest to the decimal result, such as 5.5 for
    // 55 * 0.1.
    double want;
  } cases[] = {
      {"scaled", {{"tagValue", kRanges}}, 50, 2000},
      // Scaled from the clamped value: 150 in 0..100 is 100, which is 4000.
      {"above the range, clamped then scaled", {{"tagValue", kRanges}}, 150, 4000},
      {"below the range, clamped then scaled", {{"tagValue", kRanges}}, -5, 0},
      {"engineering range only: clamped",
       {{"tagValue", {{"minValue", 10}, {"maxValue", 20}}}},
       25,
       20},
      {"equal engineering bounds: clamped, not scaled",
       {{"tagValue", {{"minValue", 5}, {"maxValue", 5}, {"minRaw", 0}, {"maxRaw", 10}}}},
       7,
       5},
      {"bounds as texts",
       {{"tagValue", {{"minValue", "0"}, {"maxValue", "1e2"}, {"minRaw", "0"}, {"maxRaw", "40"}}}},
       25,
       10},
      {"a bound that does not read is absent",
       {{"tagValue", {{"minValue", "low"}, {"maxValue", 20}, {"minRaw", 0}, {"maxRaw", 10}}}},
       -50,
       -50},
      {"quotient kept to 16 places",
       {{"tagValue", {{"minValue", 0}, {"maxValue", 3}, {"minRaw", 0}, {"maxRaw", 1}}}},
       1,
       0.3333333333333333},
      {"fixed 2, half away from zero", {{"fixed", 2}}, 1.005, 1.01},
      {"fixed as a double is truncated", {{"fixed", 1.9}}, 2.25, 2.3},
      {"fixed as a text", {{"fixed", "1"}}, 2.25, 2.3},
      {"fixed negative rounds to tens", {{"fixed", -1}}, 1234, 1230},
      {"fixed far negative leaves nothing", {{"fixed", -1000000}}, 1234, 0},
      {"fixed of another kind: no rounding", {{"fixed", true}}, 1.005, 1.005},
      {"mod as a text", {{"mod", "0.1"}}, 55, 5.5},
      {"mod as a number", {{"mod", 3}}, 0.1, 0.3},
      {"mod that does not read: unchanged", {{"mod", "abc"}}, 55, 55},
      {"all together", {{"tagValue", kRanges}, {"fixed", 0}, {"mod", "0.5"}}, 33.33, 666.5},
      {"integer value", json::object(), 7, 7},
      {"description not an object", json::array({1, 2}), 7, 7},
  };
  // The row that uses every step goes 33.33 * 40 = 1333.2, rounded to 1333 by fixed 0, then 1333 *
  // 0.5 = 666.5. Rounding after mod would give 667.
  for (const auto& c : cases) {
    auto got = convertValue(c.desc, c.value);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Error();
    // No tolerance, because this is what proves decimal arithmetic: in binary doubles 3 * 0.1 is
    // 0.30000000000000004, not 0.3.
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ConvertValueTest, RefusalsCarryTheirCodes) {
  auto nil = convertValue({{"tagValue", kRanges}}, json());
  ASSERT_FALSE(nil.ok());
  EXPECT_TRUE(IsErrValNil(nil.error()));
  EXPECT_EQ(nil.error().Message, "原始值为空");
  // Equal addresses show that both calls return the same object, not a fresh one.
  EXPECT_EQ(&ErrValNil(), &ErrValNil());

  const struct {
    const char* name;
    json desc;
    json value;
    int code;
    const char* message;
  } cases[] = {
      {"a text value", json::object(), "12", 130010022, "值非数字"},
      {"a boolean value", json::object(), true, 130010022, "值非数字"},
      {"fixed text not an integer",
       {{"fixed", "x"}},
       1,
       130010023,
       "fixed \"x\" is not a decimal integer"},
      {"fixed text with a fraction",
       {{"fixed", "1.5"}},
       1,
       130010023,
       "fixed \"1.5\" is not a decimal integer"},
  };
  for (const auto& c : cases) {
    auto got = convertValue(c.desc, c.value);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().StatusCode, 400) << c.name;
    EXPECT_EQ(got.error().Code, c.code) << c.name;
    EXPECT_EQ(got.error().Message, c.message) << c.name;
    // Callers branch on IsErrValNil, so these refusals must not pass for a missing value.
    EXPECT_FALSE(IsErrValNil(got.error())) << c.name;
  }
  std::map<std::string, double> bounds;
  const json tv = {{"minValue", 1.5}, {"maxValue", "2e1"}, {"minRaw", "low"}, {"maxRaw", nullptr}};
  for (const char* key : {"minValue", "maxValue", "minRaw", "maxRaw", "absent"}) {
    convertKeyValue(tv, key, &bounds);
  }
  // Whole-map equality also catches stray keys: "low", null and the missing key add no entry,
  // while "2e1" reads as 20.
  EXPECT_EQ(bounds, (std::map<std::string, double>{{"minValue", 1.5}, {"maxValue", 20}}));

  // A description that cannot be written as JSON (text that is not UTF-8).
  auto copy = convertValue({{"fixed", std::string("\xff")}}, 1);
  // The byte 0xff never occurs in UTF-8, and this failure has its own code, apart from that of a
  // bad fixed text.
  ASSERT_FALSE(copy.ok());
  EXPECT_EQ(copy.error().Code, 130010021);
}

}  // namespace
}  // namespace internal::bll
