#pragma once

// Independent sibling calls of one listing page, made side by side instead
// of one after another: a page touching five tables waits for about one
// table's calls instead of five.

#include <cstddef>
#include <functional>

#include "service/workpool/executor.h"

namespace internal::bll {

// Most calls one page has in flight at once.
inline constexpr size_t kPageFanOut = 8;

// Runs task(0) .. task(count - 1) on `executor`, at most kPageFanOut at a
// time, and returns when all have ended; with no executor, in order on the
// caller. Tasks must not throw; each writes only its own result.
inline void FanOut(const service::Executor* executor, size_t count,
                   const std::function<void(size_t)>& task) {
  if (executor == nullptr) {
    for (size_t i = 0; i < count; ++i) task(i);
    return;
  }
  executor->ForEach(count, kPageFanOut, task);
}

}  // namespace internal::bll
