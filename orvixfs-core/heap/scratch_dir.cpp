#include "orvixfs-core/heap/scratch_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <string>
#include <utility>

namespace orvixfs_core::heap {

namespace {

constexpr const char* kLockName = ".lock";
constexpr int kAttempts = 8;

std::atomic<std::uint64_t> g_temp_counter{0};

std::filesystem::path temp_root() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] == '/') {
    return std::filesystem::path(tmpdir);
  }
  return std::filesystem::path("/tmp");
}

std::string random_hex(std::size_t count) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < count && filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, std::min(count, bytes.size()) - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  std::string out;
  for (std::size_t i = 0; i < filled; ++i) {
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

std::error_code last_error() { return {errno, std::system_category()}; }

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes every entry of the open directory `dir_fd` except the lock file, recursing into
// subdirectories without following links.
void remove_contents(int dir_fd) {
  const int dup_fd = ::dup(dir_fd);
  if (dup_fd < 0) {
    return;
  }
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    ::close(dup_fd);
    return;
  }
  std::vector<std::pair<std::string, bool>> entries;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == kLockName) {
      continue;
    }
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    entries.emplace_back(std::string(name), S_ISDIR(st.st_mode));
  }
  ::closedir(dir);
  for (const auto& [name, is_dir] : entries) {
    if (is_dir) {
      const int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        remove_contents(sub);
        ::close(sub);
      }
      ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dir_fd, name.c_str(), 0);
    }
  }
}

// Removes the directory `name` of `parent_fd`, whose descriptor is `dir_fd`: contents, lock file,
// then the directory itself.
void remove_dir(int parent_fd, const std::string& name, int dir_fd) {
  remove_contents(dir_fd);
  ::unlinkat(dir_fd, kLockName, 0);
  ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

std::expected<void, std::error_code> create_parent(const std::filesystem::path& parent) {
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    return std::unexpected(ec);
  }
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) {
    return std::unexpected(last_error());
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  return {};
}

}  // namespace

std::filesystem::path unique_temp_path(std::string_view prefix) {
  const std::uint64_t n = g_temp_counter.fetch_add(1);
  return temp_root() / fmt::format("{}-{}-{}-{}", prefix, getpid(), n, random_hex(8));
}

std::expected<void, errors::Fault> create_private_dir(const std::filesystem::path& path) {
  // mkdir never follows a symbolic link at its last component and fails with EEXIST for any
  // existing entry, so a directory planted by someone else is never taken over.
  if (::mkdir(path.c_str(), 0700) != 0) {
    return std::unexpected(errors::Fault::system_errno(errno));
  }
  return {};
}

std::expected<std::filesystem::path, errors::Fault> make_scratch_dir(std::string_view prefix) {
  // A name taken meanwhile (EEXIST) is retried with a fresh random part a few times.
  for (int attempt = 1;; ++attempt) {
    auto path = unique_temp_path(prefix);
    if (::mkdir(path.c_str(), 0700) == 0) {
      return path;
    }
    const int error = errno;
    if (error != EEXIST || attempt >= kAttempts) {
      return std::unexpected(errors::Fault::system_errno(error));
    }
  }
}

std::size_t ScratchDir::sweep_leftovers(const std::filesystem::path& parent, std::string_view prefix) {
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) {
    return 0;
  }
  std::vector<std::string> candidates;
  if (const int dup_fd = ::dup(parent_fd); dup_fd >= 0) {
    if (DIR* dir = ::fdopendir(dup_fd)) {
      const std::string head = std::string(prefix) + "-";
      while (const dirent* entry = ::readdir(dir)) {
        if (std::string_view(entry->d_name).starts_with(head)) {
          candidates.emplace_back(entry->d_name);
        }
      }
      ::closedir(dir);
    } else {
      ::close(dup_fd);
    }
  }
  std::size_t removed = 0;
  for (const auto& name : candidates) {
    const int dir_fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) {
      continue;  // not a directory, a link, or gone
    }
    struct stat dir_st {};
    if (::fstat(dir_fd, &dir_st) != 0 || dir_st.st_uid != ::geteuid()) {
      ::close(dir_fd);
      continue;
    }
    const int lock_fd = ::openat(dir_fd, kLockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (lock_fd < 0) {
      // No lock file: a directory that was being created or torn down. Only an empty one
      // is removed, which its creator notices when it fails to create its lock file.
      if (errno == ENOENT && ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0) {
        ++removed;
      }
      ::close(dir_fd);
      continue;
    }
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      // Nobody holds it. Remove the directory only while the name still refers to what
      // was locked.
      struct stat now {};
      if (::fstatat(parent_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(now, dir_st)) {
        remove_dir(parent_fd, name, dir_fd);
        ++removed;
      }
    }
    ::close(lock_fd);
    ::close(dir_fd);
  }
  ::close(parent_fd);
  return removed;
}

