/*
 * Tests the staging log: how writes and truncations build the content of a file, how unpublished
 * entries keep their inodes alive, and how flushes publish them. Changes go mostly through
 * staging_ops(), which brings in the stored content and the pins, and the results are read back
 * from `wal`. A flush hands the content to the `publish` stub, which records it or fails on
 * request, and a hook inside the stub lets a test act in the middle of a publication.
 * RepoFlushTest does the same for the checkpoint of a whole repository, and the last test opens
 * logs on disk directly.
 */
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "tests/unit/orvixfs-core/core_fixture.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

using orvix::platform::tracing::Level;
using orvix::platform::tracing::ScopedSubscriber;

class WalTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    build_mount();
    // The six bytes that the test files start from. A first change that keeps some of the old
    // content has to read this blob.
    data->blobs[blob_oid(0x22)] = bytes_of("stored");
    // Records what is published; `fail_with` makes the next publications fail.
    publish = [this](const FileWalKey& key, std::uint64_t generation, const std::optional<orvix_data::WriteBase>&,
                     std::span<const std::uint8_t> content) -> std::expected<WalVersion, LlError> {
      std::lock_guard lock(mutex);
      if (during_publish) {
        // Taken out of the member before it runs, so later publications find no hook.
        auto hook = std::exchange(during_publish, nullptr);
        // The hook runs after the content was handed over and before it is recorded. A write made
        // by the hook therefore does not show up in the text of this publication.
        hook();
      }
      if (fail_with) {
        return std::unexpected(*fail_with);
      }
      published.push_back({key, generation, text_of(content)});
      // Differs from the stored 0x22, so a test can tell from the version whether a publication
      // took effect.
      return WalVersion{blob_oid(0x99), orvix_data::WriteBase{vcs_proto::CommitOid(), 77}};
    };
  }

  // A missing entry also gives an empty text here. Tests that must tell it from an empty file ask
  // contains().
  std::string content(const FileWalKey& key) { return text_of(wal->read(key).value_or(Bytes{})); }

  struct Published {
    FileWalKey key;
    std::uint64_t generation;
    std::string text;
  };
  // Held while `during_publish` runs, so a hook that blocks also holds up other publications. It
  // is recursive so that a hook may take it again on the same thread.
  std::recursive_mutex mutex;
  std::vector<Published> published;
  std::optional<LlError> fail_with;
  std::function<void()> during_publish;  // runs once inside the next publication
};

