// Invalidation paths from the watch streams, and the pending-invalidation buffer fed with them.
// A decoded OpEvent's paths are recorded and drained; every drained path must be a safe
// repository-relative path, and the buffer's counters must agree with what it holds. The drained
// paths become watch events under a fixed layout: each is a clean absolute path inside a mount of
// the event's repository, never inside another repository's mount nested in it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvixfs-core/orvix_ll/sync/realtime_watcher.h"
#include "tests/fuzz/fuzz_check.h"
#include "vcs-proto/replies/responses.h"

namespace {

void check_safe(std::string_view path) {
  FUZZ_CHECK(orvix::fuzz::valid_utf8(path));
  FUZZ_CHECK(path.find('\0') == std::string_view::npos);
  if (path.empty()) return;
  FUZZ_CHECK(path.front() != '/' && path.back() != '/');
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    auto piece = path.substr(pos, next - pos);
    FUZZ_CHECK(!piece.empty() && piece != "." && piece != "..");
    pos = next + 1;
  }
}

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    if (next > pos) out.emplace_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

// Repository r at /repos/x and at /, repository n at /repos/x/nested.
using orvixfs_core::orvix_ll::MountEndpointView;
const std::vector<MountEndpointView> kMounts = {
    {"/repos/x", {"repos", "x"}, "r", 0},
    {"/", {}, "r", 1},
    {"/repos/x/nested", {"repos", "x", "nested"}, "n", 2},
};

std::optional<std::size_t> longest_mount_prefix(std::span<const std::string> path) {
  std::optional<std::size_t> best;
  for (const auto& m : kMounts) {
    if (m.components.size() > path.size() || !std::equal(m.components.begin(), m.components.end(), path.begin())) {
      continue;
    }
    if (!best || m.components.size() > kMounts[*best].components.size()) best = m.index;
  }
  return best;
}

void check_watch_events(const std::optional<orvixfs_core::orvix_ll::DrainedHints>& drained) {
  auto events = orvixfs_core::orvix_ll::watch_paths(kMounts, longest_mount_prefix, "r", drained);
  FUZZ_CHECK(!events.empty());
  for (const auto& event : events) {
    const auto& path = event.path;
    FUZZ_CHECK(path.starts_with('/'));
    if (path != "/") check_safe(std::string_view(path).substr(1));
    auto deepest = longest_mount_prefix(components(path));
    FUZZ_CHECK(deepest && kMounts[*deepest].repo_id == "r");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvixfs_core::orvix_ll;
  std::string_view raw(reinterpret_cast<const char*>(data), size);

  if (auto normalized = normalize_invalidation_path(raw)) {
    check_safe(*normalized);
    FUZZ_CHECK(normalize_invalidation_path(*normalized) == normalized);
  }

  auto event = vcs_proto::decode_message<vcs_proto::OpEvent>(std::span<const std::uint8_t>(data, size));
  if (!event) return 0;
  PendingInvalidations buffer;
  std::uint64_t op = event->op_id;
  auto count = event->invalidations.size();
  buffer.record(op, event->invalidations);
  buffer.record(op / 2, std::move(event->invalidations));  // operation 0 counts as drained from the start
  FUZZ_CHECK(buffer.pending_paths() <= INVALIDATION_BUFFER_LIMIT);
  if (count * 2 <= INVALIDATION_BUFFER_LIMIT && op >= 2) FUZZ_CHECK(buffer.pending_paths() == count * 2);
  auto drained = buffer.drain(op);
  FUZZ_CHECK(buffer.pending_paths() == 0);
  if (drained) {
    for (const auto& [path, recursive] : *drained) check_safe(path);
  }
  check_watch_events(drained);
  return 0;
}
