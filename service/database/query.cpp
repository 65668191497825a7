/*
 * Turns a client's JSON query into SQL with bound values for three dialects. ParseQueryOption
 * checks depth and types and yields a QueryOption; BuildListQuery copies its filter, replaces time
 * phrases with tagged operands, has Builder write the condition and then assembles the page and
 * count statements around it. Builder names placeholders by the current length of its argument
 * list, so the arguments may be taken only once the whole condition is written. Client names are
 * quoted, filter values are bound, and functions and date formats come from constant tables.
 */
#include "service/database/query.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <set>

#include "service/logger/logger.h"

namespace service::database {
namespace {

using nlohmann::json;

constexpr int kRequestParseCode = 100020001;
constexpr char kParseError[] = "解析请求参数发生错误 - %s";
constexpr char kPeriodNumberError[] = "时间周期转数字失败:%s";
constexpr char kAtoiError[] = "strconv.Atoi: parsing \"%s\": invalid syntax";

constexpr char kBadIdentifier[] = "invalid name %s";
constexpr char kTooDeep[] = "filter nested deeper than %d levels";
constexpr char kTooManyValues[] = "more than %d values in the query";
constexpr char kWrongType[] = "%s: wrong type";

// Marks a json binary value as a rewritten time. JSON text has no binary type, so parsing a
// client's query cannot produce such a value; it has to come from TimeOperand.
constexpr uint64_t kTimeSubtype = 0x54;  // binary subtype of time operands

ResponseError BadQuery(const std::string& why) {
  ResponseError e = New400Response(kRequestParseCode, kParseError, why);
  return e;
}

// Each format yields the same 19-character shape, year first and zero-padded, so comparing the
// texts gives the same order as comparing the times.
const char* DateTimeFormat(Dialect d) {
  switch (d) {
    case Dialect::kPostgres:
      return "YYYY-MM-DD HH24:MI:SS";
    case Dialect::kMySQL:
      return "%Y-%m-%d %H:%i:%s";
    case Dialect::kSqlite:
      break;
  }
  return "%Y-%m-%d %H:%M:%S";
}

// A format of the date-part and "$dateToString" tables, applied to a quoted
// column. Formats are our constants, never client text.
std::string FormatExpr(Dialect d, std::string_view column, std::string_view format) {
  // The column must already be quoted by the caller. SQLite takes the format as the first
  // argument, the other two take it second.
  std::string f(format);
  std::string c(column);
  switch (d) {
    case Dialect::kPostgres:
      return "to_char(" + c + ",'" + f + "')";
    case Dialect::kMySQL:
      return "DATE_FORMAT(" + c + ",'" + f + "')";
    case Dialect::kSqlite:
      break;
  }
  return "strftime('" + f + "'," + c + ")";
}

struct DatePart {
  const char* op;
  const char* pg;
  const char* mysql;
  const char* sqlite;
};

// The same part needs different letters: minutes are %i in MySQL, where %M is the month's name,
// but %M in SQLite. Hours and minutes are zero-padded, so the text order used by the default sort
// is numeric: 09 comes before 10.
constexpr std::array<DatePart, 7> kDateParts = {{
    {"$hour", "HH24", "%H", "%H"},
    {"$minute", "MI", "%i", "%M"},
    {"$month", "MM", "%m", "%m"},
    {"$week", "WW", "%U", "%W"},
    {"$dayOfWeek", "D", "%w", "%w"},
    {"$dayOfMonth", "DD", "%d", "%d"},
    {"$dayOfYear", "MM-DD", "%m-%d", "%m-%d"},
}};

// The client's format is only a key, matched as a whole, and the dialect's own text is what enters
// the SQL. A new format therefore needs a row here. The "T" of the last two keys comes out as a
// space.
constexpr std::array<DatePart, 6> kDateToString = {{
    {"%Y", "YYYY", "%Y", "%Y"},
    {"%Y-%V", "YYYY-WW", "%Y-%U", "%Y-%W"},
    {"%Y-%m", "YYYY-MM", "%Y-%m", "%Y-%m"},
    {"%Y-%m-%d", "YYYY-MM-DD", "%Y-%m-%d", "%Y-%m-%d"},
    {"%Y-%m-%dT%H:%M:00", "YYYY-MM-DD HH24:MI:00", "%Y-%m-%d %H:%i:00", "%Y-%m-%d %H:%M:00"},
    {"%Y-%m-%dT%H:00:00", "YYYY-MM-DD HH24:00:00", "%Y-%m-%d %H:00:00", "%Y-%m-%d %H:00:00"},
}};

// The size is a template parameter so that both tables, of different lengths, can share the
// lookup. nullptr means no row matched, and the caller then drops the group.
template <size_t N>
const char* LookupFormat(const std::array<DatePart, N>& table, std::string_view key, Dialect d) {
  for (const auto& p : table) {
    if (key == p.op) {
      return d == Dialect::kPostgres ? p.pg : d == Dialect::kMySQL ? p.mysql : p.sqlite;
    }
  }
  return nullptr;
}

constexpr std::array<std::pair<const char*, const char*>, 7> kAggregates = {{
    {"$avg", "avg"},
    {"$sum", "sum"},
    {"$max", "max"},
    {"$min", "min"},
    {"$first", "first"},
    {"$last", "last"},
    {"$count", "count"},
}};

// Used both for the function to call and, on nested operands, merely to test that an inner key is
// an aggregate operator.
const char* AggregateFunction(std::string_view op) {
  for (const auto& [k, f] : kAggregates) {
    if (op == k) return f;
  }
  return nullptr;
}

std::string StripDollar(const std::string& s) {
  return !s.empty() && s[0] == '$' ? s.substr(1) : s;
}

// A JSON number as SQL text (our own formatting of a parsed number).
std::string NumberText(const json& v) {
  if (v.is_number_integer()) return DumpJSON(v);
  double d = v.get<double>();
  if (!std::isfinite(d)) return "0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

// The text form of a value for JSON path comparisons that yield text.
std::string PlainText(const json& v) {
  // Returned without the JSON quotes, since the path functions yield unquoted text: abc has to
  // equal abc, not "abc".
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return DumpJSON(v);
  return DumpJSON(v);
}

// A scalar counts 0 and an empty object 1, so {"a": {"b": 1}} is 2. It recurses once per level,
// which is why ParseQueryOption limits the nesting while it is still parsing.
int Depth(const json& v) {
  if (!v.is_structured()) return 0;
  int d = 0;
  for (const auto& e : v) d = std::max(d, Depth(e));
  return d + 1;
}

// ---------------------------------------------------------------------------
// Filter builder

class Builder {
 public:
  // One builder serves one condition: its argument list grows with the text it returns, and the
  // two belong together.
  explicit Builder(Dialect d) : d_(d) {}

  // A colon starts a placeholder such as :p0, so a name holding one could be read as a parameter.
  // Double quotes and backticks pass, because QuoteIdent doubles the one that its dialect quotes
  // with.
  Status Check(std::string_view name) const {
    for (char c : name) {
      if (c == ':' || c == '\'' || c == '\0') return BadQuery(Sprintf(kBadIdentifier, name));
    }
    return Ok();
  }

  Result<std::string> Ident(std::string_view name) const {
    Status ok = Check(name);
    if (!ok.ok()) return std::move(ok).error();
    return QuoteIdent(d_, name);
  }

  std::string Bind(BoundValue v) {
    // The number is taken before the push, so :p0 names args_[0], :p1 names args_[1] and so on.
    // Swapping the two lines would shift each name by one.
    std::string ph = ":p" + std::to_string(args_.size());
    args_.push_back(std::move(v));
    return ph;
  }
  std::string BindText(std::string s) {
    BoundValue v;
    v.kind = BoundValue::Kind::kText;
    v.text = std::move(s);
    return Bind(std::move(v));
  }
  // A value compared with a column: typed where the dialect compares types.
  std::string BindValue(const json& v) {
    BoundValue b;
    // Time operands are tested first; as binary values they would otherwise fall through to the
    // last branch and be bound as a JSON dump.
    if (auto t = AsTimeOperand(v)) {
      b.kind = BoundValue::Kind::kText;
      b.text = *t;
    } else if (v.is_null()) {
      b.kind = BoundValue::Kind::kNull;
    } else if (v.is_boolean()) {
      b.kind = BoundValue::Kind::kInt;
      b.integer = v.get<bool>() ? 1 : 0;
    } else if (v.is_number_integer()) {
      // Above INT64_MAX the value does not fit the signed integer field and would turn negative.
      // 9223372036854775808 is bound as text instead, which keeps its digits.
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        b.kind = BoundValue::Kind::kText;
        b.text = DumpJSON(v);
      } else {
        b.kind = BoundValue::Kind::kInt;
        b.integer = v.get<long long>();
      }
    } else if (v.is_number_float()) {
      b.kind = BoundValue::Kind::kDouble;
      b.real = v.get<double>();
    } else if (v.is_string()) {
      b.kind = BoundValue::Kind::kText;
      b.text = v.get<std::string>();
    } else {
      // Arrays and objects that get this far are bound as their JSON text.
      b.kind = BoundValue::Kind::kText;
      b.text = DumpJSON(v);
    }
    return Bind(std::move(b));
  }

  // Group calls this after each entry, so the total is checked while the filter is still being
  // walked. Exactly kMaxBoundValues is allowed; one more fails.
  Status Budget() const {
    if (args_.size() > kMaxBoundValues) {
      return BadQuery(Sprintf(kTooManyValues, static_cast<int>(kMaxBoundValues)));
    }
    return Ok();
  }

  // Leaves the list empty, so numbering would start at :p0 again. Call it once, after the text is
  // complete.
  std::vector<BoundValue> TakeArgs() { return std::move(args_); }

  // The conditions of a filter object joined with AND; "" when none.
  Result<std::string> Group(const json& obj, int depth) {
    // Levels of "$and" and "$or" cost two each: Group at 0 calls Entry at 1, Combine passes the
    // work to Group at 2, and that calls Entry at 3.
    if (depth > kMaxFilterDepth) return BadQuery(Sprintf(kTooDeep, kMaxFilterDepth));
    std::vector<std::string> parts;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      Result<std::string> c = Entry(it.key(), it.value(), depth + 1);
      if (!c.ok()) return std::move(c).error();
      // Conditions that came out empty are left out, because Join would otherwise leave an AND
      // with nothing on one side.
      if (!c->empty()) parts.push_back(std::move(c).value());
      Status b = Budget();
      if (!b.ok()) return std::move(b).error();
    }
    return Join(parts, " AND ");
  }

