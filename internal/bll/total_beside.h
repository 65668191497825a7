#pragma once

// A listing's total, counted on a thread of its own while the caller reads
// and enriches the page. Over a large table the count is a scan of its own
// (tens of milliseconds for a million rows), so a page with its total then
// costs about the slower of the two instead of their sum.

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <system_error>
#include <utility>

#include "service/database/query_option.h"
#include "service/errors/result.h"

namespace internal::bll {

class TotalBeside {
 public:
  // Counts the rows of an option's filter (its page is not read).
  using Counter = std::function<service::Result<int64_t>(service::database::QueryOption)>;

  // When `q` asks for the total, starts counting and takes the request out
  // of `q`, so the page is read alone. `count` must hold its own copies of
  // what it uses.
  TotalBeside(service::database::QueryOption& q, Counter count) {
    if (!q.with_count || q.without_body) return;
    service::database::QueryOption counting = q;
    counting.without_body = true;
    q.with_count = false;
    try {
      // Copies: a failed start leaves both for the fallback.
      total_ = std::async(std::launch::async, count, counting);
    } catch (const std::system_error&) {
      // No thread to spare: count here, before the page.
      ready_ = count(std::move(counting));
    }
  }

  // Waits for a count still running: nothing it uses may go first.
  ~TotalBeside() {
    if (total_.valid()) total_.wait();
  }
  TotalBeside(const TotalBeside&) = delete;
  TotalBeside& operator=(const TotalBeside&) = delete;

  // The total, or `page_count` (what the page's own read returned) when the
  // option did not ask for one. A failed count fails the listing.
  service::Result<int64_t> Get(int64_t page_count) {
    if (total_.valid()) return total_.get();
    if (ready_) return std::move(*ready_);
    return page_count;
  }

 private:
  std::future<service::Result<int64_t>> total_;
  std::optional<service::Result<int64_t>> ready_;
};

}  // namespace internal::bll
