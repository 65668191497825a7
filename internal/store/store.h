#pragma once

// What every record store shares: one table definition bound to the database
// client, records exchanged with it through the entity's row conversions.
// The stores of the tables (one file each) build on this; their rules (which
// checks, which codes) stay in the business objects.
//
// Thread-safe as the database client is.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/entity/records.h"
#include "service/context/context.h"
#include "service/database/client.h"
#include "service/database/query_option.h"
#include "service/database/row.h"
#include "service/database/schema.h"
#include "service/errors/result.h"

namespace internal::store {

// Row-level operations on one table; every operation names its project.
class TableStore {
 public:
  TableStore(std::shared_ptr<service::database::Client> client,
             const service::database::TableDef& table);

  service::database::Client& client() const { return *client_; }
  const service::database::TableDef& table() const { return *table_; }

  // Rows written.
  service::Result<int64_t> InsertRow(const service::Context& ctx, std::string_view project,
                                     const service::database::Row& row) const;
  // Nothing when no row has that key.
  service::Result<std::optional<service::database::Row>> FindRow(const service::Context& ctx,
                                                                 std::string_view project,
                                                                 std::string_view id) const;
  // Fills `rows` with the page; returns the count (0 unless the option asks
  // for it).
  service::Result<int64_t> FindRows(const service::Context& ctx, std::string_view project,
                                    const service::database::QueryOption& q,
                                    std::vector<service::database::Row>* rows) const;
  // Rows matching the filter of `q`.
  service::Result<int64_t> Count(const service::Context& ctx, std::string_view project,
                                 const service::database::QueryOption& q) const;
  // Writes the set fields of `row`; rows affected.
  service::Result<int64_t> UpdateRow(const service::Context& ctx, std::string_view project,
                                     std::string_view id, const service::database::Row& row) const;
  // Writes every column of `row`, inserting it when missing; rows affected.
  service::Result<int64_t> ReplaceRow(const service::Context& ctx, std::string_view project,
                                      std::string_view id, const service::database::Row& row) const;
  // Deleting a missing row is not an error.
  service::Status DeleteByID(const service::Context& ctx, std::string_view project,
                             std::string_view id) const;

 private:
  std::shared_ptr<service::database::Client> client_;
  const service::database::TableDef* table_;
};

// The table of `Record` (its static Table()) in terms of records. A row that
// does not read back as a record fails as the entity conversion says.
template <class Record>
class Store : public TableStore {
 public:
  explicit Store(std::shared_ptr<service::database::Client> client)
      : TableStore(std::move(client), Record::Table()) {}

  service::Result<int64_t> Insert(const service::Context& ctx, std::string_view project,
                                  const Record& record) const {
    return InsertRow(ctx, project, entity::ToRow(record));
  }

  // Nothing when no record has that id.
  service::Result<std::optional<Record>> FindByID(const service::Context& ctx,
                                                  std::string_view project,
                                                  std::string_view id) const {
    auto row = FindRow(ctx, project, id);
    if (!row.ok()) return std::move(row).error();
    if (!row->has_value()) return std::optional<Record>();
    Record record;
    if (auto st = entity::FromRow(**row, record); !st.ok()) return std::move(st).error();
    return std::optional<Record>(std::move(record));
  }

  // The page of records the option selects, and the count it asks for (0
  // otherwise). Grouped or aggregated listings are not records: use FindRows.
  service::Result<std::pair<int64_t, std::vector<Record>>> Find(
      const service::Context& ctx, std::string_view project,
      const service::database::QueryOption& q) const {
    std::vector<service::database::Row> rows;
    auto count = FindRows(ctx, project, q, &rows);
    if (!count.ok()) return std::move(count).error();
    auto records = entity::FromRows<Record>(rows);
    if (!records.ok()) return std::move(records).error();
    return std::make_pair(*count, std::move(records).value());
  }

  // Writes the fields `record` carries (present optionals, non-empty texts).
  service::Result<int64_t> UpdateByID(const service::Context& ctx, std::string_view project,
                                      std::string_view id, const Record& record) const {
    return UpdateRow(ctx, project, id, entity::ToRow(record));
  }

  // Writes every field of `record`; absent ones become NULL.
  service::Result<int64_t> ReplaceByID(const service::Context& ctx, std::string_view project,
                                       std::string_view id, const Record& record) const {
    return ReplaceRow(ctx, project, id, entity::ToRow(record));
  }
};

}  // namespace internal::store
