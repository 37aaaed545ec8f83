/*
 * Works out what a file shows when its bytes are not simply the service's blob, and moves such
 * bytes into the ephemeral heap. For conflicts, refresh_conflict decides whether a tracked inode
 * counts as conflicted and passes it to conflict_view, which takes the text from the cache or has
 * materialize_conflict fetch the terms and build it. For local content, link_ephemeral looks for a
 * node through ephemeral_node_for before it makes one, while attach_local_content hangs a node on
 * a BlobCopy backing. Slow work such as fetching happens outside the inode record; the
 * update_inode callbacks then test the record again before they write, since it may have changed
 * meanwhile.
 */
#include "orvixfs-core/orvix_ll/overlay.h"

#include <fmt/format.h>

#include <string_view>
#include <thread>

#include "orvixfs-core/heap/ephemeral_heap.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/conflict_text.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/paths.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "platform/tracing.h"
#include "platform/tasks/thread_hooks.h"

namespace orvixfs_core::orvix_ll {

// A miss builds nothing and leaves the inode's size alone; conflict_view is the call that does
// both.
std::optional<std::string> Overlay::cached_conflict_view(OrvixLL& ll, const ConflictedObject& conflict) const {
  auto cached = ll.parts().conflict_cache.get(conflict);
  if (cached == nullptr) {
    return std::nullopt;
  }
  return *cached;
}

std::expected<std::string, LlError> Overlay::materialize_conflict(OrvixLL& ll, std::uint64_t addr,
                                                                  const ConflictedObject& conflict) const {
  // Two adds with one remove pass (2 == 1 + 1), two adds with two removes fail. The test comes
  // first so that a malformed conflict costs no fetch.
  if (conflict.adds.size() != conflict.removes.size() + 1) {
    return std::unexpected(
        LlError::internal_owned(fmt::format("conflict has {} adds and {} removes; a merge needs one more add than remove",
                                            conflict.adds.size(), conflict.removes.size())));
  }
  if (data_ == nullptr) {
    return std::unexpected(LlError::not_initialized("data layer"));
  }
  const auto org = ll.inode_ops().inode_org(addr);
  const auto repo = ll.inode_ops().inode_repo(addr);
  if (!org || !repo) {
    return std::unexpected(LlError(LlError::OutsideRepoInterior{addr}));
  }
  auto state = data_->repo_state(*org, *repo);
  if (!state) {
    return std::unexpected(LlError(std::move(state.error())));
  }
  // Terms: the adds, then the removes; one fetch per present term, all at once. An absent
  // term, or one named by the all-zero ID (the side of a deletion), is empty and not fetched.
  std::vector<std::optional<vcs_proto::OidBytes>> terms = conflict.adds;
  // Order matters, as the results are split again by position: with two adds and one remove, terms
  // 0 and 1 are the adds and term 2 is the remove.
  terms.insert(terms.end(), conflict.removes.begin(), conflict.removes.end());
  // The outer optional tells whether a term was fetched at all, the inner expected how the fetch
  // ended. The vector has its full size before a thread starts and each thread writes its own
  // index, so the slots need no lock.
  std::vector<std::optional<std::expected<std::vector<std::uint8_t>, orvix_data::DataError>>> slots(terms.size());
  {
    // Leaving this block joins every thread. The loop further down may therefore read the slots
    // without a lock, and the locals captured by reference outlive their users.
    std::vector<std::jthread> fetches;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (!terms[i] || *terms[i] == vcs_proto::OidBytes{}) {
        continue;
      }
      // The index is captured by value, because the loop advances it while the thread runs.
      fetches.emplace_back([this, &slots, &terms, &state, i] {
        const orvix::platform::ThreadHookScope hooks;  // the crash reporter's signal stack
        slots[i] = data_->read_blob(*state, vcs_proto::BlobOid(*terms[i]));
      });
    }
  }
  std::vector<std::string> contents(terms.size());
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (!slots[i]) {
      continue;  // absent: empty
    }
    if (!*slots[i]) {
      // With several failed fetches, the first in term order is reported, not the first in time.
      return std::unexpected(LlError(std::move(slots[i]->error())));
    }
    contents[i].assign((*slots[i])->begin(), (*slots[i])->end());
  }
  // The views point into contents, which must not be resized or changed until the text is built.
  std::vector<std::string_view> views(contents.begin(), contents.end());
  const std::span<const std::string_view> all(views);
  return conflict_text(all.first(conflict.adds.size()), all.subspan(conflict.adds.size()));
}

