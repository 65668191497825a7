/*
 * Covers the path of an error from formatted text to answer: the verbs of Sprintf, the choice
 * between cause and message, the cut of long texts, and the shared errors. The last tests cover
 * Result and Status, first used rightly and then with wrong accesses that must abort with a
 * telling message.
 */
#include "service/errors/errors.h"

#include <gtest/gtest.h>

#include "service/errors/result.h"

namespace service {
namespace {

TEST(SprintfTest, Verbs) {
  struct Case {
    std::string got;
    std::string want;
  };
  // A verb with no argument left stays in the text, and a doubled percent sign becomes one. The
  // last case passes an error object, which is printed through its Error().
  const Case cases[] = {
      {Sprintf("a %s b", "x"), "a x b"},
      {Sprintf("%d/%d", 3, -4), "3/-4"},
      {Sprintf("Redis客户端Ping错误: %+v", "boom"), "Redis客户端Ping错误: boom"},
      {Sprintf("100%% %v", true), "100% true"},
      {Sprintf("no verbs"), "no verbs"},
      {Sprintf("missing %s"), "missing %s"},
      {Sprintf("%s",
               [] {
                 ResponseError e;
                 e.Message = "m";
                 return e;
               }()),
       "m"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ResponseErrorTest, TextIsCauseElseMessage) {
  ResponseError plain;
  plain.Message = "msg";
  EXPECT_EQ(plain.Error(), "msg");

  auto e = New400Response(130010001, "bad %s", "thing");
  EXPECT_EQ(e.StatusCode, 400);
  EXPECT_EQ(e.Code, 130010001);
  EXPECT_EQ(e.Error(), "bad thing");
  EXPECT_TRUE(e.Data.is_object());

  // The outer text is only the message; Error() still answers with the text of the cause.
  auto wrapped = WrapResponseWithField(MakeCause("root cause"), 400, "", 1, {}, "outer");
  EXPECT_EQ(wrapped.Message, "outer");
  EXPECT_EQ(wrapped.Error(), "root cause");
  // Wrapping makes a new cause with the same text and its own stack, and links the first one as
  // inner.
  ASSERT_TRUE(wrapped.ERR->inner);
  EXPECT_FALSE(wrapped.ERR->Stack().empty());

  // A null cause leaves ERR null, so Error() falls back to the message.
  auto none = WrapResponseWithField(nullptr, 400, "f", 1, {}, "outer");
  EXPECT_EQ(none.ERR, nullptr);
  EXPECT_EQ(none.Error(), "outer");
  EXPECT_EQ(none.Field, "f");
}

TEST(ResponseErrorTest, LongTextsAreCutWhereverTheyEnter) {
  // 50 MiB, far above the limit, so a path that skipped the cut would show at once.
  const std::string huge(50 << 20, 'x');
  // A three-byte character across the cut: it goes whole or not at all.
  const std::string mixed = std::string(kMaxErrorText - 1, 'a') + "错" + std::string(100, 't');
  const std::string suffix_huge = "…(cut, " + std::to_string(huge.size()) + " bytes in all)";
  // The text is cut when the first error is made. Its cut form fits in the room left for the mark,
  // so wrapping does not cut it again and the mark still names the original size.
  ResponseError wrapped = WrapCode(New400Response(1, "%s", huge), 2);
  ResponseError plain;
  plain.ERR = MakeCause(huge);
  struct Case {
    std::string got;
    std::string want;
  };
  // A text of exactly the limit is unchanged, and cutting twice equals cutting once. The mixed
  // text has 4095 + 3 + 100 = 4198 bytes, above the 4160 that pass uncut; byte 4096 falls inside
  // the character, so 4095 bytes remain.
  const Case cases[] = {
      {BoundText("short"), "short"},
      {BoundText(std::string(kMaxErrorText, 'y')), std::string(kMaxErrorText, 'y')},
      {BoundText(BoundText(huge)), BoundText(huge)},
      {BoundText(huge), std::string(kMaxErrorText, 'x') + suffix_huge},
      {BoundText(mixed), std::string(kMaxErrorText - 1, 'a') + "…(cut, " +
                             std::to_string(mixed.size()) + " bytes in all)"},
      {New400Response(1, "%s", huge).Message, std::string(kMaxErrorText, 'x') + suffix_huge},
      {wrapped.Error(), std::string(kMaxErrorText, 'x') + suffix_huge},
      {wrapped.Message, std::string(kMaxErrorText, 'x') + suffix_huge},
      {plain.Error(), std::string(kMaxErrorText, 'x') + suffix_huge},
      {InternalError(huge).Error(), std::string(kMaxErrorText, 'x') + suffix_huge},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ResponseErrorTest, SharedErrors) {
  EXPECT_EQ(ErrRouteNotFound().StatusCode, 404);
  EXPECT_EQ(ErrRouteNotFound().Code, 100030003);
  EXPECT_EQ(ErrRouteNotFound().Message, "未找到请求路由");
  EXPECT_EQ(ErrNotFound().StatusCode, 400);
  EXPECT_EQ(ErrNotFound().Code, 100030002);
  EXPECT_EQ(ErrInternalServer().StatusCode, 500);
}

TEST(ResultTest, ValueAndError) {
  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  // The shared error is copied into the result, so the shared one stays as it was.
  Result<int> bad = ErrNoPerm();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().StatusCode, 401);
  // A default Status holds no error and so means success.
  Status s;
  EXPECT_TRUE(s.ok());
  Status f = ErrBadRequest();
  EXPECT_FALSE(f.ok());
}

TEST(ResultDeathTest, WrongAccessAbortsWithAMessage) {
  // This style runs the test program anew for each death check instead of continuing in a plain
  // fork, which is the sounder choice when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A struct with a member gives operator-> something to reach.
  struct Big {
    std::string text;
  };
  Result<int> bad = NewResponse(400, 4242, nlohmann::json::object(), "broken %s", "thing");
  Result<int> good = 7;
  // The const reference selects the const overloads, which have checks of their own.
  const Result<int>& bad_const = bad;
  Result<Big> bad_big = ErrNoPerm();
  Status failed = ErrBadRequest();
  Status fine;
  // The expected text is a regular expression, so the parentheses are escaped.
  const std::string on_error = R"(Result: value\(\) on an error \(code 4242: broken thing\))";
  EXPECT_DEATH((void)bad.value(), on_error);
  EXPECT_DEATH((void)bad_const.value(), on_error);
  // The statement runs in a child process, so the move leaves this process's value intact for the
  // checks at the end.
  EXPECT_DEATH((void)std::move(bad).value(), on_error);
  EXPECT_DEATH((void)*bad, "Result: operator\\* on an error");
  EXPECT_DEATH((void)*bad_const, "Result: operator\\* on an error");
  EXPECT_DEATH((void)bad_big->text.size(), "Result: operator-> on an error");
  EXPECT_DEATH((void)good.error(), "Result: error\\(\\) on a value");
  EXPECT_DEATH((void)std::move(good).error(), "Result: error\\(\\) on a value");
  EXPECT_DEATH((void)fine.error(), "Result: error\\(\\) on success");
  EXPECT_DEATH((void)std::move(Ok()).error(), "Result: error\\(\\) on success");
  // The right accesses of the same values do not abort.
  EXPECT_EQ(bad.error().Code, 4242);
  EXPECT_EQ(*good, 7);
  EXPECT_EQ(failed.error().StatusCode, 400);
}

}  // namespace
}  // namespace service
