#pragma once

// Decoding a configuration tree into a record, and printing a record, through
// the record's Visit(v), which lists each field once as v("Name", field) or
// v("Name", field, FieldKind::kSecret).
//
// Decoding looks fields up without regard to case, leaves a field whose key
// is missing (or null) as it was, and converts loosely: numbers and booleans
// from text, text from numbers, a list from one comma-separated text or from
// a single value. A value that cannot be converted is an error naming the
// dotted key path.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/config/app_config.h"
#include "service/config/source.h"
#include "service/errors/result.h"

namespace service::config {

class Decoder;
class Printer;

template <class T>
concept VisitableRecord = requires(T& t, Decoder& d) {
  t.Visit(d);
};

// Scalar and loosely typed fields.
Status DecodeValue(const Tree& value, std::string& out, const std::string& path);
Status DecodeValue(const Tree& value, int& out, const std::string& path);
Status DecodeValue(const Tree& value, int64_t& out, const std::string& path);
Status DecodeValue(const Tree& value, bool& out, const std::string& path);
Status DecodeValue(const Tree& value, std::vector<std::string>& out, const std::string& path);
Status DecodeValue(const Tree& value, std::map<std::string, std::string>& out,
                   const std::string& path);
Status DecodeValue(const Tree& value, nlohmann::json& out, const std::string& path);

// The error for a value of the wrong shape at `path`.
ResponseError ShapeError(const std::string& path, const Tree& value, std::string_view expected);

template <VisitableRecord R>
Status DecodeValue(const Tree& value, R& out, const std::string& path);
template <VisitableRecord R>
Status DecodeValue(const Tree& value, std::vector<R>& out, const std::string& path);
template <VisitableRecord R>
Status DecodeValue(const Tree& value, std::map<std::string, R>& out, const std::string& path);

// Visitor that fills a record's fields from one map of the tree.
class Decoder {
 public:
  Decoder(const Tree& map, std::string path) : map_(map), path_(std::move(path)) {}

  template <class T>
  void operator()(std::string_view name, T& field, FieldKind = FieldKind::kPlain) {
    if (!status_.ok()) return;
    const Tree* value = FindKey(map_, name);
    if (value == nullptr || value->is_null()) return;
    status_ = DecodeValue(*value, field, Child(name));
  }

  Status status() && { return std::move(status_); }

 private:
  std::string Child(std::string_view name) const {
    return path_.empty() ? std::string(name) : path_ + "." + std::string(name);
  }

  const Tree& map_;
  std::string path_;
  Status status_;
};

template <VisitableRecord R>
Status DecodeValue(const Tree& value, R& out, const std::string& path) {
  if (!value.is_object()) return ShapeError(path, value, "a map");
  Decoder d(value, path);
  out.Visit(d);
  return std::move(d).status();
}

// Lists of records are replaced as a whole; a single map is a list of one.
template <VisitableRecord R>
Status DecodeValue(const Tree& value, std::vector<R>& out, const std::string& path) {
  std::vector<R> items;
  if (value.is_object()) {
    items.emplace_back();
    if (auto st = DecodeValue(value, items.back(), path); !st.ok()) return st;
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      items.emplace_back();
      std::string item_path = path + "[" + std::to_string(i) + "]";
      if (value[i].is_null()) continue;
      if (auto st = DecodeValue(value[i], items.back(), item_path); !st.ok()) return st;
    }
  } else {
    return ShapeError(path, value, "a list of maps");
  }
  out = std::move(items);
  return Ok();
}

// Keys are kept as written; an entry already present is decoded over.
template <VisitableRecord R>
Status DecodeValue(const Tree& value, std::map<std::string, R>& out, const std::string& path) {
  if (!value.is_object()) return ShapeError(path, value, "a map");
  for (const auto& [key, item] : value.items()) {
    if (item.is_null()) continue;
    if (auto st = DecodeValue(item, out[key], path + "." + key); !st.ok()) return st;
  }
  return Ok();
}

// Decodes `tree` (a map) over `record`.
template <VisitableRecord R>
Status Decode(const Tree& tree, R& record) {
  if (!tree.is_object()) return ShapeError("(root)", tree, "a map");
  Decoder d(tree, "");
  record.Visit(d);
  return std::move(d).status();
}

// ---- printing ----

using PrintTree = nlohmann::ordered_json;

inline constexpr std::string_view kMask = "******";

// True for a key of a free-form block whose value must not be printed: one
// that contains "password" or "secret", or is "sk" (any case).
bool IsSecretKey(std::string_view key);
// A copy of a free-form block with the values of secret keys masked.
PrintTree MaskFreeForm(const nlohmann::json& value);

PrintTree PrintValue(const std::string& v, FieldKind kind);
PrintTree PrintValue(int v, FieldKind kind);
PrintTree PrintValue(int64_t v, FieldKind kind);
PrintTree PrintValue(bool v, FieldKind kind);
PrintTree PrintValue(const std::vector<std::string>& v, FieldKind kind);
PrintTree PrintValue(const std::map<std::string, std::string>& v, FieldKind kind);
PrintTree PrintValue(const nlohmann::json& v, FieldKind kind);

template <class R>
concept PrintableRecord = requires(R& r, Printer& p) {
  r.Visit(p);
};

template <PrintableRecord R>
PrintTree PrintValue(const R& v, FieldKind kind);
template <PrintableRecord R>
PrintTree PrintValue(const std::vector<R>& v, FieldKind kind);
template <PrintableRecord R>
PrintTree PrintValue(const std::map<std::string, R>& v, FieldKind kind);

// Visitor that writes a record's fields in declared order.
class Printer {
 public:
  template <class T>
  void operator()(std::string_view name, const T& field, FieldKind kind = FieldKind::kPlain) {
    out_[std::string(name)] = PrintValue(field, kind);
  }
  PrintTree Take() && { return std::move(out_); }

 private:
  PrintTree out_ = PrintTree::object();
};

template <PrintableRecord R>
PrintTree PrintValue(const R& v, FieldKind) {
  Printer p;
  // Visit is declared non-const; printing does not modify the record.
  const_cast<R&>(v).Visit(p);
  return std::move(p).Take();
}

template <PrintableRecord R>
PrintTree PrintValue(const std::vector<R>& v, FieldKind kind) {
  PrintTree out = PrintTree::array();
  for (const auto& item : v) out.push_back(PrintValue(item, kind));
  return out;
}

template <PrintableRecord R>
PrintTree PrintValue(const std::map<std::string, R>& v, FieldKind kind) {
  PrintTree out = PrintTree::object();
  for (const auto& [key, item] : v) out[key] = PrintValue(item, kind);
  return out;
}

// The record as an ordered tree: keys are the declared field names in
// declared order; secret fields and secret keys of free-form blocks masked.
template <PrintableRecord R>
PrintTree ToPrintable(const R& record) {
  return PrintValue(record, FieldKind::kPlain);
}

// Indented JSON text (one space per level) followed by a newline, or the
// encoder's error (for example text that is not valid UTF-8).
Result<std::string> ToIndentedJSON(const PrintTree& tree);

}  // namespace service::config
