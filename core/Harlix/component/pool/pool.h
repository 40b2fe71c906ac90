// Pool: a small pool of reusable items with a bounded idle queue (oldest
// first), a maximum idle age and an evict function for every item it drops.
// Items age out only when a Get looks at them; nothing runs in the
// background. When the Pool is destroyed, every idle item is evicted.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/task.h"

namespace harlix::component::pool {

// Makes a new item.
template <class T>
using Factory = std::function<Task<Result<T>>(ContextPtr)>;

// The clock idle ages are measured on.
using PoolClock = std::function<TimePoint()>;

inline constexpr std::size_t kDefaultSize = 10;

// The state behind a Pool; option functions change it while it is made.
template <class T>
struct PoolState {
  struct Entry {
    T elm;
    TimePoint time;  // when it was put back
  };

  std::mutex mu;
  std::deque<Entry> ch;  // idle items, oldest first
  std::size_t capacity = kDefaultSize;
  Factory<T> factory;
  std::function<void(T)> evict;  // optional
  std::int64_t max_age = 0;      // milliseconds; 0: no limit
  PoolClock now = [] { return Clock::now(); };

  // Takes the oldest idle entry without waiting.
  std::optional<Entry> TryTake() {
    std::lock_guard lock(mu);
    if (ch.empty()) return std::nullopt;
    Entry e = std::move(ch.front());
    ch.pop_front();
    return e;
  }

  void Evict(T item) {
    if (evict) evict(std::move(item));
  }
};

// Sets the function called with every item the pool drops.
template <class F>
auto WithEvict(F evict) {
  return [evict = std::move(evict)](auto& p) { p.evict = evict; };
}

// Replaces the idle queue by an empty one holding at most `size` items.
inline auto WithSize(int size) {
  return [size](auto& p) {
    p.ch.clear();
    p.capacity = size > 0 ? static_cast<std::size_t>(size) : 0;
  };
}

// Sets the maximum idle age in milliseconds (0: no limit).
inline auto WithAge(std::int64_t milliseconds) {
  return [milliseconds](auto& p) { p.max_age = milliseconds; };
}

// Replaces the clock idle ages are measured on (tests use a fake one).
inline auto WithClock(PoolClock now) {
  return [now = std::move(now)](auto& p) { p.now = now; };
}

template <class T>
class Pool {
 public:
  Pool(Pool&&) noexcept = default;
  Pool& operator=(Pool&&) noexcept = default;
  ~Pool() {
    if (state_ == nullptr) return;
    while (auto e = state_->TryTake()) state_->Evict(std::move(e->elm));
  }

  // An idle item that has not aged out, else a new one from the factory (or
  // its error). Items found too old on the way are evicted, oldest first.
  Task<Result<T>> GetContext(ContextPtr ctx) {
    PoolState<T>* s = state_.get();
    const TimePoint now = s->now();
    while (auto e = s->TryTake()) {
      const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - e->time);
      if (s->max_age != 0 && idle.count() > s->max_age) {
        s->Evict(std::move(e->elm));
        continue;
      }
      co_return std::move(e->elm);
    }
    // A copy in this frame, so that the factory outlives the call even if
    // the pool goes away meanwhile.
    Factory<T> factory = s->factory;
    co_return co_await factory(std::move(ctx));
  }

  Task<Result<T>> Get() { return GetContext(Context::Background()); }

  // Hands an item back; it is evicted at once when the idle queue is full.
  void Put(T item) {
    PoolState<T>* s = state_.get();
    {
      std::lock_guard lock(s->mu);
      if (s->ch.size() < s->capacity) {
        s->ch.push_back({std::move(item), s->now()});
        return;
      }
    }
    s->Evict(std::move(item));
  }

 private:
  template <class U, class... Options>
  friend Pool<U> New(Factory<U> factory, Options&&... options);

  Pool() : state_(std::make_unique<PoolState<T>>()) {}

  std::unique_ptr<PoolState<T>> state_;
};

// A pool with an idle queue of 10, then the options in the order given.
template <class T, class... Options>
Pool<T> New(Factory<T> factory, Options&&... options) {
  Pool<T> pool;
  pool.state_->factory = std::move(factory);
  (options(*pool.state_), ...);
  return pool;
}

}  // namespace harlix::component::pool
