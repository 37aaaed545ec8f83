// Whole-file reads at the inode level: staged content, a detached file's snapshot, the local node
// or the repository blob.
#include <limits>
#include <span>
#include <variant>

#include "orvixfs-core/ephemeral_heap.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/write_wal.h"

namespace orvixfs_core::orvix_ll {

namespace {

// Merges several lambdas into one visitor. An alternative that no lambda accepts fails to compile,
// so a new content kind cannot be forgotten.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

}  // namespace

// Has three outcomes: the frozen bytes, an error, or nullopt when nothing was frozen or the body
// has been released. On nullopt read_full_blob goes on to its other sources.
std::optional<std::expected<std::vector<std::uint8_t>, LlError>> OrvixLL::read_detached_snapshot(
    const InodeShared& shared) const {
    const auto* cell = shared.detached_body.get();
    if (cell == nullptr) {
        return std::nullopt;
    }
    // Copy the body out under the snapshot's mutex; read it outside.
    std::expected<std::optional<std::shared_ptr<DetachedBody>>, LlError> body;
    std::expected<std::optional<FrozenView>, LlError> frozen;
    {
        auto snapshot = (*cell)->lock();
        body = snapshot->shared_handle();
        // Offset 0 with the largest length asks for the whole file.
        frozen = snapshot->read_range(0, std::numeric_limits<std::uint64_t>::max());
    }
    if (!body) {
        return std::unexpected(std::move(body.error()));  // the freezing failure's text
    }
    if (*frozen) {
        const auto bytes = (**frozen).bytes();
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
    if (!*body) {
        return std::nullopt;  // released: the handles are gone
    }
    using Result = std::expected<std::vector<std::uint8_t>, LlError>;
    // Under the body's reader lock: copy the bytes, or what reads them later.
    std::variant<std::vector<std::uint8_t>, std::shared_ptr<EphemeralNode>, DetachedBody::DeferredBlob> source;
    {
        auto content = (**body)->content.read();
        std::visit(Overloaded{
                       [&](const DetachedBody::PrivateCopy& copy) {
                           // A private copy without a buffer reads as an empty file.
                           const auto bytes = copy.buffer ? copy.buffer->bytes() : std::span<const std::uint8_t>();
                           source = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
                       },
                       [&](const DetachedBody::SharedNode& shared_node) { source = shared_node.node; },
                       [&](const DetachedBody::DeferredBlob& deferred) { source = deferred; },
                   },
                   *content);
    }
    // Works on the copied source after the reader lock is gone, so reading a node or fetching a
    // blob does not hold up writers of the body.
    return std::visit(Overloaded{
                          [](std::vector<std::uint8_t>& bytes) -> Result { return std::move(bytes); },
                          [](std::shared_ptr<EphemeralNode>& node) -> Result {
                              // A missing node also counts as empty content, not as an error.
                              if (node == nullptr) {
                                  return std::vector<std::uint8_t>();
                              }
                              auto bytes = node->read_all();
                              if (!bytes) {
                                  return std::unexpected(LlError::internal("local content node is not a file"));
                              }
                              return std::move(*bytes);
                          },
                          [&](DetachedBody::DeferredBlob& deferred) -> Result {
                              if (data_ == nullptr) {
                                  return std::unexpected(
                                      LlError::internal("data layer must be initialized in OrvixLL::new"));
                              }
                              // The deferred blob brings its own repository state and ID, so this
                              // read does not depend on where the inode's path or mount leads now.
                              auto content = data_->read_blob(deferred.state, deferred.oid);
                              if (!content) {
                                  return std::unexpected(LlError(std::move(content.error())));
                              }
                              return std::move(*content);
                          },
                      },
                      source);
}

// Tries the sources in a fixed order: frozen snapshot, staged content, side content, local node,
// repository blob. Newer local content must come before the blob, or a reader would get the
// repository's bytes instead of its own writes.
std::expected<std::vector<std::uint8_t>, LlError> OrvixLL::read_full_blob(std::uint64_t addr) const {
    auto snapshot = inode_snapshot(addr);
    if (!snapshot) {
        return std::unexpected(LlError::internal("itable lookup failed on active inode"));
    }
    if (snapshot->attr.kind == InodeKind::Directory) {
        return std::unexpected(LlError::internal("read_full_blob called on a directory inode"));
    }
    // A detached file serves what its open handles froze.
    if (snapshot->detached) {
        if (auto frozen = read_detached_snapshot(*snapshot->shared)) {
            return std::move(*frozen);
        }
    }
    // Staged content first; without the log it cannot be known, so that is a fault, not "none".
    {
        auto wal = file_wal();
        if (!wal) {
            return std::unexpected(std::move(wal.error()));
        }
        // The key comes from the same snapshot as the backing used below, so staged content and
        // backing belong to one incarnation.
        const FileWalKey key{addr, snapshot->shared->incarnation, snapshot->shared->repo_id};
        // What counts is that staged content exists, not its length: a file staged with zero bytes
        // reads as empty and does not fall back to the blob.
        if (auto staged = (*wal)->read(key)) {
            return std::move(*staged);
        }
    }
    if (std::holds_alternative<backing::Synthetic>(snapshot->backing)) {
        // A synthetic file without side content reads as empty.
        return side_content(addr, snapshot->shared->incarnation).value_or(std::vector<std::uint8_t>());
    }
    // Has to precede the blob: an Ignored backing can carry a repository object and a local node
    // together, and the local content is the one to show.
    if (auto node = backing_node(snapshot->backing)) {
        auto bytes = node->read_all();
        if (!bytes) {
            return std::unexpected(LlError::internal("local content node is not a file"));
        }
        return std::move(*bytes);
    }
    auto blob = backing_blob_oid(snapshot->backing);
    // A backing that yields no blob ID is an error, so it cannot pass for an empty file.
    if (!blob) {
        return std::unexpected(LlError::internal("read_full_blob called on an inode without content"));
    }
    // Names and data layer are needed only from here on; the local sources above work without
    // them.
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
    // Moves the bytes into the result, which spares a copy of the whole file.
    return std::move(*content);
}

}  // namespace orvixfs_core::orvix_ll
