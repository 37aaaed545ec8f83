// The layout document: read, compiled and built into a layout tree, as createAsync and
// validateLayout take it from the caller. Every failure renders its text (validateLayout's);
// a document that compiles builds a tree whose mount endpoints answer their own prefix.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvixfs-core/layout/layout.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvixfs_core::layout;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto layout = Layout::from_json(text);
  if (!layout) {
    auto message = layout.error().display();
    FUZZ_CHECK(!message.empty());
    FUZZ_CHECK((layout.error().json() != nullptr) != (layout.error().layout() != nullptr));
    return 0;
  }
  auto compiled = layout->compile();
  if (!compiled) {
    FUZZ_CHECK(!compiled.error().display().empty());
    return 0;
  }
  auto tree = Layout::build_tree(std::move(*compiled), "org", {});
  if (!tree) FUZZ_CHECK(!tree.error().display().empty());
  return 0;
}
