#pragma once

// Listings answered page by page: a listing of any size is read, joined and
// handed to its front end a page of rows at a time, so that memory follows
// the page, not the caller's limit.
//
// A listing whose window (the caller's skip and limit) holds at most one page
// is read with the caller's option unchanged, in one read, exactly as a
// listing always was. A larger window is read in pages of `page` rows at
// offsets within it, ordered by the caller's sort and then by "id", so that
// rows with equal sort keys neither repeat nor go missing between pages.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/bll/total_beside.h"
#include "service/context/context.h"
#include "service/database/query_option.h"
#include "service/errors/result.h"
#include "service/workpool/executor.h"

namespace internal::bll {

// Rows a listing reads, joins and answers at a time.
inline constexpr int64_t kListPage = 500;
// Ids in one lookup of records or users from the platform: well inside the
// bound values one query may carry.
inline constexpr size_t kLookupChunk = 1000;

// A listing: its total (the "Count" of the answer), its first page in answer
// form, and a source of the pages after it.
struct Listing {
  int64_t count = 0;
  nlohmann::json first = nlohmann::json::array();
  // The next page (an array) per call, an empty array at the end. Empty when
  // `first` is the whole listing. Calls of one listing must not overlap.
  std::function<service::Result<nlohmann::json>()> next;
};

// A record business object whose listings may be answered page by page.
class PagedListing {
 public:
  virtual ~PagedListing() = default;
  // The total is counted (when the option asks for it) and the first page
  // read and joined before this returns, so their failures are answered
  // whole; a later page's failure comes from `next`.
  virtual service::Result<Listing> List(const service::Context& ctx, const std::string& project,
                                        const service::database::QueryOption& option) = 0;
};

// The rows the caller's skip and limit select: from `offset`, `rows` of them
// (none: to the end). Skip counts only together with a usable limit.
struct ListWindow {
  int64_t offset = 0;
  std::optional<int64_t> rows;
};

inline ListWindow WindowOf(const service::database::QueryOption& q) {
  if (q.skip) {
    if (*q.skip >= 0 && q.limit && *q.limit >= 0) return {*q.skip, *q.limit};
    return {};
  }
  if (q.limit && *q.limit >= 0) return {0, *q.limit};
  return {};
}

inline bool Grouped(const service::database::QueryOption& q) {
  auto set = [](const nlohmann::json& j) { return j.is_object() ? !j.empty() : !j.is_null(); };
  return set(q.group_by) || set(q.group_fields);
}

// How one kind of record is listed: `read` is the store's listing (count and
// records of an option), `answer` joins a page of records and gives it in
// answer form (an array), `count` counts an option's rows. The total and the
// page after the one being written are read on `executor` beside the caller
// (none: on the caller, when needed).
template <class Record>
struct ListSteps {
  std::function<service::Result<std::pair<int64_t, std::vector<Record>>>(
      service::database::QueryOption)>
      read;
  std::function<service::Result<nlohmann::json>(std::vector<Record>)> answer;
  TotalBeside::Counter count;
  std::shared_ptr<const service::Executor> executor;
};

template <class Record>
service::Result<Listing> ListInPages(const service::database::QueryOption& option, int64_t page,
                                     ListSteps<Record> steps) {
  using service::database::QueryOption;
  page = std::max<int64_t>(page, 1);
  const ListWindow window = WindowOf(option);
  QueryOption q = option;
  // Grouped rows and bare counts have no ids to page by; a window of one page
  // is read as asked.
  const bool whole = Grouped(q) || q.without_body || (window.rows && *window.rows <= page);
  TotalBeside total(q, steps.count, steps.executor.get());
  if (whole) {
    auto read = steps.read(std::move(q));
    if (!read.ok()) return std::move(read).error();
    auto first = steps.answer(std::move(read->second));
    if (!first.ok()) return std::move(first).error();
    auto n = total.Get(read->first);
    if (!n.ok()) return std::move(n).error();
    return Listing{*n, std::move(*first), {}};
  }

  // One row more than a page tells whether a single read with the caller's
  // option would answer the window.
  QueryOption probe = q;
  probe.skip = window.offset;
  probe.limit = page + 1;
  auto probed = steps.read(std::move(probe));
  if (!probed.ok()) return std::move(probed).error();
  if (static_cast<int64_t>(probed->second.size()) <= page) {
    auto first = steps.answer(std::move(probed->second));
    if (!first.ok()) return std::move(first).error();
    auto n = total.Get(probed->first);
    if (!n.ok()) return std::move(n).error();
    return Listing{*n, std::move(*first), {}};
  }
  probed->second.clear();
  probed->second.shrink_to_fit();

  // Pages after the first are read and joined one ahead, on a worker, while
  // the caller writes the page before: at most two pages are held beside the
  // one being written.
  struct Cursor {
    QueryOption q;
    ListWindow window;
    int64_t page = 0;
    int64_t taken = 0;
    bool done = false;
    ListSteps<Record> steps;
    // Last, so it goes first: a read still running on a worker is waited for
    // while what it uses is alive.
    service::Beside<service::Result<nlohmann::json>> ahead;

    // Reads and joins the next page; only one runs at a time.
    service::Result<nlohmann::json> Read() {
      int64_t want = page;
      if (window.rows) want = std::min(want, *window.rows - taken);
      if (done || want <= 0) {
        done = true;
        return nlohmann::json::array();
      }
      QueryOption one = q;
      one.skip = window.offset + taken;
      one.limit = want;
      auto read = steps.read(std::move(one));
      if (!read.ok()) return std::move(read).error();
      const auto got = static_cast<int64_t>(read->second.size());
      taken += got;
      if (got < want) done = true;
      if (got == 0) return nlohmann::json::array();
      return steps.answer(std::move(read->second));
    }

    service::Result<nlohmann::json> Next() {
      auto current = ahead.Valid() ? ahead.Get() : Read();
      if (current.ok() && !done) {
        ahead = service::Beside<service::Result<nlohmann::json>>(steps.executor.get(),
                                                                 [this] { return Read(); });
      }
      return current;
    }
  };
  auto cursor = std::make_shared<Cursor>();
  cursor->q = std::move(q);
  const bool has_id = std::any_of(cursor->q.sort.begin(), cursor->q.sort.end(), [](const auto& s) {
    return s.first == "id" && (s.second == 1 || s.second == -1);
  });
  if (!has_id) cursor->q.sort.emplace_back("id", 1);
  cursor->window = window;
  cursor->page = page;
  cursor->steps = std::move(steps);
  auto first = cursor->Next();
  if (!first.ok()) return std::move(first).error();
  auto n = total.Get(0);
  if (!n.ok()) return std::move(n).error();
  return Listing{*n, std::move(*first), [cursor] { return cursor->Next(); }};
}

}  // namespace internal::bll
