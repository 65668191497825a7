#pragma once

// The databases the business-object tests run on, as a test parameter.

#include <string>

#include <gtest/gtest.h>

namespace internal::bll::testing {

enum class Backend { kSqlite, kPostgres, kMySQL };

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  switch (info.param) {
    case Backend::kSqlite:
      return "SQLite";
    case Backend::kPostgres:
      return "PostgreSQL";
    case Backend::kMySQL:
      return "MariaDB";
  }
  return "?";
}

}  // namespace internal::bll::testing
