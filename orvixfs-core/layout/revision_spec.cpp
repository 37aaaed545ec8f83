/*
 * Turns the optional bookmark and change-ID texts of a mount into checked revision settings.
 * parse_revision_spec and parse_branch_spec come first and build the specs without trimming;
 * validate_repo_mount_spec then takes their results, checks how they combine with the mode, and
 * trims names. Failures are returned as RevisionSpecError or MountSpecError, and a MountSpecError
 * can wrap the former.
 */
#include "orvixfs-core/layout/revision_spec.h"

#include <cstdint>
#include "platform/overloaded.h"

namespace orvixfs_core::layout {

namespace {

using orvix::platform::Overloaded;

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `i` and its length; length 0 for bytes that are no valid sequence.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  // Goes through uint8_t because char may be signed, which would make bytes from 0x80 up compare
  // as negative.
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t lead = b(i);
  if (lead < 0x80) return {lead, 1};
  // Leads from 0x80 to 0xC1 get length 0: they are continuation bytes or could only start an
  // overlong two-byte form.
  std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (len == 0 || lead > 0xF4 || i + len > s.size()) return {0, 0};
  // The mask keeps the lead's payload bits. For E3 80 80, len is 3, the mask 0x0F leaves 3, and
  // two shifts by 6 give 0x3000, which is_white_space accepts.
  char32_t cp = lead & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return {cp, len};
}

// Nothing when only white space is left, which lets callers tell a blank text from a usable one.
std::optional<std::string> trimmed_or_blank(const std::string& text) {
  std::string_view t = trim_unicode_space(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// The result is a view into `text`, so it is valid only as long as the caller's string. Text made
// up of white space alone is used up by the first loop and gives an empty view.
std::string_view trim_unicode_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto [cp, len] = decode_at(text, start);
    if (len == 0 || !is_white_space(cp)) break;
    start += len;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last code point (at most 4 bytes).
    std::size_t begin = end - 1;
    while (begin > start && end - begin < 4 && (static_cast<std::uint8_t>(text[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    auto [cp, len] = decode_at(text, begin);
    // The decoded length must reach exactly to `end`. In "x" followed by a space and a stray 0x80,
    // the step back lands on the space, whose length 1 does not cover both bytes, so trimming
    // stops and the stray byte stays.
    if (len == 0 || begin + len != end || !is_white_space(cp)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::string RevisionSpecError::display() const {
  return std::visit(
      Overloaded{
          [](const BothGiven&) { return std::string("bookmark and change_id are mutually exclusive"); },
          [](const InvalidChangeId& e) { return "invalid reverse-hex change ID '" + e.id + "': " + e.source.display(); },
      },
      value_);
}

// A wrapped RevisionSpecError shows its own text with no prefix.
std::string MountSpecError::display() const {
  return std::visit(
      Overloaded{
          [](const RevisionSpecError& e) { return e.display(); },
          [](const BranchWithAt&) { return std::string("branched_from cannot be combined with at"); },
          [](const BranchRequiresReadWrite&) {
            return std::string("branched_from requires mode=\"rw\" (cannot create a revision when mounting read-only)");
          },
          [](const BranchWithoutParent&) { return std::string("branched_from requires a parent bookmark or change_id"); },
          [](const AtWithoutRevision&) { return std::string("at requires a bookmark or change_id"); },
          [](const EmptyBookmark& e) { return e.field + " must be a non-empty bookmark name"; },
      },
      value_);
}

std::expected<std::optional<RevisionSpec>, RevisionSpecError> parse_revision_spec(std::optional<std::string> bookmark,
                                                                                  std::optional<std::string> change_id) {
  if (bookmark && change_id) return std::unexpected(RevisionSpecError::BothGiven{});
  if (bookmark) return RevisionSpec{RevisionSpec::Bookmark{std::move(*bookmark)}};
  if (!change_id) return std::optional<RevisionSpec>();
  // The text must not be moved before this point, since a failed parse hands it on to the error.
  auto id = vcs_proto::ChangeId::from_reverse_hex(*change_id);
  if (!id) {
    return std::unexpected(RevisionSpecError::InvalidChangeId{std::move(*change_id), id.error()});
  }
  return RevisionSpec{RevisionSpec::Change{*id}};
}

// A missing parent is no error here; the spec carries an empty `parent`, which
// validate_repo_mount_spec refuses as BranchWithoutParent.
std::expected<BranchSpec, RevisionSpecError> parse_branch_spec(std::optional<std::string> parent_bookmark,
                                                               std::optional<std::string> parent_change_id,
                                                               std::optional<std::string> bookmark,
                                                               std::optional<std::string> describe) {
  auto parent = parse_revision_spec(std::move(parent_bookmark), std::move(parent_change_id));
  if (!parent) return std::unexpected(std::move(parent.error()));
  return BranchSpec{std::move(*parent), std::move(bookmark), std::move(describe)};
}

// Works on its own copies, so trimmed names are written back in place before they move to the
// result. Change IDs pass through untouched, and `name` is not checked.
std::expected<RepoMountSpec, MountSpecError> validate_repo_mount_spec(std::string name, MountMode mode, AtState at,
                                                                      std::optional<BranchSpec> branch) {
  RepoMountSpec out;
  out.name = std::move(name);
  if (!branch) {
    if (std::holds_alternative<AtGivenWithoutRevision>(at)) {
      return std::unexpected(MountSpecError::AtWithoutRevision{});
    }
    if (auto* rev = std::get_if<RevisionSpec>(&at)) {
      if (auto* bm = std::get_if<RevisionSpec::Bookmark>(&rev->value)) {
        // " main " becomes "main"; a name of spaces alone is an error, not a missing revision.
        auto trimmed = trimmed_or_blank(bm->name);
        if (!trimmed) return std::unexpected(MountSpecError::EmptyBookmark{"at.bookmark"});
        bm->name = std::move(*trimmed);
      }
      out.at = std::move(*rev);
    }
    out.read_only = mode != MountMode::Rw;
    return out;
  }
  // An `at` without a revision conflicts with a branch too, so that case ends here and not in
  // AtWithoutRevision.
  if (!std::holds_alternative<AtNotGiven>(at)) return std::unexpected(MountSpecError::BranchWithAt{});
  if (mode == MountMode::Ro) return std::unexpected(MountSpecError::BranchRequiresReadWrite{});
  if (branch->bookmark) {
    auto trimmed = trimmed_or_blank(*branch->bookmark);
    if (!trimmed) return std::unexpected(MountSpecError::EmptyBookmark{"as.bookmark"});
    branch->bookmark = std::move(trimmed);
  }
  // Has to come before the next step, which dereferences the parent.
  if (!branch->parent) return std::unexpected(MountSpecError::BranchWithoutParent{});
  if (auto* bm = std::get_if<RevisionSpec::Bookmark>(&branch->parent->value)) {
    auto trimmed = trimmed_or_blank(bm->name);
    if (!trimmed) return std::unexpected(MountSpecError::EmptyBookmark{"branched_from.bookmark"});
    bm->name = std::move(*trimmed);
  }
  // Unlike a blank bookmark, a blank description is no error: it becomes absent.
  if (branch->describe) branch->describe = trimmed_or_blank(*branch->describe);
  out.branch = std::move(branch);
  out.read_only = false;
  return out;
}

}  // namespace orvixfs_core::layout
