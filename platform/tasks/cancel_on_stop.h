#pragma once
// Runs a callback when a stop token is triggered, for as long as the hook lives; meant to
// interrupt a blocked call that knows nothing of stop tokens:
//
//   grpc::ClientContext context;
//   CancelOnStop hook(this_task::stop_token(), [&context] { context.TryCancel(); });
//   ... blocking call ...
//
// If the token is already triggered, the callback runs at once in the constructor. The
// destructor waits for a callback running on another thread to return.

#include <functional>
#include <optional>
#include <stop_token>

namespace orvix::platform {

class CancelOnStop {
 public:
  CancelOnStop(std::stop_token token, std::function<void()> on_stop) {
    if (token.stop_possible()) callback_.emplace(std::move(token), Invoke{std::move(on_stop)});
  }
  CancelOnStop(const CancelOnStop&) = delete;
  CancelOnStop& operator=(const CancelOnStop&) = delete;

 private:
  struct Invoke {
    std::function<void()> f;
    void operator()() const {
      if (f) f();
    }
  };
  std::optional<std::stop_callback<Invoke>> callback_;
};

}  // namespace orvix::platform