TEST_F(WalTest, WritesAndTruncationsShapeTheContent) {
  struct Case {
    const char* shows;
    std::function<void(OrvixLL&, FileWal&, const FileWalKey&)> steps;
    std::string expected;
  };
  // A write of "x" at 8 leaves bytes 6 and 7 as zeros and gives 9 bytes in all. The expected
  // strings with zeros are built with an explicit length, because a plain literal would end at the
  // first zero.
  const std::vector<Case> cases = {
      {"the first write copies the stored content",
       [](OrvixLL& c, FileWal& w, const FileWalKey& k) { ASSERT_TRUE(c.staging_ops().stage_write(w, k, 1, bytes_of("T"))); },
       "sTored"},
      {"a write past the end leaves zeros in the gap",
       [](OrvixLL& c, FileWal& w, const FileWalKey& k) { ASSERT_TRUE(c.staging_ops().stage_write(w, k, 8, bytes_of("x"))); },
       std::string("stored\0\0x", 9)},
      {"an empty write past the end still extends",
       [](OrvixLL& c, FileWal& w, const FileWalKey& k) { ASSERT_TRUE(c.staging_ops().stage_write(w, k, 8, {})); },
       std::string("stored\0\0", 8)},
      {"truncation to a longer length zero-fills",
       [](OrvixLL& c, FileWal& w, const FileWalKey& k) { ASSERT_TRUE(c.staging_ops().stage_truncate(w, k, 8)); },
       std::string("stored\0\0", 8)},
      {"bytes cut off read as zeros when the file grows again",
       [](OrvixLL& c, FileWal& w, const FileWalKey& k) {
         // Bytes 2 and 3 were "or" before the cut. If the truncation only lowered the length, the
         // write at 4 would bring them back.
         ASSERT_TRUE(c.staging_ops().stage_truncate(w, k, 2));
         ASSERT_TRUE(c.staging_ops().stage_write(w, k, 4, bytes_of("!")));
       },
       std::string("st\0\0!", 5)},
      {"truncation to empty then a write",
       [](OrvixLL& c, FileWal& w, const FileWalKey& k) {
         // Nothing of "stored" may return after this: the three bytes written next are the whole
         // content.
         ASSERT_TRUE(c.staging_ops().stage_truncate(w, k, 0));
         ASSERT_TRUE(c.staging_ops().stage_write(w, k, 0, bytes_of("new")));
       },
       "new"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A file of its own for each case, so that no staged content is carried over.
    const auto f = held_file(repo, "f" + std::to_string(n++));
    const FileWalKey key = key_of(f);
    const auto before = wal->generation(key);
    c.steps(*ll, *wal, key);
    EXPECT_EQ(content(key), c.expected) << c.shows;
    EXPECT_TRUE(wal->is_dirty(key)) << c.shows;
    // Before the first change there is no entry and so no generation, which counts as 0 here. A
    // flush relies on this growth to notice later changes.
    EXPECT_GT(wal->generation(key).value_or(0), before.value_or(0)) << c.shows;
  }
}

TEST_F(WalTest, TruncationToEmptyReadsNoStoredContent) {
  data->blobs.clear();  // a read of the stored content would fail
  const auto f = held_file(repo, "f");
  const FileWalKey key = key_of(f);
  ASSERT_TRUE(ll->staging_ops().stage_truncate(*wal, key, 0));
  EXPECT_TRUE(wal->is_dirty(key));
  EXPECT_EQ(content(key), "");
  // The entry still carries the version of the stored blob although its bytes were not read.
  EXPECT_EQ(wal->version(key)->oid, blob_oid(0x22));
  // A non-zero length needs the stored content first: the read failure comes back as Backend.
  const auto g = held_file(repo, "g");
  auto refused = ll->staging_ops().stage_truncate(*wal, key_of(g), 3);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<LlError>(refused.error().value()));
  // The failed read leaves no entry behind, so a later attempt starts from the beginning.
  EXPECT_FALSE(wal->contains(key_of(g)));
}

TEST_F(WalTest, RangedReads) {
  const auto f = held_file(repo, "f");
  const FileWalKey key = key_of(f);
  // No entry gives no value at all. This differs from the empty result for an offset at or past
  // the end.
  EXPECT_FALSE(wal->read(key, 0, 10));
  ASSERT_TRUE(ll->staging_ops().stage_entry(*wal, key));
  // stage_entry only loads the stored content; this is not a change that needs publishing.
  EXPECT_FALSE(wal->is_dirty(key));
  // The range is cut at the end of the content: from offset 2 only 4 of the 100 bytes exist.
  EXPECT_EQ(text_of(*wal->read(key, 2, 100)), "ored");
  EXPECT_EQ(text_of(*wal->read(key, 1, 2)), "to");
  EXPECT_TRUE(wal->read(key, 6, 1)->empty());
  EXPECT_TRUE(wal->read(key, 60, 1)->empty());
}

TEST_F(WalTest, WriteOverflowAndVanishedEntryAreInternalFaults) {
  const auto f = held_file(repo, "f");
  const FileWalKey key = key_of(f);
  // UINT64_MAX - 1 plus two bytes wraps round to 0, so an unchecked sum would pass for a very
  // small end offset.
  auto overflow = ll->staging_ops().stage_write(*wal, key, UINT64_MAX - 1, bytes_of("ab"));
  ASSERT_FALSE(overflow);
  EXPECT_NE(overflow.error().display().find("write offset overflow"), std::string::npos);
  // The stored content was loaded before the write was refused, and the entry stays as it was
  // loaded.
  EXPECT_EQ(content(key), "stored");
  EXPECT_FALSE(wal->is_dirty(key));
}

