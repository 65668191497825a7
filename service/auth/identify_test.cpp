// The token rule with the wording of each front end: every case of the rule
// and the refusal it ends in.

#include "service/auth/identify.h"

#include <gtest/gtest.h>

#include "service/errors/errors.h"

namespace service::auth {
namespace {

// Tokens are "<kind>|<project>|<subject>"; "bad" fails as a broken token.
class FakeAuther : public Auther {
 public:
  // Splits at the first and the last bar. For "spm||admin" these are positions 3 and 4, so the
  // kind is "spm", the project is the empty text between them and the subject is "admin".
  Result<TokenClaims> ParseUserID(const Context&, const std::string& token) override {
    ++parsed;
    if (token == "bad") return ErrInvalidTokenOrMethod();
    auto a = token.find('|'), b = token.rfind('|');
    TokenClaims c;
    c.custom.tokenType = token.substr(0, a);
    c.projectId = token.substr(a + 1, b - a - 1);
    c.subject = token.substr(b + 1);
    return c;
  }
  // The issued token has the same bar format as the incoming ones, so a case can spell out the
  // expected token, such as "project|p1|root", and thereby check all three arguments.
  Result<TokenInfo> GenerateToken(const Context&, const std::string& kind,
                                  const std::string& project, const std::string& subject) override {
    if (fail_issue) return NewResponse(401, 100010004, nlohmann::json::object(), "sign failed");
    TokenInfo info;
    info.access_token = kind + "|" + project + "|" + subject;
    return info;
  }
  Status DestroyToken(const Context&, const std::string&) override { return Ok(); }

  // Lets a case prove whether the token reached the auther at all.
  int parsed = 0;
  bool fail_issue = false;
};

ResponseError Refusal(int code) { return NewResponse(401, code, nlohmann::json::object(), "r"); }

// The refusals are told apart by their codes.
enum : int { kNoToken = 1, kNoProject = 2, kWrongProject = 3, kUnknownKind = 4 };

// Every optional part of the rule is set, so no case is let through for want of a refusal.
TokenRule Strict() {
  return {.no_token = Refusal(kNoToken),
          .no_project = Refusal(kNoProject),
          .wrong_project = Refusal(kWrongProject),
          .unknown_kind = Refusal(kUnknownKind),
          .spm_user = "root"};
}
// Only the required refusal is set. Other kinds, other projects and "spm" tokens then pass with
// their own subject.
TokenRule Lenient() { return {.no_token = Refusal(kNoToken)}; }

TEST(IdentifyTest, Cases) {
  struct Case {
    const char* name;
    TokenRule rule;
    std::string token, project;
    int code;  // 0: accepted
    std::string user, token_used;
  };
  // Refused cases leave out user and token_used, which stay empty; the loop moves on before it
  // would compare them.
  const std::vector<Case> cases = {
      {"no token", Strict(), "", "p1", kNoToken},
      {"broken token", Strict(), "bad", "p1", 100010002},
      {"project token", Strict(), "project|p1|u1", "p1", 0, "u1", "project|p1|u1"},
      {"project token, no project", Strict(), "project|p1|u1", "", kNoProject},
      {"project token, other project", Strict(), "project|p1|u1", "p2", kWrongProject},
      {"spm token exchanged", Strict(), "spm||admin", "p1", 0, "root", "project|p1|root"},
      // The exchange does not look at the project.
      {"spm token, no project", Strict(), "spm||admin", "", 0, "root", "project||root"},
      {"other kind", Strict(), "other|p1|u1", "p1", kUnknownKind},
      {"lenient: other kind", Lenient(), "other|p9|u1", "p1", 0, "u1", "other|p9|u1"},
      {"lenient: other project", Lenient(), "project|p1|u1", "p2", 0, "u1", "project|p1|u1"},
      {"lenient: spm kept", Lenient(), "spm||admin", "p1", 0, "admin", "spm||admin"},
      // Without a no-project refusal an empty project is compared as it is.
      {"compare only: both empty",
       TokenRule{.no_token = Refusal(kNoToken), .wrong_project = Refusal(kWrongProject)},
       "project||u1", "", 0, "u1", "project||u1"},
      {"compare only: empty request",
       TokenRule{.no_token = Refusal(kNoToken), .wrong_project = Refusal(kWrongProject)},
       "project|p1|u1", "", kWrongProject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case keeps the parse count from adding up across cases.
    FakeAuther auther;
    auto who = Identify(Context::Background(), auther, c.rule, c.token, c.project);
    // An empty token must be refused before the auther is asked; any other token is parsed exactly
    // once.
    EXPECT_EQ(auther.parsed, c.token.empty() ? 0 : 1);
    if (c.code != 0) {
      ASSERT_FALSE(who.ok());
      EXPECT_EQ(who.error().Code, c.code);
      continue;
    }
    ASSERT_TRUE(who.ok()) << who.error().Error();
    EXPECT_EQ(who->user_id, c.user);
    EXPECT_EQ(who->project_id, c.project);
    EXPECT_EQ(who->token, c.token_used);
    // The token in use differs from the request's own just when an exchange took place, so issued
    // must be set in those cases and empty in the rest.
    EXPECT_EQ(who->issued.has_value(), c.token_used != c.token);
  }
}

// The issuer's error has to come out unchanged, with its own code and not one of the rule's
// refusals, and no identity may be returned for the half-done exchange.
TEST(IdentifyTest, FailedExchangeIsTheIssuersError) {
  FakeAuther auther;
  auther.fail_issue = true;
  auto who = Identify(Context::Background(), auther, Strict(), "spm||admin", "p1");
  ASSERT_FALSE(who.ok());
  EXPECT_EQ(who.error().Code, 100010004);
}

}  // namespace
}  // namespace service::auth
