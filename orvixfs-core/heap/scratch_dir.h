#pragma once
// Private scratch directories, each owned by one instance of one process.
//
// A scratch directory is "{prefix}-{pid}-{n}-{random}" under a parent directory (a temporary
// directory, or a subdirectory of the configured disk cache). It is created exclusively with mode
// 0700 (never through an existing entry, a planted link included); its files are created
// exclusively with mode 0600. Its owner holds an flock on the lock file ".lock" inside it for as
// long as it lives, and removes the directory when it is dropped. Creating one first sweeps the
// parent for directories of the same prefix whose lock nobody holds (left by a process that died):
// a directory whose lock is held belongs to a live instance and is never touched, and nothing in
// the parent that does not carry the prefix is ever removed. The parent itself is never removed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "orvixfs-core/errors/fault.h"

namespace orvixfs_core::heap {

// A fresh scratch path under $TMPDIR ("/tmp" when unset or not absolute):
// "{prefix}-{pid}-{n}-{random}", n counting up from 0 per process. The random part makes the name
// unpredictable to other local users.
[[nodiscard]] std::filesystem::path unique_temp_path(std::string_view prefix);

// Creates `path` as a directory private to this user (mode 0700). Fails when anything exists
// there already, a symbolic link included: a pre-existing entry is never followed or reused.
[[nodiscard]] std::expected<void, errors::Fault> create_private_dir(const std::filesystem::path& path);

// A new private scratch directory named by unique_temp_path.
[[nodiscard]] std::expected<std::filesystem::path, errors::Fault> make_scratch_dir(std::string_view prefix);

class ScratchDir {
 public:
  // Creates `parent` and its missing ancestors as needed (mode 0777 before the umask), sweeps
  // leftovers of dead owners and makes a new scratch directory in it. Errors: the operating
  // system's, from creating the parent, the directory or its lock file.
  [[nodiscard]] static std::expected<ScratchDir, std::error_code> create(const std::filesystem::path& parent,
                                                                         std::string_view prefix);
  // The same under the temporary directory ($TMPDIR when absolute, else "/tmp").
  [[nodiscard]] static std::expected<ScratchDir, std::error_code> create_in_temp(std::string_view prefix);

  ScratchDir(ScratchDir&& other) noexcept;
  ScratchDir& operator=(ScratchDir&& other) noexcept;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // Removes the directory and everything in it, the lock file last.
  ~ScratchDir();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Creates `name` in the directory: read-write, exclusive, no link followed, close-on-exec,
  // mode 0600. Returns the open descriptor.
  [[nodiscard]] std::expected<int, std::error_code> create_file(std::string_view name) const;
  // Removes `name` from the directory (a missing one is no error).
  void remove_file(std::string_view name) const;

  // Removes the directories named "{prefix}-*" in `parent` whose lock no live owner holds.
  // Returns how many were removed. Exposed for tests; `create` runs it.
  static std::size_t sweep_leftovers(const std::filesystem::path& parent, std::string_view prefix);

 private:
  ScratchDir(std::filesystem::path path, int dir_fd, int lock_fd) : path_(std::move(path)), dir_fd_(dir_fd), lock_fd_(lock_fd) {}
  void release();

  std::filesystem::path path_;
  int dir_fd_ = -1;
  int lock_fd_ = -1;
};

}  // namespace orvixfs_core::heap
