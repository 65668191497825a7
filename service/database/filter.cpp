// The filter builder (filter.h): one method per construct of the filter
// language, each returning its condition and binding its values in order.

#include "service/database/filter.h"

#include <cstdint>
#include <set>
#include <utility>

#include "service/database/dialect.h"

namespace service::database {
namespace {

using nlohmann::json;

// Turns a JSON filter into condition text with numbered placeholders and a matching list of
// values. Group joins the entries of an object, and Entry sends each one to a nested group, a JSON
// path, an operator object or plain equality; nested groups come back to Group with a greater
// depth. The text and args_ grow together, so the values are taken out after the text is finished.
// An empty string means "no condition", and callers leave it out before joining. Refusals travel
// up as errors and end the build.
constexpr char kBadIdentifier[] = "invalid name %s";
constexpr char kTooDeep[] = "filter nested deeper than %d levels";
constexpr char kTooManyValues[] = "more than %d values in the query";

ResponseError TooDeep() { return BadQuery(Sprintf(kTooDeep, kMaxFilterDepth)); }
ResponseError TooManyValues() {
  return BadQuery(Sprintf(kTooManyValues, static_cast<int>(kMaxBoundValues)));
}

// The separator depends on the text so far, not on the position, so callers pass non-empty parts;
// an empty part after the first would leave a dangling separator.
std::string Join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The text form of a value for JSON path comparisons that yield text.
std::string PlainText(const json& v) {
  // A string is taken bare, because its JSON dump would add quotes that the extracted text does
  // not have. The number 502 becomes the text 502.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return DumpJSON(v);
}

// Makes the wildcards literal, using the escape character that Like names in its ESCAPE clause.
// That character must be escaped as well: 50%_! becomes 50!%!_!!.
std::string EscapeLike(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '!' || c == '%' || c == '_') out += '!';
    out += c;
  }
  return out;
}

// Null, arrays and objects that are not time operands fail here, and the comparison operators then
// add no condition for them.
bool Scalar(const json& v) {
  return v.is_string() || v.is_number() || v.is_boolean() || AsTimeOperand(v).has_value();
}

// This set and the branches of Operators must agree: a name listed here without a branch there
// would be dropped silently, while an unlisted name is compared as an equality.
bool IsKnownOperator(const std::string& op) {
  static const std::set<std::string> kKnown = {"$eq", "$ne",  "$gt",    "$gte",    "$lt", "$lte",
                                               "$in", "$nin", "$regex", "$exists", "$not"};
  return kKnown.count(op) > 0;
}

}  // namespace

// A filter that is not an object, such as null, gives empty SQL and no values rather than an
// error.
Result<SqlText> BuildCondition(Dialect d, const json& filter) {
  FilterBuilder b(d);
  SqlText out;
  if (filter.is_object()) {
    Result<std::string> c = b.Where(filter);
    if (!c.ok()) return std::move(c).error();
    out.sql = std::move(c).value();
  }
  out.args = b.TakeArgs();
  return out;
}

Result<std::string> FilterBuilder::Ident(std::string_view name) const {
  for (char c : name) {
    if (c == ':' || c == '\'' || c == '\0') return BadQuery(Sprintf(kBadIdentifier, name));
  }
  return QuoteIdent(d_, name);
}

std::string FilterBuilder::Bind(BoundValue v) {
  // The number is the list's size before the value is added, so the first value is :p0 and
  // placeholder n belongs to args_[n].
  std::string ph = Placeholder(args_.size());
  args_.push_back(std::move(v));
  return ph;
}

std::string FilterBuilder::BindText(std::string s) { return Bind(TextValue(std::move(s))); }

std::string FilterBuilder::BindValue(const json& v) {
  BoundValue b;
  // Time operands are tested first because they may be JSON objects, which would otherwise reach
  // the last branch and be bound as a JSON dump.
  if (auto t = AsTimeOperand(v)) {
    b.kind = BoundValue::Kind::kText;
    b.text = *t;
  } else if (v.is_null()) {
    b.kind = BoundValue::Kind::kNull;
  } else if (v.is_boolean()) {
    b.kind = BoundValue::Kind::kInt;
    b.integer = v.get<bool>() ? 1 : 0;
  } else if (v.is_number_integer()) {
    // The integer slot is filled as a signed 64-bit number, so a larger value would not fit.
    // 9223372036854775808, one above the maximum, is bound as its decimal text instead.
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
    b.kind = BoundValue::Kind::kText;
    b.text = DumpJSON(v);
  }
  return Bind(std::move(b));
}

Status FilterBuilder::Budget() const {
  // Exactly kMaxBoundValues values are still accepted. Group calls this after each entry, so the
  // total counts what nested groups, lists and path keys have bound.
  if (args_.size() > kMaxBoundValues) return TooManyValues();
  return Ok();
}

