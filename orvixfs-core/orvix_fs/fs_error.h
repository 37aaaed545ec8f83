#pragma once
// FsError: the error of the path layer.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "orvixfs-core/errors/error_class.h"
#include "orvixfs-core/errors/fault.h"
#include "orvixfs-core/orvix_ll/inode/ll_error.h"

namespace orvixfs_core::orvix_fs {

class FsError {
 public:
  struct InvalidPath {
    std::string path;
    std::string_view reason;
  };
  struct NonUtf8Path {
    std::string path;
  };
  struct NotFound {
    std::string path;
  };
  struct AlreadyExists {
    std::string path;
  };
  struct IsDirectory {
    std::string path;
  };
  struct NotDirectory {
    std::string path;
  };
  struct SymlinkLoop {
    std::string path;
  };
  struct InvalidArgument {
    std::string message;
  };
  struct NameTooLong {
    std::uint64_t len = 0;
    std::uint64_t max = 0;
  };
  struct Unsupported {
    std::string_view what;
  };
  struct Ll {
    orvix_ll::LlError error;
  };
  struct Internal {
    errors::Fault fault;
  };
  using Variant = std::variant<InvalidPath, NonUtf8Path, NotFound, AlreadyExists, IsDirectory, NotDirectory, SymlinkLoop,
                               InvalidArgument, NameTooLong, Unsupported, Ll, Internal>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> &&(!std::is_same_v<std::remove_cvref_t<V>, FsError>)FsError(V&& v)
      : value_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant member
  // An inode-core error, wrapped unchanged.
  FsError(orvix_ll::LlError error) : value_(Ll{std::move(error)}) {}  // NOLINT: implicit by design

  [[nodiscard]] const Variant& value() const { return value_; }
  template <class V>
  [[nodiscard]] const V* get() const {
    return std::get_if<V>(&value_);
  }

  // The fixed texts; paths are quoted (quote_path).
  [[nodiscard]] std::string display() const;
  // Variants 0-9 bad-input, Ll its error's class, Internal fatal.
  [[nodiscard]] errors::ErrorClass error_class() const;
  // NotFound { path: "/a" }, Ll(...), ...
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] std::string debug_form() const { return debug(); }

 private:
  Variant value_;
};

}  // namespace orvixfs_core::orvix_fs
