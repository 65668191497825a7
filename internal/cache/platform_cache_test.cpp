/*
 * Checks that a lookup goes from process memory to a Redis hash and then to the platform service,
 * against a real Redis server and the platform simulator. StartPlatform comes first in each cache
 * test because it creates the data client that Get is handed. Hash keys start with the test's own
 * project id: ":table" follows for tables, the table id for records. The counts of Redis reads and
 * simulator calls tell which layer answered, and time moves only through the fake clock. The last
 * test drives the expiring map alone.
 */
#include "internal/cache/platform_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/cache/platform_fixture.h"
#include "internal/entity/platform.h"

namespace internal::cache {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::PlatformCacheTest;

// The simulator counts calls under these method paths, so a count of zero shows that an answer
// came from Redis or memory.
constexpr char kTableGet[] = "/core.TableSchemaService/Get";
constexpr char kDataGet[] = "/core.TableDataService/Get";

// The id "42" is text that spells a number, so a lookup by the number 42 can find it.
json Fixture() {
  return json::parse(R"({
    "tables": [{"id": "t1", "title": "pump", "name": "pump"}],
    "records": {"t1": [{"id": "r1", "name": "pump 1"}, {"id": "42", "name": "pump 42"}]}
  })");
}

const service::Context kBg = service::Context::Background();

TEST_F(PlatformCacheTest, TableInRedisIsServedWithoutTheSiblingThenFromMemoryFor60s) {
  StartPlatform(Fixture());
  // The title differs from the fixture's "pump", so it shows whether Redis or the simulator
  // supplied the document.
  HSet(project_ + ":table", "t1", R"({"id":"t1","title":"from redis"})");
  TableCache cache(clock_.Func());

  json got;
  ASSERT_TRUE(cache.Get(kBg, *redis_, *data_, project_, "t1", &got).ok());
  EXPECT_EQ(got["title"], "from redis");
  EXPECT_EQ(CallsTo(kTableGet), 0u);
  EXPECT_EQ(cache.Stats().redis_reads, 1);

  // Gone from Redis: memory still answers until the entry's 60 s are up.
  ASSERT_TRUE(redis_->HDel(kBg, project_ + ":table", {"t1"}).ok());
  clock_.Advance(59s);
  ASSERT_TRUE(cache.Get(kBg, *redis_, *data_, project_, "t1", &got).ok());
  EXPECT_EQ(got["title"], "from redis");
  EXPECT_EQ(cache.Stats().redis_reads, 1);

  // This is 59 s + 1 s = 60 s after the entry was stored, which already counts as expired. The
  // second Redis read finds no field, so the simulator is asked once.
  clock_.Advance(1s);
  ASSERT_TRUE(cache.Get(kBg, *redis_, *data_, project_, "t1", &got).ok());
  EXPECT_EQ(got["title"], "pump");
  EXPECT_EQ(cache.Stats().redis_reads, 2);
  EXPECT_EQ(CallsTo(kTableGet), 1u);
  // The loaded document was written back for the other services.
  EXPECT_EQ(json::parse(HGet(project_ + ":table", "t1"))["title"], "pump");
}

TEST_F(PlatformCacheTest, NullTableFieldIsReloadedAndOverwritten) {
  StartPlatform(Fixture());
  // The field exists but holds the JSON text null, which has to count as a miss and not as a
  // document.
  HSet(project_ + ":table", "t1", "null");
  TableCache cache(clock_.Func());
  json got;
  ASSERT_TRUE(cache.Get(kBg, *redis_, *data_, project_, "t1", &got).ok());
  EXPECT_EQ(got["title"], "pump");
  EXPECT_EQ(CallsTo(kTableGet), 1u);
  auto calls = sim_->CallsTo(kTableGet);
  EXPECT_EQ(calls[0].request["id"], "t1");
  EXPECT_EQ(calls[0].Header("x-request-project"), project_);
  EXPECT_EQ(json::parse(HGet(project_ + ":table", "t1"))["id"], "t1");
}

