/*
 * Answers what stands behind an inode by visiting its backing: the ephemeral node, the blob or
 * tree ID, and a debug text. The three lookups name the alternatives that can answer and send the
 * rest to a catch-all, so a newly added alternative compiles and gets the empty answer. The debug
 * functions have no catch-all and do not compile until a new alternative is handled.
 */
#include "orvixfs-core/orvix_ll/inode/inode_backing.h"

#include "platform/debug_form.h"
#include "platform/overloaded.h"

namespace orvixfs_core::orvix_ll {

namespace {

using orvix::platform::Overloaded;

// A conflicted object gives none, as a tree does: it has several sides, so no single blob ID
// stands for it.
std::optional<vcs_proto::BlobOid> object_blob(const RepoObject& object) {
  if (const auto* blob = std::get_if<BlobObject>(&object)) {
    return blob->oid;
  }
  return std::nullopt;
}

std::optional<vcs_proto::TreeOid> object_tree(const RepoObject& object) {
  if (const auto* tree = std::get_if<TreeObject>(&object)) {
    return tree->oid;
  }
  return std::nullopt;
}

std::string object_debug(const RepoObject& object) {
  return std::visit(Overloaded{
                        [](const TreeObject& t) { return "Tree(" + t.oid.debug_form() + ")"; },
                        [](const BlobObject& b) { return "Blob(" + b.oid.debug_form() + ")"; },
                        [](const ConflictedObject& c) {
                          // Only the counts are shown, not the IDs: one base and two sides print
                          // as removes 1 and adds 2.
                          return orvix::platform::DebugStruct("Conflicted")
                              .value("removes", c.removes.size())
                              .value("adds", c.adds.size())
                              .finish();
                        },
                    },
                    object);
}

}  // namespace

// Null has two meanings: the backing is of a kind without a node, or it is one that can hold a
// node but has none now.
std::shared_ptr<EphemeralNode> backing_node(const InodeBacking& backing) {
  return std::visit(Overloaded{
                        [](const backing::Ignored& b) { return b.node; },
                        [](const backing::BlobCopy& b) { return b.local; },
                        [](const backing::LocalOnly& b) { return b.node; },
                        [](const auto&) { return std::shared_ptr<EphemeralNode>(); },
                    },
                    backing);
}

// std::visit needs the same return type from each lambda, hence the optional around b.oid and the
// typed empty value in the catch-all.
std::optional<vcs_proto::BlobOid> backing_blob_oid(const InodeBacking& backing) {
  return std::visit(Overloaded{
                        [](const backing::Tracked& b) { return object_blob(b.object); },
                        [](const backing::Ignored& b) { return object_blob(b.object); },
                        [](const backing::BlobCopy& b) { return std::optional(b.oid); },
                        [](const auto&) { return std::optional<vcs_proto::BlobOid>(); },
                    },
                    backing);
}

// A BlobCopy falls to the catch-all here, so for a given backing at most one of this function and
// backing_blob_oid returns an ID.
std::optional<vcs_proto::TreeOid> backing_tree_oid(const InodeBacking& backing) {
  return std::visit(Overloaded{
                        [](const backing::Tracked& b) { return object_tree(b.object); },
                        [](const backing::Ignored& b) { return object_tree(b.object); },
                        [](const auto&) { return std::optional<vcs_proto::TreeOid>(); },
                    },
                    backing);
}

// Ignored and BlobCopy tell only whether a node is present; nothing is read from the node itself.
std::string backing_debug(const InodeBacking& backing) {
  return std::visit(Overloaded{
                        [](const backing::Synthetic&) { return std::string("Synthetic"); },
                        [](const backing::Tracked& b) { return "Tracked(" + object_debug(b.object) + ")"; },
                        [](const backing::Ignored& b) {
                          return orvix::platform::DebugStruct("Ignored")
                              .field("object", object_debug(b.object))
                              .value("has_node", b.node != nullptr)
                              .finish();
                        },
                        [](const backing::BlobCopy& b) {
                          return orvix::platform::DebugStruct("BlobCopy")
                              .field("oid", b.oid.debug_form())
                              .value("has_local", b.local != nullptr)
                              .finish();
                        },
                        [](const backing::LocalOnly&) { return std::string("LocalOnly"); },
                    },
                    backing);
}

}  // namespace orvixfs_core::orvix_ll
