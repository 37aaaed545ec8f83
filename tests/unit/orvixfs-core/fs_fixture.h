#pragma once
// File systems built with OrvixLL::new_with_runtime_options against the fake service: one
// service per suite, reset per test, a private TMPDIR per test, and a pool for the sweeper.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvixfs-core/orvix_fs/orvix_fs.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/runtime_options.h"
#include "platform/tasks/task_pool.h"
#include "tests/unit/orvixfs-core/bounded_wait.h"
#include "tests/support/fake_service_suite.h"

namespace orvixfs_core::orvix_ll::testing {

using nlohmann::json;
using orvix_fs::FsError;
using orvix_fs::OrvixFs;
using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string text(const Bytes& data) { return std::string(data.begin(), data.end()); }

// A mount spec of the layout document, with extra members (", \"subPaths\": ...").
inline std::string repo_spec(const std::string& name, const std::string& mode = "ro", const std::string& extra = "") {
  return R"({"kind": "repo", "name": ")" + name + R"(", "mode": ")" + mode + "\"" + extra + "}";
}

class Observed : public InodeObserver {
 public:
  void inode_retired(std::uint64_t ino) override {
    std::lock_guard lock(mutex);
    retired.push_back(ino);
  }
  std::mutex mutex;
  std::vector<std::uint64_t> retired;
};

class FsTest : public orvix::testing::FakeServiceSuite {
 protected:
  void SetUp() override {
    FakeServiceSuite::SetUp();
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    tmp_ = std::filesystem::temp_directory_path() /
           ("orvixfs-fs-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    pool_ = std::make_shared<orvix::platform::TaskPool>(
        orvix::platform::TaskPoolOptions{.name = "orvix-test-bg", .min_threads = 0, .max_threads = 16});
  }
  void TearDown() override {
    pool_.reset();
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);
  }

  json seed(const std::string& name, json files = json::object(), json extra = json::object()) {
    extra["files"] = std::move(files);
    return FakeServiceSuite::seed(name, std::move(extra));
  }
  json requests(const std::string& rpc) {
    json out = json::array();
    const json entries = journal(rpc);
    for (const auto& entry : entries) {
      for (const auto& request : entry["requests"]) out.push_back(request);
    }
    return out;
  }

  RuntimeOptions options(const std::string& layout, std::vector<layout::RepoMountSpec> repos = {},
                         std::optional<DiskCacheRequest> disk = std::nullopt) {
    auto built = RuntimeOptions::build("acme", fake().token(), layout, std::move(repos), fake().base_url(), std::move(disk));
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().display());
    RuntimeOptions out = std::move(*built);
    out.prefetch_enabled = false;
    return out;
  }
  TaskSpawner spawner() {
    return [pool = pool_](std::function<void(std::stop_token)> task) { return pool->spawn(std::move(task)); };
  }
  std::expected<std::shared_ptr<OrvixLL>, LlError> build(RuntimeOptions opts, std::shared_ptr<InodeObserver> observer = nullptr,
                                                         LookupOps::RealizeStepHook hook = {}) {
    return OrvixLL::new_with_runtime_options(std::move(opts), spawner(), std::move(observer), std::move(hook));
  }
  std::shared_ptr<OrvixLL> must_build(const std::string& layout, std::vector<layout::RepoMountSpec> repos = {},
                                      std::shared_ptr<InodeObserver> observer = nullptr) {
    auto ll = build(options(layout, std::move(repos)), std::move(observer));
    EXPECT_TRUE(ll.has_value()) << (ll ? "" : ll.error().display());
    return ll ? *ll : nullptr;
  }
  // Looks a "/"-separated path up from the root; the last reply.
  std::expected<LookupReply, LlError> walk(OrvixLL& ll, std::string_view path) {
    InodeRef current = ll.inode_ops().root();
    std::optional<LookupReply> last;
    for (std::size_t start = 1; start <= path.size();) {
      auto end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      auto reply = ll.lookup_ops().lookup(current, path.substr(start, end - start));
      if (!reply) return std::unexpected(std::move(reply.error()));
      current = InodeRef::from_weak(ll.weak_from_this(), reply->inode.addr());
      last = std::move(*reply);
      start = end + 1;
    }
    return std::move(*last);
  }
  const std::filesystem::path& tmp() const { return tmp_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path tmp_;
  std::optional<std::string> old_tmpdir_;
  std::shared_ptr<orvix::platform::TaskPool> pool_;
};

// acme/widgets seeded and mounted at /top/w, with its path layer.
class WidgetsFsTest : public FsTest {
 public:
  void build(json files, const std::string& mode = "rw") {
    seed("widgets", std::move(files));
    ll = must_build(R"({"/top/w": )" + repo_spec("widgets", mode) + "}");
    ASSERT_NE(ll, nullptr);
    fs = std::make_unique<OrvixFs>(ll);
  }
  // The file's content, or "error: " and the failure.
  std::string read(std::string_view path) {
    auto got = fs->read_file(path);
    return got ? text(*got) : "error: " + got.error().display();
  }
  // Whether the service holds a call of `rpc`: one that met a fault step and has not answered.
  bool holding(const std::string& rpc) { return held_calls(rpc) > 0; }
  // Whether the evolution-log stream of the repository is open.
  bool watching() { return open_calls("WatchEvoLog") > 0; }

  // Waits until the service holds a call of `rpc`; false, and a failure at the caller, when none
  // comes.
  bool await_held(const std::string& rpc, std::source_location where = std::source_location::current()) {
    return orvixfs_core::testing::wait_until([&] { return holding(rpc); }, "a held " + rpc + " call", where);
  }

  std::shared_ptr<OrvixLL> ll;
  std::unique_ptr<OrvixFs> fs;
};

}  // namespace orvixfs_core::orvix_ll::testing
