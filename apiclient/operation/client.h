#pragma once

// The signed HTTP client of the platform's operation service. Every request
// carries the query parameters "plainText" and "signature" (see signer.h),
// has a time limit of 60 s (shortened by the caller's deadline) and ends early
// when the caller's context is cancelled. Each Send uses a connection of its
// own. Thread-safe; cheap to share.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/context/context.h"
#include "service/errors/result.h"

namespace apiclient::operation {

inline constexpr std::chrono::seconds kRequestTimeout{60};
// Longer answers are cut off and fail like a transport failure.
inline constexpr size_t kMaxAnswerBytes = 16 * 1024 * 1024;

struct Options {
  std::string schema = "http";  // empty: "http"
  std::string host;             // host:port
  // PEM text of the RSA private key, or "@" and the path of a file holding
  // it; empty: every Signature() fails saying the key is missing.
  std::string private_key;
  std::chrono::milliseconds timeout = kRequestTimeout;
};

struct Request {
  std::string method;  // "GET", "POST", "DELETE"
  // Absolute path; segments from outside must be escaped with PathEscape.
  std::string path;
  // Query parameters besides "plainText" and "signature", escaped by Send.
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<std::string> json_body;  // sent as application/json
};

struct Answer {
  long status = 0;
  std::string body;
  // 200 to 204.
  bool Success() const { return status >= 200 && status <= 204; }
};

class Client {
 public:
  // Reads the key and signs once; a failure is kept and answered by
  // Signature().
  explicit Client(Options options);

  // The raw signature bytes, or the signing failure (plain error, status 400,
  // no code) for the caller to wrap under its code.
  const service::Result<std::string>& Signature() const { return signature_; }

  // scheme "://" host path.
  std::string URL(std::string_view path) const;

  // Sends `req` with `signature`. A transport failure, a timeout, a
  // cancellation or an answer longer than kMaxAnswerBytes is a plain error
  // (status 400, no code) saying so; any HTTP status is an Answer.
  service::Result<Answer> Send(const service::Context& ctx, const Request& req,
                               const std::string& signature) const;

 private:
  Options options_;
  service::Result<std::string> signature_;
};

// Query-component escaping: letters, digits and "-_.~" stay, a space becomes
// "+", every other byte %XX.
std::string QueryEscape(std::string_view s);
// Path-segment escaping: as QueryEscape, but a space becomes "%20".
std::string PathEscape(std::string_view s);

}  // namespace apiclient::operation
