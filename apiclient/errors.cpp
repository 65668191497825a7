/*
 * Builds status 400 errors that keep an earlier error as their cause; WrapClientError formats the
 * new text and leaves the rest to NewClientError.
 */
#include "apiclient/errors.h"

namespace apiclient {

service::ResponseError NewClientError(std::string message,
                                      std::shared_ptr<const service::Cause> cause) {
  std::string text = service::BoundText(!message.empty() || !cause ? message : cause->text);
  service::ResponseError e;
  e.StatusCode = 400;
  // Copied before the next line moves `text` away.
  e.Message = text;
  e.ERR = service::MakeCause(std::move(text), std::move(cause));
  return e;
}

service::ResponseError WrapClientError(std::string_view fmt, const service::ResponseError& err) {
  return NewClientError(service::Sprintf(fmt, err.Error()), service::CauseOf(err));
}

}  // namespace apiclient
