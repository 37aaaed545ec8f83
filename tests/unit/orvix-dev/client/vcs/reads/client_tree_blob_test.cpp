// ListTree paging and bundles, GetBlob chunking, cut streams and restarts, against the fake
// service and, for framings the fake does not send, a scripted server.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <stop_token>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "orvix-dev/client/vcs/reads/get_blob.h"
#include "orvix-dev/client/vcs/reads/list_tree.h"
#include "tests/unit/orvix-dev/client_test_support.h"
#include "tests/unit/orvix-dev/scripted_server.h"
#include "vcs-proto/requests/read_requests.h"
#include "vcs-proto/replies/response_decoder.h"
#include "vcs-proto/wire/wire_writer.h"

namespace orvix_dev::client {
namespace {

using grpc::StatusCode;
using testing::tracing::Level;

// Copies the whole range, so a zero byte in the middle does not cut the result short.
std::string text(const vcs_proto::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Hands body a sink that fills a local buffer, then returns the bytes as a string, the form in
// which both base64 and the scripted server take replies here. The result is the bare message.
template <class Body>
std::string encode(Body&& body) {
  vcs_proto::Bytes out;
  vcs_proto::BufferSink sink(out);
  body(sink);
  return text(out);
}

using testing::base64;
using testing::blob_chunk;
using testing::oid_from_hex;

// The field number is a parameter because an entry is field 1 of a ListTree response but field 2
// of a tree inside a bundle. The sink type is a template parameter so that the lambdas of nested
// messages can pass on whatever sink they are given.
template <class S>
void put_entry(S& s, std::uint32_t field, std::string_view name) {
  vcs_proto::put_message_field(s, field, [&](auto& e) { vcs_proto::put_plain_string(e, 1, name); });
}

// A ListTreeResponse with one entry, a token, and optionally a bundle holding one entry.
std::string tree_page(std::string_view entry, std::string_view token, std::string_view bundled = {}) {
  return encode([&](auto& s) {
    put_entry(s, 1, entry);
    vcs_proto::put_plain_string(s, 2, token);
    // Without a bundled name, field 3 is left out altogether, so the client sees a page without a
    // bundle and not one with an empty bundle.
    if (!bundled.empty()) {
      vcs_proto::put_message_field(
          s, 3, [&](auto& bundle) { vcs_proto::put_message_field(bundle, 1, [&](auto& tree) { put_entry(tree, 2, bundled); }); });
    }
  });
}

// Fixture for the tests that run against the fake service. seed_files has to come first:
// client_for_repo and root both read the ids that it stores in repo_. The tests on a scripted
// server do not use this class.
class TreeAndBlob : public testing::SdkClientSuite {
 protected:
  // The JSON maps a name to its content, and a nested object is a directory. A second call would
  // replace repo_, so root and new clients would then refer to the newer repository.
  void seed_files(nlohmann::json files) { repo_ = seed("web", {{"files", std::move(files)}}); }
  std::unique_ptr<VcsClient> client_for_repo() { return vcs_client(sdk_, repo_["repo_id"].get<std::string>()); }
  vcs_proto::TreeOid root() const { return vcs_proto::TreeOid(oid_from_hex(repo_["tree_oid"])); }

  // Finds the id by listing the root, so only names at the top level can be looked up. The lookup
  // is a ListTree call: it uses up no GetBlob fault and adds nothing to the GetBlob journal, which
  // the blob tests count.
  vcs_proto::BlobOid blob_of(const VcsClient& client, std::string_view name) {
    auto listing = vcs::list_tree(client, root(), 0);
    EXPECT_TRUE(listing.has_value());
    for (const auto& entry : listing->entries) {
      if (entry.name == name) return vcs_proto::BlobOid(*entry.target_oid);
    }
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and the caller goes on with a default id.
    ADD_FAILURE() << "no entry " << name;
    return {};
  }

  SdkClient sdk_ = sdk();
  nlohmann::json repo_;
};

// Pads the number to four digits so that order by name is order by number: f0002 comes before
// f0010, where f2 would come after f10. This holds for n up to 10000; f10000 would sort between
// f1000 and f1001.
nlohmann::json many_files(int n) {
  nlohmann::json files = nlohmann::json::object();
  char name[16];
  for (int i = 0; i < n; ++i) {
    std::snprintf(name, sizeof name, "f%04d", i);
    files[name] = "x";
  }
  return files;
}

TEST_F(TreeAndBlob, ListingOfManyPagesFollowsTheTokensAndSendsTheDepthOnlyFirst) {
  // At 500 entries a page, 1234 files take three requests: 500, 500 and 234 entries.
  seed_files(many_files(1234));
  auto client = client_for_repo();
  orvix::platform::testing::RecordingScope rec;
  auto listing = vcs::list_tree(*client, root(), 2);
  ASSERT_TRUE(listing.has_value()) << listing.error().display();
  ASSERT_EQ(listing->entries.size(), 1234u);
  char name[16];
  for (int i = 0; i < 1234; ++i) {
    std::snprintf(name, sizeof name, "f%04d", i);
    // Compares position by position, so a page that is lost, doubled or appended out of order
    // fails at the first wrong index, and the fatal assertion stops the loop there.
    ASSERT_EQ(listing->entries[static_cast<std::size_t>(i)].name, name);
  }

  auto entries = journal("ListTree");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["requests"][0]["prefetch_depth"], 2);
  EXPECT_FALSE(entries[0]["requests"][0]["page"].contains("page_token"));
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& request = entries[i]["requests"][0];
    EXPECT_EQ(request["page"]["page_size"], 500);
    EXPECT_EQ(request["repo_id"], repo_["repo_id"]);
    if (i > 0) {
      EXPECT_FALSE(request.contains("prefetch_depth"));
      EXPECT_TRUE(request["page"].contains("page_token"));
    }
  }
  // Two equal tokens here would mean that the client had sent the first page's token again instead
  // of the one from the second page.
  EXPECT_NE(entries[1]["requests"][0]["page"]["page_token"], entries[2]["requests"][0]["page"]["page_token"]);

