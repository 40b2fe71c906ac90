// A FIFO list guarded by a reader-writer lock (a proxy's recent delays).
#pragma once

#include <deque>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace harlix::common::queue {

template <class T>
class Queue {
 public:
  // `room` is a hint for the storage to keep, not a limit.
  explicit Queue(size_t room = 0) { (void)room; }

  template <class... Items>
  void Put(Items&&... items) {
    if constexpr (sizeof...(items) > 0) {
      std::unique_lock lk(lock_);
      (items_.push_back(std::forward<Items>(items)), ...);
    }
  }
  // Appends `item` and drops the oldest items beyond `max`, in one step, so
  // readers never see more than `max` items.
  void PutBounded(T item, size_t max) {
    std::unique_lock lk(lock_);
    items_.push_back(std::move(item));
    while (items_.size() > max) items_.pop_front();
  }
  // The oldest item, removed; T{} when empty.
  T Pop() {
    std::unique_lock lk(lock_);
    if (items_.empty()) return T{};
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  // The newest item, left in place; T{} when empty.
  T Last() const {
    std::shared_lock lk(lock_);
    return items_.empty() ? T{} : items_.back();
  }
  // Every item, oldest first.
  std::vector<T> Copy() const {
    std::shared_lock lk(lock_);
    return {items_.begin(), items_.end()};
  }
  size_t Len() const {
    std::shared_lock lk(lock_);
    return items_.size();
  }

 private:
  std::deque<T> items_;
  mutable std::shared_mutex lock_;
};

}  // namespace harlix::common::queue
