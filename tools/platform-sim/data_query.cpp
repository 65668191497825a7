/*
 * Answers a JSON query over an array of documents by loading them into a temporary in-memory
 * SQLite table and running the filter, sort and paging there. The table's columns are worked out
 * from both the documents and the query, and each document is then converted to match that layout.
 * Rows come back carrying just a document's position, which is used to pick the original from the
 * input, so answers keep their JSON types instead of the column text. A plain lookup by one string
 * id skips the database and scans the array.
 */
#include "tools/platform-sim/data_query.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "service/context/context.h"
#include "service/database/client.h"
#include "service/database/init_db.h"
#include "service/database/query_option.h"
#include "service/json/json.h"

namespace platformsim {

namespace {

namespace db = service::database;

// Position of each document in the collection; not a fixture field.
constexpr char kRowColumn[] = "_sim_row";
constexpr char kTableName[] = "sim_documents";

// Columns a filter names (the part of a dotted path before the first dot).
void FilterColumns(const nlohmann::json& filter, int depth, std::set<std::string>* out) {
  // The depth limit also bounds the recursion; names nested deeper add no column.
  if (!filter.is_object() || depth > db::kMaxFilterDepth) return;
  for (const auto& [key, value] : filter.items()) {
    if (key == "$and" || key == "$or") {
      if (!value.is_array()) continue;
      for (const auto& sub : value) FilterColumns(sub, depth + 1, out);
    } else if (!key.empty() && key[0] != '$') {
      // "a.b.c" gives "a"; without a dot, find returns npos and the whole key is kept.
      out->insert(key.substr(0, key.find('.')));
    }
  }
}

// Objects and lists are JSON text columns; fields holding only booleans are
// boolean columns; everything else is text (numbers in their JSON form).
// Fields the query names that no document has are empty text columns, so
// that they match nothing, as in a document store.
db::TableDef Layout(const nlohmann::json& items, const db::QueryOption& q) {
  std::map<std::string, db::ColumnType> types;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    for (const auto& [key, value] : item.items()) {
      // A field starts as boolean and can only move on: to text at the first other non-null
      // scalar, to JSON text at the first object or list, which is final. Values true, 3, [1]
      // across three documents end as JSON text; a field that is null everywhere stays boolean.
      auto [it, fresh] = types.emplace(key, db::ColumnType::kBool);
      (void)fresh;
      if (value.is_structured()) {
        it->second = db::ColumnType::kJSONText;
      } else if (!value.is_boolean() && !value.is_null() && it->second == db::ColumnType::kBool) {
        it->second = db::ColumnType::kText;
      }
    }
  }
  std::set<std::string> named;
  FilterColumns(q.filter, 0, &named);
  for (const auto& [key, dir] : q.sort) named.insert(key);
  // emplace leaves a type already found in the documents unchanged.
  for (const auto& key : named) types.emplace(key, db::ColumnType::kText);
  db::TableDef def;
  def.name = kTableName;
  def.columns.push_back({.name = kRowColumn, .type = db::ColumnType::kText, .primary_key = true});
  for (const auto& [name, type] : types) {
    if (name == kRowColumn) continue;
    def.columns.push_back({.name = name, .type = type});
  }
  return def;
}

db::Row ToRow(const db::TableDef& def, const nlohmann::json& item, size_t index) {
  db::Row row = nlohmann::json::object();
  row[kRowColumn] = std::to_string(index);
  for (const auto& col : def.columns) {
    if (col.name == kRowColumn) continue;
    auto it = item.find(col.name);
    if (it == item.end() || it->is_null()) continue;
    if (col.type == db::ColumnType::kBool) {
      // Layout keeps a column boolean only if its non-null values are all booleans, so get<bool>
      // cannot throw here.
      row[col.name] = it->get<bool>();
    } else if (col.type == db::ColumnType::kJSONText || !it->is_string()) {
      // In a text column 5 becomes "5"; in a JSON text column even a string is dumped, quotes
      // included.
      row[col.name] = it->dump();
    } else {
      row[col.name] = *it;
    }
  }
  return row;
}

// Keeps "id" even when it is not among `keys`, and leaves out keys the document lacks.
nlohmann::json Project(const nlohmann::json& item, const std::vector<std::string>& keys) {
  if (keys.empty() || !item.is_object()) return item;
  nlohmann::json out = nlohmann::json::object();
  if (item.contains("id")) out["id"] = item["id"];
  for (const auto& k : keys) {
    if (auto it = item.find(k); it != item.end()) out[k] = *it;
  }
  return out;
}

}  // namespace