std::expected<std::shared_ptr<const std::string>, LlError> Overlay::conflict_view(OrvixLL& ll, std::uint64_t addr,
                                                                                  const FileWalKey& key,
                                                                                  const ConflictedObject& conflict) const {
  // A cached view was built for an earlier record: the inode's size is set from it all the same,
  // so a rebuilt record reads the whole text.
  std::shared_ptr<const std::string> view = ll.parts().conflict_cache.get(conflict);
  // Remembered so that a hit is not inserted into the cache a second time below.
  const bool cached = view != nullptr;
  if (!cached) {
    auto text = materialize_conflict(ll, addr, conflict);
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    view = std::make_shared<const std::string>(std::move(*text));
  }
  // A view built while a publication step runs, or for an inode that changed meanwhile, may
  // be stale: the reader gets it, the cache and the record do not.
  if (!ll.read_ops().check_publication_idle(key)) {
    return view;
  }
  // Stays false when the callback does not run or its test fails, and the text is then not cached
  // either.
  bool recorded = false;
  (void)ll.inode_ops().update_inode(addr, [&](InodeRecord& record) {
    // An inode number alone does not identify a file: with key incarnation 3 and a record at 4,
    // the size belongs to another file and must stay untouched.
    if (record.detached || record.shared->incarnation != key.incarnation || record.shared->repo_id != key.repo_id) {
      return;
    }
    record.attr.size = view->size();
    recorded = true;
  });
  if (recorded && !cached) {
    ll.parts().conflict_cache.insert(conflict, view);
  }
  return view;
}

std::expected<void, LlError> Overlay::refresh_conflict(OrvixLL& ll, std::uint64_t addr) const {
  auto snapshot = ll.inode_ops().inode_snapshot(addr);
  if (!snapshot || snapshot->detached || snapshot->attr.kind != InodeKind::File || data_ == nullptr) {
    return {};
  }
  // Points into the snapshot, so it shows the state at the time of the snapshot; the live record
  // is tested again before it is changed.
  const auto* tracked = std::get_if<backing::Tracked>(&snapshot->backing);
  if (tracked == nullptr || std::holds_alternative<TreeObject>(tracked->object)) {
    return {};
  }
  const FileWalKey key{addr, snapshot->shared->incarnation, snapshot->shared->repo_id};
  auto wal = ll.staging_ops().file_wal();
  if (!wal) {
    return std::unexpected(std::move(wal.error()));
  }
  if ((*wal)->contains(key)) {
    return {};  // staged content shows itself
  }
  std::optional<ConflictedObject> conflict;
  // An entry already marked conflicted skips the repository's conflict list and goes on to have
  // its size set.
  if (const auto* known = std::get_if<ConflictedObject>(&tracked->object)) {
    conflict = *known;
  } else {
    auto location = ll.inode_ops().resolve_repo_location(addr);
    if (!location) {
      // A failed lookup is no error here: the entry is left as it is and the call succeeds.
      return {};
    }
    auto sides = data_->conflict_for_path(location->org, location->repo, location->path);
    // A path this mount published to holds what was published, whatever the recorded
    // conflicts (read before the publication) still say.
    if (!sides || ll.gates().gate(location->org, location->repo)->acknowledged(location->path)) {
      return {};
    }
    ConflictedObject found;
    found.adds.assign(sides->adds.begin(), sides->adds.end());
    found.removes.assign(sides->removes.begin(), sides->removes.end());
    // While a publication step runs the entry stays as it is: the step decides what it shows.
    auto inode_lock = snapshot->shared->open_lock.lock();
    // Tested with the inode's open lock held, which lasts until the entry has been turned. The
    // lock ends with this branch, before conflict_view may start fetching.
    if (!ll.read_ops().check_publication_idle(key)) {
      return {};
    }
    bool turned = false;
    (void)ll.inode_ops().update_inode(addr, [&](InodeRecord& record) {
      auto* now = std::get_if<backing::Tracked>(&record.backing);
      // Comparing the shared pointer ties the change to the inode seen in the snapshot. Requiring
      // a BlobObject leaves alone an entry that another task has turned into something else
      // meanwhile.
      if (record.detached || record.shared != snapshot->shared || now == nullptr ||
          !std::holds_alternative<BlobObject>(now->object)) {
        return;
      }
      // Copied, not moved: the same terms are needed after the callback to build the text.
      now->object = found;
      turned = true;
    });
    if (!turned) {
      return {};
    }
    conflict = std::move(found);
  }
  // The text's length becomes the record's size.
  if (auto view = conflict_view(ll, addr, key, *conflict); !view) {
    return std::unexpected(std::move(view.error()));
  }
  return {};
}

std::shared_ptr<EphemeralNode> Overlay::ephemeral_node_for(OrvixLL& ll, EphemeralHeap& heap, std::uint64_t addr) {
  auto location = ll.inode_ops().resolve_repo_location(addr);
  if (!location) {
    return nullptr;  // no repository location: no node
  }
  const auto slash = location->path.rfind('/');
  const std::string_view path = location->path;
  // For "src/gen/a.o" the parent is "src/gen" and the name "a.o"; for "a.o", without a slash, the
  // parent is empty and the name is the whole path. Both are views into location, which must
  // outlive them.
  const std::string_view parent = slash == std::string::npos ? std::string_view() : path.substr(0, slash);
  const std::string_view name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dir = heap.resolve(location->org, location->repo, parent);
  if (dir == nullptr) {
    return nullptr;
  }
  auto entry = dir->child(name);
  if (!entry) {
    return nullptr;
  }
  (void)ll.inode_ops().update_inode(addr, [&](InodeRecord& record) {
    auto* ignored = std::get_if<backing::Ignored>(&record.backing);
    // A node already remembered is kept, and its size with it. The caller gets the node found by
    // path even when the record was not updated.
    if (record.detached || ignored == nullptr || ignored->node != nullptr) {
      return;
    }
    ignored->node = entry->node;
    record.attr.size = entry->size;
  });
  return entry->node;
}

