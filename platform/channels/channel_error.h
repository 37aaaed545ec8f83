#pragma once
// Errors of the channels (oneshot, mpsc, broadcast).

#include <cstdint>
#include <string>
#include <utility>

#include "platform/debug_form.h"

namespace orvix::platform {

struct RecvError {
  enum class Kind {
    Closed,     // every sender is gone and nothing is left to receive
    Empty,      // try_recv: nothing to receive yet
    Cancelled,  // the stop token was triggered
    Lagged,     // broadcast: `skipped` messages were overwritten before this receiver read them
  };
  Kind kind;
  uint64_t skipped = 0;

  [[nodiscard]] std::string display() const {
    switch (kind) {
      case Kind::Closed: return "channel closed";
      case Kind::Empty: return "channel empty";
      case Kind::Cancelled: return "cancelled";
      case Kind::Lagged: return "channel lagged by " + std::to_string(skipped);
    }
    return "channel error";
  }
  [[nodiscard]] std::string debug_form() const {
    switch (kind) {
      case Kind::Closed: return "Closed";
      case Kind::Empty: return "Empty";
      case Kind::Cancelled: return "Cancelled";
      case Kind::Lagged: return debug_tuple("Lagged", {std::to_string(skipped)});
    }
    return "Unknown";
  }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

// A send that did not happen; the value comes back.
template <class T>
struct SendError {
  enum class Kind {
    Closed,     // no receiver left
    Full,       // try_send on a full bounded channel
    Cancelled,  // the stop token was triggered while waiting for room
  };
  Kind kind;
  T value;

  [[nodiscard]] std::string display() const {
    switch (kind) {
      case Kind::Closed: return "channel closed";
      case Kind::Full: return "channel full";
      case Kind::Cancelled: return "cancelled";
    }
    return "channel error";
  }
};

}  // namespace orvix::platform
