/*
 * Checks the JSON writers and ParseJSON, mostly against nlohmann itself. Writer tests compare
 * exact output, including key order, HTML escapes and replaced bytes. Parser tests build nested
 * text on both sides of the depth bound, then compare ordinary and malformed input with what
 * nlohmann::json::parse gives for the same text. Both document types are covered, since each has
 * its own ParseJSON overload.
 */
#include "service/json/json.h"

#include <chrono>
#include <map>

#include <gtest/gtest.h>

namespace service {
namespace {

TEST(ToJSONTest, WritesSortedKeysAndEscapesHTMLCharacters) {
  struct Case {
    nlohmann::json value;
    std::string want;
  };
  // Keys sort by byte value, so "C" comes before "a". Escaping applies to member names as well as
  // to values.
  const Case cases[] = {
      {{{"b", 1}, {"a", "x"}, {"C", true}}, R"({"C":true,"a":"x","b":1})"},
      {{{"html", "<a href=\"x\">&amp;</a>"}},
       R"({"html":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e"})"},
      {{{"<key>", "v"}}, R"({"\u003ckey\u003e":"v"})"},
      {nlohmann::json::array({"a&b", 1.5, nullptr}), R"(["a\u0026b",1.5,null])"},
      {"温度>30", "\"温度\\u003e30\""},
      {nlohmann::json::object(), "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToJSON(c.value), c.want) << c.value.dump();
  }
}

TEST(ToJSONTest, ConvertibleValuesNeedNoCast) {
  EXPECT_EQ(ToJSON("a&b"), "\"a\\u0026b\"");
  EXPECT_EQ(ToJSON(std::map<std::string, int>{{"b", 2}, {"a", 1}}), R"({"a":1,"b":2})");
}

TEST(ToJSONTest, OutputParsesBackToTheSameValue) {
  nlohmann::json v = {{"a", "<&>"}, {"nested", {{"z", {1, 2}}, {"y", "x>y"}}}};
  EXPECT_EQ(nlohmann::json::parse(ToJSON(v)), v);
}

TEST(ToJSONTest, InvalidUTF8IsReplacedNotThrown) {
  // The literal is split because a hex escape takes in all hex digits that follow, and "b" is one.
  nlohmann::json v = {{"bad", std::string("a\xff"
                                          "b")}};
  // The single bad byte comes out as the three bytes EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(ToJSON(v),
            "{\"bad\":\"a\xEF\xBF\xBD"
            "b\"}");
}

TEST(ToJSONTest, OrderedDocumentKeepsMemberOrder) {
  nlohmann::ordered_json v;
  v["id"] = "1";
  v["name"] = "a<b";
  v["device"] = nullptr;
  EXPECT_EQ(ToJSONKeepingOrder(v), R"({"id":"1","name":"a\u003cb","device":null})");
}

// `depth` arrays, or objects under key "a", around the number 1.
std::string Nested(int depth, char open) {
  const std::string in = open == '[' ? "[" : "{\"a\":";
  const std::string out = open == '[' ? "]" : "}";
  std::string text;
  // The extra 1 is for the digit in the middle.
  text.reserve(depth * (in.size() + out.size()) + 1);
  for (int i = 0; i < depth; ++i) text += in;
  text += '1';
  for (int i = 0; i < depth; ++i) text += out;
  return text;
}

TEST(ParseJSONTest, NestingUpToTheBoundIsAcceptedBeyondItRefused) {
  struct Case {
    int depth;
    char open;
    bool ok;
  };
  // 511, 512 and 513 pin the exact edge of the bound; 100000 shows that far deeper input fails the
  // same way.
  const Case cases[] = {
      {1, '[', true},       {511, '[', true},     {512, '[', true}, {513, '[', false},
      {1, '{', true},       {511, '{', true},     {512, '{', true}, {513, '{', false},
      {100000, '[', false}, {100000, '{', false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + c.open);
    const std::string text = Nested(c.depth, c.open);
    nlohmann::json got;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ParseJSON(text, &got, &error), c.ok) << error;
    // A generous limit that still catches a parser whose cost explodes with depth.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    if (c.ok) {
      // ParseJSON writes the error only on failure, so the fresh string has to stay empty.
      EXPECT_TRUE(error.empty());
      // Within the bound the usual recursive operations are safe.
      EXPECT_EQ(got.dump(), text);
      EXPECT_EQ(nlohmann::json(got), nlohmann::json::parse(text));
    } else {
      EXPECT_EQ(error, kErrJSONTooDeep);
      EXPECT_TRUE(got.is_discarded());
    }
  }
}

