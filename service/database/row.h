#pragma once

// How the database client exchanges records with the stores.
//
// A row is a `nlohmann::json` object keyed by column name (the TableDef's
// names, mixed case included). Per column type:
//   kText, kJSONText  JSON string, or null for SQL NULL
//   kBool             JSON bool, or null
//   kTime             JSON string "YYYY-MM-DD HH:MM:SS" in the server's local
//                     time zone, or null
// When writing, a key that is absent from the object means "field not set":
// Save and ReplaceByID store NULL (or the insertion time for a default_now
// column), UpdateByID leaves the column alone. UpdateByID also skips empty
// strings of kText/kJSONText columns. Keys that are not columns of the table
// are ignored.
//
// Rows read back carry every selected column; with grouping or aggregates the
// keys are the aliases and values keep the type the database returned
// (number, string or null).

#include <nlohmann/json.hpp>

namespace service::database {

using Row = nlohmann::json;

// Layout of kTime values in rows (strftime form).
inline constexpr const char* kRowTimeFormat = "%Y-%m-%d %H:%M:%S";

}  // namespace service::database
