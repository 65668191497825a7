/*
 * Checks how a tree of loosely typed JSON values is decoded into a struct, and how that struct is
 * printed back as ordered, masked JSON. A record lists its fields once in a Visit template, and
 * both directions work from that list, so its names serve as document keys, error paths and
 * printed keys. Tests of accepted input mostly go through DecodeOk and compare fields. Tests of
 * refused input call Decode themselves and compare the error text.
 */
#include "service/config/codec.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace service::config {
namespace {

// Serves as a plain member, a list element and a map value of Sample, which gives the error tests
// paths such as Rows[1].I and Named.core.I.
struct Inner {
  int I = 0;
  std::string S;

  template <class V>
  void Visit(V& v) {
    v("I", I);
    v("S", S);
  }
};

// Text and Int start with non-zero defaults so that a test can tell a field left alone from one
// set to an empty value.
struct Sample {
  std::string Text = "default";
  int Int = 7;
  int64_t Long = 0;
  bool Flag = false;
  std::vector<std::string> List;
  std::map<std::string, std::string> Map;
  nlohmann::json Free;
  Inner Nested;
  std::vector<Inner> Rows;
  std::map<std::string, Inner> Named;
  std::string Secret;

  template <class V>
  void Visit(V& v) {
    // The order of these calls is the order of the printed keys, which
    // DeclaredOrderAndMaskedSecrets pins. A new field has to be added there too.
    v("Text", Text);
    v("Int", Int);
    v("Long", Long);
    v("Flag", Flag);
    v("List", List);
    v("Map", Map);
    v("Free", Free);
    v("Nested", Nested);
    v("Rows", Rows);
    v("Named", Named);
    v("Secret", Secret, FieldKind::kSecret);
  }
};

// Tree::parse throws on malformed text, so a typo in a test document surfaces as an exception and
// not as a decode error.
Tree J(const char* text) { return Tree::parse(text); }

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failure the
// sample is still returned and the caller's comparisons run as well.
Sample DecodeOk(const char* json) {
  Sample s;
  auto st = Decode(J(json), s);
  EXPECT_TRUE(st.ok()) << json << ": " << st.error().Error();
  return s;
}

// Whole floats, exponents, padded text, booleans and empty text all count as integers. INT64_MAX
// has no exact double, so the last row would fail if values took a detour through double.
TEST(DecodeTest, IntegersFromLooseValues) {
  struct Case {
    const char* value;
    int64_t expected;
  };
  const Case cases[] = {
      {"42", 42},
      {"\"42\"", 42},
      {"\" 7 \"", 7},
      {"\"-3\"", -3},
      {"\"+5\"", 5},
      {"8.0", 8},
      {"\"8.0\"", 8},
      {"\"1e3\"", 1000},
      {"true", 1},
      {"false", 0},
      {"\"\"", 0},
      {"\"-9223372036854775808\"", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
  };
  for (const auto& c : cases) {
    // The value is spliced in as raw JSON: 42 gives {"Long": 42}, a number, while "42" with its
    // quotes gives a JSON string.
    std::string doc = std::string(R"({"Long": )") + c.value + "}";
    EXPECT_EQ(DecodeOk(doc.c_str()).Long, c.expected) << c.value;
  }
}

// The accepted spellings form a closed set. Others, such as "yes" or the number 2, are errors, as
// WrongShapesNameTheKeyPath shows.
TEST(DecodeTest, BooleansFromLooseValues) {
  struct Case {
    const char* value;
    bool expected;
  };
  const Case cases[] = {
      {"true", true},     {"false", false},     {"1", true},          {"0", false},
      {"\"1\"", true},    {"\"t\"", true},      {"\"T\"", true},      {"\"TRUE\"", true},
      {"\"true\"", true}, {"\"True\"", true},   {"\"0\"", false},     {"\"f\"", false},
      {"\"F\"", false},   {"\"FALSE\"", false}, {"\"false\"", false}, {"\"False\"", false},
      {"\"\"", false},
  };
  for (const auto& c : cases) {
    // Start from the opposite so that a no-op decode is caught.
    Sample s;
    s.Flag = !c.expected;
    std::string doc = std::string(R"({"Flag": )") + c.value + "}";
    auto st = Decode(J(doc.c_str()), s);
    ASSERT_TRUE(st.ok()) << c.value << ": " << st.error().Error();
    EXPECT_EQ(s.Flag, c.expected) << c.value;
  }
}

// Text is split at commas, trimmed, and stripped of empty pieces, so " a , b ,, c , " gives three
// items. A lone scalar becomes a list of one.
TEST(DecodeTest, ListsAndTextsFromLooseValues) {
  struct Case {
    const char* doc;
    std::vector<std::string> list;
  };
  const Case list_cases[] = {
      {R"({"List": "a,b,c"})", {"a", "b", "c"}},
      {R"({"List": " a , b ,, c , "})", {"a", "b", "c"}},
      {R"({"List": ""})", {}},
      {R"({"List": "single"})", {"single"}},
      {R"({"List": 5})", {"5"}},
      {R"({"List": ["x", 1, true, 2.5]})", {"x", "1", "true", "2.5"}},
  };
  for (const auto& c : list_cases) EXPECT_EQ(DecodeOk(c.doc).List, c.list) << c.doc;

  struct TextCase {
    const char* doc;
    std::string text;
  };
  // A float without a fraction loses its ".0" when turned into text: 8.0 gives "8", while 1.5
  // stays "1.5".
  const TextCase text_cases[] = {
      {R"({"Text": 8080})", "8080"}, {R"({"Text": -1})", "-1"},     {R"({"Text": 8.0})", "8"},
      {R"({"Text": 1.5})", "1.5"},   {R"({"Text": true})", "true"}, {R"({"Text": ""})", ""},
  };
  for (const auto& c : text_cases) EXPECT_EQ(DecodeOk(c.doc).Text, c.text) << c.doc;
}

// Paths use the declared field names, not the document's spelling: {"nested": {"i": "x"}} reports
// Nested.I. List positions count from zero. 99999999999 is refused because it does not fit a
// 32-bit int.
TEST(DecodeTest, WrongShapesNameTheKeyPath) {
  struct Case {
    const char* doc;
    const char* path;
  };
  const Case cases[] = {
      {R"({"Int": "abc"})", "config key Int: "},
      {R"({"Int": {"a": 1}})", "config key Int: "},
      {R"({"Int": 1.5})", "config key Int: "},
      {R"({"Int": "0x10"})", "config key Int: "},
      {R"({"Int": 99999999999})", "config key Int: "},
      {R"({"Long": "12abc"})", "config key Long: "},
      {R"({"Flag": "yes"})", "config key Flag: "},
      {R"({"Flag": 2})", "config key Flag: "},
      {R"({"Text": ["a"]})", "config key Text: "},
      {R"({"List": {"a": 1}})", "config key List: "},
      {R"({"List": ["a", {"b": 1}]})", "config key List[1]: "},
      {R"({"Map": "text"})", "config key Map: "},
      {R"({"Map": {"k": {"deep": 1}}})", "config key Map.k: "},
      {R"({"Nested": "x"})", "config key Nested: "},
      {R"({"nested": {"i": "x"}})", "config key Nested.I: "},
      {R"({"Rows": [{"I": 1}, {"I": "bad"}]})", "config key Rows[1].I: "},
      {R"({"Rows": "x"})", "config key Rows: "},
      {R"({"Named": {"core": {"I": "bad"}}})", "config key Named.core.I: "},
  };
  for (const auto& c : cases) {
    Sample s;
    auto st = Decode(J(c.doc), s);
    ASSERT_FALSE(st.ok()) << c.doc;
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with the path. The rest of the message is left free.
    EXPECT_EQ(st.error().Error().rfind(c.path, 0), 0u) << st.error().Error();
  }
  Sample s;
  auto st = Decode(J(R"({"Int": "abc"})"), s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Error(), R"(config key Int: cannot use "abc" as an integer)");
}

// A key that matches no field is ignored without an error, and null acts like a missing key.
TEST(DecodeTest, KeysMatchWithoutCaseAndMissingKeysKeepDefaults) {
  Sample s = DecodeOk(R"({"TEXT": "upper", "nested": {"s": "lower"}, "unknown": 1, "Int": null})");
  EXPECT_EQ(s.Text, "upper");
  EXPECT_EQ(s.Nested.S, "lower");
  EXPECT_EQ(s.Int, 7);  // null and missing leave the default
  EXPECT_EQ(s.Nested.I, 0);
}

// Keys of a map field are data and keep their case, while field names inside the records still
// match in any case, as "i" does for I. Free takes its subtree unchanged, nulls included.
TEST(DecodeTest, CollectionsOfRecords) {
  Sample s = DecodeOk(R"({
    "Rows": {"I": 3},
    "Named": {"Core": {"i": "4"}, "flow": {"S": "x"}},
    "Map": {"MixedCase": 1, "k": "v"},
    "Free": {"Any": [1, {"x": null}]}
  })");
  ASSERT_EQ(s.Rows.size(), 1u);  // one map is a list of one
  EXPECT_EQ(s.Rows[0].I, 3);
  ASSERT_EQ(s.Named.size(), 2u);
  EXPECT_EQ(s.Named["Core"].I, 4);  // map keys as written
  EXPECT_EQ(s.Named["flow"].S, "x");
  EXPECT_EQ(s.Map, (std::map<std::string, std::string>{{"MixedCase", "1"}, {"k", "v"}}));
  EXPECT_EQ(s.Free, J(R"({"Any": [1, {"x": null}]})"));
}

// This is what layering sources relies on: lists are replaced, but maps gain keys, and a record
// already in a map is decoded in place, so S survives.
TEST(DecodeTest, SecondDecodeGoesOverTheFirst) {
  Sample s = DecodeOk(R"({"Text": "first", "Int": 1, "Rows": [{"I": 1}, {"I": 2}],
                          "Map": {"a": "1"}, "Named": {"x": {"I": 1, "S": "keep"}}})");
  auto st = Decode(J(R"({"Int": 2, "Rows": [{"I": 9}], "Map": {"b": "2"},
                        "Named": {"x": {"I": 5}}})"),
                   s);
  ASSERT_TRUE(st.ok()) << st.error().Error();
  EXPECT_EQ(s.Text, "first");
  EXPECT_EQ(s.Int, 2);
  ASSERT_EQ(s.Rows.size(), 1u);  // lists are replaced
  EXPECT_EQ(s.Rows[0].I, 9);
  EXPECT_EQ(s.Map, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(s.Named["x"].I, 5);
  EXPECT_EQ(s.Named["x"].S, "keep");
}

