/*
 * Checks how configuration is loaded from a file, a folder and the environment, which defaults
 * fill the gaps, which errors come back and how the result is printed. The loaded record is shared
 * by the whole process and read through C(), so the fixture resets it around each test, and loops
 * that load repeatedly reset it again for each round. A typical test writes a small document into
 * the fixture's directory, loads it and compares fields of C() or the error text. The printing
 * tests capture standard output instead, and the exit tests run MustLoad in a child process.
 */
#include "internal/config/config.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "tests/support/process.h"

namespace internal::config {
namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    // Uses name_, because the parameter has already been moved from.
    setenv(name_.c_str(), value.c_str(), 1);
  }
  // Runs even when a failed ASSERT leaves the test early, so the variable does not reach later
  // tests.
  ~ScopedEnv() { unsetenv(name_.c_str()); }

 private:
  std::string name_;
};

// Resetting on both sides keeps a record loaded elsewhere out of the test, and this test's record
// out of the next one.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTesting(); }
  void TearDown() override { ResetForTesting(); }

  // Loads `yaml` written as config.yaml; fails the test on error.
  void LoadYaml(const std::string& yaml) {
    auto st = Load(dir_.Write("config.yaml", yaml));
    // A failed ASSERT returns from this helper only; the checks that follow in the calling test
    // still run.
    ASSERT_TRUE(st.ok()) << st.error().Error();
  }

  TempDir dir_;
};

TEST_F(ConfigTest, KeysMatchWithoutRegardToCase) {
  for (const char* yaml : {"App:\n  ServerName: driver-a\n", "App:\n  servername: driver-a\n",
                           "app:\n  SERVERNAME: driver-a\n"}) {
    // Without the reset, a value left by the previous spelling could satisfy the check for this
    // one.
    ResetForTesting();
    LoadYaml(yaml);
    EXPECT_EQ(C().App.ServerName, "driver-a") << yaml;
  }
}

