// The catalogues shipped in locales/ against the codes the service answers.
// The codes are read from the sources themselves, so a code added without
// its texts fails here.

#include <yaml-cpp/yaml.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "service/i18n/catalogue.h"
#include "tests/support/process.h"

namespace service::i18n {
namespace {

namespace fs = std::filesystem;

// The folders that hold the service's code; tools/ are simulators and
// tests/ exercise errors that the service itself never answers.
const char* const kServiceFolders[] = {"internal", "service", "apiclient", "scripting", "cmd"};

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool IsServiceSource(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext != ".h" && ext != ".cpp" && ext != ".cc") return false;
  const std::string stem = path.stem().string();
  // Tests and their fixtures make up codes of their own.
  return !stem.ends_with("_test") && !stem.ends_with("_fixture") &&
         stem.find("_bench") == std::string::npos;
}

// Platform codes are nine-digit numbers starting with 1; they are written as
// constants or literals (comments that cite a code name a real one too).
void CollectCodes(const std::string& text, std::set<std::string>* codes) {
  size_t i = 0;
  while (i < text.size()) {
    if (!std::isdigit(static_cast<unsigned char>(text[i])) || (i > 0 && IsWordChar(text[i - 1]))) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && IsWordChar(text[end])) ++end;
    std::string_view token(text.data() + i, end - i);
    if (token.size() == 9 && token.front() == '1' &&
        std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      codes->insert(std::string(token));
    }
    i = end;
  }
}

std::set<std::string> SourceCodes(const fs::path& root) {
  std::set<std::string> codes;
  for (const char* folder : kServiceFolders) {
    std::error_code ec;
    if (!fs::is_directory(root / folder, ec)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      if (!entry.is_regular_file() || !IsServiceSource(entry.path())) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      CollectCodes(text, &codes);
    }
  }
  return codes;
}

// The codes of `codes` that `language` of `cat` has no text for.
std::vector<std::string> Missing(const Catalogues& cat, const std::string& language,
                                 const std::set<std::string>& codes) {
  std::vector<std::string> out;
  for (const auto& code : codes) {
    if (cat.Localize(language, code, nlohmann::json::object()).empty()) out.push_back(code);
  }
  return out;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : " ") + s;
  return out;
}

const fs::path kRoot = DRIVER_SOURCE_DIR;
const fs::path kLocales = kRoot / "locales";

std::map<std::string, std::string> ReadEntries(const std::string& language) {
  std::map<std::string, std::string> out;
  YAML::Node root = YAML::LoadFile((kLocales / (language + ".yaml")).string());
  for (const auto& kv : root) out[kv.first.as<std::string>()] = kv.second.as<std::string>();
  return out;
}

// The raw fields ("{{ .id }}" gives ".id") a text uses.
std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> out;
  for (size_t open = text.find("{{"); open != std::string::npos; open = text.find("{{", open)) {
    size_t close = text.find("}}", open);
    if (close == std::string::npos) {
      out.push_back(text.substr(open));
      break;
    }
    std::string field = text.substr(open + 2, close - open - 2);
    field.erase(0, field.find_first_not_of(' '));
    field.erase(field.find_last_not_of(' ') + 1);
    out.push_back(field);
    open = close + 2;
  }
  return out;
}

bool IsFieldName(const std::string& field) {
  return field.size() > 1 && field[0] == '.' &&
         std::all_of(field.begin() + 1, field.end(), [](char c) { return IsWordChar(c); });
}

TEST(LocalesTest, ScannerFindsServiceCodesOnly) {
  testsupport::TempDir tree;
  tree.Write("internal/bll/codes.h", "inline constexpr int kCodeNew = 130099001;\n");
  tree.Write("service/x/x.cpp", "return New400Response(100099002, \"x\");\n// 130099003 too\n");
  tree.Write("scripting/deep/more/a.cc", "int c = 100099004;");
  tree.Write("internal/bll/codes_test.cpp", "EXPECT_EQ(code, 130099005);\n");
  tree.Write("internal/grpc/hub_fixture.h", "New400Response(130099006, \"x\");\n");
  tree.Write("internal/bll/codes.md", "130099007\n");
  tree.Write("tools/sim/sim.cpp", "New400Response(130099008, \"x\");\n");
  tree.Write("service/y/y.cpp",
             "x = 1300990090 + 0x130099010 + k130099011 + 13009901 + 230099012;\n");

  const std::set<std::string> want = {"100099002", "100099004", "130099001", "130099003"};
  EXPECT_EQ(SourceCodes(tree.Path()), want);

  // A code the catalogues lack is reported for each language.
  auto cat = Catalogues::Load(kLocales.string());
  ASSERT_TRUE(cat.ok()) << cat.error().Error();
  for (const char* language : {"zh", "en"}) {
    EXPECT_EQ(Missing(**cat, language, {"130099001", "100030003"}),
              std::vector<std::string>{"130099001"})
        << language;
  }
}

