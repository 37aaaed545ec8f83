/*
 * Makes the records that go into the inode table, each stamped with a fresh number from one atomic
 * counter, so that two records made at different times under the same inode number can be told
 * apart.
 */
#include "orvixfs-core/orvix_ll/inode/inode_record.h"

#include <atomic>

namespace orvixfs_core::orvix_ll {

namespace {
// Shared by every file system of the process.
std::atomic<std::uint64_t> g_incarnation{1};
}  // namespace

// fetch_add returns the value from before the step: the first call gives 1 and leaves 2. An
// incarnation of 0 thus stays free as the default of an InodeRef that counted nothing.
std::uint64_t next_incarnation() { return g_incarnation.fetch_add(1); }

InodeRecord InodeRecord::make(std::string_view name, const InodeAttr& attr, const InodeBacking& backing,
                              std::optional<std::uint64_t> repo_root, bool read_only, vcs_proto::RepoId repo_id) {
  InodeRecord record;
  record.attr = attr;
  record.repo_root = repo_root;
  record.name = std::string(name);
  record.backing = backing;
  record.shared = std::make_shared<InodeShared>(next_incarnation(), repo_id);
  record.counted_incarnation = record.shared->incarnation;
  record.read_only = read_only;
  return record;
}

}  // namespace orvixfs_core::orvix_ll
