/*
 * Fills the addon's registries while the library loads, then publishes their contents on the
 * `exports` object of each environment. A static object's constructor registers the classes and
 * functions and runs the process-wide setup. `register_module` later walks both registries, builds
 * constructors and functions for its own environment, and keeps the constructors in `EnvState` for
 * native code that creates instances. Registration therefore has to be finished before
 * `register_module` runs. The JavaScript callbacks do their work inside `guarded` and signal
 * failure by throwing C++ exceptions.
 */
#include "orvixfs-napi/module.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "orvix-dev/client/rest/benchmark_traceparent.h"
#include "orvix-dev/client/transport/channel/client_tag.h"
#include "orvix-dev/client/transport/channel/tls_policy.h"
#include "orvixfs-core/layout/layout.h"
#include "orvixfs-backtrace/crash_handler.h"
#include "orvixfs-napi/frame/class_registry.h"
#include "orvixfs-napi/values/convert.h"
#include "orvixfs-napi/frame/env_state.h"
#include "orvixfs-napi/frame/frame.h"
#include "orvixfs-napi/frame/js_error.h"
#include "orvixfs-napi/methods/results.h"
#include "orvixfs-napi/orvix_file_system.h"

namespace orvixfs_napi {
namespace {

// validateLayout(text): reads and compiles the document; keeps nothing, contacts nothing.
napi_value validate_layout(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    std::array<napi_value, 1> argv{};
    (void)get_call<1>(env, info, argv);
    const std::string text = to_string(env, argv[0]);
    if (auto layout = orvixfs_core::layout::Layout::from_json(text); !layout) {
      throw ClassedThrow(layout_error_to_js_error(layout.error()));
    }
    napi_value undefined = nullptr;
    check(napi_get_undefined(env, &undefined), "Failed to get undefined");
    return undefined;
  });
}

// Control characters (CR, LF and the rest of C0, and DEL) could end a header line.
bool has_control_character(std::string_view text) {
  // The bytes are compared unsigned: as a signed char, 0xC3 (the first byte of a UTF-8 "é") would
  // be negative, pass for less than 0x20 and be refused.
  for (const unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

napi_value set_benchmark_traceparent_override(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    std::array<napi_value, 1> argv{};
    (void)get_call<1>(env, info, argv);
    std::optional<std::string> value = to_optional_string(env, argv[0]);
    // An absent value skips the check and goes on as an empty optional; a present one is checked
    // before it reaches the client's process state.
    if (value && has_control_character(*value)) {
      throw ClassedThrow(bad_input("traceparent override must not contain control characters"));
    }
    orvix_dev::client::set_benchmark_traceparent_override(std::move(value));
    napi_value undefined = nullptr;
    check(napi_get_undefined(env, &undefined), "Failed to get undefined");
    return undefined;
  });
}

// Creates a function without callback data. `name` must be NUL-terminated because its length is
// measured, and `failure` becomes the message if creation fails.
napi_value make_function(napi_env env, const char* name, napi_callback callback, const char* failure) {
  napi_value fn = nullptr;
  const napi_status status = napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &fn);
  if (status != napi_ok) throw FrameError(status, failure);
  return fn;
}

napi_value create_validate_layout_function(napi_env env) {
  return make_function(env, "validateLayout", &validate_layout, "Failed to register function `validate_layout`");
}

napi_value create_set_benchmark_traceparent_override_function(napi_env env) {
  return make_function(env, "setBenchmarkTraceparentOverride", &set_benchmark_traceparent_override,
                       "Failed to register function `set_benchmark_traceparent_override`");
}