// Each row loads one small document and compares a single field as text, so integer and string
// settings share one table.
TEST_F(ConfigTest, ZeroOrMissingValuesTakeTheirDefaults) {
  struct Case {
    const char* yaml;
    std::function<std::string(const Config&)> get;
    std::string expected;
  };
  auto timeout = [](const Config& c) { return std::to_string(c.Service.Timeout); };
  // Mostly, zero, negative or missing values give way to the default, even when zero is quoted
  // text. Two settings differ. BodyMemory 8 with BodyLimit 32 ends as 32, so it is raised to the
  // limit. OperationOutbox defaults to 100000 only when missing: an explicit 0 stays 0, and -3
  // becomes 0.
  const Case cases[] = {
      {"Service:\n  Timeout: 0\n", timeout, "60"},
      {"App:\n  ServerName: x\n", timeout, "60"},
      {"Service:\n  Timeout: 15\n", timeout, "15"},
      {"Service:\n  Timeout: '0'\n", timeout, "60"},
      {"Service:\n  Workers: 0\n",
       [](const Config& c) { return std::to_string(c.Service.Workers); }, "64"},
      {"Service:\n  DriverWaits: -1\n",
       [](const Config& c) { return std::to_string(c.Service.DriverWaits); }, "4096"},
      {"Service:\n  DriverWaits: 300\n",
       [](const Config& c) { return std::to_string(c.Service.DriverWaits); }, "300"},
      {"Service:\n  FlowWorkers: 0\n",
       [](const Config& c) { return std::to_string(c.Service.FlowWorkers); }, "16"},
      {"Service:\n  FlowWorkers: 4\n",
       [](const Config& c) { return std::to_string(c.Service.FlowWorkers); }, "4"},
      {"Service:\n  BodyMemory: 0\n",
       [](const Config& c) { return std::to_string(c.Service.BodyMemory); }, "64"},
      {"Service:\n  BodyMemory: 8\n  BodyLimit: 32\n",
       [](const Config& c) { return std::to_string(c.Service.BodyMemory); }, "32"},
      {"Service:\n  ScriptTimeout: 0\n  ScriptMemory: -1\n",
       [](const Config& c) {
         // Joining both values lets one row check two settings: 0 and -1 turn into "1000/64".
         return std::to_string(c.Service.ScriptTimeout) + "/" +
                std::to_string(c.Service.ScriptMemory);
       },
       "1000/64"},
      {"Service:\n  ScriptTimeout: 250\n  ScriptMemory: 16\n",
       [](const Config& c) {
         // Positive values pass through unchanged, giving "250/16".
         return std::to_string(c.Service.ScriptTimeout) + "/" +
                std::to_string(c.Service.ScriptMemory);
       },
       "250/16"},
      {"App:\n  ServerName: x\n",
       [](const Config& c) { return std::to_string(c.Service.OperationOutbox); }, "100000"},
      {"Service:\n  OperationOutbox: 0\n",
       [](const Config& c) { return std::to_string(c.Service.OperationOutbox); }, "0"},
      {"Service:\n  OperationOutbox: -3\n",
       [](const Config& c) { return std::to_string(c.Service.OperationOutbox); }, "0"},
      {"Service:\n  OperationOutbox: 50\n",
       [](const Config& c) { return std::to_string(c.Service.OperationOutbox); }, "50"},
      {"App:\n  Server:\n    GRPC:\n      Limit: 0\n",
       [](const Config& c) { return std::to_string(c.App.Server.GRPC.Limit); }, "16"},
      {"App:\n  DB:\n    LogLevel: 0\n",
       [](const Config& c) { return std::to_string(c.App.DB.LogLevel); }, "3"},
      {"App:\n  API:\n    Timeout: 0\n",
       [](const Config& c) { return std::to_string(c.App.API.Timeout); }, "120"},
      {"App:\n  RunMode: ''\n", [](const Config& c) { return c.App.RunMode; }, "debug"},
      {"App:\n  RunMode: release\n", [](const Config& c) { return c.App.RunMode; }, "release"},
      {"Operation:\n  Schema: ''\n  Host: ''\n",
       [](const Config& c) { return c.Operation.Schema + "://" + c.Operation.Host; },
       "http://127.0.0.1:10088"},
  };
  for (const auto& c : cases) {
    ResetForTesting();
    LoadYaml(c.yaml);
    EXPECT_EQ(c.get(C()), c.expected) << c.yaml;
  }
}

// Covers three kinds of failure: a run mode outside the fixed set, a file format that is not
// supported, and a value of the wrong type, reported with its full dotted key.
TEST_F(ConfigTest, FailuresCarryTheStepMessageAndLeaveTheRecordAlone) {
  struct Case {
    const char* file;
    const char* text;
    std::string expected;  // "<path>" stands for the file's path
  };
  // Key names ignore case but the run mode's value does not, so "Release" is refused although
  // "release" is valid.
  const Case cases[] = {
      {"config.yaml", "App:\n  RunMode: prod\n",
       R"(unknown App.RunMode "prod": use "debug", "release" or "test")"},
      {"config.yaml", "App:\n  RunMode: Release\n",
       R"(unknown App.RunMode "Release": use "debug", "release" or "test")"},
      {"config.toml", "x = 1\n", "config local load err, unsupported key: <path> format: toml"},
      {"config.yaml", "App:\n  Server:\n    HTTP:\n      Port: eighty\n",
       R"(config local decode err, config key App.Server.HTTP.Port: cannot use "eighty" as an integer)"},
      {"config.yaml", "App: text\n",
       R"(config local decode err, config key App: cannot use "text" as a map)"},
  };
  for (const auto& c : cases) {
    ResetForTesting();
    std::string path = dir_.Write(c.file, c.text);
    auto st = Load(path);
    ASSERT_FALSE(st.ok()) << c.text;
    std::string expected = c.expected;
    // The directory is known only at run time, so the six-character placeholder is swapped for the
    // real path. Rows without it are compared as they stand.
    if (auto at = expected.find("<path>"); at != std::string::npos) {
      expected.replace(at, 6, path);
    }
    EXPECT_EQ(st.error().Error(), expected);
    // "debug" is the default, so finding it shows that neither "prod" nor "Release" was kept from
    // the failed load.
    EXPECT_EQ(C().App.RunMode, "debug");
    fs::remove(path);
  }
}

