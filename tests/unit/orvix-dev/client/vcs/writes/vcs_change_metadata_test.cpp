// Change metadata and snapshot calls.

#include "orvix-dev/client/vcs/writes/apply_ops.h"
#include "orvix-dev/client/vcs/writes/change_metadata.h"
#include "tests/unit/orvix-dev/client/vcs/vcs_fixture.h"

namespace orvix_dev::client::vcs::testing {
namespace {

using ChangeMetadataTest = VcsCallTest;

// Calls update_change_metadata and snapshot on a fake service and reads the recorded requests to
// see which fields were sent. Both take an optional message, where an empty string and no value
// must stay distinct on the wire. A snapshot also sends the client's last seen op ID, which
// apply_ops raises, so the order of calls on the shared client decides what it carries. A reply
// naming another change is turned into an error.
TEST_F(ChangeMetadataTest, UpdateSendsTheMessageExactlyWhenGiven) {
  auto described = update_change_metadata(*client_, head_, std::string("new description"));
  ASSERT_TRUE(described.has_value()) << described.error().display();
  EXPECT_FALSE(described->unchanged);
  EXPECT_EQ(described->change_id, head_);

  // An empty string is sent as a present, empty field, while nullopt leaves the field out; the
  // service can tell the two apart.
  ASSERT_TRUE(update_change_metadata(*client_, head_, std::string()).has_value());
  ASSERT_TRUE(update_change_metadata(*client_, head_, std::nullopt).has_value());
  const json entries = journal("UpdateChangeMetadata");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["requests"][0]["message"], "new description");
  EXPECT_EQ(entries[1]["requests"][0]["message"], "");
  EXPECT_FALSE(entries[2]["requests"][0].contains("message"));
}

TEST_F(ChangeMetadataTest, SnapshotSendsTheClientsLastSeenOpId) {
  auto fresh = snapshot(*client_, head_, std::nullopt);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
  const vcs_proto::ApplyOp op{vcs_proto::WriteContentOp{"n.txt", vcs_proto::Bytes{'n'}}};
  // Applying an operation is what raises the client's last seen op ID, so the second snapshot has
  // a value other than 0 to send.
  auto applied = apply_ops(*client_, {op}, head_, "snap-key", true, commit_);
  ASSERT_TRUE(applied.has_value()) << applied.error().display();
  auto after = snapshot(*client_, head_, std::string());
  ASSERT_TRUE(after.has_value()) << after.error().display();
  // The service has compacted up to the operation just applied, which shows it received the raised
  // op ID.
  EXPECT_EQ(after->compacted_through_op_id, applied->last_op_id);
  EXPECT_TRUE(after->commit_oid.has_value());

  const json entries = journal("SnapshotChange");
  ASSERT_EQ(entries.size(), 2u);
  const json first = entries[0]["requests"][0];
  EXPECT_EQ(first["expected_last_op_id"], 0);  // present although 0
  EXPECT_FALSE(first.contains("message"));
  EXPECT_EQ(entries[1]["requests"][0]["expected_last_op_id"], applied->last_op_id);
  EXPECT_EQ(entries[1]["requests"][0]["message"], "");
  for (const char* unset : {"unnamed_5", "unnamed_6", "unnamed_7", "unnamed_8", "unnamed_9", "unnamed_10", "unnamed_11"}) {
    EXPECT_FALSE(first.contains(unset)) << unset;
  }
  // The call does not move the client's counters itself.
  EXPECT_EQ(client_->last_seen_op_id(), applied->last_op_id);
}

TEST_F(ChangeMetadataTest, ReplyNamingAnotherChangeIsAnInternalFault) {
  const vcs_proto::ChangeId other(vcs_proto::ChangeId::Raw{5});
  // The reply holds nothing but field 1 with a foreign change ID, and it serves both calls because
  // each reads the change ID from that field.
  const std::string reply = pb::base64(pb::id_msg(1, raw(other)));
  fault("UpdateChangeMetadata", json::array({{{"raw_base64", reply}}}));
  fault("SnapshotChange", json::array({{{"raw_base64", reply}}}));
  EXPECT_EQ(code_of(update_change_metadata(*client_, head_, std::nullopt)), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(code_of(snapshot(*client_, head_, std::nullopt)), grpc::StatusCode::INTERNAL);
  // The reply is refused on the first attempt and not asked for again, so a mismatch never repeats
  // a write.
  EXPECT_EQ(attempts("UpdateChangeMetadata"), 1u);
  EXPECT_EQ(attempts("SnapshotChange"), 1u);
}

}  // namespace
}  // namespace orvix_dev::client::vcs::testing
