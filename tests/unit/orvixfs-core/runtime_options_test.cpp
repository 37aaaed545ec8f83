/*
 * Checks how the runtime options are put together from arguments, defaults and environment
 * variables, and which inputs make building fail. Scoped objects set or unset the variables, and
 * they must be alive when the options are built or a default directory is asked for, since the
 * environment is read at that moment. Tests of plain values go through one helper that expects
 * success; the layout test calls the builder directly because it needs the errors.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "orvixfs-core/ignore/default_ignore.h"
#include "orvixfs-core/runtime_options.h"
#include "tests/support/scoped_env.h"

namespace orvixfs_core {
namespace {

using ScopedEnv = orvix::testing::EnvVar;

// Supplies a fixed organisation, token and empty layout. After a failure it returns default
// options, so the calling test reports its mismatches instead of reading an empty result.
RuntimeOptions build_ok(std::optional<std::string> url = std::nullopt, std::optional<DiskCacheRequest> disk = std::nullopt) {
  auto o = RuntimeOptions::build("acme", "tok", "{}", {}, std::move(url), std::move(disk));
  EXPECT_TRUE(o);
  return o ? std::move(*o) : RuntimeOptions{};
}

TEST(EnvFlagDisabled, Values) {
  struct Case {
    std::optional<std::string> value;
    bool disabled;
  };
  // 0, no, off and false disable, in upper or lower case and with surrounding blanks, Unicode ones
  // included. Unset, empty and unknown values leave the feature on, as do a blank inside the word
  // and bytes that are not valid UTF-8.
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"0", true},
      {"no", true},
      {"  OFF \t", true},
      {"False", true},
      {"NO", true},
      {"\u3000off\u00a0", true},
      {"disabled", false},
      {"1", false},
      {"o ff", false},
      {"\xff"
       "off",
       false},
      {"off\xc0", false},
  };
  for (const auto& c : cases) {
    ScopedEnv env("ORVIX_TEST_FLAG", c.value);
    EXPECT_EQ(env_flag_disabled("ORVIX_TEST_FLAG"), c.disabled) << (c.value ? *c.value : "<unset>");
  }
}

TEST(RuntimeOptions, Defaults) {
  // The variables are unset first, so settings of the machine running the test cannot replace the
  // defaults.
  ScopedEnv cache("ORVIX_CACHE_ENABLED", std::nullopt);
  ScopedEnv prefetch("ORVIX_PREFETCH_ENABLED", std::nullopt);
  ScopedEnv tmp("TMPDIR", std::nullopt);
  RuntimeOptions o = build_ok();
  EXPECT_EQ(o.org, "acme");
  EXPECT_EQ(o.access_token, "tok");
  EXPECT_EQ(o.prefetch_concurrency, 8u);
  EXPECT_DOUBLE_EQ(o.prefetch_ratio, 0.8);
  EXPECT_TRUE(o.prefetch_enabled);
  EXPECT_FALSE(o.prefetch_setting);
  EXPECT_EQ(o.cache.memory, MemoryCacheSetting{});
  EXPECT_EQ(o.cache.disk, DiskCacheConfig{});
  EXPECT_EQ(o.cache.block_size, 16u << 20);
  EXPECT_EQ(o.wal.dir, "/tmp/orvixfs-wal");
  EXPECT_EQ(o.wal.pacing_delay_1, std::chrono::milliseconds(500));
  EXPECT_EQ(o.wal.pacing_delay_2, std::chrono::milliseconds(500));
  EXPECT_EQ(o.wal.sweep_interval, std::chrono::milliseconds(100));
  EXPECT_EQ(o.wal.chunk_size, 64u << 20);
  EXPECT_EQ(o.api_base_url, kDefaultApiBaseUrl);
  EXPECT_TRUE(o.auxiliary_text.empty());
  EXPECT_EQ(o.ignore_rules, std::string(ignore::default_ignore_text()));
  // Looks at the last rule and its newline, so a default text that was cut short would show.
  EXPECT_TRUE(o.ignore_rules->ends_with("\ncore.[0-9]*\n"));
  EXPECT_EQ(o.uid, ::getuid());
  EXPECT_EQ(o.gid, ::getgid());
  EXPECT_TRUE(o.validate_layout());
}

TEST(RuntimeOptions, EnvironmentSwitches) {
  ScopedEnv cache("ORVIX_CACHE_ENABLED", " OFF ");
  ScopedEnv prefetch("ORVIX_PREFETCH_ENABLED", "false");
  RuntimeOptions o = build_ok(std::nullopt, DiskCacheRequest{"/var/cache/x", std::nullopt});
  EXPECT_EQ(o.cache.memory, (MemoryCacheSetting{MemoryCacheSetting::Off{}}));
  EXPECT_FALSE(o.prefetch_enabled);
  // The disk cache stays configured with the memory cache off.
  EXPECT_EQ(o.cache.disk, (DiskCacheConfig{DiskCacheConfig::Auto{"/var/cache/x"}}));
  // A request with a size becomes Enabled with that size; the one above gave none and became Auto.
  RuntimeOptions sized = build_ok(std::nullopt, DiskCacheRequest{"/d", 1234});
  EXPECT_EQ(sized.cache.disk, (DiskCacheConfig{DiskCacheConfig::Enabled{"/d", 1234}}));
}

TEST(RuntimeOptions, TrailingVersionIsDroppedOnce) {
  struct Case {
    const char* given;
    const char* used;
  };
  // One "/v1" is removed, and only at the very end: "/v1/v1" keeps the first, and a trailing slash
  // or a capital V prevents the match. A bare "/v1" leaves an empty string.
  const Case cases[] = {
      {"https://h.example/v1", "https://h.example"},
      {"https://h.example/v1/v1", "https://h.example/v1"},
      {"/v1", ""},
      {"https://h.example/v1/", "https://h.example/v1/"},
      {"https://h.example/V1", "https://h.example/V1"},
      {"https://h.example", "https://h.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_ok(c.given).api_base_url, c.used) << c.given;
}

TEST(RuntimeOptions, WalDirectoryFromTmpdir) {
  {
    ScopedEnv tmp("TMPDIR", "/scratch/");
    // The trailing slash of TMPDIR does not double up in the result.
    EXPECT_EQ(default_wal_dir(), "/scratch/orvixfs-wal");
  }
  {
    ScopedEnv tmp("TMPDIR", "/scratch");
    EXPECT_EQ(build_ok().wal.dir, "/scratch/orvixfs-wal");
  }
  {
    // An empty TMPDIR counts as unset: never a directory relative to the working directory.
    ScopedEnv tmp("TMPDIR", "");
    EXPECT_EQ(default_wal_dir(), "/tmp/orvixfs-wal");
    EXPECT_EQ(scratch_base_dir(), "/tmp");
  }
}

TEST(RuntimeOptions, LayoutFailuresAreTheOnlyFailures) {
  auto json = RuntimeOptions::build("acme", "tok", "{\"/a\": 1}", {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(json);
  ASSERT_NE(json.error().json(), nullptr);
  // The position points at the value: in {"/a": 1} the digit is the eighth character.
  EXPECT_EQ(json.error().display(), "data did not match any variant of untagged enum MountEntry at line 1 column 8");

  // This text is well-formed JSON, so the failure is reported as a layout error and not as a JSON
  // one.
  auto layout = RuntimeOptions::build("acme", "tok", R"({"/": []})", {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(layout);
  ASSERT_NE(layout.error().layout(), nullptr);

  auto ok = RuntimeOptions::build("acme", "tok", R"({"/a": ["repo", "r", "ro"]})", {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->layout.entries.size(), 1u);
  // Copies a valid entry under a relative key, so the key is the only thing wrong. It also shows
  // that validation looks at the layout as it stands now, not as it was when built.
  ok->layout.entries["a"] = ok->layout.entries.at("/a");
  auto invalid = ok->validate_layout();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().display(), "top-level path 'a' must be absolute");
}

}  // namespace
}  // namespace orvixfs_core
