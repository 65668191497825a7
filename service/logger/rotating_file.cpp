/*
 * Writes log entries to dated files and moves a symbolic link to the newest one. Open checks the
 * options and calls Rotate for the first file; after that each entry reaches sink_it_ with the
 * base sink's mutex held, asks RotationDue, rotates if needed and is written. Rotate has the new
 * file and the link ready before it gives up the old descriptor, so a failure leaves the old file
 * in use, and it ends with CleanUp. size_ and created_ are reset on rotation and decide when the
 * next one is due.
 */
#include "service/logger/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "service/errors/format.h"

namespace service::logger {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// Bounds the search for a free name within one minute, so Rotate cannot loop without end.
constexpr int kMaxGenerations = 100000;
constexpr auto kDefaultMaxAge = std::chrono::hours(24 * 7);
// Must match the format in Stamp (4+2+2+2+2 digits); otherwise ParseRotatedName would not
// recognise the sink's own files and CleanUp would leave them.
constexpr size_t kStampDigits = 12;
// Name of the link while it is being built; renamed over the real link so
// readers never see the link missing.
constexpr const char* kTempLinkSuffix = ".tmplink";

std::string Stamp(system_clock::time_point t) {
  std::time_t secs = system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof(buf), "%Y%m%d%H%M", &local);
  return std::string(buf, n);
}