// The recursion below is bounded: every level checks the depth first.
Result<std::string> FilterBuilder::Group(const json& obj, int depth) {
  if (depth > kMaxFilterDepth) return TooDeep();
  std::vector<std::string> parts;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // nlohmann::json keeps object keys sorted, so conditions and placeholders follow key order,
    // not the order the client wrote. Each "$and" or "$or" costs two levels: a group at depth 0
    // calls Entry at 1, whose inner group runs at 2.
    Result<std::string> c = Entry(it.key(), it.value(), depth + 1);
    if (!c.ok()) return std::move(c).error();
    if (!c->empty()) parts.push_back(std::move(c).value());
    Status b = Budget();
    if (!b.ok()) return std::move(b).error();
  }
  return Join(parts, " AND ");
}

Result<std::string> FilterBuilder::Entry(const std::string& field, const json& value, int depth) {
  if (depth > kMaxFilterDepth) return TooDeep();
  if (field == "$or" || field == "$and") return Combine(field == "$or", value, depth);
  // The first dot splits column from path: device.settings.ip gives the column device and the path
  // settings.ip. A name that starts with a dot is not split.
  size_t dot = field.find('.');
  if (dot != std::string::npos && dot > 0 && !value.is_object()) {
    return PathEquality(field.substr(0, dot), field.substr(dot + 1), value);
  }
  if (dot != std::string::npos && dot > 0 && value.is_object() && value.size() == 1 &&
      value.contains("$eq")) {
    return PathEquality(field.substr(0, dot), field.substr(dot + 1), value["$eq"]);
  }
  Result<std::string> col = Ident(field);
  if (!col.ok()) return std::move(col).error();
  // A time operand in object form is a value, not a set of operators, so it goes on to Equality.
  if (value.is_object() && !AsTimeOperand(value)) return Operators(*col, value, depth);
  return Equality(*col, value);
}

// Joins subgroups inside outer parentheses, so an OR cannot mix with the AND of neighbouring
// entries. Array elements that are not objects are skipped and empty groups dropped, since "()" is
// not valid SQL. An object instead of an array forms a single group, so its fields are joined with
// AND even under "$or".
Result<std::string> FilterBuilder::Combine(bool is_or, const json& value, int depth) {
  std::vector<std::string> groups;
  if (value.is_array()) {
    for (const auto& g : value) {
      if (!g.is_object()) continue;
      Result<std::string> c = Group(g, depth + 1);
      if (!c.ok()) return std::move(c).error();
      if (!c->empty()) groups.push_back("(" + *c + ")");
    }
  } else if (value.is_object()) {
    Result<std::string> c = Group(value, depth + 1);
    if (!c.ok()) return std::move(c).error();
    if (!c->empty()) groups.push_back(*c);
  }
  if (groups.empty()) return std::string();
  std::string out = "(";
  out += Join(groups, is_or ? " OR " : " AND ");
  out += ")";
  return out;
}

// The condition means "the column's 19-character text <op> text", written on
// the column itself so that its index serves it: the column's text equals
// `text` exactly when the column lies in [text, next second), whatever
// fraction of a second it holds.
std::string FilterBuilder::TimeComparison(const std::string& col, std::string_view op,
                                          const std::string& text) {
  std::optional<std::string> next = NextSecond19(text);
  auto bound = [this](std::string t) { return TimeBound(d_, BindText(std::move(t))); };
  // For these two operators the start of the second is already the exact limit, so the successor
  // is not needed.
  if (op == ">=") return col + " >= " + bound(text);
  if (op == "<") return col + " < " + bound(text);
  if (!next) {
    // The last second of year 9999 has no successor text; whole seconds are
    // all the client ever stores.
    return col + " " + std::string(op) + " " + bound(text);
  }
  // With the text 2024-05-14 00:00:00 this gives >= 00:00:01: a stored 00:00:00.5 has the same
  // 19-character text and must not count as later.
  if (op == ">") return col + " >= " + bound(*next);
  if (op == "<=") return col + " < " + bound(*next);
  if (op == "=") {
    // The lower bound is bound in a statement of its own because C++ does not fix the order in
    // which the operands of + are evaluated. Within one expression the successor could take the
    // earlier placeholder.
    std::string lo = bound(text);
    return "(" + col + " >= " + lo + " AND " + col + " < " + bound(*next) + ")";
  }
  std::string lo = bound(text);
  return "(" + col + " < " + lo + " OR " + col + " >= " + bound(*next) + ")";
}

Result<std::string> FilterBuilder::Equality(const std::string& col, const json& value) {
  if (value.is_array()) return InList(col, value, false);
  // In SQL "= NULL" is never true, so null needs its own test.
  if (value.is_null()) return col + " IS NULL";
  if (auto t = AsTimeOperand(value)) return TimeComparison(col, "=", *t);
  return col + " = " + BindValue(value);
}

