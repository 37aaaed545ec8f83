/*
 * Lets a test call single steps of an OrvixLL that its public interface keeps to itself. Calls
 * pass straight through: arguments go on unchanged, the result comes back as the core gave it, and
 * no check, lock or state is added on the way. The aliases give tests a name for nested types they
 * need to build arguments or read results. A test obtains the wrapper from steps(), calls it like
 * the core, and must itself keep the core alive and bring it into the state a step expects, since
 * nothing here runs a preceding step for it.
 */
#pragma once
// The core's steps below its public face, for tests that drive them one at a time.

#include <memory>
#include <utility>

#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"

namespace orvixfs_core::orvix_ll {

// OrvixLL's friend: each call is the core's step of the same name and signature.
class CoreSteps {
 public:
  using SeedContent = OrvixLL::SeedContent;
  using MoveStep = OrvixLL::MoveStep;
  using ListingDetail = OrvixLL::ListingDetail;
  using FetchedBlob = OrvixLL::FetchedBlob;
  using HandleSetattr = OrvixLL::HandleSetattr;
  using SetattrRequest = OrvixLL::SetattrRequest;
  using XattrUpdate = OrvixLL::XattrUpdate;
  using CreateReply = OrvixLL::CreateReply;
  using RealizeStep = OrvixLL::RealizeStep;
  using RealizeStepHook = OrvixLL::RealizeStepHook;

  // Binds to an existing core without owning it, so the core must outlive the wrapper. Being
  // explicit, it keeps an OrvixLL from turning into a CoreSteps unnoticed in an argument list.
  explicit CoreSteps(OrvixLL& ll) : ll_(ll) {}

