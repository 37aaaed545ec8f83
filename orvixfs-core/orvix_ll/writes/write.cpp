// Writes and truncations at the inode level: tracked and locally created files stage their bytes
// in the write-ahead log, ignored and local-only files in their ephemeral node. Nothing is
// published here.
//
// Lock order of a write: the repository lock, write admission at the gate (a token), the gate's
// state_lock; all held across the write proper, released in the reverse order.
#include <algorithm>
#include <limits>
#include <variant>

#include "orvixfs-core/heap/ephemeral_heap.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/mutations/mutation_frame.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/overlay.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "platform/tracing.h"
#include "platform/overloaded.h"

namespace orvixfs_core::orvix_ll {

namespace {

constexpr const char* kIoTarget = "orvixfs_core::orvix_ll::io";
using orvix::platform::tracing::Level;

using orvix::platform::Overloaded;

// The parts of a record that a write needs, copied while the inode table's callback runs so that
// they can be used after it returns.
struct RecordCopy {
  InodeBacking backing;
  InodeKind kind = InodeKind::File;
  bool read_only = false;
};

// Where a file's content lives for a write or a truncation.
enum class Store : std::uint8_t { Log, Node, LinkNode };

}  // namespace

// Wraps do_write in a tracing span and logs a failure; the result passes through unchanged.
std::expected<std::pair<std::uint32_t, FileWalKey>, LlError> StagingOps::write(const InodeRef& inode, std::uint64_t offset,
                                                                               std::span<const std::uint8_t> data) {
  auto span = ORVIX_SPAN(Level::Debug, kIoTarget, "write", {"offset", offset}, {"ino", inode.addr()},
                         {"len", static_cast<std::uint64_t>(data.size())});
  auto entered = span.enter();
  auto result = do_write(inode, offset, data);
  if (!result) {
    ORVIX_DEBUG(kIoTarget, "write failed", {"error", result.error().debug()});
  }
  return result;
}

std::expected<std::pair<std::uint32_t, FileWalKey>, LlError> StagingOps::do_write(const InodeRef& inode, std::uint64_t offset,
                                                                                  std::span<const std::uint8_t> data) {
  return admitted_write(inode, offset, data, WriteMode::At);
}

// The offset of 0 is not used as a position: the store decides where the end is, the log in
// stage_append and the node by its current size.
std::expected<std::pair<std::uint32_t, FileWalKey>, LlError> StagingOps::append(const InodeRef& inode,
                                                                                std::span<const std::uint8_t> data,
                                                                                std::optional<WalUndo>* undo) {
  return admitted_write(inode, 0, data, WriteMode::Append, undo);
}

std::expected<FileWalKey, LlError> StagingOps::replace_content(const InodeRef& inode, std::span<const std::uint8_t> data,
                                                               std::optional<WalUndo>* undo) {
  auto written = admitted_write(inode, 0, data, WriteMode::Replace, undo);
  if (!written) {
    return std::unexpected(std::move(written.error()));
  }
  return written->second;
}

// Takes back a staged append or replacement, then the size in the record. Say a clean file of 10
// bytes had 5 appended: to_log noted 10 as the undo length and set the size to 15, and a Restored
// result here sets it back to 10. With other results the record is left alone, and without a log
// the answer is Changed.
WalRollBack StagingOps::roll_back_write(WalUndo undo) {
  auto wal = file_wal();
  if (!wal) {
    return WalRollBack::Changed;
  }
  // Both values are copied out before roll_back gets `undo`, because the record update below still
  // needs them.
  const FileWalKey key = undo.key;
  const std::uint64_t length = undo.length;
  const WalRollBack result = (*wal)->roll_back(undo);
  if (result == WalRollBack::Restored) {
    (void)core_.inode_ops().update_inode(key.addr, [&](InodeRecord& record) {
      // The length belongs to the incarnation named by the key. A detached record, or one of
      // another incarnation at the same address, keeps its own size.
      if (!record.detached && record.shared->incarnation == key.incarnation) {
        record.attr.size = length;
      }
    });
  }
  return result;
}

// The common path of write, append and replace_content. Content that may have to be fetched is
// read first without locks, then the frame is opened, its state locked and the path checked, and
// only then is the store changed. Since the fetched content may be outdated by that time, later
// steps compare it with the record again and answer Stale on a mismatch.
std::expected<std::pair<std::uint32_t, FileWalKey>, LlError> StagingOps::admitted_write(const InodeRef& inode,
                                                                                        std::uint64_t offset,
                                                                                        std::span<const std::uint8_t> data,
                                                                                        WriteMode mode,
                                                                                        std::optional<WalUndo>* undo) {
  const std::uint64_t ino = inode.addr();
  // Checked before anything is read or locked, for log and node alike. It also makes the casts of
  // data.size() to 32 bits in to_log and to_node lossless.
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(LlError(LlError::InvalidArgument{"write request exceeds u32"}));
  }
  // An inode that left the table has nothing to lock; the write reports it.
  if (!core_.inode_ops().inode_snapshot(ino)) {
    return write_to_backing(ino, offset, data, mode, nullptr, nullptr, undo);
  }
  // An ignored file's blob, and the stored content a first change of a committed file starts
  // from, are read before the locks.
  auto fetched = fetch_ignored_blob(ino);
  if (!fetched) {
    return std::unexpected(std::move(fetched.error()));
  }
  std::optional<SeedContent> seed;
  // A replacement keeps none of the old bytes, so reading them would be wasted work. An append or
  // a write at an offset needs them, as the log entry holds the file's whole content.
  if (mode != WriteMode::Replace) {
    auto read = fetch_seed_content(ino);
    if (!read) {
      return std::unexpected(std::move(read.error()));
    }
    seed = std::move(*read);
  }
  auto names = core_.inode_ops().resolve_org_repo(ino);
  if (!names) {
    return std::unexpected(std::move(names.error()));
  }
  // The frame is a local of this function, so what it holds lasts through the write and the
  // ignore_file_changed call below.
  auto frame = MutationFrame::for_inode(core_, ino, names->first, names->second);
  frame.lock_state();
  // Only what touched this file's path since admission conflicts with the write.
  auto path = core_.inode_ops().inode_repo_path(ino);
  if (!path || !frame.admits({*path})) {
    return std::unexpected(LlError(LlError::Stale{ino}));
  }
  // Both pointers refer to locals of this function and are good for this call only. The seed is
  // passed as mutable because backing_content moves its bytes out.
  auto written = write_to_backing(ino, offset, data, mode, *fetched ? &**fetched : nullptr, seed ? &*seed : nullptr, undo);
  // Only a write that succeeded is announced, and this happens while the frame is still held.
  if (written) {
    core_.inode_ops().ignore_file_changed(names->first, names->second, *path);
  }
  return written;
}

