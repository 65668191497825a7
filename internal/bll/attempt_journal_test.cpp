/*
 * Runs the journal on real files, with each inner block standing for one process run. Leaving a
 * block destroys the journal, which closes the file and releases the lock, so the next Open sees
 * what that run left behind.
 */
#include "internal/bll/attempt_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace internal::bll {
namespace {

class AttemptJournalTest : public ::testing::Test {
 protected:
  // The folder name holds the process id and the test name, so parallel runs do not meet. "sub" is
  // not created here, which leaves that to OpenAt.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("attempt-journal-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    path_ = (dir_ / "sub" / "attempts.journal").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<AttemptJournal> Open() {
    auto j = AttemptJournal::OpenAt(path_);
    EXPECT_TRUE(j.ok()) << (j.ok() ? "" : j.error().Error());
    return j.ok() ? std::move(j).value() : nullptr;
  }

  static std::vector<std::string> Serials(const std::vector<AttemptJournal::Open>& open) {
    std::vector<std::string> out;
    for (const auto& a : open) out.push_back(a.serial_no);
    return out;
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(AttemptJournalTest, AttemptsLeftOpenAreHandedToTheNextRunUntilClosed) {
  {
    auto j = Open();
    ASSERT_NE(j, nullptr);
    EXPECT_TRUE(j->TakeLeftOpen().empty());
    j->Begin("p1", "s1", "2026-01-01T00:00:01+08:00");
    j->Begin("p2", "s2", "2026-01-01T00:00:02+08:00");
    j->Begin("p1", "s3", "2026-01-01T00:00:03+08:00");
    j->End("s2");
    EXPECT_EQ(j->OpenNow(), 2u);
  }  // the run ends without closing s1 and s3
  // A line cut by the crash is skipped.
  std::ofstream(path_, std::ios::app) << "B\tp1\ts9";
  {
    auto j = Open();
    ASSERT_NE(j, nullptr);
    // The cut line has three fields where an opening line needs four, so s9 is missing. The others
    // come in the order they were begun.
    auto left = j->TakeLeftOpen();
    ASSERT_EQ(Serials(left), (std::vector<std::string>{"s1", "s3"}));
    EXPECT_EQ(left[0].project, "p1");
    EXPECT_EQ(left[0].start, "2026-01-01T00:00:01+08:00");
    EXPECT_TRUE(j->TakeLeftOpen().empty());  // handed out once
    // Taking the list closes nothing; only End does, so s3 is closed here and s1 is not.
    j->End("s3");
  }  // s1's step log was never saved: it is still open
  {
    auto j = Open();
    EXPECT_EQ(Serials(j->TakeLeftOpen()), std::vector<std::string>{"s1"});
    j->End("s1");
  }
  EXPECT_TRUE(Open()->TakeLeftOpen().empty());
}

TEST_F(AttemptJournalTest, OneProcessAtATime) {
  auto first = Open();
  ASSERT_NE(first, nullptr);
  // The lock belongs to each opening of the lock file, so a second journal in the same process is
  // refused just as another process would be.
  auto second = AttemptJournal::OpenAt(path_);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().Error().find("used by another process"), std::string::npos);
  first.reset();
  EXPECT_NE(Open(), nullptr);
}

TEST_F(AttemptJournalTest, SizeFollowsTheAttemptsInFlight) {
  {
    auto j = Open();
    // Begun before the flood, so it has to survive each rewrite of the file.
    j->Begin("p", "kept", "t0");
    // Far more closed attempts than the file may hold.
    for (int i = 0; i < 100000; ++i) {
      const std::string serial = "serial-" + std::to_string(i);
      // With a five-digit serial the opening line takes 49 bytes and the closing one 15. All the
      // pairs come to about 6.4 million bytes, past the 4 MiB bound, so at least one rewrite
      // happens.
      j->Begin("project", serial, "2026-01-01T00:00:00+08:00");
      j->End(serial);
    }
    EXPECT_LT(std::filesystem::file_size(path_), size_t{5} << 20);
    EXPECT_EQ(j->OpenNow(), 1u);
  }
  EXPECT_EQ(Serials(Open()->TakeLeftOpen()), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace internal::bll