  [[nodiscard]] std::expected<void, LlError> ensure_writable(std::uint64_t addr) { return ll_.ensure_writable(addr); }
  [[nodiscard]] std::expected<void, LlError> set_file_wal(std::shared_ptr<FileWal> wal) {
    return ll_.set_file_wal(std::move(wal));
  }
  // The default location is evaluated where the test makes the call, so it names the test. It has
  // to be repeated here and passed on: left to the inner call's own default, it would name this
  // forwarder instead.
  [[nodiscard]] std::expected<std::shared_ptr<FileWal>, LlError> file_wal(
      std::source_location loc = std::source_location::current()) {
    return ll_.file_wal(std::move(loc));
  }
  // Returning the call from a void method compiles only while the core's step returns void too.
  // Should that step start to report a result, the build stops here instead of dropping the result
  // silently; the other void forwarders rely on the same rule.
  void set_kernel_cache_hook(std::shared_ptr<KernelCacheInvalidator> hook) { return ll_.set_kernel_cache_hook(std::move(hook)); }
  [[nodiscard]] bool set_side_content(std::uint64_t addr, std::vector<std::uint8_t> content) {
    return ll_.set_side_content(addr, std::move(content));
  }
  // Nullopt and an empty vector are different answers: the first means no content was returned,
  // the second means content of zero bytes. Test has_value() before looking at the size.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> side_content(std::uint64_t addr) { return ll_.side_content(addr); }
  // The overload is picked by argument count alone, so leaving out the incarnation still compiles
  // and asks the question without it.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> side_content(std::uint64_t addr, std::uint64_t incarnation) {
    return ll_.side_content(addr, incarnation);
  }
  // Hands out a reference, not a copy, so what a test changes through it is changed in the very
  // object the core returned.
  [[nodiscard]] ConflictCache& conflict_cache() { return ll_.conflict_cache(); }
  // The shared_ptr itself comes back by reference. Copy it to hold on to the store independently;
  // binding a reference to it adds no owner.
  [[nodiscard]] const std::shared_ptr<orvix_data::cache::CacheMetricsStore>& cache_metrics() { return ll_.cache_metrics(); }
  // Record and node are taken by value and moved on. A test that wants to compare against them
  // afterwards passes copies or named variables, which are copied at the call.
  InodeAttr install_layout_inode(InodeRecord record, LayoutNode node) {
    return ll_.install_layout_inode(std::move(record), std::move(node));
  }
  // Arguments run source parent, source name, then destination parent, destination name. Both
  // pairs have the same types, so exchanging them compiles and asks for the opposite move.
  [[nodiscard]] std::expected<void, LlError> move_child(std::uint64_t source_parent, std::string_view source_name,
                                                        std::uint64_t dest_parent, std::string_view dest_name) {
    return ll_.move_child(source_parent, source_name, dest_parent, dest_name);
  }
  void set_move_step_hook(std::function<void(MoveStep)> hook) { return ll_.set_move_step_hook(std::move(hook)); }
  // The first argument is the optional expected address, the second the parent. A plain integer
  // converts to the optional, so remove_child(7, 3, "a") expects 7 under parent 3, while
  // std::nullopt in first place states no expectation. No result is returned, so a test has to
  // look at the state afterwards.
  void remove_child(std::optional<std::uint64_t> expected, std::uint64_t parent, std::string_view name) {
    return ll_.remove_child(std::move(expected), parent, name);
  }
  void remove_child_dir(std::optional<std::uint64_t> expected, std::uint64_t parent, std::string_view name) {
    return ll_.remove_child_dir(std::move(expected), parent, name);
  }
  [[nodiscard]] std::expected<std::string, LlError> inode_repo_path(std::uint64_t addr) { return ll_.inode_repo_path(addr); }
  [[nodiscard]] std::optional<RepoLocation> repo_relative_path(std::uint64_t addr) { return ll_.repo_relative_path(addr); }
  void touch_inode(std::uint64_t addr) { return ll_.touch_inode(addr); }
  [[nodiscard]] std::expected<void, LlError> ensure_parent_ignores(std::string_view org, std::string_view repo,
                                                                   std::string_view parent_path, const InodeRef& parent) {
    return ll_.ensure_parent_ignores(org, repo, parent_path, parent);
  }
  void forget_ignore_rules(std::string_view org, std::string_view repo, std::string_view dir_path) {
    return ll_.forget_ignore_rules(org, repo, dir_path);
  }
  [[nodiscard]] std::uint64_t next_fh() { return ll_.next_fh(); }
  // Gives a plain yes or no, where ensure_wal_key_current puts the answer to its caller as an
  // LlError that can be passed up.
  [[nodiscard]] bool is_wal_key_current(const FileWalKey& key) { return ll_.is_wal_key_current(key); }
  [[nodiscard]] std::expected<void, LlError> ensure_wal_key_current(const FileWalKey& key) {
    return ll_.ensure_wal_key_current(key);
  }
  // Source of the OpenHandle that ensure_handle_current, open_truncate and the two setattr steps
  // take, so a test normally registers first and passes the result on to them.
  [[nodiscard]] std::expected<OpenHandle, LlError> register_open_handle(const InodeRef& inode) {
    return ll_.register_open_handle(inode);
  }
  // Takes the address and the shared inode state separately rather than an OpenHandle, so a test
  // can pair an address with a state of its choosing.
  [[nodiscard]] bool is_handle_current(std::uint64_t addr, const std::shared_ptr<InodeShared>& shared) {
    return ll_.is_handle_current(addr, shared);
  }
  [[nodiscard]] std::expected<void, LlError> ensure_handle_current(const OpenHandle& handle) {
    return ll_.ensure_handle_current(handle);
  }
  void detach_open_file(std::uint64_t addr, bool for_reset) { return ll_.detach_open_file(addr, for_reset); }
  // Fails with WalError, as do the stage_ steps below, whereas most steps here fail with LlError.
  // The core passes the error through unconverted, so assertions must match that type.
  [[nodiscard]] std::expected<void, WalError> publish_staged(FileWal& wal, const FileWalKey& key) {
    return ll_.publish_staged(wal, key);
  }
  // Static, so it is called without a wrapper. It takes only a weak_ptr, which does not keep the
  // core alive: the test must hold a shared_ptr for as long as it wants the core to exist.
  [[nodiscard]] static WalFlusher sweep_flusher(std::weak_ptr<OrvixLL> ll) { return OrvixLL::sweep_flusher(std::move(ll)); }
  void set_wal_publisher(WalPublisher publisher) { return ll_.set_wal_publisher(std::move(publisher)); }
  [[nodiscard]] std::expected<void, LlError> flush_repo_wal(std::string_view org, std::string_view repo,
                                                            vcs_proto::RepoId repo_id) {
    return ll_.flush_repo_wal(org, repo, std::move(repo_id));
  }
  // Inode and generation are neighbouring optionals of the same type, so a swapped pair compiles;
  // std::nullopt marks either as not given. The gate is passed by reference and stays the
  // caller's, while base and path are moved on. The location defaults to the test's call, as in
  // file_wal.
  [[nodiscard]] std::expected<void, LlError> acknowledge_published(PublicationGate& gate, std::optional<std::uint64_t> ino,
                                                                   std::optional<std::uint64_t> generation,
                                                                   std::optional<orvix_data::WriteBase> base, std::string path,
                                                                   std::uint64_t last_op_id,
                                                                   std::source_location loc = std::source_location::current()) {
    return ll_.acknowledge_published(gate, std::move(ino), std::move(generation), std::move(base), std::move(path), last_op_id,
                                     std::move(loc));
  }
  [[nodiscard]] std::expected<StoredState, LlError> stored_oid(std::uint64_t addr) { return ll_.stored_oid(addr); }
  // The seed is an optional out-of-band argument: the pointer is forwarded as it is, nullptr when
  // omitted, and the pointed-to object stays owned by the caller. The same holds for the stage_
  // steps that accept one.
  [[nodiscard]] std::expected<BackingContent, LlError> backing_content(std::uint64_t addr, SeedContent* seed = nullptr) {
    return ll_.backing_content(addr, seed);
  }
  [[nodiscard]] std::expected<void, WalError> stage_entry(FileWal& wal, const FileWalKey& key, SeedContent* seed = nullptr) {
    return ll_.stage_entry(wal, key, seed);
  }
  // The span only views the caller's bytes, and moving it copies no data, so the buffer must stay
  // valid during the call. Success carries a 32-bit count, not just a flag.
  [[nodiscard]] std::expected<std::uint32_t, WalError> stage_write(FileWal& wal, const FileWalKey& key, std::uint64_t offset,
                                                                   std::span<const std::uint8_t> data,
                                                                   SeedContent* seed = nullptr) {
    return ll_.stage_write(wal, key, offset, std::move(data), seed);
  }
  [[nodiscard]] std::expected<void, WalError> stage_truncate(FileWal& wal, const FileWalKey& key, std::uint64_t new_len,
                                                             SeedContent* seed = nullptr) {
    return ll_.stage_truncate(wal, key, new_len, seed);
  }
  [[nodiscard]] std::expected<void, WalError> stage_replace(FileWal& wal, const FileWalKey& key,
                                                            std::span<const std::uint8_t> data, WalUndo* undo = nullptr) {
    return ll_.stage_replace(wal, key, std::move(data), undo);
  }
  // Has three outcomes: an error, success with nullopt, and success with bytes, which may be
  // empty. Checking only the outer has_value() accepts the nullopt case too, so a test for content
  // must check the inner optional as well.
  [[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, LlError> conflict_content(std::uint64_t addr) {
    return ll_.conflict_content(addr);
  }
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, LlError> read_full_blob(std::uint64_t addr) {
    return ll_.read_full_blob(addr);
  }
  [[nodiscard]] std::expected<void, LlError> resolve_open_backing(std::uint64_t ino) { return ll_.resolve_open_backing(ino); }
  [[nodiscard]] const RuntimeOptions& options() { return ll_.options(); }
  [[nodiscard]] bool realtime_repo_state(std::string_view org, std::string_view repo) {
    return ll_.realtime_repo_state(org, repo);
  }
  [[nodiscard]] bool repo_in_order(std::string_view org, std::string_view repo) { return ll_.repo_in_order(org, repo); }
  [[nodiscard]] std::expected<void, LlError> restart_realtime_if_needed(std::string_view org, std::string_view repo) {
    return ll_.restart_realtime_if_needed(org, repo);
  }
  void set_realtime_hooks(std::shared_ptr<RealtimeHooks> hooks) { return ll_.set_realtime_hooks(std::move(hooks)); }
  void set_repo_resets(std::shared_ptr<RepoResets> resets) { return ll_.set_repo_resets(std::move(resets)); }
  void set_realtime_clock(RealtimeClock clock) { return ll_.set_realtime_clock(std::move(clock)); }
  // Absent hints (std::nullopt) and a present but empty set are distinct inputs and reach the core
  // as such.
  [[nodiscard]] std::expected<void, LlError> apply_realtime_invalidation(std::string_view org, std::string_view repo,
                                                                         std::optional<DrainedHints> hints,
                                                                         InvalidationBase base) {
    return ll_.apply_realtime_invalidation(org, repo, std::move(hints), std::move(base));
  }
  // Returns a bare LlError, not an expected: there is no success outcome, and the DataError passed
  // in is consumed to produce the one returned.
  [[nodiscard]] LlError handle_stale_write(std::string_view org, std::string_view repo, orvix_data::DataError error) {
    return ll_.handle_stale_write(org, repo, std::move(error));
  }
  [[nodiscard]] bool repo_has_local_state(std::string_view org, std::string_view repo) {
    return ll_.repo_has_local_state(org, repo);
  }
  [[nodiscard]] std::expected<void, LlError> record_own_snapshot(std::string_view org, std::string_view repo,
                                                                 const vcs_proto::ChangeId& change_id, std::uint64_t evolog_id,
                                                                 const vcs_proto::CommitOid& commit_oid,
                                                                 std::uint64_t compacted_through_op_id) {
    return ll_.record_own_snapshot(org, repo, change_id, evolog_id, commit_oid, compacted_through_op_id);
  }
  [[nodiscard]] std::optional<PendingReset> pending_reset(std::string_view org, std::string_view repo) {
    return ll_.pending_reset(org, repo);
  }
  [[nodiscard]] std::expected<void, LlError> refresh_after_stale_write(std::string_view org, std::string_view repo) {
    return ll_.refresh_after_stale_write(org, repo);
  }
  void evict_inode_for_reset(const std::vector<EvictCandidate>& candidates) { return ll_.evict_inode_for_reset(candidates); }
  [[nodiscard]] std::expected<void, LlError> flush_and_snapshot(std::string_view org, std::string_view repo) {
    return ll_.flush_and_snapshot(org, repo);
  }
  void set_listing_hook(std::function<void()> hook) { return ll_.set_listing_hook(std::move(hook)); }
  [[nodiscard]] bool has_local_file_content(std::string_view org, std::string_view repo) {
    return ll_.has_local_file_content(org, repo);
  }
  [[nodiscard]] std::expected<void, LlError> open_truncate(const OpenHandle& handle) { return ll_.open_truncate(handle); }
  [[nodiscard]] std::expected<InodeAttr, LlError> setattr_open_handle(const OpenHandle& handle, const HandleSetattr& request) {
    return ll_.setattr_open_handle(handle, request);
  }
  // Length has no default and must be spelled out, while mtime and mode fall back to nullopt. So
  // (handle, 4096) gives a length of 4096 and neither of the others, and (handle, std::nullopt, t)
  // gives only a time.
  [[nodiscard]] std::expected<InodeAttr, LlError> setattr_detached_handle(const OpenHandle& handle,
                                                                          std::optional<std::uint64_t> length,
                                                                          std::optional<Timestamp> mtime = std::nullopt,
                                                                          std::optional<std::uint16_t> mode = std::nullopt) {
    return ll_.setattr_detached_handle(handle, std::move(length), std::move(mtime), std::move(mode));
  }

  [[nodiscard]] std::optional<std::string> inode_org(std::uint64_t addr) { return ll_.inode_org(addr); }
  [[nodiscard]] std::optional<std::string> inode_repo(std::uint64_t addr) { return ll_.inode_repo(addr); }
  // An error and a successful nullopt are separate answers. Since the inner value is an optional
  // integer, a root of 0 would still count as present, so test has_value() and not the number.
  [[nodiscard]] std::expected<std::optional<std::uint64_t>, LlError> repo_root_of(
      std::uint64_t addr, std::source_location loc = std::source_location::current()) {
    return ll_.repo_root_of(addr, loc);
  }
  [[nodiscard]] std::expected<RepoLocation, LlError> resolve_repo_location(std::uint64_t addr) {
    return ll_.resolve_repo_location(addr);
  }
  [[nodiscard]] std::vector<InodeRef> wal_pins(std::uint64_t addr) { return ll_.wal_pins(addr); }
  [[nodiscard]] const std::shared_ptr<prefetch::Prefetcher>& prefetcher() { return ll_.prefetcher(); }

  [[nodiscard]] std::expected<void, LlError> ensure_repo_opened(std::string_view org, std::string_view repo) {
    return ll_.ensure_repo_opened(org, repo);
  }
  [[nodiscard]] std::expected<void, LlError> start_realtime_watchers(std::string_view org, std::string_view repo,
                                                                     const orvix_data::CheckoutRecord& checkout,
                                                                     std::shared_ptr<orvix_data::RepoState> state) {
    return ll_.start_realtime_watchers(org, repo, checkout, std::move(state));
  }
  [[nodiscard]] std::expected<void, LlError> reset_repo_state(std::string_view org, std::string_view repo,
                                                              const vcs_proto::TreeOid& root_tree) {
    return ll_.reset_repo_state(org, repo, root_tree);
  }
  // Conflicts can be absent or an empty list, and the two stay distinguishable. All inputs are
  // const references, so the test keeps them and can reuse them for a second call.
  [[nodiscard]] std::expected<void, LlError> reset_after_commit_advance(
      std::string_view org, std::string_view repo, const orvix_data::WriteBase& base,
      const std::optional<std::vector<vcs_proto::ConflictInfo>>& conflicts, const std::vector<TreeHint>& hints,
      const vcs_proto::TreeOid& root_tree) {
    return ll_.reset_after_commit_advance(org, repo, base, conflicts, hints, root_tree);
  }
  // Hints are a map from string to flag here, not the TreeHint list of reset_after_commit_advance.
  // A key occurs once, so one path cannot carry both true and false.
  [[nodiscard]] std::expected<void, LlError> selective_reset_repo_state(std::string_view org, std::string_view repo,
                                                                        const std::map<std::string, bool>& hints,
                                                                        const vcs_proto::TreeOid& root_tree) {
    return ll_.selective_reset_repo_state(org, repo, hints, root_tree);
  }

 private:
  // A reference member makes the wrapper copyable but not assignable: it stays with one core for
  // life, and copies act on that same core.
  OrvixLL& ll_;
};

inline CoreSteps steps(OrvixLL& ll) { return CoreSteps(ll); }
// Dereferences the pointer, so it must not be null, and keeps no share in it. Used within one
// expression, as in steps(ll).next_fh(), that is enough; a stored wrapper needs some shared_ptr to
// the core to live on beside it.
inline CoreSteps steps(const std::shared_ptr<OrvixLL>& ll) { return CoreSteps(*ll); }

}  // namespace orvixfs_core::orvix_ll
