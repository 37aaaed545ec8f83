// The REST records' decoders: accepted shapes, error paths and texts, the error-body text.

#include <gtest/gtest.h>

#include "orvix-dev/rest_model/body_text.h"
#include "orvix-dev/rest_model/json_body.h"
#include "orvix-dev/rest_model/rfc3339.h"

namespace orvix_dev::rest_model {
namespace {

using std::chrono::sys_days;

// The members stand in declaration order without any spaces, because the tests edit this text by
// exact substring. Respelling or reordering it means changing their search patterns too.
const std::string kRepo = R"({"id":"r1","org":"acme","name":"w","default_bookmark":"main","head_change_id":"zz",)"
                          R"("upstream":null,"created_at":"2024-05-01T10:00:00Z","tags":{}})";

// Swaps the first occurrence of `replace_from` for `replace_to`; an empty `replace_to` deletes it.
// A pattern that does not occur makes find return npos, and replace then throws std::out_of_range,
// so a mistyped pattern cannot pass as a test of the unchanged body.
std::string repo_with(std::string_view replace_from, std::string_view replace_to) {
  std::string s = kRepo;
  s.replace(s.find(replace_from), replace_from.size(), replace_to);
  return s;
}

// Folds both outcomes into one string, so a table row needs a single comparison and a body that
// decodes by mistake shows up as "decoded" against the wanted error text.
std::string decode_error(std::string_view body) {
  auto r = decode_json_body<Repo200ResponseRepo>(body);
  return r ? std::string("decoded") : r.error().display();
}

std::string decode_error_body_error(std::string_view body) {
  auto r = decode_json_body<ErrorResponse>(body);
  return r ? std::string("decoded") : r.error().display();
}

// Paths are "." for the record itself, dotted names for members and `[n]` for array positions,
// counted from zero. With an empty message the result is just the common prefix, which
// ReaderErrors uses with starts_with.
std::string at(std::string_view path, std::string_view message) {
  return "JSON deserialization error at path '" + std::string(path) + "': " + std::string(message);
}

TEST(RepoRecordDecode, AcceptedShapes) {
  struct Case {
    const char* what;
    std::string body;
  };
  // Each row must give the same decoded record, so the loop below checks one set of values.
  // Leaving out `upstream` is accepted, while leaving out `tags` is an error in
  // FailuresNameThePathAndTheReason.
  const Case cases[] = {
      {"plain", kRepo},
      {"unknown keys of any type are skipped", repo_with(R"("id":"r1",)", R"("x":[1,{"a":null}],"id":"r1","y":{"z":[]},)")},
      {"upstream left out", repo_with(R"("upstream":null,)", "")},
      {"further text after the value is not read", kRepo + " trailing {garbage"},
      {"array form in declaration order", R"(["r1","acme","w","main","zz",null,"2024-05-01T10:00:00Z",{}])"},
  };
  for (const auto& c : cases) {
    auto r = decode_json_body<Repo200ResponseRepo>(c.body);
    // This has to be an ASSERT because the checks after it dereference `r`. The streamed r.error()
    // is evaluated only on failure, so it is not reached when a value is present.
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().display();
    EXPECT_EQ(r->id, "r1") << c.what;
    EXPECT_EQ(r->head_change_id, "zz") << c.what;
    // A null `upstream` and an absent one both decode to an empty optional.
    EXPECT_FALSE(r->upstream.has_value()) << c.what;
    EXPECT_EQ(r->created_at, UtcInstant::from(sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(10))) << c.what;
    EXPECT_TRUE(r->tags.empty()) << c.what;
  }
}

TEST(RepoRecordDecode, KeepsUpstreamAsReceivedAndTagsByLaterValue) {
  auto r = decode_json_body<Repo200ResponseRepo>(
      repo_with(R"("upstream":null)", R"("upstream":{"z":1,"a":[null,true,1.5],"m":{"k":"v"}})"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_TRUE(r->upstream.has_value());
  // The members come back as z, a, m, the order they arrived in; a container that sorts its keys
  // would give a, m, z and fail here.
  EXPECT_EQ(r->upstream->dump(), R"({"z":1,"a":[null,true,1.5],"m":{"k":"v"}})");

  // A repeated key inside the map is accepted and the later value wins, unlike a repeated member
  // of the record itself, which fails with "duplicate field". The empty text of `x` is a real
  // value and stays in the map.
  auto tags = decode_json_body<Repo200ResponseRepo>(repo_with(R"("tags":{})", R"("tags":{"team":"a","team":"b","x":""})"));
  ASSERT_TRUE(tags.has_value()) << tags.error().display();
  EXPECT_EQ(tags->tags, (std::map<std::string, std::string>{{"team", "b"}, {"x", ""}}));
}

// 12:00 at +02:00 is 10:00 UTC, so the expected instant has the hour of the plain record. All nine
// fraction digits must survive.
TEST(RepoRecordDecode, CreatedAtOffsetsAreAppliedThenDropped) {
  auto r = decode_json_body<Repo200ResponseRepo>(repo_with("2024-05-01T10:00:00Z", "2024-05-01T12:00:00.123456789+02:00"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->created_at, UtcInstant::from(sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(10) +
                                            std::chrono::nanoseconds(123456789)));
}

TEST(RepoRecordDecode, FailuresNameThePathAndTheReason) {
  struct Case {
    const char* what;
    std::string body;
    std::string text;
  };
  // Faults of the whole record, such as a missing or repeated member or a wrong length, are
  // reported at ".", and faults of one value at that value's path. A month of 13 is well formed
  // but out of range, while `0a` is an invalid character. In the row with the number 3, the "x" in
  // the date's position would fail as well, but elements are decoded in order, so `[2]` is
  // reported first.
  const Case cases[] = {
      {"empty object: first required field", "{}", at(".", "missing field `id`")},
      {"repeated id", repo_with(R"("id":"r1",)", R"("id":"r1","id":"r2",)"), at(".", "duplicate field `id`")},
      {"tags left out", repo_with(R"(,"tags":{})", ""), at(".", "missing field `tags`")},
      {"tags null", repo_with(R"("tags":{})", R"("tags":null)"), at("tags", "invalid type: null, expected a map")},
      {"a tag that is not text", repo_with(R"("tags":{})", R"("tags":{"team":5})"),
       at("tags.team", "invalid type: integer `5`, expected a string")},
      {"required text null", repo_with(R"("org":"acme")", R"("org":null)"), at("org", "invalid type: null, expected a string")},
      {"text given a boolean", repo_with(R"("name":"w")", R"("name":false)"),
       at("name", "invalid type: boolean `false`, expected a string")},
      {"created_at as a number", repo_with(R"("2024-05-01T10:00:00Z")", "17"),
       at("created_at", "invalid type: integer `17`, expected an RFC 3339 formatted date and time string")},
      {"created_at without offset", repo_with("2024-05-01T10:00:00Z", "2024-05-01T10:00:00"),
       at("created_at", "premature end of input")},
      {"created_at with a bad month", repo_with("2024-05-01T10:00:00Z", "2024-13-01T10:00:00Z"),
       at("created_at", "input is out of range")},
      {"created_at with trailing text", repo_with("2024-05-01T10:00:00Z", "2024-05-01T10:00:00Zx"),
       at("created_at", "trailing input")},
      {"created_at with a letter", repo_with("2024-05-01T10:00:00Z", "2024-0a-01T10:00:00Z"),
       at("created_at", "input contains invalid characters")},
      {"seven-element array", R"(["r1","acme","w","main","zz",null,"2024-05-01T10:00:00Z"])",
       at(".", "invalid length 7, expected struct Repo200ResponseRepo with 8 elements")},
      {"third array element not text", R"(["r1","acme",3,"main","zz",null,"x",{}])",
       at("[2]", "invalid type: integer `3`, expected a string")},
      {"a string instead of a record", R"("repo")",
       at(".", "invalid type: string \"repo\", expected struct Repo200ResponseRepo")},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.body), c.text) << c.what;
}

TEST(RepoRecordDecode, ReaderErrors) {
  // The reader's own wording; what matters is the path and the position.
  const std::string empty = decode_error("");
  EXPECT_TRUE(empty.starts_with(at(".", ""))) << empty;
  EXPECT_NE(empty.find("end of input"), std::string::npos) << empty;
  EXPECT_NE(empty.find(" at line 1 column "), std::string::npos) << empty;

  // Text that is not JSON at all fails at the root, before any member has a name.
  const std::string html = decode_error("<html>not found</html>");
  EXPECT_TRUE(html.starts_with(at(".", ""))) << html;

  // The cut-off literal is a syntax error, yet the path still names the member being read.
  const std::string in_field = decode_error(R"({"id":"r1","org":tru})");
  EXPECT_TRUE(in_field.starts_with(at("org", ""))) << in_field;

  // 127 levels are read; the 128th fails.
  std::string deep(128, '[');
  std::string deep_path;
  // Each of the 127 brackets that are read adds one `[0]`, so the 128th fails at a path of 127
  // steps. The limit is reported even though an array is also the wrong type for the record's
  // first element.
  for (int i = 0; i < 127; ++i) deep_path += "[0]";
  EXPECT_EQ(decode_error(deep), at(deep_path, "recursion limit exceeded"));
  // The record's own object is one level and the 126 arrays inside `upstream` bring it to 127, the
  // deepest nesting that is read. The value sits in `upstream` because that member takes free-form
  // JSON.
  std::string ok_depth = R"({"id":"r1","org":"acme","name":"w","default_bookmark":"main","head_change_id":"zz","upstream":)";
  for (int i = 0; i < 126; ++i) ok_depth += "[";
  for (int i = 0; i < 126; ++i) ok_depth += "]";
  ok_depth += R"(,"created_at":"2024-05-01T10:00:00Z","tags":{}})";
  EXPECT_EQ(decode_error(ok_depth), "decoded");
}

TEST(RepoRecordDecode, InvalidUtf8BecomesReplacementCharacters) {
  // 0xFF can never occur in UTF-8 and becomes one replacement character. 0xC3 opens a two-byte
  // sequence but `(` does not continue it, so only 0xC3 is replaced and `(` is kept.
  auto r = decode_json_body<Repo200ResponseRepo>(repo_with(R"("name":"w")", "\"name\":\"a\xFF\xC3(b\""));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->name, "a\xEF\xBF\xBD\xEF\xBF\xBD(b");
  // A cut-off but so far valid sequence becomes one replacement character for its two bytes
  // together.
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  // After 0xED only 0x80 to 0x9F may follow, so 0xA0 does not continue it and each of the three
  // bytes is replaced on its own.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(utf8_lossy("ok \xF0\x9F\x98\x80"), "ok \xF0\x9F\x98\x80");
}

TEST(ErrorBodyDecode, ItemsAndFailures) {
  auto minimal = decode_json_body<ErrorResponse>(R"({"error":{"code":"not_found","message":"no"}})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().display();
  EXPECT_FALSE(minimal->error.details.has_value());
  EXPECT_FALSE(minimal->error.trace_id.has_value());

  // An empty map is kept apart from an absent one: `details` holds a value here, with nothing in
  // it.
  auto empty_details = decode_json_body<ErrorResponse>(R"({"error":{"code":"c","message":"m","details":{},"trace_id":null}})");
  ASSERT_TRUE(empty_details.has_value());
  ASSERT_TRUE(empty_details->error.details.has_value());
  EXPECT_TRUE(empty_details->error.details->empty());

  struct Case {
    const char* what;
    std::string body;
    std::string text;
  };
  // A list under `error` is read as the array form of one item, not as several items. Its first
  // element is therefore taken for `code`, which gives the path `error[0]` and the complaint about
  // a map.
  const Case cases[] = {
      {"item without message", R"({"error":{"code":"c"}})", at("error", "missing field `message`")},
      {"a list of items", R"({"error":[{"code":"c","message":"m"}]})", at("error[0]", "invalid type: map, expected a string")},
      {"an empty list", R"({"error":[]})", at("error", "invalid length 0, expected struct ErrorResponseItem with 4 elements")},
      {"details not a map", R"({"error":{"code":"c","message":"m","details":[1]}})",
       at("error.details", "invalid type: sequence, expected a map")},
      {"trace_id a number", R"({"error":{"code":"c","message":"m","trace_id":1.5}})",
       at("error.trace_id", "invalid type: floating point `1.5`, expected a string")},
      {"a large float is written without an exponent", R"({"error":{"code":1e20,"message":"m"}})",
       at("error.code", "invalid type: floating point `100000000000000000000.0`, expected a string")},
      {"a small float", R"({"error":{"code":"c","message":-1e-7}})",
       at("error.message", "invalid type: floating point `-0.0000001`, expected a string")},
      {"no error member", R"({"message":"m"})", at(".", "missing field `error`")},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error_body_error(c.body), c.text) << c.what;
}

TEST(ErrorBodyText, CompactJsonInFixedKeyOrder) {
  // The message comes before the code here, so the wanted text shows that the output order does
  // not follow the input. Absent members are written as null, not left out.
  auto minimal = decode_json_body<ErrorResponse>(R"({"error":{"message":"no \"x\"","code":"nf"}})");
  ASSERT_TRUE(minimal.has_value());
  const std::string text = R"({"error":{"code":"nf","message":"no \"x\"","details":null,"trace_id":null}})";
  struct Case {
    std::uint16_t status;
    bool client;
  };
  // 499 and 500 lie on either side of the line between client and server errors.
  for (const Case c : {Case{404, true}, Case{499, true}, Case{500, false}}) {
    client::RestError e = error_response_into_rest_error(c.status, *minimal);
    if (c.client) {
      ASSERT_NE(e.get<client::RestError::ClientError>(), nullptr) << c.status;
    } else {
      ASSERT_NE(e.get<client::RestError::ServerError>(), nullptr) << c.status;
    }
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.display(), "http " + std::to_string(c.status) + ": " + text);
  }

  auto full = decode_json_body<ErrorResponse>(
      R"({"error":{"trace_id":"t-1","details":{"b":[1,{"y":null}],"a":"\n"},"message":"m","code":"c"}})");
  ASSERT_TRUE(full.has_value());
  // The fixed order covers the item's own members only. Inside `details`, b still precedes a as
  // received, and the escaped newline is written as an escape again.
  EXPECT_EQ(error_response_text(*full),
            R"({"error":{"code":"c","message":"m","details":{"b":[1,{"y":null}],"a":"\n"},"trace_id":"t-1"}})");
}

