#pragma once
// Fatal-signal crash reporting for the Node.js process that loads the module.
//
// For SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV and SIGTRAP the handler writes one line to
// standard error and lets the signal end the process with its original disposition, so the
// exit status (and a core dump where the system asks for one) shows the signal.
//
// Signals that an earlier handler of the process owns (Node.js catches SIGSEGV to turn
// WebAssembly out-of-bounds accesses into JavaScript exceptions) stay that handler's: ours runs
// it first and prints only when, after it returned, the signal is going to end the process
// (its disposition is back to the default). A trap the earlier handler recovered from prints
// nothing.
//
// The handler runs on an alternate signal stack, so a stack overflow is reported too. Stacks go
// to the threads the module's own code runs on: the thread that installs the handler, the
// JavaScript thread of every environment that loads the module, and every thread the module
// starts (a start-up hook of `platform/tasks/thread_hooks.h`). Threads started by the shared libraries
// the module uses (gRPC, RocksDB, libcurl) or by Node.js itself cannot be reached: a module
// loaded into Node.js cannot interpose their thread creation. They report on their own stack,
// so an overflow there ends the process by its signal without the line.

#include <source_location>
#include <string>
#include <string_view>

namespace orvixfs_backtrace {

// "\nFatal native crash. The process will terminate with its original signal.\n"
inline constexpr char kCrashLine[] = "\nFatal native crash. The process will terminate with its original signal.\n";

// The panic reporter: an internal fault of the process (panic, or an exception that reaches
// std::terminate) is printed to standard error as
//   internal fault: <message>
//     at <file>:<line>[:<column>]
//   backtrace:
//      0: <function>
//            at <file>:<line>
// and the process aborts. The location of an uncaught exception is the first frame outside the
// C++ runtime: where it was thrown, or the noexcept function it left. Frames are named by file
// and line where the module was built with the compiler's libbacktrace and debug information.
// The heading is coloured on a terminal unless NO_COLOR is set (not empty); FORCE_COLOR (set,
// not empty, "0" or "false") colours it anywhere.
[[noreturn]] void panic(std::string_view message, std::source_location loc = std::source_location::current());

// Installs the handler for the six signals, the thread hooks and the terminate reporter.
// Runs once per process; later calls return the first outcome. On failure, the text of the
// failed system call.
[[nodiscard]] bool install_crash_handler(std::string* error);

// Maps and installs an alternate signal stack for the calling thread unless it has one. True
// when this call installed it.
bool install_thread_alt_stack() noexcept;
// Removes and unmaps the stack `install_thread_alt_stack` made on this thread, if any.
void uninstall_thread_alt_stack() noexcept;

}  // namespace orvixfs_backtrace
