#pragma once
// A value set at most once. Concurrent initialisers wait for the one that runs; a failed
// `get_or_try_init` leaves the cell empty so that a later call tries again.

#include <atomic>
#include <concepts>
#include <expected>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace orvix::platform {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, or nullptr while unset.
  [[nodiscard]] const T* get() const noexcept { return set_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // Sets the value when unset; false (and `value` dropped) otherwise.
  bool set(T value) {
    std::lock_guard lock(init_mutex_);
    if (set_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    set_.store(true, std::memory_order_release);
    return true;
  }

  template <class F>
  const T& get_or_init(F&& init) {
    if (const T* v = get()) return *v;
    std::lock_guard lock(init_mutex_);
    if (!set_.load(std::memory_order_relaxed)) {
      value_.emplace(std::forward<F>(init)());
      set_.store(true, std::memory_order_release);
    }
    return *value_;
  }

  // `init` returns std::expected<T, E>; its error is passed up and the cell stays empty.
  template <class F>
  [[nodiscard]] auto get_or_try_init(F&& init) -> std::expected<const T*, typename std::invoke_result_t<F>::error_type> {
    if (const T* v = get()) return v;
    std::lock_guard lock(init_mutex_);
    if (!set_.load(std::memory_order_relaxed)) {
      auto result = std::forward<F>(init)();
      if (!result) return std::unexpected(std::move(result).error());
      value_.emplace(std::move(*result));
      set_.store(true, std::memory_order_release);
    }
    return &*value_;
  }

 private:
  std::mutex init_mutex_;
  std::optional<T> value_;
  std::atomic<bool> set_{false};
};

}  // namespace orvix::platform
