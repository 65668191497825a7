#include "service/json/json.h"

#include <map>

#include <gtest/gtest.h>

namespace service {
namespace {

TEST(ToJSONTest, WritesSortedKeysAndEscapesHTMLCharacters) {
  struct Case {
    nlohmann::json value;
    std::string want;
  };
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
  nlohmann::json v = {{"bad", std::string("a\xff"
                                          "b")}};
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

}  // namespace
}  // namespace service