std::expected<std::shared_ptr<EphemeralNode>, LlError> Overlay::link_ephemeral(OrvixLL& ll, EphemeralHeap& heap,
                                                                               std::uint64_t addr, const vcs_proto::BlobOid& blob,
                                                                               const std::vector<std::uint8_t>* fetched) const {
  if (auto found = ephemeral_node_for(ll, heap, addr)) {
    return found;
  }
  auto location = ll.inode_ops().resolve_repo_location(addr);
  if (!location) {
    return std::unexpected(std::move(location.error()));
  }
  if (data_ == nullptr) {
    return std::unexpected(LlError::not_initialized("data layer"));
  }
  std::expected<std::vector<std::uint8_t>, orvix_data::DataError> bytes;
  if (fetched != nullptr) {
    bytes = *fetched;
  } else {
    auto state = data_->repo_state(location->org, location->repo);
    if (!state) {
      return std::unexpected(LlError(std::move(state.error())));
    }
    bytes = data_->read_blob(*state, blob);
  }
  if (!bytes) {
    return std::unexpected(LlError(std::move(bytes.error())));
  }
  const auto snapshot = ll.inode_ops().inode_snapshot(addr);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100755 becomes
  // 0755. The snapshot is taken after the fetch, so a mode changed during it is picked up.
  const std::uint32_t perm = snapshot ? (snapshot->attr.mode & 07777u) : 0644u;
  // The node gets its whole content before it is linked, so nobody finds a half-filled file by its
  // path.
  auto node = EphemeralNode::new_file(heap, *bytes, perm);
  if (!node) {
    return std::unexpected(LlError(node.error().into_fault()));
  }
  const auto [parent_path, name] = split_parent_name(location->path);
  auto parent = ensure_ephemeral_dirs(heap, addr, location->org, location->repo, parent_path);
  if (!parent) {
    return std::unexpected(std::move(parent.error()));
  }
  auto linked = (*parent)->insert_child(name, std::move(*node));
  if (!linked) {
    return std::unexpected(LlError(linked.error().into_fault()));
  }
  // The node handed back is the one insert_child returned, which need not be the one made above
  // when two callers race.
  return std::move(*linked);
}

std::expected<void, LlError> Overlay::attach_local_content(OrvixLL& ll, EphemeralHeap& heap, std::uint64_t addr,
                                                           const std::shared_ptr<InodeShared>& shared,
                                                           std::optional<LocalContent> content) {
  if (!content) {
    return {};
  }
  // Made before the record is entered; if the test below refuses it, the unused node is simply
  // released.
  auto node = EphemeralNode::new_file(heap, content->bytes, content->mode);
  if (!node) {
    return std::unexpected(LlError(node.error().into_fault()));
  }
  bool attached = false;
  (void)ll.inode_ops().update_inode(addr, [&](InodeRecord& record) {
    // The mark on the shared part is tested besides the record's own flag: either one is enough to
    // refuse the copy.
    if (record.detached || record.shared != shared || shared->detach_mark.load(std::memory_order_acquire) != DETACH_MARK_LIVE) {
      return;
    }
    auto* copy = std::get_if<backing::BlobCopy>(&record.backing);
    // Content read from another blob must not be attached, as the file would then show bytes its
    // backing does not name.
    if (copy == nullptr || copy->oid != content->oid) {
      return;
    }
    // A copy attached earlier may already be in use, so it stays and the new node is dropped; the
    // call still succeeds.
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

std::vector<std::pair<std::string, std::shared_ptr<EphemeralNode>>> ephemeral_children_or_empty(
    std::shared_ptr<EphemeralNode> node) {
  std::vector<std::pair<std::string, std::shared_ptr<EphemeralNode>>> out;
  if (node == nullptr) {
    return out;
  }
  for (auto& entry : node->list_children()) {
    // Each pair shares ownership, so a child unlinked later stays alive while the caller holds the
    // list.
    out.emplace_back(std::move(entry.name), std::move(entry.node));
  }
  return out;
}

std::expected<std::shared_ptr<EphemeralNode>, LlError> ensure_ephemeral_dirs(EphemeralHeap& heap, std::uint64_t addr,
                                                                             std::string_view org, std::string_view repo,
                                                                             std::string_view dir_path) {
  auto dir = heap.ensure_dirs(org, repo, dir_path);
  if (!dir) {
    // A component that is no directory: nothing could reach what would be made below it.
    ORVIX_ERROR("orvixfs_core::orvix_ll::structure", "failed to add ephemeral parent dir", {"e", dir.error().debug_form()});
    // Whatever the heap reported, the caller gets NotDirectory for the inode being placed, not for
    // the component in the way; the cause itself goes to the log alone.
    return std::unexpected(LlError(LlError::NotDirectory{addr}));
  }
  return std::move(*dir);
}

}  // namespace orvixfs_core::orvix_ll