Result<std::string> FilterBuilder::InList(const std::string& col, const json& list, bool negate) {
  // Checked before anything is bound, so an oversized list is refused without being copied.
  if (list.size() > kMaxBoundValues) return TooManyValues();
  // An empty IN list is a syntax error on MySQL and PostgreSQL. Nothing is in an empty list, so IN
  // becomes always false and NOT IN always true.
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

std::string FilterBuilder::Like(const std::string& col, const json& operand, bool negate) {
  std::string pattern;
  if (operand.is_string()) {
    std::string p = operand.get<std::string>();
    if (p.empty()) return "";
    // One anchor is honoured and "^" wins: ^pump$ becomes the pattern pump$%, with the dollar sign
    // taken literally. Apart from the anchors the operand is plain text, not a regular expression.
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
  return col + (negate ? " NOT LIKE " : " LIKE ") + BindText(std::move(pattern)) + " ESCAPE '!'";
}

Result<std::string> FilterBuilder::Operators(const std::string& col, const json& ops, int depth) {
  if (depth > kMaxFilterDepth) return TooDeep();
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
      } else if (auto t = AsTimeOperand(v)) {
        c = TimeComparison(col, "<>", *t);
      } else if (Scalar(v)) {
        // An object that is not a time operand leaves the condition empty, so it is dropped below.
        c = col + " <> " + BindValue(v);
      }
    } else if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
      const char* sym = op == "$gt" ? ">" : op == "$gte" ? ">=" : op == "$lt" ? "<" : "<=";
      if (auto t = AsTimeOperand(v)) {
        c = TimeComparison(col, sym, *t);
      } else if (Scalar(v)) {
        c = col + " " + sym + " " + BindValue(v);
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
      if (v.is_boolean()) c = col + (v.get<bool>() ? " IS NOT NULL" : " IS NULL");
    } else if (op == "$not") {
      if (v.is_object() && !AsTimeOperand(v)) {
        // Inside "$not" only "$in" and "$regex" are read, each negated on its own; other keys add
        // nothing.
        std::vector<std::string> negs;
        if (v.contains("$in") && v["$in"].is_array()) {
          Result<std::string> e = InList(col, v["$in"], true);
          if (!e.ok()) return std::move(e).error();
          negs.push_back(*e);
        }
        if (v.contains("$regex") && !v["$regex"].is_null() && !v["$regex"].is_structured()) {
          std::string l = Like(col, v["$regex"], true);
          // Like returns "" for an empty pattern, which would leave a dangling AND if it were
          // kept.
          if (!l.empty()) negs.push_back(l);
        }
        c = Join(negs, " AND ");
      } else if (v.is_array()) {
        Result<std::string> e = InList(col, v, true);
        if (!e.ok()) return std::move(e).error();
        c = *e;
      } else if (v.is_null()) {
        c = col + " IS NOT NULL";
      } else if (auto t = AsTimeOperand(v)) {
        c = TimeComparison(col, "<>", *t);
      } else {
        c = col + " <> " + BindValue(v);
      }
    }
    if (!c.empty()) parts.push_back(std::move(c));
  }
  return Join(parts, " AND ");
}

Result<std::string> FilterBuilder::PathExpr(const std::string& column, const std::string& path) {
  Result<std::string> col = Ident(column);
  if (!col.ok()) return std::move(col).error();
  std::vector<std::string> keys;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    // Without a further dot the rest of the path is the last key: settings.ip gives settings and
    // ip.
    keys.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Each call binds the keys again and uses new placeholders, so callers build this expression
  // before they bind the operand it is compared with.
  return JsonPathExpr(d_, *col, keys, [this](std::string key) { return BindText(std::move(key)); });
}

// The operand must match what the path yields: on SQLite 502 is bound as a number, elsewhere as
// the text 502.
std::string FilterBuilder::PathOperand(const json& v) {
  return JsonPathIsTyped(d_) ? BindValue(v) : BindText(PlainText(v));
}

Result<std::string> FilterBuilder::PathEquality(const std::string& column, const std::string& path,
                                                const json& value) {
  if (value.is_array()) {
    if (value.size() > kMaxBoundValues) return TooManyValues();
    if (value.empty()) return std::string("1=0");
    std::vector<std::string> alts;
    for (const auto& e : value) {
      // The path is rebuilt for each element because its keys are bound values. On PostgreSQL
      // device.settings.port with [502, 503] uses :p0 to :p2 for the first alternative and :p3 to
      // :p5 for the second. Separate alternatives also let a null element become IS NULL.
      Result<std::string> expr = PathExpr(column, path);
      if (!expr.ok()) return std::move(expr).error();
      alts.push_back(e.is_null() ? *expr + " IS NULL" : *expr + " = " + PathOperand(e));
    }
    return "(" + Join(alts, " OR ") + ")";
  }
  // Reached when the operand of a lone "$eq" is itself an object; it adds no condition.
  if (value.is_object() && !AsTimeOperand(value)) return std::string();
  Result<std::string> expr = PathExpr(column, path);
  if (!expr.ok()) return std::move(expr).error();
  if (value.is_null()) return *expr + " IS NULL";
  return *expr + " = " + PathOperand(value);
}

}  // namespace service::database
