/*
 * Checks reading, merging and decoding of configuration trees through the public functions. File
 * tests write documents into a temporary folder and call ReadFileSource, while the others pass
 * literal text to ParseDocument, MergeInto, EnvSource or the Base64 functions. Results are mostly
 * compared with a tree built by J. That comparison is exact about key case, so the expected trees
 * also fix which spelling of a key survives.
 */
#include "service/config/source.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/config/app_config.h"
#include "service/config/codec.h"
#include "tests/support/process.h"

namespace service::config {
namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;

// Parses without normalizing, so keys that differ only in case stay apart. The merge tests need
// that for their input.
Tree J(const char* text) { return Tree::parse(text); }

// The suffix of `file` selects the parser, so the name is part of the test input.
struct FormatCase {
  const char* file;
  const char* text;
};

// The same configuration in each readable format fills the same fields.
TEST(FileSourceTest, JsonYamlAndXmlFillTheSameFields) {
  // The trees themselves differ, since XML gives the port as the text "8080" and the other two as
  // a number. Only after decoding do they agree, so this test covers converters and decoder
  // together.
  const FormatCase cases[] = {
      {"config.json", R"({"App": {"ServerName": "driver", "Server": {"HTTP": {"Port": 8080},
         "Metadata": {"Zone": "a"}}, "Redis": {"Addrs": ["r1:6379", "r2:6379"]},
         "Endpoints": [{"Host": "h1"}, {"Host": "h2", "Metadata": {"k": "v"}}]}})"},
      {"config.yaml", R"(
App:
  ServerName: driver
  Server:
    HTTP:
      Port: 8080
    Metadata:
      Zone: a
  Redis:
    Addrs:
      - r1:6379
      - r2:6379
  Endpoints:
    - Host: h1
    - Host: h2
      Metadata:
        k: v
)"},
      {"config.xml", R"(<?xml version="1.0"?>
<config>
  <App>
    <ServerName>driver</ServerName>
    <Server><HTTP><Port>8080</Port></HTTP><Metadata><Zone>a</Zone></Metadata></Server>
    <Redis><Addrs>r1:6379</Addrs><Addrs>r2:6379</Addrs></Redis>
    <Endpoints><Host>h1</Host></Endpoints>
    <Endpoints><Host>h2</Host><Metadata><k>v</k></Metadata></Endpoints>
  </App>
</config>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    auto tree = ReadFileSource(dir.Write(c.file, c.text));
    ASSERT_TRUE(tree.ok()) << tree.error().Error();
    // Points into *tree, which therefore has to stay alive until the decoding below is done.
    const Tree* app_tree = FindKey(*tree, "App");
    ASSERT_NE(app_tree, nullptr);
    AppConfig app;
    auto st = DecodeValue(*app_tree, app, "App");
    ASSERT_TRUE(st.ok()) << st.error().Error();
    EXPECT_EQ(app.ServerName, "driver");
    EXPECT_EQ(app.Server.HTTP.Port, 8080);
    EXPECT_EQ(app.Server.Metadata, (std::map<std::string, std::string>{{"Zone", "a"}}));
    EXPECT_EQ(app.Redis.Addrs, (std::vector<std::string>{"r1:6379", "r2:6379"}));
    ASSERT_EQ(app.Endpoints.size(), 2u);
    EXPECT_EQ(app.Endpoints[0].Host, "h1");
    EXPECT_EQ(app.Endpoints[1].Host, "h2");
    EXPECT_EQ(app.Endpoints[1].Metadata, (std::map<std::string, std::string>{{"k", "v"}}));
  }
}

// The suffix is compared exactly: "yml" is no alias for "yaml", and "JSON" is not "json". The
// content plays no part, since the format is refused before any parsing.
TEST(FileSourceTest, OtherFormatsAreRejectedNamingPathAndFormat) {
  TempDir dir;
  for (const char* name : {"config.toml", "config.yml", "config.JSON"}) {
    std::string path = dir.Write(name, "a = 1\n");
    auto tree = ReadFileSource(path);
    ASSERT_FALSE(tree.ok()) << name;
    std::string format = FormatOf(name);
    EXPECT_EQ(tree.error().Error(), "unsupported key: " + path + " format: " + format);
  }
}

TEST(FileSourceTest, NameWithoutDotIsOnePlainValue) {
  TempDir dir;
  auto tree = ReadFileSource(dir.Write("README", "not a document"));
  ASSERT_TRUE(tree.ok()) << tree.error().Error();
  EXPECT_EQ(*tree, J(R"({"README": "not a document"})"));
}

