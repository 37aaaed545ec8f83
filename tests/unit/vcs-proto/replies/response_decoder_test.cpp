/*
 * Feeds hand-written Protobuf payloads, given as hex text, to the reply decoder and checks the
 * decoded values or the exact failure text. Most tests call decode_message on one payload through
 * decoded or failure_text; the last ones use ResponseDecoder, which adds a byte budget kept across
 * a stream and turns failures into a status. In the payloads a key byte is the field number times
 * 8 plus the wire type, so 0a is field 1 with a length and 10 is field 2 as a varint.
 */
#include <gtest/gtest.h>

#include "tests/unit/vcs-proto/test_bytes.h"
#include "vcs-proto/replies/response_decoder.h"

namespace vcs_proto {
namespace {

using testing::hex;
using testing::repeat_hex;

constexpr const char* kPrefix = "failed to decode Protobuf message: ";

// A failed decode is recorded against the running test and an empty Msg is returned, so the
// caller's later checks still run.
template <class Msg>
Msg decoded(const std::string& payload) {
  auto r = decode_message<Msg>(hex(payload));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? std::move(*r) : Msg{};
}

template <class Msg>
std::string failure_text(const std::string& payload) {
  auto r = decode_message<Msg>(hex(payload));
  // The marker lacks kPrefix, so it cannot equal an expected failure text, and an unwanted success
  // shows up as a mismatch.
  if (r) return "<decoded without failure>";
  return r.error().display();
}

// `levels` unknown groups, each inside the previous one (field 5 by default).
std::string nested_groups(int levels, std::string_view start = "2b", std::string_view end = "2c") {
  // All start keys come first and then all end keys. With one-byte keys n levels take 2n bytes,
  // and the enclosing lengths below rely on that. 2b is field 5 with wire type 3 (start group), 2c
  // the same field with wire type 4 (end group).
  return repeat_hex(start, levels) + repeat_hex(end, levels);
}

TEST(ResponseDecoding, FailureTexts) {
  // A std::string, because two character pointers cannot be joined with +.
  const std::string p = kPrefix;
  // Nine ff bytes carry 63 one bits and ask for another byte. A tenth byte of 01 supplies bit 63
  // and gives 18446744073709551615; 02 would need a 65th bit and ff asks for an eleventh byte, so
  // both are invalid varints.
  const std::string ff9 = repeat_hex("ff", 9);
  struct Case {
    const char* what;
    // The payload is decoded while the table is being built, so the loop below only compares
    // strings.
    std::string actual;
    std::string expected;
  };
  // The path in a failure text starts at the innermost field and goes outward. Two errors look
  // alike but differ. "buffer underflow" means the payload itself ends too early, as in 0a 05 0a
  // 01. "delimited length exceeded" means a field crosses the end of its enclosing message
  // although the bytes exist: in 0a 02 0a 05 61 62 63 64 65 the message has 2 bytes, and its
  // string claims 5 more. A group left open fails as an invalid varint, since the decoder looks
  // for another key at the end.
  const Case cases[] = {
      {"varint cut off by the end", failure_text<BlobChunk>("80"), p + "invalid varint"},
      {"varint longer than ten bytes", failure_text<BlobChunk>(ff9 + "ff 01"), p + "invalid varint"},
      {"tenth varint byte above 1", failure_text<BlobChunk>(ff9 + "02"), p + "invalid varint"},
      {"key above 32 bits", failure_text<BlobChunk>(ff9 + "01"), p + "invalid key value: 18446744073709551615"},
      {"key of 2^32", failure_text<BlobChunk>("80 80 80 80 10"), p + "invalid key value: 4294967296"},
      {"wire type 6", failure_text<BlobChunk>("0e"), p + "invalid wire type value: 6"},
      {"wire type 7 checked before field 0", failure_text<BlobChunk>("07"), p + "invalid wire type value: 7"},
      {"field number 0", failure_text<BlobChunk>("02 00"), p + "invalid tag value: 0"},
      {"known varint field sent length-delimited", failure_text<BlobChunk>("12 00"),
       p + "BlobChunk.eof: invalid wire type: LengthDelimited (expected Varint)"},
      {"known message field sent as varint", failure_text<ListTreeResponse>("08 00"),
       p + "ListTreeResponse.entries: invalid wire type: Varint (expected LengthDelimited)"},
      {"fixed32 on a known field", failure_text<ClearXattrsResponse>("0d 00 00 00 00"),
       p + "ClearXattrsResponse.cleared: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"string not UTF-8, named with its message and field", failure_text<ListTreeResponse>("0a 04 0a 02 ff fe"),
       p + "TreeEntry.name: ListTreeResponse.entries: invalid string value: data is not UTF-8 encoded"},
      {"surrogate half is not UTF-8", failure_text<SetXattrsResponse>("0a 03 ed a0 80"),
       p + "SetXattrsResponse.removed: invalid string value: data is not UTF-8 encoded"},
      {"19-byte target_oid", failure_text<ListTreeResponse>("0a 17 22 15 0a 13 " + repeat_hex("01", 19)),
       p + "TreeEntry.target_oid: ListTreeResponse.entries: OID length mismatch: expected 20, got 19"},
      {"21-byte OidMsg", failure_text<ResolvePathResponse>("12 17 0a 15 " + repeat_hex("01", 21)),
       p + "ResolvePathResponse.tree_oid: OID length mismatch: expected 20, got 21"},
      {"15-byte ChangeIdMsg", failure_text<ApplyOpsResponse>("0a 11 0a 0f " + repeat_hex("01", 15)),
       p + "ApplyOpsResponse.change_id: OID length mismatch: expected 16, got 15"},
      {"length check before remaining-bytes check", failure_text<ResolvePathResponse>("12 02 0a 15"),
       p + "ResolvePathResponse.tree_oid: OID length mismatch: expected 20, got 21"},
      {"OidMsg declares 20 bytes, 12 present", failure_text<ResolvePathResponse>("12 0e 0a 14 " + repeat_hex("01", 12)),
       p + "ResolvePathResponse.tree_oid: OID: buffer underrun"},
      {"nested message longer than the payload", failure_text<ListTreeResponse>("0a 05 0a 01"),
       p + "ListTreeResponse.entries: buffer underflow"},
      {"string longer than the payload", failure_text<BlobChunk>("0a 05 61"), p + "BlobChunk.data: buffer underflow"},
      {"nested field runs past its region", failure_text<ListTreeResponse>("0a 02 0a 05 61 62 63 64 65"),
       p + "ListTreeResponse.entries: delimited length exceeded"},
      {"unknown fixed64 cut short", failure_text<BlobChunk>("31 00 00"), p + "buffer underflow"},
      {"end group at top level, undefined field", failure_text<BlobChunk>("1c"), p + "unexpected end group tag"},
      {"end group at top level, defined field", failure_text<BlobChunk>("0c"),
       p + "BlobChunk.data: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"group closed by another field number", failure_text<BlobChunk>("2b 34"), p + "unexpected end group tag"},
      {"group never closed", failure_text<BlobChunk>("2b 08 01"), p + "invalid varint"},
      {"101 nested unknown groups", failure_text<BlobChunk>(nested_groups(101)), p + "recursion limit reached"},
      {"100 nested groups inside a nested message",
       failure_text<ResolvePathResponse>("0a c8 01 " + nested_groups(100, "3b", "3c")),
       p + "ResolvePathResponse.entry: recursion limit reached"},
      {"change ID in a listed change's parent",
       failure_text<ListChangesResponse>("0a 27 42 12 0a 10 " + repeat_hex("00", 16) + "42 11 0a 0f " + repeat_hex("00", 15)),
       p + "Change.parent_change_ids: ListChangesResponse.changes: OID length mismatch: expected 16, got 15"},
      {"commit author", failure_text<GetCommitResponse>("0a 06 62 04 0a 02 ff fe"),
       p + "CommitAuthor.name: Commit.authors: GetCommitResponse.commit: invalid string value: data is not UTF-8 encoded"},
      {"oneof member reports the oneof's name", failure_text<BatchStatResponse>("0a 06 12 04 0a 02 ff fe"),
       p + "TreeEntry.name: BatchStatResult.result: BatchStatResponse.results: invalid string value: data is not UTF-8 encoded"},
      {"ref of ResolveRef", failure_text<ResolveRefResponse>("0a 01 18"),
       p + "RefInfo.kind: ResolveRefResponse.r#ref: invalid varint"},
      {"xattrs entry", failure_text<GetXattrsResponse>("0a 04 0a 02 ff fe"),
       p + "GetXattrsResponse.xattrs: invalid string value: data is not UTF-8 encoded"},
      {"snapshot path", failure_text<SnapshotChangeResponse>("32 04 0a 02 c3 28"),
       p + "SnapshotPathTreeState.path: SnapshotChangeResponse.path_tree_states: invalid string value: data is not UTF-8 "
           "encoded"},
      {"invalidation", failure_text<OpEvent>("32 02 10 80"),
       p + "FsInvalidation.recursive: OpEvent.invalidations: invalid varint"},
      {"timestamp inside an event", failure_text<EvoLogEvent>("22 02 08 80"),
       p + "Timestamp.seconds: EvoLogEvent.created_at: invalid varint"},
      {"timestamp field read past its region", failure_text<EvoLogEvent>("22 01 08 05"),
       p + "EvoLogEvent.created_at: delimited length exceeded"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.actual, c.expected) << c.what;
  }
}

TEST(ResponseDecoding, FailureDebugForm) {
  auto r = decode_message<ListTreeResponse>(hex("0a 04 0a 02 ff fe"));
  ASSERT_FALSE(r.has_value());
  // Besides the text, the failure keeps the message and field names as pairs, innermost first,
  // here for a two-byte name (ff fe) inside one entry.
  EXPECT_EQ(r.error().debug_form(),
            "DecodeFailure { kind: InvalidUtf8, description: \"invalid string value: data is not UTF-8 encoded\", "
            "stack: [(\"TreeEntry\", \"name\"), (\"ListTreeResponse\", \"entries\")] }");
}

TEST(ResponseDecoding, GroupDepthFollowsTheRecursionLimit) {
  // The top level skips at depth 100 and each enclosed group one less: 100 levels fit, 101 do not.
  auto ok = decode_message<BlobChunk>(hex(nested_groups(100) + "10 01"));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  // The eof field follows the groups, so reading it shows that skipping ended exactly after the
  // last end key.
  EXPECT_TRUE(ok->eof);
  EXPECT_FALSE(decode_message<BlobChunk>(hex(nested_groups(101))).has_value());
  // Inside a nested message one level less is left.
  EXPECT_TRUE(decode_message<ResolvePathResponse>(hex("0a c6 01 " + nested_groups(99, "3b", "3c"))).has_value());
}

TEST(ResponseDecoding, EmptyPayloadGivesDefaults) {
  auto policy = decoded<GetApplyOpsPolicyResponse>("");
  // Scalars missing from the payload read as false or 0, so a reply cannot tell them from values
  // sent as such.
  EXPECT_FALSE(policy.inline_data_enabled);
  EXPECT_EQ(policy.max_inline_data_bytes, 0u);
  EXPECT_EQ(policy.max_request_message_bytes, 0u);
  auto tree = decoded<ListTreeResponse>("");
  EXPECT_TRUE(tree.entries.empty());
  // Message fields are optional values and stay empty when absent, unlike the scalars above.
  EXPECT_FALSE(tree.tree_bundle.has_value());
  EXPECT_FALSE(decoded<OpenRepoResponse>("").change.has_value());
  EXPECT_FALSE(decoded<ResolveRefResponse>("").ref.has_value());
}

TEST(ResponseDecoding, UnknownFieldsOfEveryWireTypeAreSkipped) {
  // Fields 5 to 9 are unknown here and cover varint, fixed64, length-delimited, fixed32 and group
  // in turn. The group holds a field 1 sent as a varint; it must be skipped with the group, since
  // BlobChunk's own field 1 would refuse that wire type. The known data and eof come last, so a
  // skip of the wrong size would spoil them.
  auto chunk =
      decoded<BlobChunk>("28 96 01  31 01 02 03 04 05 06 07 08  3a 02 aa bb  45 01 02 03 04  4b 08 01 1a 00 4c  0a 01 61 10 01");
  EXPECT_EQ(chunk.data, Bytes{0x61});
  EXPECT_TRUE(chunk.eof);
  // Undefined numbers of the messages themselves.
  auto change = decoded<GetChangeResponse>("1a 01 78 12 01 66 22 03 0a 01 63");
  EXPECT_EQ(change.files, std::vector<std::string>{"f"});
  ASSERT_EQ(change.conflicts.size(), 1u);
  EXPECT_EQ(change.conflicts[0].path, "c");
  auto op = decoded<OpEvent>("18 05 22 01 00 10 07");
  // Fields 3 and 4 come before op_id, so both have to be stepped over to reach the 7.
  EXPECT_EQ(op.op_id, 7u);
  EXPECT_TRUE(op.invalidations.empty());
  // An unknown field inside an OidMsg.
  auto event = decoded<EvoLogEvent>("1a 18 10 05 0a 14 " + repeat_hex("09", 20));
  ASSERT_TRUE(event.commit_oid.has_value());
  // The OidMsg is 24 bytes long: two for the unknown field 2, two for the key and length of the
  // ID, and the 20 ID bytes.
  EXPECT_EQ(event.commit_oid->value()[19], 9);
}

// key, length, content (content shorter than 128 bytes).
std::string ld(std::string_view key, const std::string& inner) {
  // Two hex digits and the terminating null need three bytes.
  char len[4];
  // The length is counted on the converted bytes, so spaces in inner do not matter: "01 02" gives
  // 02. From 128 on, a varint length needs a second byte, and the two digits written here would be
  // read as an unfinished one.
  std::snprintf(len, sizeof len, "%02x", static_cast<unsigned>(hex(inner).size()));
  return std::string(key) + " " + len + " " + inner + " ";
}

TEST(ResponseDecoding, ScalarsAndStrings) {
  // The ten-byte varint with all 64 bits set. It reads as UINT64_MAX in an unsigned 64-bit field
  // and as -1 in a signed one.
  const std::string max = repeat_hex("ff", 9) + "01";
  EXPECT_FALSE(decoded<BlobChunk>("10 01 10 00").eof) << "a later scalar replaces the earlier";
  EXPECT_EQ(decoded<NotFound>("0a 01 61 0a 01 62").message, "b") << "a later string replaces the earlier";
  EXPECT_EQ(decoded<ApplyOpsResponse>("18 " + max).last_op_id, UINT64_MAX);
  // The varint is 2^32 + 1, so the low half is 1.
  EXPECT_EQ(decoded<GetApplyOpsPolicyResponse>("18 81 80 80 80 10").max_ops_per_message, 1u) << "low 32 bits kept";
  EXPECT_EQ(decoded<RefInfo>("18 02").kind, 2);
  EXPECT_EQ(decoded<TreeEntry>("18 09").kind, 9) << "unknown enumeration numbers kept";
  // Only the low 32 bits are kept, and all ones read as a signed number are -1.
  EXPECT_EQ(decoded<TreeEntry>("18 " + max).kind, -1);
  // 16 hex is 22 bytes: two keys and two ten-byte varints.
  auto event = decoded<EvoLogEvent>("22 16 08 " + max + " 10 " + max);
  ASSERT_TRUE(event.created_at.has_value());
  EXPECT_EQ(*event.created_at, (Timestamp{-1, -1}));
  EXPECT_FALSE(decoded<FsInvalidation>("0a 01 70").recursive);
}

TEST(ResponseDecoding, SingleMessagesMergeRepeatedAppend) {
  // Both parts belong to the same commit, sent in two pieces. The first has a message "a" and one
  // parent; the second has an author name, a message "c" and another parent.
  const std::string first = ld("52", "61") + ld("1a", ld("0a", repeat_hex("01", 20)));
  const std::string second = ld("22", "62") + ld("52", "63") + ld("1a", ld("0a", repeat_hex("02", 20)));
  // Field 7 of the change occurs twice. The pieces take 29 and 32 bytes, 61 together, which stays
  // under the limit of ld.
  auto reply = decoded<GetChangeResponse>(ld("0a", ld("3a", first) + ld("3a", second)));
  ASSERT_TRUE(reply.change && reply.change->current_commit);
  const Commit& commit = *reply.change->current_commit;
  // A scalar takes the last value sent, the author name survives from the only piece that has it,
  // and the parents are appended in order of arrival.
  EXPECT_EQ(commit.message, "c");
  EXPECT_EQ(commit.author_name, "b");
  ASSERT_EQ(commit.parent_oids.size(), 2u);
  EXPECT_EQ(commit.parent_oids[0].value()[0], 1);
  EXPECT_EQ(commit.parent_oids[1].value()[0], 2);
}

TEST(ResponseDecoding, OneofMembers) {
  // field 3 after field 2: not_found wins and the entry is dropped.
  auto replaced = decoded<BatchStatResult>(ld("12", "0a 01 61") + ld("1a", "0a 01 6e"));
  ASSERT_TRUE(replaced.result.has_value());
  // The alternative itself is checked before std::get, which would throw on the wrong one.
  ASSERT_TRUE(std::holds_alternative<NotFound>(*replaced.result));
  EXPECT_EQ(std::get<NotFound>(*replaced.result).message, "n");
  // The same member twice merges.
  auto merged = decoded<BatchStatResult>(ld("12", "0a 01 61") + ld("12", "10 05"));
  ASSERT_TRUE(merged.result && std::holds_alternative<TreeEntry>(*merged.result));
  // The name comes from the first occurrence and the mode from the second, so the second did not
  // start a fresh entry.
  EXPECT_EQ(std::get<TreeEntry>(*merged.result).name, "a");
  EXPECT_EQ(std::get<TreeEntry>(*merged.result).mode, 5u);
  // Field 1 is not a member of the oneof, so the result stays unset.
  EXPECT_FALSE(decoded<BatchStatResult>("0a 01 70").result.has_value());
}

TEST(ResponseDecoding, IdsAndPresence) {
  auto event = decoded<EvoLogEvent>("1a 00 12 00");
  // Presence depends on the field being sent, not on its content: zero length gives a present ID
  // of zero bytes, while an absent field leaves the optional empty.
  ASSERT_TRUE(event.commit_oid.has_value()) << "an empty OidMsg is a present ID of zero bytes";
  EXPECT_EQ(*event.commit_oid, CommitOid());
  ASSERT_TRUE(event.change_id.has_value());
  EXPECT_EQ(*event.change_id, ChangeId());
  EXPECT_FALSE(decoded<EvoLogEvent>("").commit_oid.has_value());

  const std::string ones = "0a 14 " + repeat_hex("01", 20), twos = "0a 14 " + repeat_hex("02", 20);
  // 2c is 44 bytes, two IDs of 22 bytes each with key and length, both inside a single OidMsg.
  auto twice = decoded<EvoLogEvent>("1a 2c " + ones + twos);
  ASSERT_TRUE(twice.commit_oid.has_value());
  EXPECT_EQ(twice.commit_oid->value()[0], 2) << "a later field 1 of an OidMsg replaces the ID";
  // This time the field itself occurs twice, and the empty second one must not reset the ID to
  // zeros.
  auto merged = decoded<EvoLogEvent>("1a 16 " + ones + " 1a 00");
  ASSERT_TRUE(merged.commit_oid.has_value());
  EXPECT_EQ(merged.commit_oid->value()[0], 1) << "a second, empty OidMsg merges into the first";

  auto no_email = decoded<CommitAuthor>("0a 01 61");
  // The email keeps its presence: not sent and sent as empty text are different results.
  EXPECT_FALSE(no_email.email.has_value());
  auto empty_email = decoded<CommitAuthor>("0a 01 61 12 00");
  ASSERT_TRUE(empty_email.email.has_value());
  EXPECT_EQ(*empty_email.email, "");

  auto tree = decoded<ListTreeResponse>("1a 00");
  ASSERT_TRUE(tree.tree_bundle.has_value()) << "a zero-length field 3 is an empty bundle";
  EXPECT_TRUE(tree.tree_bundle->trees.empty());
  EXPECT_FALSE(tree.tree_bundle->truncated);
}

TEST(ResponseDecoding, MapAndRepeatedStrings) {
  // Four entries give three keys, as "k" is sent twice. The last entry starts with an unknown
  // field 3, which is skipped before its key "z" is read.
  auto xattrs = decoded<GetXattrsResponse>(ld("0a", "0a 01 6b 12 01 31") + ld("0a", "0a 01 6b 12 01 32") + ld("0a", "12 01 ff") +
                                           ld("0a", "18 01 0a 01 7a"));
  ASSERT_EQ(xattrs.xattrs.size(), 3u);
  EXPECT_EQ(xattrs.xattrs.at("k"), Bytes{0x32}) << "a later entry replaces the value";
  EXPECT_EQ(xattrs.xattrs.at(""), Bytes{0xFF}) << "no key: the empty key; values are not checked";
  EXPECT_EQ(xattrs.xattrs.at("z"), Bytes{}) << "no value: empty";
  auto removed = decoded<SetXattrsResponse>("0a 01 61 0a 01 62 0a 01 61");
  // The list keeps duplicates and the order of arrival.
  EXPECT_EQ(removed.removed, (std::vector<std::string>{"a", "b", "a"}));
}

TEST(ResponseDecoder, BudgetLimitsTheStream) {
  // The third argument is the byte count to start from and the fourth the limit for the whole
  // stream.
  ResponseDecoder<BlobChunk> decoder(kDecoderBufferSize, kDecoderYieldThreshold, 0, 6);
  auto exact = decoder.decode(hex("0a 02 61 62 10 01"));
  ASSERT_TRUE(exact.has_value()) << "a payload of exactly the limit passes";
  // The budget counts payload bytes, not decoded field sizes: the six bytes include keys and
  // lengths.
  EXPECT_EQ(decoder.budget().decoded_total(), 6u);
  auto over = decoder.decode(hex(""));
  ASSERT_TRUE(over.has_value()) << "an empty payload adds nothing";
  // The total is already at 6, so two more bytes would make 8. The payload itself is well formed
  // and is refused for the budget alone.
  auto past = decoder.decode(hex("10 01"));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error(), (DecodeStatus{3, "request stream must decode to <= 6 bytes"}));
}

TEST(ResponseDecoder, BuiltInLimitNeverRefusesAndSaturates) {
  // Starts two below the maximum, so the three-byte string payload of five bytes would wrap the
  // counter around to a small number.
  ResponseDecoder<BlobChunk> decoder(kDecoderBufferSize, kDecoderYieldThreshold, UINT64_MAX - 2);
  EXPECT_EQ(decoder.buffer_settings(), (std::pair<std::uint64_t, std::uint64_t>{8192, 32768}));
  EXPECT_EQ(decoder.budget().limit(), MAX_STREAM_DECODE_BYTES);
  ASSERT_TRUE(decoder.decode(hex("0a 03 61 62 63")).has_value());
  EXPECT_EQ(decoder.budget().decoded_total(), UINT64_MAX);
  ASSERT_TRUE(decoder.decode(hex("10 01")).has_value());
  // Once at the maximum, the total stays there and messages still pass.
  EXPECT_EQ(decoder.budget().decoded_total(), UINT64_MAX);
}

TEST(ResponseDecoder, DecodeFailureBecomesInternalStatus) {
  ResponseDecoder<ListTreeResponse> decoder;
  // The same payload as the 19-byte target_oid case in the table, so the status message can be
  // compared with the plain failure text.
  auto r = decoder.decode(hex("0a 17 22 15 0a 13 " + repeat_hex("01", 19)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, 13);
  EXPECT_EQ(r.error().message,
            "failed to decode Protobuf message: TreeEntry.target_oid: ListTreeResponse.entries: OID length mismatch: "
            "expected 20, got 19");
  // The stream goes on with the next message.
  EXPECT_TRUE(decoder.decode(hex("12 01 aa")).has_value());
}

}  // namespace
}  // namespace vcs_proto
