#pragma once

namespace orvixfs_core::orvix_data {

// The shared per-repository state of the data layer (change, base commit, write handle, ...).
// Only its identity is used below the data layer.
class RepoState {
public:
    virtual ~RepoState() = default;
};

}  // namespace orvixfs_core::orvix_data
