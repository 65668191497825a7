/*
 * Drives the logger through its public functions and checks levels, both entry layouts, field
 * handling, outputs and configuration errors. A test sets the level and format, directly or
 * through NewLogger, writes entries and reads them back from the fixture's in-memory capture, from
 * a dated file or from a redirected console descriptor. Level, format, version and output belong
 * to the whole process, so the fixture puts them back after each test, and one process can run the
 * tests only one after another. The time zone and console tests also change process state outside
 * the logger and restore it themselves.
 */
#include "service/logger/logger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace service::logger {
namespace {

namespace fs = std::filesystem;

// Each test captures output (which also restores the previous output when it
// ends, including after NewLogger switched it) and resets level and format.
class LoggerTest : public ::testing::Test {
 protected:
  // Runs before out_ is destroyed, so the settings are reset while the capture is still in place.
  void TearDown() override {
    SetLevel(0);
    SetFormatter("");
    SetVersion("");
  }

  // As a member it is in place before the test body starts and outlives the body's own objects.
  CapturedOutput out_;
};

// Writes one entry per level, in level order, numbering each message with its level. A threshold
// of n therefore lets m0 to mn through, which makes the result easy to count.
void WriteEveryLevel() {
  Panicf("m%d", 0);
  Fatalf("m%d", 1);
  Errorf("m%d", 2);
  Warnf("m%d", 3);
  Infof("m%d", 4);
  Debugf("m%d", 5);
  Tracef("m%d", 6);
}

TEST_F(LoggerTest, LevelSelectsEntries) {
  const std::vector<std::string> names = {"panic", "fatal", "error", "warning",
                                          "info",  "debug", "trace"};
  // 0 and 6 are the ends of the range. Level 4 gives five lines, m0 to m4, because an entry passes
  // when its own number is not above the configured one.
  for (int level : {0, 1, 4, 6}) {
    SCOPED_TRACE(level);
    // One capture serves the whole loop, so the previous level's entries have to go before the
    // lines are counted.
    out_.Clear();
    config::LogConfig cfg;
    cfg.Level = level;
    ASSERT_TRUE(NewLogger(cfg).ok());
    EXPECT_EQ(GetLevel(), level);
    WriteEveryLevel();
    std::vector<std::string> lines = out_.Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(level + 1));
    for (int i = 0; i <= level; ++i) {
      EXPECT_NE(lines[i].find("level=" + names[i] + " msg=m" + std::to_string(i)),
                std::string::npos)
          << lines[i];
    }
  }
}

// Nine entries are written, seven plain and two with context, and just the two panic ones may
// remain: an unset Level acts as 0. Context entries obey the same threshold as plain ones.
TEST_F(LoggerTest, DefaultConfigurationWritesOnlyPanic) {
  ASSERT_TRUE(NewLogger(config::LogConfig{}).ok());
  WriteEveryLevel();
  WithContext(Context()).Fatalf("ctx fatal");
  WithContext(Context()).Panicf("ctx panic");
  std::vector<std::string> lines = out_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("msg=m0"), std::string::npos);
  EXPECT_NE(lines[1].find("msg=\"ctx panic\""), std::string::npos);
}

