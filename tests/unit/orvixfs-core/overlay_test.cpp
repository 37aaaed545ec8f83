/*
 * Checks how the overlay renders a conflicted object as text with conflict markers, which error
 * each kind of failure gives, and how a rendered view is read back from the conflict cache. Tests
 * store blobs in the data layer under chosen IDs, then pass a conflict as its removes followed by
 * its adds. The fixture builds the mount before each test, because rendering needs an inode inside
 * a repository.
 */
#include "orvixfs-core/orvix_ll/overlay.h"

#include <gtest/gtest.h>

#include "core_fixture.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

class OverlayTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        build_mount();
    }
};

TEST_F(OverlayTest, MaterializeFetchesEveryPresentTerm) {
    const auto f = node(repo, "c", InodeKind::File, backing::Tracked{BlobObject{blob_oid(1)}});
    data->blobs[blob_oid(0x10)] = bytes_of("a\nbase\nz\n");
    data->blobs[blob_oid(0x11)] = bytes_of("a\nmine\nz\n");
    data->blobs[blob_oid(0x12)] = bytes_of("a\ntheirs\nz\n");
    // 0x10 is the base, 0x11 and 0x12 are the sides. The lines "a" and "z" agree in all three, so
    // they stay outside the markers.
    const ConflictedObject three_way{{blob_oid(0x10).value()}, {blob_oid(0x11).value(), blob_oid(0x12).value()}};
    EXPECT_EQ(overlay->materialize_conflict(*ll, f, three_way).value(),
              "a\n<<<<<<< conflict 1 of 1\n+++++++ side #1\nmine\n------- base #1\nbase\n+++++++ side #2\ntheirs\n"
              ">>>>>>> conflict 1 of 1 ends\nz\n");
    // An absent side is empty without a fetch (no blob is stored for it).
    const ConflictedObject deleted{{blob_oid(0x10).value()}, {std::nullopt, blob_oid(0x12).value()}};
    auto text = overlay->materialize_conflict(*ll, f, deleted);
    ASSERT_TRUE(text) << text.error().display();
    // An empty side shares no line with the base, so all three base lines move inside the markers
    // and nothing stands between the first two marker lines.
    EXPECT_NE(text->find("+++++++ side #1\n------- base #1\na\nbase\nz\n"), std::string::npos) << *text;
}

TEST_F(OverlayTest, MaterializeErrors) {
    const auto f = node(repo, "c", InodeKind::File, backing::Tracked{BlobObject{blob_oid(1)}});
    // Two adds and two removes: refused before anything is fetched (no blob exists at all).
    const ConflictedObject unbalanced{{blob_oid(0x20).value(), blob_oid(0x21).value()},
                                      {blob_oid(0x22).value(), blob_oid(0x23).value()}};
    auto refused = overlay->materialize_conflict(*ll, f, unbalanced);
    ASSERT_FALSE(refused);
    const std::string text = refused.error().display();
    EXPECT_TRUE(text.starts_with(
        "internal orvix bug: conflict has 2 adds and 2 removes; a merge needs one more add than remove (at "))
        << text;
    // A failed fetch is the data layer's error.
    const ConflictedObject missing{{blob_oid(0x30).value()}, {blob_oid(0x31).value(), std::nullopt}};
    // One remove and two adds pass the count check, the absent add included, so the call gets as
    // far as fetching.
    auto failed = overlay->materialize_conflict(*ll, f, missing);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().get<LlError::Data>(), nullptr);
    // An inode outside any repository.
    auto outside = overlay->materialize_conflict(*ll, ROOT_ADDR, missing);
    ASSERT_FALSE(outside);
    // The same conflict gave a data error above; this error shows that the inode is checked before
    // any blob is fetched.
    EXPECT_NE(outside.error().get<LlError::OutsideRepoInterior>(), nullptr);
}

TEST_F(OverlayTest, CachedViewComesFromTheConflictCache) {
    const FileWalKey key = ll->file_wal_key(node(repo, "c", InodeKind::File, backing::Tracked{BlobObject{blob_oid(1)}})).value();
    // A miss gives an empty result; the lookup does not render the view itself.
    EXPECT_FALSE(overlay->cached_conflict_view(*ll, key));
    ll->conflict_cache().insert(key, std::make_shared<const std::string>("view"));
    EXPECT_EQ(overlay->cached_conflict_view(*ll, key), "view");
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
