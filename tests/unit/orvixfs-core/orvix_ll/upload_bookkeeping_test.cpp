// An upload in flight when a publication step begins: the step waits for it, and the upload's
// bookkeeping (rebinding, acknowledgement, clean entry) lands before the step goes on.

#include <future>
#include <thread>

#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/overlay.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "tests/unit/orvixfs-core/mounted_core_fixture.h"

namespace orvixfs_core::testing {
namespace {

using namespace orvix_ll;

using UploadBookkeepingTest = MountedCoreTest;

// Over a file the service has and one made here: the upload's bookkeeping is kept although the
// step began while the service held the upload.
TEST_F(UploadBookkeepingTest, AStepBegunDuringAnUploadKeepsItsBookkeeping) {
  struct Case {
    const char* name;
    InodeBacking backing;
  };
  const Case cases[] = {
      {"a.txt", backing::Tracked{BlobObject{vcs_proto::BlobOid()}}},
      {"new.txt", backing::LocalOnly{nullptr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_journal();
    const auto ino = file(c.name, c.backing);
    const FileWalKey key = *ll_->read_ops().file_wal_key(ino);
    const std::string text = "new content";
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    ASSERT_TRUE(ll_->staging_ops().stage_replace(*wal_, key, bytes));
    fault("ApplyOps", json::array({{{"hang", true}}}));

    // The service holds the upload; the step begins meanwhile and waits for it.
    auto gate = ll_->gates().gate("acme", "widgets");
    auto flushed = std::async(std::launch::async, [&] { return ll_->staging_ops().flush_file_wal(key); });
    if (!wait_held("ApplyOps")) {
      fake().control("reset");
      return;
    }
    ASSERT_TRUE(gate->applying_at_or_below({c.name}));
    auto step = std::async(std::launch::async, [&] { return std::make_unique<PublicationGuard>(gate->begin_publication()); });
    eventually(
        [&] { return gate->applied_waiters() > 0 || step.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_EQ(step.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the step did not wait for the upload";
    EXPECT_EQ(gate->waiting(), 1u);
    EXPECT_EQ(journal("ApplyOps").size(), 1u) << "the upload was answered before the step began";
    release_held("ApplyOps");  // the held call fails over; its retry is answered
    auto result = flushed.get();
    ASSERT_TRUE(result) << result.error().display();
    auto guard = step.get();

    const auto oid = vcs_proto::git_blob_oid(bytes);
    EXPECT_EQ(ll_->inode_ops().inode_snapshot(ino)->backing, InodeBacking(backing::Tracked{BlobObject{oid}}));
    EXPECT_FALSE(wal_->is_dirty(key));
    auto record = gate->acknowledged(c.name);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->generation, wal_->generation(key));
    guard.reset();
  }
}

}  // namespace
}  // namespace orvixfs_core::testing
