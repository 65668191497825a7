#pragma once

// Errors of the platform service client: a message with an optional cause.
// Callers wrap them into their own codes.

#include <memory>
#include <string>

#include "service/errors/errors.h"

namespace apiclient {

// Status 400, no platform code. Its text (Error()) is `message`, or the
// cause's text when `message` is empty; the cause stays in the chain.
service::ResponseError NewClientError(std::string message,
                                      std::shared_ptr<const service::Cause> cause = nullptr);

// A client error "<template with err's text>" keeping `err` as its cause.
service::ResponseError WrapClientError(std::string_view fmt, const service::ResponseError& err);

}  // namespace apiclient
