#include "orvixfs-core/orvix_data/orvix_data.h"

#include <functional>

namespace orvixfs_core::orvix_data {

namespace {

std::size_t combine(std::size_t h, std::size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

}  // namespace

std::size_t ReadOnlyKeyHash::operator()(const ReadOnlyKey& key) const noexcept {
    const std::hash<std::string> hs;
    if (const auto* by_id = std::get_if<ReadOnlyKey::ById>(&key.key)) {
        return combine(1, hs(by_id->repo_id));
    }
    const auto& by_name = std::get<ReadOnlyKey::ByName>(key.key);
    return combine(combine(2, hs(by_name.org)), hs(by_name.repo));
}

std::size_t OrvixData::NameKeyHash::operator()(const NameKey& key) const noexcept {
    const std::hash<std::string> hs;
    return combine(hs(key.org), hs(key.repo));
}

OrvixData::OrvixData() = default;
OrvixData::~OrvixData() = default;

void OrvixData::register_repo_name(std::string_view org, std::string_view repo, std::string_view repo_id) {
    (void)repo_ids_by_name_.insert(NameKey{std::string(org), std::string(repo)}, std::string(repo_id));
}

std::optional<std::string> OrvixData::repo_id_by_name(std::string_view org, std::string_view repo) const {
    return repo_ids_by_name_.get(NameKey{std::string(org), std::string(repo)});
}

ReadOnlyKey OrvixData::read_only_key(std::string_view org, std::string_view repo) const {
    if (auto id = repo_id_by_name(org, repo)) {
        return ReadOnlyKey{ReadOnlyKey::ById{std::move(*id)}};
    }
    return ReadOnlyKey{ReadOnlyKey::ByName{std::string(org), std::string(repo)}};
}

bool OrvixData::read_only_contains(const ReadOnlyKey& key) const { return read_only_.contains(key); }

void OrvixData::insert_read_only(ReadOnlyKey key) { (void)read_only_.insert(key, std::monostate{}); }

void OrvixData::remove_read_only(const ReadOnlyKey& key) { (void)read_only_.remove(key); }

bool OrvixData::is_read_only(std::string_view org, std::string_view repo) const {
    return read_only_contains(read_only_key(org, repo));
}

std::expected<void, DataError> OrvixData::ensure_repo_writable(std::string_view org, std::string_view repo) const {
    if (is_read_only(org, repo)) {
        return std::unexpected(DataError(DataError::ReadOnly{}));
    }
    return {};
}

void OrvixData::apply_read_only_flags(std::span<const ReadOnlyMount> mounts) {
    for (const auto& mount : mounts) {
        ReadOnlyKey key{ReadOnlyKey::ById{mount.repo_id}};
        if (mount.read_only) {
            insert_read_only(std::move(key));
        } else {
            remove_read_only(key);
        }
    }
}

}  // namespace orvixfs_core::orvix_data
