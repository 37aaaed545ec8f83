/*
 * Prints a fatal fault to standard error with its location and a backtrace, then aborts the
 * process. panic() and direct callers of detail::report_fault share one path: capture() collects
 * the frames, is_reporting_frame() finds where the useful ones begin, and the finished text goes
 * out through write_all() before std::abort(). With libbacktrace built in, prepare_backtraces()
 * has to run first to fill the shared `state`; until then, or when that library yields no frames,
 * capture() falls back to the C library's backtrace(), which leaves files and lines unknown.
 */
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "orvixfs-backtrace/crash_handler.h"
#include "orvixfs-backtrace/panic_report.h"

#ifdef ORVIX_HAVE_LIBBACKTRACE
// The compiler's libbacktrace; its header is not on the include path of every compiler.
extern "C" {
struct backtrace_state;
using backtrace_error_callback = void (*)(void* data, const char* msg, int errnum);
using backtrace_full_callback = int (*)(void* data, std::uintptr_t pc, const char* filename, int lineno, const char* function);
backtrace_state* backtrace_create_state(const char* filename, int threaded, backtrace_error_callback error_callback, void* data);
int backtrace_full(backtrace_state* state, int skip, backtrace_full_callback callback, backtrace_error_callback error_callback,
                   void* data);
}
#endif