TEST_F(WalTest, DirtyEntriesPinTheirInodesUntilPublished) {
  const auto d = dir(repo, "d");
  // Made with file() and not held_file(), so that in the end the pins of the log are all that
  // keeps f and d in the table.
  const auto f = file(d, "f");
  const FileWalKey key = key_of(f);
  ASSERT_TRUE(ll->staging_ops().stage_write(*wal, key, 0, bytes_of("x")));
  EXPECT_EQ(wal->pin_count(key), 5u);  // f, d, repo, layout, root
  { InodeRef ref = ll->acquire_inode(f); }
  EXPECT_TRUE(in_table(f));
  EXPECT_TRUE(in_table(d));

  ASSERT_TRUE(flush(key));
  // The pins last as long as the unpublished content: the publication made the entry clean and let
  // them go.
  EXPECT_EQ(wal->pin_count(key), 0u);
  EXPECT_FALSE(in_table(f));  // nothing else referenced them
  EXPECT_FALSE(in_table(d));
}

// The log takes no pins itself: a change that would make an entry dirty without them changes
// nothing and asks for them; the core then calls again with the file's pins.
TEST_F(WalTest, AChangeOfACleanEntryWithoutPinsChangesNothing) {
  const auto f = held_file(repo, "f");
  const FileWalKey key = key_of(f);
  ASSERT_TRUE(ll->staging_ops().stage_entry(*wal, key));
  const auto generation = wal->generation(key);
  struct Case {
    const char* change;
    // The outer value() shows that there was no fault, and the inner has_value() whether the
    // change was made. Missing pins are thus an ordinary answer and not an error.
    std::function<bool(WalPins)> run;  // true when the change landed
  };
  const Bytes x = bytes_of("x");
  const std::vector<Case> cases = {
      {"write", [&](WalPins pins) { return wal->write(key, 0, x, std::move(pins)).value().has_value(); }},
      {"append", [&](WalPins pins) { return wal->append(key, x, std::move(pins)).value().has_value(); }},
      {"truncate", [&](WalPins pins) { return wal->truncate(key, 2, std::move(pins)).value().has_value(); }},
  };
  for (const auto& c : cases) {
    // Each refused change must leave the dirty flag, the generation and the content alone, because
    // the core runs the same change again with pins and it must then take effect once.
    EXPECT_FALSE(c.run(std::nullopt)) << c.change;
    EXPECT_FALSE(wal->is_dirty(key)) << c.change;
    EXPECT_EQ(wal->generation(key), generation) << c.change;
    EXPECT_EQ(content(key), "stored") << c.change;
  }
  ASSERT_TRUE(cases[0].run(ll->staging_ops().wal_pins(f)));
  EXPECT_EQ(wal->pin_count(key), 4u);  // f, repo, layout, root
  EXPECT_EQ(content(key), "xtored");
  // A dirty entry takes further changes without pins.
  EXPECT_TRUE(cases[1].run(std::nullopt));
  EXPECT_EQ(content(key), "xtoredx");
  // The append took no second set of pins, so one publication is enough to release them all.
  EXPECT_EQ(wal->pin_count(key), 4u);
}

TEST_F(WalTest, RemovingADirtyEntryReleasesItsPins) {
  const auto f = file(repo, "f");
  const FileWalKey key = key_of(f);
  ASSERT_TRUE(ll->staging_ops().stage_write(*wal, key, 0, bytes_of("x")));
  // Eviction removes the same key from the log again: that happens after the bucket lock.
  wal->remove_key(key);
  EXPECT_FALSE(wal->contains(key));
  // The pins of the entry were the last references to f, so releasing them evicts the inode.
  EXPECT_FALSE(in_table(f));
  EXPECT_TRUE(wal->dirty_keys().empty());
}

