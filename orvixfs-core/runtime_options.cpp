/*
 * Builds the settings a file system starts from. build parses the layout, lets with_defaults fill
 * in the rest, then applies the environment switches and the caller's disk cache and base URL on
 * top, so these override the defaults. The switches can only turn something off, and
 * validate_layout is a separate step that build does not run.
 */
#include "orvixfs-core/runtime_options.h"

#include <unistd.h>

#include <cstdlib>

#include "orvixfs-core/ignore/default_ignore.h"

namespace orvixfs_core {

namespace {

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (lead >= 0x80 && lead < 0xC2) len = 0;
    // Refuses a sequence cut off by the end of the text before the inner loop would read past it:
    // E2 82 asks for three bytes but has two.
    if (len == 0 || i + len > s.size()) return false;
    // The mask keeps the payload bits of the lead byte. For C3 A9, C3 & 1F gives 3, and the loop
    // then makes 3 << 6 | 29, which is E9.
    std::uint32_t cp = len == 1 ? lead : lead & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

bool env_flag_disabled(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !is_valid_utf8(raw)) return false;
  // " Off " becomes "off" and yields true, while "1" or an empty value yields false and leaves the
  // feature on.
  std::string value(layout::trim_unicode_space(raw));
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return value == "0" || value == "no" || value == "off" || value == "false";
}

std::filesystem::path scratch_base_dir() {
  // Only an absolute TMPDIR counts: a scratch path is never relative to the working directory.
  const char* tmp = std::getenv("TMPDIR");
  if (tmp == nullptr || tmp[0] != '/') return "/tmp";
  return tmp;
}

std::filesystem::path default_wal_dir() { return scratch_base_dir() / "orvixfs-wal"; }

std::string strip_version_suffix(std::string url) {
  // Only one suffix goes: "host/v1/v1" becomes "host/v1", and "host/v1/" stays as it is.
  if (url.ends_with("/v1")) url.resize(url.size() - 3);
  return url;
}

RuntimeOptions RuntimeOptions::with_defaults(std::string org, std::vector<layout::RepoMountSpec> repos, std::string access_token,
                                             layout::Layout layout) {
  RuntimeOptions o;
  o.org = std::move(org);
  o.repos = std::move(repos);
  o.access_token = std::move(access_token);
  o.wal.dir = default_wal_dir();
  o.ignore_rules = std::string(ignore::default_ignore_text());
  o.layout = std::move(layout);
  o.uid = static_cast<std::uint32_t>(::getuid());
  o.gid = static_cast<std::uint32_t>(::getgid());
  return o;
}

std::expected<RuntimeOptions, layout::LayoutDocumentError> RuntimeOptions::build(std::string org, std::string access_token,
                                                                                 std::string layout_text,
                                                                                 std::vector<layout::RepoMountSpec> repos,
                                                                                 std::optional<std::string> api_base_url,
                                                                                 std::optional<DiskCacheRequest> disk_cache) {
  // Parsed first, so a bad layout returns before the environment is read.
  auto parsed = layout::Layout::from_json(layout_text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  RuntimeOptions o = with_defaults(std::move(org), std::move(repos), std::move(access_token), std::move(*parsed));
  if (env_flag_disabled("ORVIX_CACHE_ENABLED")) o.cache.memory.value = MemoryCacheSetting::Off{};
  if (env_flag_disabled("ORVIX_PREFETCH_ENABLED")) o.prefetch_enabled = false;
  if (disk_cache) {
    // Presence decides, not the value: a size of 0 still selects Enabled.
    if (disk_cache->max_size_bytes) {
      o.cache.disk.value = DiskCacheConfig::Enabled{std::move(disk_cache->path), *disk_cache->max_size_bytes};
    } else {
      o.cache.disk.value = DiskCacheConfig::Auto{std::move(disk_cache->path)};
    }
  }
  if (api_base_url) o.api_base_url = strip_version_suffix(std::move(*api_base_url));
  return o;
}

// Compiles the layout only to learn whether it can be compiled; the result is thrown away and the
// options stay unchanged.
std::expected<void, layout::LayoutError> RuntimeOptions::validate_layout() const {
  auto compiled = layout.compile();
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return {};
}

}  // namespace orvixfs_core
