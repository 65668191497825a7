// libFuzzer target for the query builder: any input is read as a QueryOption
// and turned into SQL for every dialect. A crash, a sanitizer report or a
// statement whose placeholders do not match its bound values is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/database/dialect.h"
#include "service/database/list_query.h"
#include "service/database/query_option.h"
#include "service/database/relative_time.h"

namespace {

using service::database::BoundValue;
using service::database::Column;
using service::database::ColumnType;
using service::database::Dialect;
using service::database::SqlText;
using service::database::TableDef;

const TableDef& Table() {
  static const TableDef table = [] {
    TableDef t{"driver_event", {}};
    const std::pair<const char*, ColumnType> columns[] = {
        {"id", ColumnType::kText},         {"event", ColumnType::kText},
        {"table", ColumnType::kText},      {"tableData", ColumnType::kText},
        {"device", ColumnType::kJSONText}, {"disable", ColumnType::kBool},
        {"time", ColumnType::kTime},       {"createTime", ColumnType::kTime},
    };
    for (const auto& [name, type] : columns) {
      Column c;
      c.name = name;
      c.type = type;
      t.columns.push_back(c);
    }
    return t;
  }();
  return table;
}

// Placeholders must be ":p0", ":p1", ... in order, one per bound value, and
// nothing else in the text may look like one.
void CheckPlaceholders(const SqlText& s) {
  size_t next = 0;
  for (size_t i = 0; i + 2 < s.sql.size(); ++i) {
    if (s.sql[i] != ':' || s.sql[i + 1] != 'p' || s.sql[i + 2] < '0' || s.sql[i + 2] > '9') {
      continue;
    }
    size_t j = i + 2;
    size_t n = 0;
    while (j < s.sql.size() && s.sql[j] >= '0' && s.sql[j] <= '9') n = n * 10 + (s.sql[j++] - '0');
    if (n != next) std::abort();
    ++next;
  }
  if (next != s.args.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const service::database::TimePoint now(std::chrono::seconds(1715698800));

  (void)service::database::ParseTimeText(text);
  (void)service::database::ChineseRange(text, now);
  (void)service::database::NowRange(text, now);

  auto q = service::database::ParseQueryOption(text);
  if (!q.ok()) {
    if (q.error().StatusCode != 400) std::abort();
    return 0;
  }
  for (Dialect d : {Dialect::kSqlite, Dialect::kPostgres, Dialect::kMySQL}) {
    auto l = service::database::BuildListQuery(d, service::database::TableAddress(d, "p", "t"),
                                               Table(), *q, now);
    if (!l.ok()) {
      if (l.error().StatusCode != 400) std::abort();
      continue;
    }
    CheckPlaceholders(l->select);
    CheckPlaceholders(l->count);
  }
  return 0;
}
