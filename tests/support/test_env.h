#pragma once

// Addresses of the servers that scripts/test-servers.sh started, read from the
// environment. A missing variable fails the test: integration tests never pass
// without their server.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

// Returns the variable's value, or records a fatal failure naming it.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name
                  << " is not set: start the test servers (scripts/test-servers.sh start DIR) "
                     "and source DIR/env";
    return {};
  }
  return v;
}

inline std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace testsupport
