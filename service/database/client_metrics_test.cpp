// The commit figures of a client given a metrics registry: one commit per
// write, failed when the caller gets a database failure, reads and writes to
// missing tables not counted, and on SQLite the sizes of shared commits.

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/database/client_fixture.h"
#include "service/metrics/metrics.h"
#include "service/metrics/samples.h"

namespace service::database {
namespace {

// The value of one series in the exposition; -1 when it is absent.
double Sample(const metrics::Registry& registry, const std::string& series) {
  return metrics::SampleOr(metrics::Samples(registry), series, -1);
}

struct Commits {
  double ok = 0;
  double failed = 0;
  double timed = 0;  // observations of the duration histogram
};

Commits Read(const metrics::Registry& registry) {
  return {Sample(registry, R"(driver_db_commits_total{outcome="ok"})"),
          Sample(registry, R"(driver_db_commits_total{outcome="failed"})"),
          Sample(registry, "driver_db_commit_duration_seconds_count")};
}

TEST_P(ClientTest, EachWriteIsOneCommitAndAFailedOneIsCountedFailed) {
  const Context ctx = Context::Background();
  ASSERT_TRUE(client_->Save(ctx, project_, table_, Numbered("stored")).ok());
  TableDef missing = table_;
  missing.name = "qt_never_made";

  auto registry = std::make_shared<metrics::Registry>();
  Client metered(db_, {}, registry);
  const Commits zero = Read(*registry);
  EXPECT_EQ(zero.ok, 0);
  EXPECT_EQ(zero.failed, 0);
  EXPECT_EQ(zero.timed, 0);

  const struct {
    const char* name;
    std::function<bool()> write;  // whether the call succeeded
    bool succeeds;
    double ok;
    double failed;
  } cases[] = {
      {"save", [&] { return metered.Save(ctx, project_, table_, Numbered("new")).ok(); }, true, 1,
       0},
      // The name is a unique index: the insert is refused.
      {"duplicate key",
       [&] { return metered.Save(ctx, project_, table_, Numbered("stored")).ok(); }, false, 0, 1},
      {"set",
       [&] {
         return metered
             .SaveAll(ctx, project_, {{&table_, Numbered("set1")}, {&table_, Numbered("set2")}})
             .ok();
       },
       true, 1, 0},
      {"set with a duplicate",
       [&] {
         return metered
             .SaveAll(ctx, project_, {{&table_, Numbered("set3")}, {&table_, Numbered("stored")}})
             .ok();
       },
       false, 0, 1},
      {"update",
       [&] {
         return metered.UpdateByID(ctx, project_, table_, "stored", {{"groupId", "h"}}).ok();
       },
       true, 1, 0},
      {"update of a missing table",
       [&] {
         return metered.UpdateByID(ctx, project_, missing, "stored", {{"groupId", "h"}}).ok();
       },
       false, 0, 0},
      {"replace inserting",
       [&] { return metered.ReplaceByID(ctx, project_, table_, "put", Numbered("put")).ok(); },
       // The update finding no row, then the insert.
       true, 2, 0},
      {"delete", [&] { return metered.DeleteByID(ctx, project_, table_, "new").ok(); }, true, 1, 0},
      {"delete of many",
       [&] {
         return metered.DeleteByIDs(ctx, project_, table_, {"set1", "set2"}).ok();
       },
       true, 1, 0},
      {"read", [&] { return metered.FindByID(ctx, project_, table_, "stored").ok(); }, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Commits before = Read(*registry);
    EXPECT_EQ(c.write(), c.succeeds);
    const Commits after = Read(*registry);
    EXPECT_EQ(after.ok - before.ok, c.ok);
    EXPECT_EQ(after.failed - before.failed, c.failed);
    EXPECT_EQ(after.timed - before.timed, c.ok + c.failed);
  }
  // Nothing of the failed writes was stored: "stored" and "put" are left.
  EXPECT_EQ(Find("{}").size(), 2u);
}

TEST_P(ClientTest, ConcurrentWritersShowTheSizesOfSharedCommits) {
  const Context ctx = Context::Background();
  ASSERT_TRUE(client_->CreateTable(ctx, project_, table_).ok());
  auto registry = std::make_shared<metrics::Registry>();
  Client metered(db_, {}, registry);

  constexpr int kWriters = 16;
  constexpr int kEach = 20;
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
        if (!metered.Save(ctx, project_, table_, Numbered(id)).ok()) ++failed;
      }
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_EQ(failed.load(), 0);

  const Commits commits = Read(*registry);
  EXPECT_EQ(commits.failed, 0);
  EXPECT_EQ(commits.timed, commits.ok);
  const double count = Sample(*registry, "driver_db_group_commit_size_count");
  if (GetParam() != Backend::kSqlite) {
    EXPECT_EQ(commits.ok, kWriters * kEach);  // one commit per insert
    EXPECT_EQ(count, -1) << "no group commit, no figure";
    return;
  }
  const GroupCommitStats stats = metered.GroupStats();
  EXPECT_EQ(count, stats.batches);
  EXPECT_EQ(commits.ok, stats.batches);
  // Each insert is in exactly one batch.
  EXPECT_EQ(Sample(*registry, "driver_db_group_commit_size_sum"), kWriters * kEach);
  // Some commits carried more than one insert, none more than the writers.
  EXPECT_LT(Sample(*registry, R"(driver_db_group_commit_size_bucket{le="1"})"), count);
  EXPECT_EQ(Sample(*registry, R"(driver_db_group_commit_size_bucket{le="16"})"), count);
}

}  // namespace
}  // namespace service::database