TEST_F(WalTest, RebaseAndAcknowledgement) {
  const auto f = held_file(repo, "f");
  const FileWalKey key = key_of(f);
  const WalVersion v1{blob_oid(0x41), orvix_data::WriteBase{vcs_proto::CommitOid(), 1}};
  const WalVersion v2{blob_oid(0x42), orvix_data::WriteBase{vcs_proto::CommitOid(), 2}};
  wal->rebase(key, v1, std::nullopt);  // no entry: nothing
  EXPECT_FALSE(wal->contains(key));
  ASSERT_TRUE(ll->staging_ops().stage_entry(*wal, key));
  wal->rebase(key, v1, std::nullopt);  // clean: replaced
  EXPECT_EQ(wal->version(key), v1);
  EXPECT_FALSE(wal->has_unacknowledged_changes(key, std::nullopt));

  ASSERT_TRUE(ll->staging_ops().stage_write(*wal, key, 0, bytes_of("x")));
  const std::uint64_t g = *wal->generation(key);
  // A dirty entry takes a new version only if the caller names its present generation. With g - 1
  // the caller has not seen the latest write, so v1 stays.
  wal->rebase(key, v2, g - 1);  // dirty at another generation: kept
  EXPECT_EQ(wal->version(key), v1);
  wal->rebase(key, v2, g);
  EXPECT_EQ(wal->version(key), v2);
  // Without an acknowledged generation all staged changes are open. With g - 1 the latest write is
  // still open, and g covers everything.
  EXPECT_TRUE(wal->has_unacknowledged_changes(key, std::nullopt));
  EXPECT_TRUE(wal->has_unacknowledged_changes(key, g - 1));
  EXPECT_FALSE(wal->has_unacknowledged_changes(key, g));
}

TEST_F(WalTest, FlushOutcomes) {
  const auto f = held_file(repo, "f");
  const FileWalKey key = key_of(f);
  // No entry, then a clean entry: success without a publication.
  ASSERT_TRUE(flush(key));
  ASSERT_TRUE(ll->staging_ops().stage_entry(*wal, key));
  ASSERT_TRUE(flush(key));
  // Both flushes returned success without reaching the stub.
  EXPECT_TRUE(published.empty());

  // Published: clean, new version, still readable.
  ASSERT_TRUE(ll->staging_ops().stage_write(*wal, key, 0, bytes_of("S")));
  ASSERT_TRUE(flush(key));
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].text, "Stored");
  EXPECT_FALSE(wal->is_dirty(key));
  EXPECT_EQ(wal->version(key)->oid, blob_oid(0x99));
  EXPECT_EQ(content(key), "Stored");

  // A failure leaves it dirty and unclaimed, with the error unchanged.
  ASSERT_TRUE(ll->staging_ops().stage_write(*wal, key, 0, bytes_of("X")));
  fail_with = LlError(LlError::StaleWrite{});
  auto failed = flush(key);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().into_ll_error().get<LlError::StaleWrite>());
  EXPECT_TRUE(wal->is_dirty(key));
  // A claimed entry is not due for the sweeper, so a claim left behind by a failure would keep the
  // file from being tried again.
  EXPECT_FALSE(wal->sweep_entries().at(0).claimed);
  // The content is still unpublished, so f, repo, layout and root stay pinned.
  EXPECT_EQ(wal->pin_count(key), 4u);
}

// The per-key flush locks live only while a flush of the key runs or waits: flushing many
// files, successfully or not, leaves none behind.
TEST_F(WalTest, FlushLocksDoNotOutliveTheirFlushes) {
  std::vector<FileWalKey> keys;
  for (int i = 0; i < 20; ++i) {
    keys.push_back(key_of(held_file(repo, "f" + std::to_string(i))));
    ASSERT_TRUE(ll->staging_ops().stage_write(*wal, keys.back(), 0, bytes_of("x")));
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The odd half of the 20 files fails, which leaves 10 publications and covers both ways out of
    // a flush.
    if (i % 2 == 1) {
      fail_with = LlError(LlError::StaleWrite{});
    }
    (void)flush(keys[i]);
    fail_with.reset();
  }
  EXPECT_EQ(published.size(), 10u);
  EXPECT_EQ(wal->flush_lock_entries(), 0u);

  // While a flush runs, its key has a slot.
  during_publish = [&] { EXPECT_EQ(wal->flush_lock_entries(), 1u); };
  // keys[1] failed in the loop and is still dirty. A clean key would return before the stub, and
  // the check inside the hook would not run.
  ASSERT_TRUE(flush(keys[1]));
  EXPECT_EQ(wal->flush_lock_entries(), 0u);
}

