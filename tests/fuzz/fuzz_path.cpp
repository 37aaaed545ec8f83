// Path normalisation and quoting. Normalised names are never empty, ".", ".." or hold "/";
// normalising a joined result gives it back; quoted text is valid UTF-8 without control bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvixfs-core/orvix_fs/path_quote.h"
#include "orvixfs-core/orvix_fs/path_syntax.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvixfs_core::orvix_fs;
  std::string_view path(reinterpret_cast<const char*>(data), size);

  for (char delimiter : {'"', '\''}) {
    auto quoted = quote_text(path, delimiter);
    // The size test comes first: front() and back() need a non-empty string, and a lone delimiter
    // would pass as both opening and closing quote.
    FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == delimiter && quoted.back() == delimiter);
    FUZZ_CHECK(orvix::fuzz::valid_utf8(quoted));
    // Read as unsigned char: where char is signed, UTF-8 bytes from 0x80 up would be negative and
    // fail the 0x20 bound.
    for (unsigned char c : quoted) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
  }

  auto split = split_absolute_path(path);
  auto normalized = normalize_path(path);
  // Checked one way only: what split_absolute_path accepts, normalize_path must accept with the
  // same names, but not the reverse.
  if (split) {
    FUZZ_CHECK(normalized.has_value() && *normalized == *split);
  }
  if (!normalized) {
    auto text = normalized.error().display();
    FUZZ_CHECK(orvix::fuzz::valid_utf8(text));
    for (unsigned char c : text) FUZZ_CHECK(c >= 0x20);
    return 0;
  }
  for (auto name : *normalized) {
    FUZZ_CHECK(!name.empty() && name != "." && name != "..");
    FUZZ_CHECK(name.find('/') == std::string_view::npos);
    FUZZ_CHECK(orvix::fuzz::valid_utf8(name));
  }
  auto joined = join_components(*normalized);
  // Read back with the splitter, so the joined text must be accepted without another
  // normalisation.
  auto again = split_absolute_path(joined);
  FUZZ_CHECK(again.has_value() && *again == *normalized);
  return 0;
}
