/*
 * Turns a conflict's object IDs into a text key and uses that key for both insertion and lookup,
 * so a text is found again only through the same sides and bases in the same order. The store is
 * either handed in or built in memory with the default budget.
 */
#include "orvixfs-core/orvix_ll/inode/conflict_cache.h"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/tracing.h"

namespace orvixfs_core::orvix_ll {

namespace {

constexpr char kTarget[] = "orvixfs_core::orvix_ll::conflict_cache";
// Bumped whenever the text's form changes, so that texts stored by another build are not used.
constexpr char kViewForm[] = "conflict-view/1";

// Each term is preceded by a colon, so the boundaries and the number of terms stay visible in the
// key. With tag 'a', a term of bytes 0a ff followed by an absent one appends " a:0aff:-".
void append_terms(std::string& out, char tag, const std::vector<std::optional<vcs_proto::OidBytes>>& terms) {
  out.push_back(' ');
  out.push_back(tag);
  for (const auto& term : terms) {
    out.push_back(':');
    if (!term) {
      out.push_back('-');  // an absent side: empty content
      continue;
    }
    for (const std::uint8_t b : *term) {
      out += fmt::format("{:02x}", b);
    }
  }
}

std::shared_ptr<orvix_data::cache::ConflictCache> memory_only() {
  auto built = orvix_data::cache::build_conflict_cache(
      orvix_data::cache::CacheBuildInputs{kDefaultConflictMemoryBytes, std::nullopt, 0, 4096, std::nullopt});
  if (!built) {
    std::abort();  // a memory-only cache opens nothing that could fail
  }
  return std::move(*built);
}

}  // namespace

std::string conflict_view_key(const ConflictedObject& conflict) {
  std::string out = kViewForm;
  append_terms(out, 'a', conflict.adds);
  append_terms(out, 'r', conflict.removes);
  return out;
}

ConflictCache::ConflictCache() : cache_(memory_only()) {}

ConflictCache::ConflictCache(std::shared_ptr<orvix_data::cache::ConflictCache> cache) : cache_(std::move(cache)) {}

void ConflictCache::insert(const ConflictedObject& conflict, std::shared_ptr<const std::string> text) {
  cache_->insert(conflict_view_key(conflict), std::move(text));
}

std::shared_ptr<const std::string> ConflictCache::get(const ConflictedObject& conflict) const {
  auto got = cache_->get(conflict_view_key(conflict));
  if (!got) {
    ORVIX_ERROR(kTarget, "conflict cache get failed — treating as miss", {"err", got.error().display()});
    return nullptr;
  }
  // An ordinary miss is an empty optional and becomes null here, the same answer that a failed
  // read gives above.
  return got->value_or(nullptr);
}

}  // namespace orvixfs_core::orvix_ll