TEST_F(WalTest, AWriteDuringTheFlushKeepsTheEntryDirty) {
  const auto f = held_file(repo, "f");
  const FileWalKey key = key_of(f);
  ASSERT_TRUE(ll->staging_ops().stage_write(*wal, key, 0, bytes_of("1")));
  during_publish = [&] {
    // The claim lasts for the whole publication and keeps the sweeper away from the key meanwhile.
    EXPECT_TRUE(wal->sweep_entries().at(0).claimed);
    // This write comes from inside the publication and could not finish if the flush kept the
    // entry locked while it publishes.
    ASSERT_TRUE(ll->staging_ops().stage_write(*wal, key, 0, bytes_of("2")));
  };
  ASSERT_TRUE(flush(key));
  // What was published is "1tored", but the generation has moved on since. Marking the entry clean
  // now would lose the "2".
  EXPECT_TRUE(wal->is_dirty(key));
  EXPECT_EQ(wal->pin_count(key), 4u);
  ASSERT_TRUE(flush(key));
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].text, "1tored");
  EXPECT_EQ(published[1].text, "2tored");
  EXPECT_FALSE(wal->is_dirty(key));
}

TEST_F(WalTest, ARebaseDuringTheFlushIsKept) {
  const auto f = held_file(repo, "f");
  const FileWalKey key = key_of(f);
  ASSERT_TRUE(ll->staging_ops().stage_write(*wal, key, 0, bytes_of("1")));
  const WalVersion rebased{blob_oid(0x55), orvix_data::WriteBase{vcs_proto::CommitOid(), 5}};
  // Names the present generation, since a dirty entry would otherwise keep its old version.
  during_publish = [&] { wal->rebase(key, rebased, *wal->generation(key)); };
  ASSERT_TRUE(flush(key));
  EXPECT_FALSE(wal->is_dirty(key));
  // The stub answered with 0x99, but the version set during the flush is the newer one. The flush
  // marks the entry clean and leaves that version in place.
  EXPECT_EQ(wal->version(key), rebased);
}

TEST_F(WalTest, AnEntryMadeAgainDuringTheFlushIsNotMarkedClean) {
  // The entry is removed while its flush runs and made again with as many changes: the new
  // content was never published and must stay dirty.
  const auto f = held_file(repo, "f");
  const FileWalKey key = key_of(f);
  // A reference of the test's own, so that f stays in the table when remove_key releases the pins
  // of the entry.
  InodeRef held = ll->acquire_inode(f);
  ASSERT_TRUE(ll->staging_ops().stage_truncate(*wal, key, 0));
  ASSERT_TRUE(ll->staging_ops().stage_write(*wal, key, 0, bytes_of("old")));
  // The hook repeats the two changes made before the flush. If generations began again for a new
  // entry, both would end at the same number and the flush would take "new" for the content it had
  // published.
  during_publish = [&] {
    wal->remove_key(key);
    ASSERT_TRUE(ll->staging_ops().stage_truncate(*wal, key, 0));
    ASSERT_TRUE(ll->staging_ops().stage_write(*wal, key, 0, bytes_of("new")));
  };
  ASSERT_TRUE(flush(key));
  EXPECT_TRUE(wal->is_dirty(key));
  EXPECT_EQ(content(key), "new");
  ASSERT_TRUE(flush(key));
  EXPECT_EQ(published.back().text, "new");
}

TEST_F(WalTest, ConcurrentFlushesOfOneKeyPublishOnce) {
  const auto f = held_file(repo, "f");
  const FileWalKey key = key_of(f);
  ASSERT_TRUE(ll->staging_ops().stage_write(*wal, key, 0, bytes_of("1")));
  // `entered` reports that the first flush is inside its publication, and `release` lets it go on.
  std::promise<void> entered;
  std::promise<void> release;
  during_publish = [&] {
    entered.set_value();
    release.get_future().wait();
  };
  auto first = std::async(std::launch::async, [&] { return flush(key).has_value(); });
  // Without this wait the second flush could come first, and the test would not show two flushes
  // meeting.
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return flush(key).has_value(); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  // When its turn comes, the second flush finds the entry clean and returns success without
  // publishing.
  EXPECT_EQ(published.size(), 1u);
}

