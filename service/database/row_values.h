#pragma once

// How record values cross the statement layer in both directions: a field of
// a row (row.h) to the value bound for its column, and a value of a result
// row back to its JSON form, typed by the column when the table is known.

#include <cstddef>
#include <optional>

#include <nlohmann/json.hpp>

#include "service/database/row.h"
#include "service/database/schema.h"
#include "service/database/sql_text.h"

namespace soci {
class row;
}

namespace service::database {

// The value of `column` in `row` to bind; nothing when absent or null.
// Booleans bind as 0/1, times as 19-character local text (time texts of any
// accepted layout are normalised), JSON values of text columns as JSON text.
std::optional<BoundValue> BindableValue(const Column& column, const Row& row);
// A value read back in the row form of its column: booleans as JSON bools,
// text columns as strings.
nlohmann::json RowFormValue(const Column& column, nlohmann::json value);
// Value `i` of a result row in its natural JSON form (null, string, number;
// dates as 19-character text).
nlohmann::json ResultValue(const soci::row& row, std::size_t i);

}  // namespace service::database
