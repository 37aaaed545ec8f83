// A test build of the module: the same library and exports, plus a hook that the JavaScript
// suites need and the shipped module must not have.
//   crash(kind)                "segv": a write through a null pointer on the JavaScript thread;
//                              "abort": abort(); "worker-stack-overflow": unbounded recursion on
//                              a task-pool thread; "stack-overflow": unbounded recursion on the
//                              calling (JavaScript) thread; "panic": an internal fault
//                              reported by the panic reporter; "uncaught": an exception that
//                              leaves a noexcept function
#include <node_api.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "orvixfs-backtrace/crash_handler.h"
#include "orvixfs-napi/frame/js_error.h"
#include "orvixfs-napi/module.h"
#include "platform/tasks/task_pool.h"

namespace {

// Recurses until the stack is gone (the flag is never cleared, but the compiler cannot know).
volatile bool keep_going = true;
[[gnu::noinline]] int recurse(int depth) {
  volatile char pad[256];
  pad[0] = static_cast<char>(depth);
  if (!keep_going) return 0;
  return recurse(depth + 1) + pad[0];
}

[[gnu::noinline]] void throw_error(const char* what) { throw std::runtime_error(what); }
[[gnu::noinline]] void leave_noexcept(const char* what) noexcept { throw_error(what); }

napi_value crash(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value arg = nullptr;
  napi_get_cb_info(env, info, &argc, &arg, nullptr, nullptr);
  char kind[64] = {0};
  size_t len = 0;
  napi_get_value_string_utf8(env, arg, kind, sizeof(kind), &len);
  if (std::strcmp(kind, "segv") == 0) {
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (std::strcmp(kind, "abort") == 0) {
    std::abort();
  } else if (std::strcmp(kind, "worker-stack-overflow") == 0) {
    orvix::platform::TaskPool pool({.name = "crash-test", .min_threads = 0, .max_threads = 1});
    (void)pool.block_on([] { return recurse(0); });
  } else if (std::strcmp(kind, "stack-overflow") == 0) {
    (void)recurse(0);
  } else if (std::strcmp(kind, "panic") == 0) {
    orvixfs_backtrace::panic("the testing panic");
  } else if (std::strcmp(kind, "uncaught") == 0) {
    leave_noexcept("the testing exception");
  }
  return nullptr;
}

void set_function(napi_env env, napi_value exports, const char* name, napi_callback cb) {
  napi_value fn = nullptr;
  orvixfs_napi::check(napi_create_function(env, name, NAPI_AUTO_LENGTH, cb, nullptr, &fn), "create function");
  orvixfs_napi::check(napi_set_named_property(env, exports, name, fn), "set export");
}

}  // namespace

NAPI_MODULE_INIT() {
  napi_value out = orvixfs_napi::register_module(env, exports);
  if (out == nullptr) return nullptr;
  return orvixfs_napi::guarded(env, [&]() -> napi_value {
    set_function(env, exports, "crash", &crash);
    return exports;
  });
}