  auto spans = rec.recorder->spans_named("list_tree");
  // There is a span for each page request, not one around the whole listing.
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].fields_json(),
            (nlohmann::ordered_json{
                {"repo_id", repo_["repo_id"]}, {"page_size", 500}, {"has_page_token", false}, {"prefetch_depth", 2}}));
  EXPECT_EQ(spans[2].field("has_page_token"), true);
  // The span of a later page records depth 0, while its request leaves the field out.
  EXPECT_EQ(spans[2].field("prefetch_depth"), 0);
}

TEST_F(TreeAndBlob, FirstBundleReceivedIsKept) {
  seed_files({{"dir", {{"sub", {{"leaf.txt", "x"}}}}}, {"top.txt", "y"}});
  auto client = client_for_repo();
  auto listing = vcs::list_tree(*client, root(), 2);
  ASSERT_TRUE(listing.has_value());
  ASSERT_TRUE(listing->tree_bundle.has_value());
  // The depth of 2 covers both levels of directories below the root. The root's own entries come
  // in the listing and are not counted among the bundled trees.
  EXPECT_EQ(listing->tree_bundle->trees.size(), 2u);  // dir and dir/sub

  // No bundle on the first page; the second page's is taken, the third's dropped.
  fault("ListTree", {{{"raw_base64", base64(tree_page("a", "t1"))}},
                     {{"raw_base64", base64(tree_page("b", "t2", "from-page-2"))}},
                     {{"raw_base64", base64(tree_page("c", "", "from-page-3"))}}});
  // The raw replies stand in for the service's answers, so a, b and c need not exist in the seeded
  // repository. The three steps are used up in order, one per page.
  auto paged = vcs::list_tree(*client, root(), 1);
  ASSERT_TRUE(paged.has_value()) << paged.error().display();
  ASSERT_EQ(paged->entries.size(), 3u);
  EXPECT_EQ(paged->entries[2].name, "c");
  ASSERT_TRUE(paged->tree_bundle.has_value());
  ASSERT_EQ(paged->tree_bundle->trees.size(), 1u);
  // The third page carried a bundle too. Taking the latest one would give from-page-3 here, and
  // merging them would give two trees.
  EXPECT_EQ(paged->tree_bundle->trees[0].entries.at(0).name, "from-page-2");
}

