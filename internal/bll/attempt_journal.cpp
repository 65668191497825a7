#include "internal/bll/attempt_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>

#include "service/logger/logger.h"

namespace internal::bll {

namespace {

// The file is rewritten with the open attempts once it passes this size.
constexpr size_t kRewriteAfter = size_t{4} << 20;
constexpr char kLogWriteFailed[] = "attempt journal %s: %s; interrupted attempts are not tracked";

// Fields are tab-separated; none of them may hold a tab or a line break.
bool Clean(const std::string& s) { return s.find_first_of("\t\r\n") == std::string::npos; }

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t tab = line.find('\t', from);
    out.push_back(line.substr(from, tab - from));
    if (tab == std::string::npos) return out;
    from = tab + 1;
  }
}

}  // namespace

service::Result<std::unique_ptr<AttemptJournal>> AttemptJournal::OpenAt(const std::string& path) {
  std::error_code ec;
  const auto folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  // What the previous run left: "B project serial start" opens, "E serial" closes.
  std::unordered_map<std::string, Open> open;
  std::vector<std::string> order;
  {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      auto f = Fields(line);
      if (f.size() == 4 && f[0] == "B") {
        if (open.emplace(f[2], Open{f[1], f[2], f[3]}).second) order.push_back(f[2]);
      } else if (f.size() == 2 && f[0] == "E") {
        open.erase(f[1]);
      }
      // Anything else is a line cut by the crash: skipped.
    }
  }
  std::vector<Open> left;
  for (const auto& serial : order) {
    auto it = open.find(serial);
    if (it != open.end()) left.push_back(std::move(it->second));
  }
  // One process per journal: a second one on the same file would cut the
  // first one's lines.
  const int lock_fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (lock_fd >= 0) ::close(lock_fd);
    return service::InternalError("attempt journal " + path + ": used by another process");
  }
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    ::close(lock_fd);
    return service::InternalError("attempt journal " + path + ": cannot be written");
  }
  return std::unique_ptr<AttemptJournal>(new AttemptJournal(path, file, lock_fd, std::move(left)));
}

AttemptJournal::AttemptJournal(std::string path, std::FILE* file, int lock_fd,
                               std::vector<Open> left_open)
    : path_(std::move(path)), file_(file), lock_fd_(lock_fd), left_open_(std::move(left_open)) {
  // Unbuffered by us: every line reaches the kernel with its own write.
  std::setvbuf(file_, nullptr, _IONBF, 0);
  // Still open until their step logs are written: a crash before that keeps
  // them for the start after.
  std::lock_guard lock(mu_);
  for (const auto& a : left_open_) {
    open_[a.serial_no] = a;
    AppendLocked("B\t" + a.project + "\t" + a.serial_no + "\t" + a.start + "\n");
  }
}

AttemptJournal::~AttemptJournal() {
  if (file_ != nullptr) std::fclose(file_);
  ::close(lock_fd_);
}

std::vector<AttemptJournal::Open> AttemptJournal::TakeLeftOpen() {
  std::lock_guard lock(mu_);
  return std::exchange(left_open_, {});
}

void AttemptJournal::Begin(const std::string& project, const std::string& serial_no,
                           const std::string& start) {
  if (!Clean(project) || !Clean(serial_no) || !Clean(start)) return;
  std::lock_guard lock(mu_);
  if (failed_) return;
  open_[serial_no] = Open{project, serial_no, start};
  AppendLocked("B\t" + project + "\t" + serial_no + "\t" + start + "\n");
}

void AttemptJournal::End(const std::string& serial_no) {
  std::lock_guard lock(mu_);
  if (failed_ || open_.erase(serial_no) == 0) return;
  AppendLocked("E\t" + serial_no + "\n");
}

size_t AttemptJournal::OpenNow() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

void AttemptJournal::AppendLocked(const std::string& line) {
  if (written_ + line.size() > kRewriteAfter) RewriteLocked();
  if (failed_) return;
  // One write per line: a crash cuts at most the last line.
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
    failed_ = true;
    service::logger::Errorf(kLogWriteFailed, path_, "write failed");
    return;
  }
  written_ += line.size();
}

void AttemptJournal::RewriteLocked() {
  // The open attempts into a new file that then replaces the old one whole.
  const std::string next = path_ + ".next";
  std::FILE* out = std::fopen(next.c_str(), "w");
  bool ok = out != nullptr;
  size_t size = 0;
  for (const auto& [serial, a] : open_) {
    if (!ok) break;
    std::string line = "B\t" + a.project + "\t" + a.serial_no + "\t" + a.start + "\n";
    ok = std::fwrite(line.data(), 1, line.size(), out) == line.size();
    size += line.size();
  }
  if (out != nullptr && std::fclose(out) != 0) ok = false;
  std::error_code ec;
  if (ok) std::filesystem::rename(next, path_, ec);
  std::FILE* reopened = ok && !ec ? std::fopen(path_.c_str(), "a") : nullptr;
  if (reopened == nullptr) {
    failed_ = true;
    service::logger::Errorf(kLogWriteFailed, path_, "rewrite failed");
    return;
  }
  std::fclose(file_);
  file_ = reopened;
  std::setvbuf(file_, nullptr, _IONBF, 0);
  written_ = size;
}

}  // namespace internal::bll