// The full message can be compared because its wording is fixed in ReadFileSource and does not
// come from the system.
TEST(FileSourceTest, MissingPathIsAnError) {
  TempDir dir;
  std::string path = dir.Path() + "/absent.yaml";
  auto tree = ReadFileSource(path);
  ASSERT_FALSE(tree.ok());
  EXPECT_EQ(tree.error().Error(), "open " + path + ": no such file or directory");
}

// The first three fail inside their parsers. The last two parse well but hold a list and a scalar,
// which RequireMap turns down.
TEST(FileSourceTest, MalformedDocumentsAreErrorsNamingTheFile) {
  const FormatCase cases[] = {
      {"bad.json", R"({"App": )"},
      {"bad.yaml", "App: [unclosed\n"},
      {"bad.xml", "<App><ServerName>x</App>"},
      {"list.json", "[1, 2]"},
      {"scalar.yaml", "just text\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.Write(c.file, c.text);
    auto tree = ReadFileSource(path);
    ASSERT_FALSE(tree.ok()) << c.file;
    EXPECT_NE(tree.error().Error().find(path), std::string::npos) << tree.error().Error();
  }
}

// A document with nothing but a comment loads as null, which stands for a map without keys.
TEST(FileSourceTest, EmptyYamlIsAnEmptyMap) {
  TempDir dir;
  auto tree = ReadFileSource(dir.Write("empty.yaml", "# nothing\n"));
  ASSERT_TRUE(tree.ok()) << tree.error().Error();
  EXPECT_EQ(*tree, Tree::object());
}

// The files are written out of order on purpose: b, a, c. a.json is merged first and sets the
// spelling "App", then b.yaml overrides ServerName and adds "level", and c.xml adds "Output" under
// the same Log map.
TEST(FileSourceTest, FolderMergesFilesInNameOrder) {
  TempDir dir;
  dir.Write("b.yaml", "app:\n  servername: from-b\n  log:\n    level: 4\n");
  dir.Write("a.json", R"({"App": {"ServerName": "from-a", "RunMode": "test",
                          "Log": {"Format": "json"}}})");
  dir.Write("c.xml", "<c><APP><Log><Output>stdout</Output></Log></APP></c>");
  fs::create_directory(fs::path(dir.Path()) / "sub.yaml");  // folders inside are skipped
  auto tree = ReadFileSource(dir.Path());
  ASSERT_TRUE(tree.ok()) << tree.error().Error();
  // One spelling per key (the first seen), values from the later file.
  EXPECT_EQ(*tree, J(R"({"App": {"ServerName": "from-b", "RunMode": "test",
                     "Log": {"Format": "json", "level": 4, "Output": "stdout"}}})"));
}

// a.yaml is read and merged before b.toml fails, yet the caller gets the error and no partial
// tree.
TEST(FileSourceTest, FolderWithAnUnsupportedFileFails) {
  TempDir dir;
  dir.Write("a.yaml", "App:\n  ServerName: x\n");
  std::string toml = dir.Write("b.toml", "x = 1\n");
  auto tree = ReadFileSource(dir.Path());
  ASSERT_FALSE(tree.ok());
  EXPECT_EQ(tree.error().Error(), "unsupported key: " + toml + " format: toml");
}

TEST(YamlTest, PlainScalarsAreTypedQuotedOnesStayText) {
  struct Case {
    const char* yaml;
    // Held as a Tree so that the kind is compared too: the number 8080 does not equal the text
    // "8080".
    Tree expected;
  };
  // "yes" is text because the core schema knows only the true and false spellings. The
  // twenty-digit number exceeds int64_t and keeps its digits as text, and !!str overrides the look
  // of a number.
  const Case cases[] = {
      {"v: 8080", 8080},
      {"v: -12", -12},
      {"v: '8080'", "8080"},
      {"v: \"true\"", "true"},
      {"v: 0123", "0123"},  // leading zero: digits kept as text
      {"v: 99999999999999999999", "99999999999999999999"},
      {"v: 1.5", 1.5},
      {"v: True", true},
      {"v: FALSE", false},
      {"v: yes", "yes"},
      {"v: ~", nullptr},
      {"v:", nullptr},
      {"v: abc", "abc"},
      {"v: !!str 12", "12"},
  };
  for (const auto& c : cases) {
    auto tree = ParseDocument("t.yaml", "yaml", c.yaml);
    ASSERT_TRUE(tree.ok()) << c.yaml << ": " << tree.error().Error();
    EXPECT_EQ((*tree)["v"], c.expected) << c.yaml;
  }
}

