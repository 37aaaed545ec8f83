#pragma once
// Module load and registration.
//
// Load time (static constructors of this library, in this order): the two classes and their
// property tables, `addon_module_init`, the two module functions. `addon_module_init` sets
// GRPC_DNS_RESOLVER=native (Node.js exports its own c-ares), installs the crash handler once,
// records the client tag and installs the process TLS policy.
//
// `register_module` is what the Node-API registration entry runs for each environment that
// loads the module: it builds that environment's state, defines both classes and sets the four
// exports.

#include <node_api.h>

namespace orvixfs_napi {

void addon_module_init();

[[nodiscard]] napi_value register_module(napi_env env, napi_value exports);

}  // namespace orvixfs_napi
