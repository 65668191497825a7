#pragma once

// The fixture of the client tests that run against SQLite, PostgreSQL and
// MariaDB: a client on one database with a project of its own (dropped
// afterwards), a table shaped like the stored ones and a small data set.
// The servers' addresses come from the test environment.

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "service/database/client.h"
#include "service/database/zone_fixture.h"

namespace service::database {

// Shaped like the event and instance tables: mixed-case names, a reserved
// word, JSON text, a bool, times.
TableDef FixtureTable();

enum class Backend { kSqlite, kPostgres, kMySQL };

std::string BackendName(const testing::TestParamInfo<Backend>& info);

// A client on one database with a project of its own, dropped afterwards.
class ClientTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override;
  void TearDown() override;
  void Drop(const std::string& project);
  // The first column of the first row; "" when there is none or it is null.
  std::string Exec1(const std::string& sql);
  // The name of the fixture table's time index; "" when it does not exist.
  std::string TimeIndex();

  // Saves every row, each expected to write one.
  void SaveAll(const std::vector<Row>& rows);
  // The rows of a QueryOption text; the count into `count` when given.
  std::vector<Row> Find(const std::string& query, int64_t* count = nullptr);

  std::filesystem::path dir_;
  std::shared_ptr<Database> db_;
  std::function<void()> cleanup_;
  std::unique_ptr<Client> client_;
  std::string project_;
  std::vector<std::string> projects_to_drop_;
  TableDef table_ = FixtureTable();
  TimePoint now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
};

// A record of the fixture table; a null `device` or `disable` is left out.
Row Record(const char* id, const char* name, const char* group, const char* mode,
           nlohmann::json device, nlohmann::json disable, const char* time);
// Nine records over two groups, three run modes and times around a Tuesday
// (2024-05-14).
std::vector<Row> Dataset();
// The ids of the data set.
inline const std::vector<std::string> kAll = {"a1", "b2", "c3", "d4", "e5", "f6", "g7", "h8", "i9"};
// The ids of rows, in order.
std::vector<std::string> Ids(const std::vector<Row>& rows);
// A fixture-table row whose id and name are `id`.
Row Numbered(const std::string& id);
// Waits up to `wait` for `done`; the default stays below SQLite's 5 s busy
// timeout.
bool WaitFor(std::chrono::milliseconds wait, const std::function<bool()>& done);
inline bool WaitFor(const std::function<bool()>& done) {
  return WaitFor(std::chrono::seconds(3), done);
}

}  // namespace service::database