namespace orvixfs_backtrace {
namespace {

// Frames are built with positional braces, so reordering the fields would silently change what
// add_frame and capture store.
struct Frame {
  std::uintptr_t pc = 0;
  std::string function;  // demangled; empty when unknown
  std::string file;      // empty when unknown
  int line = 0;
};

std::string demangled(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence the free deleter. A name that is no
  // mangled C++ symbol, such as "main", sets a nonzero status and is returned unchanged.
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

#ifdef ORVIX_HAVE_LIBBACKTRACE
// Null until prepare_backtraces() has run, or when creating the state failed; capture() then skips
// libbacktrace.
backtrace_state* state = nullptr;

void ignore_error(void*, const char*, int) {}

int add_frame(void* data, std::uintptr_t pc, const char* filename, int lineno, const char* function) {
  auto& frames = *static_cast<std::vector<Frame>*>(data);
  // Returning 0 keeps the walk going, so an address of 0 or all ones drops just that entry.
  if (pc == 0 || pc == static_cast<std::uintptr_t>(-1)) return 0;
  frames.push_back({pc, demangled(function), filename ? filename : "", lineno});
  return 0;
}
#endif

// A frame without debug information is named by its object's dynamic symbol, when it has one.
void name_from_symbols(Frame& frame) {
  Dl_info info{};
  if (frame.function.empty() && ::dladdr(reinterpret_cast<void*>(frame.pc), &info) != 0 && info.dli_sname != nullptr) {
    frame.function = demangled(info.dli_sname);
  }
}

std::vector<Frame> capture() {
  std::vector<Frame> frames;
#ifdef ORVIX_HAVE_LIBBACKTRACE
  if (state != nullptr) {
    // No frames are skipped here, so the reporter's own come along; report_fault trims them by
    // name.
    backtrace_full(state, 0, &add_frame, &ignore_error, &frames);
    for (Frame& frame : frames) name_from_symbols(frame);
    if (!frames.empty()) return frames;
  }
#endif
  void* pcs[128];
  const int count = ::backtrace(pcs, 128);
  // backtrace_symbols returns one malloc'ed block with pointers and texts together, so a single
  // free releases it all. When it is null, the frames keep just their addresses.
  std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(pcs, count), &std::free);
  for (int i = 0; i < count; ++i) {
    Frame frame{reinterpret_cast<std::uintptr_t>(pcs[i]), {}, {}, 0};
    if (names) {
      // "object(symbol+0x12) [0x...]": the symbol demangled, else the whole text.
      std::string text = names.get()[i];
      // For "prog(main+0x12) [0x1]" open is 4 and plus is 9, so the symbol is the 4 characters
      // from 5. In "prog(+0x12) [0x1]" plus is 5, not beyond open + 1, and the whole text is kept.
      const auto open = text.find('(');
      const auto plus = text.find('+', open);
      if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
        frame.function = demangled(text.substr(open + 1, plus - open - 1).c_str());
      } else {
        frame.function = text;
      }
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

// The reporter's own frames, those of the C++ runtime that led to it, and unnamed ones among them.
bool is_reporting_frame(const Frame& frame) {
  static constexpr const char* kMarks[] = {"orvixfs_backtrace::",
                                           "std::terminate",
                                           "__cxxabiv1",
                                           "__cxa_",
                                           "_Unwind",
                                           "__gxx_personality",
                                           "__clang_call_terminate",
                                           "abort",
                                           "std::rethrow_exception"};
  if (frame.function.empty() || frame.file.find("orvixfs-backtrace/") != std::string::npos) return true;
  // A mark matches anywhere in the name, so "__cxa_" also covers "__cxa_throw".
  for (const char* mark : kMarks) {
    if (frame.function.find(mark) != std::string::npos) return true;
  }
  return false;
}

// FORCE_COLOR (set, not empty, "0" or "false") colours; else NO_COLOR (set, not empty) does not;
// else a terminal does.
bool coloured() {
  const char* force = std::getenv("FORCE_COLOR");
  // FORCE_COLOR=0 counts as unset rather than as off: a terminal without NO_COLOR still gets
  // colours.
  if (force != nullptr && *force != '\0' && std::strcmp(force, "0") != 0 && std::strcmp(force, "false") != 0) return true;
  if (const char* no = std::getenv("NO_COLOR"); no != nullptr && *no != '\0') return false;
  return ::isatty(2) == 1;
}

// Goes straight to descriptor 2, past stdio's buffers. write may take just part of the text, so
// the loop resumes at `done`; an error ends the output and lets the abort follow.
void write_all(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

namespace detail {

void prepare_backtraces() {
#ifdef ORVIX_HAVE_LIBBACKTRACE
  // The null file name leaves it to libbacktrace to find the running executable; the 1 allows use
  // from several threads.
  state = backtrace_create_state(nullptr, 1, &ignore_error, nullptr);
#endif
}

void report_fault(std::string_view message, const std::source_location* loc) {
  const std::vector<Frame> frames = capture();
  // The frames from the fault on: the leading run of the reporter's and the runtime's is dropped.
  std::size_t first = 0;
  while (first < frames.size() && is_reporting_frame(frames[first])) ++first;
  // When every frame looks like the reporter's, the whole trace is shown rather than none.
  if (first >= frames.size()) first = 0;
  std::string location;
  if (loc != nullptr) {
    location = std::string(loc->file_name()) + ":" + std::to_string(loc->line()) + ":" + std::to_string(loc->column());
  } else {
    // Frames without a file are passed over, so the location can lie deeper than the first frame
    // printed.
    for (std::size_t i = first; i < frames.size() && location.empty(); ++i) {
      if (!frames[i].file.empty()) location = frames[i].file + ":" + std::to_string(frames[i].line);
    }
    if (location.empty()) location = "unknown location";
  }
  const bool colour = coloured();
  std::string text = colour ? "\x1b[1;31minternal fault\x1b[0m: " : "internal fault: ";
  text.append(message);
  text += "\n  at " + location + "\nbacktrace:\n";
  for (std::size_t i = first, n = 0; i < frames.size(); ++i, ++n) {
    char pc[32];
    std::snprintf(pc, sizeof(pc), "%#zx", static_cast<std::size_t>(frames[i].pc));
    // Pads the number to four columns: 7 takes three spaces, 42 two, 100 one.
    text += (n < 10 ? "   " : n < 100 ? "  " : " ") + std::to_string(n) + ": ";
    text += frames[i].function.empty() ? std::string(pc) : frames[i].function;
    text += '\n';
    if (!frames[i].file.empty()) text += "        at " + frames[i].file + ":" + std::to_string(frames[i].line) + "\n";
  }
  write_all(text);
  std::abort();
}

}  // namespace detail

// The parameter's address stays valid throughout, because report_fault never returns.
void panic(std::string_view message, std::source_location loc) { detail::report_fault(message, &loc); }

}  // namespace orvixfs_backtrace
