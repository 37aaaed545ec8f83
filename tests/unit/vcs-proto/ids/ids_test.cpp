/*
 * Pins the text forms of change IDs, object IDs and view specs, along with the errors for
 * malformed input. Change IDs go through both directions of the reverse hex form, while the debug
 * forms are only written and are compared character by character, in a compact and an indented
 * layout. The expected strings are therefore exact, down to spaces and trailing commas.
 */
#include <gtest/gtest.h>

#include "vcs-proto/ids/ids.h"

namespace vcs_proto {
namespace {

// Fills the ID from its first byte and leaves the rest zero. The list must not hold more values
// than Raw has bytes, since the index is not checked.
ChangeId change_id_of(std::initializer_list<int> bytes) {
  ChangeId::Raw raw{};
  std::size_t i = 0;
  for (int b : bytes) raw[i++] = static_cast<std::uint8_t>(b);
  return ChangeId(raw);
}

ChangeId counting_change_id() {
  ChangeId::Raw raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i);
  return ChangeId(raw);
}

TEST(ChangeIdReverseHex, TableRoundTrips) {
  struct Case {
    const char* what;
    ChangeId id;
    const char* text;
  };
  // Each half byte becomes one letter, high half first, with 0 as z down to 15 as k. So 0x11 gives
  // "yy", and in the counting ID 0x01 gives "zy" and 0x0F gives "zk".
  ChangeId::Raw ff{};
  ff.fill(0xFF);
  const Case cases[] = {
      {"all zero", ChangeId(), "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"},
      {"all ff", ChangeId(ff), "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"},
      {"pairs", change_id_of({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}),
       "zzyyxxwwvvuuttssrrqqppoonnmmllkk"},
      {"counting", counting_change_id(), "zzzyzxzwzvzuztzszrzqzpzoznzmzlzk"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id.to_reverse_hex(), c.text) << c.what;
    auto parsed = ChangeId::from_reverse_hex(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.what;
    EXPECT_EQ(*parsed, c.id) << c.what;
  }
}

TEST(ChangeIdReverseHex, ParseFailures) {
  using E = ChangeIdParseError;
  std::string bad_chars = "zzzzZzzzazzzzzzzzzzzzzzzzzzzzzzz";  // fifth Z, ninth a
  // Thirty letters plus two bytes make 32, so the length check passes and the first byte of the
  // character is what fails.
  std::string multibyte = std::string(30, 'z') + "\xC3\xA9";   // 32 bytes, é at the end
  struct Case {
    const char* what;
    std::string text;
    E expected;
    const char* display;
  };
  // The length error counts whole pairs of characters: 31 / 2 gives 15 and 33 / 2 gives 16. An odd
  // length therefore fails even when both numbers in the message are 16. In the last case the
  // single byte 0xC3 is shown as the character U+00C3, which takes the two bytes C3 83 in UTF-8.
  const Case cases[] = {
      {"empty", "", E(E::WrongLength{16, 0}), "expected 16 bytes, got 0"},
      {"31 chars", std::string(31, 'z'), E(E::WrongLength{16, 15}), "expected 16 bytes, got 15"},
      {"33 chars", std::string(33, 'z'), E(E::WrongLength{16, 16}), "expected 16 bytes, got 16"},
      {"64 chars", std::string(64, 'z'), E(E::WrongLength{16, 32}), "expected 16 bytes, got 32"},
      {"first bad byte wins", bad_chars, E(E::InvalidCharacter{'Z'}), "invalid character: Z"},
      {"byte of a multi-byte character", multibyte, E(E::InvalidCharacter{0xC3}), "invalid character: \xC3\x83"},
  };
  for (const auto& c : cases) {
    auto parsed = ChangeId::from_reverse_hex(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.what;
    EXPECT_EQ(parsed.error(), c.expected) << c.what;
    EXPECT_EQ(parsed.error().display(), c.display) << c.what;
  }
}

TEST(ObjectOid, HexTextIsLowerCaseTwoDigitsPerByte) {
  OidBytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  const CommitOid oid(bytes);
  // Values below 16 keep their leading zero, as in 0f, and the last of the 20 bytes is 19, written
  // 13.
  EXPECT_EQ(oid.to_hex(), "000102030405060708090a0b0c0d0e0f10111213");
  EXPECT_EQ(CommitOid::kind, ObjectKind::Commit);
  EXPECT_EQ(TreeOid::kind, ObjectKind::Tree);
  // Pins the number behind the enumerator, so that reordering the kinds is noticed.
  EXPECT_EQ(static_cast<int>(ObjectKind::Tag), 3);
}

TEST(ObjectOid, FromSliceNeedsExactlyTwentyBytes) {
  std::vector<std::uint8_t> twenty(20, 7), nineteen(19, 7);
  EXPECT_TRUE(BlobOid::from_slice(twenty).has_value());
  EXPECT_FALSE(BlobOid::from_slice(nineteen).has_value());
  // A ChangeId has 16 bytes, so 19 is too long here, while it is one short for the BlobOid above.
  EXPECT_FALSE(ChangeId::from_slice(nineteen).has_value());
}

}  // namespace
}  // namespace vcs_proto

namespace vcs_proto {
namespace {

TEST(IdentifierDebugForms, CompactForms) {
  ChangeId::Raw raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i);
  const ChangeId id(raw);
  const std::string id_text = "ChangeId([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15])";
  EXPECT_EQ(id.debug_form(), id_text);
  EXPECT_EQ(ViewSpec::for_change(id).debug_form(),
            "ViewSpec { view: Some(Change(ChangeView { change_id: Some(" + id_text + ") })) }");
  EXPECT_EQ(ViewSpec{}.debug_form(), "ViewSpec { view: None }");
  // A view that is chosen but has no ID differs from no view at all, and the text has to show
  // which one it is.
  EXPECT_EQ(ViewSpec{ChangeView{}}.debug_form(), "ViewSpec { view: Some(Change(ChangeView { change_id: None })) }");
  EXPECT_EQ(RepoId(7).debug_form(), "RepoId(7)");
  const std::string zero_oid = "ObjectOid { kind: Commit, value: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] }";
  EXPECT_EQ(CommitOid().debug_form(), zero_oid);
  EXPECT_EQ(ViewSpec::for_commit(CommitOid()).debug_form(),
            "ViewSpec { view: Some(Commit(CommitView { commit_oid: Some(" + zero_oid + ") })) }");
}

TEST(IdentifierDebugForms, AlternateForm) {
  ChangeId::Raw raw{};
  // One byte differs from zero and is not the first, so a wrong byte order would change the text.
  raw[1] = 255;
  std::string expected = "ChangeId(\n    [\n";
  // In the indented layout each level adds four spaces and every element gets its own line with a
  // trailing comma, the last one included.
  for (std::uint8_t b : raw) expected += "        " + std::to_string(b) + ",\n";
  expected += "    ],\n)";
  EXPECT_EQ(ChangeId(raw).debug_form_alternate(), expected);
  EXPECT_EQ(ViewSpec{}.debug_form_alternate(), "ViewSpec {\n    view: None,\n}");
  EXPECT_EQ(RepoId(7).debug_form_alternate(), "RepoId(\n    7,\n)");
  std::string oid = "ObjectOid {\n    kind: Commit,\n    value: [\n";
  for (int i = 0; i < 20; ++i) oid += "        0,\n";
  oid += "    ],\n}";
  EXPECT_EQ(CommitOid().debug_form_alternate(), oid);
  EXPECT_EQ(ViewSpec{ChangeView{}}.debug_form_alternate(),
            "ViewSpec {\n    view: Some(\n        Change(\n            ChangeView {\n                change_id: None,\n"
            "            },\n        ),\n    ),\n}");
}

TEST(ChangeIdParseError, DebugForms) {
  EXPECT_EQ(ChangeIdParseError(ChangeIdParseError::WrongLength{16, 3}).debug_form(), "WrongLength { expected: 16, got: 3 }");
  // The debug form prints the byte as a number, 90 for Z, where display prints the character.
  EXPECT_EQ(ChangeIdParseError(ChangeIdParseError::InvalidCharacter{'Z'}).debug_form(), "InvalidCharacter(90)");
}

}  // namespace
}  // namespace vcs_proto
