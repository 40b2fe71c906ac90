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

// A shared pointer that threads load and replace, guarded the same way. Its
// operations carry std::atomic's names so it replaces
// std::atomic<std::shared_ptr<T>> without touching the callers.
template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  SharedSlot(std::shared_ptr<T> p) : p_(std::move(p)) {}  // NOLINT: as std::atomic
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lk(mu_);
    return p_;
  }
  // The old pointer is released after the lock.
  void store(std::shared_ptr<T> p) {
    std::lock_guard lk(mu_);
    p_.swap(p);
  }
  std::shared_ptr<T> exchange(std::shared_ptr<T> p) {
    std::lock_guard lk(mu_);
    p_.swap(p);
    return p;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

}  // namespace harlix::common::atomic
