// Loading with the etcd pass, against the etcd server named by DRIVER_TEST_ETCD.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "service/config/source.h"
#include "service/etcd/client.h"
#include "tests/support/test_env.h"

namespace internal::config {
namespace {

namespace fs = std::filesystem;
using service::config::SetPath;
using service::config::Tree;

// Splits a dotted key into path steps for SetPath: "App.Root.UserName" gives App, Root, UserName.
// The text after the last dot is added after the loop, so a key without a dot comes back as one
// step.
std::vector<std::string> SplitDots(const std::string& key) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t dot; (dot = key.find('.', start)) != std::string::npos; start = dot + 1) {
    out.push_back(key.substr(start, dot - start));
  }
  out.push_back(key.substr(start));
  return out;
}

// Gives each test its own etcd prefix and directory, and records the keys and variables it creates
// so that TearDown can remove them.
class ConfigEtcdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTesting();
    endpoint_ = testsupport::Env("DRIVER_TEST_ETCD");
    // A failed ASSERT here skips the test body, but TearDown still runs, so it must cope with
    // members that were not set yet.
    ASSERT_FALSE(endpoint_.empty());
    service::etcd::Options opts;
    opts.endpoints = {endpoint_};
    opts.dial_timeout = std::chrono::seconds(5);
    auto client = service::etcd::Client::Connect(opts);
    ASSERT_TRUE(client.ok()) << client.error().Error();
    client_ = *client;
    // Process id plus clock reading keep parallel and repeated runs from seeing each other's keys.
    prefix_ = "/driver-config-test/" + std::to_string(getpid()) + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    std::string tmpl = (fs::temp_directory_path() / "config-etcd-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, hence the writable buffer.
    dir_ = mkdtemp(tmpl.data());
  }

  void TearDown() override {
    // Keys are deleted before the client is closed. The list is empty when SetUp stopped before
    // connecting, so the null client is not used.
    for (const auto& key : keys_) {
      (void)client_->Delete(service::Context::Background(), key);
    }
    if (client_) (void)client_->Close();
    for (const auto& name : env_) unsetenv(name.c_str());
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during cleanup.
    fs::remove_all(dir_, ec);
    ResetForTesting();
  }

  void Put(const std::string& key, const std::string& value) {
    auto rev = client_->Put(service::Context::Background(), key, value);
    ASSERT_TRUE(rev.ok()) << rev.error().Error();
    // Reached only after a successful write, so TearDown deletes just the keys that were stored.
    keys_.push_back(key);
  }

  void SetEnv(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    env_.push_back(name);
  }

  // A configuration file that points the etcd pass at this test's prefix.
  std::string WriteFile(Tree tree) {
    // The tree is a by-value copy, so the caller's document stays unchanged while the etcd
    // settings are written over it.
    SetPath(tree, {"App", "Etcd", "Endpoints"}, Tree::array({endpoint_}));
    SetPath(tree, {"App", "Etcd", "DialTimeout"}, 5);
    // The slash matches the one the tests put between prefix_ and an entry's name.
    SetPath(tree, {"App", "EtcdConfig"}, prefix_ + "/");
    std::string path = dir_ + "/config.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Load opens it.
    std::ofstream(path) << tree.dump();
    return path;
  }

  std::string endpoint_;
  std::shared_ptr<service::etcd::Client> client_;
  std::string prefix_;
  std::string dir_;
  std::vector<std::string> keys_;
  std::vector<std::string> env_;
};

