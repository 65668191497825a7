#pragma once

// A minimal blocking HTTP/1.1 client for tests: one request per connection.

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpResult {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;  // transport failure, empty on success

  std::string Header(const std::string& name) const;
};

HttpResult HttpDo(const std::string& host, int port, const std::string& method,
                  const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers = {},
                  const std::string& body = {}, int timeout_ms = 10000);

}  // namespace testsupport