// Reads the blob of an ignored file that has no node yet, the case in which to_node must create
// one. Other inodes, including one that is gone, give an empty optional and not an error. The oid
// travels with the bytes so that the link step can tell whether they still belong to the file.
std::expected<std::optional<StagingOps::FetchedBlob>, LlError> StagingOps::fetch_ignored_blob(std::uint64_t ino) {
  auto before = core_.inode_ops().inode_snapshot(ino);
  const auto* ignored = before ? std::get_if<backing::Ignored>(&before->backing) : nullptr;
  const auto* blob = ignored && !ignored->node ? std::get_if<BlobObject>(&ignored->object) : nullptr;
  if (blob == nullptr) {
    return std::optional<FetchedBlob>();
  }
  auto names = core_.inode_ops().resolve_org_repo(ino);
  if (!names) {
    return std::unexpected(std::move(names.error()));
  }
  if (parts_.data == nullptr) {
    return std::unexpected(LlError::not_initialized("data layer"));
  }
  auto state = parts_.data->repo_state(names->first, names->second);
  if (!state) {
    return std::unexpected(LlError(std::move(state.error())));
  }
  auto bytes = parts_.data->read_blob(*state, blob->oid);
  if (!bytes) {
    return std::unexpected(LlError(std::move(bytes.error())));
  }
  return std::optional<FetchedBlob>(FetchedBlob{blob->oid, std::move(*bytes)});
}

