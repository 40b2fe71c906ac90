// A shared pointer that threads load and replace, with the same operations
// as SharedSlot, for values read on every connection's path by every worker
// (the resolvers, the hosts table, the tunnel's live sets). A SharedSlot's
// load locks one mutex and counts a reference on one control block, both
// shared by every thread. Here each thread reads through a lane of its own
// (a lock and a holder of the value, on a cache line of their own), filled
// from the shared value on the lane's first read after a store; the
// references a lane hands out are counted on its holder. A store empties
// every lane at once, so an old value lives no longer than the references
// readers still hold, as with SharedSlot: suited also to values whose
// release closes something.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace harlix::common::atomic {

namespace spread_detail {
inline constexpr std::size_t kLanes = 32;
// The calling thread's lane: threads are dealt lanes in the order they
// first read, so the workers, started together, get lanes of their own.
inline std::size_t ThisThreadLane() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t lane = next.fetch_add(1, std::memory_order_relaxed) % kLanes;
  return lane;
}
}  // namespace spread_detail

template <class T>
class SpreadSlot {
 public:
  SpreadSlot() = default;
  SpreadSlot(std::shared_ptr<T> p) : p_(std::move(p)) {}  // NOLINT: as std::atomic
  SpreadSlot(const SpreadSlot&) = delete;
  SpreadSlot& operator=(const SpreadSlot&) = delete;

  std::shared_ptr<T> load() const {
    Lane& lane = lanes_[spread_detail::ThisThreadLane()];
    std::lock_guard lk(lane.mu);
    if (!lane.filled) {
      std::shared_ptr<T> p;
      {
        std::lock_guard shared(mu_);
        p = p_;
      }
      if (p) {
        auto holder = std::make_shared<const std::shared_ptr<T>>(std::move(p));
        lane.value = std::shared_ptr<T>(holder, holder->get());
      }
      lane.filled = true;
    }
    return lane.value;
  }
  void store(std::shared_ptr<T> p) { exchange(std::move(p)); }
  // The lanes are emptied after the new value is in place: a lane filled
  // before holds the old value only until it is emptied here, one filled
  // after takes the new one.
  std::shared_ptr<T> exchange(std::shared_ptr<T> p) {
    {
      std::lock_guard lk(mu_);
      p_.swap(p);
    }
    EmptyLanes();
    return p;
  }
  // Replaces the value with `next` when `pred` holds for the current one;
  // the predicate runs under the shared lock and must be short.
  template <class Pred>
  bool replace_if(Pred pred, std::shared_ptr<T> next) {
    {
      std::lock_guard lk(mu_);
      if (!pred(p_)) return false;
      p_.swap(next);
    }
    EmptyLanes();
    return true;
  }

 private:
  struct alignas(64) Lane {
    std::mutex mu;
    bool filled = false;
    std::shared_ptr<T> value;
  };

  void EmptyLanes() {
    for (Lane& lane : lanes_) {
      std::shared_ptr<T> old;  // released after the lane's lock
      std::lock_guard lk(lane.mu);
      old.swap(lane.value);
      lane.filled = false;
    }
  }

  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
  mutable std::array<Lane, spread_detail::kLanes> lanes_;
};

}  // namespace harlix::common::atomic
