// A whole immutable value swapped atomically: readers take the current box,
// writers put in a new one. The box pointer is guarded by a short internal
// lock rather than std::atomic<std::shared_ptr>, whose GCC 12 library form
// releases its lock after a load with relaxed ordering (a race that
// ThreadSanitizer reports and weakly ordered processors can act on).
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace harlix::common::atomic {

template <class T>
class SharedValue {
 public:
  SharedValue() = default;
  explicit SharedValue(std::shared_ptr<const T> box) : box_(std::move(box)) {}

  // The current box; null when nothing was stored.
  std::shared_ptr<const T> LoadBox() const {
    std::lock_guard lk(mu_);
    return box_;
  }
  // The old box is released after the lock.
  void StoreBox(std::shared_ptr<const T> box) {
    std::lock_guard lk(mu_);
    box_.swap(box);
  }
  std::shared_ptr<const T> SwapBox(std::shared_ptr<const T> box) {
    std::lock_guard lk(mu_);
    box_.swap(box);
    return box;
  }
  // Replaces the box with `next` when `pred` holds for the current box; the
  // predicate runs under the lock and must be short.
  template <class Pred>
  bool ReplaceIf(Pred pred, std::shared_ptr<const T> next) {
    std::unique_lock lk(mu_);
    if (!pred(box_)) return false;
    box_.swap(next);
    lk.unlock();
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> box_;
};

}  // namespace harlix::common::atomic
