#pragma once
// The write-ahead log of file contents as the inode core sees it. The log itself (its chunk heap,
// versions, sweeper and flush) fills in FileWal.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orvixfs-core/orvix_ll/fault.h"
#include "orvixfs-core/orvix_ll/file_wal_key.h"
#include "orvixfs-core/orvix_ll/ll_error.h"

namespace orvixfs_core {

// A private buffer in the log's heap holding a copy of staged content.
class WalBuffer {
public:
    virtual ~WalBuffer() = default;
    [[nodiscard]] virtual std::span<const std::uint8_t> bytes() const = 0;
};

// Failure of the log: an error of a backend call, or a fault of its own.
class FileWalError {
public:
    using Variant = std::variant<orvix_ll::LlError, orvix_ll::Fault>;

    static FileWalError backend(orvix_ll::LlError error) { return FileWalError(Variant(std::in_place_index<0>, std::move(error))); }
    static FileWalError fault(orvix_ll::Fault fault) { return FileWalError(Variant(std::in_place_index<1>, std::move(fault))); }

    [[nodiscard]] const Variant& value() const { return value_; }
    [[nodiscard]] std::string display() const;
    // Backend(...) / Fault(...)
    [[nodiscard]] std::string debug_form() const;

private:
    explicit FileWalError(Variant value) : value_(std::move(value)) {}
    Variant value_;
};

// What the inode core calls on the log.
class FileWal {
public:
    virtual ~FileWal() = default;

    // Drops the key's entry with its staged content and buffers; nothing when absent.
    virtual void remove_key(const orvix_ll::FileWalKey& key) = 0;

    // The whole staged content of the key's entry; none when the log has no entry.
    [[nodiscard]] virtual std::expected<std::optional<std::vector<std::uint8_t>>, FileWalError> read(
        const orvix_ll::FileWalKey& key) = 0;

    // A private buffer copying the entry's staged content, made under the entry; none when absent.
    [[nodiscard]] virtual std::expected<std::optional<std::unique_ptr<WalBuffer>>, FileWalError> copy_staged(
        const orvix_ll::FileWalKey& key) = 0;

    // A new private buffer in the log's heap holding a copy of `content`.
    [[nodiscard]] virtual std::expected<std::unique_ptr<WalBuffer>, FileWalError> snapshot_entry(
        std::span<const std::uint8_t> content) = 0;
};

}  // namespace orvixfs_core
