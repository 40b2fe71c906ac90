// Awaitable synchronisation for tasks: a one-shot wake-up slot, an event that
// fires once, a condition variable, a channel, a mutex and a wait group. None
// of them blocks a thread. A woken task always resumes on its own worker: a
// wake-up from another thread is posted there.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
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
  // wait had already ended. Safe from any thread. The task resumes later from
  // its worker's queue; with `resume_inline`, a wake on the task's own worker
  // resumes it inside this call (the caller must hold no lock the task takes).
  bool Wake(WakeReason reason = WakeReason::kWoken, bool resume_inline = false);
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
  // With `resume_inline`, Set() on a waiter's own worker resumes that waiter
  // inside Set() instead of through the worker's queue: for the end of a
  // direction or a sub-task whose setter does nothing after setting.
  explicit Event(bool resume_inline = false) : inline_(resume_inline) {}
  void Set();
  bool IsSet() const;
  // True once the event is set; false when the deadline passed or `ctx` ended first.
  Task<bool> Wait(TimePoint deadline = kNoDeadline, const Context* ctx = nullptr);

 private:
  const bool inline_;
  mutable std::mutex mu_;
  bool set_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// A mutex for tasks: one holder at a time; waiters suspend instead of
// blocking and take the lock in the order they asked. The lock may be held
// across co_await (that is its purpose) and released from any worker.
class AsyncMutex {
 public:
  // Releases the lock when it goes out of scope.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* mu) : mu_(mu) {}
    Guard(Guard&& o) noexcept : mu_(std::exchange(o.mu_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Unlock();
        mu_ = std::exchange(o.mu_, nullptr);
      }
      return *this;
    }
    ~Guard() { Unlock(); }
    void Unlock() {
      if (mu_) std::exchange(mu_, nullptr)->Unlock();
    }

   private:
    AsyncMutex* mu_ = nullptr;
  };

  // Waits until the caller holds the lock.
  Task<Guard> Lock();
  // Takes the lock when it is free; an empty guard otherwise.
  std::optional<Guard> TryLock();

 private:
  void Unlock();

  std::mutex mu_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Counts tasks still running; Wait returns once the count is back to zero.
// Add and Done are atomic steps on the count; only the step to zero takes
// the lock, and only once someone has waited (a listener's group counts
// every connection on every worker).
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  int Count() const;
  // Returns at once when the count is zero.
  Task<void> Wait();
  // The same for a thread outside the workers (start-up, tests).
  void WaitBlocking();
  // The same for at most `limit` of real time; false when the count was
  // still above zero then.
  bool WaitBlockingFor(std::chrono::steady_clock::duration limit);

 private:
  void WakeAtZero();

  mutable std::mutex mu_;
  std::atomic<int> count_{0};
  // Set, under the lock, by the first wait and never cleared.
  std::atomic<bool> watched_{false};
  std::vector<std::shared_ptr<Waiter>> waiters_;
  std::condition_variable zero_;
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
