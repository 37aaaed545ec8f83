#pragma once

// Conversion of a wire TreeEntry into the data layer's TreeItem.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "vcs-proto/ids/ids.h"
#include "vcs-proto/replies/tree_replies.h"

namespace vcs_proto {

enum class FileMode : std::uint8_t { Regular, Executable };

// Kind of a tree item as its Git mode gives it: File (with a FileMode), Tree, Symlink or
// GitSubmodule. `code()` packs it in one byte: 0 File Regular, 1 File Executable, 2 Tree,
// 3 Symlink, 4 GitSubmodule.
class EntryKind {
 public:
  enum class Variant : std::uint8_t { File, Tree, Symlink, GitSubmodule };

  static constexpr EntryKind file(FileMode mode) { return EntryKind(Variant::File, mode); }
  static constexpr EntryKind tree() { return EntryKind(Variant::Tree); }
  static constexpr EntryKind symlink() { return EntryKind(Variant::Symlink); }
  static constexpr EntryKind git_submodule() { return EntryKind(Variant::GitSubmodule); }
  [[nodiscard]] static std::optional<EntryKind> from_code(std::uint8_t code);

  [[nodiscard]] constexpr Variant variant() const { return variant_; }
  [[nodiscard]] constexpr bool is_file() const { return variant_ == Variant::File; }
  // Meaningful for File only.
  [[nodiscard]] constexpr FileMode file_mode() const { return mode_; }
  [[nodiscard]] std::uint8_t code() const;

  // File(Regular), File(Executable), Tree, Symlink, GitSubmodule.
  [[nodiscard]] std::string text() const;

  friend constexpr bool operator==(const EntryKind&, const EntryKind&) = default;

 private:
  constexpr explicit EntryKind(Variant v, FileMode mode = FileMode::Regular) : variant_(v), mode_(mode) {}
  Variant variant_;
  FileMode mode_;
};

// The EntryKind a Git mode stands for; each mode is accepted as its value (33188) and as its
// octal digits read in decimal (100644). None for any other number.
[[nodiscard]] std::optional<EntryKind> entry_kind_from_git_mode(std::uint32_t mode);

// What an item is to the data layer. Unsupported: an entry of a kind or mode the view cannot show
// (never made by tree_entry_from_proto; the data layer keeps such names in its listings).
enum class TreeItemClass : std::uint8_t { File, Tree, Symlink, GitSubmodule, Unsupported };

struct TreeItem {
  // Tree ID for Tree items, blob ID for File and Symlink items, commit ID for submodules.
  using Object = std::variant<TreeOid, BlobOid, CommitOid>;

  std::string name;
  Object oid;
  std::uint64_t size = 0;
  TreeItemClass item_class = TreeItemClass::File;
  EntryKind kind = EntryKind::file(FileMode::Regular);
};

class TreeEntryError {
 public:
  struct MissingTargetOid {};
  struct UnsupportedKind {
    TreeEntryKind kind;
  };
  struct UnsupportedMode {
    std::uint32_t mode;
  };
  struct ModeKindMismatch {
    TreeEntryKind kind;
    EntryKind mode;
  };
  // The service sent a name that cannot be a path component: empty, ".", "..", or holding '/'
  // or NUL.
  struct InvalidName {
    std::string name;
  };
  using Variant = std::variant<MissingTargetOid, UnsupportedKind, UnsupportedMode, ModeKindMismatch, InvalidName>;

  explicit TreeEntryError(Variant v) : v_(std::move(v)) {}
  [[nodiscard]] const Variant& variant() const { return v_; }

  // "tree entry is missing target_oid", "unsupported tree entry kind: Commit", ...
  [[nodiscard]] std::string display() const;
  // MissingTargetOid, UnsupportedKind(Commit), ModeKindMismatch { kind: Tree, mode: File(Regular) }, ...
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] std::string debug_form() const { return debug(); }

 private:
  Variant v_;
};

// Whether a service entry name can be a path component: not empty, ".", "..", no '/' or NUL.
[[nodiscard]] bool is_usable_entry_name(std::string_view name);

// Checks in order: target_oid present; kind Blob, Tree, Symlink (or Commit with a submodule
// mode); a known Git mode; kind and mode agree; a usable name. The name moves into the item.
[[nodiscard]] std::expected<TreeItem, TreeEntryError> tree_entry_from_proto(TreeEntry entry);

}  // namespace vcs_proto
