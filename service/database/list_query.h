#pragma once

// The statements of a list query: a QueryOption on one table turned into the
// SELECT of the page and the SELECT of the count, with dynamic times
// rewritten, the filter as the WHERE condition, grouping with aggregates and
// date parts, projection, sort and paging. Names that are not columns of the
// table are dropped from projection and sort unless the query groups.

#include <string_view>

#include "service/database/database.h"
#include "service/database/query_option.h"
#include "service/database/schema.h"
#include "service/database/sql_text.h"
#include "service/database/time_text.h"
#include "service/errors/result.h"

namespace service::database {

// What a list query reads: the statement of the page and of the count.
struct ListQuery {
  SqlText select;
  SqlText count;
  bool grouped = false;  // rows are keyed by aliases, not record columns
};

// Builds the list query of `q` on `table` at `address` (see TableAddress):
// dynamic times rewritten at `now`, filter, grouping, projection, sort and
// paging.
Result<ListQuery> BuildListQuery(Dialect dialect, std::string_view address, const TableDef& table,
                                 const QueryOption& q, TimePoint now);

}  // namespace service::database
