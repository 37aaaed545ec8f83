#pragma once
// Log records of a file system to its JavaScript callback: `setLogCallback`, the process-wide
// subscriber that routes each event by the instance ID of its nearest `orvix_fs` span, and the
// delivery on the JavaScript thread.
//
// The callback's thread-safe function is unreferenced, so a registered callback never keeps the
// process alive. At most kMaxQueuedLogRecords records wait for delivery per file system; records
// beyond that are dropped and counted, and the next record delivered carries the count in its
// field "dropped_records". What a callback throws, and a record that cannot be converted, become
// an uncaught exception of the process (without a handler for those, the process ends).

#include <node_api.h>

#include <cstdint>

namespace orvixfs_napi {

inline constexpr std::uint64_t kMaxQueuedLogRecords = 10'000;

// Installs the forwarding subscriber once per process (the first createAsync calls it); does
// nothing when another process-wide subscriber is installed already.
void install_log_forwarding();

// The synchronous method `setLogCallback(callback, level?)` of OrvixFileSystem.
napi_value set_log_callback(napi_env env, napi_callback_info info);

// Ends the registration of a file system (its native object is being destroyed).
void remove_log_callback(std::uint64_t instance_id);

}  // namespace orvixfs_napi
