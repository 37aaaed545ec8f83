// Invalidation paths from the watch streams, and the pending-invalidation buffer fed with them.
// A decoded OpEvent's paths are recorded and drained; every drained path must be a safe
// repository-relative path, and the buffer's counters must agree with what it holds.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "orvixfs-core/orvix_ll/realtime_watcher.h"
#include "tests/fuzz/fuzz_check.h"
#include "vcs-proto/responses.h"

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
  return 0;
}