// The root's name and its attribute leave no trace in the tree. Item, item and ITEM join into one
// list under the first spelling, and numbers such as 1 stay text because XML values are not typed.
TEST(XmlTest, ElementsMapToMapsListsAndTexts) {
  auto tree = ParseDocument("t.xml", "xml", R"(<root attr="ignored">
    <Text>  spaced  </Text>
    <Empty/>
    <Data><![CDATA[<raw>]]></Data>
    <Map><A>1</A><B><C>deep</C></B></Map>
    <Item>one</Item><item>two</item><ITEM>three</ITEM>
    <Rows><Name>r1</Name></Rows><Rows><Name>r2</Name></Rows>
  </root>)");
  ASSERT_TRUE(tree.ok()) << tree.error().Error();
  EXPECT_EQ(*tree, J(R"({
    "Text": "  spaced  ",
    "Empty": "",
    "Data": "<raw>",
    "Map": {"A": "1", "B": {"C": "deep"}},
    "Item": ["one", "two", "three"],
    "Rows": [{"Name": "r1"}, {"Name": "r2"}]
  })"));
}

// Documents nested far too deep fail as documents instead of overflowing the
// stack of the tree conversion; modest nesting still reads.
TEST(ParseDocumentTest, DeepNestingIsAnErrorInEveryFormat) {
  // Builds the nested documents, since 100000 levels cannot be written out as literals.
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* format;
    // Used only in the trace label. For JSON and YAML the outer map counts as one level, so depth
    // 100 has 99 brackets.
    int depth;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"json", 100, true, "{\"a\":" + repeat("[", 99) + repeat("]", 99) + "}"},
      {"json", 100000, false, "{\"a\":" + repeat("[", 100000) + repeat("]", 100000) + "}"},
      {"yaml", 100, true, "a: " + repeat("[", 99) + repeat("]", 99)},
      {"yaml", 100000, false, "a: " + repeat("[", 100000) + repeat("]", 100000)},
      {"xml", 100, true, repeat("<a>", 100) + repeat("</a>", 100)},
      {"xml", 513, false, repeat("<a>", 513) + repeat("</a>", 513)},
      {"xml", 100000, false, repeat("<a>", 100000) + repeat("</a>", 100000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.depth));
    auto tree = ParseDocument(std::string("t.") + c.format, c.format, c.text);
    // The conditional asks for the error text only when there is an error.
    EXPECT_EQ(tree.ok(), c.ok) << (tree.ok() ? std::string() : tree.error().Error());
    // Both conditions are tested because EXPECT_EQ lets the test go on after a mismatch, when
    // there may be no error to look at.
    if (!c.ok && !tree.ok()) {
      EXPECT_NE(tree.error().Error().find(std::string("t.") + c.format), std::string::npos);
    }
  }
}

// "servername" comes first and gives the spelling, "ServerName" comes later and gives the value
// "b". The second top-level key, "app", is merged into "App" in the same way.
TEST(JsonTest, KeysDifferingInCaseCollapseLaterWins) {
  auto tree = ParseDocument("t.json", "json",
                            R"({"App": {"servername": "a", "ServerName": "b"}, "app": {"x": 1}})");
  ASSERT_TRUE(tree.ok()) << tree.error().Error();
  EXPECT_EQ(*tree, J(R"({"App": {"servername": "b", "x": 1}})"));
}

TEST(MergeTest, LaterOverridesKeyByKeyWithoutRegardToCase) {
  struct Case {
    const char* name;
    const char* dst;
    const char* src;
    const char* expected;
  };
  // In these rows the spelling comes from `dst` and the value from `src`, for nested keys as well:
  // "level" updates "Level".
  const Case cases[] = {
      {"deep maps", R"({"App": {"A": 1, "Log": {"Level": 1, "Format": "json"}}})",
       R"({"app": {"log": {"level": 5}, "B": 2}})",
       R"({"App": {"A": 1, "B": 2, "Log": {"Level": 5, "Format": "json"}}})"},
      {"lists replaced", R"({"L": [1, 2, 3]})", R"({"l": [9]})", R"({"L": [9]})"},
      {"scalar replaces map", R"({"App": {"Log": {"Level": 1}}})", R"({"APP": "text"})",
       R"({"App": "text"})"},
      {"map replaces scalar", R"({"App": "text"})", R"({"app": {"Log": {"Level": 2}}})",
       R"({"App": {"Log": {"Level": 2}}})"},
      // A tree's map is ordered by key: "K" comes before "k", so "k" wins.
      {"new keys normalised", R"({})", R"({"M": {"k": 1, "K": 2}})", R"({"M": {"K": 1}})"},
  };
  for (const auto& c : cases) {
    Tree dst = J(c.dst);
    MergeInto(dst, J(c.src));
    EXPECT_EQ(dst, J(c.expected)) << c.name;
  }
}

