#pragma once

// Table definitions: what the database client needs to create a project's
// tables (columns, keys, indexes, comments) and to bind record values.

#include <string>
#include <vector>

namespace service::database {

enum class ColumnType {
  kText,      // variable-length text; `size` > 0 declares a maximum length
  kBool,      // boolean
  kJSONText,  // text holding a JSON document
  kTime,      // timestamp in the server's local time zone
};

struct Column {
  std::string name;  // exactly as stored (mixed case included)
  ColumnType type = ColumnType::kText;
  int size = 0;  // maximum characters of a kText column; 0: unlimited
  bool primary_key = false;
  bool not_null = false;
  // Name of the unique index on this column alone ("" when none).
  std::string unique_index;
  // Name of the (non-unique) index on this column ("" when none).
  std::string index;
  // Set to the insertion time by the database layer when the record has none.
  bool default_now = false;
  std::string comment;
};

struct TableDef {
  std::string name;
  std::vector<Column> columns;

  const Column* Find(const std::string& column) const {
    for (const auto& c : columns) {
      if (c.name == column) return &c;
    }
    return nullptr;
  }
};

}  // namespace service::database
