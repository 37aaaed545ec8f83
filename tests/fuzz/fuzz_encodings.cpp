// Text encodings of readText/writeText/appendText. Decoding what an encoder wrote gives back the
// input; the strict decoders accept only what their encoder writes (base64) or its case variants
// (hex); the UTF-8 check agrees with an independent one and its texts render.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvixfs-napi/values/encoding.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvixfs_napi;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto utf8 = utf8_error(bytes);
  FUZZ_CHECK(utf8.has_value() != orvix::fuzz::valid_utf8(bytes));
  if (utf8) FUZZ_CHECK(!utf8->empty());

  FUZZ_CHECK(hex_decode(hex_encode(bytes)).value() == bytes);
  FUZZ_CHECK(base64_decode(base64_encode(bytes)).value() == bytes);
  auto latin1 = latin1_decode(bytes);
  FUZZ_CHECK(orvix::fuzz::valid_utf8(latin1));
  FUZZ_CHECK(latin1_encode(latin1).value() == bytes);

  // The same input read as encoded text.
  if (auto decoded = base64_decode(bytes)) FUZZ_CHECK(base64_encode(*decoded) == bytes);
  if (auto decoded = hex_decode(bytes)) {
    std::string lower(bytes);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FUZZ_CHECK(hex_encode(*decoded) == lower);
  }

  for (Encoding encoding : {Encoding::Utf8, Encoding::Ascii, Encoding::Latin1, Encoding::Base64, Encoding::Hex}) {
    auto text = bytes_to_string(bytes, encoding);
    if (!text) {
      FUZZ_CHECK(!text.error().message.empty());
      continue;
    }
    FUZZ_CHECK(orvix::fuzz::valid_utf8(*text));
    if (encoding == Encoding::Ascii) continue;  // ascii reading is lossy by design
    auto back = string_to_bytes(*text, encoding);
    FUZZ_CHECK(back.has_value() && *back == bytes);
  }
  if (orvix::fuzz::valid_utf8(bytes)) {
    for (Encoding encoding : {Encoding::Utf8, Encoding::Ascii, Encoding::Latin1, Encoding::Base64, Encoding::Hex}) {
      auto written = string_to_bytes(bytes, encoding);
      if (!written) FUZZ_CHECK(!written.error().message.empty());
    }
  }

  // Encodings named as the caller names them read and write as the encoding itself.
  struct Named {
    std::optional<std::string> name;
    Encoding encoding;
  };
  const Named names[] = {{std::nullopt, Encoding::Utf8}, {"utf8", Encoding::Utf8},     {"utf-8", Encoding::Utf8},
                         {"ascii", Encoding::Ascii},     {"latin1", Encoding::Latin1}, {"binary", Encoding::Latin1},
                         {"base64", Encoding::Base64},   {"hex", Encoding::Hex}};
  for (const auto& [name, encoding] : names) {
    auto read = bytes_to_string(bytes, name);
    auto expected = bytes_to_string(bytes, encoding);
    FUZZ_CHECK(read.has_value() == expected.has_value() && (!read || *read == *expected));
    auto written = string_to_bytes(bytes, name);
    auto expected_written = string_to_bytes(bytes, encoding);
    FUZZ_CHECK(written.has_value() == expected_written.has_value() && (!written || *written == *expected_written));
  }
  auto unknown = bytes_to_string(bytes, std::optional<std::string>("utf16le"));
  FUZZ_CHECK(!unknown && !unknown.error().message.empty());
  return 0;
}