TEST_F(LoggerTest, OnlyLowerCaseJsonSelectsJson) {
  struct Case {
    std::string format;
    bool json;
  };
  // The match is exact. Any other spelling tried here falls back to text, and NewLogger still
  // reports success.
  for (const Case& c : {Case{"json", true}, Case{"JSON", false}, Case{"Json", false},
                        Case{"text", false}, Case{"", false}}) {
    SCOPED_TRACE(c.format);
    out_.Clear();
    config::LogConfig cfg;
    cfg.Level = 4;
    cfg.Format = c.format;
    ASSERT_TRUE(NewLogger(cfg).ok());
    Infof("hello %s", "world");
    WithContext(Context()).WithField("k", "v").Warnf("second");
    std::vector<std::string> lines = out_.Lines();
    ASSERT_EQ(lines.size(), 2u);
    if (c.json) {
      nlohmann::json first = nlohmann::json::parse(lines[0]);
      nlohmann::json second = nlohmann::json::parse(lines[1]);
      EXPECT_EQ(first["level"], "info");
      EXPECT_EQ(first["msg"], "hello world");
      EXPECT_TRUE(first["time"].is_string());
      // A plain entry holds level, msg and time, so a stray field would show up as a fourth key.
      EXPECT_EQ(first.size(), 3u);
      EXPECT_EQ(second["level"], "warning");
      EXPECT_EQ(second["msg"], "second");
      EXPECT_EQ(second["k"], "v");
    } else {
      // rfind with position 0 tries only the start of the line, so this is a prefix check.
      EXPECT_EQ(lines[0].rfind("time=\"", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(" level=info msg=\"hello world\""), std::string::npos) << lines[0];
      EXPECT_NE(lines[1].find(" level=warning msg=second k=v"), std::string::npos) << lines[1];
    }
  }
}

TEST_F(LoggerTest, TextQuotesValuesThatNeedIt) {
  SetLevel(4);
  struct Case {
    std::string value;
    std::string written;
  };
  // Multi-byte text is quoted but its bytes stay as they are. An empty value is written as nothing
  // at all, without quotes, so the last case looks for ` msg= f=`.
  const std::vector<Case> cases = {
      {"plain-1.2_a/b@c^d+e", "plain-1.2_a/b@c^d+e"},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
      {"a=b", "\"a=b\""},
      {"设备", "\"设备\""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    out_.Clear();
    // The value is tested as message and as field at once. It is passed through %s so that it is
    // not itself read as a template.
    Entry().WithField("f", c.value).Infof("%s", c.value);
    std::vector<std::string> lines = out_.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" msg=" + c.written + " f=" + c.written), std::string::npos)
        << lines[0];
  }
}

TEST_F(LoggerTest, TextFieldsSortedAndReservedKeysRenamed) {
  SetLevel(4);
  // Renaming keeps both the logger's values and the caller's: msg=m is the message, fields.msg=3
  // is the field.
  Entry({{"zeta", "1"}, {"alpha", "2"}, {"msg", "3"}, {"level", "4"}}).Infof("m");
  std::vector<std::string> lines = out_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" level=info msg=m alpha=2 fields.level=4 fields.msg=3 zeta=1"),
            std::string::npos)
      << lines[0];
}

TEST_F(LoggerTest, TimeIsLocalWithOffset) {
  std::optional<std::string> saved;
  // Copied at once, because the setenv calls below may invalidate the pointer that getenv
  // returned.
  if (const char* tz = std::getenv("TZ")) saved = tz;
  struct Case {
    const char* tz;
    const char* suffix;
  };
  SetLevel(4);
  // POSIX TZ strings count hours west of Greenwich as positive, so CST-8 lies east and gives
  // +08:00, while 5:30 gives -05:30. A zero offset is written as Z.
  for (const Case& c :
       {Case{"UTC0", "Z"}, Case{"CST-8", "+08:00"}, Case{"<-0530>5:30", "-05:30"}}) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    // localtime_r is not required to look at TZ by itself, so the new zone is loaded explicitly.
    tzset();
    for (const char* format : {"", "json"}) {
      out_.Clear();
      SetFormatter(format);
      Infof("t");
      std::vector<std::string> lines = out_.Lines();
      ASSERT_EQ(lines.size(), 1u);
      std::string time;
      if (std::string(format) == "json") {
        time = nlohmann::json::parse(lines[0])["time"].get<std::string>();
      } else {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(lines[0], m, std::regex("^time=\"([^\"]*)\"")));
        time = m[1];
      }
      std::string suffix = c.suffix;
      EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d.*)")))
          << time;
      // The part up to the seconds, such as 2026-12-15T10:00:00, is 19 characters long; the offset
      // follows it.
      EXPECT_EQ(time.substr(19), suffix) << time;
    }
  }
  // An unset TZ and an empty one are different states, so a variable that did not exist before is
  // removed again.
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(LoggerTest, WithContextAddsNonEmptyFields) {
  SetLevel(4);
  SetFormatter("json");
  struct Case {
    std::string name;
    std::string version, trace_id, user_id, tag;
  };
  const std::vector<Case> cases = {
      {"all", "v4.0.5", "t-1", "u-1", "__main__"},
      {"trace only", "v4.0.5", "t-2", "", ""},
      {"tag only", "v4.0.5", "", "", "__main__"},
      {"no version", "", "t-3", "u-3", ""},
      {"nothing", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.Clear();
    // The version is process-wide while the other values travel in the context; an empty string
    // counts as missing in both places.
    SetVersion(c.version);
    Context ctx;
    ctx.Values().trace_id = c.trace_id;
    ctx.Values().user_id = c.user_id;
    ctx.Values().tag = c.tag;
    ctx.Values().project_id = "p-1";  // not a log field
    WithContext(ctx).Infof("with");
    Infof("plain");  // never carries context fields
    std::vector<std::string> lines = out_.Lines();
    ASSERT_EQ(lines.size(), 2u);
    nlohmann::json with = nlohmann::json::parse(lines[0]);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"version", c.version}, {"trace_id", c.trace_id}, {"user_id", c.user_id}, {"tag", c.tag}};
    size_t present = 0;
    for (const auto& [key, value] : expected) {
      if (value.empty()) {
        EXPECT_FALSE(with.contains(key)) << key;
      } else {
        ++present;
        // value() returns the empty default for a missing key, so an absent field fails the
        // comparison instead of throwing.
        EXPECT_EQ(with.value(key, ""), value) << key;
      }
    }
    // Level, msg and time plus the non-empty values: `all` gives 7 keys, `nothing` gives 3. The
    // count also catches an unwanted field such as project_id.
    EXPECT_EQ(with.size(), 3 + present) << lines[0];
    EXPECT_EQ(nlohmann::json::parse(lines[1]).size(), 3u) << lines[1];
  }
}

