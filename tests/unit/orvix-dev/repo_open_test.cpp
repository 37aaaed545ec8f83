// Opening a repository by name: the "open" span and its single failure event.

#include "orvix-dev/client/repo.h"
#include "tests/unit/orvix-dev/client/vcs/vcs_fixture.h"

namespace orvix_dev::client::vcs::testing {
namespace {

using orvix::platform::tracing::Level;
using RepoOpenTest = VcsCallTest;

TEST_F(RepoOpenTest, SuccessReturnsTheReplyAndLogsNothing) {
  // Drops the events recorded during setup, so that the count below covers the open call alone.
  take_events();
  auto opened = repo::open(*sdk_, "acme", "widgets", Rev::bookmark("main"));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  // The name was resolved on the way: the returned client is bound to the repository's ID.
  EXPECT_EQ(opened->client->repo_id(), repo_id_);
  EXPECT_EQ(opened->reply.change->id, head_);
  EXPECT_EQ(count_events(take_events(), Level::Debug, "orvix_dev::client::repo"), 0u);
}

TEST_F(RepoOpenTest, FailuresReturnTheCallErrorWithOneDebugEvent) {
  struct Case {
    const char* what;
    std::optional<Rev> revision;
    grpc::StatusCode code;
  };
  // The first case is refused for a bookmark that does not exist, the second because an empty root
  // is not a revision that can be opened.
  const Case cases[] = {
      {"unknown bookmark", Rev::bookmark("nope"), grpc::StatusCode::NOT_FOUND},
      {"empty root", Rev::empty_root(), grpc::StatusCode::INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    take_events();
    auto opened = repo::open(*sdk_, "acme", "widgets", c.revision);
    EXPECT_EQ(code_of(opened), c.code) << c.what;
    std::vector<orvix::platform::testing::RecordedEvent> debug;
    // Other targets may log during the call too, so only events of the repository module are kept.
    // Reading them also empties the recorder for the next case.
    for (auto& e : take_events()) {
      if (e.target == "orvix_dev::client::repo") debug.push_back(e);
    }
    ASSERT_EQ(debug.size(), 1u) << c.what;
    EXPECT_EQ(debug[0].level, Level::Debug);
    ASSERT_EQ(debug[0].fields.size(), 1u) << c.what;
    EXPECT_EQ(debug[0].fields[0].name, "error");
    // The log and the caller see the same error text.
    EXPECT_EQ(debug[0].fields[0].value, opened.error().debug()) << c.what;
    // A fatal check, because indexing an empty chain below would be undefined.
    ASSERT_FALSE(debug[0].span_chain.empty());
    EXPECT_EQ(debug[0].span_chain[0], "open") << c.what;
  }
  auto root = repo::open(*sdk_, "acme", "widgets", Rev::empty_root());
  EXPECT_EQ(message_of(root), "EmptyRoot is a local bootstrap revision");
}

}  // namespace
}  // namespace orvix_dev::client::vcs::testing