TEST_F(PlatformCacheTest, NumericRecordIdIsDecimalTextInBothKeys) {
  StartPlatform(Fixture());
  TableDataCache cache(clock_.Func());
  json got;
  ASSERT_TRUE(cache.Get(kBg, *redis_, *data_, project_, "t1", json(42), &got).ok());
  EXPECT_EQ(got["name"], "pump 42");
  ASSERT_EQ(CallsTo(kDataGet), 1u);
  EXPECT_EQ(sim_->CallsTo(kDataGet)[0].request["id"], "42");
  EXPECT_EQ(json::parse(HGet(project_ + ":t1", "42"))["name"], "pump 42");
  // The same in-process entry answers the text id, and a copied (double) id.
  ASSERT_TRUE(cache.Get(kBg, *redis_, *data_, project_, "t1", json("42"), &got).ok());
  // 42.0 has to become "42" as well. As "42.0" it would be another key, and the counts below would
  // show a second Redis read.
  ASSERT_TRUE(cache.Get(kBg, *redis_, *data_, project_, "t1", json(42.0), &got).ok());
  EXPECT_EQ(cache.Stats().redis_reads, 1);
  EXPECT_EQ(CallsTo(kDataGet), 1u);
}

TEST_F(PlatformCacheTest, SameTableAsMapThenAsRecordTypeDecodesTheBytes) {
  StartPlatform(Fixture());
  TableCache cache(clock_.Func());
  std::map<std::string, json> as_map;
  ASSERT_TRUE(cache.Get(kBg, *redis_, *data_, project_, "t1", &as_map).ok());
  EXPECT_EQ(as_map["title"], "pump");
  // The second read asks for another type while the Redis count stays at 1, so the entry in memory
  // serves both types.
  entity::platform::TableSchema as_record;
  ASSERT_TRUE(cache.Get(kBg, *redis_, *data_, project_, "t1", &as_record).ok());
  EXPECT_EQ(as_record.id, "t1");
  EXPECT_EQ(as_record.title, "pump");
  EXPECT_EQ(cache.Stats().redis_reads, 1);
  EXPECT_EQ(CallsTo(kTableGet), 1u);

  // A type the bytes do not fit gives the table decode text.
  std::vector<int> wrong;
  auto st = cache.Get(kBg, *redis_, *data_, project_, "t1", &wrong);
  ASSERT_FALSE(st.ok());
  // rfind from position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix. What follows the prefix is left open.
  EXPECT_EQ(st.error().Error().rfind("解序列化工作表详情错误,", 0), 0u) << st.error().Error();
}

TEST_F(PlatformCacheTest, FailuresGiveTheirTexts) {
  StartPlatform(Fixture());
  HSet(project_ + ":table", "tx", "{not json");
  HSet(project_ + ":t1", "rx", "{not json");
  TableCache tables(clock_.Func());
  TableDataCache records(clock_.Func());
  json got;

  struct Case {
    const char* name;
    std::function<service::Status()> get;
    const char* prefix;
  };
  // The first two cases find broken text in Redis and fail in decoding. The last two find no field
  // there, go on to the simulator and fail on its answer.
  const Case cases[] = {
      {"table field not JSON",
       [&] { return tables.Get(kBg, *redis_, *data_, project_, "tx", &got); },
       "解序列化工作表详情错误,"},
      {"record field not JSON",
       [&] { return records.Get(kBg, *redis_, *data_, project_, "t1", json("rx"), &got); },
       "解序列化工作表记录错误,"},
      {"unknown table", [&] { return tables.Get(kBg, *redis_, *data_, project_, "nope", &got); },
       "查询接口错误,调用工作表详情grpc错误,"},
      {"unknown record",
       [&] { return records.Get(kBg, *redis_, *data_, project_, "t1", json("nope"), &got); },
       "查询接口错误,调用工作表记录详情grpc错误,"},
  };
  for (const auto& c : cases) {
    auto st = c.get();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Error().rfind(c.prefix, 0), 0u) << c.name << ": " << st.error().Error();
  }
  // Nothing was written for documents that could not be loaded.
  EXPECT_EQ(HGet(project_ + ":table", "nope"), "<absent>");

  // The sibling down: the load fails, nothing is cached.
  sim_->Stop();
  // r1 is in the fixture but has not been read yet, so neither memory nor Redis can answer in
  // place of the stopped simulator.
  auto st = records.Get(kBg, *redis_, *data_, project_, "t1", json("r1"), &got);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Error().rfind("查询接口错误,", 0), 0u) << st.error().Error();

  // Redis down.
  ASSERT_TRUE(redis_->Close().ok());
  st = tables.Get(kBg, *redis_, *data_, project_, "t1", &got);
  // TearDown runs the cleanup only when it is set, so clearing it skips the client closed above.
  // It is cleared before the assertion, which returns from the test when it fails.
  redis_cleanup_ = nullptr;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Error().rfind("查询内存数据库错误,", 0), 0u) << st.error().Error();
}

