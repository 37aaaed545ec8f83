#pragma once
// The ephemeral heap of local-only nodes as the inode core sees it.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace orvixfs_core {

class EphemeralHeap;

// An operating-system error of the heap, or a node of the wrong kind.
class EphemeralHeapError {
public:
    struct Heap {
        std::error_code error;
    };
    struct WrongNodeKind {};
    using Variant = std::variant<Heap, WrongNodeKind>;

    EphemeralHeapError(Variant value) : value_(std::move(value)) {}  // NOLINT: implicit from a variant

    [[nodiscard]] const Variant& value() const { return value_; }
    [[nodiscard]] std::string display() const;
    // Heap(Os { code: 28, ... }) / WrongNodeKind
    [[nodiscard]] std::string debug_form() const;

private:
    Variant value_;
};

class EphemeralNode {
public:
    virtual ~EphemeralNode() = default;

    // A new file node holding a copy of `bytes` with `mode`.
    [[nodiscard]] static std::expected<std::shared_ptr<EphemeralNode>, EphemeralHeapError> new_file(
        EphemeralHeap& heap, std::span<const std::uint8_t> bytes, std::uint32_t mode);

    // The names and nodes of a directory node's children.
    [[nodiscard]] virtual std::vector<std::pair<std::string, std::shared_ptr<EphemeralNode>>> list_children() const = 0;

    // A copy of up to `length` bytes of a file node's body from `offset`.
    [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, EphemeralHeapError> read_at(
        std::uint64_t offset, std::uint64_t length) const = 0;
};

class EphemeralHeap {
public:
    virtual ~EphemeralHeap() = default;

    [[nodiscard]] virtual std::expected<std::shared_ptr<EphemeralNode>, EphemeralHeapError> new_file(
        std::span<const std::uint8_t> bytes, std::uint32_t mode) = 0;

    // Creates the missing parent directories of `path` in the repository's tree and gives the
    // parent directory node.
    [[nodiscard]] virtual std::expected<std::shared_ptr<EphemeralNode>, EphemeralHeapError> ensure_parent_dirs(
        std::string_view org, std::string_view repo, std::string_view path) = 0;
};

}  // namespace orvixfs_core
