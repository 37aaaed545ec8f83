#include "platform/timers/timer_queue.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

#include "platform/sync/plain_mutex.h"

namespace orvix::platform {

namespace {
using Key = std::pair<SteadyClock::time_point, std::uint64_t>;
}  // namespace

struct TimerQueue::State {
  struct Entry {
    Key key;
    Callback fire;
    bool due = false;
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
  };

  mutable PlainMutex mutex;
  std::condition_variable cv;
  std::map<Key, std::shared_ptr<Entry>> waiting ORVIX_GUARDED_BY(mutex);
  std::deque<std::shared_ptr<Entry>> stopped ORVIX_GUARDED_BY(mutex);  // stopped before due: fire(false) next
  std::uint64_t next_seq ORVIX_GUARDED_BY(mutex) = 0;
  bool closing ORVIX_GUARDED_BY(mutex) = false;
  // Started under the mutex while not closing; joined once closing, when no one starts it.
  std::thread thread;

  // Moves a waiting entry to the stopped list; false when it already left the map.
  bool stop_entry(const Key& key) ORVIX_REQUIRES(mutex) {
    auto it = waiting.find(key);
    if (it == waiting.end()) return false;
    stopped.push_back(std::move(it->second));
    waiting.erase(it);
    return true;
  }

  void run() ORVIX_EXCLUDES(mutex) {
    PlainLock lock(mutex);
    for (;;) {
      std::vector<std::shared_ptr<Entry>> ready;
      while (!stopped.empty()) {
        ready.push_back(std::move(stopped.front()));
        stopped.pop_front();
      }
      const auto now = SteadyClock::now();
      while (!waiting.empty() && waiting.begin()->first.first <= now) {
        auto entry = std::move(waiting.begin()->second);
        waiting.erase(waiting.begin());
        entry->due = true;
        ready.push_back(std::move(entry));
      }
      if (!ready.empty()) {
        lock.unlock();
        fire_all(ready);
        lock.lock();
        continue;
      }
      if (closing) return;
      if (waiting.empty()) {
        cv.wait(lock.native());
      } else {
        const auto deadline = waiting.begin()->first.first;  // a copy: the entry may go meanwhile
        cv.wait_until(lock.native(), deadline);
      }
    }
  }

  // Outside the mutex: dropping a stop callback waits for one running on another thread, which
  // takes the mutex.
  static void fire_all(std::vector<std::shared_ptr<Entry>>& ready) {
    for (auto& entry : ready) {
      entry->on_stop.reset();
      auto fire = std::move(entry->fire);
      const bool due = entry->due;
      entry.reset();
      fire(due);
    }
  }
};

TimerQueue::TimerQueue() : state_(std::make_shared<State>()) {}

TimerQueue::~TimerQueue() {
  std::vector<std::shared_ptr<State::Entry>> rest;
  {
    PlainLock lock(state_->mutex);
    state_->closing = true;
  }
  state_->cv.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
  {
    PlainLock lock(state_->mutex);
    for (auto& entry : state_->stopped) rest.push_back(std::move(entry));
    for (auto& [key, entry] : state_->waiting) rest.push_back(std::move(entry));
    state_->stopped.clear();
    state_->waiting.clear();
  }
  State::fire_all(rest);
}

TimerQueue& TimerQueue::shared() {
  static TimerQueue* queue = new TimerQueue();
  return *queue;
}

void TimerQueue::schedule(SteadyClock::time_point deadline, std::stop_token stop, Callback fire) {
  auto entry = std::make_shared<State::Entry>();
  entry->fire = std::move(fire);
  {
    PlainLock lock(state_->mutex);
    entry->key = Key{deadline, state_->next_seq++};
  }
  if (stop.stop_possible()) {
    // Outside the mutex (a token already triggered runs this at once) and before the entry is
    // filed, so only the queue's thread touches it from then on; a stop in between is seen below.
    std::weak_ptr<State> weak = state_;
    entry->on_stop.emplace(stop, [weak, key = entry->key] {
      auto state = weak.lock();
      if (!state) return;
      bool moved = false;
      {
        PlainLock lock(state->mutex);
        moved = state->stop_entry(key);
      }
      if (moved) state->cv.notify_all();
    });
  }
  {
    PlainLock lock(state_->mutex);
    if (stop.stop_requested()) {
      state_->stopped.push_back(entry);
    } else {
      state_->waiting.emplace(entry->key, entry);
    }
    if (!state_->thread.joinable() && !state_->closing) {
      state_->thread = std::thread([state = state_.get()] {
        pthread_setname_np(pthread_self(), "orvix-timer");
        state->run();
      });
    }
  }
  state_->cv.notify_all();
}

size_t TimerQueue::pending() const {
  PlainLock lock(state_->mutex);
  return state_->waiting.size() + state_->stopped.size();
}

}  // namespace orvix::platform
