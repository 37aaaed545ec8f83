// The layout document: read, compiled and built into a layout tree, as createAsync and
// validateLayout take it from the caller. Every failure renders its text (validateLayout's);
// a document that compiles, its selectors resolved, builds a tree in which every compiled mount
// is an endpoint answering its own path with its repository, mode and plan.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "orvixfs-core/layout/layout.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvixfs_core::layout;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto layout = Layout::from_json(text);
  if (!layout) {
    auto message = layout.error().display();
    FUZZ_CHECK(!message.empty());
    FUZZ_CHECK((layout.error().json() != nullptr) != (layout.error().layout() != nullptr));
    return 0;
  }
  auto compiled = layout->compile();
  if (!compiled) {
    FUZZ_CHECK(!compiled.error().display().empty());
    return 0;
  }
  // Every selector resolves to its own repository of the organisation, so only the endpoint
  // checks can refuse the tree.
  std::unordered_map<std::string, RepoResolution> resolutions;
  for (std::size_t i = 0; i < compiled->selectors.size(); ++i) {
    resolutions.emplace(compiled->selectors[i], RepoResolution{"id-" + std::to_string(i), "org", std::nullopt});
  }
  const CompiledLayout plan = *compiled;
  auto tree = Layout::build_tree(std::move(*compiled), "org", resolutions);
  if (!tree) {
    FUZZ_CHECK(!tree.error().display().empty());
    return 0;
  }
  FUZZ_CHECK(tree->mounts.size() == plan.mounts.size());
  for (const auto& mount : plan.mounts) {
    const auto prefix = Layout::longest_mount_prefix(*tree, mount.components);
    FUZZ_CHECK(prefix.has_value() && prefix->rest.empty() && prefix->mount < tree->mounts.size());
    const auto& record = tree->mounts[prefix->mount];
    FUZZ_CHECK(record.components == mount.components);
    FUZZ_CHECK(record.repo_id == "id-" + std::to_string(mount.selector));
    FUZZ_CHECK(record.mode == mount.mode && record.plan == mount.plan);
    const auto resolved = Layout::resolve_mount_path(&*tree, mount.components);
    FUZZ_CHECK(resolved.has_value() && resolved->repo_id == record.repo_id && resolved->rest.empty());
  }
  return 0;
}
