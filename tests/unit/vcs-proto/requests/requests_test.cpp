// Designated initializers leave the remaining fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include "tests/unit/vcs-proto/test_bytes.h"
#include "vcs-proto/wire/id_fields.h"
#include "vcs-proto/requests/requests.h"

namespace vcs_proto {
namespace {

using testing::hex;
using testing::repeat_hex;
using testing::to_hex;

// Encodes once for real and compares the length with the separately computed encoded_len, so each
// vector built through this helper checks both. EXPECT is needed here because the ASSERT macros
// cannot be used in a function that returns a value.
template <class T>
std::string encoded_hex(const T& message) {
  Bytes out = encode_to_bytes(message);
  EXPECT_EQ(out.size(), encoded_len(message)) << "encoded_len must match what encode writes";
  return to_hex(out);
}

// Normalises expected text to the spacing to_hex produces. Pieces joined with repeat_hex may carry
// a trailing blank, which would otherwise make equal bytes compare unequal as strings.
std::string canon(std::string_view text) { return to_hex(hex(text)); }

// Bytes 01 to 14 hex, all different, so a swapped, shifted or cut oid shows up in the comparison,
// which an all-zero one would hide.
OidBytes counting_oid() {
  OidBytes b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i + 1);
  return b;
}

// Bytes a0 to af, a range that does not overlap counting_oid, so the two ids cannot be mistaken
// for each other in a dump.
ChangeId counting_change_id() {
  ChangeId::Raw raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(0xA0 + i);
  return ChangeId(raw);
}

TEST(ViewSpecEncoding, ExactForms) {
  const std::string oid = "01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14";
  const std::string cid = "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af";
  struct Case {
    const char* what;
    ViewSpec view;
    std::string bytes;
  };
  // Each nesting level adds a tag byte and a length byte. For a commit the 20 oid bytes (14 hex)
  // become 22 (16), 24 (18) and 26 (1a) before the outer tag 12, which is field 2 with a length.
  // An absent oid or id drops the inner levels but keeps the empty view member, so the choice of
  // commit or change survives.
  const Case cases[] = {
      {"absent view", ViewSpec{}, "12 00"},
      {"commit without oid", ViewSpec{CommitView{}}, "12 02 0a 00"},
      {"commit with oid", ViewSpec::for_commit(CommitOid(counting_oid())), "12 1a 0a 18 0a 16 0a 14 " + oid},
      {"change without id", ViewSpec{ChangeView{}}, "12 02 12 00"},
      {"change with id", ViewSpec::for_change(counting_change_id()), "12 16 12 14 0a 12 0a 10 " + cid},
  };
  for (const auto& c : cases) {
    Bytes out;
    BufferSink sink(out);
    encode_view_spec(sink, c.view);
    EXPECT_EQ(to_hex(out), canon(c.bytes)) << c.what;
  }
  // Inside a request: present-but-empty still written, absent writes no field 2.
  EXPECT_EQ(encoded_hex(ResolvePathRequest{.repo_id = "", .view = ViewSpec{}, .path = ""}), "12 00 20 01");
  // The remaining 20 01 is field 4 with the value 1; it is written although the test sets no such
  // member, so it comes from the request's defaults.
  EXPECT_EQ(encoded_hex(ResolvePathRequest{.repo_id = "", .view = std::nullopt, .path = ""}), "20 01");
}

TEST(TimestampEncoding, PresenceAndSignExtension) {
  struct Case {
    const char* what;
    std::int64_t seconds;
    std::int32_t nanos;
    std::string bytes;
  };
  const std::string minus_one = "ff ff ff ff ff ff ff ff ff 01";
  // Tag 42 is field 8 with a length, matching the number passed below. Zero parts are left out but
  // the message itself stays, so the epoch is 42 00 and not nothing. A negative value is
  // sign-extended to 64 bits, which needs ten groups of 7 bits; with its tag that makes 11 bytes,
  // 0b, and two of them make 22, 16 hex.
  const Case cases[] = {
      {"epoch", 0, 0, "42 00"},
      {"seconds only", 1, 0, "42 02 08 01"},
      {"nanos only", 0, 5, "42 02 10 05"},
      {"negative seconds take ten bytes", -1, 0, "42 0b 08 " + minus_one},
      {"negative nanos take ten bytes", 0, -1, "42 0b 10 " + minus_one},
      {"both negative", -1, -1, "42 16 08 " + minus_one + " 10 " + minus_one},
  };
  for (const auto& c : cases) {
    Bytes out;
    BufferSink sink(out);
    encode_timestamp(sink, 8, c.seconds, c.nanos);
    EXPECT_EQ(to_hex(out), canon(c.bytes)) << c.what;
    // Runs the same encoder into a counting sink, since a size that differs from the written bytes
    // would corrupt the length prefix of an enclosing message.
    SizeSink size;
    encode_timestamp(size, 8, c.seconds, c.nanos);
    EXPECT_EQ(size.len(), out.size()) << c.what;
  }
}

TEST(RequestEncoding, ReadRequestVectors) {
  const std::string zero16 = repeat_hex("00", 16);
  const std::string zero20 = repeat_hex("00", 20);
  // Holds finished hex text, not a request, so that requests of unrelated types fit in one table.
  struct Case {
    const char* what;
    std::string actual;
    std::string expected;
  };
  // Varints put the low 7 bits first: 500 is 3 * 128 + 116, giving f4 03, and 300 is 2 * 128 + 44,
  // giving ac 02. Set ids are written even if all their bytes are zero, whereas empty plain texts
  // such as repo_id leave no trace.
  const Case cases[] = {
      {"GetApplyOpsPolicy with empty repo id is empty", encoded_hex(GetApplyOpsPolicyRequest{}), ""},
      {"GetChange: all-zero change id written, field 3 always 18 00",
       encoded_hex(GetChangeRequest{.repo_id = "r", .change_id = ChangeId()}), "0a 01 72 12 12 0a 10 " + zero16 + "18 00"},
      {"GetCommit with all-zero oid", encoded_hex(GetCommitRequest{.repo_id = "", .commit_oid = CommitOid()}),
       "12 16 0a 14 " + zero20},
      {"ListTree first page: page size 500, then prefetch depth",
       encoded_hex(ListTreeRequest{.repo_id = "", .tree_oid = std::nullopt, .page = PageRequest{500, {}}, .prefetch_depth = 5}),
       "22 03 08 f4 03 28 05"},
      {"ListTree later page: token in the page request, no field 5",
       encoded_hex(ListTreeRequest{.repo_id = "", .tree_oid = std::nullopt, .page = PageRequest{500, {0xAB}}}),
       "22 06 08 f4 03 12 01 ab"},
      {"BatchStat: empty path still written, field 4 never",
       encoded_hex(BatchStatRequest{.repo_id = "", .view = std::nullopt, .paths = {"a", "", "b"}}), "1a 01 61 1a 00 1a 01 62"},
      {"GetBlob whole blob ends with 1a 00", encoded_hex(GetBlobRequest{.repo_id = "r"}), "0a 01 72 1a 00"},
      {"GetBlob range", encoded_hex(GetBlobRequest{.repo_id = "", .blob_oid = std::nullopt, .range = BlobRange{1, 2}}),
       "1a 04 08 01 10 02"},
      {"ListRefs: no page size, field 4 unset", encoded_hex(ListRefsRequest{.repo_id = "", .prefix = "p", .page = PageRequest{}}),
       "12 01 70 1a 00"},
      {"ListRefs: optional text written when set even if empty",
       encoded_hex(ListRefsRequest{.repo_id = "", .prefix = "", .page = std::nullopt, .unnamed_4 = ""}), "22 00"},
      {"ListChanges", encoded_hex(ListChangesRequest{.repo_id = "", .commit_oid = std::nullopt, .page = PageRequest{7, {}}}),
       "1a 02 08 07"},
      {"ResolveRef two texts", encoded_hex(ResolveRefRequest{"r", "refs/heads/m"}),
       "0a 01 72 12 0c 72 65 66 73 2f 68 65 61 64 73 2f 6d"},
      {"GetXattrs", encoded_hex(GetXattrsRequest{"r", "p"}), "0a 01 72 12 01 70"},
      {"Watch: position 0 not written", encoded_hex(WatchEvoLogRequest{.repo_id = "", .change_id = std::nullopt}), ""},
      {"Watch: position written when set",
       encoded_hex(WatchChangeOpsRequest{.repo_id = "", .change_id = std::nullopt, .unnamed_3 = 300}), "18 ac 02"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, canon(c.expected)) << c.what;
}

TEST(RequestEncoding, OpenRepoChoicesAndChangeIdAsText) {
  // A default id is 16 zero bytes, whose reverse-hex text is 32 times 'z', byte 7a. The request
  // must carry that text with length 20 hex, not the 16 raw bytes.
  const ChangeId id;
  OpenRepoRequest by_change{
      .org = "o", .repo = OpenRepoRequest::RepoName{"n"}, .revision = OpenRepoRequest::ChangeIdText{id.to_reverse_hex()}};
  EXPECT_EQ(encoded_hex(by_change), canon("0a 01 6f 12 01 6e 22 20 " + repeat_hex("7a", 32)));
  // Set members are written even when empty; the repo member (5) comes before the revision.
  OpenRepoRequest odd{.org = "", .repo = OpenRepoRequest::RepoUnnamed5{""}, .revision = OpenRepoRequest::Bookmark{""}};
  // Field 5 before field 3 is not ascending order; the comparison is byte for byte, so an encoder
  // that sorted by field number would fail here.
  EXPECT_EQ(encoded_hex(odd), "2a 00 1a 00");
  EXPECT_EQ(encoded_hex(OpenRepoRequest{.org = "", .repo = OpenRepoRequest::RepoName{""}}), "12 00");
}

TEST(RequestEncoding, ApplyOpVectors) {
  struct Case {
    const char* what;
    ApplyOp op;
    std::string field_bytes;  // as field 4 of ApplyOpsRequest
  };
  // Tag 22 is field 4 of the request, followed by the length of the op and then the op's own tag,
  // which tells the kinds apart. In the first row the content is 3 + 5 + 4 = 12 bytes (0c), or 14
  // (0e) with its tag and length. The mode travels as the decimal number 100644, encoded a4 92 06,
  // and inline data (field 4) precedes it (field 3). A mode of 0 is omitted, but empty file data
  // is still written.
  const Case cases[] = {
      {"write_file inline with mode 100644", ApplyOp{WriteFileOp{"a", Bytes{0x61, 0x62, 0x63}, wire_file_mode(0644)}},
       "22 0e 0a 0c 0a 01 61 22 03 61 62 63 18 a4 92 06"},
      {"write_file of an empty file writes inline_data", ApplyOp{WriteFileOp{"a", Bytes{}, 0}}, "22 07 0a 05 0a 01 61 22 00"},
      {"write_content of an empty file", ApplyOp{WriteContentOp{"a", Bytes{}}}, "22 07 32 05 0a 01 61 1a 00"},
      {"write_content with blob oid", ApplyOp{WriteContentOp{"", BlobOid()}}, "22 1a 32 18 12 16 0a 14 " + repeat_hex("00", 20)},
      {"set_mode to 100755", ApplyOp{SetModeOp{"x", wire_file_mode(0744)}}, "22 09 22 07 0a 01 78 10 93 93 06"},
      {"remove", ApplyOp{RemoveOp{"d"}}, "22 05 12 03 0a 01 64"},
      {"rename", ApplyOp{RenameOp{"a", "b"}}, "22 08 1a 06 0a 01 61 12 01 62"},
      {"symlink", ApplyOp{SymlinkOp{"l", "t"}}, "22 08 2a 06 0a 01 6c 12 01 74"},
      {"no kind", ApplyOp{}, "22 00"},
  };
  for (const auto& c : cases) {
    // Switching this off removes the 30 01 that a request otherwise carries, leaving the op as the
    // only output, so the whole encoding can be compared with the op's field.
    ApplyOpsRequest req{.unnamed_6 = false};
    req.ops.push_back(c.op);
    EXPECT_EQ(encoded_hex(req), canon(c.field_bytes)) << c.what;
    // The field length includes the outer tag and length prefix, not just the op's content.
    EXPECT_EQ(apply_op_field_len(c.op), hex(c.field_bytes).size()) << c.what;
  }
  EXPECT_EQ(wire_file_mode(0640), kModeRegular);
  // 0601 has an execute bit for others only and still maps to the executable mode, so the owner's
  // bit is not required.
  EXPECT_EQ(wire_file_mode(0601), kModeExecutable);
}

TEST(RequestEncoding, ApplyOpsRequestFieldOrderAndPresence) {
  ApplyOpsRequest first{.repo_id = "r",
                        .change_id = ChangeId(),
                        .expected_last_op_id = 0,
                        .ops = {ApplyOp{RemoveOp{"d"}}},
                        .idempotency_key = "k",
                        .base_commit_oid = CommitOid(),
                        .base_snapshot_op_id = 9};
  // The expected op id of 0 is written as 18 00 because the member is set, and 30 01 appears
  // without the test setting field 6.
  EXPECT_EQ(encoded_hex(first), canon("0a 01 72 12 12 0a 10 " + repeat_hex("00", 16) +
                                      "18 00 22 05 12 03 0a 01 64 2a 01 6b 30 01 3a 16 0a 14 " + repeat_hex("00", 20) + "40 09"));
  // Reuses the full request and removes parts, so a difference in the output comes from these
  // three members alone. An unset expected id, an empty op list and a base snapshot id of 0 each
  // write nothing, unlike the set expected id of 0 above.
  ApplyOpsRequest later = first;
  later.expected_last_op_id.reset();
  later.ops.clear();
  later.base_snapshot_op_id = 0;
  EXPECT_EQ(encoded_hex(later),
            canon("0a 01 72 12 12 0a 10 " + repeat_hex("00", 16) + "2a 01 6b 30 01 3a 16 0a 14 " + repeat_hex("00", 20)));
}

TEST(RequestEncoding, MutationRequestVectors) {
  const std::string zero16 = repeat_hex("00", 16);
  const std::string zero20 = repeat_hex("00", 20);
  struct Case {
    const char* what;
    std::string actual;
    std::string expected;
  };
  // Unset and empty differ for optional members: an empty message gives 22 00, an unset one gives
  // no bytes. In the field 6 rows an int32 of -1 takes ten bytes, so the value is 11 (0b) and the
  // element 3 + 2 + 11 = 16 (10 hex). The second element has an empty key, which is dropped, while
  // the empty text inside its list is kept as 12 00.
  const Case cases[] = {
      {"snapshot without message: fields 1-3 only",
       encoded_hex(SnapshotChangeRequest{.repo_id = "r", .change_id = ChangeId(), .expected_last_op_id = 0}),
       "0a 01 72 12 12 0a 10 " + zero16 + "18 00"},
      {"snapshot with empty message adds 22 00",
       encoded_hex(SnapshotChangeRequest{.repo_id = "", .change_id = std::nullopt, .expected_last_op_id = 3, .message = ""}),
       "18 03 22 00"},
      {"snapshot timestamps when set",
       encoded_hex(SnapshotChangeRequest{.repo_id = "", .unnamed_8 = Timestamp{}, .unnamed_11 = Timestamp{1, 0}}),
       "42 00 5a 02 08 01"},
      {"create change: one parent, message",
       encoded_hex(CreateChangeRequest{.repo_id = "", .parent_oids = {CommitOid()}, .message = "m"}),
       "22 16 0a 14 " + zero20 + "3a 01 6d"},
      {"create change element of field 6",
       encoded_hex(
           CreateChangeRequest{.repo_id = "",
                               .unnamed_6 = {CreateChangeUnnamed6{"k", CreateChangeUnnamed6::Single{std::int32_t{-1}}},
                                             CreateChangeUnnamed6{"", CreateChangeUnnamed6::List{{{"i", std::string()}}}}}}),
       "32 10 0a 01 6b 12 0b 10 ff ff ff ff ff ff ff ff ff 01 32 09 1a 07 0a 05 0a 01 69 12 00"},
      {"update metadata with empty message", encoded_hex(UpdateChangeMetadataRequest{.repo_id = "", .message = ""}), "1a 00"},
      {"create bookmark", encoded_hex(CreateBookmarkRequest{"", "b", CommitOid()}), "12 01 62 1a 16 0a 14 " + zero20},
      {"batch move bookmarks", encoded_hex(BatchMoveBookmarksRequest{"", {"a", "b"}, std::nullopt, true}),
       "12 01 61 12 01 62 20 01"},
      {"xattr entry with empty value has only its key",
       encoded_hex(SetXattrsRequest{"", "p", {XattrEntry{"k", std::nullopt}, XattrEntry{"v", Bytes{0x31}}}}),
       "12 01 70 1a 03 0a 01 6b 1a 06 0a 01 76 12 01 31"},
      {"clear xattrs like get xattrs", encoded_hex(ClearXattrsRequest{"r", "p"}), "0a 01 72 12 01 70"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, canon(c.expected)) << c.what;
}

TEST(RequestEncoding, EncodeAppendsToExistingBuffer) {
  // The marker byte must survive in front, so encode may not clear or overwrite the buffer it is
  // given.
  Bytes out{0xEE};
  encode(GetXattrsRequest{"r", ""}, out);
  EXPECT_EQ(to_hex(out), "ee 0a 01 72");
}

TEST(MethodTable, TwentyTwoMethodsWithPaths) {
  const auto& table = method_table();
  ASSERT_EQ(table.size(), 22u);
  // Counting each kind separately catches a method listed under the wrong streaming kind, which
  // the total of 18 + 3 + 1 = 22 would miss.
  int unary = 0, server = 0, client = 0;
  for (const auto& m : table) {
    EXPECT_EQ(m.path, method_path(m.name));
    unary += m.kind == RpcKind::Unary;
    server += m.kind == RpcKind::ServerStreaming;
    client += m.kind == RpcKind::ClientStreaming;
  }
  EXPECT_EQ(unary, 18);
  EXPECT_EQ(server, 3);
  EXPECT_EQ(client, 1);
  // Asserted first because the next check dereferences the result.
  ASSERT_TRUE(find_method("GetBlob").has_value());
  EXPECT_EQ(find_method("GetBlob")->reply, "BlobChunk");
  EXPECT_EQ(method_path("ApplyOps"), "/orvix.vcs.VCSService/ApplyOps");
  EXPECT_FALSE(find_method("Nope").has_value());
}

}  // namespace
}  // namespace vcs_proto
