// Reading a QueryOption: every key, its JSON form, and the 400 for input of
// the wrong shape or nesting.

#include "service/database/query_option.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace service::database {
namespace {

using nlohmann::json;

TEST(ParseQueryOption, ReadsEveryKey) {
  Result<QueryOption> q = ParseQueryOption(R"({
    "limit": 5, "skip": 10, "sort": {"a": 1, "b": -1, "c": 2}, "filter": {"x": 1},
    "withCount": true, "project": {"a": 0, "b": "yes"}, "groupBy": {"g": "$a"},
    "groupFields": {"n": {"$sum": 1}}, "withoutBody": true, "withTags": true,
    "distinct": {"a": 1}, "unknown": "ignored"})");
  ASSERT_TRUE(q.ok()) << q.error().Error();
  EXPECT_EQ(q->limit, 5);
  EXPECT_EQ(q->skip, 10);
  EXPECT_EQ(q->sort, (std::vector<std::pair<std::string, int64_t>>{{"a", 1}, {"b", -1}, {"c", 2}}));
  EXPECT_EQ(q->filter, json({{"x", 1}}));
  EXPECT_TRUE(q->with_count);
  EXPECT_EQ(q->project, (std::vector<std::string>{"a", "b"}));
  // The client's projection values stay readable for business rules.
  EXPECT_EQ(q->project_values, json({{"a", 0}, {"b", "yes"}}));
  EXPECT_EQ(ToJSON(*q)["project"], json({{"a", 0}, {"b", "yes"}}));
  EXPECT_TRUE(q->without_body);
  EXPECT_TRUE(q->with_tags);
  EXPECT_EQ(ToJSON(*q)["groupFields"], json::parse(R"({"n": {"$sum": 1}})"));
  Result<QueryOption> back = QueryOptionFromJSON(ToJSON(*q));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(ToJSON(*back), ToJSON(*q));
}

TEST(ParseQueryOption, BadInputIsA400) {
  std::string deep = R"({"filter": )";
  for (int i = 0; i < 200; ++i) deep += R"({"$or": [)";
  const std::string inputs[] = {
      "{",
      "[1]",
      "not json",
      R"({"limit": "5"})",
      R"({"limit": 2.5})",
      R"({"skip": true})",
      R"({"sort": {"a": "asc"}})",
      R"({"filter": [1, 2]})",
      R"({"withCount": 1})",
      R"({"project": ["a"]})",
      deep,
  };
  for (const auto& text : inputs) {
    SCOPED_TRACE(text.substr(0, 60));
    Result<QueryOption> q = ParseQueryOption(text);
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().StatusCode, 400);
    EXPECT_EQ(q.error().Code, 100020001);
  }
  EXPECT_TRUE(ParseQueryOption("null").ok());
  EXPECT_TRUE(ParseQueryOption("{}").ok());
}

// A parsed document reaches QueryOptionFromJSON without the parser's depth
// limit; nesting far deeper than any stack must still be a 400, not a crash.
TEST(QueryOptionFromJSON, DeepDocumentIsA400WithoutRecursion) {
  struct Case {
    const char* name;
    int levels;
    bool ok;
  };
  // The filter object is the second level; kMaxFilterDepth objects nested in
  // it pass.
  const Case cases[] = {
      {"at the limit", kMaxFilterDepth, true},
      {"one past the limit", kMaxFilterDepth + 1, false},
      {"far past any stack", 1000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = {{"filter", json::object()}};
    json* at = &doc["filter"];
    for (int i = 0; i < c.levels; ++i) {
      (*at)["x"] = json::object();
      at = &(*at)["x"];
    }
    Result<QueryOption> q = QueryOptionFromJSON(doc);
    EXPECT_EQ(q.ok(), c.ok);
    if (!q.ok()) {
      EXPECT_EQ(q.error().StatusCode, 400);
      EXPECT_EQ(q.error().Code, 100020001);
    }
  }
}

}  // namespace
}  // namespace service::database
