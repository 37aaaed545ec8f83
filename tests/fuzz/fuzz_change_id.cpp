// Identifier texts: change IDs in reverse hex (parsed from outside text, e.g. a configuration or
// a layout), and the byte forms of change and object IDs.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tests/fuzz/fuzz_check.h"
#include "vcs-proto/ids/ids.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vcs_proto;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = ChangeId::from_reverse_hex(text);
  if (parsed) {
    auto back = parsed->to_reverse_hex();
    FUZZ_CHECK(back.size() == 32);
    auto again = ChangeId::from_reverse_hex(back);
    FUZZ_CHECK(again.has_value() && *again == *parsed);
  } else {
    FUZZ_CHECK(!parsed.error().display().empty());
    FUZZ_CHECK(!parsed.error().debug().empty());
  }
  std::span<const std::uint8_t> bytes(data, size);
  if (auto id = ChangeId::from_slice(bytes)) {
    FUZZ_CHECK(size == 16);
    FUZZ_CHECK(ChangeId::from_reverse_hex(id->to_reverse_hex()).value() == *id);
  }
  if (auto oid = CommitOid::from_slice(bytes)) {
    FUZZ_CHECK(size == 20 && oid->to_hex().size() == 40);
  }
  return 0;
}