bool AllDigits(std::string_view s) {
  // An empty string is refused, so a name ending in a bare dot after the stamp does not parse.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parses `<base>.<12 digits>[.<generation>]`; nullopt for any other name.
std::optional<std::pair<std::string, long>> ParseRotatedName(std::string_view name,
                                                             std::string_view base) {
  // The length test comes first and keeps the index and the substrings in range. For base
  // driver.log a name needs at least 10 + 1 + 12 = 23 characters.
  if (name.size() < base.size() + 1 + kStampDigits || name.substr(0, base.size()) != base ||
      name[base.size()] != '.') {
    return std::nullopt;
  }
  std::string_view rest = name.substr(base.size() + 1);
  std::string_view stamp = rest.substr(0, kStampDigits);
  if (!AllDigits(stamp)) return std::nullopt;
  rest.remove_prefix(kStampDigits);
  long generation = 0;
  if (!rest.empty()) {
    // At most a dot and nine digits, which fits a 32-bit long, so stol cannot overflow. Without a
    // suffix the generation stays 0; driver.log.202612150200.3 gives 3.
    if (rest[0] != '.' || !AllDigits(rest.substr(1)) || rest.size() > 10) return std::nullopt;
    generation = std::stol(std::string(rest.substr(1)));
  }
  return std::make_pair(std::string(stamp), generation);
}

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

RotatingFileSink::RotatingFileSink(RotatingFileOptions options) : options_(std::move(options)) {
  fs::path p(options_.path);
  // logs/driver.log splits into logs and driver.log; a bare driver.log leaves dir_ empty.
  dir_ = p.parent_path().string();
  base_name_ = p.filename().string();
}

RotatingFileSink::~RotatingFileSink() {
  // fd_ is still -1 when the first Rotate failed inside Open.
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<RotatingFileSink>> RotatingFileSink::Open(RotatingFileOptions options) {
  // Option checks come before the first disk access, so refused options leave nothing behind.
  if (options.max_age > 0 && options.rotation_count > 0) {
    return InternalError(kErrMaxAgeAndRotationCount);
  }
  if (options.path.empty()) return InternalError("log file path is empty");
  fs::path p(options.path);
  if (!p.has_filename()) {
    return InternalError(Sprintf("log file path %s names no file", options.path));
  }
  std::error_code ec;
  if (!p.parent_path().empty()) {
    fs::create_directories(p.parent_path(), ec);
    if (ec) {
      return InternalError(
          Sprintf("log file folder %s: %s", p.parent_path().string(), ec.message()));
    }
  }
  // The link replaces whatever has the path's name; refuse to replace a real
  // file or folder (an old log, a typo) rather than lose it.
  fs::file_status st = fs::symlink_status(p, ec);
  // symlink_status looks at the link itself, so a link whose target is gone is still accepted and
  // replaced.
  if (fs::exists(st) && !fs::is_symlink(st)) {
    return InternalError(
        Sprintf("log file path %s exists and is not a symbolic link", options.path));
  }
  // The constructor is private, which rules out make_shared. No lock is needed for the first
  // Rotate because nobody else has the sink yet.
  std::shared_ptr<RotatingFileSink> sink(new RotatingFileSink(std::move(options)));
  Status opened = sink->Rotate(sink->Now());
  if (!opened.ok()) return std::move(opened).error();
  return sink;
}

std::string RotatingFileSink::CurrentFile() {
  // The same non-recursive mutex is held during sink_it_, so current_ is not read halfway through
  // a rotation. Calling this from the clock callback while an entry is logged would deadlock.
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

system_clock::time_point RotatingFileSink::Now() const {
  return options_.clock ? options_.clock() : system_clock::now();
}

bool RotatingFileSink::RotationDue(system_clock::time_point now, size_t next_write) const {
  // Age counts from the file's creation and is checked only when an entry arrives, so an idle file
  // can outlive the period.
  if (options_.rotation_time > 0 &&
      now - created_ >= std::chrono::minutes(options_.rotation_time)) {
    return true;
  }
  // Keep files within the limit unless a single entry is larger than it.
  return options_.rotation_size > 0 && size_ > 0 &&
         size_ + static_cast<int64_t>(next_write) > options_.rotation_size;
}

Status RotatingFileSink::Rotate(system_clock::time_point now) {
  std::string stamp = Stamp(now);
  // Within one minute the count goes on from the last generation. Starting again at 0 could reuse
  // a name that CleanUp has freed, and a newer file would then sort as older.
  int generation = stamp == last_stamp_ ? last_generation_ + 1 : 0;
  for (;; ++generation) {
    if (generation > kMaxGenerations) {
      return InternalError(Sprintf("log file %s: no free name for %s", options_.path, stamp));
    }
    std::string name = base_name_ + "." + stamp;
    if (generation > 0) {
      name += '.';
      name += std::to_string(generation);
    }
    std::string full = (fs::path(dir_) / name).string();
    // O_EXCL makes creation and the test for a free name one step, so files of an earlier run or
    // another process are never reused; EEXIST just moves on to the next generation.
    int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return InternalError(Sprintf("open log file %s: %s", full, ErrnoText(errno)));
    }
    // A link left behind by an interrupted run would make symlink fail, so it is removed first.
    std::string temp_link = options_.path + kTempLinkSuffix;
    ::unlink(temp_link.c_str());
    // The link target is relative: the files sit next to the link.
    if (::symlink(name.c_str(), temp_link.c_str()) != 0 ||
        ::rename(temp_link.c_str(), options_.path.c_str()) != 0) {
      // Saved first, because the clean-up calls below may overwrite errno.
      int err = errno;
      ::unlink(temp_link.c_str());
      ::close(fd);
      ::unlink(full.c_str());
      return InternalError(Sprintf("link log file %s: %s", options_.path, ErrnoText(err)));
    }
    // Nothing from here on can fail the rotation, so the old file is given up only now. current_
    // has to be set before CleanUp, which compares names with it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    current_ = std::move(full);
    last_stamp_ = std::move(stamp);
    last_generation_ = generation;
    size_ = 0;
    created_ = now;
    CleanUp(now);
    return Ok();
  }
}

void RotatingFileSink::CleanUp(system_clock::time_point now) {
  std::optional<system_clock::duration> max_age;
  if (options_.max_age > 0) {
    max_age = std::chrono::minutes(options_.max_age);
  } else if (options_.rotation_count <= 0) {
    // Applies only when neither limit is set. With just a count, max_age stays empty and selects
    // the counting branch below.
    max_age = kDefaultMaxAge;
  }

  struct Found {
    system_clock::time_point mtime;
    std::string stamp;
    long generation;
    fs::path path;
  };
  std::vector<Found> found;
  std::error_code ec;
  fs::directory_iterator it(dir_.empty() ? fs::path(".") : fs::path(dir_), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    auto parsed = ParseRotatedName(name, base_name_);
    if (!parsed || it->path().string() == current_) continue;
    // Separate from ec, so one unreadable entry is skipped without ending the loop.
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    auto mtime = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    found.push_back({std::chrono::file_clock::to_sys(mtime), std::move(parsed->first),
                     parsed->second, it->path()});
  }

  std::vector<fs::path> doomed;
  if (max_age) {
    for (const Found& f : found) {
      if (f.mtime < now - *max_age) doomed.push_back(f.path);
    }
  } else {
    // Newest first; the current file is one of the kept ones.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
      // Files written in quick succession can share a modification time, so stamp and then
      // generation break the tie. Generations compare as numbers: 10 is newer than 9.
      return std::tie(a.mtime, a.stamp, a.generation) > std::tie(b.mtime, b.stamp, b.generation);
    });
    // This branch implies rotation_count of at least 1, so the subtraction cannot wrap. A count of
    // 2 spares found[0] and removes the rest.
    size_t keep = static_cast<size_t>(options_.rotation_count - 1);
    for (size_t i = keep; i < found.size(); ++i) doomed.push_back(found[i].path);
  }
  for (const fs::path& p : doomed) {
    std::error_code rm_ec;
    // A failed removal is ignored; the file is considered again at the next rotation.
    fs::remove(p, rm_ec);
  }
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  // The payload is written as it is, without spdlog's formatter, so it must already be the
  // finished entry. The newline is added first so that it counts towards the size limit.
  std::string line(msg.payload.data(), msg.payload.size());
  line += '\n';
  system_clock::time_point now = Now();
  if (RotationDue(now, line.size())) {
    Status rotated = Rotate(now);
    if (rotated.ok()) {
      rotate_error_reported_ = false;
    } else {
      // Reported once until a rotation succeeds, so a lasting failure does not flood stderr with a
      // message per attempt.
      if (!rotate_error_reported_) {
        std::fprintf(stderr, "log rotation failed: %s\n", rotated.error().Error().c_str());
        rotate_error_reported_ = true;
      }
      // Keep writing the current file; try again after another period or size.
      created_ = now;
      // From here size_ no longer equals the file's length; it counts the bytes since the failed
      // attempt.
      size_ = 0;
    }
  }
  const char* data = line.data();
  size_t left = line.size();
  // write may take only part of the data, so the loop goes on with the rest. The mutex is held
  // throughout, so no other entry of this sink gets in between.
  while (left > 0) {
    ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a full or broken disk: the entry is lost, the service goes on
    }
    data += n;
    left -= static_cast<size_t>(n);
    size_ += n;
  }
}

}  // namespace service::logger
