#pragma once

// A listing's total, counted on a worker while the caller reads and enriches
// the page. Over a large table the count is a scan of its own (tens of
// milliseconds for a million rows), so a page with its total then costs
// about the slower of the two instead of their sum.

#include <cstdint>
#include <functional>
#include <utility>

#include "service/database/query_option.h"
#include "service/errors/result.h"
#include "service/workpool/executor.h"

namespace internal::bll {

class TotalBeside {
 public:
  // Counts the rows of an option's filter (its page is not read).
  using Counter = std::function<service::Result<int64_t>(service::database::QueryOption)>;

  // When `q` asks for the total, starts counting on `executor` and takes the
  // request out of `q`, so the page is read alone. With no executor, or no
  // worker free before Get, the count runs on the caller in Get. `count`
  // must hold its own copies of what it uses.
  TotalBeside(service::database::QueryOption& q, Counter count, const service::Executor* executor) {
    if (!q.with_count || q.without_body) return;
    service::database::QueryOption counting = q;
    counting.without_body = true;
    q.with_count = false;
    total_ = service::Beside<service::Result<int64_t>>(
        executor, [count = std::move(count), counting = std::move(counting)]() mutable {
          return count(std::move(counting));
        });
  }

  // The total, or `page_count` (what the page's own read returned) when the
  // option did not ask for one. A failed count fails the listing. Once.
  service::Result<int64_t> Get(int64_t page_count) {
    if (total_.Valid()) return total_.Get();
    return page_count;
  }

 private:
  // Its destructor waits for a count still running: nothing it uses may go
  // first.
  service::Beside<service::Result<int64_t>> total_;
};

}  // namespace internal::bll