TEST(LocalesTest, EveryCodeOfTheServiceHasBothTexts) {
  const auto codes = SourceCodes(kRoot);
  // The service answers dozens of codes; far fewer means the scan went wrong.
  ASSERT_GT(codes.size(), 50u);
  ASSERT_TRUE(codes.count("100030003") && codes.count("130010020"));

  auto cat = Catalogues::Load(kLocales.string());
  ASSERT_TRUE(cat.ok()) << cat.error().Error();
  EXPECT_EQ((*cat)->Languages(), (std::vector<std::string>{"en", "zh"}));
  for (const char* language : {"zh", "en"}) {
    EXPECT_EQ(Joined(Missing(**cat, language, codes)), "")
        << "codes without a text in locales/" << language << ".yaml";
  }
}

TEST(LocalesTest, BothLanguagesHoldTheSameCurrentCodes) {
  const auto codes = SourceCodes(kRoot);
  const auto zh = ReadEntries("zh");
  const auto en = ReadEntries("en");
  auto only_in = [](const auto& a, const auto& b) {
    std::vector<std::string> out;
    for (const auto& [k, v] : a) {
      if (!b.count(k)) out.push_back(k);
    }
    return Joined(out);
  };
  EXPECT_EQ(only_in(zh, en), "") << "codes only in zh.yaml";
  EXPECT_EQ(only_in(en, zh), "") << "codes only in en.yaml";

  for (const auto& [code, text] : en) {
    // A key is a code the sources still use, or a shared HTTP status code.
    bool status = code.size() == 3 && std::all_of(code.begin(), code.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; });
    EXPECT_TRUE(codes.count(code) || status) << code << " is not a code of the service";
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        << code << ": English text is not translated: " << text;
  }
  for (const auto& [code, text] : zh) {
    EXPECT_NE(text.find_first_of("\xe4\xe5\xe6\xe7\xe8\xe9"), std::string::npos)
        << code << ": Chinese text has no Chinese: " << text;
  }
}

TEST(LocalesTest, EveryFieldRendersFromTheErrorData) {
  // The errors that carry data, with their data as the service builds it.
  struct Case {
    std::string code;
    nlohmann::json data;
    std::string zh, en;
  };
  const Case cases[] = {
      {"100030001",
       {{"trace_id", "t-42"}},
       "数据库操作失败, trace_id: t-42",
       "Database operation failed, trace_id: t-42"},
      {"130010031",
       {{"id", "inst-7"}},
       "执行实例 inst-7 重载错误",
       "Reloading instance inst-7 failed"},
  };
  auto cat = Catalogues::Load(kLocales.string());
  ASSERT_TRUE(cat.ok()) << cat.error().Error();
  std::set<std::string> with_fields;
  for (const char* language : {"zh", "en"}) {
    for (const auto& [code, text] : ReadEntries(language)) {
      const auto fields = Fields(text);
      if (fields.empty()) continue;
      with_fields.insert(code);
      nlohmann::json data = nlohmann::json::object();
      for (const auto& f : fields) {
        ASSERT_TRUE(IsFieldName(f)) << language << " " << code << ": bad field \"" << f << "\"";
        data[f.substr(1)] = "<" + f.substr(1) + ">";
      }
      std::string shown = (*cat)->Localize(language, code, data);
      EXPECT_EQ(shown.find("{{"), std::string::npos) << language << " " << code << ": " << shown;
      for (const auto& f : fields) {
        EXPECT_NE(shown.find("<" + f.substr(1) + ">"), std::string::npos)
            << language << " " << code << ": " << shown;
      }
    }
  }
  std::set<std::string> known;
  for (const auto& c : cases) {
    known.insert(c.code);
    EXPECT_EQ((*cat)->Localize("zh", c.code, c.data), c.zh);
    EXPECT_EQ((*cat)->Localize("en", c.code, c.data), c.en);
  }
  // A field in a text needs an error that carries it: each such code is a case above.
  EXPECT_EQ(with_fields, known);
}

}  // namespace
}  // namespace service::i18n
