#pragma once
// The frame every namespace mutation runs around its own work: name and layout checks, the
// repository location, the repository lock, write admission at the publication gate, the ignore
// decision, write permission, the write handle of publishing mutations, and the final re-check
// under the gate's state_lock. Usage:
//
//   auto frame = MutationFrame::enter(ll, parent, name, {.op = "symlink", .publishing = true});
//   if (!frame) return unexpected(frame.error());
//   ... the mutation's own work; frame->write_handle() for publishing mutations ...
//   frame->finish();   // the parent's modification time; then everything is released
//
// A frame dropped without finish() releases the same locks and leaves the parent's time alone.
// Release order: state_lock, the write handle (its write guard), the gate, the repository lock.
//
// Mutations of an entry they looked up themselves (rmdir, rename, setattr), writes, truncation
// on open and the publication of staged content take the same steps one by one:
//
//   auto frame = MutationFrame::for_inode(ll, ino, org, repo);   // repository lock, admission
//   frame.change_writer();                                        // when it publishes at once
//   if (!frame.admit({path})) -> Stale                            // state_lock, per-path check

#include <cassert>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tracing.h"
#include "orvixfs-core/orvix_ll/core_parts.h"
#include "orvixfs-core/orvix_data/write_handle.h"
#include "orvixfs-core/orvix_ll/inode/inode_ref.h"
#include "orvixfs-core/orvix_ll/inode/ll_error.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "orvixfs-core/orvix_ll/inode/repo_location.h"
#include "platform/sync/fifo_mutex.h"
#include "platform/sync/service_call_free.h"

namespace orvixfs_core::heap {
class EphemeralHeap;
class EphemeralNode;
}  // namespace orvixfs_core::heap

namespace orvixfs_core::orvix_ll {

class OrvixLL;

struct MutationKind {
  std::string_view op;         // the mutation's name, for faults ("create", "mkdir", ...)
  bool is_dir = false;         // the ignore decision is taken for a directory
  bool publishing = false;     // sends an operation at once: takes the write handle
  bool data_writable = false;  // also consults the data layer's writability (mkdir)
  bool removes = false;        // removes the entry: waits for the entry's publication in flight
  bool on_service = false;     // the service holds the entry: it is published whatever the rules say
};

// Whether `name` can name an entry of a directory: not empty, ".", "..", and without "/" or NUL.
[[nodiscard]] bool valid_entry_name(std::string_view name);
// The checks of a (parent, name) entry before anything is looked up: a valid name (else
// Posix(EINVAL)), no layout node (LayoutBusy), not the root (OutsideRepoInterior), no
// layout-only scaffolding (NotRepoInterior), an attached parent (Stale).
[[nodiscard]] std::expected<void, LlError> entry_checks(const OrvixLL& ll, std::uint64_t parent, std::string_view name);

// The directory node of the ephemeral tree that holds the children of `parent`: its own node
// when it is a local directory, else the heap's directories along its path (made when missing).
[[nodiscard]] std::expected<std::shared_ptr<heap::EphemeralNode>, LlError> parent_dir_node(OrvixLL& ll, heap::EphemeralHeap& heap,
                                                                                           std::uint64_t parent,
                                                                                           const RepoLocation& location);

class MutationFrame {
 public:
  // Runs the checks and takes the locks for `name` under `parent`. Errors: Posix(EINVAL) for a
  // name that is no entry name, LayoutBusy, OutsideRepoInterior(1) for the root,
  // NotRepoInterior for scaffolding outside every mount, Stale (the parent detached, gone, or
  // a publication ran since admission), the location's errors, Data ("repo is read-only",
  // the write handle's errors), failed ignore-rule loading.
  [[nodiscard]] static std::expected<MutationFrame, LlError> enter(OrvixLL& ll, const InodeRef& parent, std::string_view name,
                                                                   const MutationKind& kind)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // The repository lock of org/repo (unless `repo_lock` is false: a publication of staged
  // content takes none) and write admission at its gate, for a change of inode `ino`. Never
  // fails; may wait.
  [[nodiscard]] static MutationFrame for_inode(OrvixLL& ll, std::uint64_t ino, std::string org, std::string repo,
                                               bool repo_lock = true) ORVIX_EXCLUDES(orvix::platform::service_call_free);

