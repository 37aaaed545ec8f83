/*
 * Builds the cumulative ancestor prefixes, then the directories and the stat paths derived from
 * them. The byte total is counted while the prefixes grow, so an oversized plan is refused before
 * the path list is built.
 */
#include "orvixfs-core/ignore/ancestor_stat_plan.h"

#include "orvixfs-core/ignore/ignore_matcher.h"

namespace orvixfs_core::ignore {

namespace {

// Adds `n` to `total`; false on overflow or when the total passes the limit.
bool add_within_limit(std::uint64_t& total, std::uint64_t n) {
  // `total` never exceeds the limit, so the subtraction cannot wrap; adding first could.
  if (n > MAX_ANCESTOR_STAT_BYTES - total) return false;
  total += n;
  return true;
}

}  // namespace

std::optional<AncestorStatPlan> plan_ancestor_stats(std::span<const std::string_view> components) {
  std::uint64_t total = 0;
  // The root's ignore files are listed by bare name, without a slash.
  for (auto name : IGNORE_FILE_NAMES) (void)add_within_limit(total, name.size());

  AncestorStatPlan plan;
  plan.prefixes.reserve(components.size());
  for (const std::string_view component : components) {
    std::string prefix = plan.prefixes.empty() ? std::string() : plan.prefixes.back();
    if (!prefix.empty()) prefix.push_back('/');
    prefix.append(component);
    // The prefix itself and prefix + "/" + each ignore file name.
    std::uint64_t contributed = prefix.size();
    // For "a/b" with ".gitignore" and ".orvixignore" this gives 3 + 14 + 16 = 33 bytes.
    for (auto name : IGNORE_FILE_NAMES) contributed += prefix.size() + 1 + name.size();
    if (prefix.size() > MAX_ANCESTOR_STAT_BYTES || !add_within_limit(total, contributed)) return std::nullopt;
    plan.prefixes.push_back(std::move(prefix));
  }

  plan.dirs.reserve(plan.prefixes.size() + 1);
  plan.dirs.emplace_back();
  plan.dirs.insert(plan.dirs.end(), plan.prefixes.begin(), plan.prefixes.end());

  // The 2 is the number of ignore names per directory; it only sizes the reservation.
  plan.paths.reserve(plan.prefixes.size() + 2 * plan.dirs.size());
  plan.paths.insert(plan.paths.end(), plan.prefixes.begin(), plan.prefixes.end());
  for (const auto& dir : plan.dirs) {
    for (auto name : IGNORE_FILE_NAMES) {
      // The root is the empty string, so joining it with "/" would turn a relative path into an
      // absolute one.
      plan.paths.push_back(dir.empty() ? std::string(name) : dir + "/" + std::string(name));
    }
  }
  return plan;
}

}  // namespace orvixfs_core::ignore
