#include "internal/bll/operation_outbox.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/bll/command.h"
#include "service/errors/errors.h"
#include "service/json/json.h"
#include "service/logger/logger.h"

namespace internal::bll {
namespace {

using service::database::Column;
using service::database::ColumnType;
using service::database::QueryOption;
using service::database::Row;
using service::database::TableDef;

constexpr char kLogFull[] =
    "operation-log outbox full (%d entries): operation logs are written directly until it drains";
constexpr char kLogSetAside[] =
    "operation log %s of project %s refused %d times, kept and retried every %d ms: %s";
constexpr char kLogUnreachable[] =
    "operation-log outbox paused: the platform or the database cannot be reached, trying again "
    "with back-off: %s";
constexpr char kLogReachable[] = "operation-log outbox delivering again";
constexpr char kLogDeleteFailed[] =
    "operation log %s was delivered but stays in the outbox and will be sent again: %s";
constexpr char kLogReadFailed[] = "entries of project \"%s\" cannot be read or updated: %s";
constexpr char kLogLeft[] = "operation-log outbox: %d entries left by an earlier run";
constexpr char kLogStartFailed[] = "operation-log outbox cannot list entries of an earlier run: %s";
constexpr char kErrOff[] = "operation-log outbox is off";
constexpr char kErrFull[] = "operation-log outbox is full";

// How long a claimed entry outlives its delivery's timeout before another
// sender may take it.
constexpr std::chrono::seconds kClaimSlack{5};
// Longest wait for the deletion of delivered entries once the sender stops.
constexpr std::chrono::seconds kDeleteAtStop{2};

// Texts of the platform client that say no answer came back (apiclient/
// client.h): the call could not be made or its transport failed.
constexpr std::string_view kNoClient = "获取客户端错误";
constexpr std::string_view kRequestFailed = "请求错误, ";
// gRPC codes in a failed call's text that name the request, not the link: an
// entry meeting them is refused rather than the platform unreachable.
constexpr std::string_view kRequestCodes[] = {"code = InvalidArgument", "code = FailedPrecondition",
                                              "code = OutOfRange",      "code = AlreadyExists",
                                              "code = Internal",        "code = Unknown"};

Column Col(const char* name, ColumnType type, const char* comment) {
  Column c;
  c.name = name;
  c.type = type;
  c.comment = comment;
  return c;
}

// Milliseconds since the Unix epoch as fixed-width text, so that comparing
// texts compares times.
std::string EpochText(std::chrono::system_clock::time_point t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016" PRId64, static_cast<int64_t>(std::max<int64_t>(ms, 0)));
  return buf;
}

std::chrono::system_clock::time_point FromEpochText(const std::string& text) {
  int64_t ms = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    ms = ms * 10 + (c - '0');
  }
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// Ids that sort by creation: microseconds since the epoch (strictly growing
// within the process), then a tag of the process so that hubs sharing a
// database never collide.
std::string NewEntryID() {
  static std::atomic<uint64_t> last{0};
  static const uint32_t tag = [] {
    std::random_device rd;
    return static_cast<uint32_t>(rd());
  }();
  const auto now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  uint64_t prev = last.load();
  uint64_t next = 0;
  do {
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016" PRIx64 "%08" PRIx32, next, tag);
  return buf;
}

std::string Text(const Row& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool Unreachable(const std::string& error) {
  const std::string_view e(error);
  if (e.substr(0, kNoClient.size()) == kNoClient) return true;
  if (e.substr(0, kRequestFailed.size()) != kRequestFailed) return false;
  return std::none_of(
      std::begin(kRequestCodes), std::end(kRequestCodes),
      [&](std::string_view code) { return e.find(code) != std::string_view::npos; });
}

}  // namespace

const TableDef& OutboxTable() {
  static const TableDef def = [] {
    Column id = Col("id", ColumnType::kText, "唯一标识(按创建时间排序)");
    id.size = 30;
    id.primary_key = id.not_null = true;
    id.unique_index = "idx_driver_operation_outbox_id";
    Column project = Col("project", ColumnType::kText, "项目");
    project.not_null = true;
    Column body = Col("body", ColumnType::kJSONText, "操作日志");
    body.not_null = true;
    Column created = Col("createTime", ColumnType::kTime, "创建时间");
    created.not_null = created.default_now = true;
    // No integer column type: counts and times are fixed-width digit texts.
    Column attempts = Col("attempts", ColumnType::kText, "发送失败次数");
    attempts.size = 10;
    attempts.not_null = true;
    Column next = Col("nextAttempt", ColumnType::kText, "下次发送时间(Unix毫秒)");
    next.size = 20;
    next.not_null = true;
    return TableDef{kOutboxTableName,
                    {id, project, body, created, attempts, next,
                     Col("lastError", ColumnType::kText, "最近一次发送错误")}};
  }();
  return def;
}

OperationOutbox::OperationOutbox(OutboxOptions options,
                                 std::shared_ptr<service::database::Client> db,
                                 std::shared_ptr<apiclient::Client> platform)
    : options_(std::move(options)),
      db_(std::move(db)),
      platform_(std::move(platform)),
      run_ctx_(service::Context::Background().WithCancel()) {}

OperationOutbox::~OperationOutbox() { Stop(); }

std::string OperationOutbox::Place(const std::string& project) const {
  return db_->dialect() == service::database::Dialect::kSqlite ? std::string() : project;
}

std::optional<service::database::Insert> OperationOutbox::Reserve(const std::string& project,
                                                                  const nlohmann::json& operation) {
  if (options_.limit == 0) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    if (depth_ >= options_.limit) {
      ++full_;
      if (!full_spell_) {
        full_spell_ = true;
        service::logger::Warnf(kLogFull, options_.limit);
      }
      return std::nullopt;
    }
    ++depth_;
    ++in_flight_;
  }
  const auto dump = [](const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string body = dump(operation);
  // Parameters can only pass their bound in a body that does.
  if (body.size() > kMaxOperationParams) {
    nlohmann::json bounded = operation;
    BoundOperationParams(bounded);
    body = dump(bounded);
  }
  Row row = {{"id", NewEntryID()},
             {"project", project},
             {"body", std::move(body)},
             {"attempts", "0"},
             {"nextAttempt", EpochText(std::chrono::system_clock::now())}};
  return service::database::Insert{&OutboxTable(), std::move(row)};
}

void OperationOutbox::Committed(const std::string& project) {
  bool asleep = false;
  {
    std::lock_guard lock(mu_);
    in_flight_ -= std::min<size_t>(in_flight_, 1);
    ++places_[Place(project)];
    // Once woken, the sender gathers for a while and takes every place
    // afterwards: a wake-up per command would only make it sleep again.
    asleep = !wake_;
    wake_ = true;
  }
  if (asleep) cv_.notify_one();
}

void OperationOutbox::Released() {
  std::lock_guard lock(mu_);
  in_flight_ -= std::min<size_t>(in_flight_, 1);
  depth_ -= std::min<size_t>(depth_, 1);
  if (depth_ < options_.limit) full_spell_ = false;
}

service::Status OperationOutbox::Put(const service::Context& ctx, const std::string& project,
                                     const nlohmann::json& operation) {
  if (options_.limit == 0) return service::InternalError(kErrOff);
  std::optional<service::database::Insert> slot = Reserve(project, operation);
  if (!slot) return service::InternalError(kErrFull);
  auto written = db_->SaveAll(ctx, project, {std::move(*slot)});
  if (!written.ok()) {
    Released();
    return std::move(written).error();
  }
  Committed(project);
  return service::Ok();
}

void OperationOutbox::Start() {
  {
    std::lock_guard lock(mu_);
    if (options_.limit == 0 || started_ || stop_) return;
    started_ = true;
  }
  // Bounded: a slow database delays the start, never blocks it.
  const service::Context ctx = run_ctx_.WithTimeout(std::chrono::seconds(30));
  size_t left = 0;
  std::map<std::string, uint64_t> places;
  auto projects = db_->ProjectsWithTable(ctx, OutboxTable());
  if (!projects.ok()) {
    service::logger::Errorf(kLogStartFailed, projects.error().Error());
  } else {
    for (const std::string& place : *projects) {
      auto n = db_->Count(ctx, place, OutboxTable(), QueryOption{});
      if (!n.ok()) {
        service::logger::Errorf(kLogStartFailed, n.error().Error());
        continue;
      }
      if (*n == 0) continue;
      left += static_cast<size_t>(*n);
      places[place] = 1;
    }
  }
  if (left > 0) service::logger::Infof(kLogLeft, left);
  {
    std::lock_guard lock(mu_);
    // Entries this object stored before are among those counted.
    depth_ = std::max(depth_, in_flight_ + left);
    for (const auto& [place, commits] : places) places_[place] += commits;
    wake_ = true;
  }
  sender_ = std::thread([this] { Run(); });
}

void OperationOutbox::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  run_ctx_.Cancel();
  cv_.notify_all();
  if (sender_.joinable()) sender_.join();
}

OperationOutbox::Stats OperationOutbox::stats() const {
  std::lock_guard lock(mu_);
  return Stats{depth_, delivered_, failed_attempts_, full_};
}

std::chrono::milliseconds OperationOutbox::Backoff(int attempts) const {
  auto wait = options_.first_backoff;
  for (int i = 1; i < attempts && wait < options_.max_backoff; ++i) wait *= 2;
  return std::min(wait, options_.max_backoff);
}

void OperationOutbox::Run() {
  std::unique_lock lock(mu_);
  std::optional<Clock::time_point> next_wake;  // none: only a commit wakes it
  int pauses = 0;                              // unreachable spells in a row
  while (true) {
    auto woken = [&] { return stop_ || wake_; };
    if (next_wake) {
      cv_.wait_until(lock, *next_wake, woken);
    } else {
      cv_.wait(lock, woken);
    }
    if (stop_) return;
    if (pauses > 0 && next_wake && Clock::now() < *next_wake) {
      // Paused: a commit changes nothing until the pause ends.
      wake_ = false;
      continue;
    }
    if (wake_ && options_.gather.count() > 0) {
      // Entries committed close together go out in one pass, with one
      // deletion: the sender's own commits then do not queue behind (and
      // delay) every command's.
      cv_.wait_for(lock, options_.gather, [&] { return stop_; });
      if (stop_) return;
    }
    wake_ = false;
    const std::map<std::string, uint64_t> snapshot = places_;
    lock.unlock();

    std::optional<Clock::time_point> due;
    bool unreachable = false;
    std::vector<std::string> empty;
    for (const auto& [place, commits] : snapshot) {
      PassOutcome out = Pass(place);
      if (out.unreachable) {
        // One line per spell; the back-off bounds the rest.
        if (pauses == 0 && !run_ctx_.Done()) service::logger::Warnf(kLogUnreachable, out.why);
        unreachable = true;
        break;
      }
      if (out.empty) empty.push_back(place);
      if (out.next_due) due = due ? std::min(*due, *out.next_due) : out.next_due;
    }

    lock.lock();
    for (const auto& place : empty) {
      auto it = places_.find(place);
      // A commit since the snapshot keeps the place.
      if (it != places_.end() && it->second == snapshot.at(place)) places_.erase(it);
    }
    if (unreachable) {
      next_wake = Clock::now() + Backoff(++pauses);
    } else {
      if (pauses > 0) service::logger::Infof(kLogReachable);
      pauses = 0;
      next_wake = due;
    }
  }
}

OperationOutbox::PassOutcome OperationOutbox::Pass(const std::string& place) {
  PassOutcome out;
  const TableDef& table = OutboxTable();
  auto ctx = [&] { return run_ctx_.WithTimeout(options_.send_timeout); };
  auto read_failed = [&](const service::ResponseError& e) {
    out.unreachable = true;
    out.why = service::Sprintf(kLogReadFailed, place, e.Error());
    return out;
  };
  // Delivered entries are deleted together, one statement per batch read.
  std::vector<std::string> delivered;
  auto flush = [&] {
    if (delivered.empty()) return;
    // At least once: rows that cannot be deleted are sent again later. Not
    // ended by a stop: what was delivered should not be sent twice.
    const auto closing = service::Context::Background().WithTimeout(kDeleteAtStop);
    if (auto st = db_->DeleteByIDs(run_ctx_.Done() ? closing : ctx(), place, table, delivered);
        !st.ok()) {
      service::logger::Errorf(kLogDeleteFailed, delivered.front(), st.error().Error());
    }
    std::lock_guard lock(mu_);
    depth_ -= std::min(depth_, delivered.size());
    if (depth_ < options_.limit) full_spell_ = false;
    delivered_ += delivered.size();
    delivered.clear();
  };
  // Also on the early returns below.
  struct FlushAtEnd {
    std::function<void()> flush;
    ~FlushAtEnd() { flush(); }
  } at_end{flush};
  // Only hubs sharing a server database can take the same entry; a SQLite
  // file has one.
  const bool shared = db_->dialect() != service::database::Dialect::kSqlite;
  while (!run_ctx_.Done()) {
    const auto now = std::chrono::system_clock::now();
    QueryOption due;
    due.filter = {{"nextAttempt", {{"$lte", EpochText(now)}}}};
    due.sort = {{"id", 1}};
    due.limit = static_cast<int64_t>(options_.read_batch);
    std::vector<Row> rows;
    auto found = db_->FindFilter(ctx(), place, table, due, &rows);
    if (!found.ok()) return read_failed(found.error());

    for (const Row& row : rows) {
      if (run_ctx_.Done()) return out;
      const std::string id = Text(row, "id");
      // Hubs sharing the database share the table: an entry is sent by the
      // sender that moved its next attempt past the delivery first.
      const Row seen = {{"nextAttempt", Text(row, "nextAttempt")}};
      const Row claim = {{"nextAttempt", EpochText(std::chrono::system_clock::now() +
                                                   options_.send_timeout + kClaimSlack)}};
      if (shared) {
        auto claimed = db_->UpdateByIDIf(ctx(), place, table, id, seen, claim);
        if (!claimed.ok()) return read_failed(claimed.error());
        if (*claimed == 0) continue;
      }
      std::string error;
      const Delivery d = Deliver(row, &error);
      if (d == Delivery::kUnreachable) {
        // Due again at once when the platform is back, keeping its place.
        if (shared) (void)db_->UpdateByIDIf(ctx(), place, table, id, claim, seen);
        std::lock_guard lock(mu_);
        ++failed_attempts_;
        out.unreachable = true;
        out.why = std::move(error);
        return out;
      }
      if (d == Delivery::kDone) {
        delivered.push_back(id);
        continue;
      }
      const int attempts = std::atoi(Text(row, "attempts").c_str()) + 1;
      const auto wait = attempts >= options_.retries ? options_.max_backoff : Backoff(attempts);
      if (attempts == options_.retries) {
        service::logger::Errorf(kLogSetAside, id, Text(row, "project"), attempts,
                                options_.max_backoff.count(), error);
      }
      Row change = {{"attempts", std::to_string(attempts)},
                    {"nextAttempt", EpochText(std::chrono::system_clock::now() + wait)},
                    {"lastError", service::BoundText(error)}};
      if (auto st = db_->UpdateByID(ctx(), place, table, id, change); !st.ok()) {
        return read_failed(st.error());
      }
      std::lock_guard lock(mu_);
      ++failed_attempts_;
    }
    // Before the next read, which must not see them again.
    flush();
    if (rows.size() < options_.read_batch) break;
  }
  if (run_ctx_.Done()) return out;

  // When the next entry falls due, or that none is left.
  QueryOption next;
  next.sort = {{"nextAttempt", 1}};
  next.limit = 1;
  next.project = {"nextAttempt"};
  std::vector<Row> rows;
  auto found = db_->FindFilter(ctx(), place, table, next, &rows);
  if (!found.ok()) return read_failed(found.error());
  if (rows.empty()) {
    out.empty = true;
    return out;
  }
  const auto at = FromEpochText(Text(rows.front(), "nextAttempt"));
  const auto left =
      std::max(at - std::chrono::system_clock::now(), std::chrono::system_clock::duration::zero());
  out.next_due = Clock::now() + std::chrono::duration_cast<Clock::duration>(left);
  return out;
}

OperationOutbox::Delivery OperationOutbox::Deliver(const Row& row, std::string* error) {
  nlohmann::json body;
  if (std::string why; !service::ParseJSON(Text(row, "body"), &body, &why)) {
    *error = "stored operation log is not JSON: " + why;
    return Delivery::kRefused;
  }
  auto st = platform_->CreateLog(run_ctx_.WithTimeout(options_.send_timeout), Text(row, "project"),
                                 body, nullptr);
  if (st.ok()) return Delivery::kDone;
  *error = st.error().Error();
  return Unreachable(*error) ? Delivery::kUnreachable : Delivery::kRefused;
}

}  // namespace internal::bll
