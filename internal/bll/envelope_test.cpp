/*
 * Checks the envelope decoder through its one public function, with tables of bodies that must
 * decode and bodies that must fail. A separate test walks the edge of the nesting limit that the
 * JSON parser sets.
 */
#include "internal/bll/envelope.h"

#include <gtest/gtest.h>

#include "service/json/json.h"

namespace internal::bll {
namespace {

TEST(DecodeGrpcResultTest, AcceptedEnvelopes) {
  struct Case {
    std::string body;
    int code;
    bool has_code;
    std::string error;
    nlohmann::json result;
  };
  // The cases cover absent and null members, keys in another letter case, and percent signs, which
  // must come through as plain text.
  const std::vector<Case> cases = {
      {R"({"code":200,"result":{"n":5}})", 200, true, "", {{"n", 5.0}}},
      {R"({"code":200})", 200, true, "", nullptr},
      {R"({"code":500,"error":"50% off %s"})", 500, true, "50% off %s", nullptr},
      {R"({"code":0})", 0, true, "", nullptr},
      {R"({"error":"no code"})", 0, false, "no code", nullptr},
      {R"({"Code":200,"RESULT":"text"})", 200, true, "", "text"},
      {R"({"code":null,"error":null,"result":[1,true,null]})", 0, false, "", {1.0, true, nullptr}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = DecodeGrpcResult(c.body);
    ASSERT_TRUE(got.ok()) << got.error().Message;
    EXPECT_EQ(got->code, c.code);
    EXPECT_EQ(got->has_code, c.has_code);
    EXPECT_EQ(got->error, c.error);
    EXPECT_EQ(got->result, c.result);
  }
  // The JSON library compares 7 and 7.0 as equal, so the table above cannot tell an integer from a
  // double. This checks the stored type itself.
  auto numbers = DecodeGrpcResult(R"({"code":200,"result":{"a":[7]}})");
  ASSERT_TRUE(numbers.ok());
  EXPECT_TRUE(numbers->result["a"][0].is_number_float());
}

TEST(DecodeGrpcResultTest, RejectedEnvelopes) {
  // The first two bodies are not JSON, the next two are JSON but not objects, and the rest hold a
  // member of the wrong type or range.
  for (std::string body : {"", "not json", "[1,2]", "\"text\"", R"({"code":"200"})",
                           R"({"code":200.5})", R"({"code":99999999999})", R"({"error":5})"}) {
    SCOPED_TRACE(body);
    auto got = DecodeGrpcResult(body);
    ASSERT_FALSE(got.ok());
    EXPECT_FALSE(got.error().Message.empty());
  }
}

TEST(DecodeGrpcResultTest, NestingBeyondTheBoundIsADecodeError) {
  auto nested = [](int depth) {
    return R"({"code":200,"result":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The envelope object is one level, so 511 levels fit in its result.
  auto fits = DecodeGrpcResult(nested(511));
  ASSERT_TRUE(fits.ok()) << fits.error().Message;
  EXPECT_EQ(fits->result.dump(), std::string(511, '[') + std::string(511, ']'));
  // 512 is the first depth past the limit; 100000 shows that very deep input also ends in an error
  // instead of exhausting the stack.
  for (int depth : {512, 100000}) {
    SCOPED_TRACE(depth);
    auto got = DecodeGrpcResult(nested(depth));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message, service::kErrJSONTooDeep);
    EXPECT_EQ(got.error().Error(), service::kErrJSONTooDeep);
  }
}

}  // namespace
}  // namespace internal::bll