// Masking has two triggers: the kSecret mark on a declared field, and the key name inside a free
// tree, compared without case. "SK" is masked but "skip" is not, so that name must match whole.
// Null and empty values show through, and a masked map disappears entirely.
TEST(PrintTest, DeclaredOrderAndMaskedSecrets) {
  Sample s;
  s.Secret = "hunter2";
  s.Map = {{"password", "not masked: a plain map"}};
  s.Free = J(R"({"Password": "p1", "clientSECRET": "s1", "SK": "k1", "ak": "visible",
                 "list": [{"dbPassword": "p2"}, "x"], "secretBlock": {"a": 1},
                 "emptyPassword": "", "nullSecret": null, "skip": "visible"})");
  PrintTree out = ToPrintable(s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Text", "Int", "Long", "Flag", "List", "Map", "Free",
                                            "Nested", "Rows", "Named", "Secret"}));
  EXPECT_EQ(out["Secret"], "******");
  // Parsing the dump back into a Tree sorts the keys, so this compares content and leaves order to
  // the check above.
  EXPECT_EQ(Tree::parse(out["Free"].dump()),
            Tree::parse(R"({"Password": "******", "clientSECRET": "******",
      "SK": "******", "ak": "visible", "list": [{"dbPassword": "******"}, "x"],
      "secretBlock": "******", "emptyPassword": "", "nullSecret": null, "skip": "visible"})"));
  EXPECT_EQ(out["Map"]["password"], "not masked: a plain map");

  s.Secret.clear();
  EXPECT_EQ(ToPrintable(s)["Secret"], "");  // empty stays empty
}

