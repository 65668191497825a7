#pragma once

// Independent sibling calls of one listing page, made side by side instead
// of one after another: a page touching five tables waits for about one
// table's calls instead of five.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <future>
#include <system_error>
#include <vector>

namespace internal::bll {

// Most calls one page has in flight at once.
inline constexpr size_t kPageFanOut = 8;

// Runs task(0) .. task(count - 1), at most `limit` at a time, and returns
// when all have ended. Tasks must not throw; each writes only its own
// result. A task that gets no thread runs on the caller's.
inline void FanOut(size_t count, size_t limit, const std::function<void(size_t)>& task) {
  if (count == 1) {
    task(0);
    return;
  }
  limit = std::max<size_t>(limit, 1);
  for (size_t from = 0; from < count; from += limit) {
    const size_t to = std::min(count, from + limit);
    std::vector<std::future<void>> running;
    running.reserve(to - from);
    for (size_t i = from; i < to; ++i) {
      try {
        running.push_back(std::async(std::launch::async, task, i));
      } catch (const std::system_error&) {
        task(i);
      }
    }
    for (auto& f : running) f.get();
  }
}

}  // namespace internal::bll
