/*
 * Binds one table definition to the database client and hands each row operation to that client
 * with the table filled in, so callers name only the project and what to read or write. Results
 * and errors pass through unchanged except in FindRow, which turns the client's empty row into an
 * empty optional. The client and table are set at construction and the const methods change
 * neither, so no call here depends on an earlier one.
 */
#include "internal/store/store.h"

namespace internal::store {

using service::database::QueryOption;
using service::database::Row;

// Keeps the table's address, not a copy, so the definition must outlive the store; a temporary
// would leave `table_` dangling.
TableStore::TableStore(std::shared_ptr<service::database::Client> client,
                       const service::database::TableDef& table)
    : client_(std::move(client)), table_(&table) {}

service::Result<int64_t> TableStore::InsertRow(const service::Context& ctx,
                                               std::string_view project, const Row& row) const {
  return client_->Save(ctx, project, *table_, row);
}

service::Result<std::optional<Row>> TableStore::FindRow(const service::Context& ctx,
                                                        std::string_view project,
                                                        std::string_view id) const {
  auto row = client_->FindByID(ctx, project, *table_, id);
  // A table that does not exist yet leaves here as kNotFoundCode, while a missing row becomes the
  // empty optional below. FindOne maps both to an empty record.
  if (!row.ok()) return std::move(row).error();
  // The client answers an empty object for a missing key.
  if (row->empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(row).value());
}

service::Result<int64_t> TableStore::FindRows(const service::Context& ctx, std::string_view project,
                                              const QueryOption& q, std::vector<Row>* rows) const {
  return client_->FindFilter(ctx, project, *table_, q, rows);
}

service::Result<int64_t> TableStore::Count(const service::Context& ctx, std::string_view project,
                                           const QueryOption& q) const {
  return client_->Count(ctx, project, *table_, q);
}

service::Result<int64_t> TableStore::UpdateRow(const service::Context& ctx,
                                               std::string_view project, std::string_view id,
                                               const Row& row) const {
  return client_->UpdateByID(ctx, project, *table_, id, row);
}

service::Result<int64_t> TableStore::ReplaceRow(const service::Context& ctx,
                                                std::string_view project, std::string_view id,
                                                const Row& row) const {
  return client_->ReplaceByID(ctx, project, *table_, id, row);
}

service::Status TableStore::DeleteByID(const service::Context& ctx, std::string_view project,
                                       std::string_view id) const {
  return client_->DeleteByID(ctx, project, *table_, id);
}

}  // namespace internal::store
