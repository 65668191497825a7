#pragma once

// Runs a child process for end-to-end tests, with its standard output and
// error captured in a file.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class Process {
 public:
  // Starts `argv[0]` with `argv` and extra environment entries ("NAME=value").
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
          const std::string& cwd = {});
  ~Process();  // kills the child if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit status, or nullopt on timeout. A child killed by a signal gives
  // 128 + the signal number.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  // Everything written to standard output and error so far.
  std::string Output() const;
  // Waits until Output() contains `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string output_path_;
};

// A temporary folder removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace testsupport
