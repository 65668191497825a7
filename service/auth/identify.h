#pragma once

// The token rule every front end applies: a request's token and project
// become the caller's identity, or the refusal that front end answers. The
// HTTP and gRPC token middlewares run it once per request and leave the
// identity on the request's Context (user_id, project_id, token); handlers
// read it from there instead of checking the token again.

#include <optional>
#include <string>

#include "service/auth/auther.h"
#include "service/context/context.h"
#include "service/errors/result.h"

namespace service::auth {

// Who is calling, once the token checked out.
struct Identity {
  std::string user_id;
  std::string project_id;
  // The token to act with: the request's own, or the project token issued
  // for an "spm" token.
  std::string token;
  // The issued project token when an "spm" token was exchanged.
  std::optional<TokenInfo> issued;
};

// How one front end applies the rule: the refusal it answers for each case,
// or none where that front end lets the case through.
struct TokenRule {
  ResponseError no_token;
  // A "project" token on a request that names no project; unset: the empty
  // project is compared like any other.
  std::optional<ResponseError> no_project;
  // A "project" token bound to another project than the request's; unset:
  // not compared.
  std::optional<ResponseError> wrong_project;
  // A token of a kind other than "project" and "spm"; unset: its subject is
  // the caller.
  std::optional<ResponseError> unknown_kind;
  // An "spm" token is exchanged for a project token of this user; unset: its
  // subject is the caller.
  std::optional<std::string> spm_user;
};

// Empty token: rule.no_token. Otherwise the auther's check (signature, time,
// revocation; its error as it is), then the rule for the token's kind.
Result<Identity> Identify(const Context& ctx, Auther& auther, const TokenRule& rule,
                          const std::string& token, const std::string& project);

}  // namespace service::auth
