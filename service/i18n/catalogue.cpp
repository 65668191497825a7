/*
 * Loads language files into a map from lower-cased tag to message texts, then picks a language for
 * a request and fills in its messages. Load builds the whole map and returns it as a shared
 * pointer to const, and the other methods only read it. A request goes through Choose, which turns
 * to Match only for the Accept-Language header; the tag it returns can be passed to Localize,
 * which looks up the text and hands it to Render. Lookups lower-case the tag first, because the
 * keys are stored that way.
 */
#include "service/i18n/catalogue.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace service::i18n {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters for bytes above 7F: tolower on a negative char is undefined.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the caller's storage, so it must not outlive the string behind it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IsLanguageTag(std::string_view tag) {
  if (tag.empty()) return false;
  size_t start = 0;
  bool first = true;
  // The bound is <= so that a trailing separator yields one last empty part: "en-" reaches start 3
  // with size 3 and is refused.
  while (start <= tag.size()) {
    size_t end = tag.find_first_of("-_", start);
    if (end == std::string_view::npos) end = tag.size();
    std::string_view part = tag.substr(start, end - start);
    if (part.empty() || part.size() > 8) return false;
    for (char c : part) {
      bool ok = first ? std::isalpha(static_cast<unsigned char>(c))
                      : std::isalnum(static_cast<unsigned char>(c));
      if (!ok) return false;
    }
    if (first && part.size() < 2) return false;
    first = false;
    start = end + 1;
  }
  return true;
}

// Makes one pass over the text, so braces inside an inserted value are not expanded again. An
// opening "{{" without a closing "}}" ends the loop, and the final append copies the rest
// unchanged.
std::string Render(std::string_view text, const nlohmann::json& data) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    std::string_view field = Trim(text.substr(open + 2, close - open - 2));
    // Only names with a leading dot are fields; other braces are copied as written. The rest is
    // one flat key, so {{.a.b}} looks up "a.b", not a nested value.
    if (!field.empty() && field.front() == '.') {
      field.remove_prefix(1);
      if (data.is_object()) {
        auto it = data.find(std::string(field));
        if (it != data.end() && !it->is_null()) {
          out += it->is_string() ? it->get<std::string>() : it->dump();
        }
      }
    } else {
      out.append(text.substr(open, close + 2 - open));
    }
    pos = close + 2;
  }
  out.append(text.substr(pos));
  return out;
}

Result<std::shared_ptr<const Catalogues>> Catalogues::Load(const std::string& folder) {
  auto cat = std::make_shared<Catalogues>();
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (!entry.is_directory()) files.push_back(entry.path());
  }
  // A folder that cannot be opened gives an end iterator, so the loop above is skipped and the
  // error surfaces here.
  if (ec) return InternalError(Sprintf("open %s: %s", folder, ec.message()));
  // Directory order is unspecified. Sorting fixes which bad file is reported first and, when names
  // differ only in case, which file's texts win.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::string name = path.filename().string();
    std::string tag = name.ends_with(".yaml") ? name.substr(0, name.size() - 5) : name;
    if (!IsLanguageTag(tag)) {
      return InternalError(Sprintf("language: tag is not well-formed: %s", tag));
    }
    try {
      YAML::Node root = YAML::LoadFile(path.string());
      // The entry is made before the null check, so an empty file still counts as a language for
      // Has and Languages.
      auto& texts = cat->texts_[Lower(tag)];
      if (root.IsNull()) continue;
      if (!root.IsMap()) return InternalError(Sprintf("%s: not a map of messages", path.string()));
      for (const auto& kv : root) {
        if (!kv.second.IsScalar()) {
          return InternalError(
              Sprintf("%s: message %s is not a text", path.string(), kv.first.as<std::string>()));
        }
        texts[kv.first.as<std::string>()] = kv.second.as<std::string>();
      }
    } catch (const std::exception& e) {
      // Parse failures and failed conversions in yaml-cpp throw; they become error results here,
      // and the partly filled catalogue is dropped.
      return InternalError(Sprintf("%s: %s", path.string(), e.what()));
    }
  }
  return std::shared_ptr<const Catalogues>(cat);
}

bool Catalogues::Has(std::string_view language) const { return texts_.count(Lower(language)) > 0; }

std::string Catalogues::Localize(std::string_view language, std::string_view id,
                                 const nlohmann::json& data) const {
  auto lang = texts_.find(Lower(language));
  if (lang == texts_.end()) return {};
  auto it = lang->second.find(std::string(id));
  if (it == lang->second.end()) return {};
  return Render(it->second, data);
}

std::string Catalogues::Match(std::string_view accept_language) const {
  // Entries "tag;q=0.8", best quality first; a tag matches a catalogue of the
  // same tag, else one of its base language.
  struct Entry {
    std::string tag;
    double q;
    size_t order;
  };
  std::vector<Entry> entries;
  size_t start = 0, order = 0;
  while (start < accept_language.size()) {
    size_t end = accept_language.find(',', start);
    if (end == std::string_view::npos) end = accept_language.size();
    std::string_view part = Trim(accept_language.substr(start, end - start));
    start = end + 1;
    if (part.empty()) continue;
    double q = 1.0;
    size_t semi = part.find(';');
    std::string_view tag = Trim(part.substr(0, semi));
    if (semi != std::string_view::npos) {
      std::string_view param = Trim(part.substr(semi + 1));
      // Only a q directly after the first semicolon is read; otherwise the quality stays 1. A
      // value that does not parse counts as 0, which drops the entry below.
      if (param.starts_with("q=")) {
        try {
          q = std::stod(std::string(param.substr(2)));
        } catch (...) {
          q = 0;
        }
      }
    }
    if (q > 0 && tag != "*") entries.push_back({Lower(tag), q, order++});
  }
  // A stable sort keeps header order among equal qualities.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.q > b.q; });
  // Each entry tries all three steps before the next one gets a turn: with only "en" loaded,
  // "en-US" becomes "en-us", misses, then matches its base "en".
  for (const auto& e : entries) {
    std::string tag = e.tag;
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (texts_.count(tag)) return tag;
    std::string base = tag.substr(0, tag.find('-'));
    if (texts_.count(base)) return base;
    // Last resort is a sibling region: with only "zh-tw" loaded, "zh-cn" gets "zh-tw". Map order
    // decides between several siblings.
    for (const auto& [lang, unused] : texts_) {
      if (lang.substr(0, lang.find('-')) == base) return lang;
    }
  }
  return {};
}

std::string Catalogues::Choose(std::string_view lang, std::string_view locale,
                               std::string_view accept_language) const {
  std::string chosen;
  if (!lang.empty()) {
    chosen = std::string(lang);
  } else if (!locale.empty()) {
    chosen = std::string(locale);
  } else {
    chosen = Match(accept_language);
  }
  // An explicit lang or locale gets no base-language fallback: "en-US" with only "en" loaded ends
  // at the default.
  if (chosen.empty() || !Has(chosen)) return kDefaultLanguage;
  return Lower(chosen);
}

std::vector<std::string> Catalogues::Languages() const {
  std::vector<std::string> out;
  for (const auto& [lang, unused] : texts_) out.push_back(lang);
  return out;
}

}  // namespace service::i18n
