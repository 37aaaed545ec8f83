#pragma once
// The data layer of one file system, as far as the inode core uses it: the set of read-only
// repositories with the name registry behind its keys, and the calls the core makes into it.
// The repository states, caches and service calls fill in the virtual members.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvixfs-core/orvix_data/data_error.h"
#include "orvixfs-core/orvix_data/repo_state.h"
#include "platform/sharded_map.h"
#include "vcs-proto/object_oid.h"
#include "vcs-proto/tree_item.h"

namespace orvixfs_core::orvix_data {

// A key of the read-only set: the repository ID when the registry knows it, else its name.
struct ReadOnlyKey {
    struct ById {
        std::string repo_id;
        bool operator==(const ById&) const = default;
    };
    struct ByName {
        std::string org;
        std::string repo;
        bool operator==(const ByName&) const = default;
    };
    std::variant<ById, ByName> key;

    bool operator==(const ReadOnlyKey&) const = default;
};

struct ReadOnlyKeyHash {
    std::size_t operator()(const ReadOnlyKey& key) const noexcept;
};

// A mount as the read-only flags see it.
struct ReadOnlyMount {
    std::string repo_id;
    bool read_only = false;
};

class OrvixData {
public:
    OrvixData();
    virtual ~OrvixData();
    OrvixData(const OrvixData&) = delete;
    OrvixData& operator=(const OrvixData&) = delete;

    // --- Name registry: (org, repo) to the repository's ID text.
    void register_repo_name(std::string_view org, std::string_view repo, std::string_view repo_id);
    [[nodiscard]] std::optional<std::string> repo_id_by_name(std::string_view org, std::string_view repo) const;

    // --- Read-only set.
    // ById when the registry knows (org, repo), else ByName.
    [[nodiscard]] ReadOnlyKey read_only_key(std::string_view org, std::string_view repo) const;
    [[nodiscard]] bool read_only_contains(const ReadOnlyKey& key) const;
    void insert_read_only(ReadOnlyKey key);
    void remove_read_only(const ReadOnlyKey& key);
    [[nodiscard]] bool is_read_only(std::string_view org, std::string_view repo) const;
    // Fails with ReadOnly ("repo is read-only") when (org, repo) is in the read-only set.
    [[nodiscard]] std::expected<void, DataError> ensure_repo_writable(std::string_view org, std::string_view repo) const;
    // For every mount in order: inserts its ById key when read-only, removes it otherwise.
    void apply_read_only_flags(std::span<const ReadOnlyMount> mounts);

    // --- Calls into the repository states and caches.
    // The shared state of the repository registered under its name's ID; "repo state not
    // initialized" when it has none yet.
    [[nodiscard]] virtual std::expected<std::shared_ptr<RepoState>, DataError> repo_state(std::string_view org,
                                                                                        std::string_view repo) = 0;
    // The entries of a tree, through the trees cache.
    [[nodiscard]] virtual std::expected<std::shared_ptr<const std::vector<vcs_proto::TreeItem>>, DataError> list_tree(
        const vcs_proto::TreeOid& tree) = 0;
    // Loads the ignore files found among `entries` into the repository's ignore tracker. A file
    // that cannot be read or decoded fails the call (transient: the directory stays unprobed), so
    // no name is ever decided on without its directory's rules.
    [[nodiscard]] virtual std::expected<void, DataError> probe_ignore_files(
        std::string_view org, std::string_view repo, std::string_view parent_path,
        std::span<const vcs_proto::TreeItem> entries) = 0;
    // The whole content of a blob of the repository, cached or fetched.
    [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, DataError> read_blob(
        const std::shared_ptr<RepoState>& state, const vcs_proto::BlobOid& blob) = 0;

private:
    struct NameKey {
        std::string org;
        std::string repo;
        bool operator==(const NameKey&) const = default;
    };
    struct NameKeyHash {
        std::size_t operator()(const NameKey& key) const noexcept;
    };

    orvix::platform::ShardedMap<NameKey, std::string, NameKeyHash> repo_ids_by_name_;
    orvix::platform::ShardedMap<ReadOnlyKey, std::monostate, ReadOnlyKeyHash> read_only_;
};

}  // namespace orvixfs_core::orvix_data
