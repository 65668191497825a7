/*
 * Checks QueryDocuments against a small fixed collection: filters, sort, paging and projection,
 * then lookups by one id, then malformed queries. The tests read the shared constant kItems and do
 * not change it; the lookup test works on its own extended copy. Results are mostly compared as
 * ordered id lists, so the order of the answer is checked along with its content.
 */
#include "tools/platform-sim/data_query.h"

#include <set>

#include <gtest/gtest.h>

namespace platformsim {
namespace {

using nlohmann::json;

// The documents differ on purpose: b has no "n" and c has no "disable", so filters and projections
// also meet absent members. The timestamps have a fixed width, so text order and time order agree.
const json kItems = json::parse(R"([
  {"id": "a", "type": "指令事件", "status": "published", "disable": false,
   "createTime": "2024-03-01 10:00:00", "settings": {"table": {"id": "t1"}}, "n": 3},
  {"id": "b", "type": "驱动事件", "status": "draft", "disable": true,
   "createTime": "2024-03-05 08:00:00", "settings": {"table": {"id": "t2"}}},
  {"id": "c", "type": "指令事件", "status": "published",
   "createTime": "2024-02-20 23:59:59", "settings": {"table": {"id": "t1"}}, "n": 12}
])");

std::vector<std::string> Ids(const json& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.value("id", "?"));
  return out;
}

// In the paging case the ascending order is c, a, b; skipping one and taking one leaves a, while
// count stays 3 because it is taken before paging.
TEST(QueryDocumentsTest, FiltersSortsPagesAndProjects) {
  struct Case {
    const char* name;
    const char* query;
    std::vector<std::string> ids;
    int64_t count;
  };
  const Case cases[] = {
      {"everything", "", {"a", "b", "c"}, 3},
      {"equality", R"({"filter": {"type": "指令事件"}})", {"a", "c"}, 2},
      {"time range",
       R"({"filter": {"createTime": {"$gte": "2024-03-01 00:00:00", "$lt": "2024-03-02 00:00:00"}}})",
       {"a"},
       1},
      {"or group", R"({"filter": {"$or": [{"id": "a"}, {"status": "draft"}]}})", {"a", "b"}, 2},
      {"boolean", R"({"filter": {"disable": true}})", {"b"}, 1},
      {"json path", R"({"filter": {"settings.table.id": "t2"}})", {"b"}, 1},
      {"sort descending", R"({"sort": {"createTime": -1}})", {"b", "a", "c"}, 3},
      {"page", R"({"sort": {"createTime": 1}, "limit": 1, "skip": 1})", {"a"}, 3},
      {"in list", R"({"filter": {"id": {"$in": ["c", "x"]}}})", {"c"}, 1},
      {"field no document has", R"({"filter": {"owner": "x"}, "sort": {"rank": 1}})", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = QueryDocuments(kItems, c.query);
    ASSERT_TRUE(got.ok()) << got.error().Error();
    // The comparison is ordered, so the cases without a sort also pin the collection's own order.
    EXPECT_EQ(Ids(got->items), c.ids);
    EXPECT_EQ(got->count, c.count);
  }
}

TEST(QueryDocumentsTest, ProjectionKeepsIdAndOriginalValues) {
  auto got =
      QueryDocuments(kItems, R"({"filter": {"id": "a"}, "project": {"settings": 1, "n": 1}})");
  ASSERT_TRUE(got.ok()) << got.error().Error();
  ASSERT_EQ(got->items.size(), 1u);
  // The id comes back although the projection does not name it, and n is still the number 3; type,
  // status, disable and createTime are gone.
  EXPECT_EQ(got->items[0],
            json::parse(R"({"id": "a", "settings": {"table": {"id": "t1"}}, "n": 3})"));
}

// A lookup by one id skips the database; a sort on top of the same filter
// takes the database's way, and both answer the same.
TEST(QueryDocumentsTest, LookupsByIdAnswerAsTheDatabaseWould) {
  json items = kItems;
  // A second document with id "a" shows that a lookup by id must return duplicates too, not stop
  // at the first match.
  items.push_back({{"id", "a"}, {"type", "twin"}});
  const char* filters[] = {R"({"filter":{"id":"a"}})", R"({"filter":{"id":"c"},"project":{"n":1}})",
                           R"({"filter":{"id":"zz"}})"};
  for (const char* f : filters) {
    json with_sort = json::parse(f);
    with_sort["sort"] = {{"createTime", 1}};
    auto fast = QueryDocuments(items, f);
    auto slow = QueryDocuments(items, with_sort.dump());
    ASSERT_TRUE(fast.ok() && slow.ok()) << f;
    EXPECT_EQ(fast->count, slow->count) << f;
    // The twin has no createTime: a sort would order it first; compare as sets.
    auto ids = [](const json& list) {
      // A multiset of whole serialised documents keeps duplicates apart, so losing one twin or
      // changing a member would show.
      std::multiset<std::string> out;
      for (const auto& i : list) out.insert(i.dump());
      return out;
    };
    EXPECT_EQ(ids(fast->items), ids(slow->items)) << f;
  }
  auto both = QueryDocuments(items, R"({"filter":{"id":"a"}})");
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(Ids(both->items), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(both->items[1]["type"], "twin");  // in the collection's order
  auto first = QueryDocuments(items, R"({"filter":{"id":"a"},"limit":1})");
  ASSERT_TRUE(first.ok());
  // The limit cuts the items to one, but both twins still count.
  EXPECT_EQ(first->count, 2);
  ASSERT_EQ(first->items.size(), 1u);
  EXPECT_EQ(first->items[0]["type"], "指令事件");
}

TEST(QueryDocumentsTest, MalformedQueriesFail) {
  // One query is not JSON at all; the others parse but give filter and limit a value of the wrong
  // type.
  for (const char* q : {"{not json", R"({"filter": 5})", R"({"limit": "x"})"}) {
    SCOPED_TRACE(q);
    EXPECT_FALSE(QueryDocuments(kItems, q).ok());
  }
}

}  // namespace
}  // namespace platformsim
