// The direct read of a whole committed file: straight from the service's tree and blob, without
// an inode, when nothing local can change what the file reads.
#include <utility>

#include "orvixfs-core/layout/layout.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"

namespace orvixfs_core::orvix_ll {

std::expected<std::optional<std::vector<std::uint8_t>>, LlError> LookupOps::direct_read(std::span<const std::string> names,
                                                                                        const std::function<void()>& hook) {
  using Bytes = std::vector<std::uint8_t>;
  auto mount = layout::Layout::resolve_mount_path(parts_.layout.tree(), names);
  if (!mount || mount->rest.empty()) {
    return std::optional<Bytes>();
  }
  const std::string& org = mount->org;
  const std::string& repo = mount->display_name;
  if (auto opened = core_.realtime_ops().ensure_repo_opened(org, repo); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  const auto& source = parts_.data;
  if (source == nullptr) {
    return std::unexpected(LlError::not_initialized("data layer"));
  }
  auto gate = parts_.gates.gate(org, repo);
  const std::uint64_t generation = gate->acquire_for_read();
  if (has_local_file_content(org, repo)) {
    return std::optional<Bytes>();
  }
  // Inside the data layer's own span "OrvixData::resolve_path".
  auto entry = source->resolve_path(org, repo, mount->rest);
  if (!entry) {
    return std::unexpected(LlError(std::move(entry.error())));
  }
  if (!*entry) {
    return std::optional<Bytes>();
  }
  const vcs_proto::TreeItem& item = **entry;
  const auto* blob = std::get_if<vcs_proto::BlobOid>(&item.oid);
  // A conflicted file reads its conflict text, which the inode layer builds.
  if (blob != nullptr && source->conflict_for_path(org, repo, mount->rest) &&
      !source->is_ignored(org, repo, mount->rest, false)) {
    return std::optional<Bytes>();
  }
  if (item.item_class != vcs_proto::TreeItemClass::File || blob == nullptr || !item.kind.is_file()) {
    return std::optional<Bytes>();  // a directory, a link, a submodule
  }
  auto state = source->repo_state(org, repo);
  if (!state) {
    return std::unexpected(LlError(std::move(state.error())));
  }
  // The whole blob, whatever the entry's size says: the blob's ID is the hash of its bytes, so
  // they are the file; the size is only a hint for the buffer.
  auto bytes = source->read_blob(*state, *blob, item.size);
  if (!bytes) {
    return std::unexpected(LlError(std::move(bytes.error())));
  }
  if (hook) {
    hook();
  }
  if (gate->epoch() != generation || gate->active() != 0 || has_local_file_content(org, repo)) {
    return std::optional<Bytes>();  // a publication or a local change straddled the read
  }
  return std::optional<Bytes>(std::move(*bytes));
}

}  // namespace orvixfs_core::orvix_ll
