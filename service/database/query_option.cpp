// Reading and writing QueryOption (query_option.h), with the depth of a
// client document measured by an explicit walk, never by recursion.

#include "service/database/query_option.h"

#include <string>

#include "service/json/json.h"

namespace service::database {
namespace {

using nlohmann::json;

constexpr char kParseError[] = "解析请求参数发生错误 - %s";
constexpr char kTooDeep[] = "filter nested deeper than %d levels";
constexpr char kWrongType[] = "%s: wrong type";

// The filter sits two levels below the document (document, "filter" object).
constexpr int kMaxDocumentDepth = kMaxFilterDepth + 2;

// Whether arrays and objects nest more than `limit` levels in `root` (a
// scalar has no level, a structured root has level 1). Walks with its own
// stack: the document is client input and may nest without bound.
bool DeeperThan(const json& root, int limit) {
  // Pointers into `root` stand in for copies, so `root` must stay unchanged during the walk. For
  // {"filter": {"a": {"b": 1}}} the root is level 1, the filter object 2 and the object under "a"
  // 3; the number 1 is skipped.
  std::vector<std::pair<const json*, int>> pending = {{&root, 1}};
  while (!pending.empty()) {
    auto [node, level] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    // An empty object or array past the limit counts too, since the level is tested before its
    // children are looked at.
    if (level > limit) return true;
    for (const auto& child : *node) pending.emplace_back(&child, level + 1);
  }
  return false;
}

}  // namespace

ResponseError BadQuery(const std::string& why) {
  return New400Response(kBadQueryCode, kParseError, why);
}

Result<QueryOption> ParseQueryOption(std::string_view text) {
  json j;
  if (std::string err; !service::ParseJSON(text, &j, &err)) return BadQuery(err);
  return QueryOptionFromJSON(j);
}

Result<QueryOption> QueryOptionFromJSON(const json& j) {
  QueryOption q;
  // A JSON null is a valid query that leaves each field at its default.
  if (j.is_null()) return q;
  if (!j.is_object()) return BadQuery(Sprintf(kWrongType, "query"));
  // Measured before any part of `j` is copied into `q`, and over the whole document, so a deep
  // "sort" or "groupBy" is refused as well. The walk allows 34 levels, while the message names the
  // 32 left to the filter.
  if (DeeperThan(j, kMaxDocumentDepth)) return BadQuery(Sprintf(kTooDeep, kMaxFilterDepth));
  auto integer = [&](const char* key, std::optional<int64_t>& out) -> Status {
    // An absent key and an explicit null both keep the default. The contains() test must come
    // first, because operator[] on a const object requires the key to exist.
    if (!j.contains(key) || j[key].is_null()) return Ok();
    const json& v = j[key];
    // An unsigned value above INT64_MAX would turn negative in the conversion: 9223372036854775808
    // would become a negative limit, which means no limit. A float such as 10.0 is refused too.
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
      out = v.get<int64_t>();
      return Ok();
    }
    return BadQuery(Sprintf(kWrongType, key));
  };
  auto boolean = [&](const char* key, bool& out) -> Status {
    if (!j.contains(key) || j[key].is_null()) return Ok();
    if (!j[key].is_boolean()) return BadQuery(Sprintf(kWrongType, key));
    out = j[key].get<bool>();
    return Ok();
  };
  auto object = [&](const char* key, json& out) -> Status {
    if (!j.contains(key) || j[key].is_null()) return Ok();
    if (!j[key].is_object()) return BadQuery(Sprintf(kWrongType, key));
    out = j[key];
    return Ok();
  };
  // All nine readers run before the loop starts; the error returned is the first in this listed
  // order.
  for (Status s :
       {integer("limit", q.limit), integer("skip", q.skip), boolean("withCount", q.with_count),
        boolean("withoutBody", q.without_body), boolean("withTags", q.with_tags),
        object("filter", q.filter), object("groupBy", q.group_by),
        object("groupFields", q.group_fields), object("distinct", q.distinct)}) {
    if (!s.ok()) return std::move(s).error();
  }
  json sort = json::object();
  Status s = object("sort", sort);
  if (!s.ok()) return std::move(s).error();
  for (auto it = sort.begin(); it != sort.end(); ++it) {
    // Unlike a null "sort", a null inside it is refused.
    if (!it.value().is_number_integer()) return BadQuery(Sprintf(kWrongType, "sort"));
    const json& v = it.value();
    // Values beyond the signed range are as meaningless as any other but 1/-1.
    const bool huge = v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX;
    q.sort.emplace_back(it.key(), huge ? 0 : v.get<int64_t>());
  }
  json project = json::object();
  s = object("project", project);
  if (!s.ok()) return std::move(s).error();
  // The names are taken before `project` is moved from on the next step.
  for (auto it = project.begin(); it != project.end(); ++it) q.project.push_back(it.key());
  q.project_values = std::move(project);
  return q;
}

json ToJSON(const QueryOption& q) {
  json j = json::object();
  // Tests presence, not value, so a limit of 0 is written.
  if (q.limit) j["limit"] = *q.limit;
  if (q.skip) j["skip"] = *q.skip;
  if (!q.sort.empty()) {
    for (const auto& [k, v] : q.sort) j["sort"][k] = v;
  }
  if (q.filter.is_object() && !q.filter.empty()) j["filter"] = q.filter;
  if (q.with_count) j["withCount"] = true;
  if (!q.project.empty()) {
    for (const auto& k : q.project) {
      // A column added to `project` without a client value is written as 1.
      auto v = q.project_values.find(k);
      j["project"][k] = v != q.project_values.end() ? *v : json(1);
    }
  }
  if (q.group_by.is_object() && !q.group_by.empty()) j["groupBy"] = q.group_by;
  if (q.group_fields.is_object() && !q.group_fields.empty()) j["groupFields"] = q.group_fields;
  if (q.without_body) j["withoutBody"] = true;
  if (q.with_tags) j["withTags"] = true;
  if (q.distinct.is_object() && !q.distinct.empty()) j["distinct"] = q.distinct;
  return j;
}

}  // namespace service::database
