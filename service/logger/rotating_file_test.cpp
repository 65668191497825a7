/*
 * Runs the rotating sink against a real temporary folder and checks file names, link target,
 * contents and clean-up. The fixture injects a clock that returns now_, so a test moves time by
 * changing that member, and the sink sees it at its next entry or opening. Entries go in through
 * the sink's public log call, and results are read back from the folder and not from the sink's
 * state. File ages are the exception to the injected time: they are set on disk relative to the
 * real clock, which now_ follows to within a minute unless a test moves it.
 */
#include "service/logger/rotating_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace service::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::system_clock;

// Builds the expected stamp separately from the sink, so a change of the sink's name format makes
// the tests fail.
std::string Stamp(system_clock::time_point t) {
  std::time_t secs = system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[16];
  std::strftime(buf, sizeof(buf), "%Y%m%d%H%M", &local);
  return buf;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RotatingFileTest : public ::testing::Test {
 protected:
  RotatingFileTest() {
    std::string tmpl = (fs::temp_directory_path() / "rotating_file_test_XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    link_ = dir_ / "driver.log";
    // Ten seconds into the current minute, so that moves within a minute keep the stamp.
    now_ = std::chrono::floor<minutes>(system_clock::now()) + std::chrono::seconds(10);
  }
  ~RotatingFileTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The clock reads now_ through this, so the sink must not outlive the fixture.
  RotatingFileOptions Options() {
    RotatingFileOptions o;
    o.path = link_.string();
    o.clock = [this] { return now_; };
    return o;
  }

  // Records a failure and returns null when opening fails. ASSERT macros need a function returning
  // void, so the callers check the pointer themselves.
  std::shared_ptr<RotatingFileSink> Open(RotatingFileOptions o) {
    auto sink = RotatingFileSink::Open(std::move(o));
    EXPECT_TRUE(sink.ok()) << (sink.ok() ? "" : sink.error().Error());
    return sink.ok() ? sink.value() : nullptr;
  }

  static void Log(RotatingFileSink& sink, const std::string& text) {
    // log takes the base sink's mutex and then calls sink_it_. log_msg only refers to the text,
    // which stays alive for the whole call.
    sink.log(spdlog::details::log_msg(spdlog::string_view_t(), spdlog::level::info, text));
  }

  // Names in the folder other than the link, sorted.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path() != link_) names.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order, so sorting is needed before lists are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Gives the target text as stored, without resolving it, so a link holding a full path would not
  // match a bare name.
  std::string LinkTarget() const { return fs::read_symlink(link_).string(); }

  // A file of the rotated pattern last written `age` ago.
  void MakeOld(const std::string& name, system_clock::duration age) {
    // The temporary stream is closed at the end of this statement. That has to come before the
    // time is set, since a later write would renew it.
    std::ofstream(dir_ / name) << "old\n";
    // now_ can lag the real clock by up to 50 seconds. At second 59 it is 49 seconds behind, so a
    // file made 61 minutes old looks 60 minutes 11 seconds old and is still past a limit of 60.
    auto mtime = std::chrono::file_clock::from_sys(system_clock::now() - age);
    fs::last_write_time(dir_ / name, mtime);
  }

  fs::path dir_;
  fs::path link_;
  system_clock::time_point now_;
};

TEST_F(RotatingFileTest, OpenCreatesDatedFileAndLink) {
  auto sink = Open(Options());
  ASSERT_TRUE(sink);
  std::string name = "driver.log." + Stamp(now_);
  EXPECT_EQ(Files(), std::vector<std::string>{name});
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link_)));
  EXPECT_EQ(LinkTarget(), name);
  EXPECT_EQ(sink->CurrentFile(), (dir_ / name).string());
  Log(*sink, "one");
  Log(*sink, "two");
  EXPECT_EQ(ReadFile(link_), "one\ntwo\n");
}

