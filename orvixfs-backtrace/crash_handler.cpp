#include "orvixfs-backtrace/crash_handler.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "orvixfs-backtrace/panic_report.h"
#include "platform/tasks/thread_hooks.h"

namespace orvixfs_backtrace {
namespace {

constexpr std::array<int, 6> kSignals = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP};
constexpr size_t kAltStackSize = 16 * 1024;

// The dispositions replaced at install, by signal number. Written once before the handler is
// installed, read only inside the handler.
struct sigaction previous[NSIG];

thread_local void* own_alt_stack = nullptr;
thread_local size_t own_alt_stack_size = 0;

bool is_function(const struct sigaction& action) {
  if (action.sa_flags & SA_SIGINFO) return action.sa_sigaction != nullptr;
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

void write_crash_line() {
  // One write; nothing allocated, formatted or locked. A failed write changes nothing.
  const ssize_t rc = ::write(2, kCrashLine, sizeof(kCrashLine) - 1);
  (void)rc;
}

// Gives the signal back to the disposition it had before us and makes sure it is delivered
// again once this handler returns: a fault re-executes, a sent signal is raised anew.
void end_with_original(int signo) {
  ::sigaction(signo, &previous[signo], nullptr);
  ::raise(signo);
}

bool disposition_is_default(int signo) {
  struct sigaction now {};
  if (::sigaction(signo, nullptr, &now) != 0) return false;
  return !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_DFL;
}

void crash_signal_handler(int signo, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const struct sigaction& earlier = previous[signo];
  if (is_function(earlier)) {
    // An earlier handler owns the signal: it decides. It either recovered (a WebAssembly trap)
    // and left its disposition in place, or gave the signal up by restoring the default.
    if (earlier.sa_flags & SA_SIGINFO) {
      earlier.sa_sigaction(signo, info, context);
    } else {
      earlier.sa_handler(signo);
    }
    if (disposition_is_default(signo)) write_crash_line();
    errno = saved_errno;
    return;
  }
  write_crash_line();
  end_with_original(signo);
  errno = saved_errno;
}

// An exception nobody caught, or std::terminate called directly: the panic reporter prints
// what is known with the backtrace, then aborts (which the crash handler reports as a fatal
// signal).
void report_terminate() {
  std::string message = "terminate called";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = std::string("uncaught exception: ") + e.what();
    } catch (...) {
      message = "uncaught exception of unknown type";
    }
  }
  detail::report_fault(message, nullptr);
}

bool install_once(std::string* error) {
  (void)install_thread_alt_stack();
  detail::prepare_backtraces();
  orvix::platform::set_thread_hooks({[] { (void)install_thread_alt_stack(); }, &uninstall_thread_alt_stack});
  std::set_terminate(&report_terminate);

  for (const int signo : kSignals) {
    if (::sigaction(signo, nullptr, &previous[signo]) != 0) {
      if (error) *error = std::string("sigaction: ") + std::strerror(errno);
      return false;
    }
    if (!(previous[signo].sa_flags & SA_SIGINFO) && previous[signo].sa_handler == SIG_IGN) {
      continue;  // ignored on purpose by someone: leave it so
    }
    struct sigaction action {};
    action.sa_sigaction = &crash_signal_handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (::sigaction(signo, &action, nullptr) != 0) {
      if (error) *error = std::string("sigaction: ") + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace

bool install_thread_alt_stack() noexcept {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return false;
  size_t size = kAltStackSize;
  const long min = ::sysconf(_SC_SIGSTKSZ);
  if (min > 0 && static_cast<size_t>(min) > size) size = static_cast<size_t>(min);
  void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return false;
  stack_t next{};
  next.ss_sp = mem;
  next.ss_size = size;
  next.ss_flags = 0;
  if (::sigaltstack(&next, nullptr) != 0) {
    ::munmap(mem, size);
    return false;
  }
  own_alt_stack = mem;
  own_alt_stack_size = size;
  return true;
}

void uninstall_thread_alt_stack() noexcept {
  if (!own_alt_stack) return;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || current.ss_sp != own_alt_stack) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  if (::sigaltstack(&off, nullptr) != 0) return;  // in use: leave it mapped
  ::munmap(own_alt_stack, own_alt_stack_size);
  own_alt_stack = nullptr;
  own_alt_stack_size = 0;
}

bool install_crash_handler(std::string* error) {
  static std::once_flag once;
  static bool ok = false;
  static std::string failure;
  std::call_once(once, [] { ok = install_once(&failure); });
  if (!ok && error) *error = failure;
  return ok;
}

}  // namespace orvixfs_backtrace