// Neither the configs folder nor the file exists. The message joins the loading step, the path and
// the system's reason.
TEST_F(ConfigTest, MissingFileIsALoadError) {
  std::string path = dir_.Path() + "/configs/config.yaml";
  auto st = Load(path);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Error(),
            "config local load err, open " + path + ": no such file or directory");
}

TEST_F(ConfigTest, EnvironmentOverridesTheFile) {
  // The variables must exist before the load. Their names are dotted keys in mixed, upper and
  // lower case, and all three have to match.
  ScopedEnv port("App.Server.HTTP.Port", "9100");
  ScopedEnv timeout("SERVICE.TIMEOUT", "30");
  ScopedEnv addrs("app.redis.addrs", "r1:1, r2:2");
  LoadYaml(
      "App:\n  ServerName: file\n  Server:\n    HTTP:\n      Host: 0.0.0.0\n      Port: 80\n"
      "Service:\n  Timeout: 5\n  CloseDriverInstruct: true\n");
  EXPECT_EQ(C().App.ServerName, "file");
  EXPECT_EQ(C().App.Server.HTTP.Host, "0.0.0.0");
  // The text "9100" becomes an integer and replaces 80, while Host in the same section keeps the
  // file's value.
  EXPECT_EQ(C().App.Server.HTTP.Port, 9100);
  EXPECT_EQ(C().Service.Timeout, 30);
  EXPECT_TRUE(C().Service.CloseDriverInstruct);
  // One variable fills a list: the text is split at commas and the space after the comma is
  // dropped.
  EXPECT_EQ(C().App.Redis.Addrs, (std::vector<std::string>{"r1:1", "r2:2"}));
}

// Only a complete ENC(...) wrapper is decoded. The same encoded text without a wrapper, or without
// the closing parenthesis, stays as written. Values inside lists and maps are decoded too.
TEST_F(ConfigTest, EncodedValuesArriveDecoded) {
  LoadYaml(
      "App:\n  DB:\n    MySQL:\n      Password: ENC(c2VjcmV0)\n"
      "    Postgres:\n      Password: c2VjcmV0\n"
      "  Redis:\n    Password: ENC(c2VjcmV0\n"
      "  Endpoints:\n    - Host: ENC(aG9zdC1h)\n      Metadata:\n        k: ENC(dg==)\n");
  EXPECT_EQ(C().App.DB.MySQL.Password, "secret");
  EXPECT_EQ(C().App.DB.Postgres.Password, "c2VjcmV0");
  EXPECT_EQ(C().App.Redis.Password, "ENC(c2VjcmV0");
  ASSERT_EQ(C().App.Endpoints.size(), 1u);
  EXPECT_EQ(C().App.Endpoints[0].Host, "host-a");
  EXPECT_EQ(C().App.Endpoints[0].Metadata.at("k"), "v");
}

// The numbered names fix the order, and later files win: ServerName goes from json to yaml to xml.
// LocaleDir and Swagger each appear in one file only and survive the merge.
TEST_F(ConfigTest, FolderOfFilesInEachFormat) {
  dir_.Write("1-base.json", R"({"App": {"ServerName": "json", "LocaleDir": "/locale"}})");
  dir_.Write("2-more.yaml", "app:\n  servername: yaml\n  Swagger: true\n");
  dir_.Write("3-last.xml", "<c><App><ServerName>xml</ServerName></App></c>");
  auto st = Load(dir_.Path());
  ASSERT_TRUE(st.ok()) << st.error().Error();
  EXPECT_EQ(C().App.ServerName, "xml");
  EXPECT_EQ(C().App.LocaleDir, "/locale");
  EXPECT_TRUE(C().App.Swagger);
}