 private:
  // The separator is written once `out` has text, so callers pass only non-empty parts.
  static std::string Join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (const auto& p : parts) {
      if (!out.empty()) out += sep;
      out += p;
    }
    return out;
  }

  Result<std::string> Entry(const std::string& field, const json& value, int depth) {
    if (depth > kMaxFilterDepth) return BadQuery(Sprintf(kTooDeep, kMaxFilterDepth));
    if (field == "$or" || field == "$and") return Combine(field == "$or", value, depth);
    // "data.a.b" splits at the first dot into column data and path a.b. A name that begins with a
    // dot has no column part and is treated as a plain name.
    size_t dot = field.find('.');
    if (dot != std::string::npos && dot > 0 && !IsOperatorObject(value)) {
      return PathEquality(field.substr(0, dot), field.substr(dot + 1), value);
    }
    // A lone "$eq" is unwrapped, so {"data.a": {"$eq": 1}} gives the same condition as {"data.a":
    // 1}.
    if (dot != std::string::npos && dot > 0 && value.is_object() && value.size() == 1 &&
        value.contains("$eq")) {
      return PathEquality(field.substr(0, dot), field.substr(dot + 1), value["$eq"]);
    }
    Result<std::string> col = Ident(field);
    if (!col.ok()) return std::move(col).error();
    if (value.is_object() && !AsTimeOperand(value)) return Operators(*col, value, depth);
    return Equality(*col, value);
  }

  static bool IsOperatorObject(const json& v) { return v.is_object(); }

  Result<std::string> Combine(bool is_or, const json& value, int depth) {
    std::vector<std::string> groups;
    if (value.is_array()) {
      for (const auto& g : value) {
        if (!g.is_object()) continue;
        Result<std::string> c = Group(g, depth + 1);
        if (!c.ok()) return std::move(c).error();
        // Each group keeps its own parentheses: [{"a": 1, "b": 2}, {"c": 3}] under "$or" becomes
        // ((a = :p0 AND b = :p1) OR (c = :p2)), with the names quoted. The outer pair keeps the OR
        // together when the caller joins it with AND.
        if (!c->empty()) groups.push_back("(" + *c + ")");
      }
    } else if (value.is_object()) {
      Result<std::string> c = Group(value, depth + 1);
      if (!c.ok()) return std::move(c).error();
      if (!c->empty()) groups.push_back(*c);
    }
    // An empty list, or one whose groups add nothing, returns "" and so leaves the filter as if
    // the key were absent.
    if (groups.empty()) return std::string();
    std::string out = "(";
    out += Join(groups, is_or ? " OR " : " AND ");
    out += ")";
    return out;
  }

