#include "Harlix/common/socket/descriptors.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>

#include "Harlix/common/runtime/runtime.h"

namespace harlix::common::socket {

namespace {

// The first descriptor number in the reserve as last computed from the limit
// (-1: not yet), and when the limit was read. An accept reads the limit again
// only when that is over 100 ms old or its descriptor reaches the computed
// start, so a steady stream of accepts costs no getrlimit each, and a limit
// lowered from outside the process is seen within 100 ms.
constexpr std::int64_t kRereadAfterNs = 100'000'000;
std::atomic<std::int64_t> g_reserve_from{-1};
std::atomic<std::int64_t> g_read_at_ns{0};

std::int64_t NowNs() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

Error RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Error::FromErrno(errno);
  if (lim.rlim_cur == lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Error::FromErrno(errno);
  g_reserve_from.store(-1, std::memory_order_relaxed);  // the next accept reads the new limit
  return {};
}

size_t DescriptorReserve(size_t soft_limit) { return std::max<size_t>(64, soft_limit / 16); }

bool InDescriptorReserve(int fd) {
  if (fd < 0) return false;
  const std::int64_t now = NowNs();
  const std::int64_t cached = g_reserve_from.load(std::memory_order_relaxed);
  if (cached >= 0 && fd < cached && now - g_read_at_ns.load(std::memory_order_relaxed) < kRereadAfterNs) {
    return false;
  }
  rlimit lim{};
  std::int64_t from = std::numeric_limits<std::int64_t>::max();  // no limit known: no reserve
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    const auto soft = static_cast<size_t>(lim.rlim_cur);
    const size_t reserve = DescriptorReserve(soft);
    from = soft <= reserve ? 0 : static_cast<std::int64_t>(soft - reserve);
  }
  g_reserve_from.store(from, std::memory_order_relaxed);
  g_read_at_ns.store(now, std::memory_order_relaxed);
  return fd >= from;
}

Task<void> AcceptBackoff::Pause() {
  const Duration pause = next_;
  next_ = std::min(next_ * 2, kMax);
  co_await Sleep(pause);
}

}  // namespace harlix::common::socket