// Reads ahead the bytes that stage_entry would otherwise have to read under the locks. An empty
// optional means there is nothing to prepare, while an error from the read itself ends the write.
std::expected<std::optional<StagingOps::SeedContent>, LlError> StagingOps::fetch_seed_content(std::uint64_t ino) {
  auto before = core_.inode_ops().inode_snapshot(ino);
  if (!before || before->detached || before->attr.kind != InodeKind::File) {
    return std::optional<SeedContent>();
  }
  // True for backings whose bytes come from the store: a tracked object that is not a directory,
  // and a blob copy without a local node. Files created here, synthetic files and ignored files
  // give false.
  const bool stored = std::visit(Overloaded{
                                     [](const backing::Tracked& b) { return !std::holds_alternative<TreeObject>(b.object); },
                                     [](const backing::BlobCopy& b) { return b.local == nullptr; },
                                     [](const auto&) { return false; },
                                 },
                                 before->backing);
  auto key = core_.read_ops().file_wal_key(ino);
  auto wal = file_wal();
  // Whatever stands in the way here is met again, and reported, by the staging under the locks.
  if (!stored || !key || !wal || (*wal)->contains(*key)) {
    return std::optional<SeedContent>();
  }
  // Called without a seed, so this call does the actual reading.
  auto content = backing_content(ino);
  if (!content) {
    return std::unexpected(std::move(content.error()));
  }
  // Content of a backing that changed while it was read would be checked against the wrong one.
  if (auto after = core_.inode_ops().inode_snapshot(ino); !after || after->backing != before->backing) {
    return std::optional<SeedContent>();
  }
  // The key and backing are kept beside the bytes because backing_content compares both with the
  // current record before it uses them.
  return std::optional<SeedContent>(SeedContent{*key, before->backing, std::move(content->content)});
}

namespace {

// A record's backing and where content written to it goes; only content bound for the service
// is staged in the log. None when the record left the table. `op` names the call in the faults
// of a record that takes no content ("write", "truncate").
struct Placement {
  RecordCopy copy;
  Store store = Store::Log;
};

// Copies the record inside the table's callback and chooses the store from the copy afterwards.
// The result has three forms: an error for an inode that cannot take content, an empty optional
// for a missing record, and a placement. The two callers treat the missing record differently: a
// write reports Stale, a truncation an internal error.
template <class Inodes>
std::expected<std::optional<Placement>, LlError> placement_of(const Inodes& inodes, std::uint64_t ino, std::string_view op) {
  auto copy = inodes.with(ino, [](const InodeRecord* record) -> std::optional<RecordCopy> {
    if (record == nullptr) {
      return std::nullopt;
    }
    return RecordCopy{record->backing, record->attr.kind, record->read_only};
  });
  if (!copy) {
    return std::optional<Placement>();
  }
  // Puts the call's name before the text, so "truncate" on a tracked directory reads "truncate
  // called on a directory inode".
  const auto fault = [&](std::string_view what) {
    return std::unexpected(LlError::internal_owned(std::string(op) + std::string(what)));
  };
  // An existing node wins wherever the backing can have one, since the file's current bytes are
  // there. Without a node, a blob copy or a file created here goes to the log, and an ignored blob
  // gets a node linked on its first change.
  auto store = std::visit(
      Overloaded{
          [&](const backing::Tracked& b) -> std::expected<Store, LlError> {
            if (std::holds_alternative<TreeObject>(b.object)) {
              return fault(" called on a directory inode");
            }
            return Store::Log;
          },
          [&](const backing::Synthetic&) -> std::expected<Store, LlError> {
            if (copy->kind != InodeKind::File) {
              return fault(" called on a non-file synthetic inode");
            }
            return Store::Log;
          },
          [&](const backing::BlobCopy& b) -> std::expected<Store, LlError> { return b.local ? Store::Node : Store::Log; },
          [&](const backing::LocalOnly& b) -> std::expected<Store, LlError> {
            if (b.node) {
              return Store::Node;
            }
            if (copy->kind != InodeKind::File) {
              return fault(" called on a non-file synthetic inode");
            }
            return Store::Log;  // created here and tracked: staged until its first publication
          },
          [&](const backing::Ignored& b) -> std::expected<Store, LlError> {
            // This test must come before those on the object: once a node is linked, the backing
            // still names the blob it came from, and LinkNode would link it a second time.
            if (b.node) {
              return Store::Node;
            }
            if (std::holds_alternative<TreeObject>(b.object)) {
              return fault(" called on a directory inode");
            }
            if (std::holds_alternative<ConflictedObject>(b.object)) {
              return std::unexpected(LlError::internal("conflicted file cannot be gitignored"));
            }
            // Directories and conflicts are ruled out above. The code that handles LinkNode relies
            // on this when it takes the BlobObject with std::get, which throws for another
            // alternative.
            return Store::LinkNode;
          },
      },
      copy->backing);
  if (!store) {
    return std::unexpected(std::move(store.error()));
  }
  return Placement{std::move(*copy), *store};
}

}  // namespace

