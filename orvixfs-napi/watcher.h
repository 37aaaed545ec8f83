#pragma once
// OrvixFileSystemWatcher: `watch()` subscribes to the file system's change channel; `next()`
// resolves with the next invalidation {path, recursive} or null once the watcher is closed or
// the channel ended; `close()` ends the watcher and also resolves a `next()` that is waiting.
// A watcher that fell behind the channel skips the lost items silently.
//
// A waiting `next()` holds no thread: it is queued on the watcher, and the channel's next send
// (or its end) serves the queue, in arrival order, on the sending thread.

#include <node_api.h>

#include <deque>
#include <memory>

#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-napi/frame/env_state.h"
#include "platform/channels/broadcast.h"
#include "platform/sync/plain_mutex.h"

namespace orvixfs_napi {

struct WatcherState {
  explicit WatcherState(orvix::platform::broadcast::Receiver<orvixfs_core::orvix_ll::Invalidation> rx)
      : receiver(std::move(rx)) {}
  orvix::platform::PlainMutex mutex;
  orvix::platform::broadcast::Receiver<orvixfs_core::orvix_ll::Invalidation> receiver ORVIX_GUARDED_BY(mutex);
  bool closed ORVIX_GUARDED_BY(mutex) = false;
  bool registered ORVIX_GUARDED_BY(mutex) = false;          // a readiness callback waits in the channel
  std::deque<PendingCall> waiting ORVIX_GUARDED_BY(mutex);  // next() calls not served yet, in arrival order
};

// The synchronous method `watch()` of OrvixFileSystem.
napi_value watch(napi_env env, napi_callback_info info);
// The methods of OrvixFileSystemWatcher.
napi_value watcher_next(napi_env env, napi_callback_info info);
napi_value watcher_close(napi_env env, napi_callback_info info);

}  // namespace orvixfs_napi
