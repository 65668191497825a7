#pragma once

// The attempts in flight, kept in a small file so that the next start can
// tell which instructions a crash (a kill, a fault) left without a step log.
//
// An attempt is opened once its instruction and serial-number relation are
// stored and closed once its step log is saved; the file holds one line per
// open and one per close. Writes go to the kernel at once (no fsync): they
// survive the process dying, not the machine. The file is rewritten with only
// the open attempts when it grows past a bound, so its size follows the
// attempts in flight, not the attempts made. Thread-safe; one writer per file.

#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/errors/result.h"

namespace internal::bll {

class AttemptJournal {
 public:
  struct Open {
    std::string project;
    std::string serial_no;
    std::string start;  // the attempt's start time text
  };

  // Opens (creating it and its folder) the journal at `path` and reads the
  // attempts a previous run left open; they are handed out by TakeLeftOpen.
  static service::Result<std::unique_ptr<AttemptJournal>> OpenAt(const std::string& path);
  ~AttemptJournal();
  AttemptJournal(const AttemptJournal&) = delete;
  AttemptJournal& operator=(const AttemptJournal&) = delete;

  // The attempts of the previous run that never closed; once. They stay open
  // (and in the file) until End.
  std::vector<Open> TakeLeftOpen();

  void Begin(const std::string& project, const std::string& serial_no, const std::string& start);
  void End(const std::string& serial_no);

  // Attempts open now.
  size_t OpenNow() const;

 private:
  AttemptJournal(std::string path, std::FILE* file, int lock_fd, std::vector<Open> left_open);
  // mu_ held. Writes one line; rewrites the file first when it is too long.
  void AppendLocked(const std::string& line);
  void RewriteLocked();

  const std::string path_;
  mutable std::mutex mu_;
  std::FILE* file_;
  const int lock_fd_;   // holds the journal's lock while open
  size_t written_ = 0;  // bytes in the file
  std::unordered_map<std::string, Open> open_;
  std::vector<Open> left_open_;
  bool failed_ = false;  // a write failed: logged once, the journal stops
};

}  // namespace internal::bll