service::Result<QueryAnswer> QueryDocuments(const nlohmann::json& items,
                                            const std::string& query_text) {
  nlohmann::json query = nlohmann::json::object();
  if (!query_text.empty()) {
    std::string why;
    if (!service::ParseJSON(query_text, &query, &why)) {
      return service::InternalError("query is not JSON: " + why);
    }
  }
  auto option = db::QueryOptionFromJSON(query);
  if (!option.ok()) return std::move(option).error();

  // A lookup by one id (what a command asks for every record it reads) is
  // answered without building a database: same documents, same order.
  const auto& filter = option->filter;
  // The scan reads ids as string references, which throws on other types, so one numeric or null
  // id sends the query to the database.
  const bool plain_ids = std::all_of(items.begin(), items.end(), [](const nlohmann::json& item) {
    return !item.is_object() || !item.contains("id") || item["id"].is_string();
  });
  if (plain_ids && filter.is_object() && filter.size() == 1 && filter.contains("id") &&
      filter["id"].is_string() && option->sort.empty() && !option->skip &&
      (!option->limit || *option->limit != 0)) {
    const std::string& id = filter["id"].get_ref<const std::string&>();
    QueryAnswer answer;
    for (const auto& item : items) {
      if (!item.is_object()) continue;
      auto it = item.find("id");
      if (it == item.end() || it->get_ref<const std::string&>() != id) continue;
      ++answer.count;
      // The count goes on past the limit: three matches with limit 2 give count 3 and two items. A
      // negative limit means no cap.
      if (!option->limit || *option->limit < 0 || answer.count <= *option->limit) {
        answer.items.push_back(Project(item, option->project));
      }
    }
    return answer;
  }

  // One connection: every statement must see the same in-memory database.
  service::config::DBConfig cfg;
  cfg.DBType = "sqlite3";
  cfg.Sqlite3.Path = ":memory:";
  cfg.MaxOpenConns = 1;
  cfg.MaxIdleConns = 1;
  cfg.LogLevel = 1;
  auto opened = db::InitDB(cfg);
  if (!opened.ok()) return std::move(opened).error();
  // Declared before `client`, so it is destroyed after it, on early error returns too.
  struct Closer {
    std::function<void()> close;
    ~Closer() { close(); }
  } closer{opened->second};

  db::Client client(opened->first);
  const auto ctx = service::Context::Background();
  const db::TableDef def = Layout(items, *option);
  if (auto st = client.CreateTable(ctx, "", def); !st.ok()) return std::move(st).error();
  // Skipped non-objects still use up an index, so the stored number remains the position in
  // `items`: [{}, 5, {}] gives rows 0 and 2.
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_object()) continue;
    auto saved = client.Save(ctx, "", def, ToRow(def, items[i], i));
    if (!saved.ok()) return std::move(saved).error();
  }

  const std::vector<std::string> projection = option->project;
  db::QueryOption select = *option;
  // The caller's projection is applied later, to the original documents.
  select.project = {kRowColumn};
  select.project_values = nlohmann::json::object();
  std::vector<db::Row> rows;
  auto found = client.FindFilter(ctx, "", def, select, &rows);
  if (!found.ok()) return std::move(found).error();
  auto count = client.Count(ctx, "", def, select);
  if (!count.ok()) return std::move(count).error();

  QueryAnswer answer;
  answer.count = *count;
  for (const auto& row : rows) {
    const auto index = std::stoul(row.at(kRowColumn).get<std::string>());
    answer.items.push_back(Project(items.at(index), projection));
  }
  return answer;
}

}  // namespace platformsim
