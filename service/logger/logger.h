#pragma once

// The process-wide logger. Entries are written whole, one after another, from
// any thread. Message templates use the service's verbs (%s, %d, %v, %+v).
//
// Entry layout. Text: `time="2026-12-15T10:00:00+08:00" level=info msg=hello k=v`,
// fields sorted by key after time, level and msg; a value is double-quoted
// (with \" \\ \n escapes) unless it only holds letters, digits and -._/@^+.
// JSON: one object per line with "level", "msg", "time" and the fields, keys
// sorted. Level names: panic, fatal, error, warning, info, debug, trace. Time
// is local time, RFC 3339 to the second. A field named time, level or msg is
// written as "fields.<name>".
//
// Tests capture entries with CapturedOutput (below).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/config/app_config.h"
#include "service/context/context.h"
#include "service/errors/format.h"
#include "service/errors/result.h"

namespace service::logger {

enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// Applies `App.Log` to the process-wide logger; returns a cleanup (which does
// nothing) or an error.
Result<std::function<void()>> NewLogger(const service::config::LogConfig& cfg);

// "json" selects JSON lines; anything else plain text.
void SetFormatter(std::string_view format);
void SetLevel(int level);
int GetLevel();
// The build version, written as "version" by WithContext entries.
void SetVersion(std::string version);
bool Enabled(Level level);
// Writes one entry (no level check).
void Write(Level level, const Fields& fields, std::string_view message);
// Flushes buffered output (file outputs).
void Flush();

// An entry writer carrying fields.
class Entry {
 public:
  Entry() = default;
  explicit Entry(Fields fields) : fields_(std::move(fields)) {}

  Entry& WithField(std::string key, std::string value);
  const Fields& fields() const { return fields_; }

  template <class... A>
  void Logf(Level level, std::string_view fmt, const A&... args) const {
    if (Enabled(level)) Write(level, fields_, Sprintf(fmt, args...));
  }
  template <class... A>
  void Panicf(std::string_view f, const A&... a) const {
    Logf(Level::kPanic, f, a...);
  }
  template <class... A>
  void Fatalf(std::string_view f, const A&... a) const {
    Logf(Level::kFatal, f, a...);
  }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) const {
    Logf(Level::kError, f, a...);
  }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) const {
    Logf(Level::kWarn, f, a...);
  }
  template <class... A>
  void Infof(std::string_view f, const A&... a) const {
    Logf(Level::kInfo, f, a...);
  }
  template <class... A>
  void Debugf(std::string_view f, const A&... a) const {
    Logf(Level::kDebug, f, a...);
  }
  template <class... A>
  void Tracef(std::string_view f, const A&... a) const {
    Logf(Level::kTrace, f, a...);
  }

 private:
  Fields fields_;
};

// An entry writer with "version" and, when the context carries them,
// "trace_id", "user_id" and "tag". Empty values are left out.
Entry WithContext(const Context& ctx);

// Plain writers without context fields.
template <class... A>
void Panicf(std::string_view f, const A&... a) {
  Entry().Panicf(f, a...);
}
template <class... A>
void Fatalf(std::string_view f, const A&... a) {
  Entry().Fatalf(f, a...);
}
template <class... A>
void Errorf(std::string_view f, const A&... a) {
  Entry().Errorf(f, a...);
}
template <class... A>
void Warnf(std::string_view f, const A&... a) {
  Entry().Warnf(f, a...);
}
template <class... A>
void Infof(std::string_view f, const A&... a) {
  Entry().Infof(f, a...);
}
template <class... A>
void Debugf(std::string_view f, const A&... a) {
  Entry().Debugf(f, a...);
}
template <class... A>
void Tracef(std::string_view f, const A&... a) {
  Entry().Tracef(f, a...);
}

// While alive, entries go to an in-memory buffer instead of the configured
// output; the previous output is restored on destruction. For tests. Level and
// format stay as configured (use SetLevel / SetFormatter).
class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Everything written so far, one entry per line.
  std::string Text() const;
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace service::logger