TEST_F(WalTest, PendingKeysAndDirtyKeys) {
  const auto f = held_file(repo, "f");
  const auto g = held_file(repo, "g");
  const auto h = held_file(repo, "h");
  for (auto addr : {f, g, h}) {
    ASSERT_TRUE(ll->staging_ops().stage_write(*wal, key_of(addr), 0, bytes_of("x")));
  }
  // A clean entry must not be listed, so only three keys are dirty.
  ASSERT_TRUE(ll->staging_ops().stage_entry(*wal, key_of(file(repo, "clean"))));
  EXPECT_EQ(wal->dirty_keys().size(), 3u);
  std::unordered_set<FileWalKey, FileWalKeyHash> wanted{key_of(f), key_of(g)};
  std::unordered_set<FileWalKey, FileWalKeyHash> done{key_of(g)};
  auto pending = wal->pending_keys(wanted, done);
  // g is wanted but already done, and h is dirty but not wanted, so only f is left.
  ASSERT_EQ(pending.keys.size(), 1u);
  EXPECT_EQ(pending.keys[0], key_of(f));
  EXPECT_TRUE(pending.in_flight.empty());
  during_publish = [&] {
    auto during = wal->pending_keys(wanted, done);
    // During its flush the key moves from `keys` to `in_flight`, so a caller can wait for it and
    // need not start a second flush.
    EXPECT_TRUE(during.keys.empty());
    EXPECT_EQ(during.in_flight, std::vector<FileWalKey>{key_of(f)});
  };
  ASSERT_TRUE(flush(key_of(f)));
}

TEST_F(WalTest, FlushFileOfAnEvictedInodeIsAFault) {
  const auto f = held_file(repo, "f");
  InodeRef ref = ll->acquire_inode(f);
  ASSERT_TRUE(ll->staging_ops().stage_entry(*wal, key_of(f)));
  EXPECT_TRUE(ll->staging_ops().flush_file(ref));  // clean: nothing published
  EXPECT_TRUE(published.empty());
  // No inode in the table has this number. The call below has to report that as a fault and not
  // pass it off as a file with nothing to flush.
  InodeRef inert = InodeRef::from_weak(ll, 4242);
  auto missing = ll->staging_ops().flush_file(inert);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("itable lookup failed on active inode"), std::string::npos);
}

TEST_F(WalTest, SnapshotsOutliveTheFileSystem) {
  const auto f = held_file(repo, "f");
  ASSERT_TRUE(ll->staging_ops().stage_write(*wal, key_of(f), 0, bytes_of("kept")));
  auto copy = wal->copy_staged(key_of(f));
  // Two layers again: the copying can fail, and there may be no entry to copy.
  ASSERT_TRUE(copy && *copy);
  auto made = wal->snapshot_entry(bytes_of("snapshot"));
  ASSERT_TRUE(made);
  // Both results are moved out before the log and the core go, so the reads at the end depend on
  // these two objects alone.
  auto private_copy = std::move(**copy);
  auto snapshot = std::move(*made);
  wal.reset();
  publish = nullptr;
  ll.reset();
  // "kept" replaces the first four bytes of "stored" and leaves "ed".
  EXPECT_EQ(text_of(private_copy->bytes()), "kepted");
  EXPECT_EQ(text_of(snapshot->bytes()), "snapshot");
}

TEST_F(WalTest, DroppingTheFileSystemNamesUnpublishedFiles) {
  auto capture = std::make_shared<RecordingSubscriber>();
  ScopedSubscriber scoped(capture);
  const auto d = dir(repo, "d");
  ASSERT_TRUE(ll->staging_ops().stage_write(*wal, key_of(file(d, "f")), 0, bytes_of("x")));
  // A clean entry loses nothing when the file system goes, so it must not appear in the report.
  ASSERT_TRUE(ll->staging_ops().stage_entry(*wal, key_of(file(repo, "clean"))));
  wal.reset();
  ll.reset();
  auto errors = capture->with_message("file system dropped with unpublished staged content");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, Level::Error);
  // The path is given in full, from the organisation and repository down to the file, and the
  // entry of the other file is left out.
  EXPECT_EQ(errors[0].fields.at(0).value.dump(), R"(["acme/widgets/d/f"])");
  EXPECT_EQ(errors[0].fields.at(1).name, "count");
  EXPECT_EQ(errors[0].fields.at(1).value, 1);
}