  // The column side of a comparison: its 19-character text for time operands.
  std::string Lhs(const std::string& col, const json& operand) const {
    // Has to agree with BindValue, which binds a time operand as text: both sides must have the
    // same form or the comparison would mix a time with a string.
    return AsTimeOperand(operand) ? TimeTextExpr(d_, col) : col;
  }

  Result<std::string> Equality(const std::string& col, const json& value) {
    if (value.is_array()) return InList(col, value, false);
    // In SQL "= NULL" is never true, so null needs its own form.
    if (value.is_null()) return col + " IS NULL";
    return Lhs(col, value) + " = " + BindValue(value);
  }

  Result<std::string> InList(const std::string& col, const json& list, bool negate) {
    // Checked before the loop, so an oversized list is refused without binding any of its values.
    if (list.size() > kMaxBoundValues) {
      return BadQuery(Sprintf(kTooManyValues, static_cast<int>(kMaxBoundValues)));
    }
    // "IN ()" is not valid in each dialect. No value is in an empty list, so IN becomes the false
    // 1=0 and NOT IN the true 1=1.
    if (list.empty()) return std::string(negate ? "1=1" : "1=0");
    std::string out = col + (negate ? " NOT IN (" : " IN (");
    bool first = true;
    for (const auto& e : list) {
      if (!first) out += ",";
      first = false;
      out += BindValue(e);
    }
    return out + ")";
  }

  static std::string EscapeLike(std::string_view s) {
    std::string out;
    for (char c : s) {
      // The escape character escapes itself too, otherwise a "!" in the text would swallow the
      // character after it: 50%! becomes 50!%!!.
      if (c == '!' || c == '%' || c == '_') out += '!';
      out += c;
    }
    return out;
  }

  // "" when the operand adds no condition.
  std::string Like(const std::string& col, const json& operand, bool negate) {
    std::string pattern;
    if (operand.is_string()) {
      std::string p = operand.get<std::string>();
      if (p.empty()) return "";
      // Only the anchors have a meaning: "^ab" becomes ab%, "ab$" becomes %ab and plain "ab"
      // becomes %ab%. Other pattern signs match themselves, so "a.c" looks for a literal dot.
      if (p[0] == '^') {
        pattern = EscapeLike(std::string_view(p).substr(1));
        pattern += '%';
      } else if (p.back() == '$') {
        pattern = '%';
        pattern += EscapeLike(std::string_view(p).substr(0, p.size() - 1));
      } else {
        pattern = '%';
        pattern += EscapeLike(p);
        pattern += '%';
      }
    } else {
      pattern = '%';
      pattern += EscapeLike(PlainText(operand));
      pattern += '%';
    }
    // The ESCAPE character must stay the one that EscapeLike writes.
    return col + (negate ? " NOT LIKE " : " LIKE ") + BindText(std::move(pattern)) + " ESCAPE '!'";
  }

  // Null, arrays and plain objects are not scalars; "$ne" has branches of its own for the first
  // two, and the order comparisons add no condition for them.
  static bool Scalar(const json& v) {
    return v.is_string() || v.is_number() || v.is_boolean() || AsTimeOperand(v).has_value();
  }

  static bool IsKnownOperator(const std::string& op) {
    static const std::set<std::string> kKnown = {"$eq", "$ne",  "$gt",    "$gte",    "$lt", "$lte",
                                                 "$in", "$nin", "$regex", "$exists", "$not"};
    return kKnown.count(op) > 0;
  }

