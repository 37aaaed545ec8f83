/*
 * Renders the heap's errors as user and debug text, and forwards file creation to the abstract
 * heap.
 */
#include "orvixfs-core/ephemeral_heap.h"

#include "orvixfs-core/orvix_ll/fault.h"

namespace orvixfs_core {

std::string EphemeralHeapError::display() const {
    if (const auto* heap = std::get_if<Heap>(&value_)) {
        return orvix_ll::OsError{heap->error.value()}.display();
    }
    return "wrong ephemeral node kind";
}

std::string EphemeralHeapError::debug_form() const {
    if (const auto* heap = std::get_if<Heap>(&value_)) {
        return "Heap(" + orvix_ll::OsError{heap->error.value()}.debug() + ")";
    }
    return "WrongNodeKind";
}

std::expected<std::shared_ptr<EphemeralNode>, EphemeralHeapError> EphemeralNode::new_file(
    EphemeralHeap& heap, std::span<const std::uint8_t> bytes, std::uint32_t mode) {
    // The implementation behind `heap` decides which concrete node is made and where its bytes
    // live.
    return heap.new_file(bytes, mode);
}

}  // namespace orvixfs_core
