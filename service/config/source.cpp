/*
 * Turns files, folders, environment variables and single documents into trees of maps, and merges
 * such trees. ReadFileSource hands files to ReadOneFile, which calls ParseDocument, and that picks
 * a converter by format. The converters and MergeInto build maps through MergeMember, which looks
 * keys up with FindKey and so keeps one spelling per key. SetPath uses the same lookup for dotted
 * names. ResolveEncoded is a separate pass over a finished tree that nothing here calls, so
 * ENC(...) text stays encoded until a caller runs it.
 */
#include "service/config/source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <yaml-cpp/yaml.h>
#include <pugixml.hpp>

#include "service/json/json.h"

extern char** environ;  // NOLINT: POSIX

namespace service::config {

namespace {

// Takes the key first and the format second. ParseDocument must pass them in that order.
constexpr std::string_view kUnsupportedFormat = "unsupported key: %s format: %s";
constexpr std::string_view kEncPrefix = "ENC(";
constexpr std::string_view kEncSuffix = ")";

// Handles ASCII by hand, so the result does not depend on the locale and bytes above 0x7f pass
// unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

ResponseError Fail(std::string text) { return InternalError(std::move(text)); }

// Keeps empty pieces: "a..b" gives "a", "" and "b", and empty text gives one empty string, so the
// result holds at least one element.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Declared ahead because Normalize and MergeMember call each other.
void MergeMember(Tree& map, const std::string& key, const Tree& value);

// A copy of `value` whose maps hold each key once (case-insensitively).
Tree Normalize(const Tree& value) {
  if (value.is_object()) {
    Tree out = Tree::object();
    // With {"K": 2, "k": 1}, K is stored first, then k finds it and overwrites the value, leaving
    // {"K": 1}.
    for (const auto& [k, v] : value.items()) MergeMember(out, k, v);
    return out;
  }
  if (value.is_array()) {
    Tree out = Tree::array();
    for (const auto& v : value) out.push_back(Normalize(v));
    return out;
  }
  return value;
}

// `map` must be an object. For a scalar or a list, FindKey would return nullptr and map[key] would
// throw.
void MergeMember(Tree& map, const std::string& key, const Tree& value) {
  Tree* existing = FindKey(map, key);
  if (existing == nullptr) {
    // The new value may itself hold keys that differ only in case, so it is normalized before it
    // is stored.
    map[key] = Normalize(value);
  } else if (existing->is_object() && value.is_object()) {
    // Merging into the stored map keeps the members that `value` does not mention.
    for (const auto& [k, v] : value.items()) MergeMember(*existing, k, v);
  } else {
    *existing = Normalize(value);
  }
}

// ---- JSON ----

Tree FromOrdered(const nlohmann::ordered_json& value) {
  // ordered_json keeps members as written, whereas Tree sorts them. Parsing straight into a Tree
  // would let the sort order decide between "servername" and "ServerName".
  if (value.is_object()) {
    Tree out = Tree::object();
    // Members in document order, so a later spelling of a key wins.
    for (const auto& [k, v] : value.items()) MergeMember(out, k, FromOrdered(v));
    return out;
  }
  if (value.is_array()) {
    Tree out = Tree::array();
    for (const auto& v : value) out.push_back(FromOrdered(v));
    return out;
  }
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>();
  // Must come before the signed test, because is_number_integer is also true for unsigned values.
  // In the other order 18446744073709551615 would turn into -1.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) return value.get<double>();
  return nullptr;
}

// ---- YAML ----

bool IsDigits(std::string_view s) {
  // Empty text does not count as digits. LooksLikeFloat relies on that to refuse "1e" and ".".
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// YAML core-schema float: [-+]? ( . digits | digits [ . digits? ] ) [ (e|E) [-+]? digits ],
// with a "." or an exponent present.
bool LooksLikeFloat(std::string_view s) {
  // For "-1.5e3" the sign goes first, then the exponent "3" is split off, and the mantissa "1.5"
  // divides into "1" and "5".
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  size_t exp = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, exp);
  if (exp != std::string_view::npos) {
    std::string_view e = s.substr(exp + 1);
    if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
    if (!IsDigits(e)) return false;
  }
  size_t dot = mantissa.find('.');
  // Without a dot the exponent is what makes a float: "1e3" passes, "12" does not.
  if (dot == std::string_view::npos) return exp != std::string_view::npos && IsDigits(mantissa);
  std::string_view whole = mantissa.substr(0, dot);
  std::string_view frac = mantissa.substr(dot + 1);
  // ".5" and "5." both pass. ".inf" and ".nan" fail here and therefore stay text.
  if (whole.empty()) return IsDigits(frac);
  return IsDigits(whole) && (frac.empty() || IsDigits(frac));
}

// Resolves an untagged plain scalar the way YAML's core schema does; numbers
// with leading zeros or out of range stay text so that no digits are lost.
Tree ResolvePlain(const std::string& s) {
  // The empty test also protects digits[0] below.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view digits = s;
  bool negative = false;
  if (digits[0] == '-' || digits[0] == '+') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (IsDigits(digits)) {
    // "0" alone is a number, but "0123" and "-007" are returned as written.
    if (digits.size() > 1 && digits[0] == '0') return s;
    int64_t v = 0;
    // from_chars accepts a leading minus but no plus, so "+5" is rebuilt as "5".
    std::string signed_digits = (negative ? "-" : "") + std::string(digits);
    auto [ptr, ec] =
        std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), v);
    if (ec != std::errc() || ptr != signed_digits.data() + signed_digits.size()) return s;
    return v;
  }
  // The shape is checked first because strtod alone would also accept "0x10", "inf" and "nan".
  if (LooksLikeFloat(s)) {
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(s.c_str(), &end);
    // A value out of range, such as 1e999, sets errno and falls through to text.
    if (errno == 0 && end == s.c_str() + s.size()) return d;
  }
  return s;
}