TEST_F(TreeAndBlob, TransientFailureRetriesOnlyThatPagePermanentOneFailsTheListing) {
  seed_files(many_files(1234));
  auto client = client_for_repo();
  // The steps apply to successive requests: the first page is served, the second request is
  // refused, and once the steps are used up the service answers normally.
  fault("ListTree", {{{"pass", true}}, {{"status", "UNAVAILABLE"}}});
  orvix::platform::testing::RecordingScope rec;
  auto listing = vcs::list_tree(*client, root(), 0);
  ASSERT_TRUE(listing.has_value()) << listing.error().display();
  EXPECT_EQ(listing->entries.size(), 1234u);
  // Four requests: page one, page two refused, page two again, page three. Starting the whole
  // listing over would take five.
  EXPECT_EQ(journal("ListTree").size(), 4u);
  auto retries = rec.recorder->with_message(testing::kGrpcRetryMessage);
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].span(), "list_tree");

  // Empties the journal so that the count below covers just the second listing.
  fake().control("clear_journal");
  fault("ListTree", {{{"pass", true}}, {{"status", "NOT_FOUND"}}});
  auto failed = vcs::list_tree(*client, root(), 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().status()->code, StatusCode::NOT_FOUND);
  // Page one and the refused page two. The 500 entries already received are not handed out as a
  // partial listing.
  EXPECT_EQ(journal("ListTree").size(), 2u);
}

// A first page too large because of its bundle is asked for once more without it.
TEST_F(TreeAndBlob, OversizedFirstPageWithBundleIsListedWithoutIt) {
  seed_files({{"dir", {{"leaf.txt", "x"}}}, {"top.txt", "y"}});
  auto client = client_for_repo();
  // A single step, so the repeated request, which no longer asks for a bundle, gets a normal
  // answer.
  fault("ListTree", {{{"oversize", true}}});
  auto listing = vcs::list_tree(*client, root(), 3);
  ASSERT_TRUE(listing.has_value()) << listing.error().display();
  EXPECT_EQ(listing->entries.size(), 2u);
  EXPECT_FALSE(listing->tree_bundle.has_value());
  auto entries = journal("ListTree");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["requests"][0]["prefetch_depth"], 3);
  // The second request starts the listing again without a depth; this is what makes it differ from
  // a plain retry of the same call.
  EXPECT_FALSE(entries[1]["requests"][0].contains("prefetch_depth"));

  // Without a bundle asked for, the refusal stands.
  fake().control("clear_journal");
  // The second step is there to catch a repeat: with depth 0 there is nothing to drop from the
  // request, so one call is expected and this step stays unused.
  fault("ListTree", {{{"oversize", true}}, {{"oversize", true}}});
  auto refused = vcs::list_tree(*client, root(), 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status()->code, StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(journal("ListTree").size(), 1u);
}

