#pragma once

// Waiting in tests for what another thread or process does.

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Polls `done` every 10 ms until it holds; false when `wait` passed first.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testsupport
