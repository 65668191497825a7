/*
 * Formats log entries as text or JSON and hands each finished line to one process-wide spdlog
 * sink. State holds the threshold, the format, the sink and the version; NewLogger sets up the
 * first three from the configuration. WithContext starts an Entry with the version and the
 * context's values, and Write formats an entry, takes the current sink and logs to it.
 * CapturedOutput swaps in a sink that collects the lines in memory and puts the former one back
 * when it is destroyed.
 */
#include "service/logger/logger.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <nlohmann/json.hpp>

#include "service/logger/rotating_file.h"

namespace service::logger {

namespace {

using SinkPtr = std::shared_ptr<spdlog::sinks::sink>;

constexpr const char* kFormatJSON = "json";
constexpr const char* kOutputStdout = "stdout";
constexpr const char* kOutputStderr = "stderr";
constexpr const char* kOutputFile = "file";

// LevelName uses the numeric value of Level as the index, so the order here has to follow the
// enum.
constexpr const char* kLevelNames[] = {"panic", "fatal", "error", "warning",
                                       "info",  "debug", "trace"};

// The level and the format are atomics, so reading them for an entry takes no lock. The initial
// level 0 lets through just "panic" until SetLevel raises it.
struct State {
  std::atomic<int> level{0};
  std::atomic<bool> json{false};
  std::mutex mu;  // guards sink and version
  SinkPtr sink;
  std::string version;
};

SinkPtr ConsoleSink(bool to_stdout) {
  SinkPtr sink;
  if (to_stdout) {
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  } else {
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  }
  sink->set_pattern("%v");  // entries arrive formatted
  return sink;
}

// Never destroyed, so entries written during static destruction still work.
State& GetState() {
  // The initializer of a local static runs once even when several threads arrive together. Until
  // NewLogger or a capture replaces it, the sink is stderr.
  static State* state = [] {
    auto* s = new State();
    s->sink = ConsoleSink(false);
    return s;
  }();
  return *state;
}

// Hands out a shared pointer, so the caller logs without holding the mutex and the sink outlives a
// ReplaceSink that happens meanwhile.
SinkPtr CurrentSink() {
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.sink;
}

// Returns the former sink. A caller that drops the result lets go of it after the mutex is
// released, so closing a sink doesn't hold up other threads here.
SinkPtr ReplaceSink(SinkPtr sink) {
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mu);
  std::swap(s.sink, sink);
  return sink;
}

// Panic and fatal share critical, the highest severity spdlog has. A value outside the enum is
// treated as info.
spdlog::level::level_enum SpdLevel(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
      return spdlog::level::critical;
    case Level::kError:
      return spdlog::level::err;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kTrace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

std::string_view LevelName(Level level) {
  int i = static_cast<int>(level);
  // The range check keeps a number cast to Level from reading outside the table.
  if (i < 0 || i >= static_cast<int>(std::size(kLevelNames))) return "unknown";
  return kLevelNames[i];
}

// Local time, RFC 3339 to the second ("Z" for UTC).
std::string FormatTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[48];
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off first, so that quotient and remainder are both non-negative: -12600
  // gives '-', then 3 hours and 30 minutes, "-03:30".
  offset = offset < 0 ? -offset : offset;
  std::snprintf(buf, sizeof(buf), "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
  return out + buf;
}

// A field key that would hide one of the entry's own keys is renamed.
std::string FieldKey(const std::string& key) {
  if (key == "time" || key == "level" || key == "msg") return "fields." + key;
  return key;
}

// An empty value needs no quotes and is written as key= with nothing after it. A time holds ':'
// and is therefore quoted.
bool NeedsQuoting(std::string_view v) {
  return std::any_of(v.begin(), v.end(), [](char c) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    return !plain;
  });
}

void AppendValue(std::string& out, std::string_view v) {
  if (!NeedsQuoting(v)) {
    out += v;
    return;
  }
  out += '"';
  for (char c : v) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast keeps bytes from 0x80 up out of this branch where char is signed, so UTF-8 text
        // passes unchanged. An escape byte 0x1b becomes \x1b.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\x%02x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  AppendValue(out, value);
}

std::string FormatText(Level level, const Fields& fields, std::string_view message,
                       const std::string& time) {
  // Keys are copied because FieldKey may rename them; values are views into `fields`, which
  // outlives this vector.
  std::vector<std::pair<std::string, std::string_view>> sorted;
  sorted.reserve(fields.size());
  for (const auto& [k, v] : fields) sorted.emplace_back(FieldKey(k), v);
  // Sorting follows the renaming, so a field "msg" is placed as "fields.msg". Stability keeps
  // fields with equal keys in the order they were added.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  out.reserve(64 + message.size());
  AppendPair(out, "time", time);
  AppendPair(out, "level", LevelName(level));
  AppendPair(out, "msg", message);
  for (const auto& [k, v] : sorted) AppendPair(out, k, v);
  return out;
}

std::string FormatJSON(Level level, const Fields& fields, std::string_view message,
                       const std::string& time) {
  nlohmann::json entry = nlohmann::json::object();
  // When two fields share a key the later one wins. FieldKey keeps them all clear of the three
  // keys set next.
  for (const auto& [k, v] : fields) entry[FieldKey(k)] = v;
  entry["level"] = LevelName(level);
  entry["msg"] = message;
  entry["time"] = time;
  // Replace invalid UTF-8 instead of throwing: a log entry must never fail.
  return entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes already formatted entries to a buffer; used by CapturedOutput.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
  }

