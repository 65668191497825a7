/*
 * Exercises the catalogues through real YAML files in temporary folders: choosing a language,
 * filling templates, refusing bad folders and checking tag syntax. The first test loads three
 * languages once and runs its choices and lookups against that one object.
 */
#include "service/i18n/catalogue.h"

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace service::i18n {
namespace {

TEST(CatalogueTest, LanguageChoiceAndTemplates) {
  testsupport::TempDir dir;
  dir.Write("zh.yaml", "\"100030003\": \"未找到请求路由 {{.path}}\"\n");
  // The spaces inside the first field check that names are trimmed, and the last field has no
  // value in the data.
  dir.Write("en.yaml", "\"100030003\": \"route {{ .path }} not found ({{.n}}, {{.missing}})\"\n");
  dir.Write("zh-TW.yaml", "\"1\": \"繁體\"\n");
  auto cat = Catalogues::Load(dir.Path());
  ASSERT_TRUE(cat.ok()) << cat.error().Error();
  const auto& c = **cat;

  struct Case {
    std::string lang, locale, accept, want;
  };
  // In the third row "fr" has no catalogue, so "en-US" wins through its base "en"; in the fourth,
  // "zh-tw" matches exactly and beats "en" by 0.5 to 0.4.
  const Case cases[] = {
      {"en", "zh", "", "en"},
      {"", "en", "zh", "en"},
      {"", "", "fr;q=0.9, en-US;q=0.8", "en"},
      {"", "", "fr, zh-tw;q=0.5, en;q=0.4", "zh-tw"},
      {"", "", "fr", "zh"},
      {"de", "", "", "zh"},  // no catalogue for the chosen language
      {"", "", "", "zh"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(c.Choose(tc.lang, tc.locale, tc.accept), tc.want)
        << tc.lang << "|" << tc.locale << "|" << tc.accept;
  }
  nlohmann::json data = {{"path", "/x"}, {"n", 3}};
  EXPECT_EQ(c.Localize("en", "100030003", data), "route /x not found (3, )");
  EXPECT_EQ(c.Localize("zh", "100030003", data), "未找到请求路由 /x");
  EXPECT_EQ(c.Localize("en", "42", data), "");
  EXPECT_EQ(c.Localize("fr", "100030003", data), "");
}

TEST(CatalogueTest, BadFolders) {
  testsupport::TempDir bad_name;
  bad_name.Write("messages.txt", "a: b\n");
  auto r = Catalogues::Load(bad_name.Path());
  ASSERT_FALSE(r.ok());
  // The error must name the offending file.
  EXPECT_NE(r.error().Error().find("messages.txt"), std::string::npos);

  testsupport::TempDir bad_yaml;
  bad_yaml.Write("en.yaml", "a: [b\n");
  EXPECT_FALSE(Catalogues::Load(bad_yaml.Path()).ok());

  EXPECT_FALSE(Catalogues::Load("/nonexistent/folder").ok());
}

TEST(CatalogueTest, LanguageTags) {
  for (auto tag : {"zh", "en-US", "zh-Hans-CN", "en_GB"}) EXPECT_TRUE(IsLanguageTag(tag)) << tag;
  // These cover an empty tag, a one-letter language, an empty last part, a part over eight
  // characters, a leading digit and a space.
  for (auto tag : {"", "e", "en-", "toolonglanguage", "1a", "en us"}) {
    EXPECT_FALSE(IsLanguageTag(tag)) << tag;
  }
}

}  // namespace
}  // namespace service::i18n
