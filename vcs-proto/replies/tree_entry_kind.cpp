/*
 * Range-checks wire numbers before they become a TreeEntryKind, and gives each kind its printed
 * name.
 */
#include "vcs-proto/replies/tree_replies.h"

namespace vcs_proto {

TreeEntryKind tree_entry_kind_from_wire(std::int32_t value) {
  // The bounds are the first and last enumerators; a kind added above 4 reads as Unspecified until
  // the upper bound is raised.
  if (value < 0 || value > 4) return TreeEntryKind::Unspecified;
  return static_cast<TreeEntryKind>(value);
}

std::string_view tree_entry_kind_name(TreeEntryKind kind) {
  switch (kind) {
    case TreeEntryKind::Unspecified: return "Unspecified";
    case TreeEntryKind::Blob: return "Blob";
    case TreeEntryKind::Tree: return "Tree";
    case TreeEntryKind::Commit: return "Commit";
    case TreeEntryKind::Symlink: return "Symlink";
  }
  return "Unspecified";
}

}  // namespace vcs_proto
