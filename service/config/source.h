#pragma once

// Configuration sources and the tree they produce. Every source yields a tree
// of maps (a JSON object); trees are merged in order, later over earlier, with
// keys compared without regard to ASCII case.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/errors/result.h"

namespace service::config {

using Tree = nlohmann::json;

// ASCII case-insensitive key equality.
bool KeyEquals(std::string_view a, std::string_view b);

// The member of `map` whose key equals `key` without regard to case, or
// nullptr. `map` that is not an object has no members.
const Tree* FindKey(const Tree& map, std::string_view key);
Tree* FindKey(Tree& map, std::string_view key);

// Merges `src` into `dst` key by key: maps are merged deeply, any other value
// (lists included) replaces what `dst` held, whatever its kind. A key keeps
// the spelling it had in `dst`. When `dst` is not a map and `src` is, `dst`
// becomes a copy of `src`.
void MergeInto(Tree& dst, const Tree& src);

// Sets the value at `path` (keys from the root), creating maps on the way and
// replacing non-map values that stand in the way.
void SetPath(Tree& root, const std::vector<std::string>& path, Tree value);

// Decodes `text` as a document of `format` ("json", "yaml" or "xml") into a
// map. `key` names the document in errors. An empty format (a name without
// ".") is one plain text value under `key`, a dotted key addressing a nested
// key. Any other format fails with "unsupported key: <key> format: <format>".
Result<Tree> ParseDocument(std::string_view key, std::string_view format, std::string_view text);

// The text after the last "." of `name`, or empty when there is none.
std::string FormatOf(std::string_view name);

// Reads a file, or every regular file of a folder in name order (later files
// override earlier ones). A file's format is the text after the last "." of
// its name. A missing path is an error.
Result<Tree> ReadFileSource(const std::string& path);

// One key per "NAME=value" entry; a NAME containing "." addresses a nested
// key. Later entries override earlier ones.
Tree EnvSource(const std::vector<std::string>& entries);
// EnvSource over the environment of this process.
Tree EnvironmentSource();

// Standard Base64 decoding that never fails: on malformed input it returns
// the bytes of the complete groups decoded before the fault.
std::string DecodeBase64Lenient(std::string_view text);

// Replaces every text value "ENC(" + base64 + ")" anywhere in the tree (maps,
// lists, lists of maps) by its decoding. Keys are left as they are.
void ResolveEncoded(Tree& tree);

}  // namespace service::config
