/*
 * Turns a request's token and project into an identity or a refusal: the auther checks the token
 * first, then its kind picks the branch of the rule.
 */
#include "service/auth/identify.h"

namespace service::auth {

Result<Identity> Identify(const Context& ctx, Auther& auther, const TokenRule& rule,
                          const std::string& token, const std::string& project) {
  if (token.empty()) return rule.no_token;
  auto claims = auther.ParseUserID(ctx, token);
  if (!claims.ok()) return std::move(claims).error();
  const std::string& kind = claims->custom.tokenType;
  Identity who{claims->subject, project, token, std::nullopt};
  if (kind == kTokenTypeSpm) {
    if (!rule.spm_user) return who;
    auto info = auther.GenerateToken(ctx, kTokenTypeProject, project, *rule.spm_user);
    if (!info.ok()) return std::move(info).error();
    who.user_id = *rule.spm_user;
    // Copied before the next line moves the whole TokenInfo into issued.
    who.token = info->access_token;
    who.issued = std::move(info).value();
    return who;
  }
  if (kind == kTokenTypeProject) {
    // Tested before wrong_project, so an empty project gets its own refusal when both are set.
    if (rule.no_project && project.empty()) return *rule.no_project;
    if (rule.wrong_project && claims->projectId != project) return *rule.wrong_project;
    return who;
  }
  if (rule.unknown_kind) return *rule.unknown_kind;
  return who;
}

}  // namespace service::auth
