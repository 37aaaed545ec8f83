// What the calls of orvix_dev::client::vcs record: each call's span (name, level, target,
// fields), its failure event inside that span, and never the access token or the
// "authorization" value.

#include <functional>
#include <string>
#include <vector>

#include "orvix-dev/client/vcs/writes/apply_ops.h"
#include "orvix-dev/client/vcs/writes/change_metadata.h"
#include "orvix-dev/client/vcs/writes/create.h"
#include "orvix-dev/client/open_repo.h"
#include "orvix-dev/client/vcs/reads/reads.h"
#include "orvix-dev/client/vcs/refs/ref_pager.h"
#include "orvix-dev/client/vcs/refs/resolve.h"
#include "orvix-dev/client/vcs/reads/resolve_path.h"
#include "orvix-dev/client/vcs/writes/xattrs.h"
#include "tests/unit/orvix-dev/client/vcs/vcs_fixture.h"

namespace orvix_dev::client::vcs::testing {
namespace {

namespace tracing = orvix::platform::tracing;

// Keeps the recorded order and any duplicates, so comparing the result with a vector checks the
// order and number of the fields as well as their names.
std::vector<std::string> names_of(const tracing::Fields& fields) {
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f.name);
  return names;
}

// One row of the table both tests walk. `rpc` is the name the fault is scripted under and the
// journal is read by; it can differ from the span, as in the ResolveRef row, which runs
// resolve_rev.
struct TracedCall {
  std::string rpc;
  std::string span;                 // the call's outermost span; empty: the call has none
  std::vector<std::string> fields;  // of that span, in order
  // Makes the call; its error's display and debug forms (empty on success).
  std::function<std::vector<std::string>(VcsClient&)> run;
};

// The order matters to the callers: index 0 is the display form, index 1 the debug form, and the
// failure events are compared with index 1. An empty list is how a test sees that the call
// succeeded.
template <class T>
std::vector<std::string> error_texts(const std::expected<T, VcsError>& result) {
  if (result) return {};
  return {result.error().display(), result.error().debug()};
}

class CallTracingTest : public VcsCallTest {
 protected:
  // Build the table only after SetUp has seeded the repository. The lambdas that capture `this`
  // read head_ and commit_ when they run, but `view` is copied from head_ here, so reseeding after
  // this call would leave the BatchStat and ResolvePath rows with the old change.
  std::vector<TracedCall> calls() {
    const std::vector<std::string> repo = {"repo_id"};
    const auto view = vcs_proto::ViewSpec::for_change(head_);
    return {
        {"BatchStat",
         "batch_stat",
         {"view", "repo_id", "path_count"},
         [=, this](VcsClient& c) { return error_texts(batch_stat(c, view, {"a.txt"})); }},
        {"GetChange", "get_change", {"change_id", "repo_id"}, [this](VcsClient& c) { return error_texts(get_change(c, head_)); }},
        {"GetCommit", "get_commit", repo, [this](VcsClient& c) { return error_texts(get_commit(c, commit_)); }},
        {"OpenRepo", "", {}, [this](VcsClient&) { return error_texts(open_repo(*sdk_, "acme", "widgets", std::nullopt)); }},
        {"GetXattrs", "get_xattrs", repo, [](VcsClient& c) { return error_texts(get_xattrs(c, "a.txt")); }},
        {"SetXattrs",
         "set_xattrs",
         {"repo_id", "n_entries"},
         [](VcsClient& c) {
           // One entry, which is why the n_entries check expects 1.
           return error_texts(set_xattrs(c, "a.txt", {XattrWrite{"k", vcs_proto::Bytes{'v'}, 0}}));
         }},
        {"ClearXattrs", "clear_xattrs", repo, [](VcsClient& c) { return error_texts(clear_xattrs(c, "a.txt")); }},
        {"ApplyOps",
         "",
         {},
         [this](VcsClient& c) {
           vcs_proto::ApplyOp op{vcs_proto::WriteContentOp{"n.txt", vcs_proto::Bytes{'x'}}};
           return error_texts(apply_ops(c, {op}, head_, "trace-key", true, commit_));
         }},
        {"ResolveRef",
         "resolve_rev",
         {"rev", "repo_id"},
         [](VcsClient& c) { return error_texts(resolve_rev(c, Rev::bookmark("main"))); }},
        {"CreateChange",
         "create_from_commit",
         {"message", "repo_id"},
         [this](VcsClient& c) { return error_texts(create_from_commit(c, commit_, std::nullopt)); }},
        {"CreateBookmark", "create_bookmark", repo,
         [this](VcsClient& c) { return error_texts(create_bookmark(c, "topic", commit_)); }},
        {"ListRefs",
         "list_refs",
         {"repo_id", "page_size", "has_page_token"},
         [](VcsClient& c) { return error_texts(new_paged_request(c, "refs/heads/").collect()); }},
        {"ResolvePath",
         "resolve_path",
         {"view", "repo_id", "path"},
         [=](VcsClient& c) { return error_texts(resolve_path(c, view, "a.txt")); }},
        {"UpdateChangeMetadata",
         "update_change_metadata",
         {"change_id", "message", "repo_id"},
         [this](VcsClient& c) { return error_texts(update_change_metadata(c, head_, std::string("described"))); }},
        {"SnapshotChange",
         "snapshot",
         {"change_id", "message", "repo_id"},
         [this](VcsClient& c) { return error_texts(snapshot(c, head_, std::nullopt)); }},
    };
  }
};

// Runs each row against a scripted retry followed by a final failure, then compares the recorded
// spans and events with the row. The events are sorted by target: retry events are counted,
// failure events are kept for closer checks, and other targets are ignored.
TEST_F(CallTracingTest, EachCallRunsInItsDebugSpanAndLogsItsFailureThereOnce) {
  for (const TracedCall& call : calls()) {
    SCOPED_TRACE(call.rpc);
    // UNAVAILABLE is retried and PERMISSION_DENIED is not, so a call makes two attempts and ends
    // in an error. That gives one retry event and one final failure to look for.
    fault(call.rpc, json::array({{{"status", "UNAVAILABLE"}}, {{"status", "PERMISSION_DENIED"}}}));
    // A recorder of its own for each row, so spans of the setup or of earlier rows cannot become
    // spans.front() below.
    auto log = std::make_shared<orvix::platform::testing::RecordingSubscriber>();
    std::vector<std::string> errors;
    {
      // The scope covers the call alone; the control request and the checks that follow run
      // outside it.
      tracing::ScopedSubscriber scoped(log);
      errors = call.run(*client_);
    }
    // An empty list would mean the call succeeded in spite of the script. It must stop the test,
    // because errors[1] is read further down.
    ASSERT_FALSE(errors.empty());
    fake().control("clear_faults");
    const auto spans = log->spans();
    const auto events = log->events();

    if (call.span.empty()) {
      EXPECT_TRUE(spans.empty());
    } else {
      ASSERT_FALSE(spans.empty());
      // The outermost span is expected first in the list. In the ResolveRef row that is
      // resolve_rev, with resolve_ref nested inside it.
      const auto& span = spans.front();
      EXPECT_EQ(span.name, call.span);
      EXPECT_EQ(span.level, tracing::Level::Debug);
      EXPECT_EQ(span.target, "orvix_dev::client::vcs");
      EXPECT_EQ(names_of(span.fields), call.fields);
      // Each row that has a span lists repo_id, so it is looked up unconditionally; the fields
      // below belong to some rows only and are checked where they are found.
      EXPECT_EQ(*span.find("repo_id"), repo_id_);
      if (const auto* id = span.find("change_id")) {
        EXPECT_EQ(*id, head_.debug_form());
      }
      if (const auto* count = span.find("path_count")) {
        EXPECT_TRUE(count->is_number_unsigned());
      }
      if (const auto* count = span.find("n_entries")) {
        EXPECT_EQ(*count, 1u);
      }
      if (const auto* size = span.find("page_size")) {
        EXPECT_TRUE(size->is_number_unsigned());
      }
      // The request is built without a page token, so the flag is false.
      if (const auto* has = span.find("has_page_token")) {
        EXPECT_EQ(*has, false);
      }
    }

    std::size_t retries = 0;
    // Holds pointers into `events`, which must therefore stay alive and unchanged until the last
    // check.
    std::vector<const orvix::platform::testing::RecordedEvent*> failures;
    for (const auto& e : events) {
      if (e.target == "orvix_dev::client::retry") {
        ++retries;
        // Inside the span of the operation making the RPC; the per-attempt spans of list_refs
        // do not enclose it.
        if (!call.span.empty() && call.rpc != "ListRefs") {
          ASSERT_FALSE(e.span_chain.empty());
          // The front of an event's span chain is the innermost span, unlike spans.front(), which
          // is the outermost. For resolve_rev the RPC is made by the nested resolve_ref, so the
          // retry event carries that name.
          EXPECT_EQ(e.span_chain.front(), call.rpc == "ResolveRef" ? "resolve_ref" : call.span);
        } else {
          EXPECT_TRUE(e.span_chain.empty());
        }
      } else if (e.target == "orvix_dev::client::vcs") {
        failures.push_back(&e);
      }
    }
    EXPECT_EQ(retries, 1u);
    // Nested operations (resolve_rev over resolve_ref) each log once; list_refs and the calls
    // without a span log nothing.
    const std::size_t expected = call.span.empty() || call.rpc == "ListRefs" ? 0 : call.rpc == "ResolveRef" ? 2 : 1;
    ASSERT_EQ(failures.size(), expected);
    for (const auto* failure : failures) {
      EXPECT_EQ(failure->level, tracing::Level::Debug);
      EXPECT_EQ(failure->message, "");
      // Has to stop the test on a mismatch, since fields[0] is read next.
      ASSERT_EQ(names_of(failure->fields), std::vector<std::string>{"error"});
      // The inner and the outer failure event are compared with the same debug text, so an
      // operation that changed the error on its way out would fail here.
      EXPECT_EQ(failure->fields[0].value, errors[1]);
    }
    if (!failures.empty()) {
      // The outer operation logs after the inner one: for ResolveRef the failures come as
      // resolve_ref, then resolve_rev, and the last one must belong to the row's span.
      EXPECT_EQ(failures.back()->span_chain.front(), call.span);
    }
  }
}

// Gathers all text a call produces (error forms, span fields, event messages and event fields) and
// searches it for the token. Both endings start with a retry, so the retry event is searched too.
TEST_F(CallTracingTest, NoSpanEventOrErrorTextHoldsTheToken) {
  const std::string token = fake().token();
  // Searching for an empty string matches at position 0 of any text, so with an empty token the
  // checks below would fail whatever was recorded.
  ASSERT_FALSE(token.empty());
  // The first ending covers the error texts and failure events. The second lets the retried
  // attempt through, so the spans of a successful call are searched as well; `texts` then starts
  // empty.
  const json endings[] = {{{"status", "PERMISSION_DENIED"}}, {{"pass", true}}};
  for (const TracedCall& call : calls()) {
    for (const json& ending : endings) {
      SCOPED_TRACE(call.rpc + " " + ending.dump());
      fault(call.rpc, json::array({{{"status", "UNAVAILABLE"}}, ending}));
      auto log = std::make_shared<orvix::platform::testing::RecordingSubscriber>();
      std::vector<std::string> texts;
      {
        tracing::ScopedSubscriber scoped(log);
        texts = call.run(*client_);
      }
      fake().control("clear_faults");
      for (const auto& s : log->spans()) {
        // Dumping the value as JSON lets the search reach text inside numbers, objects and arrays
        // without a case for each type.
        for (const auto& f : s.fields) texts.push_back(f.value.dump());
      }
      for (const auto& e : log->events()) {
        texts.push_back(e.message);
        for (const auto& f : e.fields) texts.push_back(f.value.dump());
      }
      // The service saw the token: the check below is not vacuous.
      EXPECT_EQ(journal(call.rpc).back()["headers"]["authorization"], "Bearer " + token);
      for (const std::string& text : texts) {
        EXPECT_EQ(text.find(token), std::string::npos) << text;
        // Looking for the scheme word as well catches a recorded header value whose token was
        // shortened or masked.
        EXPECT_EQ(text.find("Bearer"), std::string::npos) << text;
      }
    }
  }
}

}  // namespace
}  // namespace orvix_dev::client::vcs::testing
