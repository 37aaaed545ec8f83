#pragma once
// OrvixLL: the core object of one file system, shared by the JavaScript object and its tasks.
//
// The composition root of the core: it owns the parts (core_parts.h) and the operation families
// that work over them, and hands each family out by its face. It defines no operation itself:
//   inode_ops()      the inode table's face, child links, repository locations, ignore rules
//   read_ops()       handles, reads, detached open files
//   lookup_ops()     lookup, attributes, listings, layout realisation, whole-path shortcuts
//   namespace_ops()  create, mkdir, symlink, unlink, rmdir, rename, setattr, path metadata
//   staging_ops()    the write-ahead log, writes, flushes and publication, one write's owner
//   vcs_ops()        checkpoint, changes, bookmarks, moves of the working copy, resets
//   realtime_ops()   the watch tasks, their invalidations and the refresh after a stale write
// A family reaches another only through core_ and that family's public face.

#include <cstddef>
#include <expected>
#include <memory>

#include "orvixfs-core/orvix_ll/core_parts.h"
#include "orvixfs-core/orvix_ll/tree/inode_ops.h"
#include "orvixfs-core/orvix_ll/lookup/lookup_ops.h"
#include "orvixfs-core/orvix_ll/mutations/namespace_ops.h"
#include "orvixfs-core/orvix_ll/reads/read_ops.h"
#include "orvixfs-core/orvix_ll/writes/staging_ops.h"
#include "orvixfs-core/orvix_ll/realtime/realtime_ops.h"
#include "orvixfs-core/orvix_ll/vcs/vcs_ops.h"

namespace orvixfs_core::orvix_ll {

// Unreferenced records of tracked inodes the path layer has the table keep: a warm lookup of a
// file answers from its record instead of listing the directory and making the record again.
inline constexpr std::size_t kKeptRecords = 4096;

// What the core is built from (the rest of construction belongs to start-up).
struct CoreOptions {
  std::shared_ptr<orvix_data::OrvixData> data;
  std::shared_ptr<Overlay> overlay;  // conflict views of detached conflicted files
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::shared_ptr<EphemeralHeap> ephemeral;          // local-only entries; none: no local entries
  std::shared_ptr<prefetch::Prefetcher> prefetcher;  // none: prefetch off
};

class OrvixLL : public std::enable_shared_from_this<OrvixLL>, public InodeCounts {
 public:
  // The core with its root (addr 1: a directory, mode 0o755, empty name, no parent, Synthetic,
  // pinned) in the inode table; next_addr stands at 2 afterwards.
  [[nodiscard]] static std::expected<std::shared_ptr<OrvixLL>, LlError> new_core(CoreOptions options);
  // The file system of `options`: the root, the data layer with its caches, the resolved layout,
  // scratch heaps, the write-ahead log and its sweeper, and the realised layout. Inside the span
  // "new_with_runtime_options".
  [[nodiscard]] static std::expected<std::shared_ptr<OrvixLL>, LlError> new_with_runtime_options(
      RuntimeOptions options, TaskSpawner spawner, std::shared_ptr<InodeObserver> observer,
      LookupOps::RealizeStepHook realize_hook = {});

  // Logs the files whose staged content was never published.
  ~OrvixLL() override;
  OrvixLL(const OrvixLL&) = delete;
  OrvixLL& operator=(const OrvixLL&) = delete;

  [[nodiscard]] CoreParts& parts() { return parts_; }
  [[nodiscard]] const CoreParts& parts() const { return parts_; }
  [[nodiscard]] InodeTable& inodes() { return parts_.inodes; }
  [[nodiscard]] const InodeTable& inodes() const { return parts_.inodes; }
  [[nodiscard]] RepoGates& gates() { return parts_.gates; }
  [[nodiscard]] const RepoGates& gates() const { return parts_.gates; }
  [[nodiscard]] LayoutState& layout() { return parts_.layout; }
  [[nodiscard]] const LayoutState& layout() const { return parts_.layout; }
  [[nodiscard]] const std::shared_ptr<orvix_data::OrvixData>& data() const { return parts_.data; }

  [[nodiscard]] InodeOps& inode_ops() { return inode_ops_; }
  [[nodiscard]] const InodeOps& inode_ops() const { return inode_ops_; }
  [[nodiscard]] ReadOps& read_ops() { return read_ops_; }
  [[nodiscard]] const ReadOps& read_ops() const { return read_ops_; }
  [[nodiscard]] LookupOps& lookup_ops() { return lookup_ops_; }
  [[nodiscard]] const LookupOps& lookup_ops() const { return lookup_ops_; }
  [[nodiscard]] NamespaceOps& namespace_ops() { return namespace_ops_; }
  [[nodiscard]] StagingOps& staging_ops() { return staging_ops_; }
  [[nodiscard]] const StagingOps& staging_ops() const { return staging_ops_; }
  [[nodiscard]] VcsOps& vcs_ops() { return vcs_ops_; }
  [[nodiscard]] const VcsOps& vcs_ops() const { return vcs_ops_; }
  [[nodiscard]] RealtimeOps& realtime_ops() { return realtime_ops_; }
  [[nodiscard]] const RealtimeOps& realtime_ops() const { return realtime_ops_; }

  // The reference counts of InodeRef (InodeOps::acquire_inode, InodeOps::release_inode).
  [[nodiscard]] InodeRef acquire_inode(std::uint64_t addr) override { return inode_ops_.acquire_inode(addr); }
  void release_inode(std::uint64_t addr, std::uint64_t incarnation) override { inode_ops_.release_inode(addr, incarnation); }

 private:
  explicit OrvixLL(CoreOptions options);

  CoreParts parts_;
  InodeOps inode_ops_{*this, parts_};
  ReadOps read_ops_{*this, parts_};
  LookupOps lookup_ops_{*this, parts_};
  NamespaceOps namespace_ops_{*this, parts_};
  StagingOps staging_ops_{*this, parts_};
  VcsOps vcs_ops_{*this, parts_};
  RealtimeOps realtime_ops_{*this, parts_};
};

}  // namespace orvixfs_core::orvix_ll
