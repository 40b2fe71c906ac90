#include "Harlix/common/xsync/small_mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace harlix::common::xsync {
namespace {

constexpr int kSpins = 64;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t value) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void FutexWakeOne(std::atomic<std::uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

void SmallMutex::LockSlow() {
  // Bucket sections are a few dozen instructions: a short spin usually wins.
  for (int i = 0; i < kSpins; ++i) {
    if (state_.load(std::memory_order_relaxed) == kUnlocked && try_lock()) return;
    CpuRelax();
  }
  // Mark the word contended before sleeping so that the holder wakes us.
  while (state_.exchange(kContended, std::memory_order_acquire) != kUnlocked) {
    FutexWait(&state_, kContended);
  }
}

void SmallMutex::Wake() { FutexWakeOne(&state_); }

}  // namespace harlix::common::xsync