TEST_F(RotatingFileTest, NameUsesLocalTimeOfCreation) {
  std::optional<std::string> saved;
  if (const char* tz = std::getenv("TZ")) saved = tz;
  // 2026-12-15 02:00:30 UTC.
  now_ = system_clock::from_time_t(1797300030);
  struct Case {
    const char* tz;
    const char* name;
  };
  // The same instant is 10:00 in the zone eight hours east and 20:30 on the day before in the zone
  // five and a half hours west, so the date has to change as well.
  for (const Case& c :
       {Case{"UTC0", "driver.log.202612150200"}, Case{"CST-8", "driver.log.202612151000"},
        Case{"<-0530>5:30", "driver.log.202612142030"}}) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    tzset();
    RotatingFileOptions o = Options();
    o.rotation_count = 1;  // each open leaves only its own file
    auto sink = Open(o);
    ASSERT_TRUE(sink);
    EXPECT_EQ(LinkTarget(), c.name);
    EXPECT_EQ(Files(), std::vector<std::string>{c.name});
  }
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(RotatingFileTest, SizeRotationMovesLinkAndAvoidsNameClash) {
  RotatingFileOptions o = Options();
  o.rotation_size = 20;
  auto sink = Open(o);
  ASSERT_TRUE(sink);
  const std::string first = "driver.log." + Stamp(now_);
  const std::string line(9, 'a');  // 10 bytes with the newline

  Log(*sink, line);
  // 10 + 10 is not above the limit of 20, so there is no rotation yet.
  Log(*sink, line);  // exactly 20 bytes: still the first file
  EXPECT_EQ(LinkTarget(), first);
  Log(*sink, "b");  // would pass 20 bytes: a new file in the same minute
  EXPECT_EQ(LinkTarget(), first + ".1");
  EXPECT_EQ(ReadFile(dir_ / first), line + "\n" + line + "\n");
  EXPECT_EQ(ReadFile(link_), "b\n");

  // An entry larger than the limit is written whole into a file of its own.
  const std::string big(50, 'c');
  // The current file holds 2 bytes, so this entry rotates first. Its 51 bytes then go into an
  // empty file, where the limit is not applied.
  Log(*sink, big);
  EXPECT_EQ(LinkTarget(), first + ".2");
  EXPECT_EQ(ReadFile(link_), big + "\n");

  now_ += minutes(1);
  // Size causes this rotation too, as 51 + 2 is above 20 and rotation_time is unset. The new
  // minute only shows in the name, which starts again without a suffix.
  Log(*sink, "d");
  const std::string next = "driver.log." + Stamp(now_);
  EXPECT_EQ(LinkTarget(), next);
  EXPECT_EQ(Files(), (std::vector<std::string>{first, first + ".1", first + ".2", next}));
}

TEST_F(RotatingFileTest, TimeRotation) {
  RotatingFileOptions o = Options();
  o.rotation_time = 5;
  auto sink = Open(o);
  ASSERT_TRUE(sink);
  const std::string first = "driver.log." + Stamp(now_);
  Log(*sink, "a");
  // One second short of the period: 4:59 keeps the file, and the second added below makes it
  // exactly 5:00, which is enough to rotate.
  now_ += minutes(4) + std::chrono::seconds(59);
  Log(*sink, "b");
  EXPECT_EQ(LinkTarget(), first);
  now_ += std::chrono::seconds(1);
  Log(*sink, "c");
  const std::string second = "driver.log." + Stamp(now_);
  EXPECT_NE(second, first);
  EXPECT_EQ(LinkTarget(), second);
  EXPECT_EQ(ReadFile(dir_ / first), "a\nb\n");
  EXPECT_EQ(ReadFile(link_), "c\n");
}

TEST_F(RotatingFileTest, RotationCountKeepsNewestFiles) {
  RotatingFileOptions o = Options();
  // Entry i lands in generation i: e0 fills the empty first file, and each later entry finds it
  // over the limit.
  o.rotation_size = 1;  // every entry after the first starts a new file
  o.rotation_count = 2;
  auto sink = Open(o);
  ASSERT_TRUE(sink);
  // One name has the right base but no stamp, the other a stamp but a different base. Neither may
  // be counted or removed.
  std::ofstream(dir_ / "driver.log.bak") << "not ours\n";
  std::ofstream(dir_ / "other.log.202001010000") << "not ours\n";
  const std::string stamp = Stamp(now_);
  // Written this fast, files may share a modification time, which leaves the order to the
  // generation number. Compared as text, .9 would rank above .10.
  for (int i = 0; i < 12; ++i) Log(*sink, "e" + std::to_string(i));
  // Generations past 9 must still count as newer than 1..9.
  EXPECT_EQ(Files(),
            (std::vector<std::string>{"driver.log." + stamp + ".10", "driver.log." + stamp + ".11",
                                      "driver.log.bak", "other.log.202001010000"}));
  EXPECT_EQ(LinkTarget(), "driver.log." + stamp + ".11");
  EXPECT_EQ(ReadFile(link_), "e11\n");
}