TEST(Rfc3339, Instants) {
  using std::chrono::sys_seconds;
  using std::chrono::year;
  const auto at_day = [](std::chrono::sys_days d) { return UtcInstant::from(d); };
  // 2000 is a leap year because it is divisible by 400; 2001 is not, so its 29 February is
  // rejected below.
  const auto day = sys_days{year{2000} / 2 / 29};
  struct Case {
    const char* text;
    std::expected<UtcInstant, std::string> instant;
  };
  // The offset is subtracted: 01:30 at +01:30 is midnight, and 23:00 at -01:00 is midnight of the
  // next day. Half past midnight at +01:00 in year 0 falls 1800 seconds before that year starts:
  // -62167219200 - 1800 = -62167221000. A decimal point needs at least one digit after it.
  const Case cases[] = {
      {"2000-02-29T00:00:00Z", at_day(day)},
      {"2000-02-29t00:00:00z", at_day(day)},
      {"2000-02-29 01:30:00+01:30", at_day(day)},
      {"2000-02-28T23:00:00-01:00", at_day(day)},
      {"1969-12-31T23:59:59.5Z", UtcInstant::from(sys_days{year{1970} / 1 / 1} - std::chrono::milliseconds(500))},
      // Years the nanosecond clock cannot hold are instants all the same ("0001-01-01" is a
      // common zero time).
      {"0001-01-01T00:00:00Z", UtcInstant{sys_seconds(std::chrono::seconds(-62135596800)), 0}},
      {"9999-12-31T23:59:59.999999999Z", UtcInstant{sys_seconds(std::chrono::seconds(253402300799)), 999999999}},
      {"0000-01-01T00:30:00+01:00", UtcInstant{sys_seconds(std::chrono::seconds(-62167221000)), 0}},
      {"2001-02-29T00:00:00Z", std::unexpected("input is out of range")},
      {"2000-02-29T24:00:00Z", std::unexpected("input is out of range")},
      {"2000-02-29T00:00:00+24:00", std::unexpected("input is out of range")},
      {"2000-02-29T00:00:00.Z", std::unexpected("input contains invalid characters")},
      {"", std::unexpected("premature end of input")},
      {"2000-02-29", std::unexpected("premature end of input")},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    // Stops when only one side holds a value, since the branches below read both as values or both
    // as errors.
    ASSERT_EQ(parsed.has_value(), c.instant.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->seconds, c.instant->seconds) << c.text;
      EXPECT_EQ(parsed->nanos, c.instant->nanos) << c.text;
    } else {
      EXPECT_EQ(parsed.error(), c.instant.error()) << c.text;
    }
  }

  // On the nanosecond clock where it reaches.
  EXPECT_EQ(parse_rfc3339("2000-02-29T00:00:00.25Z")->to_sys_nanos(), day + std::chrono::milliseconds(250));
  // A 64-bit count of nanoseconds reaches about 292 years either side of 1970, so year 1 has no
  // such value.
  EXPECT_EQ(parse_rfc3339("0001-01-01T00:00:00Z")->to_sys_nanos(), std::nullopt);
}

TEST(RepoRecordDecode, ACreatedAtOutsideTheNanosecondClockDecodes) {
  auto r = decode_json_body<Repo200ResponseRepo>(repo_with("2024-05-01T10:00:00Z", "0001-01-01T00:00:00Z"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Compares whole seconds, since this instant has no form on the nanosecond clock.
  EXPECT_EQ(r->created_at.seconds.time_since_epoch().count(), -62135596800);
}

}  // namespace
}  // namespace orvix_dev::rest_model