TEST_F(LoggerTest, WithFieldAddsOrReplaces) {
  SetLevel(2);
  SetFormatter("json");
  SetVersion("v1");
  Entry e = WithContext(Context());
  // WithField changes e itself and returns it, so the second call replaces the first value. The
  // line break inside the value must come out escaped, or the entry would span two lines.
  e.WithField("stack", "first\nframe").WithField("stack", "second\nframe");
  e.Errorf("boom %d", 500);
  std::vector<std::string> lines = out_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  nlohmann::json j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["stack"], "second\nframe");
  EXPECT_EQ(j["version"], "v1");
  EXPECT_EQ(j["msg"], "boom 500");
}

TEST_F(LoggerTest, InvalidUtf8StillWritesJson) {
  SetLevel(4);
  SetFormatter("json");
  // The bytes 0xff and 0xfe never occur in valid UTF-8. The entry must still be one line that
  // parses; what the message turns into is left open.
  Infof("bad %s", std::string("\xff\xfe"));
  std::vector<std::string> lines = out_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["level"], "info");
}

TEST_F(LoggerTest, ConcurrentEntriesStayWhole) {
  SetLevel(4);
  SetFormatter("json");
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  const std::string payload(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it. payload may be a reference because it outlives the
    // joins below.
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < kEach; ++i) {
        Entry().WithField("thread", std::to_string(t)).Infof("%d %s", i, payload);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = out_.Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  // Threads may interleave in any way, so each has its own counter for the entry expected next.
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    nlohmann::json j = nlohmann::json::parse(line);
    int t = std::stoi(j["thread"].get<std::string>());
    // Each thread's entries arrive whole and in its own order.
    EXPECT_EQ(j["msg"], std::to_string(next[t]++) + " " + payload);
  }
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X in place, so it needs a writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "logger_test_XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code a failed removal is ignored and does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Follows a symbolic link to its target. A file that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string LocalStamp(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof(buf), "%Y%m%d%H%M", &local);
  return buf;
}

TEST_F(LoggerTest, FileOutputCreatesDatedFileAndLink) {
  TempDir dir;
  fs::path link = dir.path() / "logs" / "driver.log";  // the folder is created
  config::LogConfig cfg;
  cfg.Level = 4;
  cfg.Output = "file";
  cfg.OutputFile = link.string();
  // The file is created between the two clock readings. If the minute turns in between, say from
  // 10:00:59 to 10:01:00, either stamp is right.
  std::time_t before = std::time(nullptr);
  ASSERT_TRUE(NewLogger(cfg).ok());
  std::time_t after = std::time(nullptr);
  Infof("to the file");
  Debugf("dropped");
  Flush();

  ASSERT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  // The target is a bare file name, so it has to be joined to the link's folder before it is
  // looked up.
  std::string target = fs::read_symlink(link).string();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(target, m, std::regex(R"(driver\.log\.(\d{12}))"))) << target;
  EXPECT_TRUE(m[1] == LocalStamp(before) || m[1] == LocalStamp(after)) << target;
  EXPECT_TRUE(fs::is_regular_file(link.parent_path() / target));

  std::string content = ReadFile(link);
  EXPECT_NE(content.find("level=info msg=\"to the file\""), std::string::npos) << content;
  EXPECT_EQ(content.find("dropped"), std::string::npos);
  EXPECT_TRUE(out_.Text().empty());
}