std::expected<ScratchDir, std::error_code> ScratchDir::create(const std::filesystem::path& parent, std::string_view prefix) {
  if (auto made = create_parent(parent); !made) {
    return std::unexpected(made.error());
  }
  sweep_leftovers(parent, prefix);
  for (int attempt = 1;; ++attempt) {
    const auto path = parent / unique_temp_path(prefix).filename();
    if (::mkdir(path.c_str(), 0700) != 0) {
      const auto error = last_error();
      if (error.value() == EEXIST && attempt < kAttempts) {
        continue;
      }
      return std::unexpected(error);
    }
    const int dir_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) {
      const auto error = last_error();
      if (error.value() == ENOENT && attempt < kAttempts) {
        continue;  // swept by another instance before it was locked
      }
      ::rmdir(path.c_str());
      return std::unexpected(error);
    }
    const int lock_fd = ::openat(dir_fd, kLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_fd < 0) {
      const auto error = last_error();
      ::close(dir_fd);
      if (error.value() == ENOENT && attempt < kAttempts) {
        continue;
      }
      ::rmdir(path.c_str());
      return std::unexpected(error);
    }
    if (::flock(lock_fd, LOCK_EX) != 0) {
      const auto error = last_error();
      ::unlinkat(dir_fd, kLockName, 0);
      ::close(lock_fd);
      ::close(dir_fd);
      ::rmdir(path.c_str());
      return std::unexpected(error);
    }
    // A sweep may have taken the lock between its creation and ours and removed the
    // directory: then the lock no longer sits at its name, and a fresh name is tried.
    struct stat held {};
    struct stat named {};
    if (::fstat(lock_fd, &held) == 0 && ::fstatat(dir_fd, kLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_inode(held, named)) {
      return ScratchDir(path, dir_fd, lock_fd);
    }
    ::close(lock_fd);
    ::close(dir_fd);
    if (attempt >= kAttempts) {
      return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
  }
}

std::expected<ScratchDir, std::error_code> ScratchDir::create_in_temp(std::string_view prefix) {
  return create(unique_temp_path(prefix).parent_path(), prefix);
}

ScratchDir::ScratchDir(ScratchDir&& other) noexcept
    : path_(std::move(other.path_)), dir_fd_(std::exchange(other.dir_fd_, -1)), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

ScratchDir::~ScratchDir() { release(); }

void ScratchDir::release() {
  if (dir_fd_ < 0) {
    return;
  }
  // Only a directory that still sits at our path is removed by name.
  struct stat mine {};
  struct stat named {};
  const bool still_ours = ::fstat(dir_fd_, &mine) == 0 && ::lstat(path_.c_str(), &named) == 0 && same_inode(mine, named);
  remove_contents(dir_fd_);
  ::unlinkat(dir_fd_, kLockName, 0);
  if (still_ours) {
    ::rmdir(path_.c_str());
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
  }
  ::close(dir_fd_);
  dir_fd_ = -1;
  lock_fd_ = -1;
}

std::expected<int, std::error_code> ScratchDir::create_file(std::string_view name) const {
  const std::string text(name);
  const int fd = ::openat(dir_fd_, text.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(last_error());
  }
  return fd;
}

void ScratchDir::remove_file(std::string_view name) const {
  const std::string text(name);
  ::unlinkat(dir_fd_, text.c_str(), 0);
}

}  // namespace orvixfs_core::heap
