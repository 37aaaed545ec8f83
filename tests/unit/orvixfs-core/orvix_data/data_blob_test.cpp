// Whole-blob reads through a repository's state: their span, the repository in their error
// texts, and streams that end without a chunk marked eof.

#include "tests/unit/orvixfs-core/data_fixture.h"
#include "tests/unit/platform/recording_subscriber.h"

namespace orvixfs_core::testing {
namespace {

namespace tracing = orvix::platform::tracing;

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

TEST_F(DataBlobTest, AReadRunsInItsSpanAndNamesTheRepositoryWhenItFails) {
  const auto blob = blob_of("a.txt");
  orvix::platform::testing::RecordingScope rec;
  auto read = data_->read_blob(state_, blob);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(std::string(read->begin(), read->end()), "alpha");
  auto spans = rec.recorder->spans_named("OrvixData::read_blob");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].level, tracing::Level::Debug);
  EXPECT_EQ(spans[0].target, "orvixfs_core::orvix_data");
  EXPECT_EQ(
      spans[0].fields_json(),
      (nlohmann::ordered_json{{"org", "acme"}, {"repo", "widgets"}, {"offset", 0}, {"length", 0}, {"oid_hex", blob.to_hex()}}));

  const vcs_proto::BlobOid unknown(oid_from_hex(std::string(40, 'e')));
  for (auto result : {data_->read_blob(state_, unknown), data_->read_blob_range(state_, unknown, 1, 2)}) {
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