// Each row places one key in some of the three sources and expects the value from the strongest:
// environment, then file, then etcd.
TEST_F(ConfigEtcdTest, EnvironmentOverFileOverEtcd) {
  struct Row {
    const char* key;  // dotted key; also the environment variable's name
    // In these three columns nullptr leaves the key out of that source.
    const char* etcd;
    const char* file;
    const char* env;
    std::function<std::string(const Config&)> get;
    std::string expected;
  };
  const Row rows[] = {
      {"App.ServerName", "from-etcd", "from-file", "from-env",
       [](const Config& c) { return c.App.ServerName; }, "from-env"},
      {"App.LocaleDir", "from-etcd", "from-file", nullptr,
       [](const Config& c) { return c.App.LocaleDir; }, "from-file"},
      {"App.Root.UserName", "from-etcd", nullptr, nullptr,
       [](const Config& c) { return c.App.Root.UserName; }, "from-etcd"},
      {"App.JWTAuth.RedisPrefix", "from-etcd", nullptr, "from-env",
       [](const Config& c) { return c.App.JWTAuth.RedisPrefix; }, "from-env"},
      {"App.Redis.Password", "ENC(c2VjcmV0)", nullptr, nullptr,
       [](const Config& c) { return c.App.Redis.Password; }, "secret"},
      {"Service.Workers", "8", nullptr, nullptr,
       [](const Config& c) { return std::to_string(c.Service.Workers); }, "8"},
  };
  Tree etcd_doc = Tree::object();
  Tree file_doc = Tree::object();
  // Rows are gathered into one document per source, so a single Load checks them all together.
  for (const auto& r : rows) {
    if (r.etcd != nullptr) SetPath(etcd_doc, SplitDots(r.key), r.etcd);
    if (r.file != nullptr) SetPath(file_doc, SplitDots(r.key), r.file);
    if (r.env != nullptr) SetEnv(r.key, r.env);
  }
  Put(prefix_ + "/app.json", etcd_doc.dump());
  // Entries are read in key order: this YAML entry comes after app.json.
  Put(prefix_ + "/service.yaml", "service:\n  timeout: 25\n");

  auto st = Load(WriteFile(file_doc));
  ASSERT_TRUE(st.ok()) << st.error().Error();
  for (const auto& r : rows) EXPECT_EQ(r.get(C()), r.expected) << r.key;
  // 25 comes from the second entry, while Workers in the same section still holds 8 from app.json:
  // entries merge key by key, not section by section.
  EXPECT_EQ(C().Service.Timeout, 25);
}

// b.xml sorts after a.yaml, so its ServerName wins. Version is missing from it and keeps the
// earlier value.
TEST_F(ConfigEtcdTest, LaterEntriesOverrideEarlierOnes) {
  Put(prefix_ + "/a.yaml", "App:\n  ServerName: a\n  Version: a\n");
  Put(prefix_ + "/b.xml", "<c><app><servername>b</servername></app></c>");
  auto st = Load(WriteFile(Tree::object()));
  ASSERT_TRUE(st.ok()) << st.error().Error();
  EXPECT_EQ(C().App.ServerName, "b");
  EXPECT_EQ(C().App.Version, "a");
}

TEST_F(ConfigEtcdTest, UnsupportedEntryFormatIsALoadError) {
  std::string key = prefix_ + "/app.toml";
  Put(key, "a = 1\n");
  auto st = Load(WriteFile(Tree::object()));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Error(), "config load err, unsupported key: " + key + " format: toml");
}

// Nothing is expected to listen on port 1, and the one-second dial timeout bounds the wait. The
// file itself is readable, so the failure comes from the etcd pass.
TEST_F(ConfigEtcdTest, UnreachableEtcdIsAnError) {
  std::string path = dir_ + "/config.yaml";
  std::ofstream(path) << "App:\n  ServerName: local\n  Etcd:\n    Endpoints: 127.0.0.1:1\n"
                         "    DialTimeout: 1\n";
  auto st = Load(path);
  ASSERT_FALSE(st.ok());
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // client's own wording open.
  EXPECT_EQ(st.error().Error().rfind("get etcd config err, ", 0), 0u) << st.error().Error();
  EXPECT_EQ(C().App.ServerName, "");  // nothing committed
}

}  // namespace
}  // namespace internal::config
