/*
 * Checks the JSON that Document builds, with no server or browser involved. SampleOps feeds the
 * tests of the document header, the parts common to all operations and the fields of single ones,
 * while the tests of path rewriting and of merging methods build small lists of their own. Many
 * expectations compare whole JSON values, so an extra or missing key fails as surely as a wrong
 * one.
 */
#include "internal/swagger/swagger.h"

#include <gtest/gtest.h>

namespace internal::swagger {
namespace {

// Each operation leaves out something different: the second has no produces, the third no tag, the
// last no parameters at all. The tests rely on there being four, on the order of their parameters
// and on "Command" being the only body record.
std::vector<Operation> SampleOps() {
  return {
      {.method = "GET",
       .path = "/driver/driver/:id/schema",
       .summary = "驱动配置结构",
       .tag = "驱动",
       .params = {{.name = "id", .in = "path", .description = "驱动ID", .required = true}},
       .produces = "application/javascript"},
      {.method = "POST",
       .path = "/driver/driver/command",
       .summary = "执行指令",
       .tag = "驱动",
       .params = {{.name = "data", .in = "body", .required = true, .schema = "Command"}}},
      {.method = "GET",
       .path = "/driver/driverInstance",
       .summary = "实例列表",
       .params = {{.name = "query", .in = "query", .description = "查询条件"}}},
      // ":id" not described by the caller.
      {.method = "DELETE", .path = "/driver/event/:id", .summary = "删除事件"},
  };
}

TEST(SwaggerDocumentTest, Header) {
  nlohmann::json doc = Document(SampleOps());
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["info"]["title"], "驱动管理管理服务");
  EXPECT_EQ(doc["info"]["description"], "驱动管理接口文档");
  // Only its presence is checked, so the version can change without touching this test.
  EXPECT_FALSE(doc["info"]["version"].get<std::string>().empty());
  EXPECT_EQ(doc["basePath"], "/driver");
  // Equality of the whole object also rules out a second security scheme.
  EXPECT_EQ(doc["securityDefinitions"],
            nlohmann::json::parse(
                R"({"ApiKeyAuth": {"type": "apiKey", "in": "header", "name": "Authorization"}})"));
}

TEST(SwaggerDocumentTest, PathsRelativeToBaseWithTemplates) {
  struct Case {
    std::string routed;
    std::string documented;
  };
  // Only the first "/driver" goes, so "/driver/driver" is documented as "/driver", and the base
  // path alone becomes "/".
  const Case cases[] = {
      {"/driver/driver/:id/schema", "/driver/{id}/schema"},
      {"/driver/driver", "/driver"},
      {"/driver/installInfo/:id", "/installInfo/{id}"},
      {"/driver/a/:x/b/:y", "/a/{x}/b/{y}"},
      {"/driver/files/*rest", "/files/{rest}"},
      {"/driver", "/"},
      {"/driverx/a", "/driverx/a"},  // not under the base path: left as routed
  };
  for (const auto& tc : cases) {
    nlohmann::json doc = Document({{.method = "GET", .path = tc.routed, .summary = "s"}});
    // The failure message below reads the first key, so there has to be one; with a single
    // operation it is the path that was produced.
    ASSERT_EQ(doc["paths"].size(), 1u) << tc.routed;
    // Indexing with a missing key would insert it, so presence is asked through contains.
    EXPECT_TRUE(doc["paths"].contains(tc.documented))
        << tc.routed << " gave " << doc["paths"].begin().key();
  }
}

TEST(SwaggerDocumentTest, EveryOperationHasProjectHeaderAndSecurity) {
  nlohmann::json doc = Document(SampleOps());
  const nlohmann::json header = {{"name", "x-request-project"},
                                 {"in", "header"},
                                 {"description", "项目ID, 默认default"},
                                 {"required", false},
                                 {"type", "string"}};
  const nlohmann::json security = nlohmann::json::parse(R"([{"ApiKeyAuth": []}])");
  int count = 0;
  for (const auto& [path, methods] : doc["paths"].items()) {
    for (const auto& [method, op] : methods.items()) {
      ++count;
      // Ends the test before index 0 is read from an empty list.
      ASSERT_FALSE(op["parameters"].empty()) << method << " " << path;
      // The project header comes first, ahead of the described parameters; OperationFields counts
      // on this when it reads index 1.
      EXPECT_EQ(op["parameters"][0], header) << method << " " << path;
      EXPECT_EQ(op["security"], security) << method << " " << path;
      EXPECT_EQ(op["responses"]["200"]["description"], "OK");
    }
  }
  // The loops would pass over an empty document without a complaint. The four operations have four
  // different paths, so none replaces another.
  EXPECT_EQ(count, 4);
}

TEST(SwaggerDocumentTest, OperationFields) {
  // A copy, since the document is a temporary; the references taken below point into this object.
  nlohmann::json paths = Document(SampleOps())["paths"];

  const auto& schema = paths["/driver/{id}/schema"]["get"];
  EXPECT_EQ(schema["summary"], "驱动配置结构");
  EXPECT_EQ(schema["tags"], nlohmann::json({"驱动"}));
  EXPECT_EQ(schema["produces"], nlohmann::json({"application/javascript"}));
  EXPECT_FALSE(schema.contains("consumes"));
  ASSERT_EQ(schema["parameters"].size(), 2u);  // described ":id" is not added again
  EXPECT_EQ(schema["parameters"][1],
            nlohmann::json::parse(R"({"name": "id", "in": "path", "description": "驱动ID",
                                      "required": true, "type": "string"})"));

  // Nothing was given for produces, so the JSON default applies, and consumes is there because of
  // the body parameter.
  const auto& command = paths["/driver/command"]["post"];
  EXPECT_EQ(command["produces"], nlohmann::json({"application/json"}));
  EXPECT_EQ(command["consumes"], nlohmann::json({"application/json"}));
  ASSERT_EQ(command["parameters"].size(), 2u);
  // Comparing the whole entry also proves that a body parameter carries no "type" next to its
  // "schema".
  EXPECT_EQ(command["parameters"][1],
            nlohmann::json::parse(R"({"name": "data", "in": "body", "description": "",
                                      "required": true,
                                      "schema": {"$ref": "#/definitions/Command"}})"));
  // Definitions sit beside "paths" in the document, not inside it, so the copy above does not hold
  // them.
  EXPECT_EQ(Document(SampleOps())["definitions"],
            nlohmann::json::parse(R"({"Command": {"type": "object"}})"));

  // With no tag the key is left out altogether, not written as an empty list. The false below is
  // Param's default for required.
  const auto& list = paths["/driverInstance"]["get"];
  EXPECT_FALSE(list.contains("tags"));
  EXPECT_EQ(list["parameters"][1]["in"], "query");
  EXPECT_EQ(list["parameters"][1]["required"], false);

  const auto& del = paths["/event/{id}"]["delete"];
  // The project header plus the "id" that Document took from the path itself, since the sample
  // describes no parameters here.
  ASSERT_EQ(del["parameters"].size(), 2u);
  EXPECT_EQ(del["parameters"][1]["name"], "id");
  EXPECT_EQ(del["parameters"][1]["in"], "path");
  EXPECT_EQ(del["parameters"][1]["required"], true);
}

TEST(SwaggerDocumentTest, MethodsOfOnePathShareItsEntry) {
  // Both routes are rewritten to "/event/{id}", so the second must join the first one's entry and
  // not replace it.
  nlohmann::json doc = Document({{.method = "GET", .path = "/driver/event/:id", .summary = "a"},
                                 {.method = "PUT", .path = "/driver/event/:id", .summary = "b"}});
  ASSERT_EQ(doc["paths"].size(), 1u);
  EXPECT_EQ(doc["paths"]["/event/{id}"]["get"]["summary"], "a");
  EXPECT_EQ(doc["paths"]["/event/{id}"]["put"]["summary"], "b");
  EXPECT_FALSE(doc.contains("definitions"));  // no body records
}

}  // namespace
}  // namespace internal::swagger
