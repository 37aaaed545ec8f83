/*
 * Reads a snapshot's variant body. Each accessor serves one alternative, reports a recorded freeze
 * failure as an error and returns an empty optional otherwise, so an empty optional means another
 * kind of body, not empty content.
 */
#include "orvixfs-core/orvix_ll/inode/detached_snapshot.h"

#include <algorithm>
#include <limits>

#include "orvixfs-core/heap/ephemeral_heap.h"
#include "orvixfs-core/orvix_data/repo_state.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"

namespace orvixfs_core::orvix_ll {

DetachedBody::DetachedBody(Content c) : content(std::move(c)) {}

DetachedBody::~DetachedBody() = default;

std::span<const std::uint8_t> FrozenView::bytes() const {
  if (buffer == nullptr) {
    return {};
  }
  return std::span(*buffer).subspan(offset, length);
}

std::expected<std::optional<std::shared_ptr<DetachedBody>>, LlError> DetachedSnapshot::shared_handle(
    std::source_location loc) const {
  if (const auto* shared = std::get_if<std::shared_ptr<DetachedBody>>(&body)) {
    return *shared;
  }
  if (const auto* failure = std::get_if<FreezeFailure>(&body)) {
    return std::unexpected(LlError::internal_owned(*failure->text, loc));
  }
  return std::nullopt;
}

std::expected<std::optional<FrozenView>, LlError> DetachedSnapshot::read_range(std::uint64_t offset, std::uint64_t length,
                                                                               std::source_location loc) const {
  if (const auto* frozen = std::get_if<FrozenContent>(&body)) {
    // A null buffer counts as size 0 and ends as a view of length 0.
    const std::uint64_t size = frozen->bytes ? frozen->bytes->size() : 0;
    const std::uint64_t start = std::min(offset, size);
    // Keeps the sum from wrapping: start 8 plus the largest length would give 7, and end - start
    // would underflow. Ordinarily, size 10, offset 8 and length 5 give a view of 2 bytes; offset
    // 20 gives an empty one.
    const std::uint64_t end_unclamped =
        length > std::numeric_limits<std::uint64_t>::max() - start ? std::numeric_limits<std::uint64_t>::max() : start + length;
    const std::uint64_t end = std::min(size, end_unclamped);
    return FrozenView{frozen->bytes, static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)};
  }
  if (const auto* failure = std::get_if<FreezeFailure>(&body)) {
    return std::unexpected(LlError::internal_owned(*failure->text, loc));
  }
  return std::nullopt;
}

}  // namespace orvixfs_core::orvix_ll