// One write of write_to_backing, once its store is chosen.
struct StagingOps::BackingWrite {
  using Written = std::expected<std::pair<std::uint32_t, FileWalKey>, LlError>;
  // The references, the span and the pointers are borrowed; the object lives for one
  // write_to_backing call.
  OrvixLL& ll;
  const std::uint64_t ino;
  const std::uint64_t offset;
  const std::span<const std::uint8_t> data;
  const WriteMode mode;
  const Timestamp now;
  // What a missing log entry starts from, read before the locks; none to read it here.
  SeedContent* seed;
  // Takes what undoes a whole-file write or append staged in the log; none to keep nothing.
  std::optional<WalUndo>* undo;

  // Stages the bytes in the write-ahead log, then the record's size and time.
  [[nodiscard]] Written to_log(bool read_only);
  // Writes the ephemeral node: the backing's, or one linked from the blob (`link`, an ignored
  // file written for the first time).
  [[nodiscard]] Written to_node(const InodeBacking& backing, bool link, const FetchedBlob* fetched);
};

// Everything that can refuse the write is checked before the log is touched. The bytes are staged
// first and the record follows, so a failed staging leaves size and time as they were.
StagingOps::BackingWrite::Written StagingOps::BackingWrite::to_log(bool read_only) {
  if (auto writable = ll.inode_ops().ensure_writable(ino); !writable) {
    return std::unexpected(std::move(writable.error()));
  }
  if (read_only) {
    return std::unexpected(LlError(orvix_data::DataError(orvix_data::DataError::ReadOnly{})));
  }
  auto key = ll.read_ops().file_wal_key(ino);
  if (!key) {
    return std::unexpected(LlError(LlError::Stale{ino}));
  }
  auto wal = ll.staging_ops().file_wal();
  if (!wal) {
    return std::unexpected(std::move(wal.error()));
  }
  std::uint64_t at = offset;
  // The undo is collected in a local and handed out at the end, because its length may still have
  // to be filled in from the record. When the caller wants none, the log gets a null pointer and
  // `taken` keeps its defaults.
  WalUndo taken;
  WalUndo* record_undo = undo != nullptr ? &taken : nullptr;
  switch (mode) {
    case WriteMode::At: {
      auto written = ll.staging_ops().stage_write(**wal, *key, offset, data, seed);
      if (!written) {
        return std::unexpected(written.error().into_ll_error());
      }
      break;
    }
    case WriteMode::Append: {
      auto written = ll.staging_ops().stage_append(**wal, *key, data, seed, record_undo);
      if (!written) {
        return std::unexpected(written.error().into_ll_error());
      }
      // From here on the append is treated as a write at the offset the log chose.
      at = *written;
      break;
    }
    case WriteMode::Replace: {
      if (auto replaced = ll.staging_ops().stage_replace(**wal, *key, data, record_undo); !replaced) {
        return std::unexpected(replaced.error().into_ll_error());
      }
      break;
    }
  }
  bool stale = false;
  (void)ll.inode_ops().update_inode(ino, [&](InodeRecord& record) {
    // The file may have left its record while the bytes were being staged. The incarnation is
    // compared too, so that another file's size and time are not changed.
    if (record.detached || record.shared->incarnation != key->incarnation) {
      stale = true;
      return;
    }
    // Must run before the size is assigned below, or the undo would restore the new length instead
    // of the old one.
    if (taken.was_clean) {
      taken.length = record.attr.size;  // the size of the stored content the entry stood for
    }
    record.attr.modified = now;
    const std::uint64_t end = at + data.size();
    // A write inside the file must not shorten it. With a size of 100, 10 bytes at 50 end at 60
    // and the size stays 100; at 95 they end at 105 and the size becomes 105. A replacement by 10
    // bytes starts at 0 and sets the size to 10.
    record.attr.size = mode == WriteMode::Replace ? end : std::max(record.attr.size, end);
  });
  // Done before the stale check: the bytes are in the log even when the record has moved on, and
  // the caller needs the undo to take them back. A write at an offset hands out none.
  if (undo != nullptr && mode != WriteMode::At) {
    undo->emplace(std::move(taken));
  }
  if (stale) {
    return std::unexpected(LlError(LlError::Stale{ino}));  // the bytes stay staged
  }
  return std::pair{static_cast<std::uint32_t>(data.size()), *key};
}

