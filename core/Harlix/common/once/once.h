// A run-once guard for blocking code that can be re-armed: after Reset its
// next use runs the action again (lazily opened readers reloaded later).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

namespace harlix::common::once {

class Once {
 public:
  // Runs `f` unless it already ran since the last Reset; concurrent callers
  // wait until the running action is done.
  void Do(const std::function<void()>& f) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lk(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    f();
    done_.store(true, std::memory_order_release);
  }

 private:
  friend void Reset(Once& o);
  std::mutex mu_;
  std::atomic<bool> done_{false};
};

// Marks `o` as not yet run, under its own lock.
inline void Reset(Once& o) {
  std::lock_guard lk(o.mu_);
  o.done_.store(false, std::memory_order_release);
}

}  // namespace harlix::common::once
