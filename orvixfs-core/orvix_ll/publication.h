#pragma once
// The per-repository publication gate as the inode core reads it: the write bases it records and
// its count of publication steps in progress. Ordering writes against publication fills it in.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvixfs-core/orvix_data/write_base.h"
#include "platform/mutex.h"

namespace orvixfs_core::orvix_ll {

class PublicationGate {
public:
    // The repository's shared gate, created on first use; the caller does not hold it by this.
    [[nodiscard]] static std::shared_ptr<PublicationGate> acquire(std::string_view org, std::string_view repo);

    // Raises the count of publications in progress while alive.
    class PublicationGuard {
    public:
        explicit PublicationGuard(std::shared_ptr<PublicationGate> gate);
        ~PublicationGuard();
        PublicationGuard(const PublicationGuard&) = delete;
        PublicationGuard& operator=(const PublicationGuard&) = delete;

    private:
        std::shared_ptr<PublicationGate> gate_;
    };
    [[nodiscard]] static PublicationGuard acquire_for_publication(std::shared_ptr<PublicationGate> gate);

    [[nodiscard]] std::uint64_t publications_in_progress() const;

    // The write base recorded for a repository-relative path (under the gate's lock), else the
    // gate's current base (under its second lock).
    [[nodiscard]] std::optional<orvix_data::WriteBase> write_base_for(std::string_view path) const;
    void set_path_base(std::string path, orvix_data::WriteBase base);
    void set_current_base(std::optional<orvix_data::WriteBase> base);

private:
    // The gate's lock: per-path write bases. Released before base_ is taken.
    mutable orvix::platform::Mutex<std::map<std::string, orvix_data::WriteBase, std::less<>>> path_bases_;
    // The second lock: the current write base.
    mutable orvix::platform::Mutex<std::optional<orvix_data::WriteBase>> base_;
    std::atomic<std::uint64_t> in_progress_{0};
};

}  // namespace orvixfs_core::orvix_ll