TEST(PrintTest, IndentedWithOneSpacePerLevel) {
  Sample s;
  s.Nested.I = 3;
  auto text = ToIndentedJSON(ToPrintable(s));
  ASSERT_TRUE(text.ok()) << text.error().Error();
  // Matching at position 0 also pins that the text opens with the brace and the first declared
  // fields.
  EXPECT_EQ(text->rfind("{\n \"Text\": \"default\",\n \"Int\": 7,\n", 0), 0u) << *text;
  EXPECT_NE(text->find("\n \"Nested\": {\n  \"I\": 3,\n  \"S\": \"\"\n },\n"), std::string::npos)
      << *text;
  EXPECT_EQ(text->back(), '\n');
  // The closing brace sits unindented on its own line and is followed by exactly one line break.
  EXPECT_EQ(text->substr(text->size() - 3), "\n}\n");
}

// The bytes 0xff and 0xfe cannot occur in UTF-8. The failure has to come back as an error result,
// not as an exception.
TEST(PrintTest, InvalidUtf8IsAnEncodingError) {
  Sample s;
  s.Text = "\xff\xfe";
  auto text = ToIndentedJSON(ToPrintable(s));
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.error().Error().find("UTF-8"), std::string::npos) << text.error().Error();
}

}  // namespace
}  // namespace service::config