TEST_F(LoggerTest, ConsoleOutputs) {
  struct Case {
    const char* output;
    int fd;
  };
  for (const Case& c : {Case{"stdout", STDOUT_FILENO}, Case{"stderr", STDERR_FILENO}}) {
    SCOPED_TRACE(c.output);
    TempDir dir;
    fs::path file = dir.path() / "console";
    // Send the descriptor to a file while the entry is written; assert after restoring it.
    std::fflush(nullptr);
    // Keeps the real console open under another number, so that the second dup2 can put it back.
    int saved = dup(c.fd);
    int target = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(saved, 0);
    ASSERT_GE(target, 0);
    dup2(target, c.fd);
    close(target);
    config::LogConfig cfg;
    cfg.Level = 4;
    cfg.Output = c.output;
    bool ok = NewLogger(cfg).ok();
    Infof("to %s", c.output);
    // Text still in stdio buffers has to leave while the descriptor points at the file; after the
    // dup2 it would reach the real console instead.
    std::fflush(nullptr);
    dup2(saved, c.fd);
    close(saved);
    ASSERT_TRUE(ok);
    std::string content = ReadFile(file);
    EXPECT_NE(content.find(std::string("level=info msg=\"to ") + c.output + "\"\n"),
              std::string::npos)
        << content;
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1);
    EXPECT_TRUE(out_.Text().empty());
  }
}

TEST_F(LoggerTest, OutputsThatKeepTheCurrentOutput) {
  // Each of these is accepted and leaves the output as it was: no name, "file" with OutputFile at
  // its default, an unknown name, and a known name in upper case.
  for (const char* output : {"", "file", "syslog", "STDOUT"}) {
    SCOPED_TRACE(output);
    out_.Clear();
    config::LogConfig cfg;
    cfg.Level = 4;
    cfg.Output = output;
    ASSERT_TRUE(NewLogger(cfg).ok());
    Infof("still captured");
    EXPECT_EQ(out_.Lines().size(), 1u);
  }
}

TEST_F(LoggerTest, NewLoggerErrors) {
  TempDir dir;
  // Serves below both as a parent folder and as the log path; its single byte is checked at the
  // end.
  std::ofstream(dir.path() / "plain").put('x');
  fs::create_directory(dir.path() / "folder");
  struct Case {
    std::string name;
    std::string output_file;
    int max_age;
    int rotation_count;
    std::string message;  // exact text; empty: any error
  };
  const std::vector<Case> cases = {
      {"max age and count", (dir.path() / "a.log").string(), 10, 3,
       "options MaxAge and RotationCount cannot be both set"},
      {"parent is a file", (dir.path() / "plain" / "a.log").string(), 0, 0, ""},
      {"path is a folder", (dir.path() / "folder").string(), 0, 0, ""},
      {"path is a regular file", (dir.path() / "plain").string(), 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::LogConfig cfg;
    cfg.Level = 4;
    cfg.Output = "file";
    cfg.OutputFile = c.output_file;
    cfg.MaxAge = c.max_age;
    cfg.RotationCount = c.rotation_count;
    auto cleanup = NewLogger(cfg);
    ASSERT_FALSE(cleanup.ok());
    if (!c.message.empty()) {
      EXPECT_EQ(cleanup.error().Error(), c.message);
    }
    EXPECT_FALSE(cleanup.error().Error().empty());
    // The failed call left the output alone.
    out_.Clear();
    // This test sets the level only through cfg, so an info entry getting through also shows that
    // Level is applied although the output was refused.
    Infof("after error");
    EXPECT_EQ(out_.Lines().size(), 1u);
  }
  EXPECT_EQ(ReadFile(dir.path() / "plain"), "x");
  // The two limits together must be refused before a file is created.
  EXPECT_FALSE(fs::exists(dir.path() / "a.log"));
}

}  // namespace
}  // namespace service::logger
