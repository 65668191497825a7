/*
 * Builds the service's error values and turns them into JSON answers. Error texts pass through
 * BoundText and are kept in a Cause, which records the call stack as raw addresses and may link to
 * the error it wraps. Those addresses become readable names only when Stack is called. The shared
 * errors are made on first use, and a wrong access to a Result ends the process here.
 */
#include "service/errors/errors.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

#include "service/errors/result.h"

namespace service {

std::string Cause::Stack() const {
  std::string out;
  if (frames.empty()) return out;
  // The array and its strings are one allocated block: each line is copied out and only the array
  // itself is freed.
  char** symbols =
      backtrace_symbols(const_cast<void* const*>(frames.data()), static_cast<int>(frames.size()));
  if (symbols == nullptr) return out;
  for (size_t i = 0; i < frames.size(); ++i) {
    std::string line = symbols[i];
    // "binary(mangled+0x12) [0x...]": demangle the symbol part when present.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // A frame without a symbol name, such as "binary(+0x12)", has nothing between the marks and is
    // kept as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled != nullptr) {
        line = line.substr(0, open + 1) + demangled + line.substr(plus);
      }
      // The demangler allocates its result; after a failure this frees null, which does nothing.
      std::free(demangled);
    }
    out += line;
    out += '\n';
  }
  std::free(symbols);
  return out;
}

std::string BoundText(std::string text) {
  // Room for the mark: a text that was cut once passes unchanged.
  constexpr size_t kMarkRoom = 64;
  if (text.size() <= kMaxErrorText + kMarkRoom) return text;
  // Taken before the cut, because the mark reports the original length.
  const size_t total = text.size();
  // A three-byte character starting at byte 4095 has a continuation byte at 4096, so the cut moves
  // back to 4095 and drops it whole.
  size_t cut = kMaxErrorText;
  // Back to the first byte of a UTF-8 character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "…(cut, " + std::to_string(total) + " bytes in all)";
  return text;
}

// At most 32 addresses are captured, which bounds the cost of making an error.
std::shared_ptr<const Cause> MakeCause(std::string text, std::shared_ptr<const Cause> inner) {
  auto c = std::make_shared<Cause>();
  c->text = BoundText(std::move(text));
  void* buf[32];
  int n = backtrace(buf, 32);
  // Skip this function's own frame.
  if (n > 1) c->frames.assign(buf + 1, buf + n);
  c->inner = std::move(inner);
  return c;
}

// An existing cause is shared with its original stack. Otherwise a new one is made from the
// message, with the stack of this call.
std::shared_ptr<const Cause> CauseOf(const ResponseError& err) {
  if (err.ERR) return err.ERR;
  return MakeCause(err.Message);
}

ResponseError WrapCode(const ResponseError& cause, int code) {
  // The text goes in as an argument of "%s", so percent signs inside it are not read as verbs. The
  // status, field and data of the wrapped error are not carried over.
  return WrapResponseWithField(CauseOf(cause), 400, "", code, nlohmann::json::object(), "%s",
                               cause.Error());
}

ResponseError InternalError(std::string text) {
  return NewResponse(500, 500, nlohmann::json::object(), "%s", text);
}

nlohmann::json ErrorBody(const ResponseError& err, const std::string& message) {
  // The detail holds the cause's text, which may differ from the message the caller chose to
  // answer with.
  nlohmann::json body = {{"code", err.Code}, {"message", message}, {"detail", err.Error()}};
  if (err.Field.empty()) {
    body["field"] = "";
  } else {
    body[err.Field] = message;
  }
  return body;
}

namespace {
ResponseError Shared(int status, int code, const char* msg) {
  return NewResponse(status, code, nlohmann::json::object(), "%s", msg);
}
}  // namespace

// The local static is built once, even under concurrent first calls, and the stack in its cause is
// that of the first use.
#define SHARED_ERROR(name, status, code, msg)                 \
  const ResponseError& name() {                               \
    static const ResponseError e = Shared(status, code, msg); \
    return e;                                                 \
  }

// Code and status can differ: ErrNotFound answers with status 400 but code 100030002.
SHARED_ERROR(ErrBadRequest, 400, 400, "请求发生错误")
SHARED_ERROR(ErrInvalidParent, 400, 400, "无效的父级节点")
SHARED_ERROR(ErrNotAllowDeleteWithChild, 400, 400, "含有子级，不能删除")
SHARED_ERROR(ErrNotAllowDelete, 400, 400, "资源不允许删除")
SHARED_ERROR(ErrInvalidUserName, 400, 400, "无效的用户名")
SHARED_ERROR(ErrInvalidPassword, 400, 400, "无效的密码")
SHARED_ERROR(ErrInvalidUser, 400, 400, "无效的用户")
SHARED_ERROR(ErrUserDisable, 400, 400, "用户被禁用，请联系管理员")
SHARED_ERROR(ErrNoPerm, 401, 401, "无访问权限")
SHARED_ERROR(ErrInvalidToken, 401, 401, "令牌失效")
SHARED_ERROR(ErrNotToken, 401, 401, "未找到令牌")
SHARED_ERROR(ErrNotFound, 400, 100030002, "资源不存在")
SHARED_ERROR(ErrMethodNotAllow, 405, 405, "方法不被允许")
SHARED_ERROR(ErrTooManyRequests, 429, 429, "请求过于频繁")
SHARED_ERROR(ErrInternalServer, 500, 500, "服务器发生错误")
SHARED_ERROR(ErrRouteNotFound, 404, 100030003, "未找到请求路由")

#undef SHARED_ERROR

namespace detail {

void WrongResultAccess(const char* what, const ResponseError* held) {
  // Null is passed when there is no error to show, as for error() on a successful Status.
  if (held != nullptr) {
    std::fprintf(stderr, "Result: %s (code %d: %s)\n", what, held->Code, held->Error().c_str());
  } else {
    std::fprintf(stderr, "Result: %s\n", what);
  }
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail

}  // namespace service