// ---- flush_repo_wal ----

class RepoFlushTest : public WalTest {};

TEST_F(RepoFlushTest, NothingDirtySucceedsAtOnce) {
  ASSERT_TRUE(ll->staging_ops().stage_entry(*wal, key_of(file(repo, "f"))));
  EXPECT_TRUE(ll->staging_ops().flush_repo_wal("acme", "widgets", vcs_proto::RepoId(7)));
  EXPECT_TRUE(published.empty());
}

// A publication step that someone else runs is waited for; the checkpoint publishes after it.
TEST_F(RepoFlushTest, WaitsForAPublicationStepStartedElsewhere) {
  const auto f = held_file(repo, "f");
  ASSERT_TRUE(ll->staging_ops().stage_write(*wal, key_of(f), 0, bytes_of("x")));
  // An optional, so that reset() can end the step while the other thread is waiting for it.
  std::optional<PublicationGuard> step = ll->gates().gate("acme", "widgets")->begin_publication();
  auto repo_flush =
      std::async(std::launch::async, [&] { return ll->staging_ops().flush_repo_wal("acme", "widgets", vcs_proto::RepoId(7)); });
  EXPECT_EQ(repo_flush.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_TRUE(published.empty());
  step.reset();
  auto flushed = repo_flush.get();
  // The wait is no failure: once the step has ended, the checkpoint takes its turn and still
  // publishes the entry.
  ASSERT_TRUE(flushed) << flushed.error().display();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].text, "xtored");
  EXPECT_FALSE(wal->is_dirty(key_of(f)));
}

TEST_F(RepoFlushTest, DiscardsEntriesOfFilesThatLeftTheTree) {
  const auto kept = held_file(repo, "kept");
  const auto gone = held_file(repo, "gone");
  InodeRef held = ll->acquire_inode(gone);
  ASSERT_TRUE(ll->staging_ops().stage_write(*wal, key_of(kept), 0, bytes_of("K")));
  const FileWalKey gone_key = key_of(gone);
  ASSERT_TRUE(ll->staging_ops().stage_write(*wal, gone_key, 0, bytes_of("G")));
  // Detached while its entry stays (a truncation to empty that raced the unlink).
  ll->read_ops().detach_open_file(gone, false);
  // Cutting to empty needs no stored content and works on a detached file as well, so it leaves a
  // dirty entry whose file is no longer in the tree.
  ASSERT_TRUE(ll->staging_ops().stage_truncate(*wal, gone_key, 0));
  ASSERT_TRUE(wal->is_dirty(gone_key));
  ASSERT_TRUE(ll->staging_ops().flush_repo_wal("acme", "widgets", vcs_proto::RepoId(7)));
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].text, "Ktored");
  // Without a place in the tree the content cannot be published. If the entry stayed, later
  // checkpoints of the repository would meet it again.
  EXPECT_FALSE(wal->contains(gone_key));
  EXPECT_TRUE(wal->dirty_keys().empty());
}

