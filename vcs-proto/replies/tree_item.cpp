/*
 * Turns a wire TreeEntry into a TreeItem, or into a TreeEntryError for the first check that fails.
 * An entry describes itself twice, by a kind number and by a Git mode; tree_entry_from_proto
 * translates both separately and accepts the entry only when they agree. The mode's EntryKind is
 * kept in the item, since the kind number alone cannot tell an executable from a regular file.
 */
#include "vcs-proto/replies/tree_item.h"

#include "platform/debug_form.h"

namespace vcs_proto {

namespace pf = orvix::platform;

// Inverse of code(), so the two switches must change together: 1 gives File(Executable), whose
// code() is 1 again. Codes above 4 give no value.
std::optional<EntryKind> EntryKind::from_code(std::uint8_t code) {
  switch (code) {
    case 0: return file(FileMode::Regular);
    case 1: return file(FileMode::Executable);
    case 2: return tree();
    case 3: return symlink();
    case 4: return git_submodule();
    default: return std::nullopt;
  }
}

// mode_ is read for File only. The other variants hold the constructor's Regular default, so the
// defaulted equality never sees two trees or two symlinks as different.
std::uint8_t EntryKind::code() const {
  switch (variant_) {
    case Variant::File: return mode_ == FileMode::Regular ? 0 : 1;
    case Variant::Tree: return 2;
    case Variant::Symlink: return 3;
    case Variant::GitSubmodule: return 4;
  }
  return 0;
}

std::string EntryKind::text() const {
  switch (variant_) {
    case Variant::File: return mode_ == FileMode::Regular ? "File(Regular)" : "File(Executable)";
    case Variant::Tree: return "Tree";
    case Variant::Symlink: return "Symlink";
    case Variant::GitSubmodule: return "GitSubmodule";
  }
  return "Unknown";
}

// The match is exact and masks no permission bits: 33188 (octal 100644) is a regular file, but
// 33204 (octal 100664) gives no value. The two spellings do not collide: 40960 is a symlink, 40000
// a tree.
std::optional<EntryKind> entry_kind_from_git_mode(std::uint32_t mode) {
  switch (mode) {
    case 16384:
    case 40000: return EntryKind::tree();
    case 33188:
    case 100644: return EntryKind::file(FileMode::Regular);
    case 33261:
    case 100755: return EntryKind::file(FileMode::Executable);
    case 40960:
    case 120000: return EntryKind::symlink();
    case 57344:
    case 160000: return EntryKind::git_submodule();
    default: return std::nullopt;
  }
}

// The view carries its length, so a NUL inside the name is found too. Only the exact names "." and
// ".." are refused; ".git" and "..." pass.
bool is_usable_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The visitor needs one overload per alternative of Variant; adding an error type without one here
// and in debug() stops the build.
std::string TreeEntryError::display() const {
  struct Visitor {
    std::string operator()(const MissingTargetOid&) const { return "tree entry is missing target_oid"; }
    std::string operator()(const UnsupportedKind& e) const {
      return "unsupported tree entry kind: " + std::string(tree_entry_kind_name(e.kind));
    }
    std::string operator()(const UnsupportedMode& e) const {
      return "unsupported Git tree entry mode: " + std::to_string(e.mode);
    }
    std::string operator()(const ModeKindMismatch& e) const {
      return "tree entry kind " + std::string(tree_entry_kind_name(e.kind)) + " does not match Git mode " + e.mode.text();
    }
    std::string operator()(const InvalidName& e) const { return "invalid tree entry name: " + pf::debug_quoted(e.name); }
  };
  return std::visit(Visitor{}, v_);
}

std::string TreeEntryError::debug() const {
  struct Visitor {
    std::string operator()(const MissingTargetOid&) const { return "MissingTargetOid"; }
    std::string operator()(const UnsupportedKind& e) const {
      return pf::debug_tuple("UnsupportedKind", {tree_entry_kind_name(e.kind)});
    }
    std::string operator()(const UnsupportedMode& e) const {
      return pf::debug_tuple("UnsupportedMode", {std::to_string(e.mode)});
    }
    std::string operator()(const ModeKindMismatch& e) const {
      return pf::DebugStruct("ModeKindMismatch")
          .field("kind", tree_entry_kind_name(e.kind))
          .field("mode", e.mode.text())
          .finish();
    }
    std::string operator()(const InvalidName& e) const { return pf::debug_tuple("InvalidName", {pf::debug_quoted(e.name)}); }
  };
  return std::visit(Visitor{}, v_);
}

std::expected<TreeItem, TreeEntryError> tree_entry_from_proto(TreeEntry entry) {
  using E = TreeEntryError;
  if (!entry.target_oid) return std::unexpected(E(E::MissingTargetOid{}));

  const TreeEntryKind kind = tree_entry_kind_from_wire(entry.kind);
  // Unknown numbers have already been folded, so a wire kind of 9 is reported as Unspecified and
  // the 9 itself is lost.
  if (kind == TreeEntryKind::Unspecified) return std::unexpected(E(E::UnsupportedKind{kind}));

  const auto mode = entry_kind_from_git_mode(entry.mode);
  if (!mode) {
    // A commit entry is only ever a submodule; any other mode keeps the kind failure.
    if (kind == TreeEntryKind::Commit) return std::unexpected(E(E::UnsupportedKind{kind}));
    return std::unexpected(E(E::UnsupportedMode{entry.mode}));
  }

  TreeItem item;
  // Refers into the by-value entry, which lives until the return; the later moves take only its
  // name.
  const OidBytes& oid = *entry.target_oid;
  switch (kind) {
    case TreeEntryKind::Blob:
      // Blob is the one kind that accepts two modes: 33188 and 33261 both pass, while 40960 fails
      // with mode Symlink.
      if (!mode->is_file()) return std::unexpected(E(E::ModeKindMismatch{kind, *mode}));
      item.oid = BlobOid(oid);
      item.item_class = TreeItemClass::File;
      break;
    case TreeEntryKind::Tree:
      if (*mode != EntryKind::tree()) return std::unexpected(E(E::ModeKindMismatch{kind, *mode}));
      item.oid = TreeOid(oid);
      item.item_class = TreeItemClass::Tree;
      break;
    case TreeEntryKind::Symlink:
      if (*mode != EntryKind::symlink()) return std::unexpected(E(E::ModeKindMismatch{kind, *mode}));
      // Git stores a link's target text as a blob, so the ID is a blob ID here as well.
      item.oid = BlobOid(oid);
      item.item_class = TreeItemClass::Symlink;
      break;
    case TreeEntryKind::Commit:
      // A Git submodule: a commit of another repository, listed but not descended into.
      if (*mode != EntryKind::git_submodule()) return std::unexpected(E(E::UnsupportedKind{kind}));
      item.oid = CommitOid(oid);
      item.item_class = TreeItemClass::GitSubmodule;
      break;
    case TreeEntryKind::Unspecified: return std::unexpected(E(E::UnsupportedKind{kind}));
  }

  // Comes last, so an entry with both a bad mode and a bad name reports the mode. The name is
  // moved into the error only on this failing path and is still whole for the item below.
  if (!is_usable_entry_name(entry.name)) return std::unexpected(E(E::InvalidName{std::move(entry.name)}));

  item.name = std::move(entry.name);
  item.size = entry.size_bytes;
  item.kind = *mode;
  return item;
}

}  // namespace vcs_proto