 protected:
  // base_sink calls this with mutex_ already held. Locking it here would deadlock, while Text and
  // Clear come from outside and must lock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    text_.append(msg.payload.data(), msg.payload.size());
    text_ += '\n';
  }
  void flush_() override {}

 private:
  std::string text_;
};

}  // namespace

// Applies level and format first, then picks the sink. An unknown output, or "file" without a
// path, keeps the current sink. If the file can't be opened the error is returned and the sink
// also stays, with the new level and format in force.
Result<std::function<void()>> NewLogger(const service::config::LogConfig& cfg) {
  SetLevel(cfg.Level);
  SetFormatter(cfg.Format);
  if (cfg.Output == kOutputStdout) {
    ReplaceSink(ConsoleSink(true));
  } else if (cfg.Output == kOutputStderr) {
    ReplaceSink(ConsoleSink(false));
  } else if (cfg.Output == kOutputFile && !cfg.OutputFile.empty()) {
    RotatingFileOptions options;
    options.path = cfg.OutputFile;
    options.rotation_size = cfg.RotationSize;
    options.rotation_time = cfg.RotationTime;
    options.max_age = cfg.MaxAge;
    options.rotation_count = cfg.RotationCount;
    auto sink = RotatingFileSink::Open(std::move(options));
    if (!sink.ok()) return std::move(sink).error();
    ReplaceSink(std::move(sink).value());
  }
  // Nothing needs cleaning up, but the caller gets a function it can call in any case.
  return std::function<void()>([] {});
}

void SetFormatter(std::string_view format) {
  // Anything but exactly "json" selects the text form.
  GetState().json.store(format == kFormatJSON, std::memory_order_relaxed);
}

void SetLevel(int level) { GetState().level.store(level, std::memory_order_relaxed); }

int GetLevel() { return GetState().level.load(std::memory_order_relaxed); }

void SetVersion(std::string version) {
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.version = std::move(version);
}

// Larger numbers are more verbose: at threshold 4 ("info"), 4 passes and 5 ("debug") does not.
bool Enabled(Level level) { return static_cast<int>(level) <= GetLevel(); }

// Does not check Enabled itself, so an entry below the threshold is written if it gets here.
void Write(Level level, const Fields& fields, std::string_view message) {
  std::string time = FormatTime(std::chrono::system_clock::now());
  std::string line = GetState().json.load(std::memory_order_relaxed)
                         ? FormatJSON(level, fields, message, time)
                         : FormatText(level, fields, message, time);
  SinkPtr sink = CurrentSink();
  try {
    // The message refers to `line` without copying it, so `line` has to live until log returns.
    sink->log(spdlog::details::log_msg(spdlog::string_view_t(), SpdLevel(level), line));
  } catch (...) {
    // Logging never fails its caller.
  }
}

void Flush() {
  SinkPtr sink = CurrentSink();
  try {
    sink->flush();
  } catch (...) {
  }
}

// A key that is already present keeps its position and gets the new value, so repeated calls add
// no duplicates.
Entry& Entry::WithField(std::string key, std::string value) {
  for (auto& [k, v] : fields_) {
    if (k == key) {
      v = std::move(value);
      return *this;
    }
  }
  fields_.emplace_back(std::move(key), std::move(value));
  return *this;
}

// Copies the version in a scope of its own, so the mutex is free again before the fields are
// built. Empty values are left out.
Entry WithContext(const Context& ctx) {
  std::string version;
  {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mu);
    version = s.version;
  }
  const ContextValues& values = ctx.Values();
  Fields fields;
  auto add = [&fields](const char* key, const std::string& value) {
    if (!value.empty()) fields.emplace_back(key, value);
  };
  add("version", version);
  add("trace_id", values.trace_id);
  add("user_id", values.user_id);
  add("tag", values.tag);
  return Entry(std::move(fields));
}

struct CapturedOutput::Impl {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  SinkPtr previous;
};

// Captures can nest, but must end in reverse order, since each one puts back the sink it found.
CapturedOutput::CapturedOutput() : impl_(std::make_unique<Impl>()) {
  impl_->previous = ReplaceSink(impl_->sink);
}

CapturedOutput::~CapturedOutput() { ReplaceSink(std::move(impl_->previous)); }

std::string CapturedOutput::Text() const { return impl_->sink->Text(); }

std::vector<std::string> CapturedOutput::Lines() const {
  std::string text = Text();
  std::vector<std::string> lines;
  size_t start = 0;
  // The newline after each entry ends a line and starts no empty one: "a\nb\n" gives "a" and "b",
  // then start reaches 4, the size, and the loop stops.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void CapturedOutput::Clear() { impl_->sink->Clear(); }

}  // namespace service::logger
