// The data layer's replaceable reads: without caches, the shared, ranged and part blob reads and
// the ignore files' probe take their bytes from a replaced whole-blob read and repository state.

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "orvixfs-core/orvix_data/orvix_data.h"

namespace orvixfs_core::testing {
namespace {

using orvix_data::DataError;
using orvix_data::RepoState;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Makes an OID from one repeated byte, so different fill values give different blobs and equal
// ones compare equal.
vcs_proto::BlobOid filled_blob(std::uint8_t fill) {
  vcs_proto::OidBytes bytes{};
  bytes.fill(fill);
  return vcs_proto::BlobOid(bytes);
}

// No service and no caches; the repository state and the whole-blob read are replaced.
class ReplacedReads : public orvix_data::OrvixData {
 public:
  // The base gets a null service, so the bytes the tests see can come only from the overrides
  // below.
  ReplacedReads() : OrvixData(nullptr, "acme") {}
  std::expected<std::shared_ptr<RepoState>, DataError> repo_state(std::string_view, std::string_view) override {
    ++state_calls;
    return state;
  }
  // The unnamed arguments are ignored: whatever the caller passes, the whole content comes back,
  // and cutting out a range is left to the base class.
  std::expected<std::vector<std::uint8_t>, DataError> read_blob(const std::shared_ptr<RepoState>&, const vcs_proto::BlobOid& blob,
                                                                std::uint64_t = 0) override {
    // Records the blob before answering, which lets a test check both how many whole reads took
    // place and for which blob.
    reads.push_back(blob);
    return bytes_of("*.log\n");
  }

  std::shared_ptr<RepoState> state = std::make_shared<RepoState>();
  std::vector<vcs_proto::BlobOid> reads;
  int state_calls = 0;
};

TEST(DataReadsTest, BlobReadsWithoutCachesTakeTheReplacedWholeRead) {
  ReplacedReads data;
  const auto blob = filled_blob(0x11);
  auto shared = data.read_blob_shared(data.state, blob);
  ASSERT_TRUE(shared) << shared.error().display();
  EXPECT_EQ(**shared, bytes_of("*.log\n"));
  auto range = data.blobs().read_blob_range(data.state, blob, 1, 3);
  ASSERT_TRUE(range) << range.error().display();
  EXPECT_EQ(*range, bytes_of(".lo"));
  // A length of 0 means up to the end: from offset 2 of "*.log\n" that is "log\n". The ranged read
  // above, with offset 1 and length 3, gives ".lo".
  auto part = data.read_blob_part(data.state, blob, 2, 0);
  ASSERT_TRUE(part) << part.error().display();
  EXPECT_EQ(*part, bytes_of("log\n"));
  // Three entries, one for each kind of read: with no cache, nothing is kept between them.
  EXPECT_EQ(data.reads, std::vector<vcs_proto::BlobOid>(3, blob));
}

TEST(DataReadsTest, TheProbeReadsIgnoreFilesThroughTheReplacedReads) {
  ReplacedReads data;
  vcs_proto::TreeItem gitignore;
  gitignore.name = ".gitignore";
  gitignore.oid = filled_blob(0x22);
  const std::vector<vcs_proto::TreeItem> entries{gitignore};
  auto probed = data.probe_ignore_files("acme", "widgets", "", entries);
  ASSERT_TRUE(probed) << probed.error().display();
  // One lookup of the state and one blob read suffice for the single ignore file; its rule then
  // decides the two names below.
  EXPECT_EQ(data.state_calls, 1);
  EXPECT_EQ(data.reads, std::vector<vcs_proto::BlobOid>{filled_blob(0x22)});
  EXPECT_TRUE(data.is_ignored("acme", "widgets", "build.log", false));
  EXPECT_FALSE(data.is_ignored("acme", "widgets", "main.c", false));
}

}  // namespace
}  // namespace orvixfs_core::testing
