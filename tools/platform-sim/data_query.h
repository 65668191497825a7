#pragma once

// Answers the simulator's data queries with the service's own query
// language: the fixture collection is loaded into a private in-memory SQLite
// database and the query option (filter, sort, paging) runs there, so the
// simulator filters and sorts by the same rules as the service's stores.
// Projection is applied to the original documents afterwards.

#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "service/errors/result.h"

namespace platformsim {

struct QueryAnswer {
  nlohmann::json items = nlohmann::json::array();
  int64_t count = 0;  // matching documents before paging
};

// The documents of `items` (an array of objects) that match `query_text`, a
// query option in JSON ({"filter", "sort", "limit", "skip", "project"});
// empty text selects all. A malformed query gives the query language's error.
service::Result<QueryAnswer> QueryDocuments(const nlohmann::json& items,
                                            const std::string& query_text);

}  // namespace platformsim
