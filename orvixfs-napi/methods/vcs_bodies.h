#pragma once
// Bodies of the version-control methods: checkpoint, newChange, editChange, currentChange,
// listChanges, createBookmark, moveBookmark, listBookmarks. Each names the repository by its
// name within the file system's organisation (no path is resolved) and calls one operation of
// the core, which runs in its own span.

#include <cstdint>
#include <optional>
#include <string>

#include "orvixfs-napi/frame/outcome.h"
#include "orvixfs-core/orvix_fs/orvix_fs.h"

namespace orvixfs_napi {

using orvixfs_core::orvix_fs::OrvixFs;

// The count of a listChanges limit: absent is 50; NaN, an infinity or a negative number is
// refused (bad input); otherwise truncated toward zero, saturating at the largest count.
[[nodiscard]] std::expected<std::uint64_t, MethodError> change_list_limit(std::optional<double> limit);

[[nodiscard]] Outcome checkpoint_body(OrvixFs& fs, const std::string& org, const std::string& repo,
                                      const std::optional<std::string>& message);
[[nodiscard]] Outcome new_change_body(OrvixFs& fs, const std::string& org, const std::string& repo,
                                      std::optional<std::string> bookmark, std::optional<std::string> change_id,
                                      const std::optional<std::string>& message);
[[nodiscard]] Outcome edit_change_body(OrvixFs& fs, const std::string& org, const std::string& repo,
                                       std::optional<std::string> bookmark, std::optional<std::string> change_id);
[[nodiscard]] Outcome current_change_body(OrvixFs& fs, const std::string& org, const std::string& repo);
[[nodiscard]] Outcome list_changes_body(OrvixFs& fs, const std::string& org, const std::string& repo,
                                        std::optional<double> limit);
[[nodiscard]] Outcome create_bookmark_body(OrvixFs& fs, const std::string& org, const std::string& repo,
                                           const std::string& bookmark);
// `bookmark` is a glob over whole names: "*" any run of characters, "?" any one.
[[nodiscard]] Outcome move_bookmark_body(OrvixFs& fs, const std::string& org, const std::string& repo,
                                         const std::string& bookmark, const std::string& change_id, bool allow_backwards);
[[nodiscard]] Outcome list_bookmarks_body(OrvixFs& fs, const std::string& org, const std::string& repo);

}  // namespace orvixfs_napi
