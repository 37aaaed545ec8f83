// The spans the data layer's operations run in: name, level, target and fields.

#include <functional>

#include "tests/unit/orvixfs-core/data_fixture.h"
#include "tests/unit/platform/recording_subscriber.h"

namespace orvixfs_core::testing {
namespace {

namespace tracing = orvix::platform::tracing;

// The cases share state and blob and depend on their order: the first opens the repository and
// fills both, and the later ones read through them. A case moved ahead of it would use a null
// state.
TEST_F(DataTest, OperationsRunInTheirSpans) {
  std::string transition_text;
  std::shared_ptr<orvix_data::RepoState> state;
  vcs_proto::BlobOid blob;
  // ASSERT needs a function returning void, and a failure in here leaves just this lambda. The
  // loop's ASSERT_NO_FATAL_FAILURE is what then stops the test.
  const auto opened = [&] {
    auto got = data_->repo_state("acme", "widgets");
    ASSERT_TRUE(got) << got.error().display();
    state = *got;
    auto listed = data_->list_tree("acme", "widgets", tree_hex(seeded_["tree_oid"].get<std::string>()));
    ASSERT_TRUE(listed);
    blob = std::get<vcs_proto::BlobOid>((*listed)->at(0).oid);  // a.txt
  };
  struct Case {
    const char* span;
    tracing::Level level;
    // Run and fields are functions because the table is built before the blob is known. Captured
    // by reference, it is read when the case runs.
    std::function<void()> run;
    // The fields in order; a null value is checked for presence only.
    std::function<tracing::Value()> fields;
  };
  const Case cases[] = {
      {"OrvixData::open_repo", tracing::Level::Info,
       [&] {
         auto guard = transition();
         auto result = data_->open_repo(guard, "acme", "widgets", std::nullopt);
         ASSERT_TRUE(result) << result.error().display();
         opened();
       },
       [] {
         return tracing::Value{{"transition", nullptr}, {"org", "acme"}, {"repo", "widgets"}, {"from_revision", "None"}};
       }},
      {"OrvixData::read_blob", tracing::Level::Debug,
       [&] {
         // A read of the whole blob reports offset 0 and length 0; the ranged read in the next
         // case uses the same span name with its real numbers.
         auto read = data_->read_blob(state, blob);
         ASSERT_TRUE(read) << read.error().display();
         EXPECT_EQ(std::string(read->begin(), read->end()), "alpha");
       },
       [&] {
         return tracing::Value{{"org", "acme"}, {"repo", "widgets"}, {"offset", 0}, {"length", 0}, {"oid_hex", blob.to_hex()}};
       }},
      {"OrvixData::read_blob", tracing::Level::Debug,
       [&] {
         auto read = data_->blobs().read_blob_range(state, blob, 1, 3);
         ASSERT_TRUE(read) << read.error().display();
         EXPECT_EQ(std::string(read->begin(), read->end()), "lph");
       },
       [&] {
         return tracing::Value{{"org", "acme"}, {"repo", "widgets"}, {"offset", 1}, {"length", 3}, {"oid_hex", blob.to_hex()}};
       }},
      {"OrvixData::read_blob_range_bounded", tracing::Level::Info,
       [&] {
         // The bounded read has a span of its own at Info level, and that span names neither the
         // organization nor the repository.
         auto read = data_->read_blob_part(state, blob, 1, 3);
         ASSERT_TRUE(read) << read.error().display();
         EXPECT_EQ(std::string(read->begin(), read->end()), "lph");
       },
       [&] {
         return tracing::Value{{"offset", 1}, {"length", 3}, {"oid_hex", blob.to_hex()}};
       }},
      {"OrvixData::get_or_create_ignore_tracker", tracing::Level::Debug,
       [&] { EXPECT_NE(data_->ignore_rules().get_or_create_ignore_tracker("acme", "widgets"), nullptr); },
       [] {
         return tracing::Value{{"org", "acme"}, {"repo", "widgets"}};
       }},
      {"OrvixData::is_ignored", tracing::Level::Debug,
       [&] { (void)data_->is_ignored("acme", "widgets", "dir/node_modules", true); },
       [] {
         return tracing::Value{{"org", "acme"}, {"repo", "widgets"}, {"path", "dir/node_modules"}, {"is_dir", true}};
       }},
      {"OrvixData::probe_ignore_files", tracing::Level::Debug,
       [&] {
         // The entry list is empty, so there is no rule file to read, yet the span is still
         // expected.
         auto probed = data_->probe_ignore_files("acme", "widgets", "dir", {});
         ASSERT_TRUE(probed) << probed.error().display();
       },
       [] {
         return tracing::Value{{"org", "acme"}, {"repo", "widgets"}, {"dir_path", "dir"}};
       }},
      {"OrvixData::clear_ignore_tracker", tracing::Level::Debug, [&] { data_->clear_ignore_tracker("acme", "widgets"); },
       [] {
         return tracing::Value{{"org", "acme"}, {"repo", "widgets"}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.span);
    // A new recorder for each case keeps the spans of earlier cases out of the count. The two
    // read_blob cases would otherwise disturb each other.
    orvix::platform::testing::RecordingScope rec;
    ASSERT_NO_FATAL_FAILURE(c.run());
    const auto spans = rec.recorder->spans_named(c.span);
    // Exactly one span: an operation that entered a span of the same name twice would fail here.
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].level, c.level);
    EXPECT_EQ(spans[0].target, "orvixfs_core::orvix_data");
    // Asked for after the run, when the first case has set the blob whose hex the later rows name.
    const tracing::Value want = c.fields();
    // This has to be an ASSERT, since the loop below indexes the recorded fields by position and
    // relies on there being as many as wanted.
    ASSERT_EQ(spans[0].fields.size(), want.size()) << spans[0].fields_json().dump();
    std::size_t i = 0;
    for (const auto& [name, value] : want.items()) {
      const auto& field = spans[0].fields[i++];
      EXPECT_EQ(field.name, name);
      // A null stands for a value the test does not fix, such as the transition's; its name and
      // position are still checked.
      if (!value.is_null()) {
        EXPECT_EQ(field.value, value) << name;
      }
    }
  }
}

}  // namespace
}  // namespace orvixfs_core::testing