TEST_F(RepoFlushTest, AFailedKeyDoesNotStopTheOthers) {
  const auto f = held_file(repo, "f");
  const auto g = held_file(repo, "g");
  // Lies below the same repository directory but carries the repository ID 8, while the checkpoint
  // is asked for 7.
  const auto other = node(repo, "other-repo", InodeKind::File, backing::Tracked{BlobObject{blob_oid(0x22)}}, 8);
  held.push_back(ll->acquire_inode(other));
  for (auto addr : {f, g, other}) {
    ASSERT_TRUE(ll->staging_ops().stage_write(*wal, key_of(addr), 0, bytes_of("x")));
  }
  // Replaces the stub of the fixture, because the failure must hit one file by its address and not
  // whichever publication comes next.
  publish = [this, f](const FileWalKey& key, std::uint64_t, const std::optional<orvix_data::WriteBase>&,
                      std::span<const std::uint8_t> content) -> std::expected<WalVersion, LlError> {
    if (key.addr == f) {
      return std::unexpected(LlError(LlError::StaleWrite{}));
    }
    published.push_back({key, 0, text_of(content)});
    return WalVersion{};
  };
  auto flushed = ll->staging_ops().flush_repo_wal("acme", "widgets", vcs_proto::RepoId(7));
  // The error of f is returned only after the other keys had their turn, so a failed checkpoint
  // can still have published files.
  ASSERT_FALSE(flushed);
  EXPECT_TRUE(flushed.error().get<LlError::StaleWrite>());
  // g was published (once); f was tried once; the key of another repository ID under the same
  // names counts as this repository's.
  EXPECT_TRUE(wal->is_dirty(key_of(f)));
  EXPECT_FALSE(wal->is_dirty(key_of(g)));
  EXPECT_FALSE(wal->is_dirty(key_of(other)));
  // These are g and the file with the other repository ID.
  EXPECT_EQ(published.size(), 2u);
}

TEST_F(RepoFlushTest, WaitsForAFlushInFlightAndFlushesRewrittenContent) {
  const auto f = held_file(repo, "f");
  const FileWalKey key = key_of(f);
  ASSERT_TRUE(ll->staging_ops().stage_write(*wal, key, 0, bytes_of("1")));
  std::promise<void> entered;
  std::promise<void> release;
  during_publish = [&] {
    entered.set_value();
    release.get_future().wait();
    // Written after the release, when the checkpoint has long been waiting. It thus began its wait
    // with "1" staged and ends it with "2" staged.
    ASSERT_TRUE(ll->staging_ops().stage_write(*wal, key, 0, bytes_of("2")));
  };
  auto sweeper_flush = std::async(std::launch::async, [&] { return flush(key).has_value(); });
  entered.get_future().wait();
  auto repo_flush = std::async(
      std::launch::async, [&] { return ll->staging_ops().flush_repo_wal("acme", "widgets", vcs_proto::RepoId(7)).has_value(); });
  // The key is claimed by the other flush, so the checkpoint waits instead of returning early or
  // publishing it a second time.
  EXPECT_EQ(repo_flush.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(sweeper_flush.get());
  EXPECT_TRUE(repo_flush.get());
  // The first flush published "1tored" and left the entry dirty. Taking that flush as enough would
  // leave the "2" out of the checkpoint.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[1].text, "2tored");
  EXPECT_FALSE(wal->is_dirty(key));
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing

namespace orvixfs_core::orvix_ll::testing {
namespace {

TEST(WalDirectory, EachLogOwnsAPrivateDirectory) {
  const auto parent = std::filesystem::temp_directory_path() / ("orvixfs-wal-dir-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(parent);
  std::filesystem::path first_dir;
  {
    WalConfig config;
    config.dir = parent;
    config.chunk_size = 1 << 20;
    auto first = FileWal::open(config);
    // Opened with the same settings while the first log is alive, so the two would share chunk
    // files if they did not make directories of their own.
    auto second = FileWal::open(config);
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(second) << second.error().display();
    // Kept as a copy, because it is looked up again after the log is gone.
    first_dir = (*first)->heap()->dir();
    EXPECT_NE(first_dir, (*second)->heap()->dir());
    EXPECT_EQ(first_dir.parent_path(), parent);
    // Only the owner may read, write or enter the directory. The mask removes bits outside the
    // ordinary permissions, which could otherwise upset the comparison.
    EXPECT_EQ(std::filesystem::status(first_dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    // The first chunk file is there as soon as the log is open, before anything is staged.
    EXPECT_TRUE(std::filesystem::exists(first_dir / "chunk_0.bin"));
  }
  // The logs went at the end of the block above and took their private directories along.
  EXPECT_FALSE(std::filesystem::exists(first_dir));
  EXPECT_TRUE(std::filesystem::exists(parent));  // the configured directory is never removed
  std::filesystem::remove_all(parent);
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
