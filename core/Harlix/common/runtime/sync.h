// Awaitable synchronisation for tasks: a one-shot wake-up slot, an event that
// fires once, a condition variable and a channel. None of them blocks a thread.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Harlix/common/runtime/task.h"

namespace harlix {

class Context;

// Why a wait ended.
enum class WakeReason { kWoken, kTimeout, kCanceled };

// A slot that one task awaits once and any thread wakes. The first of Wake(),
// the deadline or the context's cancellation decides the result.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  static std::shared_ptr<Waiter> Make();

  // Wakes the waiting task (or the next Wait, at once). Returns false when the
  // wait had already ended. Safe from any thread.
  bool Wake(WakeReason reason = WakeReason::kWoken);
  bool done() const;

  // Waits until woken, until `deadline` (kNoDeadline: none) or until `ctx` is
  // done (null: never). Call once.
  Task<WakeReason> Wait(TimePoint deadline = kNoDeadline, const Context* ctx = nullptr);

  struct State;

 private:
  Waiter();
  std::shared_ptr<State> state_;
};

// A signal that fires once and stays fired; any number of tasks may await it.
class Event {
 public:
  void Set();
  bool IsSet() const;
  // True once the event is set; false when the deadline passed or `ctx` ended first.
  Task<bool> Wait(TimePoint deadline = kNoDeadline, const Context* ctx = nullptr);

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// A condition variable for tasks. Wait releases the caller's lock while it
// waits and takes it again before it returns.
class CondVar {
 public:
  Task<WakeReason> Wait(std::unique_lock<std::mutex>& lk, TimePoint deadline = kNoDeadline,
                        const Context* ctx = nullptr);
  void NotifyOne();
  void NotifyAll();

 private:
  std::mutex mu_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// A queue between tasks. Capacity 0 makes every send wait until a receiver has
// taken its value; capacity n lets n values wait in the queue.
template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}

  // Sends `v`; false when the channel is closed, the deadline passed or `ctx` ended.
  Task<bool> Send(T v, TimePoint deadline = kNoDeadline, const Context* ctx = nullptr) {
    std::unique_lock lk(mu_);
    while (!closed_ && q_.size() >= std::max<size_t>(cap_, 1)) {
      if (co_await space_.Wait(lk, deadline, ctx) != WakeReason::kWoken) co_return false;
    }
    if (closed_) co_return false;
    q_.push_back(std::move(v));
    std::uint64_t mine = ++sent_;
    items_.NotifyOne();
    if (cap_ == 0) {
      // Rendezvous: wait until a receiver took this value.
      while (taken_ < mine && !closed_) {
        if (co_await space_.Wait(lk, deadline, ctx) != WakeReason::kWoken) break;
      }
    }
    co_return true;
  }

  // Sends without waiting; false when the queue is full or closed.
  bool TrySend(T v) {
    std::unique_lock lk(mu_);
    if (closed_ || q_.size() >= std::max<size_t>(cap_, 1)) return false;
    q_.push_back(std::move(v));
    ++sent_;
    items_.NotifyOne();
    return true;
  }

  // The next value; none when the channel is closed and drained, the deadline
  // passed or `ctx` ended.
  Task<std::optional<T>> Recv(TimePoint deadline = kNoDeadline, const Context* ctx = nullptr) {
    std::unique_lock lk(mu_);
    while (q_.empty() && !closed_) {
      if (co_await items_.Wait(lk, deadline, ctx) != WakeReason::kWoken) co_return std::nullopt;
    }
    if (q_.empty()) co_return std::nullopt;
    co_return TakeLocked();
  }

  std::optional<T> TryRecv() {
    std::unique_lock lk(mu_);
    if (q_.empty()) return std::nullopt;
    return TakeLocked();
  }

  // Ends the channel: senders fail, receivers drain what is queued, then get none.
  void Close() {
    std::unique_lock lk(mu_);
    closed_ = true;
    items_.NotifyAll();
    space_.NotifyAll();
  }

  bool closed() const {
    std::unique_lock lk(mu_);
    return closed_;
  }
  size_t size() const {
    std::unique_lock lk(mu_);
    return q_.size();
  }

 private:
  T TakeLocked() {
    T v = std::move(q_.front());
    q_.pop_front();
    ++taken_;
    space_.NotifyAll();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::deque<T> q_;
  bool closed_ = false;
  std::uint64_t sent_ = 0, taken_ = 0;
  CondVar items_, space_;
};

}  // namespace harlix
