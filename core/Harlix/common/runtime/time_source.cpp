#include "Harlix/common/runtime/time_source.h"

#include <atomic>
#include <cassert>

#include "Harlix/common/runtime/timer.h"

namespace harlix {
namespace {

std::atomic<bool> simulated{false};
std::atomic<Duration::rep> simulated_now{0};  // since the clock's epoch

}  // namespace

TimePoint RuntimeNow() {
  if (simulated.load(std::memory_order_acquire)) return TimePoint(Duration(simulated_now.load()));
  return Clock::now();
}

bool runtime_detail::Simulated() { return simulated.load(std::memory_order_relaxed); }

SimulatedClock::SimulatedClock() {
  simulated_now.store(Clock::now().time_since_epoch().count());
  [[maybe_unused]] const bool was = simulated.exchange(true, std::memory_order_acq_rel);
  assert(!was && "one SimulatedClock at a time");
}

SimulatedClock::~SimulatedClock() {
  // Deadlines set meanwhile are read against the steady clock from now on.
  simulated.store(false, std::memory_order_release);
}

void SimulatedClock::Advance(Duration d) { simulated_now.fetch_add(d.count()); }

}  // namespace harlix