TEST_F(TreeAndBlob, BlobIsTheConcatenationOfItsChunks) {
  seed_files({{"b.bin", "abcdefgh"}, {"empty", ""}});
  // Splits the eight bytes into chunks of 3, 3 and 2, so the result is right only if the chunks
  // are joined in order.
  fake().control("set_options", {{"blob_chunk_size", 3}});
  auto client = client_for_repo();
  const auto blob = blob_of(*client, "b.bin");
  orvix::platform::testing::RecordingScope rec;
  // A length of 0 sets no limit: offset 0 with length 0 reads the whole blob.
  auto bytes = vcs::get_blob(*client, blob, 0, 0);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
  EXPECT_EQ(text(*bytes), "abcdefgh");
  auto request = journal("GetBlob").at(0)["requests"][0];
  EXPECT_EQ(request["range"], nlohmann::json::object());  // present, and empty for 0 and 0
  auto spans = rec.recorder->spans_named("get_blob");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].fields_json(), (nlohmann::ordered_json{{"offset", 0}, {"length", 0}, {"repo_id", repo_["repo_id"]}}));

  // Offset 2 and length 4 select the bytes at positions 2 to 5, which are "cdef".
  auto range = vcs::get_blob(*client, blob, 2, 4);
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(text(*range), "cdef");

  auto empty = vcs::get_blob(*client, blob_of(*client, "empty"), 0, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// A stream failing after its first chunk is fetched again from the start; the result holds each
// byte once.
TEST_F(TreeAndBlob, CutStreamIsFetchedAgainFromTheStart) {
  seed_files({{"b.bin", "abcdefgh"}});
  fake().control("set_options", {{"blob_chunk_size", 3}});
  auto client = client_for_repo();
  const auto blob = blob_of(*client, "b.bin");
  // The first stream breaks after "abc" and the next one is whole. Keeping the bytes of the broken
  // attempt would give "abcabcdefgh".
  fault("GetBlob", {{{"cut_after", 1}}, {{"pass", true}}});
  orvix::platform::testing::RecordingScope rec;
  auto bytes = vcs::get_blob(*client, blob, 0, 0);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
  EXPECT_EQ(text(*bytes), "abcdefgh");
  EXPECT_EQ(journal("GetBlob").size(), 2u);
  auto retries = rec.recorder->with_message(testing::kGrpcRetryMessage);
  ASSERT_EQ(retries.size(), 1u);
  // The field holds the description of the code, not its name UNAVAILABLE.
  EXPECT_EQ(retries[0].field("grpc_code"), "The service is currently unavailable");
}

// A stream that ends with OK is the result whether or not a chunk was marked eof: what it
// carried, nothing for a stream without chunks. It is not asked for again.
TEST_F(TreeAndBlob, StreamEndingWithOkWithoutEofIsAResult) {
  seed_files({{"b.bin", "abcdefgh"}, {"empty", ""}});
  fake().control("set_options", {{"blob_chunk_size", 3}});
  auto client = client_for_repo();
  struct Case {
    const char* what;
    const char* path;
    nlohmann::json step;
    const char* bytes;
  };
  // Status 0 is gRPC's OK, so these streams end cleanly after cut_after chunks instead of failing.
  // Two chunks of 3 bytes give "abcdef", a shorter result than the blob, and it still counts as
  // success.
  const Case cases[] = {
      {"two chunks, no eof", "b.bin", {{"cut_after", 2}, {"status", 0}}, "abcdef"},
      {"an empty blob, no chunk", "empty", {{"cut_after", 0}, {"status", 0}}, ""},
      {"a whole blob, no chunk", "b.bin", {{"cut_after", 0}, {"status", 0}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake().control("clear_journal");
    // The pass step would serve the full blob to a second request, so an unwanted retry shows both
    // in the bytes and in the call count.
    fault("GetBlob", {c.step, {{"pass", true}}});
    auto bytes = vcs::get_blob(*client, blob_of(*client, c.path), 0, 0);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
    EXPECT_EQ(text(*bytes), c.bytes);
    EXPECT_EQ(journal("GetBlob").size(), 1u);
    // The pass step is left over when the client behaves as expected. Without this it would still
    // be queued when the next case sets its own steps.
    fake().control("clear_faults");
  }
}

TEST_F(TreeAndBlob, PermanentFailuresAreReturnedAtOnceAndLogged) {
  seed_files({{"b.bin", "abcdefgh"}});
  auto client = client_for_repo();
  const auto blob = blob_of(*client, "b.bin");
  struct Case {
    nlohmann::json step;
    StatusCode code;
  };
  for (const auto& c :
       {Case{{{"status", "NOT_FOUND"}}, StatusCode::NOT_FOUND}, Case{{{"oversize", true}}, StatusCode::OUT_OF_RANGE}}) {
    fake().control("clear_journal");
    fake().control("clear_faults");
    // A retry would meet the pass step and succeed, so getting the error back proves that the
    // client gave up after the first attempt.
    fault("GetBlob", {c.step, {{"pass", true}}});
    // A new scope in each round, so the count of one logged event covers this case alone.
    orvix::platform::testing::RecordingScope rec;
    auto bytes = vcs::get_blob(*client, blob, 0, 0);
    ASSERT_FALSE(bytes.has_value()) << c.step;
    EXPECT_EQ(bytes.error().status()->code, c.code);
    EXPECT_EQ(journal("GetBlob").size(), 1u);
    auto logged = rec.recorder->with_message("");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, Level::Debug);
    EXPECT_EQ(logged[0].span(), "get_blob");
    EXPECT_EQ(logged[0].fields_json(), (nlohmann::ordered_json{{"error", bytes.error().debug()}}));
  }
}

// Many tasks at once, each on a client of its own that it drops afterwards: whole blobs,
// streams cut after their first chunk, listings, and calls stopped while they run. Whole reads
// and listings succeed (the service may shed the shared connection after a burst of cut
// streams: that is retried), a stopped call ends with its last status or its result, and the
// process survives the clients' teardown.
TEST_F(TreeAndBlob, ConcurrentCallsOnClientsThatComeAndGo) {
  seed_files({{"b.bin", std::string(5000, 'b')}, {"a.txt", "hello"}});
  // At 100 bytes a chunk the blob of 5000 bytes takes 50 chunks, which leaves a stream with much
  // unread data when it is dropped after one.
  fake().control("set_options", {{"blob_chunk_size", 100}});
  // The temporary client lives until the end of this statement, long enough for the lookup; the
  // threads use clients of their own.
  const auto blob = blob_of(*client_for_repo(), "b.bin");
  const std::string repo_id = repo_["repo_id"];
  std::atomic<int> whole{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> tasks;
  // Eight threads of twelve rounds make 96 rounds. As (t + i) % 4 picks the kind, a thread runs
  // each kind three times, and threads in the same round are spread over all four.
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it. The rest is captured by reference and
    // stays valid because the threads are joined before the test returns.
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        // Declared before the client, so at the end of the round the client is destroyed first and
        // the SdkClient after it.
        SdkClient own = sdk();
        auto client = vcs_client(own, repo_id);
        switch ((t + i) % 4) {
          case 0: {
            auto bytes = vcs::get_blob(*client, blob, 0, 0);
            if (bytes && bytes->size() == 5000)
              ++whole;
            else
              ++failures;
            break;
          }
          case 1: {
            vcs_proto::GetBlobRequest request{repo_id, blob, vcs_proto::BlobRange{0, 0}};
            // Opens the stream directly, since get_blob would read it to its end. Nothing is
            // counted here: what matters is the destruction of a stream that is still running.
            vcs::ServerStream<vcs_proto::ResponseDecoder<vcs_proto::BlobChunk>> stream(client->clone_stub(), vcs::rpc::kGetBlob,
                                                                                       vcs::detail::to_frame(request));
            (void)stream.next();  // a chunk, or a status when the service shed the connection
            break;                // dropped with the rest unread
          }
          case 2: {
            auto listing = vcs::list_tree(*client, root(), 1);
            if (!listing || listing->entries.size() != 2) ++failures;
            break;
          }
          default: {
            std::stop_source stop;
            // Races with the read below, so the stop may arrive before, during or after the call.
            // The checks have to accept each of these outcomes.
            std::thread stopper([&] { stop.request_stop(); });
            auto bytes = vcs::get_blob(*client, blob, 0, 0, {.stop = stop.get_token()});
            // Joined before stop and stopper go out of scope: the thread uses stop by reference,
            // and destroying a joinable std::thread ends the process.
            stopper.join();
            // An error is fine here, but a success has to carry all 5000 bytes: a stopped read
            // must not pass off what it had so far as the blob.
            if (bytes && bytes->size() != 5000) ++failures;  // else stopped, with the last status
            break;
          }
        }
      }
    });
  }
  for (auto& task : tasks) task.join();
  EXPECT_EQ(failures.load(), 0);
  // Shows that whole reads did run; with no failures the count is 8 times 3, or 24.
  EXPECT_GT(whole.load(), 0);
}

