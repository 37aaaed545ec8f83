/*
 * Connects a broadcast receiver to JavaScript promises. Each next() call is queued in the shared
 * WatcherState and serve_locked pairs queued calls with channel items, either at once or later
 * from a readiness callback that the channel runs. The state's mutex covers the queue, the
 * receiver and both flags, so the JavaScript side and sending threads can both enter serve_locked.
 * Results travel as converters that create their JavaScript values only when they are given an
 * env.
 */
#include "orvixfs-napi/watcher.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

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

// Frees the object that watch() handed over through napi_wrap. The WatcherState may live longer,
// since a running close() or readiness callback can hold its own shared_ptr.
void finalize_watcher(napi_env, void* data, void*) { delete static_cast<OrvixFileSystemWatcher*>(data); }

napi_value event_value(napi_env env, const Invalidation& event) {
  napi_value object = nullptr, path = nullptr, recursive = nullptr;
  check(napi_create_object(env, &object), "Failed to create an object");
  // Invalid UTF-8 becomes U+FFFD.
  check(napi_create_string_utf8(env, event.path.data(), event.path.size(), &path), "Failed to create a string");
  check(napi_get_boolean(env, event.recursive, &recursive), "Failed to create a boolean");
  // Without these flags napi_define_properties would make the properties read-only and hidden from
  // enumeration.
  constexpr auto kAttributes = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  const napi_property_descriptor props[] = {
      {"path", nullptr, nullptr, nullptr, nullptr, path, kAttributes, nullptr},
      {"recursive", nullptr, nullptr, nullptr, nullptr, recursive, kAttributes, nullptr},
  };
  check(napi_define_properties(env, object, std::size(props), props), "Failed to define the event properties");
  return object;
}

Outcome next_outcome(std::optional<Invalidation> item) {
  // The item moves into the converter because this can run on a sending thread, where Node-API
  // values must not be created.
  return ResultConverter([item = std::move(item)](napi_env e) -> napi_value {
    if (!item) {
      napi_value null = nullptr;
      check(napi_get_null(e, &null), "Failed to create null");
      return null;
    }
    return event_value(e, *item);
  });
}

// Resolves every queued call with null. Each call leaves the queue before it is completed, so none
// is completed twice.
void end_all_locked(WatcherState& state) ORVIX_REQUIRES(state.mutex) {
  while (!state.waiting.empty()) {
    PendingCall call = std::move(state.waiting.front());
    state.waiting.pop_front();
    std::move(call).complete(next_outcome(std::nullopt));
  }
}

// Hands items to the waiting calls until none is left or the channel is empty; then leaves a
// readiness callback in the channel, which comes back here.
void serve_locked(const std::shared_ptr<WatcherState>& self) ORVIX_REQUIRES(self->mutex) {
  while (!self->waiting.empty()) {
    // Checked before the channel is read, so once the watcher is closed a call gets null even if
    // unread items remain.
    if (self->closed) return end_all_locked(*self);
    auto item = self->receiver.try_recv();
    if (item) {
      PendingCall call = std::move(self->waiting.front());
      self->waiting.pop_front();
      std::move(call).complete(next_outcome(std::move(*item)));
      continue;
    }
    switch (item.error().kind) {
      case RecvError::Kind::Lagged: continue;  // goes on with the oldest item still held
      case RecvError::Kind::Empty: {
        // One callback is enough for the whole queue: when it fires, it serves as many calls as
        // there are items and registers again if some are left over.
        if (self->registered) return;
        // A weak pointer avoids a cycle: the channel's state would hold the callback, the callback
        // the WatcherState, and that its receiver, which holds the channel's state.
        auto ready = [weak = std::weak_ptr<WatcherState>(self)] {
          if (auto watcher = weak.lock()) {
            orvix::platform::PlainLock lock(watcher->mutex);
            // The channel removed the callback before calling it, so the flag must drop first;
            // otherwise serve_locked would return on Empty with nothing registered and the
            // remaining calls would never be served.
            watcher->registered = false;
            serve_locked(watcher);
          }
        };
        // The callback needs the mutex held here, so it cannot clear registered before the next
        // line sets it.
        if (self->receiver.notify_ready(std::move(ready))) {
          self->registered = true;
          return;
        }
        continue;  // an item (or the end) came in meanwhile
      }
      default: return end_all_locked(*self);  // the channel ended with the file system
    }
  }
}

}  // namespace

napi_value watch(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    std::array<napi_value, 0> argv{};
    const CallInfo call = get_call<0>(env, info, argv);
    auto* fs = static_cast<OrvixFileSystem*>(unwrap_native(env, call.receiver, kFileSystemClass));
    if (fs->fs == nullptr) throw FrameError(napi_generic_failure, "file system is not initialized");
    // The unique_ptr owns the native object until napi_wrap has taken it, so an exception on the
    // way still frees it.
    auto native = std::make_unique<OrvixFileSystemWatcher>();
    native->state = std::make_shared<WatcherState>(fs->fs->watch_changes());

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
    // From here finalize_watcher is the one that deletes the object.
    native.release();
    return instance;
  });
}

napi_value watcher_next(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    std::array<napi_value, 0> argv{};
    const CallInfo call = get_call<0>(env, info, argv);
    ReceiverRef receiver(env, call.receiver, "failed to create napi ref");
    auto* native = static_cast<OrvixFileSystemWatcher*>(unwrap_native(env, call.receiver, kWatcherClass));
    auto [promise, pending] = begin_promise(env, receiver);
    const std::shared_ptr<WatcherState>& state = native->state;
    orvix::platform::PlainLock lock(state->mutex);
    // Queued even when an item is ready, so that earlier calls are served first. With one item
    // held and two calls queued, the first call gets the item and the second waits for the
    // callback.
    state->waiting.push_back(std::move(pending));
    serve_locked(state);
    return promise;
  });
}

napi_value watcher_close(napi_env env, napi_callback_info info) {
  return async_method<OrvixFileSystemWatcher, 0>(env, info, kWatcherClass,
                                                 [](napi_env, const napi_value*, OrvixFileSystemWatcher& self) -> Body {
                                                   // Capturing the shared_ptr rather than self keeps
                                                   // the state valid however long the body is delayed.
                                                   return [state = self.state]() -> Outcome {
                                                     {
                                                       // A waiting next() resolves with null.
                                                       orvix::platform::PlainLock lock(state->mutex);
                                                       // Set under the same lock that empties the queue, so
                                                       // a later next() sees it and resolves with null at
                                                       // once. A readiness callback still in the channel
                                                       // then finds no waiting call and does nothing.
                                                       state->closed = true;
                                                       end_all_locked(*state);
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
