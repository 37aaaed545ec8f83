// Publication of staged content through the write handle, against the fake service.

#include <future>

#include "orvixfs-core/heap/ephemeral_heap.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/overlay.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "orvixfs-core/orvix_ll/sync/realtime_watcher.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "tests/unit/orvixfs-core/mounted_core_fixture.h"

namespace orvixfs_core::testing {
namespace {

using namespace orvix_ll;

class PublishTest : public MountedCoreTest {
 protected:
  // Asks the fake service for the repository and looks the path up in its head change only, so a
  // file present just in an older change is not found. The result is then a null value, and a test
  // comparing one of its fields sees a mismatch.
  json file_state(const std::string& path) {
    auto state = fake().control("repo_state", {{"repo", "acme/widgets"}});
    for (const auto& change : state["changes"]) {
      if (change["change_id"] == state["head_change_id"] && change["files"].contains(path)) {
        return change["files"][path];
      }
    }
    return json();
  }
};

TEST_F(PublishTest, StagedContentReachesTheServiceAndRebindsTheInode) {
  const auto a = file("a.txt", backing::Tracked{BlobObject{vcs_proto::BlobOid()}});
  const FileWalKey key = *ll_->read_ops().file_wal_key(a);
  const std::string text = "published text";
  // Truncating to zero first means the write at offset 0 supplies the whole content, with nothing
  // taken from the tracked blob.
  ASSERT_TRUE(ll_->staging_ops().stage_truncate(*wal_, key, 0));
  ASSERT_TRUE(
      ll_->staging_ops().stage_write(*wal_, key, 0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  // Read before the flush, since the test checks the step from this value and not an absolute
  // epoch.
  const std::uint64_t epoch = ll_->gates().gate("acme", "widgets")->epoch();

  auto flushed = ll_->staging_ops().flush_file(held_.back());
  ASSERT_TRUE(flushed) << flushed.error().display();
  EXPECT_EQ(file_state("a.txt")["text"], text);
  EXPECT_FALSE(wal_->is_dirty(key));
  // Computed here from the bytes alone, so the inode's backing and the staged version are both
  // held against an id that the service did not supply.
  const auto oid = vcs_proto::git_blob_oid(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_EQ(ll_->inode_ops().inode_snapshot(a)->backing, InodeBacking(backing::Tracked{BlobObject{oid}}));
  EXPECT_EQ(wal_->version(key)->oid, oid);
  auto gate = ll_->gates().gate("acme", "widgets");
  EXPECT_EQ(gate->epoch(), epoch + 1);  // the acknowledgement
  auto record = gate->acknowledged("a.txt");
  ASSERT_TRUE(record);
  // The acknowledgement names the staged generation it covers; the two agree because nothing was
  // staged after the flush.
  EXPECT_EQ(record->generation, wal_->generation(key));
  EXPECT_GT(record->last_op_id, 0u);
}

TEST_F(PublishTest, ALocalFileIsPutWithItsModeFirstThenWritten) {
  auto dir = heap::ScratchDir::create_in_temp("orvixfs-test-ephemeral");
  ASSERT_TRUE(dir);
  auto heap = EphemeralHeap::create(std::move(*dir), 1 << 20);
  ASSERT_TRUE(heap);
  auto node = EphemeralNode::new_file(**heap, {}, 0755);
  ASSERT_TRUE(node);
  // The file exists only in the local heap, so its first publication has to create it on the
  // service and carry the mode; 0755 is what shows up there as executable.
  const auto run = file("run.sh", backing::LocalOnly{*node}, 0755);
  const FileWalKey key = *ll_->read_ops().file_wal_key(run);
  const std::string first = "#!/bin/sh\n";
  ASSERT_TRUE(ll_->staging_ops().stage_truncate(*wal_, key, 0));
  ASSERT_TRUE(ll_->staging_ops().stage_write(*wal_, key, 0,
                                             std::span(reinterpret_cast<const std::uint8_t*>(first.data()), first.size())));
  ASSERT_TRUE(ll_->staging_ops().flush_file_wal(key));
  EXPECT_EQ(file_state("run.sh")["executable"], true);
  EXPECT_EQ(file_state("run.sh")["text"], first);

  // The first content is 10 bytes long, so this one byte lands at offset 10 and appends.
  ASSERT_TRUE(ll_->staging_ops().stage_write(*wal_, key, first.size(), std::span(reinterpret_cast<const std::uint8_t*>("x"), 1)));
  ASSERT_TRUE(ll_->staging_ops().flush_file_wal(key));
  EXPECT_EQ(file_state("run.sh")["text"], first + "x");
  // One request per flush, in order: the first creates the file with write_file, the second finds
  // it already published and sends write_content.
  auto ops = journal("ApplyOps");
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_NE(ops[0].dump().find("write_file"), std::string::npos);
  EXPECT_NE(ops[1].dump().find("write_content"), std::string::npos);
}

// The retry after a refused admission sends the whole content: the first attempt's request
// never took the bytes.
TEST_F(PublishTest, AFlushDuringAPublicationStepWaitsAndRetries) {
  const auto a = file("a.txt", backing::Tracked{BlobObject{vcs_proto::BlobOid()}});
  const FileWalKey key = *ll_->read_ops().file_wal_key(a);
  const std::string text = "sent whole after the retry";
  ASSERT_TRUE(ll_->staging_ops().stage_truncate(*wal_, key, 0));
  ASSERT_TRUE(
      ll_->staging_ops().stage_write(*wal_, key, 0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  // Held through a pointer so that the publication step can be ended at a chosen moment with
  // reset, while the flush is already waiting.
  auto step = std::make_unique<PublicationGuard>(ll_->gates().gate("acme", "widgets")->begin_publication());
  auto flushed = std::async(std::launch::async, [&] { return ll_->staging_ops().flush_file_wal(key); });
  // An expectation and not an assertion: returning early here would destroy the future first, and
  // its destructor waits for a flush that the still open step is holding up.
  EXPECT_EQ(flushed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  step.reset();
  auto result = flushed.get();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(file_state("a.txt")["text"], text);
  const auto oid = vcs_proto::git_blob_oid(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_EQ(ll_->inode_ops().inode_snapshot(a)->backing, InodeBacking(backing::Tracked{BlobObject{oid}}));
}

TEST_F(PublishTest, ARejectedApplyIsReportedAndLeavesTheEntryDirty) {
  const auto a = file("a.txt", backing::Tracked{BlobObject{vcs_proto::BlobOid()}});
  const FileWalKey key = *ll_->read_ops().file_wal_key(a);
  ASSERT_TRUE(ll_->staging_ops().stage_truncate(*wal_, key, 0));
  // The fault has to be in place before the flush, which sends the request.
  fault("ApplyOps", json::array({{{"status", "FAILED_PRECONDITION"}}}));
  auto flushed = ll_->staging_ops().flush_file_wal(key);
  ASSERT_FALSE(flushed);
  EXPECT_TRUE(flushed.error().get<LlError::Data>());
  // The entry stays dirty, so the staged change is not lost and can be flushed again; with no
  // acknowledgement recorded, the gate does not claim a publication that the service refused.
  EXPECT_TRUE(wal_->is_dirty(key));
  EXPECT_EQ(ll_->gates().gate("acme", "widgets")->acknowledged_count(), 0u);
}

}  // namespace
}  // namespace orvixfs_core::testing
