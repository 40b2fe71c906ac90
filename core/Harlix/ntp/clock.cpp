#include "Harlix/ntp/clock.h"

#include <atomic>
#include <cstdint>

namespace harlix::ntp {

namespace {
std::atomic<std::int64_t> g_offset_ns{0};
}  // namespace

std::chrono::system_clock::time_point Now() {
  auto now = std::chrono::system_clock::now();
  std::int64_t off = g_offset_ns.load(std::memory_order_relaxed);
  if (off != 0) now += std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(off));
  return now;
}

void SetOffset(std::chrono::nanoseconds offset) { g_offset_ns.store(offset.count()); }

std::chrono::nanoseconds GetOffset() { return std::chrono::nanoseconds(g_offset_ns.load()); }

}  // namespace harlix::ntp