// The load-time registrations, in their fixed order.
struct LoadTimeRegistrations {
  // The setup call sits between the class and function registrations, so it runs during loading,
  // before an environment can call `register_module`.
  LoadTimeRegistrations() {
    register_class(kFileSystemKey, kFileSystemClass);
    register_class(kFileSystemKey, kFileSystemClass, file_system_properties());
    register_class(kWatcherKey, kWatcherClass);
    register_class(kWatcherKey, kWatcherClass, watcher_properties());
    addon_module_init();
    register_export("validateLayout", &create_validate_layout_function);
    register_export("setBenchmarkTraceparentOverride", &create_set_benchmark_traceparent_override_function);
  }
};
// Nothing reads this object; its construction is what performs the registrations. Removing it as
// unused would leave the registries without these entries.
const LoadTimeRegistrations load_time_registrations;

}  // namespace

void addon_module_init() {
  // Before any gRPC use: the resolver of Node.js's c-ares and gRPC's must not mix.
  ::setenv("GRPC_DNS_RESOLVER", "native", /*overwrite=*/1);
  std::string error;
  if (!orvixfs_backtrace::install_crash_handler(&error)) {
    // Written straight to descriptor 2, since `abort` need not flush buffered streams and the
    // message could be lost.
    const std::string line = "failed to attach crash handler: " + error + "\n";
    const ssize_t rc = ::write(2, line.data(), line.size());
    (void)rc;
    std::abort();
  }
  orvix_dev::client::record_client_tag(orvix_dev::client::kNapiClientTag);
  orvix_dev::client::install_tls_policy(orvix_dev::client::default_tls_policy());
  orvix_dev::client::apply_grpc_cipher_suites();
}

napi_value register_module(napi_env env, napi_value exports) {
  return guarded(env, [&]() -> napi_value {
    // Comes first because the loop below stores constructors in this state, and instances are
    // later built from them.
    EnvState& state = EnvState::init(env);
    make_result_factories(env);
    // The environment's JavaScript thread gets a signal stack too (a worker's goes with it).
    if (orvixfs_backtrace::install_thread_alt_stack()) {
      check(napi_add_env_cleanup_hook(
                env, [](void*) { orvixfs_backtrace::uninstall_thread_alt_stack(); }, nullptr),
            "Failed to add the signal stack's cleanup hook");
    }
    for (const ClassEntry& entry : class_registry()) {
      // Instance methods go on the prototype as plain functions rather than through the class
      // definition, whose receiver check would refuse a foreign `this` before the callback
      // runs; the callback's unwrap reports it instead.
      std::vector<napi_property_descriptor> statics, methods;
      // The `napi_static` bit decides the side: in the file-system table `createAsync` goes to the
      // constructor and the other entries go to the prototype.
      for (const auto& p : entry.properties) ((p.attributes & napi_static) ? statics : methods).push_back(p);
      napi_value constructor = nullptr;
      check(napi_define_class(env, entry.name.c_str(), entry.name.size(), &default_constructor, nullptr, statics.size(),
                              statics.data(), &constructor),
            "Failed to define class `" + entry.name + "`");
      napi_value prototype = nullptr;
      check(napi_get_named_property(env, constructor, "prototype", &prototype), "Failed to define class `" + entry.name + "`");
      check(napi_define_properties(env, prototype, methods.size(), methods.data()),
            "Failed to define the methods of class `" + entry.name + "`");
      napi_ref ref = nullptr;
      // An initial count of 1 makes the reference strong, so the constructor stays alive even if a
      // script deletes it from the exports.
      check(napi_create_reference(env, constructor, 1, &ref), "Failed to keep the constructor of `" + entry.name + "`");
      if (entry.key == kFileSystemKey) state.file_system_constructor = ref;
      if (entry.key == kWatcherKey) state.watcher_constructor = ref;
      check(napi_set_named_property(env, exports, entry.name.c_str(), constructor),
            "Failed to export class `" + entry.name + "`");
    }
    for (const ExportEntry& entry : export_registry()) {
      // The registry holds factories rather than finished functions, because a `napi_value`
      // belongs to one environment and has to be created anew for the next.
      napi_value fn = entry.create(env);
      check(napi_set_named_property(env, exports, entry.name.c_str(), fn), "Failed to export `" + entry.name + "`");
    }
    return exports;
  });
}

}  // namespace orvixfs_napi
