// A test build of the module: the same library and exports, plus hooks that the JavaScript
// suites need and the shipped module must not have.
//   benchmarkTraceparentOverride()  the stored traceparent override, or null when none is set
//   crash(kind)                "segv": a write through a null pointer on the JavaScript thread;
//                              "abort": abort(); "worker-stack-overflow": unbounded recursion on
//                              a task-pool thread; "stack-overflow": unbounded recursion on the
//                              calling (JavaScript) thread; "panic": an internal fault
//                              reported by the panic reporter; "uncaught": an exception that
//                              leaves a noexcept function
//   realtimeOpsSeen(fs, repo)  the highest operation ID whose invalidations the realtime watch of
//                              `repo` (of the file system's organisation) recorded, or null
//                              without a watch
#include <node_api.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "orvix-dev/client/rest/benchmark_traceparent.h"
#include "orvixfs-backtrace/crash_handler.h"
#include "orvixfs-core/orvix_fs/orvix_fs.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-napi/frame/frame.h"
#include "orvixfs-napi/frame/js_error.h"
#include "orvixfs-napi/module.h"
#include "orvixfs-napi/orvix_file_system.h"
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

napi_value benchmark_traceparent_override(napi_env env, napi_callback_info /*info*/) {
  napi_value out = nullptr;
  const auto value = orvix_dev::client::benchmark_traceparent_override();
  if (value) {
    orvixfs_napi::check(napi_create_string_utf8(env, value->data(), value->size(), &out), "create string");
  } else {
    orvixfs_napi::check(napi_get_null(env, &out), "get null");
  }
  return out;
}

napi_value realtime_ops_seen(napi_env env, napi_callback_info info) {
  return orvixfs_napi::guarded(env, [&]() -> napi_value {
    size_t argc = 2;
    std::array<napi_value, 2> argv{};
    orvixfs_napi::check(napi_get_cb_info(env, info, &argc, argv.data(), nullptr, nullptr), "get arguments");
    const auto* native =
        static_cast<orvixfs_napi::OrvixFileSystem*>(orvixfs_napi::unwrap_native(env, argv[0], orvixfs_napi::kFileSystemClass));
    std::array<char, 256> repo{};
    size_t len = 0;
    orvixfs_napi::check(napi_get_value_string_utf8(env, argv[1], repo.data(), repo.size(), &len), "repo name");
    const auto info_of = native->fs->ll()->realtime_ops().realtime_watch_info(native->org, std::string_view(repo.data(), len));
    napi_value out = nullptr;
    if (info_of) {
      orvixfs_napi::check(napi_create_double(env, static_cast<double>(info_of->highest_op_id), &out), "create number");
    } else {
      orvixfs_napi::check(napi_get_null(env, &out), "get null");
    }
    return out;
  });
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
    set_function(env, exports, "benchmarkTraceparentOverride", &benchmark_traceparent_override);
    set_function(env, exports, "realtimeOpsSeen", &realtime_ops_seen);
    return exports;
  });
}
