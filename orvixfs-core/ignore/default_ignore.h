#pragma once
// The built-in ignore rules: the default rules text of the runtime options, compiled into the
// global ignore matcher. 67 lines, each ended by a line feed, no carriage returns.

#include <string_view>

namespace orvixfs_core::ignore {

std::string_view default_ignore_text();

}  // namespace orvixfs_core::ignore
