#pragma once

// A spdlog sink writing to dated files with a link to the current one.
//
// Files are named `<path>.<YYYYmmddHHMM>` (local time of creation); a second
// file started in the same minute gets a generation suffix (`.1`, `.2`, ...).
// A symbolic link named exactly `<path>` points at the current file and is
// replaced atomically on each rotation. Every entry is one write(2) on a file
// opened for appending, so nothing is buffered and Flush has nothing to do.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "service/errors/result.h"

namespace service::logger {

inline constexpr const char* kErrMaxAgeAndRotationCount =
    "options MaxAge and RotationCount cannot be both set";

struct RotatingFileOptions {
  std::string path;           // the link; the base of the dated file names
  int64_t rotation_size = 0;  // bytes; 0: no size rotation
  int rotation_time = 0;      // minutes; 0: no time rotation
  int max_age = 0;            // minutes; delete older files
  int rotation_count = 0;     // keep only this many newest files
  // Time source for file names, time rotation and clean-up (system clock when
  // empty); tests inject their own.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// Thread-safe (the base sink's mutex serialises writes and rotations).
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Creates the parent folder when missing, the first file and the link, so
  // an unusable path is reported here rather than on the first entry.
  static Result<std::shared_ptr<RotatingFileSink>> Open(RotatingFileOptions options);

  ~RotatingFileSink() override;

  // Full path of the file being written.
  std::string CurrentFile();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  explicit RotatingFileSink(RotatingFileOptions options);

  std::chrono::system_clock::time_point Now() const;
  // Starts a new file, points the link at it and removes expired files.
  Status Rotate(std::chrono::system_clock::time_point now);
  void CleanUp(std::chrono::system_clock::time_point now);
  bool RotationDue(std::chrono::system_clock::time_point now, size_t next_write) const;

  RotatingFileOptions options_;
  std::string dir_;        // folder of the files ("" for the working folder)
  std::string base_name_;  // file name part of the path
  int fd_ = -1;
  std::string current_;  // full path of the current file
  std::string last_stamp_;
  int last_generation_ = 0;
  int64_t size_ = 0;
  std::chrono::system_clock::time_point created_;
  bool rotate_error_reported_ = false;
};

}  // namespace service::logger