TEST_F(PlatformCacheTest, ConcurrentMissesHandOutWholeEntries) {
  StartPlatform(Fixture());
  TableDataCache cache(clock_.Func());
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        json got;
        auto st =
            cache.Get(kBg, *redis_, *data_, project_, "t1", json((i + k) % 2 ? "r1" : "42"), &got);
        // The whole record is compared, so a partly filled or mixed document is not counted as
        // good.
        if (st.ok() &&
            (got == Fixture()["records"]["t1"][0] || got == Fixture()["records"]["t1"][1]))
          ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 20 reads each make 160, so a single failed or wrong read shows.
  EXPECT_EQ(good, 160);
  // At most one load per concurrent first miss, never one per read.
  EXPECT_LE(CallsTo(kDataGet), 16u);
}

TEST_F(PlatformCacheTest, ClusterHoldsTheSameHashes) {
  StartPlatform(Fixture());
  service::config::RedisConfig rc;
  rc.Type = "cluster";
  rc.Addrs = testsupport::SplitComma(testsupport::Env("DRIVER_TEST_REDIS_CLUSTER"));
  auto made = service::redis::NewClient(rc);
  ASSERT_TRUE(made.ok()) << made.error().Error();
  auto cluster = made->first;
  TableCache tables(clock_.Func());
  TableDataCache records(clock_.Func());
  json got;
  ASSERT_TRUE(tables.Get(kBg, *cluster, *data_, project_, "t1", &got).ok());
  ASSERT_TRUE(records.Get(kBg, *cluster, *data_, project_, "t1", json(42), &got).ok());
  EXPECT_EQ(got["name"], "pump 42");
  // The hashes are read straight from the cluster, past both caches, to prove that the loaded
  // documents were written back there.
  auto table = cluster->HGet(kBg, project_ + ":table", "t1");
  auto record = cluster->HGet(kBg, project_ + ":t1", "42");
  ASSERT_TRUE(table.ok() && table->has_value());
  ASSERT_TRUE(record.ok() && record->has_value());
  EXPECT_EQ(json::parse(**table)["title"], "pump");
  EXPECT_EQ(json::parse(**record)["id"], "42");
  // TearDown cleans up only the single-server client, so the cluster client's cleanup is run here.
  made->second();
}

TEST(ExpiringMapTest, ExpiresAndSweeps) {
  testing::FakeClock clock;
  // An entry set without a lifetime of its own, such as "a", lasts the five minutes; the ten
  // minutes are the time between sweeps.
  ExpiringMap<int> m(clock.Func(), std::chrono::minutes(5), std::chrono::minutes(10));
  m.Set("a", std::make_shared<const int>(1));
  m.Set("b", std::make_shared<const int>(2), 60s);
  clock.Advance(60s);
  EXPECT_EQ(m.Get("b"), nullptr);
  ASSERT_NE(m.Get("a"), nullptr);
  clock.Advance(4min);
  EXPECT_EQ(m.Get("a"), nullptr);
  // Get hides both expired entries, yet they stay in the map until a sweep removes them.
  EXPECT_EQ(m.Size(), 2u);
  clock.Advance(5min);
  // With 1 + 4 + 5 = 10 minutes gone the sweep is due: "a" and "b" are dropped and only "c" is
  // left.
  m.Set("c", std::make_shared<const int>(3));
  EXPECT_EQ(m.Size(), 1u);
}

}  // namespace
}  // namespace internal::cache