TEST(ParseJSONTest, MixedNestingCountsEveryLevel) {
  std::string text;
  // Each round opens an array and an object, so 257 rounds make 514 levels although neither kind
  // alone passes 512.
  for (int i = 0; i < 257; ++i) text += "[{\"k\":";
  text += "0";
  for (int i = 0; i < 257; ++i) text += "}]";
  nlohmann::json got;
  std::string error;
  EXPECT_FALSE(ParseJSON(text, &got, &error));  // 514 levels
  EXPECT_EQ(error, kErrJSONTooDeep);
  // Many shallow siblings are not depth.
  std::string wide = "[";
  // Each sibling adds two levels inside the outer array, so the depth stays at 3 however many
  // there are.
  for (int i = 0; i < 10000; ++i) wide += i == 0 ? "[[1]]" : ",[[1]]";
  wide += "]";
  ASSERT_TRUE(ParseJSON(wide, &got, &error)) << error;
  EXPECT_EQ(got.size(), 10000u);
}

TEST(ParseJSONTest, UnclosedDeepInputIsRefusedForItsDepth) {
  // What an attacker sends most cheaply: only opening brackets.
  nlohmann::json got;
  std::string error;
  // The brackets are never closed, yet the depth error is the one reported: the parse stops at the
  // 513th bracket, long before the end of the text.
  EXPECT_FALSE(ParseJSON(std::string(300000, '['), &got, &error));
  EXPECT_EQ(error, kErrJSONTooDeep);
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  nlohmann::ordered_json ordered;
  EXPECT_FALSE(ParseJSON(objects, &ordered, &error));
  EXPECT_EQ(error, kErrJSONTooDeep);
  EXPECT_FALSE(ParseJSON(Nested(100000, '['), &ordered, &error));
  EXPECT_EQ(error, kErrJSONTooDeep);
}

TEST(ParseJSONTest, MalformedInputFailsWithNlohmannsText) {
  for (std::string text : {"", "   ", "{", "[1,]", "tru", R"({"a":1} x)", R"({"a" 1})", "\"\xff\"",
                           "1e999", "[1]]", "{\"a\":\"\\u12\"}", "nul"}) {
    SCOPED_TRACE(text);
    std::string want;
    // The expected text is taken from nlohmann at run time, so the test doesn't depend on its
    // exact wording.
    try {
      auto accepted = nlohmann::json::parse(text);
      FAIL() << "nlohmann accepted it: " << accepted.dump();
    } catch (const nlohmann::json::exception& e) {
      want = e.what();
    }
    // Starts as a real value, so the discarded check below proves that a failed parse overwrites
    // it.
    nlohmann::json got = 5;
    std::string error;
    EXPECT_FALSE(ParseJSON(text, &got, &error));
    EXPECT_EQ(error, want);
    EXPECT_TRUE(got.is_discarded());
    nlohmann::ordered_json ordered;
    // A null error pointer must be accepted on failure too.
    EXPECT_FALSE(ParseJSON(text, &ordered, nullptr));
    EXPECT_TRUE(ordered.is_discarded());
  }
}

TEST(ParseJSONTest, OrdinaryDocumentsParseAsNlohmannDoes) {
  // 18446744073709551615 is the largest 64-bit unsigned value, and the last text is a surrogate
  // pair that decodes to one character.
  for (std::string text : {"null", "true", "0", "-12", "18446744073709551615", "1.5e3", "\"温度\"",
                           "[]", "{}", R"({"b":[1,2.5,{"c":null}],"a":"x\u003c","e":{}})",
                           " [ 1 , \"two\" ]\n", R"({"dup":1,"dup":2})", "\"\\ud83d\\ude00\""}) {
    SCOPED_TRACE(text);
    nlohmann::json got;
    std::string error;
    ASSERT_TRUE(ParseJSON(text, &got, &error)) << error;
    const auto want = nlohmann::json::parse(text);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.dump(), want.dump());
    // Needed besides the equality check, because nlohmann compares numbers of different kinds by
    // value: 1 equals 1.0.
    EXPECT_EQ(got.type(), want.type());
    nlohmann::ordered_json ordered;
    ASSERT_TRUE(ParseJSON(text, &ordered, nullptr));
    EXPECT_EQ(ordered.dump(), nlohmann::ordered_json::parse(text).dump());
  }
  nlohmann::ordered_json ordered;
  ASSERT_TRUE(ParseJSON(R"({"z":1,"a":2})", &ordered, nullptr));
  // A sorted document would put "a" first.
  EXPECT_EQ(ordered.dump(), R"({"z":1,"a":2})");
}

}  // namespace
}  // namespace service
