#pragma once
// Why a task gave no result: cancelled before it ran (its handle cancelled, or the pool shut
// down), or it ended by an exception (kept as a fault so that one task cannot end the process).

#include <string>

#include "platform/debug_form.h"

namespace orvix::platform {

struct JoinError {
  enum class Kind { Cancelled, Panicked };
  Kind kind = Kind::Cancelled;
  std::string message;  // Panicked: the exception's text

  [[nodiscard]] static JoinError cancelled() { return {Kind::Cancelled, {}}; }
  [[nodiscard]] static JoinError panicked(std::string message) { return {Kind::Panicked, std::move(message)}; }
  [[nodiscard]] bool is_cancelled() const noexcept { return kind == Kind::Cancelled; }

  [[nodiscard]] std::string display() const {
    return kind == Kind::Cancelled ? "task was cancelled" : "task panicked: " + message;
  }
  [[nodiscard]] std::string debug_form() const {
    return kind == Kind::Cancelled ? "Cancelled" : debug_tuple("Panicked", {debug_quoted(message)});
  }
  friend bool operator==(const JoinError&, const JoinError&) = default;
};

}  // namespace orvix::platform
