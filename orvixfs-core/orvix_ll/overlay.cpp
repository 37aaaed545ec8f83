#include "orvixfs-core/orvix_ll/overlay.h"

#include "orvixfs-core/ephemeral_heap.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"

namespace orvixfs_core::orvix_ll {

std::expected<void, LlError> Overlay::attach_local_content(OrvixLL& ll, EphemeralHeap& heap, std::uint64_t addr,
                                                           const std::shared_ptr<InodeShared>& shared,
                                                           std::optional<LocalContent> content) {
    if (!content) {
        return {};
    }
    auto node = EphemeralNode::new_file(heap, content->bytes, content->mode);
    if (!node) {
        if (const auto* os = std::get_if<EphemeralHeapError::Heap>(&node.error().value())) {
            return std::unexpected(LlError(Fault::system(os->error)));
        }
        return std::unexpected(LlError::internal_owned(node.error().display()));
    }
    bool attached = false;
    (void)ll.update_inode(addr, [&](InodeRecord& record) {
        if (record.detached || record.shared != shared ||
            shared->detach_mark.load(std::memory_order_acquire) != DETACH_MARK_LIVE) {
            return;
        }
        auto* copy = std::get_if<backing::BlobCopy>(&record.backing);
        if (copy == nullptr || copy->oid != content->oid) {
            return;
        }
        if (copy->local == nullptr) {
            copy->local = *node;
        }
        attached = true;
    });
    if (!attached) {
        return std::unexpected(LlError(LlError::Stale{addr}));
    }
    return {};
}

}  // namespace orvixfs_core::orvix_ll
