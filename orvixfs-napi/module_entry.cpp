// The Node-API registration entry of orvixfs.node.
#include <node_api.h>

#include "orvixfs-napi/module.h"

NAPI_MODULE_INIT() { return orvixfs_napi::register_module(env, exports); }
