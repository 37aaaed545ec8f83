/*
 * Hands out one publication gate per repository for the whole process and implements what a gate
 * records. Callers that name the same repository get the same gate, so they share its write bases
 * and its count of publications. A guard raises that count for its lifetime and keeps the gate
 * alive meanwhile.
 */
#include "orvixfs-core/orvix_ll/publication.h"

#include <utility>

#include "platform/sharded_map.h"

namespace orvixfs_core::orvix_ll {

namespace {

// Gates by "org/repo"; one per repository for the process.
orvix::platform::ShardedMap<std::string, std::shared_ptr<PublicationGate>>& gates() {
    // Allocated once and not destroyed, so the map stays usable while other static objects are
    // torn down at exit.
    static auto* map = new orvix::platform::ShardedMap<std::string, std::shared_ptr<PublicationGate>>();
    return *map;
}

}  // namespace

std::shared_ptr<PublicationGate> PublicationGate::acquire(std::string_view org, std::string_view repo) {
    std::string key;
    key.reserve(org.size() + 1 + repo.size());
    key.append(org).append("/").append(repo);
    if (auto found = gates().get(key)) {
        return *found;
    }
    return gates().entry(key, [](auto& entry) {
        return entry.or_insert_with([] { return std::make_shared<PublicationGate>(); });
    });
}

PublicationGate::PublicationGuard::PublicationGuard(std::shared_ptr<PublicationGate> gate) : gate_(std::move(gate)) {
    gate_->in_progress_.fetch_add(1, std::memory_order_acq_rel);
}

PublicationGate::PublicationGuard::~PublicationGuard() { gate_->in_progress_.fetch_sub(1, std::memory_order_acq_rel); }

PublicationGate::PublicationGuard PublicationGate::acquire_for_publication(std::shared_ptr<PublicationGate> gate) {
    // Built directly in the caller's object, as the guard cannot be copied; the count goes up once
    // and down once.
    return PublicationGuard(std::move(gate));
}

std::uint64_t PublicationGate::publications_in_progress() const {
    return in_progress_.load(std::memory_order_acquire);
}

std::optional<orvix_data::WriteBase> PublicationGate::write_base_for(std::string_view path) const {
    {
        auto bases = path_bases_.lock();
        // Matches the exact path: a base set for "a/b" does not serve "a/b/c", which gets the
        // current base, or none when that is unset.
        if (auto it = bases->find(path); it != bases->end()) {
            return it->second;
        }
    }
    return *base_.lock();
}

void PublicationGate::set_path_base(std::string path, orvix_data::WriteBase base) {
    (*path_bases_.lock())[std::move(path)] = std::move(base);
}

void PublicationGate::set_current_base(std::optional<orvix_data::WriteBase> base) { *base_.lock() = std::move(base); }

}  // namespace orvixfs_core::orvix_ll
