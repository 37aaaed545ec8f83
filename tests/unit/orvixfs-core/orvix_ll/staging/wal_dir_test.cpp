/*
 * Checks where the staging log puts its files: a default directory moves below the disk cache if
 * one is configured, while a path chosen otherwise stays as it is. On top of that, two requests
 * for a scratch directory with the same settings must give two different directories.
 */
#include "orvixfs-core/orvix_ll/staging/wal_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "orvixfs-core/runtime_options.h"

namespace orvixfs_core::orvix_ll {
namespace {

TEST(WalDirTest, DefaultAndResolved) {
  const auto dflt = default_wal_dir();
  EXPECT_EQ(dflt.filename(), "orvixfs-wal");
  const DiskCacheDir cache{"/var/cache/orvix"};
  EXPECT_EQ(resolve_wal_dir(dflt, cache), std::filesystem::path("/var/cache/orvix/wal"));
  // The trailing slash adds an empty last component, so a plain comparison of paths would miss
  // that this is still the default.
  EXPECT_EQ(resolve_wal_dir(dflt.string() + "/", cache), std::filesystem::path("/var/cache/orvix/wal"));
  EXPECT_EQ(resolve_wal_dir(dflt, std::nullopt), dflt);
  EXPECT_EQ(resolve_wal_dir("/elsewhere", cache), std::filesystem::path("/elsewhere"));
  EXPECT_TRUE(same_components("/a//b/", "/a/b"));
  EXPECT_FALSE(same_components("/a/b", "a/b"));
}

TEST(WalDirTest, EachFileSystemGetsItsOwnScratchDirectory) {
  auto a = wal_scratch_dir(default_wal_dir(), std::nullopt).value();
  auto b = wal_scratch_dir(default_wal_dir(), std::nullopt).value();
  EXPECT_NE(a.path(), b.path());
  EXPECT_EQ(a.path().parent_path(), default_wal_dir().parent_path());
  // The process ID keeps processes apart; what follows the last dash keeps the directories of one
  // process apart.
  EXPECT_TRUE(a.path().filename().string().starts_with("orvixfs-wal-" + std::to_string(::getpid()) + "-"));

  const auto cache = std::filesystem::temp_directory_path() / ("orvixfs-wal-cache-" + std::to_string(::getpid()));
  {
    auto c = wal_scratch_dir(default_wal_dir(), DiskCacheDir{cache}).value();
    auto d = wal_scratch_dir(default_wal_dir(), DiskCacheDir{cache}).value();
    EXPECT_EQ(c.path().parent_path(), cache / "wal");
    EXPECT_NE(c.path(), d.path());
  }
  // Looked at after c and d are gone: the `wal` directory they shared stays.
  EXPECT_TRUE(std::filesystem::exists(cache / "wal"));
  std::filesystem::remove_all(cache);
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll
