#pragma once
// OrvixFileSystemWatcher: `watch()` subscribes to the file system's change channel; `next()`
// resolves with the next invalidation {path, recursive} or null once the watcher is closed or
// the channel ended; `close()` ends the watcher and also resolves a `next()` that is waiting.
// A watcher that fell behind the channel skips the lost items silently.

#include <node_api.h>

#include <memory>
#include <stop_token>

#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "platform/broadcast.h"
#include "platform/fifo_mutex.h"

namespace orvixfs_napi {

struct WatcherState {
  explicit WatcherState(orvix::platform::broadcast::Receiver<orvixfs_core::orvix_ll::Invalidation> rx)
      : receiver(std::move(rx)) {}
  // Serialises the bodies, in arrival order; held across the wait for an item.
  orvix::platform::RawFifoMutex lock;
  orvix::platform::broadcast::Receiver<orvixfs_core::orvix_ll::Invalidation> receiver;
  bool closed = false;  // under `lock`
  // Requested by close() before it waits for `lock`, so that a waiting next() returns.
  std::stop_source closing;
};

// The synchronous method `watch()` of OrvixFileSystem.
napi_value watch(napi_env env, napi_callback_info info);
// The methods of OrvixFileSystemWatcher.
napi_value watcher_next(napi_env env, napi_callback_info info);
napi_value watcher_close(napi_env env, napi_callback_info info);

}  // namespace orvixfs_napi
