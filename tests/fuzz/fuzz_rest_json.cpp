// REST bodies: the repository record and the error body, read from raw bytes as the REST client
// reads them. Failures must render; the lossy text conversion must always give valid UTF-8; the
// JSON reader must accept every text that it reports as read, again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvix-dev/rest_model/body_text.h"
#include "orvix-dev/rest_model/json_body.h"
#include "orvix-dev/rest_model/json_reader.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvix_dev::rest_model;
  std::string_view raw(reinterpret_cast<const char*>(data), size);

  auto text = utf8_lossy(raw);
  FUZZ_CHECK(orvix::fuzz::valid_utf8(text));
  if (orvix::fuzz::valid_utf8(raw)) FUZZ_CHECK(text == raw);

  auto repo = decode_json_body<Repo200ResponseRepo>(raw);
  if (!repo) {
    FUZZ_CHECK(!repo.error().display().empty());
    FUZZ_CHECK(!repo.error().debug().empty());
    for (const auto& cause : repo.error().cause_texts()) FUZZ_CHECK(orvix::fuzz::valid_utf8(cause));
  }
  auto error = decode_json_body<ErrorResponse>(raw);
  if (error) {
    FUZZ_CHECK(orvix::fuzz::valid_utf8(error_response_text(*error)));
  } else {
    FUZZ_CHECK(!error.error().display().empty());
  }

  auto node = read_json(text);
  if (node) {
    // What the reader builds serialises, and that text reads back to the same value.
    auto dumped = node->to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    auto again = read_json(dumped);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->to_json() == node->to_json());
  } else {
    FUZZ_CHECK(!node.error().error.display().empty());
  }
  return 0;
}
