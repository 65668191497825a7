#pragma once

// The service's JSON output form: object members sorted by key (as
// nlohmann::json stores them) and the characters <, > and & written as
// \u003c, \u003e and \u0026 so that answers are safe to embed in HTML.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace service {

// Deepest nesting of arrays and objects that ParseJSON accepts. Copying,
// comparing and writing a document recurse once per level, so this bound is
// what keeps a hostile document from exhausting the stack.
inline constexpr int kMaxJSONDepth = 512;

// The error text for a document nested deeper than kMaxJSONDepth.
inline constexpr std::string_view kErrJSONTooDeep =
    "parse error: JSON nested deeper than 512 levels";

// Reads JSON text that comes from outside the process (requests, drivers,
// sibling services, stores, tokens). Accepts what nlohmann::json::parse
// accepts, except documents nested deeper than kMaxJSONDepth, which are
// refused without recursing or building the deep part. Never throws: on
// failure returns false, sets *out to a discarded value and *error (when not
// null) to nlohmann's parse error text or kErrJSONTooDeep.
bool ParseJSON(std::string_view text, nlohmann::json* out, std::string* error);

// The same for documents whose member order matters to the caller.
bool ParseJSON(std::string_view text, nlohmann::ordered_json* out, std::string* error);

// Compact JSON text of `value`. Invalid UTF-8 inside texts is replaced by
// U+FFFD instead of failing, so writing never throws.
std::string ToJSON(const nlohmann::json& value);

// The same for documents whose member order is fixed by the caller (the
// members keep their insertion order). A name of its own, so that values that
// convert to either JSON type still call ToJSON unambiguously.
std::string ToJSONKeepingOrder(const nlohmann::ordered_json& value);

// Replaces <, > and & by their \u escapes. Only valid on JSON text: these
// characters can occur there only inside strings, where the escape keeps the
// meaning.
std::string EscapeHTMLInJSON(std::string text);

}  // namespace service
