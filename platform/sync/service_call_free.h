#pragma once
// For the thread-safety analysis only: one capability that stands for every lock no service call
// may be made under. Such a lock's acquisitions also take `service_call_free`, and every function
// that makes a service call excludes it, so a call made while such a lock is held does not build:
//
//   StateGuard lock_state() ORVIX_ACQUIRE(state_lock_, orvix::platform::service_call_free);
//   Reply fetch(const Client& client) ORVIX_EXCLUDES(orvix::platform::service_call_free);
//
// Like every exclusion it is checked at the call, against the locks the calling function is seen
// to hold. Nothing is locked at run time: the object has no state.

#include "platform/sync/thread_annotations.h"

namespace orvix::platform {

class ORVIX_CAPABILITY("service-call-free lock") ServiceCallFree {};

inline ServiceCallFree service_call_free;

}  // namespace orvix::platform
