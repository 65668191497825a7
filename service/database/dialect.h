#pragma once

// Everything the client writes differently for SQLite, PostgreSQL and
// MySQL/MariaDB, in one place: identifier quoting and table addresses, string
// literals of our own constants, date and time formats, JSON path access,
// column, table, index and comment DDL, the catalogue queries that list a
// table's columns and indexes, how a failure of each server is classified
// for recovery, and how the servers spell booleans in text. The rest of the
// client asks these functions and never tests the dialect itself.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/database/database.h"
#include "service/database/schema.h"
#include "service/database/sql_text.h"

namespace service::database {

// --- Names --------------------------------------------------------------

// An identifier of the dialect: backticks (MySQL) or double quotes, with the
// quote character doubled. MySQL drops double quotes the client wrapped the
// name in; PostgreSQL and SQLite take such a name as already quoted.
std::string QuoteIdent(Dialect dialect, std::string_view name);
// project.table on MySQL and PostgreSQL, the bare table on SQLite.
std::string TableAddress(Dialect dialect, std::string_view project, std::string_view table);
// MySQL keeps index names per table and uses the definition's names as they
// are; PostgreSQL (per schema) and SQLite (per database) need unique names,
// so there an index is named "<table>_<name>".
std::string IndexName(Dialect dialect, std::string_view table, std::string_view name);
// An SQL string literal of our own constants (comments), never client text.
std::string Literal(Dialect dialect, std::string_view text);

// --- Expressions ----------------------------------------------------------

// The column's value as "YYYY-MM-DD HH:MM:SS" text, for an SQL expression.
std::string TimeTextExpr(Dialect dialect, std::string_view expr);
// A bound "YYYY-MM-DD HH:MM:SS" text as a value of the time columns' own
// type, so that comparing the bare column with it can use the column's index.
std::string TimeBound(Dialect dialect, std::string_view placeholder);
// A format of DatePartFormat or DateToStringFormat applied to a quoted column.
std::string FormatExpr(Dialect dialect, std::string_view column, std::string_view format);
// The format of a date-part operator ("$hour", "$week", ...); nullptr when unknown.
const char* DatePartFormat(Dialect dialect, std::string_view op);
// The format of a "$dateToString" format ("%Y-%m", ...); nullptr when unknown.
const char* DateToStringFormat(Dialect dialect, std::string_view format);
// The JSON value at keys... inside the quoted column, as text (PostgreSQL,
// MySQL) or typed (SQLite). Keys reach the statement only through
// `bind_text`, which binds a text and returns its placeholder.
std::string JsonPathExpr(Dialect dialect, const std::string& column,
                         const std::vector<std::string>& keys,
                         const std::function<std::string(std::string)>& bind_text);
// Whether JsonPathExpr yields typed values (compared with typed operands)
// rather than text.
bool JsonPathIsTyped(Dialect dialect);
// Selects a stored record's column in the row form (times as text, booleans
// as numbers).
std::string ColumnSelect(Dialect dialect, const Column& column);

// --- DDL -----------------------------------------------------------------

// The column in CREATE TABLE or ADD COLUMN. Columns added to an existing
// table (`added`) stay nullable: old rows have no value.
std::string ColumnDDL(Dialect dialect, const Column& column, bool added);
// Creates the project's database or schema; "" on SQLite, which has none.
std::string CreateProjectDDL(Dialect dialect, std::string_view project);
// Creates the table at `address` with its columns and key, and on MySQL its
// indexes and comments too.
std::string CreateTableDDL(Dialect dialect, std::string_view address, const TableDef& table);
// Adds one index on `column` of the table at `address`. On MySQL only when
// the index is missing (the statement fails otherwise); elsewhere it may run
// again.
std::string IndexDDL(Dialect dialect, std::string_view address, const TableDef& table,
                     const Column& column, const std::string& name, bool unique);
// Whether CreateTableDDL already holds the indexes.
bool IndexesInTableDDL(Dialect dialect);
// Sets the column's comment where that is a statement of its own
// (PostgreSQL); "" where ColumnDDL holds it or the column has none.
std::string CommentDDL(Dialect dialect, std::string_view address, const Column& column);
// Lists the table's column names, one a row.
SqlText ColumnNamesQuery(Dialect dialect, std::string_view project, std::string_view table);
// Lists the table's index names, one a row; nothing where IndexDDL may run
// again anyway.
std::optional<SqlText> IndexNamesQuery(Dialect dialect, std::string_view project,
                                       std::string_view table);

// --- Failures ------------------------------------------------------------

// How a database failure is classified for recovery.
enum class Failure { kOther, kDatabaseMissing, kTableMissing, kColumnMissing, kCachedPlan };
struct Outcome {
  Failure failure = Failure::kOther;
  std::string text;  // the database's message, one line
  std::string sql;   // the statement that failed, when there was one
};
// Classifies an exception thrown by the dialect's SOCI backend.
Outcome Classify(Dialect dialect, const std::exception& e);

// --- Values ----------------------------------------------------------------

// Whether a boolean read back as text means true ("1", "t", "true", ...).
bool TrueText(std::string_view text);

}  // namespace service::database