// `key` serves only to name the document in errors. Call this inside a try block, as ParseDocument
// does, because a list or map used as a key makes it throw.
Tree FromYaml(const YAML::Node& node, std::string_view key) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      // "?" marks an untagged plain scalar; quoted scalars carry "!".
      if (tag == "?" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
          tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
        return ResolvePlain(node.Scalar());
      }
      // Quoted scalars and those tagged !!str end here, so '8080' stays text.
      return node.Scalar();
    }
    case YAML::NodeType::Sequence: {
      Tree out = Tree::array();
      for (const auto& item : node) out.push_back(FromYaml(item, key));
      return out;
    }
    case YAML::NodeType::Map: {
      Tree out = Tree::object();
      for (const auto& item : node) {
        if (!item.first.IsScalar()) {
          throw std::runtime_error("a map key that is not a scalar in " + std::string(key));
        }
        // Keys are taken as raw text without typing, so a key written as 1 or true becomes "1" or
        // "true".
        MergeMember(out, item.first.Scalar(), FromYaml(item.second, key));
      }
      return out;
    }
  }
  return nullptr;
}

// ---- XML ----

Tree FromXmlElement(const pugi::xml_node& element) {
  // One child element is enough to make this a map, and then any text beside the children is
  // dropped. Attributes are not read in either case.
  bool has_children = false;
  for (const auto& child : element.children()) {
    if (child.type() == pugi::node_element) {
      has_children = true;
      break;
    }
  }
  if (!has_children) {
    // Text and CDATA pieces are joined in order, and an element with neither yields an empty
    // string.
    std::string text;
    for (const auto& child : element.children()) {
      if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
        text += child.value();
      }
    }
    return text;
  }
  // Siblings of one name (compared without regard to case) form a list.
  std::vector<std::pair<std::string, std::vector<Tree>>> groups;
  for (const auto& child : element.children()) {
    if (child.type() != pugi::node_element) continue;
    // A linear search keeps the groups in document order and remembers the first spelling of each
    // name.
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return KeyEquals(g.first, child.name()); });
    if (it == groups.end()) {
      groups.emplace_back(child.name(), std::vector<Tree>{});
      it = std::prev(groups.end());
    }
    it->second.push_back(FromXmlElement(child));
  }
  Tree out = Tree::object();
  for (auto& [name, values] : groups) {
    // A name that occurs once is stored directly, so XML cannot express a list of one. The reader
    // of the tree has to accept a single value where it wants a list.
    if (values.size() == 1) {
      MergeMember(out, name, values.front());
    } else {
      Tree list = Tree::array();
      for (auto& v : values) list.push_back(std::move(v));
      // Plain assignment is enough, since no two groups have names that are equal without case.
      out[name] = std::move(list);
    }
  }
  return out;
}

// Deepest element nesting under `root`, walked without recursion: pugixml
// reads any depth, and FromXmlElement recurses once per level.
int ElementDepth(const pugi::xml_node& root) {
  // `depth` counts the levels below the root and the + 1 counts the root itself. For
  // <a><b>t</b></a>, a gives 1, b gives 2, and the text node is not counted.
  int deepest = 0;
  int depth = 0;
  pugi::xml_node n = root;
  while (n) {
    if (n.type() == pugi::node_element) deepest = std::max(deepest, depth + 1);
    if (n.first_child()) {
      n = n.first_child();
      ++depth;
      continue;
    }
    // Climbs until some ancestor has a further sibling. Stopping at the root keeps the walk from
    // moving on to the root's own siblings.
    while (n != root && !n.next_sibling()) {
      n = n.parent();
      --depth;
    }
    if (n == root) break;
    n = n.next_sibling();
  }
  return deepest;
}