// Writes into the ephemeral node and afterwards brings the record in line with it. With `link` the
// node is first made from the blob, and the record learns of it only after the write succeeded, so
// a failure before that leaves the old backing in place.
StagingOps::BackingWrite::Written StagingOps::BackingWrite::to_node(const InodeBacking& backing, bool link,
                                                                    const FetchedBlob* fetched) {
  std::shared_ptr<EphemeralNode> node = backing_node(backing);
  std::optional<vcs_proto::BlobOid> linked_from;
  if (link) {
    if (ll.parts().overlay == nullptr || ll.parts().ephemeral == nullptr) {
      return std::unexpected(LlError::not_initialized("overlay"));
    }
    const auto& blob = std::get<BlobObject>(std::get<backing::Ignored>(backing).object);
    // The bytes were fetched before the locks. If the file has since moved to another blob,
    // linking them would give it the wrong old content.
    if (fetched != nullptr && fetched->oid != blob.oid) {
      return std::unexpected(LlError(LlError::Stale{ino}));
    }
    auto linked =
        ll.parts().overlay->link_ephemeral(ll, *ll.parts().ephemeral, ino, blob.oid, fetched ? &fetched->bytes : nullptr);
    if (!linked) {
      return std::unexpected(std::move(linked.error()));
    }
    node = std::move(*linked);
    linked_from = blob.oid;
  }
  if (node == nullptr) {
    return std::unexpected(LlError::internal("local content node is missing"));
  }
  std::uint64_t at = offset;
  if (mode == WriteMode::Append) {
    at = node->attr().size;  // the repository lock serialises the writers of this node
  }
  // A replacement goes through here at offset 0. Over a node of 100 bytes, 30 new ones fill 0 to
  // 29, and set_len(30) then drops the old tail.
  auto written = node->write_at(at, data);
  if (!written) {
    return std::unexpected(LlError(written.error().into_fault()));
  }
  if (mode == WriteMode::Replace) {
    // Written first, then cut: the node never reads as emptied.
    if (auto cut = node->set_len(data.size()); !cut) {
      return std::unexpected(LlError(cut.error().into_fault()));
    }
  }
  // The size is read back from the node, so one line serves all three modes: it covers a write
  // inside the file, one past its end and a replacement.
  const std::uint64_t node_len = node->attr().size;
  bool stale = false;
  (void)ll.inode_ops().update_inode(ino, [&](InodeRecord& record) {
    if (record.detached) {
      stale = true;
      return;
    }
    // Records the new node beside its blob, so that placement_of finds it next time and picks
    // Node.
    if (linked_from) {
      record.backing = backing::Ignored{BlobObject{*linked_from}, node};
    }
    record.attr.size = node_len;
    record.attr.modified = now;
  });
  if (stale) {
    return std::unexpected(LlError(LlError::Stale{ino}));
  }
  // Looked up after the update. The caller gets the key together with the count, and a file that
  // has none by now is reported as stale.
  auto key = ll.read_ops().file_wal_key(ino);
  if (!key) {
    return std::unexpected(LlError(LlError::Stale{ino}));
  }
  return std::pair{static_cast<std::uint32_t>(data.size()), *key};
}

// Chooses the store from the record as it is now, not from what was seen before the locks, since
// the backing may have changed in between. `seed` matters for the log alone and `fetched` for a
// first link; the other branch ignores them.
std::expected<std::pair<std::uint32_t, FileWalKey>, LlError> StagingOps::write_to_backing(
    std::uint64_t ino, std::uint64_t offset, std::span<const std::uint8_t> data, WriteMode mode, const FetchedBlob* fetched,
    SeedContent* seed, std::optional<WalUndo>* undo) {
  // An inode evicted in a race is stale, not a broken invariant.
  const Timestamp now = Timestamp::now();
  auto placed = placement_of(parts_.inodes, ino, "write");
  if (!placed) {
    return std::unexpected(std::move(placed.error()));
  }
  if (!*placed) {
    return std::unexpected(LlError(LlError::Stale{ino}));
  }
  const RecordCopy& copy = (*placed)->copy;
  const Store store = (*placed)->store;
  BackingWrite write{core_, ino, offset, data, mode, now, seed, undo};
  if (store == Store::Log) {
    return write.to_log(copy.read_only);
  }
  return write.to_node(copy.backing, store == Store::LinkNode, fetched);
}