  // Conditions of one object are joined with AND: {"$gte": 1, "$lt": 5} on n gives n >= :p0 AND n
  // < :p1. An operand of a type the operator cannot use adds nothing rather than failing the
  // query.
  Result<std::string> Operators(const std::string& col, const json& ops, int depth) {
    if (depth > kMaxFilterDepth) return BadQuery(Sprintf(kTooDeep, kMaxFilterDepth));
    std::vector<std::string> parts;
    for (auto it = ops.begin(); it != ops.end(); ++it) {
      const std::string& op = it.key();
      const json& v = it.value();
      std::string c;
      if (op == "$eq" || !IsKnownOperator(op)) {
        // An object operand is an operator object itself (a rewritten time
        // range such as {"$gte": .., "$lt": ..}); unknown operators compare
        // the field with the operand.
        Result<std::string> e =
            v.is_object() && !AsTimeOperand(v) ? Operators(col, v, depth + 1) : Equality(col, v);
        if (!e.ok()) return std::move(e).error();
        c = *e;
      } else if (op == "$ne") {
        if (v.is_null()) {
          c = col + " IS NOT NULL";
        } else if (v.is_array()) {
          Result<std::string> e = InList(col, v, true);
          if (!e.ok()) return std::move(e).error();
          c = *e;
        } else if (Scalar(v)) {
          // Rows whose column is NULL do not match, as NULL <> x is not true in SQL.
          c = Lhs(col, v) + " <> " + BindValue(v);
        }
      } else if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
        if (Scalar(v)) {
          const char* sym = op == "$gt"    ? " > "
                            : op == "$gte" ? " >= "
                            : op == "$lt"  ? " < "
                                           : " <= ";
          c = Lhs(col, v) + sym + BindValue(v);
        }
      } else if (op == "$in" || op == "$nin") {
        if (v.is_array()) {
          Result<std::string> e = InList(col, v, op == "$nin");
          if (!e.ok()) return std::move(e).error();
          c = *e;
        }
      } else if (op == "$regex") {
        if (!v.is_null() && !v.is_structured()) c = Like(col, v, false);
      } else if (op == "$exists") {
        // Existence means "not NULL" here. The operand must be a real boolean; 1 or "true" adds no
        // condition.
        if (v.is_boolean()) c = col + (v.get<bool>() ? " IS NOT NULL" : " IS NULL");
      } else if (op == "$not") {
        // Inside an object only "$in" and "$regex" are read. Given both, a row has to fail each of
        // them, hence the AND.
        if (v.is_object() && !AsTimeOperand(v)) {
          std::vector<std::string> negs;
          if (v.contains("$in") && v["$in"].is_array()) {
            Result<std::string> e = InList(col, v["$in"], true);
            if (!e.ok()) return std::move(e).error();
            negs.push_back(*e);
          }
          if (v.contains("$regex") && !v["$regex"].is_null() && !v["$regex"].is_structured()) {
            std::string l = Like(col, v["$regex"], true);
            if (!l.empty()) negs.push_back(l);
          }
          c = Join(negs, " AND ");
        } else if (v.is_array()) {
          Result<std::string> e = InList(col, v, true);
          if (!e.ok()) return std::move(e).error();
          c = *e;
        } else if (v.is_null()) {
          c = col + " IS NOT NULL";
        } else {
          // Left for this branch are strings, numbers, booleans and time operands, as the
          // structured values and null were handled above.
          c = Lhs(col, v) + " <> " + BindValue(v);
        }
      }
      if (!c.empty()) parts.push_back(std::move(c));
    }
    return Join(parts, " AND ");
  }

  // The JSON value at column.key1.key2... as an SQL expression, with the path
  // bound (never pasted).
  Result<std::string> PathExpr(const std::string& column, const std::string& path) {
    Result<std::string> col = Ident(column);
    if (!col.ok()) return std::move(col).error();
    std::vector<std::string> keys;
    size_t start = 0;
    // Splits at each dot and keeps empty keys: "a.b" gives a and b, "a..b" gives a, an empty key
    // and b. A path without a dot runs the body once.
    while (true) {
      size_t dot = path.find('.', start);
      keys.push_back(
          path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (d_ == Dialect::kPostgres) {
      // PostgreSQL takes each key as an argument of its own, so the path a.b binds two values:
      // json_extract_path_text(CAST("data" AS json),:p0,:p1). The cast lets it read a column that
      // is stored as text.
      std::string out = "json_extract_path_text(CAST(" + *col + " AS json)";
      for (const auto& k : keys) {
        out += ',';
        out += BindText(k);
      }
      return out + ")";
    }
    // The other dialects take one path string, so a.b binds the single value $."a"."b". Keys are
    // quoted to allow spaces and signs in them, and a quote or backslash inside a key is escaped
    // so that it cannot end the key early.
    std::string jpath = "$";
    for (const auto& k : keys) {
      jpath += ".\"";
      for (char c : k) {
        if (c == '"' || c == '\\') jpath += '\\';
        jpath += c;
      }
      jpath += '"';
    }
    // JSON_EXTRACT returns a string with its JSON quotes; unquoting makes it comparable with the
    // plain text that PathOperand binds.
    if (d_ == Dialect::kMySQL)
      return "JSON_UNQUOTE(JSON_EXTRACT(" + *col + "," + BindText(jpath) + "))";
    return "json_extract(" + *col + "," + BindText(jpath) + ")";
  }

  std::string PathOperand(const json& v) {
    if (d_ == Dialect::kSqlite) return BindValue(v);  // json_extract yields typed values
    // PostgreSQL and MySQL deliver the path value as text here, so the operand must be text as
    // well: true is compared as "true" and 5 as "5".
    return BindText(PlainText(v));
  }

  Result<std::string> PathEquality(const std::string& column, const std::string& path,
                                   const json& value) {
    if (value.is_array()) {
      if (value.size() > kMaxBoundValues) {
        return BadQuery(Sprintf(kTooManyValues, static_cast<int>(kMaxBoundValues)));
      }
      if (value.empty()) return std::string("1=0");
      std::vector<std::string> alts;
      for (const auto& e : value) {
        // Built anew for each element because it binds the path again. An element so costs more
        // than one bound value, and Budget in Group counts the total afterwards.
        Result<std::string> expr = PathExpr(column, path);
        if (!expr.ok()) return std::move(expr).error();
        alts.push_back(e.is_null() ? *expr + " IS NULL" : *expr + " = " + PathOperand(e));
      }
      // The parentheses keep the alternatives together once Group joins them with AND.
      return "(" + Join(alts, " OR ") + ")";
    }
    // An object has no comparable form on a path, so it adds no condition.
    if (value.is_object() && !AsTimeOperand(value)) return std::string();
    Result<std::string> expr = PathExpr(column, path);
    if (!expr.ok()) return std::move(expr).error();
    if (value.is_null()) return *expr + " IS NULL";
    return *expr + " = " + PathOperand(value);
  }

  Dialect d_;
  std::vector<BoundValue> args_;
};

// ---------------------------------------------------------------------------
// Dynamic time ranges

enum class Unit { kSecond, kMinute, kHour, kDay, kWeek, kMonth, kQuarter, kYear };

std::optional<Unit> ChineseUnit(std::string_view s) {
  static const std::array<std::pair<const char*, Unit>, 8> kUnits = {{
      {"秒", Unit::kSecond},
      {"分", Unit::kMinute},
      {"时", Unit::kHour},
      {"天", Unit::kDay},
      {"周", Unit::kWeek},
      {"月", Unit::kMonth},
      {"季度", Unit::kQuarter},
      {"年", Unit::kYear},
  }};
  for (const auto& [k, u] : kUnits) {
    if (s == k) return u;
  }
  return std::nullopt;
}

// Case matters: "m" is the minute and "M" the month.
std::optional<Unit> LetterUnit(std::string_view s) {
  if (s.size() != 1) return std::nullopt;
  switch (s[0]) {
    case 's':
      return Unit::kSecond;
    case 'm':
      return Unit::kMinute;
    case 'h':
      return Unit::kHour;
    case 'd':
      return Unit::kDay;
    case 'w':
      return Unit::kWeek;
    case 'M':
      return Unit::kMonth;
    case 'Q':
      return Unit::kQuarter;
    case 'Y':
      return Unit::kYear;
    default:
      return std::nullopt;
  }
}

TimePoint Truncate(TimePoint now, Unit u) {
  // A second is taken as the finest step, so `now` is returned as it is.
  if (u == Unit::kSecond) return now;
  std::tm tm = ToLocalTm(now);
  tm.tm_sec = 0;
  if (u != Unit::kMinute) tm.tm_min = 0;
  if (u != Unit::kMinute && u != Unit::kHour) tm.tm_hour = 0;
  switch (u) {
    case Unit::kWeek:
      // tm_wday counts from Sunday as 0, so Sunday goes back 6 days and Wednesday (3) goes back 2.
      // The day may drop to zero or below early in a month; FromLocalTm has to carry that into the
      // month before.
      tm.tm_mday -= tm.tm_wday == 0 ? 6 : tm.tm_wday - 1;  // back to Monday
      break;
    case Unit::kMonth:
      tm.tm_mday = 1;
      break;
    case Unit::kQuarter:
      tm.tm_mday = 1;
      // Integer division finds the first month of the quarter: August is 7, 7 / 3 * 3 is 6, which
      // is July.
      tm.tm_mon = tm.tm_mon / 3 * 3;
      break;
    case Unit::kYear:
      tm.tm_mday = 1;
      tm.tm_mon = 0;
      break;
    default:
      break;
  }
  return FromLocalTm(tm);
}

// Adds n units to one broken-down field; absurd counts are clamped (the
// calendar normalisation then yields some far time, never overflow).
void AddTo(int& field, long long n, long long per_unit) {
  constexpr long long kLimit = 1000000000;
  // The count is clamped before the multiplication, so the product stays within 7 * 10^9 for weeks
  // and fits a long long. The second clamp brings the sum back into the range of int.
  long long v = field + std::clamp(n, -kLimit, kLimit) * per_unit;
  field = static_cast<int>(std::clamp(v, -kLimit, kLimit));
}

// Works on local calendar fields, not on a fixed number of seconds, because months and years
// differ in length. Fields may run over, such as hour 23 + 3 = 26, and are carried when converted
// back.
TimePoint Move(TimePoint t, Unit u, long long n) {
  std::tm tm = ToLocalTm(t);
  switch (u) {
    case Unit::kSecond:
      AddTo(tm.tm_sec, n, 1);
      break;
    case Unit::kMinute:
      AddTo(tm.tm_min, n, 1);
      break;
    case Unit::kHour:
      AddTo(tm.tm_hour, n, 1);
      break;
    case Unit::kDay:
      AddTo(tm.tm_mday, n, 1);
      break;
    case Unit::kWeek:
      AddTo(tm.tm_mday, n, 7);
      break;
    case Unit::kMonth:
      AddTo(tm.tm_mon, n, 1);
      break;
    case Unit::kQuarter:
      AddTo(tm.tm_mon, n, 3);
      break;
    case Unit::kYear:
      AddTo(tm.tm_year, n, 1);
      break;
  }
  return FromLocalTm(tm);
}

using Range = std::pair<TimePoint, TimePoint>;

// A range from unit boundary to unit boundary, earlier end first. With days, 1 is today, -1 is
// yesterday and -3 is the three full days before today, with today left out; 0 gives an empty
// range.
Range Aligned(TimePoint now, Unit u, long long n) {
  TimePoint cur = Truncate(now, u);
  TimePoint other = Move(cur, u, n);
  return n >= 0 ? Range{cur, other} : Range{other, cur};
}

// Unlike Aligned, one end is `now` itself: -3 days at 15:20 starts at 15:20 three days ago.
Range Rolling(TimePoint now, Unit u, long long n) {
  TimePoint other = Move(now, u, n);
  return n >= 0 ? Range{now, other} : Range{other, now};
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  // The size test comes first, as the subtraction would wrap around for a text shorter than the
  // suffix.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Whole-text integer in the style of a strict decimal reader.
std::optional<long long> Atoi(std::string_view s) {
  // At most 18 characters, sign included, so the sum below cannot overflow a long long and
  // negating the result is possible too.
  if (s.empty() || s.size() > 18) return std::nullopt;
  size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
  // A sign without digits is not a number.
  if (i == s.size()) return std::nullopt;
  long long v = 0;
  for (size_t k = i; k < s.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
    v = v * 10 + (s[k] - '0');
  }
  return s[0] == '-' ? -v : v;
}

// The first number in `s`: optional "-", digits, optional "." and digits.
std::pair<size_t, size_t> FirstNumber(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    size_t j = i;
    if (s[j] == '-') ++j;
    // A "-" counts only when a digit follows; otherwise the search moves on to the next character.
    if (j >= s.size() || !std::isdigit(static_cast<unsigned char>(s[j]))) continue;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    // The fraction is taken along so that "1.5" reaches Atoi whole and is refused there, instead
    // of being read as 1. A dot with no digit after it is left out.
    if (j + 1 < s.size() && s[j] == '.' && std::isdigit(static_cast<unsigned char>(s[j + 1]))) {
      ++j;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    }
    return {i, j - i};
  }
  return {std::string_view::npos, 0};
}

bool ContainsDigit(std::string_view s) {
  for (char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

void RewriteOperand(json& v, TimePoint now) {
  if (!v.is_string()) return;
  const std::string s = v.get<std::string>();
  if (auto r = ChineseRange(s, now)) {
    // The operand becomes an operator object of its own, as in {"$eq": {"$gte": .., "$lt": ..}},
    // which Operators resolves by calling itself. The end is exclusive, so neighbouring periods
    // share no moment.
    v = json{{"$gte", TimeOperand(r->first)}, {"$lt", TimeOperand(r->second)}};
    return;
  }
  // A text that is not a time either stays unchanged and is later compared as an ordinary string.
  if (auto t = ParseTimeText(s)) v = TimeOperand(*t);
}

void RewriteEntry(const std::string& field, json& value, TimePoint now) {
  if (!IsDynamicTimeField(field)) return;
  if (value.is_string()) {
    const std::string s = value.get<std::string>();
    // Named periods are tried before "now" expressions; a string that fits neither is left for a
    // plain equality.
    if (auto r = ChineseRange(s, now)) {
      value = json{{"$gte", TimeOperand(r->first)}, {"$lt", TimeOperand(r->second)}};
    } else if (auto n = NowRange(s, now)) {
      // These bounds are plain strings, not tagged time operands, so the builder compares them
      // with the column itself and not with its text form.
      value = json{{"$gte", n->first}, {"$lt", n->second}};
    }
  } else if (value.is_object() && !AsTimeOperand(value)) {
    for (auto& [op, operand] : value.items()) {
      (void)op;
      RewriteOperand(operand, now);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------

std::string DumpJSON(const json& v) {
  // Invalid UTF-8 is replaced in the output; the default handler would throw on it.
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

json TimeOperand(TimePoint t) {
  std::string text = FormatLocal19(t);
  // The 19-character text travels inside the json tree as tagged bytes, so the builder can tell a
  // time from a client's string of the same content.
  return json::binary(json::binary_t::container_type(text.begin(), text.end()), kTimeSubtype);
}

std::optional<std::string> AsTimeOperand(const json& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& b = v.get_binary();
  // Both tests are needed, as a binary value may carry no subtype or a different one.
  if (!b.has_subtype() || b.subtype() != kTimeSubtype) return std::nullopt;
  return std::string(b.begin(), b.end());
}

bool IsDynamicTimeField(std::string_view f) {
  // The match is exact and case-sensitive. A column missing here keeps its strings as they are, so
  // a period name given for it would be compared literally.
  static const std::set<std::string_view> kFields = {
      "time",       "createTime",  "updateTime",  "startTime",         "endTime",
      "printTime",  "processTime", "timeoutTime", "confirmTime",       "connectTime",
      "handleTime", "modifyTime",  "exportTime",  "createTime_default"};
  return kFields.count(f) > 0;
}

// Returns a range that includes its start and excludes its end, or nullopt when the text is no
// known period.
std::optional<std::pair<TimePoint, TimePoint>> ChineseRange(std::string_view s, TimePoint now) {
  if (s == "今天") return Aligned(now, Unit::kDay, 1);
  if (s == "昨天") return Aligned(now, Unit::kDay, -1);
  if (s == "明天") {
    // Aligned ranges touch the start of the current day, and tomorrow does not, so this one is
    // built from tomorrow's midnight to the next.
    TimePoint t = Move(Truncate(now, Unit::kDay), Unit::kDay, 1);
    return Range{t, Move(t, Unit::kDay, 1)};
  }
  if (s == "本周") return Aligned(now, Unit::kWeek, 1);
  if (s == "上周") return Aligned(now, Unit::kWeek, -1);
  if (s == "今年" || s == "去年" || s == "明年") {
    TimePoint month = Truncate(now, Unit::kMonth);
    long long from = s == "今年" ? 0 : s == "去年" ? -1 : 1;
    return Range{Move(month, Unit::kYear, from), Move(month, Unit::kYear, from + 1)};
  }
  if (StartsWith(s, "当前")) {
    std::optional<Unit> u = ChineseUnit(s.substr(std::string_view("当前").size()));
    if (!u) return std::nullopt;
    return Aligned(now, *u, 1);
  }
  const bool back = StartsWith(s, "前");
  if (!back && !StartsWith(s, "后")) return std::nullopt;
  // Both prefixes take three bytes in UTF-8, so the length of one serves for either.
  std::string_view rest = s.substr(std::string_view("前").size());
  // The suffix switches from whole units to a range ending or starting at `now`: "前3天" is the
  // three full days before today, "前3天当前" the last three days up to this moment.
  const bool rolling = EndsWith(rest, "当前");
  if (rolling) rest.remove_suffix(std::string_view("当前").size());
  auto [pos, len] = FirstNumber(rest);
  std::string_view number =
      pos == std::string_view::npos ? std::string_view() : rest.substr(pos, len);
  // Without a number the view is empty and Atoi refuses it. Any text that merely starts with one
  // of the prefixes therefore logs an error here and stays unrewritten.
  std::optional<long long> n = Atoi(number);
  if (!n) {
    logger::Errorf(kPeriodNumberError, Sprintf(kAtoiError, number));
    return std::nullopt;
  }
  // What remains once the number is cut out must be exactly a unit: "3天" leaves "天", while "3个月"
  // leaves "个月" and yields no range.
  std::string unit_text(rest.substr(0, pos == std::string_view::npos ? 0 : pos));
  if (pos != std::string_view::npos) unit_text += rest.substr(pos + len);
  std::optional<Unit> u = ChineseUnit(unit_text);
  if (!u) return std::nullopt;
  long long signed_n = back ? -*n : *n;
  return rolling ? Rolling(now, *u, signed_n) : Aligned(now, *u, signed_n);
}

// Accepts two forms: "now d" is the current day, and "now - 7d" is an offset of a signed count and
// a unit letter. A text with a parenthesis is turned away at once.
std::optional<std::pair<std::string, std::string>> NowRange(std::string_view s, TimePoint now) {
  if (s.find("now") == std::string_view::npos || s.find('(') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string_view> words;
  size_t start = 0;
  while (true) {
    size_t sp = s.find(' ', start);
    std::string_view w =
        s.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    // A double, leading or trailing space makes an empty word, which rejects the text.
    if (w.empty()) return std::nullopt;  // not single-space separated
    words.push_back(w);
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  Range r;
  if (words.size() == 2) {
    std::optional<Unit> u = LetterUnit(words[1]);
    if (!u) return std::nullopt;
    r = Aligned(now, *u, 1);
  } else if (words.size() == 3) {
    if (words[1] != "+" && words[1] != "-") return std::nullopt;
    std::string_view nu = words[2];
    // The last word needs at least one digit and the unit letter, and cutting the letter off needs
    // a non-empty text.
    if (nu.size() < 2) return std::nullopt;
    std::optional<Unit> u = LetterUnit(nu.substr(nu.size() - 1));
    std::optional<long long> n = Atoi(nu.substr(0, nu.size() - 1));
    if (!u || !n || !ContainsDigit(nu)) return std::nullopt;
    long long signed_n = words[1] == "-" ? -*n : *n;
    // A bare "now" keeps the time of day. A longer first word such as "now/d" aligns the range to
    // the unit of the last word, so "now/d - 7d" covers the seven full days before today.
    r = words[0] == "now" ? Rolling(now, *u, signed_n) : Aligned(now, *u, signed_n);
  } else {
    return std::nullopt;
  }
  return std::make_pair(FormatLocal19(r.first), FormatLocal19(r.second));
}

// Visits the top-level fields and the groups listed directly in a top-level "$and" or "$or";
// groups nested deeper are not entered. Values are replaced in place while keys stay, so the
// iteration remains valid.
void RewriteDynamicTimes(json& filter, TimePoint now) {
  if (!filter.is_object()) return;
  for (auto& [field, value] : filter.items()) {
    if ((field == "$and" || field == "$or") && value.is_array()) {
      for (auto& group : value) {
        if (!group.is_object()) continue;
        for (auto& [f, v] : group.items()) RewriteEntry(f, v, now);
      }
      continue;
    }
    RewriteEntry(field, value, now);
  }
}

// ---------------------------------------------------------------------------

Result<QueryOption> ParseQueryOption(std::string_view text) {
  json j;
  try {
    bool too_deep = false;
    // Once the limit is passed the callback rejects what follows, so no deep tree is built. The
    // flag is still needed afterwards, because discarding values is not an error for the parser.
    j = json::parse(text.begin(), text.end(), [&too_deep](int depth, json::parse_event_t, json&) {
      if (depth > kMaxFilterDepth + 2) too_deep = true;
      return !too_deep;
    });
    if (too_deep) return BadQuery(Sprintf(kTooDeep, kMaxFilterDepth));
  } catch (const std::exception& e) {
    return BadQuery(e.what());
  }
  return QueryOptionFromJSON(j);
}

// A null query gives the defaults, and so does a key that is absent or null. A value of the wrong
// type fails the query with the key's name, while unknown keys are ignored.
Result<QueryOption> QueryOptionFromJSON(const json& j) {
  QueryOption q;
  if (j.is_null()) return q;
  if (!j.is_object()) return BadQuery(Sprintf(kWrongType, "query"));
  if (Depth(j) > kMaxFilterDepth + 2) return BadQuery(Sprintf(kTooDeep, kMaxFilterDepth));
  auto integer = [&](const char* key, std::optional<int64_t>& out) -> Status {
    if (!j.contains(key) || j[key].is_null()) return Ok();
    const json& v = j[key];
    // Unsigned values above INT64_MAX are refused, as the conversion to int64_t would make them
    // negative.
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
      out = v.get<int64_t>();
      return Ok();
    }
    return BadQuery(Sprintf(kWrongType, key));
  };
  auto boolean = [&](const char* key, bool& out) -> Status {
    if (!j.contains(key) || j[key].is_null()) return Ok();
    if (!j[key].is_boolean()) return BadQuery(Sprintf(kWrongType, key));
    out = j[key].get<bool>();
    return Ok();
  };
  auto object = [&](const char* key, json& out) -> Status {
    if (!j.contains(key) || j[key].is_null()) return Ok();
    if (!j[key].is_object()) return BadQuery(Sprintf(kWrongType, key));
    out = j[key];
    return Ok();
  };
  // All the readers run before the loop starts; if several fail, the first in this list is the one
  // reported.
  for (Status s :
       {integer("limit", q.limit), integer("skip", q.skip), boolean("withCount", q.with_count),
        boolean("withoutBody", q.without_body), boolean("withTags", q.with_tags),
        object("filter", q.filter), object("groupBy", q.group_by),
        object("groupFields", q.group_fields), object("distinct", q.distinct)}) {
    if (!s.ok()) return std::move(s).error();
  }
  json sort = json::object();
  Status s = object("sort", sort);
  if (!s.ok()) return std::move(s).error();
  for (auto it = sort.begin(); it != sort.end(); ++it) {
    if (!it.value().is_number_integer()) return BadQuery(Sprintf(kWrongType, "sort"));
    const json& v = it.value();
    // Values beyond the signed range are as meaningless as any other but 1/-1.
    const bool huge = v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX;
    // The size must be known before the conversion: 18446744073709551615 would turn into -1 and
    // sort descending. As 0 it is dropped when the ORDER BY is built.
    q.sort.emplace_back(it.key(), huge ? 0 : v.get<int64_t>());
  }
  json project = json::object();
  s = object("project", project);
  if (!s.ok()) return std::move(s).error();
  // Only the keys are kept; the values are not looked at.
  for (auto it = project.begin(); it != project.end(); ++it) q.project.push_back(it.key());
  return q;
}

// Writes only what differs from the defaults, so an empty option gives {}. The projection comes
// back with 1 for each key.
json ToJSON(const QueryOption& q) {
  json j = json::object();
  if (q.limit) j["limit"] = *q.limit;
  if (q.skip) j["skip"] = *q.skip;
  if (!q.sort.empty()) {
    for (const auto& [k, v] : q.sort) j["sort"][k] = v;
  }
  if (q.filter.is_object() && !q.filter.empty()) j["filter"] = q.filter;
  if (q.with_count) j["withCount"] = true;
  if (!q.project.empty()) {
    for (const auto& k : q.project) j["project"][k] = 1;
  }
  if (q.group_by.is_object() && !q.group_by.empty()) j["groupBy"] = q.group_by;
  if (q.group_fields.is_object() && !q.group_fields.empty()) j["groupFields"] = q.group_fields;
  if (q.without_body) j["withoutBody"] = true;
  if (q.with_tags) j["withTags"] = true;
  if (q.distinct.is_object() && !q.distinct.empty()) j["distinct"] = q.distinct;
  return j;
}

std::string QuoteIdent(Dialect d, std::string_view name) {
  std::string inner(name);
  // Two characters are required, so that a single quote mark is not taken as both the opening and
  // the closing one.
  const bool wrapped = name.size() >= 2 && name.front() == '"' && name.back() == '"';
  if (wrapped) {
    std::string_view body = name.substr(1, name.size() - 2);
    if (d == Dialect::kMySQL) {
      inner = std::string(body);
    } else {
      // Already quoted: accepted only when every inner quote is doubled.
      std::string undoubled;
      bool valid = true;
      for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '"') {
          // A doubled quote is one quote of the name: the first is skipped and the second is added
          // below.
          if (i + 1 < body.size() && body[i + 1] == '"') {
            ++i;
          } else {
            valid = false;
            break;
          }
        }
        undoubled += body[i];
      }
      // With a stray quote inside, the name stays as given, outer quotes included, and each of
      // them is doubled: "a"b" becomes """a""b""".
      if (valid) inner = std::move(undoubled);
    }
  }
  const char q = d == Dialect::kMySQL ? '`' : '"';
  std::string out(1, q);
  for (char c : inner) {
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

std::string TableAddress(Dialect d, std::string_view project, std::string_view table) {
  // SQLite addresses the table alone and ignores the project; the others get project and table,
  // quoted apart so that the dot between them stays a separator.
  if (d == Dialect::kSqlite) return QuoteIdent(d, table);
  return QuoteIdent(d, project) + "." + QuoteIdent(d, table);
}

std::string TimeTextExpr(Dialect d, std::string_view expr) {
  return FormatExpr(d, expr, DateTimeFormat(d));
}

// Gives the condition without the word WHERE, and "" when there is none. It does not rewrite time
// phrases; a caller who wants that runs RewriteDynamicTimes first.
Result<SqlText> BuildCondition(Dialect d, const json& filter) {
  Builder b(d);
  SqlText out;
  if (filter.is_object()) {
    Result<std::string> c = b.Group(filter, 0);
    if (!c.ok()) return std::move(c).error();
    out.sql = std::move(c).value();
  }
  out.args = b.TakeArgs();
  return out;
}

namespace {

// Selects a stored record's column in the row form.
std::string ColumnSelect(Dialect d, const Column& c) {
  std::string q = QuoteIdent(d, c.name);
  // The alias repeats the column's name, so the row keeps its keys although the value is an
  // expression.
  if (c.type == ColumnType::kTime) return TimeTextExpr(d, q) + " AS " + q;
  // Makes PostgreSQL return booleans as 1 and 0, the form in which BindValue binds them.
  if (c.type == ColumnType::kBool && d == Dialect::kPostgres) {
    return "CAST(" + q + " AS integer) AS " + q;
  }
  return q;
}

}  // namespace

Result<ListQuery> BuildListQuery(Dialect d, std::string_view address, const TableDef& table,
                                 const QueryOption& q, TimePoint now) {
  json filter = q.filter.is_object() ? q.filter : json::object();
  RewriteDynamicTimes(filter, now);
  Builder b(d);
  Result<std::string> where = b.Group(filter, 0);
  if (!where.ok()) return std::move(where).error();

  const bool has_fields = q.group_fields.is_object() && !q.group_fields.empty();
  const bool has_group_by = q.group_by.is_object() && !q.group_by.empty();
  const bool grouped = has_fields || has_group_by;

  std::vector<std::string> select;
  std::vector<std::string> group_by;
  std::vector<std::string> default_sort;

  if (has_fields) {
    for (auto it = q.group_fields.begin(); it != q.group_fields.end(); ++it) {
      Result<std::string> alias = b.Ident(it.key());
      if (!alias.ok()) return std::move(alias).error();
      if (!it.value().is_object()) continue;
      for (auto op = it.value().begin(); op != it.value().end(); ++op) {
        // Several operators under one key each add a column with the same alias.
        const char* fn = AggregateFunction(op.key());
        if (fn == nullptr) continue;
        const json& operand = op.value();
        if (operand.is_string()) {
          Result<std::string> col = b.Ident(StripDollar(operand.get<std::string>()));
          if (!col.ok()) return std::move(col).error();
          select.push_back(std::string(fn) + "(" + *col + ") AS " + *alias);
        } else if (operand.is_number()) {
          select.push_back(std::string(fn) + "(" + NumberText(operand) + ") AS " + *alias);
        } else if (operand.is_object()) {
          // The inner keys must be aggregate operators; the outer one names
          // the function applied to each inner operand.
          for (auto in = operand.begin(); in != operand.end(); ++in) {
            if (AggregateFunction(in.key()) == nullptr) continue;
            std::string arg;
            if (in.value().is_number()) {
              arg = NumberText(in.value());
            } else if (in.value().is_string()) {
              Result<std::string> col = b.Ident(StripDollar(in.value().get<std::string>()));
              if (!col.ok()) return std::move(col).error();
              arg = *col;
            } else {
              continue;
            }
            select.push_back(std::string(fn) + "(" + arg + ") AS " + *alias);
          }
        }
      }
    }
  } else {
    for (const auto& key : q.project) {
      if (key.empty()) continue;
      if (!grouped) {
        const Column* c = table.Find(key);
        // An unknown name is left out silently, whereas the grouped branch below reports a name
        // that Ident refuses.
        if (c != nullptr) select.push_back(ColumnSelect(d, *c));
        continue;
      }
      Result<std::string> col = b.Ident(key);
      if (!col.ok()) return std::move(col).error();
      select.push_back(*col);
    }
  }

  if (has_group_by) {
    for (auto it = q.group_by.begin(); it != q.group_by.end(); ++it) {
      Result<std::string> alias = b.Ident(it.key());
      if (!alias.ok()) return std::move(alias).error();
      const json& v = it.value();
      if (v.is_string()) {
        std::string name = StripDollar(v.get<std::string>());
        if (name.empty()) {
          group_by.push_back(*alias);
          select.push_back(*alias);
        } else {
          Result<std::string> col = b.Ident(name);
          if (!col.ok()) return std::move(col).error();
          // Groups by the source column, not by the alias: {"n": "$name"} selects "name" AS "n"
          // and groups by "name".
          group_by.push_back(*col);
          select.push_back(*col + " AS " + *alias);
        }
        continue;
      }
      if (!v.is_object() || v.size() != 1) continue;
      const std::string& op = v.begin().key();
      const json& operand = v.begin().value();
      const char* format = nullptr;
      std::string column;
      if (op == "$dateToString") {
        if (!operand.is_object() || !operand.contains("format") || !operand.contains("date") ||
            !operand["format"].is_string() || !operand["date"].is_string()) {
          continue;
        }
        format = LookupFormat(kDateToString, operand["format"].get<std::string>(), d);
        column = StripDollar(operand["date"].get<std::string>());
      } else if (operand.is_string()) {
        format = LookupFormat(kDateParts, op, d);
        column = StripDollar(operand.get<std::string>());
      }
      // Covers unknown operators and formats alike. The entry goes before its column name is
      // checked, so it cannot fail the query.
      if (format == nullptr) continue;
      Result<std::string> col = b.Ident(column);
      if (!col.ok()) return std::move(col).error();
      select.push_back(FormatExpr(d, *col, format) + " AS " + *alias);
      group_by.push_back(*alias);
      default_sort.push_back(*alias + " ASC");
    }
  }

  std::string columns;
  if (select.empty()) {
    for (const auto& c : table.columns) {
      if (!columns.empty()) columns += ",";
      columns += ColumnSelect(d, c);
    }
  } else {
    for (const auto& s : select) {
      if (!columns.empty()) columns += ",";
      columns += s;
    }
  }

  std::string from = " FROM " + std::string(address);
  if (!where->empty()) from += " WHERE " + *where;
  std::string group_clause;
  // The first entry brings the keyword and later ones a comma, so an empty list leaves no clause.
  // The ORDER BY below is built the same way.
  for (const auto& g : group_by) group_clause += (group_clause.empty() ? " GROUP BY " : ",") + g;

  std::string order;
  for (const auto& [key, dir] : q.sort) {
    if (key.empty() || (dir != 1 && dir != -1)) continue;
    // When grouping, a sort key may be an alias the table does not know, so the column test
    // applies to ungrouped queries only.
    if (!grouped && table.Find(key) == nullptr) continue;
    Result<std::string> col = b.Ident(key);
    if (!col.ok()) return std::move(col).error();
    order += (order.empty() ? " ORDER BY " : ",") + *col + (dir == 1 ? " ASC" : " DESC");
  }
  // Any usable sort key replaces the default order completely; the two are not combined.
  if (order.empty()) {
    for (const auto& s : default_sort) order += (order.empty() ? " ORDER BY " : ",") + s;
  }

  std::string paging;
  if (q.skip) {
    if (*q.skip >= 0 && q.limit && *q.limit >= 0) {
      paging = " LIMIT " + std::to_string(*q.limit) + " OFFSET " + std::to_string(*q.skip);
    }
  } else if (q.limit && *q.limit >= 0) {
    paging = " LIMIT " + std::to_string(*q.limit);
  }

  ListQuery out;
  out.grouped = grouped;
  out.select.sql = "SELECT " + columns + from + group_clause + order + paging;
  std::vector<BoundValue> args = b.TakeArgs();
  // Without GROUP BY the matching rows are counted directly, which spares the subquery and the
  // column list.
  if (group_clause.empty()) {
    out.count.sql = "SELECT count(*)" + from;
  } else {
    out.count.sql = "SELECT count(*) FROM (SELECT " + columns + from + group_clause + ") AS q";
  }
  // Only the WHERE clause binds values, so both statements take the same ones.
  out.select.args = args;
  out.count.args = std::move(args);
  return out;
}

}  // namespace service::database