Result<Tree> ParseXml(std::string_view key, std::string_view text) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size());
  if (!parsed) {
    return Fail(Sprintf("xml %s: %s at offset %d", key, parsed.description(),
                        static_cast<int64_t>(parsed.offset)));
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return Fail(Sprintf("xml %s: no root element", key));
  // Has to run before FromXmlElement. Exactly kMaxJSONDepth levels are still accepted.
  if (ElementDepth(root) > kMaxJSONDepth) {
    return Fail(Sprintf("xml %s: elements nested deeper than %d levels", key, kMaxJSONDepth));
  }
  Tree out = FromXmlElement(root);
  // A root with text only holds no keys.
  if (!out.is_object()) out = Tree::object();
  return out;
}

// Null means an empty document, such as a YAML file holding nothing but comments, and counts as a
// map without keys. Lists and scalars are errors.
Result<Tree> RequireMap(std::string_view key, std::string_view format, Tree tree) {
  if (tree.is_null()) return Tree::object();
  if (!tree.is_object()) {
    return Fail(Sprintf("%s %s: the document is not a map of keys", format, key));
  }
  return tree;
}

Result<Tree> ReadOneFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Sprintf("open %s: %s", path.string(), std::strerror(errno)));
  std::ostringstream buf;
  buf << in.rdbuf();
  // Tests `in` and not `buf`: copying an empty file sets failbit on `buf`, yet that is no read
  // error and simply gives empty text.
  if (in.bad()) return Fail(Sprintf("read %s: %s", path.string(), std::strerror(errno)));
  std::string name = path.filename().string();
  // Takes the bare file name, because a dot in a folder name would mislead FormatOf:
  // "conf.d/README" would give "d/README".
  std::string format = FormatOf(name);
  // A name without "." is one plain value under that name.
  std::string key = format.empty() ? name : path.string();
  return ParseDocument(key, format, buf.str());
}

}  // namespace

// Comparing lengths first works because Lower maps one byte to one byte.
bool KeyEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// An exact match wins over one that differs in case, which matters for trees that were not
// normalized. The pointer leads into `map` and must not outlive the member.
const Tree* FindKey(const Tree& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  auto exact = map.find(key);
  if (exact != map.end()) return &*exact;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (KeyEquals(it.key(), key)) return &*it;
  }
  return nullptr;
}

Tree* FindKey(Tree& map, std::string_view key) {
  return const_cast<Tree*>(FindKey(static_cast<const Tree&>(map), key));
}

void MergeInto(Tree& dst, const Tree& src) {
  // A `src` that is not a map, null included, replaces the whole of `dst`.
  if (!src.is_object()) {
    dst = Normalize(src);
    return;
  }
  if (!dst.is_object()) dst = Tree::object();
  for (const auto& [k, v] : src.items()) MergeMember(dst, k, v);
}

void SetPath(Tree& root, const std::vector<std::string>& path, Tree value) {
  if (path.empty()) return;
  if (!root.is_object()) root = Tree::object();
  Tree* cur = &root;
  // Stops one short of the end, since the last key receives the value. For app.log.level over
  // {"app": {"log": 1}}, the 1 is replaced by an empty map and level is then added to it.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    Tree* next = FindKey(*cur, path[i]);
    if (next == nullptr) {
      next = &((*cur)[path[i]] = Tree::object());
    } else if (!next->is_object()) {
      *next = Tree::object();
    }
    cur = next;
  }
  // The value replaces what was there without merging, so App=x after app.log.level=3 drops the
  // whole log map.
  Tree* last = FindKey(*cur, path.back());
  if (last == nullptr) {
    (*cur)[path.back()] = std::move(value);
  } else {
    *last = std::move(value);
  }
}

// Case is kept, so "config.JSON" yields "JSON", which ParseDocument does not know. A name ending
// in "." yields empty text, just like a name without a dot.
std::string FormatOf(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return std::string(name.substr(dot + 1));
}

Result<Tree> ParseDocument(std::string_view key, std::string_view format, std::string_view text) {
  if (format.empty()) {
    Tree out = Tree::object();
    SetPath(out, Split(key, '.'), std::string(text));
    return out;
  }
  // yaml-cpp reports bad input by throwing, as does FromYaml. The handler turns both into an error
  // result.
  try {
    if (format == "json") {
      nlohmann::ordered_json doc;
      if (std::string err; !service::ParseJSON(text, &doc, &err)) {
        return Fail(Sprintf("%s %s: %s", format, key, err));
      }
      return RequireMap(key, format, FromOrdered(doc));
    }
    if (format == "yaml") {
      return RequireMap(key, format, FromYaml(YAML::Load(std::string(text)), key));
    }
  } catch (const std::exception& e) {
    return Fail(Sprintf("%s %s: %s", format, key, e.what()));
  }
  if (format == "xml") return ParseXml(key, text);
  return Fail(Sprintf(kUnsupportedFormat, key, format));
}