// A service that hands out a token again would make the listing loop for ever; the script holds
// three pages, so a client that followed the token once more would meet UNIMPLEMENTED instead.
TEST(TreePaging, ARepeatedPageTokenFailsTheListing) {
  testing::ScriptedServer server;
  SdkClientConfig config;
  config.base_url = server.base_url();
  config.access_token = "t";
  config.retry = testing::fast_retry();
  auto sdk = SdkClient::create(config);
  ASSERT_TRUE(sdk.has_value());
  VcsClient client(sdk->channel(), sdk->access_token(), "repo-1", sdk->retry());
  const std::string path = "/orvix.vcs.VCSService/ListTree";

  // The tokens are t1, t2, t1, so the repeated one is not the one just before it. Comparing a
  // token with its predecessor alone would miss this loop.
  server.script(path, {{{tree_page("a", "t1")}, grpc::Status::OK},
                       {{tree_page("b", "t2")}, grpc::Status::OK},
                       {{tree_page("c", "t1")}, grpc::Status::OK}});
  auto listing = vcs::list_tree(client, vcs_proto::TreeOid(), 0);
  ASSERT_FALSE(listing.has_value());
  ASSERT_NE(listing.error().status(), nullptr);
  EXPECT_EQ(listing.error().status()->code, StatusCode::INTERNAL);
  EXPECT_EQ(listing.error().status()->message, "server returned a page token it returned before (unexpected server state)");
  // The error comes when the third reply is read, before its token is used in a fourth request.
  EXPECT_EQ(server.calls(path), 3);
}