  // Takes the write handle (its write guard) and the active change. Errors: the write handle's.
  [[nodiscard]] std::expected<void, LlError> change_writer() ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // Takes state_lock.
  void lock_state() ORVIX_ASSERT_CAPABILITY(gate()->state_capability())
      ORVIX_ASSERT_CAPABILITY(orvix::platform::service_call_free);
  // For the thread-safety analysis where it cannot follow which way took state_lock: the frame
  // holds it here.
  void assert_state_locked() const ORVIX_ASSERT_CAPABILITY(gate()->state_capability())
      ORVIX_ASSERT_CAPABILITY(orvix::platform::service_call_free) {
    assert(state_.has_value());
  }
  // Whether the change admitted at epoch() may commit for `paths` (PublicationGate::admits);
  // under lock_state().
  [[nodiscard]] bool admits(std::initializer_list<std::string_view> paths) const;
  // lock_state(), then admits(paths).
  [[nodiscard]] bool admit(std::initializer_list<std::string_view> paths) {
    lock_state();
    return admits(paths);
  }
  // Releases state_lock and the write handle, and takes write admission again.
  void readmit();
  void release_state() { state_.reset(); }
  // Gives up the repository lock early: a mutation that sends under an apply hold, ordered by
  // PublicationGate::order_mutations instead.
  void release_repo_guard() { repo_guard_.reset(); }
  // For a mutation that sends its operation without the repository lock, its order kept by
  // PublicationGate::order_mutations: under lock_state(), takes an apply hold that fences each of
  // `paths`, then gives up state_lock and the repository lock and keeps only a shared guard of
  // the checkout (the write handle stays). During the call lookups, reads, listings and writes of
  // other entries go on; publications, metadata writes and namespace mutations at or below the
  // paths, and publication steps, wait for the holds. The bookkeeping takes lock_state() again.
  [[nodiscard]] std::vector<PublicationGate::ApplyHold> hold_for_call(std::initializer_list<std::string_view> paths);

  MutationFrame(MutationFrame&&) noexcept = default;
  MutationFrame& operator=(MutationFrame&&) noexcept = delete;
  MutationFrame(const MutationFrame&) = delete;
  MutationFrame& operator=(const MutationFrame&) = delete;
  ~MutationFrame() = default;

  [[nodiscard]] std::uint64_t parent() const { return parent_; }
  // Organisation, repository and the parent's repository-relative path.
  [[nodiscard]] const RepoLocation& location() const { return location_; }
  // The entry's repository-relative path.
  [[nodiscard]] const std::string& entry_path() const { return entry_path_; }
  [[nodiscard]] bool ignored() const { return ignored_; }
  [[nodiscard]] std::uint64_t epoch() const { return epoch_; }
  [[nodiscard]] const std::shared_ptr<PublicationGate>& gate() const { return gate_; }
  // The write handle and change of a publishing mutation; null otherwise.
  [[nodiscard]] orvix_data::WriteHandle* write_handle() { return handle_ ? &*handle_ : nullptr; }
  [[nodiscard]] const vcs_proto::ChangeId* change() const { return change_ ? &*change_ : nullptr; }
  // Gives up the write handle (a failed apply hands it back before refreshing).
  void release_write_handle() {
    handle_.reset();
    change_.reset();
  }

  // The parent's modification time becomes now; then the locks are released (frames of enter()).
  void finish();

 private:
  MutationFrame(OrvixLL& ll, std::uint64_t parent) : ll_(&ll), parent_(parent) {}

  OrvixLL* ll_;
  std::uint64_t parent_ = 0;
  RepoLocation location_;
  std::string entry_path_;
  bool ignored_ = false;
  std::uint64_t epoch_ = 0;
  // Declared in acquisition order; destroyed in the reverse.
  std::optional<RepoGuard> repo_guard_;
  std::shared_ptr<PublicationGate> gate_;
  std::optional<orvix_data::WriteHandle> handle_;
  std::optional<vcs_proto::ChangeId> change_;
  std::optional<PublicationGate::StateGuard> state_;
};

// Whether the record is there and attached.
[[nodiscard]] inline bool live(const std::optional<InodeSnapshot>& record) { return record && !record->detached; }

// `result`, with a DEBUG record "<op> failed" when it is an error.
template <class T>
std::expected<T, LlError> logged(std::string_view op, std::expected<T, LlError> result) {
  if (!result) {
    ORVIX_DEBUG("orvixfs_core::orvix_ll::mutate",
                op == "symlink"  ? "symlink failed"
                : op == "rmdir"  ? "rmdir failed"
                : op == "unlink" ? "unlink failed"
                : op == "rename" ? "rename failed"
                                 : "setattr failed",
                {"error", result.error().debug()});
  }
  return result;
}

}  // namespace orvixfs_core::orvix_ll
