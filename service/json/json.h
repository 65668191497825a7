#pragma once

// The service's JSON output form: object members sorted by key (as
// nlohmann::json stores them) and the characters <, > and & written as
// \u003c, \u003e and \u0026 so that answers are safe to embed in HTML.

#include <string>

#include <nlohmann/json.hpp>

namespace service {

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
