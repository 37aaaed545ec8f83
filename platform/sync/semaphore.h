#pragma once
// Counting semaphore with FIFO fairness: waiters are served in arrival order, and a waiter for
// many permits holds back the ones behind it. Permits are RAII and may be released on any thread.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>

#include "platform/cancelled.h"
#include "platform/sync/fifo_permits.h"

namespace orvix::platform {

class Semaphore;

// Owns `count` permits of a semaphore until destroyed (or `forget`).
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit();

  [[nodiscard]] size_t count() const noexcept { return count_; }
  // Gives the permits back now.
  void release();
  // Drops the permits without returning them to the semaphore.
  void forget() noexcept;

 private:
  friend class Semaphore;
  SemaphorePermit(Semaphore* sem, size_t count, std::shared_ptr<Semaphore> owner)
      : sem_(sem), count_(count), owner_(std::move(owner)) {}
  Semaphore* sem_ = nullptr;
  size_t count_ = 0;
  std::shared_ptr<Semaphore> owner_;  // set for owned permits
};

class Semaphore {
 public:
  explicit Semaphore(size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  [[nodiscard]] SemaphorePermit acquire() { return acquire_many(1); }
  [[nodiscard]] SemaphorePermit acquire_many(size_t n);
  // Err(Cancelled) when `stop` is triggered before the permits are granted.
  [[nodiscard]] std::expected<SemaphorePermit, Cancelled> acquire(std::stop_token stop) {
    return acquire_many(1, std::move(stop));
  }
  [[nodiscard]] std::expected<SemaphorePermit, Cancelled> acquire_many(size_t n, std::stop_token stop);
  // Only when no one waits ahead and enough permits are free.
  [[nodiscard]] std::optional<SemaphorePermit> try_acquire(size_t n = 1);

  // Permits that keep `sem` alive.
  [[nodiscard]] static std::expected<SemaphorePermit, Cancelled> acquire_owned(std::shared_ptr<Semaphore> sem, size_t n = 1,
                                                                               std::stop_token stop = {});

  void add_permits(size_t n);
  [[nodiscard]] size_t available_permits() const;
  // Number of blocked acquirers.
  [[nodiscard]] size_t waiting() const { return permits_.waiting(); }

 private:
  friend class SemaphorePermit;
  FifoPermits permits_;
};

}  // namespace orvix::platform