TEST_F(RotatingFileTest, CleanUpOfOldFiles) {
  using std::chrono::hours;
  struct Old {
    std::string name;
    system_clock::duration age;
    bool kept;
  };
  struct Case {
    std::string name;
    int max_age;
    int rotation_count;
    std::vector<Old> files;
  };
  // Age is taken from the modification time and not from the name: stamps of 2020 survive when the
  // file was written recently. In the count case the new file is one of the two kept, so just the
  // youngest old one stays. In the last case the files are two hours old against a limit of one
  // minute, so only their names can save them: ten digits, a suffix that is no number, and a
  // letter right after the stamp.
  const std::vector<Case> cases = {
      {"max age",
       60,
       0,
       {{"driver.log.202001010000", hours(2), false},
        {"driver.log.202001010100.3", minutes(61), false},
        {"driver.log.202001010200", minutes(30), true}}},
      {"default seven days",
       0,
       0,
       {{"driver.log.202001010000", hours(24 * 8), false},
        {"driver.log.202001020000", hours(24 * 6), true}}},
      {"count",
       0,
       2,
       {{"driver.log.202001010000", minutes(30), false},
        {"driver.log.202001010100", minutes(20), false},
        {"driver.log.202001010200", minutes(10), true}}},
      {"pattern only",
       1,
       0,
       {{"driver.log.2020010100", hours(2), true},
        {"driver.log.202001010000.x", hours(2), true},
        {"driver.log.202001010000x", hours(2), true},
        {"driver.log", hours(2), true}}},  // becomes the link below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so it is emptied first. remove_all on the link removes the link
    // and not its target.
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    std::vector<std::string> expected;
    for (const Old& f : c.files) {
      if (f.name == "driver.log") {
        // The link points at a file that does not exist in this case, and Open must accept and
        // replace it. It is not added to expected because Files leaves the link out.
        fs::create_symlink("driver.log.202001010000", link_);
        continue;
      }
      MakeOld(f.name, f.age);
      if (f.kept) expected.push_back(f.name);
    }
    RotatingFileOptions o = Options();
    o.max_age = c.max_age;
    o.rotation_count = c.rotation_count;
    auto sink = Open(o);
    ASSERT_TRUE(sink);
    // Opening creates the current file, which is present in every case.
    expected.push_back("driver.log." + Stamp(now_));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Files(), expected);
  }
}

TEST_F(RotatingFileTest, ReopenInSameMinuteStartsNewGeneration) {
  {
    // The inner scope destroys the first sink and closes its file. The second one knows nothing of
    // earlier generations: it tries the plain name, finds it taken and moves on to .1.
    auto sink = Open(Options());
    ASSERT_TRUE(sink);
    Log(*sink, "first run");
  }
  auto sink = Open(Options());
  ASSERT_TRUE(sink);
  Log(*sink, "second run");
  const std::string name = "driver.log." + Stamp(now_);
  EXPECT_EQ(ReadFile(dir_ / name), "first run\n");
  EXPECT_EQ(LinkTarget(), name + ".1");
  EXPECT_EQ(ReadFile(link_), "second run\n");
}

TEST_F(RotatingFileTest, OpenErrors) {
  std::ofstream(dir_ / "plain") << "keep\n";
  struct Case {
    std::string name;
    std::string path;
    int max_age;
    int rotation_count;
    std::string message;  // exact text; empty: any error
  };
  // The paths cover an empty name, a trailing slash, a file in place of the parent folder, and a
  // real folder or file where the link should go.
  const std::vector<Case> cases = {
      {"both limits", link_.string(), 1, 1, "options MaxAge and RotationCount cannot be both set"},
      {"empty path", "", 0, 0, ""},
      {"no file name", (dir_ / "sub/").string(), 0, 0, ""},
      {"parent is a file", (dir_ / "plain" / "x.log").string(), 0, 0, ""},
      {"path is a folder", dir_.string(), 0, 0, ""},
      {"path is a file", (dir_ / "plain").string(), 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RotatingFileOptions o = Options();
    o.path = c.path;
    o.max_age = c.max_age;
    o.rotation_count = c.rotation_count;
    // Calls the sink's own Open, because the fixture's helper would record the expected error as a
    // test failure.
    auto sink = RotatingFileSink::Open(o);
    ASSERT_FALSE(sink.ok());
    EXPECT_FALSE(sink.error().Error().empty());
    if (!c.message.empty()) {
      EXPECT_EQ(sink.error().Error(), c.message);
    }
  }
  // No refused call may leave anything behind, not even the folder sub from the path without a
  // file name.
  EXPECT_EQ(Files(), std::vector<std::string>{"plain"});
  EXPECT_EQ(ReadFile(dir_ / "plain"), "keep\n");
}

}  // namespace
}  // namespace service::logger
