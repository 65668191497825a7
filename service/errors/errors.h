#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/errors/format.h"

namespace service {

// Longest error text kept; error texts come from drivers, scripts and
// siblings and are answered, logged and stored, so a longer one is cut.
inline constexpr size_t kMaxErrorText = 4096;

// `text` cut to kMaxErrorText bytes at a character boundary and marked as
// cut ("…(cut, N bytes in all)"); texts up to a little longer (a text cut
// before, with its mark) unchanged.
std::string BoundText(std::string text);

// An underlying error: its text, the call stack where it was created or
// wrapped, and the error it wraps (if any).
struct Cause {
  std::string text;
  std::vector<void*> frames;
  std::shared_ptr<const Cause> inner;

  // Frames rendered as text, one per line; symbolised on demand only.
  std::string Stack() const;
};

std::shared_ptr<const Cause> MakeCause(std::string text,
                                       std::shared_ptr<const Cause> inner = nullptr);

// The one error value of the service.
struct ResponseError {
  int Code = 0;
  std::string Message;
  int StatusCode = 0;
  std::shared_ptr<const Cause> ERR;
  std::string Field;
  nlohmann::json Data = nlohmann::json::object();

  // The cause's text when there is a cause, else Message.
  std::string Error() const { return ERR ? ERR->text : Message; }
};

template <class... Args>
ResponseError NewResponse(int status, int code, nlohmann::json data, std::string_view fmt,
                          const Args&... args) {
  std::string msg = BoundText(Sprintf(fmt, args...));
  ResponseError e;
  e.Code = code;
  e.StatusCode = status;
  e.ERR = MakeCause(msg);
  e.Message = std::move(msg);
  e.Data = std::move(data);
  return e;
}

template <class... Args>
ResponseError NewResponseWithField(int status, std::string field, int code, nlohmann::json data,
                                   std::string_view fmt, const Args&... args) {
  ResponseError e = NewResponse(status, code, std::move(data), fmt, args...);
  e.Field = std::move(field);
  return e;
}

template <class... Args>
ResponseError New400Response(int code, std::string_view fmt, const Args&... args) {
  return NewResponse(400, code, nlohmann::json::object(), fmt, args...);
}

// Keeps `cause` (with the call stack at the wrap); with no cause the error has none.
template <class... Args>
ResponseError WrapResponseWithField(std::shared_ptr<const Cause> cause, int status,
                                    std::string field, int code, nlohmann::json data,
                                    std::string_view fmt, const Args&... args) {
  ResponseError e;
  e.Code = code;
  e.StatusCode = status;
  e.Message = BoundText(Sprintf(fmt, args...));
  e.Field = std::move(field);
  e.Data = std::move(data);
  if (cause) {
    std::string text = cause->text;
    e.ERR = MakeCause(std::move(text), std::move(cause));
  }
  return e;
}

// A cause that carries another error's text and chain.
std::shared_ptr<const Cause> CauseOf(const ResponseError& err);

// `cause` answered as a 400 with `code`, keeping its text and chain.
ResponseError WrapCode(const ResponseError& cause, int code);

// Plain internal error (status 500, code 500) with the given text; used for
// failures of infrastructure that have no platform code of their own.
ResponseError InternalError(std::string text);

// The JSON body of an error answer with `message` as the answer message:
// {"code", "message", "field": "", "detail"}, or the key named by `Field`
// holding the message in place of "field".
nlohmann::json ErrorBody(const ResponseError& err, const std::string& message);

// Errors shared by the whole service.
const ResponseError& ErrBadRequest();
const ResponseError& ErrInvalidParent();
const ResponseError& ErrNotAllowDeleteWithChild();
const ResponseError& ErrNotAllowDelete();
const ResponseError& ErrInvalidUserName();
const ResponseError& ErrInvalidPassword();
const ResponseError& ErrInvalidUser();
const ResponseError& ErrUserDisable();
const ResponseError& ErrNoPerm();
const ResponseError& ErrInvalidToken();
const ResponseError& ErrNotToken();
const ResponseError& ErrNotFound();
const ResponseError& ErrMethodNotAllow();
const ResponseError& ErrTooManyRequests();
const ResponseError& ErrInternalServer();
const ResponseError& ErrRouteNotFound();

}  // namespace service