// The upper-case name finds the maps App, Server and HTTP that the entry before it made, but its
// last part is new and stays "HOST". "=junk" has no name and "NOEQ" no "=", so both vanish, while
// "Empty=" is kept with empty text.
TEST(EnvSourceTest, DottedNamesAddressNestedKeys) {
  Tree tree =
      EnvSource({"PATH=/usr/bin", "App.Server.HTTP.Port=9000", "APP.SERVER.HTTP.HOST=0.0.0.0",
                 "App.ServerName=a=b", "=junk", "NOEQ", "Empty="});
  EXPECT_EQ(tree, J(R"({"PATH": "/usr/bin", "Empty": "",
                   "App": {"Server": {"HTTP": {"Port": "9000", "HOST": "0.0.0.0"}},
                           "ServerName": "a=b"}})"));
}

// A scalar gives way to a map, and a map to a scalar, at the top and further down. The key keeps
// its first spelling even when the whole value changes.
TEST(EnvSourceTest, ConflictingShapesLaterWins) {
  EXPECT_EQ(EnvSource({"App=x", "app.log.level=3"}), J(R"({"App": {"log": {"level": "3"}}})"));
  EXPECT_EQ(EnvSource({"app.log.level=3", "App=x"}), J(R"({"app": "x"})"));
  EXPECT_EQ(EnvSource({"app.log=1", "App.Log.Level=3"}), J(R"({"app": {"log": {"Level": "3"}}})"));
}

TEST(EnvSourceTest, ReadsTheProcessEnvironment) {
  // Shells refuse dots in variable names, but setenv takes them, so the test can set a nested key
  // directly.
  ASSERT_EQ(setenv("ConfigTestVar.Inner.Key", "v1", 1), 0);
  Tree tree = EnvironmentSource();
  // Removed before the assertions, so that a failing ASSERT does not leave the variable behind for
  // later tests.
  unsetenv("ConfigTestVar.Inner.Key");
  const Tree* outer = FindKey(tree, "configtestvar");
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(*outer, J(R"({"Inner": {"Key": "v1"}})"));
}

TEST(Base64Test, LenientDecoding) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // In "cGFzcw" the final "cw" lacks its padding, so only "pas" comes out. "c2V=" is a complete
  // group with three data characters and yields two bytes.
  const Case cases[] = {
      {"", ""},
      {"c2VjcmV0", "secret"},
      {"cGFzcw==", "pass"},
      {"cGFzczE=", "pass1"},
      {"c2Vj\ncmV0\r\n", "secret"},  // line breaks ignored
      {"c2VjcmV0!!!!", "secret"},    // bad group: earlier groups kept
      {"c2Vj*mV0", "sec"},
      {"!abc", ""},
      {"cGFzcw", "pas"},  // a final group without its padding is lost
      {"cw", ""},
      {"cGFzcw==c2Vj", "pass"},  // data after padding
      {"cGFzcw=", "pas"},        // half padding
      {"c2V=", "se"},
      {"c=", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeBase64Lenient(c.input), c.expected) << c.input;
  }
}

TEST(EncodedValueTest, ResolvedAtAnyDepth) {
  // The raw strings need the j delimiter, because the characters )" after an encoded value would
  // otherwise end the literal.
  Tree tree = J(R"j({
    "App": {"DB": {"MySQL": {"Password": "ENC(c2VjcmV0)"}}},
    "List": ["ENC(cGFzcw==)", "plain", 5, null],
    "Rows": [{"Key": "ENC(YQ==)", "Deeper": [{"K": "ENC(Yg==)"}]}],
    "NoPrefix": "c2VjcmV0",
    "Unclosed": "ENC(c2VjcmV0",
    "Lower": "enc(c2VjcmV0)",
    "Bad": "ENC(c2Vj*mV0)",
    "Empty": "ENC()",
    "ENC(a2V5)": "key untouched"
  })j");
  ResolveEncoded(tree);
  // "Unclosed" and "Lower" are left alone because the wrapper must match exactly, case included.
  // "Bad" does have the wrapper and is therefore replaced by what decoded before the fault.
  EXPECT_EQ(tree, J(R"j({
    "App": {"DB": {"MySQL": {"Password": "secret"}}},
    "List": ["pass", "plain", 5, null],
    "Rows": [{"Key": "a", "Deeper": [{"K": "b"}]}],
    "NoPrefix": "c2VjcmV0",
    "Unclosed": "ENC(c2VjcmV0",
    "Lower": "enc(c2VjcmV0)",
    "Bad": "sec",
    "Empty": "",
    "ENC(a2V5)": "key untouched"
  })j"));
}

}  // namespace
}  // namespace service::config