// Each secret ends in its own digit, so a failed check shows which one leaked. The access key AK
// is expected to stay readable.
TEST_F(ConfigTest, PrintWithJSONMasksSecrets) {
  LoadYaml(R"(App:
  ServerName: driver
  PrintConfig: true
  Etcd:
    Password: etcd-pw-1
  DB:
    MySQL:
      Password: mysql-pw-2
    Postgres:
      Password: pg-pw-3
  JWTAuth:
    SigningKey: signing-key-4
  Redis:
    Password: redis-pw-5
  API:
    AK: access-key
    SK: secret-key-6
  Platform:
    AdminPassword: platform-pw-7
    sk: platform-sk-8
Operation:
  PrivateKey: "@/etc/driver/operation-key-9.pem"
)");
  testing::internal::CaptureStdout();
  PrintWithJSON();
  std::string out = testing::internal::GetCapturedStdout();
  // The private key is given as a file reference, and even that file's name must not appear in the
  // output.
  for (const char* secret : {"etcd-pw-1", "mysql-pw-2", "pg-pw-3", "signing-key-4", "redis-pw-5",
                             "secret-key-6", "platform-pw-7", "platform-sk-8", "operation-key-9"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
  // Fixes the layout: one space of indentation per level, Version before ServerName, and empty
  // fields printed as well.
  EXPECT_EQ(out.rfind("{\n \"App\": {\n  \"Version\": \"\",\n  \"ServerName\": \"driver\",\n", 0),
            0u)
      << out;
  EXPECT_NE(out.find("\n   \"Password\": \"******\""), std::string::npos);  // App.Etcd
  EXPECT_NE(out.find("\"AK\": \"access-key\""), std::string::npos);
  EXPECT_NE(out.find("\"PrivateKey\": \"******\""), std::string::npos);
  // The document sets no timeout, so 60 shows that defaults are part of the printed record.
  EXPECT_NE(out.find("\n \"Service\": {\n  \"Timeout\": 60,"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 3), "\n}\n");
}

// PrintConfig is left out here, and the default has to mean silence.
TEST_F(ConfigTest, PrintWithJSONWritesNothingUnlessAsked) {
  LoadYaml("App:\n  ServerName: driver\n");
  testing::internal::CaptureStdout();
  PrintWithJSON();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// A value that cannot be written as JSON must end in a printed message, not in an exception
// leaving PrintWithJSON.
TEST_F(ConfigTest, PrintWithJSONReportsAnEncodingFailure) {
  // ENC(//4=) decodes to bytes 0xff 0xfe, which are not UTF-8.
  LoadYaml("App:\n  PrintConfig: true\n  ServerName: ENC(//4=)\n");
  testing::internal::CaptureStdout();
  PrintWithJSON();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[CONFIG] JSON marshal error: ", 0), 0u) << out;
  EXPECT_NE(out.find("UTF-8"), std::string::npos) << out;
}

// The second path does not exist, so a real second load would fail and end the process.
TEST_F(ConfigTest, MustLoadLoadsOnce) {
  MustLoad(dir_.Write("config.yaml", "App:\n  ServerName: first\n"));
  ASSERT_EQ(C().App.ServerName, "first");
  MustLoad(dir_.Path() + "/missing.yaml");  // does nothing: no exit, no change
  EXPECT_EQ(C().App.ServerName, "first");
}

using ConfigDeathTest = ConfigTest;

TEST_F(ConfigDeathTest, MustLoadExitsWithStatusOneOnError) {
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // which matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string missing = dir_.Path() + "/missing.yaml";
  // The pattern is matched against the child's standard error and stops before the path. Since
  // MustLoad runs in the child, the parent's record stays unloaded and the second check below
  // starts from the same state.
  EXPECT_EXIT(MustLoad(missing), testing::ExitedWithCode(1), "config local load err, open ");
  std::string bad_mode = dir_.Write("mode.yaml", "App:\n  RunMode: prod\n");
  EXPECT_EXIT(MustLoad(bad_mode), testing::ExitedWithCode(1), "unknown App.RunMode \"prod\"");
}

}  // namespace
}  // namespace internal::config
