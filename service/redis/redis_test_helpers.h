/*
 * Gives tests clients that clean up after themselves, a view of which master serves which slot,
 * and throwaway Redis servers. A typical test starts PrivateServers, reads an address with Get,
 * and passes it through Config to MustClient. SlotOwners then feeds KeysOnDistinctNodes, which
 * picks keys spread over several masters. Failures are recorded with gtest's non-fatal macros and
 * do not end the test, so callers must check what they get back.
 */
#pragma once

// Helpers shared by the Redis client tests.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/redis/client.h"
#include "service/redis/slot.h"
#include "tests/support/test_env.h"

namespace service::redis::testing {

// A key prefix no other run (or test) uses.
inline std::string UniquePrefix() {
  // The process id separates concurrent runs, the clock separates runs that reuse an id, and the
  // counter separates calls within one clock tick.
  static std::atomic<int> counter{0};
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return "redis-test:" + std::to_string(::getpid()) + ":" + std::to_string(now) + ":" +
         std::to_string(counter++);
}

// Runs `cleanup` when it goes out of scope, while `client` is still held. A default-constructed
// one has neither, so test `client` before using the arrow operator.
struct OwnedClient {
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;

  OwnedClient() = default;
  OwnedClient(std::shared_ptr<Client> c, std::function<void()> f)
      : client(std::move(c)), cleanup(std::move(f)) {}
  OwnedClient(OwnedClient&&) = default;
  OwnedClient& operator=(OwnedClient&&) = default;
  ~OwnedClient() {
    if (cleanup) cleanup();
  }
  Client* operator->() const { return client.get(); }
};

inline service::config::RedisConfig Config(std::string type, std::vector<std::string> addrs,
                                           int pool_size = 0, std::string password = "") {
  service::config::RedisConfig cfg;
  cfg.Type = std::move(type);
  cfg.Addrs = std::move(addrs);
  cfg.PoolSize = pool_size;
  cfg.Password = std::move(password);
  return cfg;
}

// A client from the factory; records a failure (and returns an empty one)
// when it cannot be built.
inline OwnedClient MustClient(const service::config::RedisConfig& cfg) {
  auto made = NewClient(cfg);
  if (!made.ok()) {
    ADD_FAILURE() << "NewClient: " << made.error().Error();
    return {};
  }
  // The factory returns the client together with its cleanup function, and both move into one
  // owner here.
  return OwnedClient(made->first, made->second);
}

// Master address ("host:port") per slot, read from `admin` (any cluster node).
inline std::vector<std::string> SlotOwners(Client& admin) {
  // Slots that no range covers keep an empty string. The vector has its full length even after a
  // failure, so indexing by slot stays valid.
  std::vector<std::string> owners(kSlotCount);
  auto reply = admin.Do(Context::Background(), {"CLUSTER", "SLOTS"});
  if (!reply.ok()) {
    ADD_FAILURE() << "CLUSTER SLOTS: " << reply.error().Error();
    return owners;
  }
  for (const Reply& range : reply->elements) {
    const Reply& master = range.elements.at(2);
    std::string node =
        master.elements.at(0).str + ":" + std::to_string(master.elements.at(1).integer);
    for (int64_t s = range.elements.at(0).integer; s <= range.elements.at(1).integer; ++s) {
      owners[s] = node;
    }
  }
  return owners;
}

// `count` keys under `prefix` whose slots are served by `count` different
// masters (as listed in `owners`).
inline std::vector<std::string> KeysOnDistinctNodes(const std::vector<std::string>& owners,
                                                    const std::string& prefix, size_t count) {
  std::vector<std::string> keys;
  std::vector<std::string> nodes;
  // Tries k0, k1 and so on, keeping the first key that lands on each new master. The cap ends the
  // search when there are too few masters, and the list is then shorter than `count`.
  for (int i = 0; keys.size() < count && i < 10000; ++i) {
    std::string key = prefix + ":k" + std::to_string(i);
    const std::string& node = owners[KeySlot(key)];
    if (node.empty() || std::find(nodes.begin(), nodes.end(), node) != nodes.end()) continue;
    nodes.push_back(node);
    keys.push_back(key);
  }
  EXPECT_EQ(keys.size(), count) << "the cluster has fewer masters than keys asked for";
  return keys;
}

// Servers of our own, started by scripts/test-servers.sh in a temporary
// folder and stopped by the destructor, for tests that change server state.
class PrivateServers {
 public:
  explicit PrivateServers(const std::string& servers) {
    char tmpl[] = "/tmp/redis-client-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    // Stays empty when no folder could be made, which tells the destructor there is nothing to
    // stop or delete.
    dir_ = tmpl;
    std::string cmd = Script() + " start " + dir_ + " " + servers + " >" + dir_ + "/start.log 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      ADD_FAILURE() << "could not start " << servers << "; see " << dir_ << "/start.log";
      return;
    }
    std::ifstream env(dir_ + "/env");
    std::string line;
    while (std::getline(env, line)) {
      const std::string kExport = "export ";
      if (line.rfind(kExport, 0) != 0) continue;
      size_t eq = line.find('=');
      // The name lies between "export " and the first '=': in "export A=b=c" that is "A", with the
      // value "b=c".
      vars_.emplace_back(line.substr(kExport.size(), eq - kExport.size()), line.substr(eq + 1));
    }
  }
  ~PrivateServers() {
    if (dir_.empty()) return;
    std::string cmd = Script() + " stop " + dir_ + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not stop servers in " << dir_;
    // With an error code, remove_all reports filesystem errors there instead of throwing, which
    // would end the process from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // A copy would stop the same servers and delete the same folder a second time.
  PrivateServers(const PrivateServers&) = delete;
  PrivateServers& operator=(const PrivateServers&) = delete;

  std::string Get(const std::string& name) const {
    for (const auto& [k, v] : vars_) {
      if (k == name) return v;
    }
    // Also reached when the servers did not start, since a constructor that returned early left
    // vars_ empty.
    ADD_FAILURE() << name << " not written by the server script";
    return {};
  }

 private:
  static std::string Script() {
    return std::string(DRIVER_SOURCE_DIR) + "/scripts/test-servers.sh";
  }

  std::string dir_;
  std::vector<std::pair<std::string, std::string>> vars_;
};

}  // namespace service::redis::testing
