// A non-recursive mutex of four bytes, small enough to sit in a 64-byte hash
// bucket beside its data. Uncontended lock and unlock are one atomic
// instruction each; a contended lock spins briefly, then sleeps on a futex.
#pragma once

#include <atomic>
#include <cstdint>

namespace harlix::common::xsync {

class SmallMutex {
 public:
  void lock() {
    std::uint32_t expected = kUnlocked;
    if (!state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire)) LockSlow();
  }
  bool try_lock() {
    std::uint32_t expected = kUnlocked;
    return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire);
  }
  void unlock() {
    if (state_.exchange(kUnlocked, std::memory_order_release) == kContended) Wake();
  }

 private:
  static constexpr std::uint32_t kUnlocked = 0;
  static constexpr std::uint32_t kLocked = 1;
  static constexpr std::uint32_t kContended = 2;  // locked, and someone may sleep

  void LockSlow();
  void Wake();

  std::atomic<std::uint32_t> state_{kUnlocked};
};

}  // namespace harlix::common::xsync