// Sets the length of a file, shorter or longer, in the same store a write would use. It opens no
// MutationFrame itself, and content read ahead comes in through `fetched` and `seed`; with null
// for either, the bytes are left to the staging or linking step to obtain.
std::expected<void, LlError> StagingOps::truncate(const InodeRef& inode, std::uint64_t size, const FetchedBlob* fetched,
                                                  SeedContent* seed) {
  const std::uint64_t ino = inode.addr();
  const Timestamp now = Timestamp::now();
  auto placed = placement_of(parts_.inodes, ino, "truncate");
  if (!placed) {
    return std::unexpected(std::move(placed.error()));
  }
  if (!*placed) {
    return std::unexpected(LlError::internal("itable lookup failed on active inode"));
  }
  const RecordCopy& copy = (*placed)->copy;
  const Store store = (*placed)->store;
  if (store == Store::Log) {
    if (auto writable = core_.inode_ops().ensure_writable(ino); !writable) {
      return std::unexpected(std::move(writable.error()));
    }
    if (copy.read_only) {
      return std::unexpected(LlError(orvix_data::DataError(orvix_data::DataError::ReadOnly{})));
    }
    auto key = core_.read_ops().file_wal_key(ino);
    if (!key) {
      return std::unexpected(std::move(key.error()));
    }
    auto wal = file_wal();
    if (!wal) {
      return std::unexpected(std::move(wal.error()));
    }
    if (auto cut = stage_truncate(**wal, *key, size, seed); !cut) {
      return std::unexpected(cut.error().into_ll_error());
    }
    (void)core_.inode_ops().update_inode(ino, [&](InodeRecord& record) {
      // The size is taken as given, without the maximum a write uses: from 100, a truncation to 40
      // records 40 and one to 250 records 250.
      record.attr.size = size;
      record.attr.modified = now;
    });
    // Called after the record has its new size, here and at the end of the node path, and skipped
    // when the truncation failed.
    core_.inode_ops().ignore_content_changed(ino);
    return {};
  }
  std::shared_ptr<EphemeralNode> node = backing_node(copy.backing);
  std::optional<vcs_proto::BlobOid> linked_from;
  if (store == Store::LinkNode) {
    if (parts_.overlay == nullptr || parts_.ephemeral == nullptr) {
      return std::unexpected(LlError::not_initialized("overlay"));
    }
    const auto& blob = std::get<BlobObject>(std::get<backing::Ignored>(copy.backing).object);
    // The same check as in to_node: bytes of a blob the file no longer refers to must not become
    // its content.
    if (fetched != nullptr && fetched->oid != blob.oid) {
      return std::unexpected(LlError(LlError::Stale{ino}));
    }
    auto linked = parts_.overlay->link_ephemeral(core_, *parts_.ephemeral, ino, blob.oid, fetched ? &fetched->bytes : nullptr);
    if (!linked) {
      return std::unexpected(std::move(linked.error()));
    }
    node = std::move(*linked);
    linked_from = blob.oid;
  }
  if (node == nullptr) {
    return std::unexpected(LlError::internal("local content node is missing"));
  }
  // If this fails, the record keeps its backing and size; a node linked just above has not been
  // entered in it yet.
  if (auto cut = node->set_len(size); !cut) {
    return std::unexpected(LlError(cut.error().into_fault()));
  }
  (void)core_.inode_ops().update_inode(ino, [&](InodeRecord& record) {
    // Without this the record would still show no node, and the next change would link the blob
    // afresh and lose the cut.
    if (linked_from) {
      record.backing = backing::Ignored{BlobObject{*linked_from}, node};
    }
    record.attr.size = size;
    record.attr.modified = now;
  });
  core_.inode_ops().ignore_content_changed(ino);
  return {};
}

}  // namespace orvixfs_core::orvix_ll