Result<Tree> ReadFileSource(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  // Tested before `ec`, since a missing path may set that too. This way the message has fixed
  // wording.
  if (st.type() == fs::file_type::not_found) {
    return Fail(Sprintf("open %s: no such file or directory", path));
  }
  if (ec) return Fail(Sprintf("open %s: %s", path, ec.message()));
  if (!fs::is_directory(st)) return ReadOneFile(path);

  std::vector<fs::path> files;
  // increment(ec) reports failures through `ec`, where ++ would throw. An error from
  // is_regular_file ends the loop in the same way.
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  if (ec) return Fail(Sprintf("read folder %s: %s", path, ec.message()));
  // Directory iteration has no defined order, and the merge depends on order. Names compare as
  // text, so "10.yaml" comes before "2.yaml".
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  Tree out = Tree::object();
  for (const auto& f : files) {
    auto tree = ReadOneFile(f);
    if (!tree.ok()) return std::move(tree).error();
    MergeInto(out, *tree);
  }
  return out;
}

Tree EnvSource(const std::vector<std::string>& entries) {
  Tree out = Tree::object();
  for (const auto& entry : entries) {
    size_t eq = entry.find('=');
    // Skips entries without a name or without "=". Only the first "=" divides, so
    // App.ServerName=a=b has the value "a=b".
    if (eq == 0 || eq == std::string::npos) continue;
    SetPath(out, Split(std::string_view(entry).substr(0, eq), '.'), entry.substr(eq + 1));
  }
  return out;
}

Tree EnvironmentSource() {
  std::vector<std::string> entries;
  // `environ` itself may be null, for instance after clearenv(). No other thread may change the
  // environment while this loop runs.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return EnvSource(entries);
}

// Works in groups of four characters, six bits apiece, giving up to three bytes. A group is
// written out only once it is complete, so a fault loses the current group but none before it.
std::string DecodeBase64Lenient(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto skip_newlines = [&](size_t& i) {
    while (i < text.size() && (text[i] == '\n' || text[i] == '\r')) ++i;
  };
  std::string out;
  size_t i = 0;
  while (true) {
    int group[4] = {0, 0, 0, 0};
    int n = 0;  // characters of this group read so far
    bool padded = false;
    while (n < 4) {
      skip_newlines(i);
      if (i == text.size()) {
        // Input ended inside a group: without its padding the group is lost.
        return out;
      }
      char c = text[i++];
      int v = value_of(c);
      if (v >= 0) {
        group[n++] = v;
        continue;
      }
      // "=" may stand only in third or fourth place. Any other character outside the alphabet ends
      // the decoding: "c2Vj*mV0" gives "sec".
      if (c != '=' || n < 2) return out;
      if (n == 2) {
        // "xx" must be followed by "==".
        skip_newlines(i);
        if (i == text.size() || text[i] != '=') return out;
        ++i;
      }
      padded = true;
      break;
    }
    // "c2Vj" has the values 28, 54, 21 and 35, which combine to 0x736563, the bytes of "sec".
    uint32_t bits = (group[0] << 18) | (group[1] << 12) | (group[2] << 6) | group[3];
    out += static_cast<char>((bits >> 16) & 0xff);
    // `n` counts data characters, so two give one byte, three give two and four give three: "cw=="
    // yields just "s".
    if (n >= 3) out += static_cast<char>((bits >> 8) & 0xff);
    if (n == 4) out += static_cast<char>(bits & 0xff);
    if (padded) return out;  // anything after the padding is malformed
    skip_newlines(i);
    if (i == text.size()) return out;
  }
}

void ResolveEncoded(Tree& tree) {
  if (tree.is_object() || tree.is_array()) {
    for (auto& v : tree) ResolveEncoded(v);
    return;
  }
  if (!tree.is_string()) return;
  const std::string& s = tree.get_ref<const std::string&>();
  // "ENC()" is the shortest text that qualifies, and it becomes empty. The comparison is
  // case-sensitive.
  if (s.size() >= kEncPrefix.size() + kEncSuffix.size() && s.starts_with(kEncPrefix) &&
      s.ends_with(kEncSuffix)) {
    // `s` refers into `tree`, so the decoded string has to be complete before the assignment
    // replaces the node. The result is not examined again: one call removes one layer.
    tree = DecodeBase64Lenient(std::string_view(s).substr(
        kEncPrefix.size(), s.size() - kEncPrefix.size() - kEncSuffix.size()));
  }
}

}  // namespace service::config