// Framings of the chunk stream that only a scripted server sends.
TEST(BlobFraming, EmptyChunksCountAndNothingAfterEofIsRead) {
  testing::ScriptedServer server;
  SdkClientConfig config;
  config.base_url = server.base_url();
  config.access_token = "t";
  config.retry = testing::fast_retry();
  auto sdk = SdkClient::create(config);
  ASSERT_TRUE(sdk.has_value());
  VcsClient client(sdk->channel(), sdk->access_token(), "repo-1", sdk->retry());
  const std::string path = "/orvix.vcs.VCSService/GetBlob";

  // The chunk without data in the middle must not be taken for the end: "defgh" still follows it.
  server.script(path, {{{blob_chunk("abc", false), blob_chunk("", false), blob_chunk("defgh", true)}, grpc::Status::OK}});
  auto bytes = vcs::get_blob(client, vcs_proto::BlobOid(), 0, 0);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
  EXPECT_EQ(text(*bytes), "abcdefgh");

  // After the eof chunk come more data, a byte that is no valid message (a varint cut off after
  // its first byte) and a failing status. Reading any further would change the result or turn it
  // into an error.
  server.script(path, {{{blob_chunk("ab", false), blob_chunk("c", true), blob_chunk("AFTER", false), "\xff"},
                        grpc::Status(grpc::StatusCode::DATA_LOSS, "never seen")}});
  auto stopped = vcs::get_blob(client, vcs_proto::BlobOid(), 0, 0);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().display();
  EXPECT_EQ(text(*stopped), "abc");

  server.script(path, {{{blob_chunk("", true)}, grpc::Status::OK}});
  auto empty = vcs::get_blob(client, vcs_proto::BlobOid(), 0, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // One call for each of the three reads, so none of these framings led to a retry.
  EXPECT_EQ(server.calls(path), 3);
}

// A stream read after it was closed repeats how it ended instead of touching the finished call.
TEST(BlobFraming, ReadingAClosedStreamRepeatsItsEnd) {
  testing::ScriptedServer server;
  SdkClientConfig config;
  config.base_url = server.base_url();
  config.access_token = "t";
  auto sdk = SdkClient::create(config);
  ASSERT_TRUE(sdk.has_value());
  VcsClient client(sdk->channel(), sdk->access_token(), "repo-1", sdk->retry());
  const std::string path = "/orvix.vcs.VCSService/GetBlob";
  using Stream = vcs::ServerStream<vcs_proto::ResponseDecoder<vcs_proto::BlobChunk>>;

  server.script(path, {{{blob_chunk("ab", false), blob_chunk("cd", false)}, grpc::Status::OK}});
  Stream cut(client.clone_stub(), vcs::rpc::kGetBlob, vcs::RequestFrame{});
  // Reads one of the two chunks, so the stream is closed while "cd" is still unread.
  ASSERT_TRUE(cut.next().has_value());
  cut.close();
  // Reads twice, to show that the stored end is repeated and not used up by the first read after
  // close.
  for (int i = 0; i < 2; ++i) {
    auto after = cut.next();
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().code, StatusCode::CANCELLED);
  }

  server.script(path, {{{blob_chunk("ab", true)}, grpc::Status::OK}});
  Stream ended(client.clone_stub(), vcs::rpc::kGetBlob, vcs::RequestFrame{});
  ASSERT_TRUE(ended.next().has_value());
  // The result of next has three forms: an error for a failed stream, a value holding a chunk, and
  // a value holding nothing for a stream that ended well. This is the third.
  auto end = ended.next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  // Closing after the end must not turn a good end into CANCELLED, unlike the stream above, which
  // was closed midway.
  ended.close();
  auto after_end = ended.next();
  ASSERT_TRUE(after_end.has_value());
  EXPECT_FALSE(after_end->has_value());
}

}  // namespace
}  // namespace orvix_dev::client
