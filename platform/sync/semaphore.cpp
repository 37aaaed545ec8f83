/*
 * Acquiring takes n permits from a FIFO counter and wraps them in a move-only handle, which gives
 * the same n back once, when released, destroyed or assigned over. The handle points at its
 * semaphore without owning it, except after acquire_owned, so the semaphore must outlive other
 * handles still holding permits.
 */
#include "platform/sync/semaphore.h"

#include <utility>

namespace orvix::platform {

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : sem_(std::exchange(other.sem_, nullptr)), count_(std::exchange(other.count_, 0)), owner_(std::move(other.owner_)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    sem_ = std::exchange(other.sem_, nullptr);
    count_ = std::exchange(other.count_, 0);
    owner_ = std::move(other.owner_);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  // Permits go back before forget() drops owner_, which may be the last reference keeping the
  // semaphore alive.
  if (sem_ != nullptr) sem_->permits_.release(count_);
  forget();
}

// With 3 permits in total, forgetting a handle of 2 leaves 1 in circulation until add_permits.
void SemaphorePermit::forget() noexcept {
  sem_ = nullptr;
  count_ = 0;
  owner_.reset();
}

Semaphore::Semaphore(size_t permits) : permits_(permits) {}

SemaphorePermit Semaphore::acquire_many(size_t n) {
  permits_.acquire(n);
  return SemaphorePermit(this, n, nullptr);
}

std::expected<SemaphorePermit, Cancelled> Semaphore::acquire_many(size_t n, std::stop_token stop) {
  if (!permits_.acquire(n, std::move(stop))) return std::unexpected(Cancelled{});
  return SemaphorePermit(this, n, nullptr);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(size_t n) {
  if (!permits_.try_acquire(n)) return std::nullopt;
  return SemaphorePermit(this, n, nullptr);
}

std::expected<SemaphorePermit, Cancelled> Semaphore::acquire_owned(std::shared_ptr<Semaphore> sem, size_t n,
                                                                   std::stop_token stop) {
  if (!sem->permits_.acquire(n, std::move(stop))) return std::unexpected(Cancelled{});
  // Read before the move: argument evaluation order is unspecified, so sem.get() inside the call
  // could yield null.
  Semaphore* raw = sem.get();
  return SemaphorePermit(raw, n, std::move(sem));
}

void Semaphore::add_permits(size_t n) { permits_.release(n); }

size_t Semaphore::available_permits() const { return permits_.available(); }

}  // namespace orvix::platform
