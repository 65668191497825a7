#pragma once

// QueryOption, the generic list-query description written by clients in a
// document-database style ({"filter": ..., "sort": ..., "limit": ...}): its
// reading from JSON, its JSON form, and the limits put on client input. A
// query that cannot be read, or that later cannot be safely written as SQL,
// is refused with BadQuery (400, code 100020001).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/errors/result.h"

namespace service::database {

struct QueryOption {
  std::optional<int64_t> limit;  // negative: no limit
  std::optional<int64_t> skip;   // honoured only with a usable limit
  // Column to 1 (ascending) or -1 (descending); other values are ignored.
  std::vector<std::pair<std::string, int64_t>> sort;
  nlohmann::json filter = nlohmann::json::object();
  bool with_count = false;
  // The columns to return.
  std::vector<std::string> project;
  // The client's value of each projection key, for the rules that read them
  // (an instance listing's "state": 1 asks for run states); never SQL.
  nlohmann::json project_values = nlohmann::json::object();
  nlohmann::json group_by = nlohmann::json::object();
  nlohmann::json group_fields = nlohmann::json::object();
  bool without_body = false;
  bool with_tags = false;                              // accepted, ignored
  nlohmann::json distinct = nlohmann::json::object();  // accepted, ignored
};

// Limits on client input; beyond them the query is refused with a 400.
inline constexpr int kMaxFilterDepth = 32;
inline constexpr size_t kMaxBoundValues = 10000;

// The refusal of a client's query: 400, kBadQueryCode, with the reason.
inline constexpr int kBadQueryCode = 100020001;
ResponseError BadQuery(const std::string& why);

// Reads a QueryOption from JSON text. Malformed JSON, a key of the wrong type
// or nesting deeper than kMaxFilterDepth: BadQuery.
Result<QueryOption> ParseQueryOption(std::string_view text);
// The same from a parsed document; its depth is measured without recursion.
Result<QueryOption> QueryOptionFromJSON(const nlohmann::json& j);
// The JSON form (keys omitted when empty).
nlohmann::json ToJSON(const QueryOption& q);

}  // namespace service::database
