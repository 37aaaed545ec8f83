#pragma once
// Buffers whose expected length is only a hint (a tree entry's size, which the content it names
// may contradict). Up front at most SIZE_HINT_RESERVE_CAP is reserved; then the room grows with
// what arrives, doubling, and stops at the hint while the bytes stay within it. A right hint
// ends with no spare capacity; a wrong one, however large, costs nothing before bytes come.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace orvix::platform {

inline constexpr std::uint64_t SIZE_HINT_RESERVE_CAP = std::uint64_t{4} << 20;

template <class Buffer>
void reserve_for_hint(Buffer& buffer, std::uint64_t hint) {
  buffer.reserve(static_cast<std::size_t>(std::min(hint, SIZE_HINT_RESERVE_CAP)));
}

// Room for `more` bytes beyond the buffer's length.
template <class Buffer>
void grow_for_hint(Buffer& buffer, std::size_t more, std::uint64_t hint) {
  const std::uint64_t need = std::uint64_t{buffer.size()} + more;
  if (buffer.capacity() >= need) return;
  std::uint64_t next = std::max<std::uint64_t>(need, 2 * std::uint64_t{buffer.capacity()});
  if (need <= hint) next = std::min(std::max(next, SIZE_HINT_RESERVE_CAP), hint);
  buffer.reserve(static_cast<std::size_t>(next));
}

}  // namespace orvix::platform
