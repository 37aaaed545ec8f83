// The mutation frame: the admission, locks and holds every namespace mutation runs in.
#include "orvixfs-core/heap/ephemeral_heap.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/inode/detached_snapshot.h"
#include "orvixfs-core/orvix_ll/mutations/mutation_frame.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/paths.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "platform/overloaded.h"
#include "platform/tracing.h"
#include <cerrno>
#include <utility>

namespace orvixfs_core::orvix_ll {

std::expected<std::shared_ptr<EphemeralNode>, LlError> parent_dir_node(OrvixLL& ll, heap::EphemeralHeap& heap,
                                                                       std::uint64_t parent, const RepoLocation& location) {
  if (auto record = ll.inode_ops().inode_snapshot(parent)) {
    if (const auto* local = std::get_if<backing::LocalOnly>(&record->backing);
        local && local->node && local->node->kind() == heap::EphemeralNodeKind::Dir) {
      return local->node;
    }
  }
  auto dirs = heap.ensure_dirs(location.org, location.repo, location.path);
  if (!dirs) {
    return std::unexpected(LlError(dirs.error().into_fault()));
  }
  return std::move(*dirs);
}

bool valid_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::expected<void, LlError> entry_checks(const OrvixLL& ll, std::uint64_t parent, std::string_view name) {
  if (!valid_entry_name(name)) {
    return std::unexpected(LlError(LlError::Posix{EINVAL}));
  }
  if (auto busy = ll.inode_ops().check_layout_busy(parent, name); !busy) {
    return busy;
  }
  if (parent == ROOT_ADDR) {
    return std::unexpected(LlError(LlError::OutsideRepoInterior{ROOT_ADDR}));
  }
  if (ll.inode_ops().is_layout_only(parent)) {
    return std::unexpected(LlError(LlError::NotRepoInterior{parent}));
  }
  if (auto record = ll.inode_ops().inode_snapshot(parent); record && record->detached) {
    return std::unexpected(LlError(LlError::Stale{parent}));
  }
  return {};
}

std::expected<MutationFrame, LlError> MutationFrame::enter(OrvixLL& ll, const InodeRef& parent_ref, std::string_view name,
                                                           const MutationKind& kind) {
  const std::uint64_t parent = parent_ref.addr();
  // Names never reach a service path unchecked; layout nodes, the root, scaffolding outside
  // every mount and detached parents take none.
  if (auto checked = entry_checks(ll, parent, name); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Where the parent lies.
  auto location = ll.inode_ops().resolve_repo_location(parent);
  if (!location) {
    return std::unexpected(std::move(location.error()));
  }
  MutationFrame frame(ll, parent);
  frame.location_ = std::move(*location);
  const RepoLocation& loc = frame.location_;
  frame.gate_ = ll.gates().gate(loc.org, loc.repo);
  frame.entry_path_ = join_path(loc.path, name);
  if (ll.data() == nullptr) {
    return std::unexpected(LlError::not_initialized("data layer"));
  }
  for (;;) {
    // The repository lock and write admission.
    frame.repo_guard_.emplace(ll.gates().lock(loc.org, loc.repo));
    frame.epoch_ = frame.gate_->acquire_for_write();
    // The ignore decision of the entry path, with the parent's rules loaded.
    if (auto loaded = ll.inode_ops().ensure_parent_ignores(loc.org, loc.repo, loc.path, parent_ref); !loaded) {
      return std::unexpected(std::move(loaded.error()));
    }
    // A name the service holds but the view does not show is never written over.
    if (auto shown = ll.inode_ops().refuse_hidden_entry(parent_ref, name); !shown) {
      return std::unexpected(std::move(shown.error()));
    }
    frame.ignored_ = !kind.on_service && ll.data()->is_ignored(loc.org, loc.repo, frame.entry_path_, kind.is_dir);
    // Write permission for what may reach the service.
    if (!frame.ignored_) {
      if (auto writable = ll.inode_ops().ensure_writable(parent); !writable) {
        return std::unexpected(std::move(writable.error()));
      }
      if (kind.data_writable) {
        if (auto writable = ll.data()->ensure_repo_writable(loc.org, loc.repo); !writable) {
          return std::unexpected(LlError(std::move(writable.error())));
        }
      }
    }
    // The write handle of a mutation that publishes at once.
    if (kind.publishing && !frame.ignored_) {
      if (auto writer = frame.change_writer(); !writer) {
        return std::unexpected(std::move(writer.error()));
      }
    }
    // The final check under state_lock.
    if (!frame.admit({frame.entry_path_}) || !live(ll.inode_ops().inode_snapshot(parent))) {
      return std::unexpected(LlError(LlError::Stale{parent}));
    }
    // A mutation sent for the path (or an ancestor) lands, locally too, before this one.
    const bool fenced = frame.gate_->fenced_at_or_above(frame.entry_path_);
    // A removal lands after the publication of the path in flight, never before it: otherwise
    // that publication would bring the entry back on the service.
    const bool applying = kind.removes && !frame.ignored_ && frame.gate_->applying_at_or_below({frame.entry_path_});
    if (!fenced && !applying) {
      return frame;
    }
    frame.state_.reset();
    frame.release_write_handle();
    frame.repo_guard_.reset();
    if (fenced) {
      frame.gate_->wait_unfenced(frame.entry_path_);
    } else {
      frame.gate_->wait_applied({frame.entry_path_});
    }
  }
}

MutationFrame MutationFrame::for_inode(OrvixLL& ll, std::uint64_t ino, std::string org, std::string repo, bool repo_lock) {
  MutationFrame frame(ll, ino);
  if (repo_lock) {
    frame.repo_guard_.emplace(ll.gates().lock(org, repo));
  }
  frame.gate_ = ll.gates().gate(org, repo);
  frame.epoch_ = frame.gate_->acquire_for_write();
  frame.location_.org = std::move(org);
  frame.location_.repo = std::move(repo);
  return frame;
}

std::expected<void, LlError> MutationFrame::change_writer() {
  if (ll_->data() == nullptr) {
    return std::unexpected(LlError::not_initialized("data layer"));
  }
  auto writeable = ll_->data()->writeable(location_.org, location_.repo);
  if (!writeable) {
    return std::unexpected(LlError(std::move(writeable.error())));
  }
  auto ensured = orvix_data::WriteHandle::ensure_change(std::move(*writeable));
  if (!ensured) {
    return std::unexpected(LlError(std::move(ensured.error())));
  }
  handle_.emplace(std::move(ensured->first));
  change_.emplace(std::move(ensured->second));
  return {};
}

void MutationFrame::lock_state() { state_.emplace(gate_->lock_state()); }

bool MutationFrame::admits(std::initializer_list<std::string_view> paths) const { return gate_->admits(epoch_, paths); }

void MutationFrame::readmit() {
  state_.reset();
  release_write_handle();
  epoch_ = gate_->acquire_for_write();
}

std::vector<PublicationGate::ApplyHold> MutationFrame::hold_for_call(std::initializer_list<std::string_view> paths) {
  std::vector<PublicationGate::ApplyHold> holds;
  holds.reserve(paths.size());
  for (std::string_view path : paths) {
    holds.push_back(gate_->hold_apply(std::string(path), /*fences=*/true));
  }
  state_.reset();
  repo_guard_.reset();
  if (handle_) {
    handle_->share();
  }
  return holds;
}

void MutationFrame::finish() {
  ll_->inode_ops().touch_inode(parent_);
  state_.reset();
  release_write_handle();
  gate_.reset();
  repo_guard_.reset();
}

}  // namespace orvixfs_core::orvix_ll
