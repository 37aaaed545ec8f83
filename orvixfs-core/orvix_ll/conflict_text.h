#pragma once
// The text a conflicted file shows: a line-based merge of its terms (sides and bases, arbitrary
// bytes, lines ending at "\n") in which every hunk that does not resolve becomes a block with
// conflict markers:
//
//   <<<<<<< conflict 1 of 1
//   +++++++ side #1
//   ...side 1...
//   ------- base #1
//   ...base 1...
//   +++++++ side #2
//   ...side 2...
//   >>>>>>> conflict 1 of 1 ends
//
// Markers are 7 characters, or 4 more than the longest marker-like run at the start of any line
// of any term. Lines end in "\r\n" when every term's first line break is one, else "\n". A term
// whose part in a hunk lacks a final line break gets " (no terminating newline)" on its label,
// every term of that hunk gets a line break appended, and the end marker gets none.
//
// Hunks: lines of the first base that every other term keeps (by a line diff against it) split
// the file; between them a hunk resolves when all terms agree, when after cancelling each side
// against an equal base one side is left, or when all remaining sides agree.

#include <span>
#include <string>
#include <string_view>

namespace orvixfs_core::orvix_ll {

// `sides` must hold one more term than `bases` (callers check it).
[[nodiscard]] std::string conflict_text(std::span<const std::string_view> sides, std::span<const std::string_view> bases);

// The marker length for these terms (7 at least).
[[nodiscard]] std::size_t conflict_marker_length(std::span<const std::string_view> terms);

}  // namespace orvixfs_core::orvix_ll
