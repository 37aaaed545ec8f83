#pragma once
// The panic reporter's printing (panic.cpp), shared with the terminate handler.

#include <source_location>
#include <string_view>

namespace orvixfs_backtrace::detail {

// Prints the fault and aborts. Without `loc` the location is the first frame of the backtrace
// outside the reporter and the C++ runtime.
[[noreturn]] void report_fault(std::string_view message, const std::source_location* loc);

// Prepares the symbolisation of backtraces (once, at install).
void prepare_backtraces();

}  // namespace orvixfs_backtrace::detail
