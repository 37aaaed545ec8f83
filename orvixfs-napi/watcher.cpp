#include "orvixfs-napi/watcher.h"

#include <array>
#include <optional>
#include <string>

#include "orvixfs-core/orvix_fs/orvix_fs.h"
#include "orvixfs-napi/frame/class_registry.h"
#include "orvixfs-napi/frame/env_state.h"
#include "orvixfs-napi/frame/frame.h"
#include "orvixfs-napi/frame/js_error.h"
#include "orvixfs-napi/orvix_file_system.h"

namespace orvixfs_napi {
namespace {

using orvix::platform::RecvError;
using orvixfs_core::orvix_ll::Invalidation;

struct Held {
  explicit Held(orvix::platform::RawFifoMutex& m) : mutex(m) { mutex.lock(); }
  ~Held() { mutex.unlock(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  orvix::platform::RawFifoMutex& mutex;
};

void finalize_watcher(napi_env, void* data, void*) { delete static_cast<OrvixFileSystemWatcher*>(data); }

napi_value event_value(napi_env env, const Invalidation& event) {
  napi_value object = nullptr, path = nullptr, recursive = nullptr;
  check(napi_create_object(env, &object), "Failed to create an object");
  // Invalid UTF-8 becomes U+FFFD.
  check(napi_create_string_utf8(env, event.path.data(), event.path.size(), &path), "Failed to create a string");
  check(napi_get_boolean(env, event.recursive, &recursive), "Failed to create a boolean");
  constexpr auto kAttributes = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  const napi_property_descriptor props[] = {
      {"path", nullptr, nullptr, nullptr, nullptr, path, kAttributes, nullptr},
      {"recursive", nullptr, nullptr, nullptr, nullptr, recursive, kAttributes, nullptr},
  };
  check(napi_define_properties(env, object, std::size(props), props), "Failed to define the event properties");
  return object;
}

std::optional<Invalidation> next_item(WatcherState& state) {
  Held held(state.lock);
  if (state.closed) return std::nullopt;
  while (true) {
    auto item = state.receiver.recv(state.closing.get_token());
    if (item) return std::move(*item);
    // A watcher that fell behind goes on with the oldest item still held.
    if (item.error().kind == RecvError::Kind::Lagged) continue;
    return std::nullopt;  // closed, or the channel ended with the file system
  }
}

}  // namespace

napi_value watch(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    std::array<napi_value, 0> argv{};
    const CallInfo call = get_call<0>(env, info, argv);
    auto* fs = static_cast<OrvixFileSystem*>(unwrap_native(env, call.receiver, kFileSystemClass));
    if (fs->fs == nullptr) throw FrameError(napi_generic_failure, "file system is not initialized");
    auto native = std::make_unique<OrvixFileSystemWatcher>();
    native->state = std::make_shared<WatcherState>(fs->fs->ll()->watch_changes());

    EnvState& env_state = EnvState::of(env);
    const std::string name = "orvixfs_napi::OrvixFileSystemWatcher";
    if (env_state.watcher_constructor == nullptr) {
      throw FrameError(napi_invalid_arg, "Failed to get constructor of class `" + name + "`");
    }
    napi_value constructor = nullptr;
    check(napi_get_reference_value(env, env_state.watcher_constructor, &constructor),
          "Failed to get constructor reference of class `" + name + "`");
    napi_value instance = nullptr;
    {
      ConstructionScope scope;
      check(napi_new_instance(env, constructor, 0, nullptr, &instance), "Failed to construct class `" + name + "`");
    }
    tag_native(env, instance, kWatcherClass);
    check(napi_wrap(env, instance, native.get(), &finalize_watcher, nullptr, nullptr),
          "Failed to wrap native object of class `" + name + "`");
    native.release();
    return instance;
  });
}

napi_value watcher_next(napi_env env, napi_callback_info info) {
  return async_method<OrvixFileSystemWatcher, 0>(env, info, kWatcherClass,
                                                 [](napi_env, const napi_value*, OrvixFileSystemWatcher& self) -> Body {
                                                   return [state = self.state]() -> Outcome {
                                                     auto item = next_item(*state);
                                                     return ResultConverter([item = std::move(item)](napi_env e) -> napi_value {
                                                       if (!item) {
                                                         napi_value null = nullptr;
                                                         check(napi_get_null(e, &null), "Failed to create null");
                                                         return null;
                                                       }
                                                       return event_value(e, *item);
                                                     });
                                                   };
                                                 });
}

napi_value watcher_close(napi_env env, napi_callback_info info) {
  return async_method<OrvixFileSystemWatcher, 0>(env, info, kWatcherClass,
                                                 [](napi_env, const napi_value*, OrvixFileSystemWatcher& self) -> Body {
                                                   return [state = self.state]() -> Outcome {
                                                     state->closing.request_stop();
                                                     {
                                                       Held held(state->lock);
                                                       state->closed = true;
                                                     }
                                                     return ResultConverter([](napi_env e) -> napi_value {
                                                       napi_value undefined = nullptr;
                                                       check(napi_get_undefined(e, &undefined), "Failed to get undefined");
                                                       return undefined;
                                                     });
                                                   };
                                                 });
}

}  // namespace orvixfs_napi
