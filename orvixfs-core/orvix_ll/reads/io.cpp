// Reads at the inode level: opening a file, ranged reads through a handle, symbolic-link targets
// and the whole-file read (staged content, a detached file's snapshot, the local node or the
// repository blob).
#include <algorithm>
#include <limits>
#include <span>
#include <variant>

#include "orvixfs-core/heap/ephemeral_heap.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/overlay.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "platform/tracing.h"
#include "platform/overloaded.h"

namespace orvixfs_core::orvix_ll {

namespace {

using orvix::platform::Overloaded;

constexpr const char* kIoTarget = "orvixfs_core::orvix_ll::io";
// The chunk of reads from a detached blob snapshot.
constexpr std::uint64_t kDetachedChunk = 64 * 1024;
using orvix::platform::tracing::Level;

// The range rule: the bytes from min(offset, L) to min(L, min(offset, L) + size).
std::vector<std::uint8_t> cut_range(std::span<const std::uint8_t> content, std::uint64_t offset, std::uint64_t size) {
  // The start is clamped before the subtraction, so length - start cannot wrap. With 10 bytes,
  // offset 8 and size 5 give start 8 and count 2; offset 12 gives start 10 and count 0, an empty
  // result rather than an error.
  const std::uint64_t length = content.size();
  const std::uint64_t start = std::min(offset, length);
  const std::uint64_t count = std::min(size, length - start);
  return std::vector<std::uint8_t>(content.begin() + static_cast<std::ptrdiff_t>(start),
                                   content.begin() + static_cast<std::ptrdiff_t>(start + count));
}

// The result points into the given backing, so it is valid only while the caller keeps that
// backing alive and unchanged. Null stands for a tracked blob or tree as well as for the untracked
// kinds of backing.
const ConflictedObject* tracked_conflict(const InodeBacking& backing) {
  if (const auto* tracked = std::get_if<backing::Tracked>(&backing)) {
    return std::get_if<ConflictedObject>(&tracked->object);
  }
  return nullptr;
}

}  // namespace

// A missing overlay is an error here and not an empty text, so a conflicted file is not mistaken
// for an empty one.
std::expected<std::shared_ptr<const std::string>, LlError> ReadOps::conflict_text(std::uint64_t addr, const FileWalKey& key,
                                                                                  const ConflictedObject& conflict) {
  if (parts_.overlay == nullptr) {
    return std::unexpected(LlError::not_initialized("overlay"));
  }
  // The overlay caches the text only under its guards.
  return parts_.overlay->conflict_view(core_, addr, key, conflict);
}

// Brings the backing up to date first, then makes sure a conflicted file can be shown, then
// registers the handle and last applies TRUNC. A failure in any step ends the open without handing
// out a handle.
std::expected<OpenHandle, LlError> ReadOps::open(const InodeRef& inode, OpenFlags flags) {
  const std::uint64_t ino = inode.addr();
  auto span = ORVIX_SPAN(Level::Debug, kIoTarget, "open", {"flags", flags.debug_form()}, {"ino", ino});
  auto entered = span.enter();
  // The lambda funnels its early returns into one result, so a failure is logged in a single place
  // below. The functions read and readlink are built the same way.
  auto result = [&]() -> std::expected<OpenHandle, LlError> {
    // An inode that left the table goes straight to the registration, which reports it.
    if (core_.inode_ops().inode_snapshot(ino)) {
      // Backing refresh of a detached inode.
      if (auto refreshed = core_.lookup_ops().resolve_open_backing(ino); !refreshed) {
        return std::unexpected(std::move(refreshed.error()));
      }
      // A file the repository now reports conflicted opens on its conflict text.
      if (parts_.overlay != nullptr) {
        if (auto refreshed = parts_.overlay->refresh_conflict(core_, ino); !refreshed) {
          return std::unexpected(std::move(refreshed.error()));
        }
      }
      // Taken again because the two refreshes above may have changed the backing; the snapshot in
      // the outer condition served just to show that the inode exists.
      auto snapshot = core_.inode_ops().inode_snapshot(ino);
      if (!snapshot) {
        return std::unexpected(LlError::internal("itable lookup failed"));
      }
      // A conflicted file without staged content must have a view.
      if (const auto* conflict = tracked_conflict(snapshot->backing)) {
        auto key = file_wal_key(ino);
        if (!key) {
          return std::unexpected(std::move(key.error()));
        }
        auto wal = core_.staging_ops().file_wal();
        if (!wal) {
          return std::unexpected(std::move(wal.error()));
        }
        // Reads of a conflicted file prefer staged content, so the text matters only when the log
        // holds none. Building it now makes a failure surface at open instead of at the first
        // read.
        if (!(*wal)->contains(*key)) {
          if (auto text = conflict_text(ino, *key, *conflict); !text) {
            return std::unexpected(std::move(text.error()));
          }
        }
      }
    } else {
      // Without a record in the table the open ends as Stale before any handle is registered.
      return std::unexpected(LlError(LlError::Stale{ino}));
    }
    // Registration reads attributes and backing once more under the open lock, so the handle may
    // carry newer state than the snapshot examined above.
    auto handle = register_open_handle(inode);
    if (!handle) {
      return handle;
    }
    // The truncation of TRUNC, whatever the access mode; the handle is not handed out when
    // it fails.
    if (flags.contains(OpenFlags::TRUNC)) {
      // The truncation works on a handle, which is why it comes after registration.
      if (auto cut = core_.namespace_ops().open_truncate(*handle); !cut) {
        return std::unexpected(std::move(cut.error()));
      }
    }
    return handle;
  }();
  if (!result) {
    ORVIX_DEBUG(kIoTarget, "open failed", {"error", result.error().debug()});
  }
  return result;
}

// Looks first at the copy kept on the handle, then asks the data layer for the whole blob and cuts
// the range from it. A null kept pointer turns off both the lookup and the keeping.
std::expected<std::vector<std::uint8_t>, LlError> ReadOps::read_blob_range(std::uint64_t addr, const vcs_proto::BlobOid& oid,
                                                                           std::uint64_t offset, std::uint32_t size,
                                                                           HandleBlob* kept, std::uint64_t file_size) {
  if (kept != nullptr) {
    orvix::platform::PlainLock lock(kept->mutex);
    // The id is compared because a live handle is read through the inode's present backing, which
    // may name a different blob than it did at the previous read.
    if (kept->oid == oid && kept->bytes != nullptr) {
      return cut_range(*kept->bytes, offset, size);
    }
  }
  auto state = repo_state_of(addr);
  if (!state) {
    return std::unexpected(std::move(state.error()));
  }
  // The blob is obtained without holding the handle's mutex, so a long read does not block others
  // on the same handle. Two concurrent reads may both get here; the later one to store simply
  // replaces the kept value. The data layer is known to be present, since repo_state_of fails
  // without it.
  auto whole = parts_.data->read_blob_shared(*state, oid, file_size);
  if (!whole) {
    return std::unexpected(LlError(std::move(whole.error())));
  }
  // The handle keeps a blob only when the shared cache would not. Four consecutive reads of 128
  // KiB from such a blob then ask the data layer once, and the other three are cut from the kept
  // bytes.
  if (kept != nullptr && !parts_.data->blob_cache_keeps((*whole)->size())) {
    orvix::platform::PlainLock lock(kept->mutex);
    kept->oid = oid;
    kept->bytes = *whole;
  }
  return cut_range(**whole, offset, size);
}

// Picks the source by the kind of backing. Staged content goes first for tracked files, blob
// copies, synthetic files and local files without a node. Ignored files and local files with a
// node are read without asking the log.
std::expected<std::vector<std::uint8_t>, LlError> ReadOps::read_backing_range(std::uint64_t addr, const FileWalKey& key,
                                                                              const InodeBacking& backing, std::uint64_t offset,
                                                                              std::uint32_t size, HandleBlob* kept,
                                                                              std::uint64_t file_size) {
  using Result = std::expected<std::vector<std::uint8_t>, LlError>;
  auto from_node = [&](const std::shared_ptr<EphemeralNode>& node) -> Result {
    auto bytes = node->read_at(offset, size);
    if (!bytes) {
      return std::unexpected(LlError::internal("local content node is not a file"));
    }
    return std::move(*bytes);
  };
  auto from_blob = [&](const vcs_proto::BlobOid& oid) { return read_blob_range(addr, oid, offset, size, kept, file_size); };
  // Staged content, when the log holds some for the key.
  auto staged = [&]() -> std::expected<std::optional<std::vector<std::uint8_t>>, LlError> {
    // Failing to get the log fails the read. Treating it as "nothing staged" would return older
    // content as if it were current.
    auto wal = core_.staging_ops().file_wal();
    if (!wal) {
      return std::unexpected(std::move(wal.error()));
    }
    // Three outcomes must stay apart: an error, an empty optional when nothing is staged for the
    // key, and a vector, possibly empty, that is the answer.
    return (*wal)->read(key, offset, size);
  };
  // The fallback is passed as a callable, so no blob is fetched and no conflict text is built when
  // staged bytes answer the read. An empty vector from the log still counts as an answer and does
  // not reach the fallback.
  auto staged_or = [&](auto&& otherwise) -> Result {
    auto bytes = staged();
    if (!bytes) {
      return std::unexpected(std::move(bytes.error()));
    }
    if (*bytes) {
      return std::move(**bytes);
    }
    return otherwise();
  };
  return std::visit(
      Overloaded{
          [&](const backing::LocalOnly& local) -> Result {
            if (local.node == nullptr) {
              // Created here and tracked: its content is staged until published.
              return staged_or([] { return Result(std::vector<std::uint8_t>()); });
            }
            return from_node(local.node);
          },
          [&](const backing::Ignored& ignored) -> Result {
            if (ignored.node != nullptr) {
              return from_node(ignored.node);
            }
            return std::visit(Overloaded{
                                  [&](const BlobObject& blob) -> Result {
                                    // A local node registered for the address takes precedence
                                    // over the blob that the backing names.
                                    if (auto node = core_.lookup_ops().ephemeral_node_for(addr)) {
                                      return from_node(node);
                                    }
                                    return from_blob(blob.oid);
                                  },
                                  [&](const TreeObject&) -> Result {
                                    return std::unexpected(LlError::internal("read called on a directory inode"));
                                  },
                                  [&](const ConflictedObject&) -> Result {
                                    return std::unexpected(LlError::internal("conflicted file cannot be gitignored"));
                                  },
                              },
                              ignored.object);
          },
          [&](const backing::Tracked& tracked) -> Result {
            return std::visit(
                Overloaded{
                    [&](const BlobObject& blob) -> Result { return staged_or([&] { return from_blob(blob.oid); }); },
                    [&](const TreeObject&) -> Result {
                      return std::unexpected(LlError::internal("read called on a directory inode"));
                    },
                    [&](const ConflictedObject& conflict) -> Result {
                      return staged_or([&]() -> Result {
                        auto text = conflict_text(addr, key, conflict);
                        if (!text) {
                          return std::unexpected(std::move(text.error()));
                        }
                        // The text pointer stays in scope until cut_range has copied the bytes, so
                        // the span does not outlive its storage.
                        const auto* data = reinterpret_cast<const std::uint8_t*>((*text)->data());
                        return cut_range(std::span(data, (*text)->size()), offset, size);
                      });
                    },
                },
                tracked.object);
          },
          [&](const backing::BlobCopy& copy) -> Result {
            return staged_or([&]() -> Result {
              // With nothing staged, a local node holds the copy's content; the blob is the source
              // when there is no such node.
              if (copy.local != nullptr) {
                return from_node(copy.local);
              }
              return from_blob(copy.oid);
            });
          },
          [&](const backing::Synthetic&) -> Result {
            return staged_or([&]() -> Result {
              // The content is asked for by incarnation as well as address, tying it to the life
              // of the inode that the key names. Finding none reads as an empty file.
              auto content = core_.inode_ops().side_content(addr, key.incarnation);
              if (!content) {
                return std::vector<std::uint8_t>();
              }
              return cut_range(*content, offset, size);
            });
          },
      },
      backing);
}

// The answered flag tells the caller how to take the result. When it is false, the returned empty
// vector means nothing and the caller must go on to a backing; when it is true, the result is
// final, even if empty or an error.
std::expected<std::vector<std::uint8_t>, LlError> ReadOps::read_detached_range(const OpenHandle& handle, std::uint64_t offset,
                                                                               std::uint32_t size, bool& answered) {
  using Result = std::expected<std::vector<std::uint8_t>, LlError>;
  answered = false;
  const auto* cell = handle.shared->detached_body.get();
  if (cell == nullptr) {
    return std::vector<std::uint8_t>();
  }
  std::expected<std::optional<std::shared_ptr<DetachedBody>>, LlError> body;
  std::expected<std::optional<FrozenView>, LlError> frozen;
  std::uint64_t length = 0;
  {
    // Body, frozen range and length are taken under one lock so that they describe the same state.
    // The lock ends with this block, before any node or blob is read.
    auto snapshot = (*cell)->lock();
    body = snapshot->shared_handle();
    frozen = snapshot->read_range(offset, size);
    length = snapshot->attr.size;
  }
  if (!body) {
    answered = true;
    return std::unexpected(std::move(body.error()));  // the freezing failure
  }
  if (*frozen) {
    answered = true;
    const auto bytes = (**frozen).bytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  if (!*body) {
    return std::vector<std::uint8_t>();  // released: answer from the frozen backing
  }
  answered = true;
  std::variant<std::vector<std::uint8_t>, std::shared_ptr<EphemeralNode>, DetachedBody::DeferredBlob> source;
  {
    // The reader lock covers just the choice of source: private bytes are copied out, while a node
    // or a deferred blob is noted and read after the lock is released.
    auto content = (**body)->content.read();
    std::visit(Overloaded{
                   [&](const DetachedBody::PrivateCopy& copy) {
                     // A private copy without a buffer stands for empty content.
                     const auto bytes = copy.buffer ? copy.buffer->bytes() : std::span<const std::uint8_t>();
                     source = cut_range(bytes, offset, size);
                   },
                   [&](const DetachedBody::SharedNode& shared_node) { source = shared_node.node; },
                   [&](const DetachedBody::DeferredBlob& deferred) { source = deferred; },
               },
               *content);
  }
  return std::visit(Overloaded{
                        [](std::vector<std::uint8_t>& bytes) -> Result { return std::move(bytes); },
                        [&](std::shared_ptr<EphemeralNode>& node) -> Result {
                          if (node == nullptr) {
                            return std::vector<std::uint8_t>();
                          }
                          auto bytes = node->read_at(offset, size);
                          if (!bytes) {
                            return std::unexpected(LlError::internal("local content node is not a file"));
                          }
                          return std::move(*bytes);
                        },
                        [&](DetachedBody::DeferredBlob& deferred) -> Result {
                          // The file's length at detach time bounds the answer; the blob must hold every
                          // byte asked for: a short blob is an error, never padding or a shorter answer.
                          const std::uint64_t end =
                              offset >= length ? offset : offset + std::min<std::uint64_t>(size, length - offset);
                          // The end is computed by clamping the size to what remains, so offset +
                          // size cannot overflow. With length 100, offset 90 and size 50 give end
                          // 100 and ten bytes; offset 120 gives end 120, hence this empty answer.
                          // Past this test end is at least 1, so end - 1 below cannot wrap.
                          if (offset >= end) {
                            return std::vector<std::uint8_t>();
                          }
                          if (parts_.data == nullptr) {
                            return std::unexpected(LlError::not_initialized("data layer"));
                          }
                          // Chunk by chunk (64 KiB counted from the start of the file): only the
                          // parts asked for are read or fetched.
                          std::vector<std::uint8_t> out;
                          out.reserve(end - offset);
                          // The end is exclusive, so the last chunk is the one holding byte end -
                          // 1. Offset 60000 and end 140000 visit chunks 0 to 2, as 60000..65536,
                          // 65536..131072 and 131072..140000. An end of exactly 131072 would stop
                          // after chunk 1.
                          for (std::uint64_t chunk = offset / kDetachedChunk; chunk <= (end - 1) / kDetachedChunk; ++chunk) {
                            const std::uint64_t from = std::max(offset, chunk * kDetachedChunk);
                            const std::uint64_t to = std::min((chunk + 1) * kDetachedChunk, end);
                            auto part = parts_.data->read_blob_part(deferred.state, deferred.oid, from, to - from);
                            if (!part) {
                              return std::unexpected(LlError(std::move(part.error())));
                            }
                            // The message names the first missing byte: if 1000 bytes come back
                            // for 65536..131072, it reports 66536..131072 as absent.
                            if (part->size() < to - from) {
                              return std::unexpected(LlError(orvix_data::DataError::internal(
                                  "blob " + deferred.oid.to_hex() + " holds no bytes " + std::to_string(from + part->size()) +
                                  ".." + std::to_string(to) + "; the detached read needs bytes " + std::to_string(offset) + ".." +
                                  std::to_string(end))));
                            }
                            // Exactly to - from bytes are appended, so a part longer than
                            // requested cannot shift the bytes of the chunks after it.
                            out.insert(out.end(), part->begin(), part->begin() + static_cast<std::ptrdiff_t>(to - from));
                          }
                          return out;
                        },
                    },
                    source);
}

// A handle on a live inode reads through the table's present backing, so it sees changes made
// since the open. Once the inode is detached, the frozen body is tried first, then a backing.
std::expected<std::vector<std::uint8_t>, LlError> ReadOps::read(const OpenHandle& handle, std::uint64_t offset,
                                                                std::uint32_t size) {
  auto span = ORVIX_SPAN(Level::Debug, kIoTarget, "read", {"offset", offset}, {"size", std::uint64_t{size}}, {"fh", handle.fh});
  auto entered = span.enter();
  auto result = [&]() -> std::expected<std::vector<std::uint8_t>, LlError> {
    // Answered before any lookup, so a read of no bytes succeeds even when the inode is gone.
    if (size == 0) {
      return std::vector<std::uint8_t>();
    }
    const std::uint64_t addr = handle.attr.addr;
    // Built from the handle and not from the table, so the key keeps naming the opened file even
    // if its address now belongs to another.
    const FileWalKey key{addr, handle.shared->incarnation, handle.shared->repo_id};
    auto snapshot = core_.inode_ops().inode_snapshot(addr);
    // Finding a record at the address is not enough: it must share this handle's state. Otherwise
    // a different file at the same address would be read through an old handle.
    const bool live = snapshot && snapshot->shared == handle.shared && !snapshot->detached &&
                      handle.shared->detach_mark.load(std::memory_order_acquire) == DETACH_MARK_LIVE;
    if (live) {
      return read_backing_range(addr, key, snapshot->backing, offset, size, handle.kept_blob.get(), handle.attr.size);
    }
    bool answered = false;
    auto detached = read_detached_range(handle, offset, size, answered);
    // The flag decides, not the result: an empty vector or an error may be the true answer and
    // must not lead on to the backing.
    if (answered) {
      return detached;
    }
    // No snapshot body: the backing frozen at detach time, else the one seen at open.
    InodeBacking backing = handle.backing;
    // The temporary lock lasts until the end of the assignment, so the backing is copied out whole
    // before the lock is released.
    if (const auto* cell = handle.shared->detached_body.get()) {
      backing = (*cell)->lock()->backing;
    }
    // The key still belongs to the opened incarnation, so content staged under it is found before
    // the backing's blob, for the kinds of backing that consult the log.
    return read_backing_range(addr, key, backing, offset, size, handle.kept_blob.get(), handle.attr.size);
  }();
  if (!result) {
    ORVIX_DEBUG(kIoTarget, "read failed", {"error", result.error().debug()});
  }
  return result;
}

// Hands over the kept blob only if its length equals the requested size, and takes it off the
// handle. A later read through the handle then has to ask the data layer again. On a mismatch the
// handle keeps what it has.
std::optional<std::vector<std::uint8_t>> ReadOps::take_kept_blob(const OpenHandle& handle, std::uint64_t size) {
  orvix_data::cache::BlobValue bytes;
  {
    orvix::platform::PlainLock lock(handle.kept_blob->mutex);
    if (handle.kept_blob->bytes == nullptr || handle.kept_blob->bytes->size() != size) {
      return std::nullopt;
    }
    bytes = std::move(handle.kept_blob->bytes);
    // The id is cleared together with the bytes, so the handle does not go on naming a blob it no
    // longer holds.
    handle.kept_blob->oid.reset();
  }
  // Run after the mutex is released, so turning the shared value into a vector does not hold up
  // other reads on the handle.
  return orvix_data::cache::take_blob(std::move(bytes));
}

// Looks for the target in the local node first, then in the inline content, and last in the full
// content read.
std::expected<std::vector<std::uint8_t>, LlError> ReadOps::readlink(const InodeRef& inode) {
  const std::uint64_t ino = inode.addr();
  auto span = ORVIX_SPAN(Level::Debug, kIoTarget, "readlink", {"ino", ino});
  auto entered = span.enter();
  auto result = [&]() -> std::expected<std::vector<std::uint8_t>, LlError> {
    auto first = core_.inode_ops().inode_snapshot(ino);
    if (!first) {
      return std::unexpected(LlError::internal("itable lookup failed on active inode"));
    }
    if (first->attr.kind != InodeKind::Symlink) {
      return std::unexpected(LlError(LlError::InvalidArgument{"inode is not a symlink"}));
    }
    // The backing and the incarnation used below both come from this second snapshot and so belong
    // together; the first one served the checks on existence and kind.
    auto again = core_.inode_ops().inode_snapshot(ino);
    if (!again) {
      return std::unexpected(LlError::internal("itable lookup failed on active inode"));
    }
    if (auto node = backing_node(again->backing)) {
      auto target = node->read_link();
      if (!target) {
        return std::unexpected(LlError::internal("itable lookup failed on active inode"));
      }
      return std::move(*target);
    }
    // A link made here keeps its target inline: its blob may not be readable yet.
    if (auto inline_target = core_.inode_ops().side_content(ino, again->shared->incarnation)) {
      return std::move(*inline_target);
    }
    return read_full_blob(ino);
  }();
  if (!result) {
    ORVIX_DEBUG(kIoTarget, "readlink failed", {"error", result.error().debug()});
  }
  return result;
}

// An empty optional means there is no frozen content, either because no snapshot was made or
// because its body was released, and the caller should look elsewhere. An error inside the
// optional is an answer and ends the search.
std::optional<std::expected<std::vector<std::uint8_t>, LlError>> ReadOps::read_detached_snapshot(
    const InodeShared& shared) const {
  const auto* cell = shared.detached_body.get();
  if (cell == nullptr) {
    return std::nullopt;
  }
  // Copy the body out under the snapshot's mutex; read it outside.
  std::expected<std::optional<std::shared_ptr<DetachedBody>>, LlError> body;
  std::expected<std::optional<FrozenView>, LlError> frozen;
  {
    auto snapshot = (*cell)->lock();
    body = snapshot->shared_handle();
    // Starting at 0 with the largest possible size asks for the entire content without having to
    // know its length.
    frozen = snapshot->read_range(0, std::numeric_limits<std::uint64_t>::max());
  }
  if (!body) {
    return std::unexpected(std::move(body.error()));  // the freezing failure's text
  }
  if (*frozen) {
    const auto bytes = (**frozen).bytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  if (!*body) {
    return std::nullopt;  // released: the handles are gone
  }
  using Result = std::expected<std::vector<std::uint8_t>, LlError>;
  // Under the body's reader lock: copy the bytes, or what reads them later.
  std::variant<std::vector<std::uint8_t>, std::shared_ptr<EphemeralNode>, DetachedBody::DeferredBlob> source;
  {
    auto content = (**body)->content.read();
    std::visit(Overloaded{
                   [&](const DetachedBody::PrivateCopy& copy) {
                     const auto bytes = copy.buffer ? copy.buffer->bytes() : std::span<const std::uint8_t>();
                     source = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
                   },
                   [&](const DetachedBody::SharedNode& shared_node) { source = shared_node.node; },
                   [&](const DetachedBody::DeferredBlob& deferred) { source = deferred; },
               },
               *content);
  }
  return std::visit(Overloaded{
                        [](std::vector<std::uint8_t>& bytes) -> Result { return std::move(bytes); },
                        [](std::shared_ptr<EphemeralNode>& node) -> Result {
                          if (node == nullptr) {
                            // A shared node that is null reads as empty content, as it does in
                            // read_detached_range.
                            return std::vector<std::uint8_t>();
                          }
                          auto bytes = node->read_all();
                          if (!bytes) {
                            return std::unexpected(LlError::internal("local content node is not a file"));
                          }
                          return std::move(*bytes);
                        },
                        [&](DetachedBody::DeferredBlob& deferred) -> Result {
                          if (parts_.data == nullptr) {
                            return std::unexpected(LlError::not_initialized("data layer"));
                          }
                          // The whole blob is wanted here, so it is read in one call and not chunk
                          // by chunk as for a range.
                          auto content = parts_.data->read_blob(deferred.state, deferred.oid);
                          if (!content) {
                            return std::unexpected(LlError(std::move(content.error())));
                          }
                          return std::move(*content);
                        },
                    },
                    source);
}

// An empty optional means the file is not in conflict, which covers untracked backings as well as
// tracked blobs and trees. This method does not consult the staging log itself; a caller that
// prefers staged content has to check for it separately.
std::expected<std::optional<std::vector<std::uint8_t>>, LlError> ReadOps::conflict_content(std::uint64_t addr) {
  auto snapshot = core_.inode_ops().inode_snapshot(addr);
  if (!snapshot) {
    return std::unexpected(LlError::internal("itable lookup failed on active inode"));
  }
  const auto* tracked = std::get_if<backing::Tracked>(&snapshot->backing);
  const auto* conflict = tracked == nullptr ? nullptr : std::get_if<ConflictedObject>(&tracked->object);
  if (conflict == nullptr) {
    return std::nullopt;
  }
  if (parts_.overlay == nullptr) {
    return std::unexpected(LlError::not_initialized("overlay"));
  }
  const FileWalKey key{addr, snapshot->shared->incarnation, snapshot->shared->repo_id};
  auto view = parts_.overlay->conflict_view(core_, addr, key, *conflict);
  if (!view) {
    return std::unexpected(std::move(view.error()));
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>((*view)->data());
  // The text is shared with other holders, so the caller gets a copy of its own.
  return std::vector<std::uint8_t>(data, data + (*view)->size());
}

// Tries the sources in a fixed order and the first that applies wins: frozen content, staged
// content, inline content, local node, repository blob. Moving a later one forward could return
// content that an earlier one replaces.
std::expected<std::vector<std::uint8_t>, LlError> ReadOps::read_full_blob(std::uint64_t addr) const {
  auto snapshot = core_.inode_ops().inode_snapshot(addr);
  if (!snapshot) {
    return std::unexpected(LlError::internal("itable lookup failed on active inode"));
  }
  if (snapshot->attr.kind == InodeKind::Directory) {
    return std::unexpected(LlError::internal("read_full_blob called on a directory inode"));
  }
  // A detached file serves what its open handles froze.
  if (snapshot->detached) {
    // An empty optional falls through to the log and the backing, while a freezing error is
    // returned as it is.
    if (auto frozen = read_detached_snapshot(*snapshot->shared)) {
      return std::move(*frozen);
    }
  }
  // Staged content first; without the log it cannot be known, so that is a fault, not "none".
  {
    auto wal = core_.staging_ops().file_wal();
    if (!wal) {
      return std::unexpected(std::move(wal.error()));
    }
    const FileWalKey key{addr, snapshot->shared->incarnation, snapshot->shared->repo_id};
    // The log is asked for each kind of backing here, before any local node, whereas
    // read_backing_range skips it for ignored files and for local files with a node.
    if (auto staged = (*wal)->read(key)) {
      return std::move(*staged);
    }
  }
  if (std::holds_alternative<backing::Synthetic>(snapshot->backing)) {
    return core_.inode_ops().side_content(addr, snapshot->shared->incarnation).value_or(std::vector<std::uint8_t>());
  }
  // Decided before the searches for a node or a blob, so a newly created file reads as empty and
  // does not depend on finding either.
  if (const auto* local = std::get_if<backing::LocalOnly>(&snapshot->backing); local && local->node == nullptr) {
    return std::vector<std::uint8_t>();  // created here, nothing staged yet
  }
  if (auto node = backing_node(snapshot->backing)) {
    auto bytes = node->read_all();
    if (!bytes) {
      return std::unexpected(LlError::internal("local content node is not a file"));
    }
    return std::move(*bytes);
  }
  // With neither a node nor a blob id there is nothing to read, and that is reported as an error
  // instead of as an empty file.
  auto blob = backing_blob_oid(snapshot->backing);
  if (!blob) {
    return std::unexpected(LlError::internal("read_full_blob called on an inode without content"));
  }
  auto state = repo_state_of(addr);
  if (!state) {
    return std::unexpected(std::move(state.error()));
  }
  // The pointer to the data layer needs no test here because repo_state_of has already failed if
  // it is null.
  auto content = parts_.data->read_blob(*state, *blob);
  if (!content) {
    return std::unexpected(LlError(std::move(content.error())));
  }
  return std::move(*content);
}

// Resolves the address to its organization and repository, then asks the data layer for that
// repository's state. Success also proves that the data layer is present, which read_blob_range
// and read_full_blob rely on when they use it without a test of their own.
std::expected<std::shared_ptr<orvix_data::RepoState>, LlError> ReadOps::repo_state_of(std::uint64_t addr) const {
  auto org_repo = core_.inode_ops().resolve_org_repo(addr);
  if (!org_repo) {
    return std::unexpected(std::move(org_repo.error()));
  }
  if (parts_.data == nullptr) {
    return std::unexpected(LlError::not_initialized("data layer"));
  }
  auto state = parts_.data->repo_state(org_repo->first, org_repo->second);
  if (!state) {
    return std::unexpected(LlError(std::move(state.error())));
  }
  return std::move(*state);
}

}  // namespace orvixfs_core::orvix_ll
