/*
 * Turns a path-layer error into user-facing text, a structural debug form and an error class. The
 * text functions visit the variant held in value_ and choose a branch at compile time by the
 * alternative's type, while the class is found by probing for two alternatives and defaulting for
 * the rest. Errors wrapped from the inode core, and internal faults, supply their own text, so
 * their wording is not decided here. Nothing here changes the error, so the three can be called in
 * any order.
 */
#include "orvixfs-core/orvix_fs/fs_error.h"

#include <fmt/format.h>

#include "orvixfs-core/orvix_fs/path_quote.h"
#include "platform/debug_form.h"

namespace orvixfs_core::orvix_fs {

using orvix::platform::debug_quoted;
using orvix::platform::debug_tuple;
using orvix::platform::DebugStruct;

// The lambda is instantiated once per alternative. The final else is meant for Internal: a new
// alternative without its own branch lands there and fails to compile unless it has a suitable
// `fault` member.
std::string FsError::display() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, InvalidPath>) {
          // The error owns `path`, but `reason` is a view: the text it refers to must still be
          // alive when this runs.
          return fmt::format("invalid path {}: {}", quote_path(v.path), v.reason);
        } else if constexpr (std::is_same_v<V, NonUtf8Path>) {
          return "path contains non-UTF-8: " + quote_path(v.path);
        } else if constexpr (std::is_same_v<V, NotFound>) {
          return "path not found: " + quote_path(v.path);
        } else if constexpr (std::is_same_v<V, AlreadyExists>) {
          return "path already exists: " + quote_path(v.path);
        } else if constexpr (std::is_same_v<V, IsDirectory>) {
          return "path is a directory: " + quote_path(v.path);
        } else if constexpr (std::is_same_v<V, NotDirectory>) {
          return "path is not a directory: " + quote_path(v.path);
        } else if constexpr (std::is_same_v<V, SymlinkLoop>) {
          return "symlink loop resolving " + quote_path(v.path);
        } else if constexpr (std::is_same_v<V, InvalidArgument>) {
          return "invalid argument: " + v.message;
        } else if constexpr (std::is_same_v<V, NameTooLong>) {
          // A len of 300 with a max of 255 gives "name too long: 300 > 255".
          return fmt::format("name too long: {} > {}", v.len, v.max);
        } else if constexpr (std::is_same_v<V, Unsupported>) {
          return fmt::format("'{}' is not supported", v.what);
        } else if constexpr (std::is_same_v<V, Ll>) {
          // No prefix is added, so a wrapped error reads the same as it does in the inode core.
          return v.error.display();
        } else {
          return v.fault.display();
        }
      },
      value_);
}

// Unlike the visits, this has no compile-time check: a new alternative silently becomes BadInput
// unless it is tested before the last return.
errors::ErrorClass FsError::error_class() const {
  if (const auto* ll = get<Ll>()) return ll->error.error_class();
  if (get<Internal>()) return errors::ErrorClass::Fatal;
  return errors::ErrorClass::BadInput;
}

std::string FsError::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // Shared by the alternatives whose only field is `path`; the name is passed in as text, so
        // renaming a type does not change its debug form.
        auto path_variant = [](std::string_view name, const std::string& path) {
          return DebugStruct(name).field("path", debug_quoted(path)).finish();
        };
        if constexpr (std::is_same_v<V, InvalidPath>) {
          return DebugStruct("InvalidPath").field("path", debug_quoted(v.path)).field("reason", debug_quoted(v.reason)).finish();
        } else if constexpr (std::is_same_v<V, NonUtf8Path>) {
          return path_variant("NonUtf8Path", v.path);
        } else if constexpr (std::is_same_v<V, NotFound>) {
          return path_variant("NotFound", v.path);
        } else if constexpr (std::is_same_v<V, AlreadyExists>) {
          return path_variant("AlreadyExists", v.path);
        } else if constexpr (std::is_same_v<V, IsDirectory>) {
          return path_variant("IsDirectory", v.path);
        } else if constexpr (std::is_same_v<V, NotDirectory>) {
          return path_variant("NotDirectory", v.path);
        } else if constexpr (std::is_same_v<V, SymlinkLoop>) {
          return path_variant("SymlinkLoop", v.path);
        } else if constexpr (std::is_same_v<V, InvalidArgument>) {
          return DebugStruct("InvalidArgument").field("message", debug_quoted(v.message)).finish();
        } else if constexpr (std::is_same_v<V, NameTooLong>) {
          // The numbers are rendered without quotes, unlike the string fields.
          return DebugStruct("NameTooLong").field("len", std::to_string(v.len)).field("max", std::to_string(v.max)).finish();
        } else if constexpr (std::is_same_v<V, Unsupported>) {
          return DebugStruct("Unsupported").field("what", debug_quoted(v.what)).finish();
        } else if constexpr (std::is_same_v<V, Ll>) {
          return debug_tuple("Ll", {v.error.debug()});
        } else {
          return debug_tuple("Internal", {v.fault.debug()});
        }
      },
      value_);
}

}  // namespace orvixfs_core::orvix_fs
