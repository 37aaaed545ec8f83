/*
 * Scales the general cache settings down to a conflicts cache, and wires the families of the data
 * layer into one object. After construction a call passes its arguments to one family and returns
 * what that family returns, so no check, lock or error is added at this level. The object has no
 * state beyond its families, which share repository state through registry_. Control can also come
 * back in: blobs_ and ignore_rules_ are given this object, so their reads can reach a subclass's
 * replacements. Methods that take a guard need one obtained from transition_lock first.
 */
#include "orvixfs-core/orvix_data/orvix_data.h"

#include <algorithm>

namespace orvixfs_core::orvix_data {

// Both explicit sizes go through the same integer formula: drop a fifth, then take a sixteenth.
// Subtracting m / 5 cannot underflow, and it avoids the overflow that multiplying by 4 first could
// cause. A fixed 1 GiB (1073741824) loses 214748364, leaving 858993460, and yields 53687091 bytes,
// about 51 MiB. The divisions round down, so a size of 18 bytes or less yields 0.
cache::CacheBuildInputs conflict_cache_config(const cache::CacheSettings& settings) {
  cache::CacheBuildInputs out;
  if (const auto* fixed = std::get_if<cache::MemorySetting::Fixed>(&settings.memory.value)) {
    const std::uint64_t m = fixed->bytes;
    out.memory_capacity = (m - m / 5) / 16;
  } else {
    // Reached for every memory setting other than Fixed; the shift gives 16777216 bytes.
    out.memory_capacity = 16ull << 20;
  }
  // get_if returns null for an alternative that is not held, so at most one branch runs. With
  // neither Auto nor Enabled, disk_dir and disk_capacity keep the values CacheBuildInputs starts
  // with.
  if (const auto* automatic = std::get_if<cache::DiskSetting::Auto>(&settings.disk.value)) {
    out.disk_dir = automatic->path / "conflicts";
    out.disk_capacity = 128ull << 20;
  } else if (const auto* enabled = std::get_if<cache::DiskSetting::Enabled>(&settings.disk.value)) {
    out.disk_dir = enabled->path / "conflicts";
    const std::uint64_t size = enabled->max_size_bytes;
    // A 10 GiB limit gives (10 GiB - 2 GiB) / 16 = 512 MiB for conflicts. Only this branch follows
    // the configured size; the automatic one has a constant capacity.
    out.disk_capacity = (size - size / 5) / 16;
  }
  // A floor, not a rounding: 0 or 1024 becomes 4096, while 65536 is kept as it is. The explicit
  // template argument converts both operands to one type, which std::max needs.
  out.block_size = std::max<std::uint64_t>(settings.block_size_bytes, cache::kMinBlockSize);
  return out;
}

// Members are built in the order the header declares them, whatever the order of this list, so
// registry_ must stay declared before the families that take it, and history_, checkouts_ and
// branching_ before those that take them. RepoOpening stores references to its siblings, which is
// one reason the object cannot be copied. When *this is handed over, a subclass's part does not
// exist yet, so its overrides take effect only later.
OrvixData::OrvixData(std::shared_ptr<const orvix_dev::client::SdkClient> sdk, std::string org,
                     std::shared_ptr<cache::TreeCache> trees, std::shared_ptr<cache::BlobCache> blobs,
                     ignore::GlobalIgnoreMatcher global_ignore)
    : registry_(std::move(sdk), std::move(org)),
      history_(registry_),
      checkouts_(registry_, history_),
      branching_(registry_, history_, checkouts_),
      opening_(registry_, history_, branching_),
      path_queries_(registry_),
      trees_(registry_, std::move(trees)),
      blobs_(registry_, std::move(blobs), *this),
      ignore_rules_(registry_, std::move(global_ignore), *this) {}
// Families are destroyed in reverse order of declaration: ignore_rules_ goes first and registry_
// last, so what a family refers to outlives it.
OrvixData::~OrvixData() = default;

// --- Registry -------------------------------------------------------------------------------

RepoKey OrvixData::canonical_key(std::string_view org, std::string_view repo) const { return registry_.canonical_key(org, repo); }

std::optional<std::string> OrvixData::canonical_id(std::string_view org, std::string_view repo) const {
  return registry_.canonical_id(org, repo);
}

// The guard is the proof that open_repo, open_repo_branched, create_change_from_rev,
// new_change_from_rev and edit_change ask for by reference, so it must stay alive for the whole of
// such a call. On an error there is no guard, and those calls cannot be made.
std::expected<CheckoutTransitionGuard, DataError> OrvixData::transition_lock(std::string_view org, std::string_view repo) {
  return registry_.transition_lock(org, repo);
}

bool OrvixData::has_repo_state(std::string_view org, std::string_view repo) const { return registry_.has_repo_state(org, repo); }

std::optional<ConflictSides> OrvixData::conflict_for_path(std::string_view org, std::string_view repo,
                                                          std::string_view path) const {
  return registry_.conflict_for_path(org, repo, path);
}

// The conflict list is the only content handed over, despite the wider name. It is taken by value
// and moved on, so a caller that has finished with its list should move it in to avoid a copy.
void OrvixData::replace_repo_state(std::string_view org, std::string_view repo, std::vector<vcs_proto::ConflictInfo> conflicts) {
  registry_.replace_repo_state(org, repo, std::move(conflicts));
}

bool OrvixData::read_only_contains(const RepoKey& key) const { return registry_.read_only_contains(key); }

// Takes a finished key and does no name lookup here; canonical_key builds one from an organisation
// and a repository name.
void OrvixData::insert_read_only(RepoKey key) { registry_.insert_read_only(std::move(key)); }

bool OrvixData::is_read_only(std::string_view org, std::string_view repo) const { return registry_.is_read_only(org, repo); }

// The same question as is_read_only, but answered as an error that a write path can pass straight
// up.
std::expected<void, DataError> OrvixData::ensure_repo_writable(std::string_view org, std::string_view repo) const {
  return registry_.ensure_repo_writable(org, repo);
}

void OrvixData::apply_read_only_flags(std::span<const ReadOnlyMount> mounts) { registry_.apply_read_only_flags(mounts); }

// Overrides the DataReads method, so a subclass can replace the state that reads made through that
// interface get. Families that were given only registry_ and their siblings do not pass through
// here. The shared pointer is also what the blob reads below take as their first argument.
std::expected<std::shared_ptr<RepoState>, DataError> OrvixData::repo_state(std::string_view org, std::string_view repo) {
  return registry_.state(org, repo);
}

// --- Opening --------------------------------------------------------------------------------

std::expected<LayoutRepository, DataError> OrvixData::resolve_layout_repository(std::string_view org, std::string_view repo,
                                                                                const std::optional<Rev>& rev) {
  // No guard is needed, unlike for the two opening calls below, because resolving registers names
  // but creates no state.
  return opening_.resolve_layout_repository(org, repo, rev);
}

// Success covers both a new state and one that was there before; already_open in the result tells
// them apart. RepoOpening's ensure_repo_state has no forwarding method in this class and is
// reached through opening().
std::expected<OpenedRepo, DataError> OrvixData::open_repo(const CheckoutTransitionGuard& guard, std::string_view org,
                                                          std::string_view repo, const std::optional<Rev>& rev) {
  return opening_.open_repo(guard, org, repo, rev);
}

std::expected<OpenedRepo, DataError> OrvixData::open_repo_branched(const CheckoutTransitionGuard& guard, std::string_view org,
                                                                   std::string_view repo, const BranchSpec& spec) {
  return opening_.open_repo_branched(guard, org, repo, spec);
}

// --- History --------------------------------------------------------------------------------

std::expected<vcs_proto::TreeOid, DataError> OrvixData::get_commit(const VcsClient& client, std::string_view org,
                                                                   std::string_view repo, const vcs_proto::CommitOid& commit) {
  // The success value is a tree ID, not the commit. The client comes from the caller here, while
  // the other history calls take none.
  return history_.get_commit(client, org, repo, commit);
}

std::expected<vcs_proto::TreeOid, DataError> OrvixData::resolve_root_tree(std::string_view org, std::string_view repo) {
  return history_.resolve_root_tree(org, repo);
}

std::expected<std::vector<std::pair<std::string, std::string>>, DataError> OrvixData::list_changes(
    std::string_view org, std::string_view repo, const vcs_proto::CommitOid& from, std::size_t take) {
  return history_.list_changes(org, repo, from, take);
}

std::expected<std::vector<std::string>, DataError> OrvixData::list_bookmarks(std::string_view org, std::string_view repo) {
  return history_.list_bookmarks(org, repo);
}

// --- Checkouts and branching ----------------------------------------------------------------

std::expected<WriteHandle, DataError> OrvixData::writeable(std::string_view org, std::string_view repo) {
  // No guard parameter enforces the lock order here. A caller that needs both must call
  // transition_lock first; asking for it while holding a write handle reverses the order and risks
  // a deadlock.
  return checkouts_.writeable(org, repo);
}

std::expected<NewChangeOutcome, DataError> OrvixData::create_change_from_rev(const CheckoutTransitionGuard& guard,
                                                                             std::string_view org, std::string_view repo,
                                                                             const Rev& rev,
                                                                             const std::optional<std::string>& description,
                                                                             bool check_out) {
  return branching_.create_change_from_rev(guard, org, repo, rev, description, check_out);
}

std::expected<CheckedOutChange, DataError> OrvixData::new_change_from_rev(const CheckoutTransitionGuard& guard,
                                                                          std::string_view org, std::string_view repo,
                                                                          const Rev& rev,
                                                                          const std::optional<std::string>& description,
                                                                          const std::optional<std::string>& bookmark) {
  return branching_.new_change_from_rev(guard, org, repo, rev, description, bookmark);
}

// Goes to checkouts_ and not branching_, since it switches to an existing revision instead of
// making a change.
std::expected<SwitchRecord, DataError> OrvixData::edit_change(const CheckoutTransitionGuard& guard, std::string_view org,
                                                              std::string_view repo, const Rev& rev) {
  return checkouts_.edit_change(guard, org, repo, rev);
}

std::expected<CheckoutRecord, DataError> OrvixData::refresh_change(std::string_view org, std::string_view repo) {
  return checkouts_.refresh_change(org, repo);
}

std::expected<std::pair<CheckoutRecord, std::optional<std::string>>, DataError> OrvixData::checkout_and_id(
    std::string_view org, std::string_view repo) const {
  return checkouts_.checkout_and_id(org, repo);
}

// There are three outcomes: an error, true and false. Testing the returned object itself only
// rules out the error, because an expected holding false still converts to true; read the value as
// well.
std::expected<bool, DataError> OrvixData::advance_active_change(std::string_view org, std::string_view repo,
                                                                const vcs_proto::ChangeId& change, std::uint64_t evolog_id,
                                                                const vcs_proto::CommitOid& commit) {
  return checkouts_.advance_active_change(org, repo, change, evolog_id, commit);
}

// --- Path queries ---------------------------------------------------------------------------

std::expected<std::optional<StatAnswer>, DataError> OrvixData::batch_stat(std::string_view org, std::string_view repo,
                                                                          std::vector<std::string> paths) {
  return path_queries_.batch_stat(org, repo, std::move(paths));
}

// Two layers need checking: the outer one for an error, the inner optional for an answer without
// an entry. batch_stat nests its result in the same way.
std::expected<std::optional<vcs_proto::TreeItem>, DataError> OrvixData::resolve_path(std::string_view org, std::string_view repo,
                                                                                     std::string_view path) {
  return path_queries_.resolve_path(org, repo, path);
}

std::expected<XattrResult, DataError> OrvixData::get_xattrs(std::string_view org, std::string_view repo, std::string_view path) {
  return path_queries_.get_xattrs(org, repo, path);
}

// --- Trees ----------------------------------------------------------------------------------

std::expected<std::shared_ptr<const std::vector<vcs_proto::TreeItem>>, DataError> OrvixData::list_tree(
    std::string_view org, std::string_view repo, const vcs_proto::TreeOid& tree) {
  return trees_.list_tree(org, repo, tree);
}

// trees_ has no reference to this object, so overriding list_tree does not change the names
// returned here; a test double has to replace both.
std::expected<std::vector<std::string>, DataError> OrvixData::hidden_entry_names(std::string_view org, std::string_view repo,
                                                                                 const vcs_proto::TreeOid& tree) {
  return trees_.hidden_entry_names(org, repo, tree);
}

// --- Ignore rules ---------------------------------------------------------------------------

bool OrvixData::is_ignored(std::string_view org, std::string_view repo, std::string_view path, bool is_dir) const {
  // A plain bool leaves no room to report a failure or a directory not yet probed;
  // ignore_dir_probed answers the latter, and probe_ignore_files does the reading.
  return ignore_rules_.is_ignored(org, repo, path, is_dir);
}

void OrvixData::clear_ignore_tracker(std::string_view org, std::string_view repo) {
  ignore_rules_.clear_ignore_tracker(org, repo);
}

bool OrvixData::ignore_dir_probed(std::string_view org, std::string_view repo, std::string_view dir_path) const {
  return ignore_rules_.ignore_dir_probed(org, repo, dir_path);
}

std::expected<void, DataError> OrvixData::probe_ignore_files(std::string_view org, std::string_view repo,
                                                             std::string_view parent_path,
                                                             std::span<const vcs_proto::TreeItem> entries,
                                                             std::span<const LocalIgnoreFile> local) {
  // Both spans only view the caller's arrays, which must stay valid during the call.
  return ignore_rules_.probe_ignore_files(org, repo, parent_path, entries, local);
}

// --- Blobs ----------------------------------------------------------------------------------

std::expected<PrefetchedBlob, DataError> OrvixData::prefetch_blob(std::string_view org, std::string_view repo,
                                                                  const vcs_proto::BlobOid& blob) {
  return blobs_.prefetch_blob(org, repo, blob);
}

bool OrvixData::blob_cache_keeps(std::uint64_t size) const { return blobs_.blob_cache_keeps(size); }

// Hands the caller a vector of its own, while read_blob_shared returns the cache's value type.
std::expected<std::vector<std::uint8_t>, DataError> OrvixData::read_blob(const std::shared_ptr<RepoState>& state,
                                                                         const vcs_proto::BlobOid& blob,
                                                                         std::uint64_t size_hint) {
  return blobs_.read_blob(state, blob, size_hint);
}

std::expected<cache::BlobValue, DataError> OrvixData::read_blob_shared(const std::shared_ptr<RepoState>& state,
                                                                       const vcs_proto::BlobOid& blob, std::uint64_t size_hint) {
  return blobs_.read_blob_shared(state, blob, size_hint);
}

// Introduced as virtual in this class and not an override, so it is not reachable through
// DataReads. Offset and length have the same type, so swapping them compiles without complaint.
std::expected<std::vector<std::uint8_t>, DataError> OrvixData::read_blob_part(const std::shared_ptr<RepoState>& state,
                                                                              const vcs_proto::BlobOid& blob,
                                                                              std::uint64_t offset, std::uint64_t length) {
  return blobs_.read_blob_part(state, blob, offset, length);
}

}  // namespace orvixfs_core::orvix_data
