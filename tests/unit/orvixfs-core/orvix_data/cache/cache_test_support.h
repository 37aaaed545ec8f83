#pragma once
// Doubles for the content-cache tests: a scripted system probe and an event recorder.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvixfs-core/orvix_data/cache/registry.h"
#include "tests/unit/platform/recording_subscriber.h"

namespace orvixfs_core::orvix_data::cache::testing {

inline constexpr std::uint64_t MiB = 1ull << 20;
inline constexpr std::uint64_t GiB = 1ull << 30;

// Answers from tables: paths that exist with their device and free bytes.
class FakeProbe final : public SystemProbe {
 public:
  struct PathInfo {
    std::uint64_t dev = 1;
    std::optional<std::uint64_t> available;
  };
  std::optional<std::uint64_t> ram = 8 * GiB;
  std::map<std::string, PathInfo> paths{{"/", {1, 0}}};
  std::variant<OpenFileLimit, std::string> limit = OpenFileLimit{};  // unlimited

  void raise_open_file_limit() override {}
  std::optional<std::uint64_t> total_ram() override { return ram; }
  bool exists(const std::filesystem::path& p) override { return paths.contains(p.string()); }
  std::optional<std::uint64_t> device_of(const std::filesystem::path& p) override {
    auto it = paths.find(p.string());
    if (it == paths.end()) return std::nullopt;
    return it->second.dev;
  }
  std::optional<std::uint64_t> available_bytes(const std::filesystem::path& p) override {
    auto it = paths.find(p.string());
    if (it == paths.end()) return std::nullopt;
    return it->second.available;
  }
  std::variant<OpenFileLimit, std::string> open_file_limit() override { return limit; }
};

// A fresh directory under the test temp dir, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvix-cache-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace orvixfs_core::orvix_data::cache::testing
