#pragma once

// Message catalogues: one YAML file per language in a folder, named by the
// language tag followed by ".yaml", mapping message identifiers (the decimal
// error codes) to texts. A text may use template fields written {{.Name}},
// replaced by the value of "Name" in the error's data (texts as they are,
// other values in their JSON form; a field the data lacks becomes empty).

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/errors/result.h"

namespace service::i18n {

inline constexpr char kDefaultLanguage[] = "zh";

class Catalogues {
 public:
  // Loads every file of `folder`; a file whose name (less ".yaml") is not a
  // language tag, or that is not a YAML map of texts, is an error.
  static Result<std::shared_ptr<const Catalogues>> Load(const std::string& folder);

  bool Has(std::string_view language) const;
  // The localised text of `id` in `language` ("" when there is none).
  std::string Localize(std::string_view language, std::string_view id,
                       const nlohmann::json& data) const;
  // The catalogue language that best matches an Accept-Language header, or
  // "" when none does.
  std::string Match(std::string_view accept_language) const;
  // The request's language: `lang` parameter, else `locale` header, else the
  // best Accept-Language match; the default language when the choice has no
  // catalogue.
  std::string Choose(std::string_view lang, std::string_view locale,
                     std::string_view accept_language) const;

  std::vector<std::string> Languages() const;

 private:
  // Keyed by lower-cased language tag.
  std::map<std::string, std::map<std::string, std::string>> texts_;
};

// True for tags like "zh", "en-US", "zh-Hans-CN".
bool IsLanguageTag(std::string_view tag);

// Replaces {{.Name}} fields of `text` from `data`.
std::string Render(std::string_view text, const nlohmann::json& data);

}  // namespace service::i18n
