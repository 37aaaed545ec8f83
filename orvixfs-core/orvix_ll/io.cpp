// Whole-file reads at the inode level, as far as the write-ahead log's backend needs them.
#include <limits>

#include "orvixfs-core/ephemeral_heap.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/write_wal.h"

namespace orvixfs_core::orvix_ll {

std::expected<std::vector<std::uint8_t>, LlError> OrvixLL::read_full_blob(std::uint64_t addr) const {
    auto snapshot = inode_snapshot(addr);
    if (!snapshot) {
        return std::unexpected(LlError::internal("itable lookup failed on active inode"));
    }
    if (snapshot->attr.kind == InodeKind::Directory) {
        return std::unexpected(LlError::internal("read_full_blob called on a directory inode"));
    }
    // Staged content first.
    if (const auto* wal = file_wal_.get(); wal != nullptr && *wal != nullptr) {
        const FileWalKey key{addr, snapshot->shared->incarnation, snapshot->shared->repo_id};
        auto staged = (*wal)->read(key);
        if (!staged) {
            const auto& error = staged.error().value();
            if (const auto* backend = std::get_if<LlError>(&error)) {
                return std::unexpected(*backend);
            }
            return std::unexpected(LlError(std::get<Fault>(error)));
        }
        if (*staged) {
            return std::move(**staged);
        }
    }
    if (std::holds_alternative<backing::Synthetic>(snapshot->backing)) {
        return side_content(addr).value_or(std::vector<std::uint8_t>());
    }
    if (auto node = backing_node(snapshot->backing)) {
        auto bytes = node->read_at(0, std::numeric_limits<std::uint64_t>::max());
        if (!bytes) {
            return std::unexpected(LlError::internal_owned(bytes.error().display()));
        }
        return std::move(*bytes);
    }
    auto blob = backing_blob_oid(snapshot->backing);
    if (!blob) {
        return std::unexpected(LlError::internal("read_full_blob called on an inode without content"));
    }
    auto org_repo = resolve_org_repo(addr);
    if (!org_repo) {
        return std::unexpected(std::move(org_repo.error()));
    }
    if (data_ == nullptr) {
        return std::unexpected(LlError::internal("data layer must be initialized in OrvixLL::new"));
    }
    auto state = data_->repo_state(org_repo->first, org_repo->second);
    if (!state) {
        return std::unexpected(LlError(std::move(state.error())));
    }
    auto content = data_->read_blob(*state, *blob);
    if (!content) {
        return std::unexpected(LlError(std::move(content.error())));
    }
    return std::move(*content);
}

}  // namespace orvixfs_core::orvix_ll
