// Whole-blob reads through a repository's state: the repository in their error texts, and
// streams that end without a chunk marked eof.

#include "tests/unit/orvixfs-core/data_fixture.h"

namespace orvixfs_core::testing {
namespace {

class DataBlobTest : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    fake().control("reset");
    seeded_ = seed("widgets", {{"files", {{"a.txt", "alpha"}, {"empty", ""}}}});
    data_ = make_data(sdk_);
    open();
    auto got = data_->repo_state("acme", "widgets");
    ASSERT_TRUE(got) << got.error().display();
    state_ = *got;
  }
  vcs_proto::BlobOid blob_of(const std::string& path) {
    auto listed = data_->list_tree("acme", "widgets", tree_hex(seeded_["tree_oid"].get<std::string>()));
    EXPECT_TRUE(listed);
    for (const auto& item : **listed) {
      if (item.name == path) return std::get<vcs_proto::BlobOid>(item.oid);
    }
    ADD_FAILURE() << "no entry " << path;
    return {};
  }
  std::shared_ptr<orvix_data::RepoState> state_;
};

TEST_F(DataBlobTest, AFailedReadNamesTheRepository) {
  const vcs_proto::BlobOid unknown(oid_from_hex(std::string(40, 'e')));
  for (auto result : {data_->read_blob(state_, unknown), data_->blobs().read_blob_range(state_, unknown, 1, 2)}) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().display().starts_with("get_blob on " + unknown.to_hex() + " in acme/widgets: "))
        << result.error().display();
  }
}

// A stream that ends with OK before a chunk marked eof is what the service sent: an empty blob
// read from such a service is "" at once; a blob cut short fails the hash check, with no retry,
// and is not cached.
TEST_F(DataBlobTest, AStreamEndingWithoutEofIsTakenAndCheckedByItsHash) {
  struct Case {
    const char* path;
    bool whole;
  };
  for (const auto& c : {Case{"empty", true}, Case{"a.txt", false}}) {
    SCOPED_TRACE(c.path);
    const auto blob = blob_of(c.path);
    clear_journal();
    fault("GetBlob", json::array({{{"cut_after", c.whole ? 0 : 1}, {"status", 0}}}));
    fake().control("set_options", {{"blob_chunk_size", 2}});
    auto read = data_->read_blob(state_, blob);
    EXPECT_EQ(calls("GetBlob"), 1u);
    if (c.whole) {
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_TRUE(read->empty());
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().display().find("content hashes to"), std::string::npos) << read.error().display();
      auto again = data_->read_blob(state_, blob);  // the next read fetches again, whole
      ASSERT_TRUE(again) << again.error().display();
      EXPECT_EQ(std::string(again->begin(), again->end()), "alpha");
    }
  }
}

}  // namespace
}  // namespace orvixfs_core::testing
