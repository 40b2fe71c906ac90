#include "Harlix/common/xsync/epoch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace harlix::common::xsync {
namespace {

// The atomic accesses below are sequentially consistent on purpose (but for
// leaving a section): the argument in epoch.h relies on one total order of
// the announcements, the unlinks done by the map (also sequentially
// consistent) and the epoch reads.

constexpr std::uint64_t kActive = 1;
// A thread that has this many retirements waiting wakes the reclaimer early.
constexpr std::size_t kWakeAt = 4096;
constexpr auto kReclaimInterval = std::chrono::milliseconds(10);

struct Retired {
  void* p;
  void (*deleter)(void*);
  std::uint64_t epoch;
};

// One per thread that ever used the reclaimer; never freed, handed to a new
// thread after its owner exits, together with what is still waiting in it.
struct alignas(64) Record {
  std::atomic<std::uint64_t> state{0};  // epoch << 1 | kActive while inside a section
  std::atomic<bool> in_use{false};
  Record* next = nullptr;
  // Retirements in the order they were made, so with epochs never
  // decreasing. Taken by the owner to append and by the reclaimer.
  alignas(64) std::mutex limbo_mu;
  std::vector<Retired> limbo;
};

struct Domain {
  // Read by every section entry: kept apart from the fields writers touch.
  alignas(64) std::atomic<std::uint64_t> epoch{1};
  alignas(64) std::atomic<Record*> records{nullptr};
  std::mutex reclaim_mu;  // one reclamation pass at a time
  std::mutex wake_mu;
  std::condition_variable wake;
  std::once_flag started;
};

// Never destroyed: threads may still retire while statics are torn down.
Domain& TheDomain() {
  static Domain* domain = new Domain;
  return *domain;
}

Record* AcquireRecord() {
  Domain& d = TheDomain();
  for (Record* r = d.records.load(); r != nullptr; r = r->next) {
    bool expected = false;
    if (!r->in_use.load() && r->in_use.compare_exchange_strong(expected, true)) return r;
  }
  auto* r = new Record;
  r->in_use.store(true);
  Record* head = d.records.load();
  do {
    r->next = head;
  } while (!d.records.compare_exchange_weak(head, r));
  return r;
}

// Moves the global epoch from e to e + 1 when every thread inside a section
// has announced e.
void TryAdvance() {
  Domain& d = TheDomain();
  std::uint64_t e = d.epoch.load();
  for (Record* r = d.records.load(); r != nullptr; r = r->next) {
    std::uint64_t s = r->state.load();
    if ((s & kActive) != 0 && (s >> 1) != e) return;
  }
  d.epoch.compare_exchange_strong(e, e + 1);
}

// One pass: advance if possible, then free every retirement two epochs old.
// Deleters run here, outside any map operation and any lock but reclaim_mu,
// so a destructor may use maps and take its own locks freely.
void ReclaimPass() {
  Domain& d = TheDomain();
  std::lock_guard pass(d.reclaim_mu);
  TryAdvance();
  const std::uint64_t e = d.epoch.load();
  std::vector<Retired> safe;
  for (Record* r = d.records.load(); r != nullptr; r = r->next) {
    std::lock_guard lock(r->limbo_mu);
    auto end = std::find_if(r->limbo.begin(), r->limbo.end(), [e](const Retired& x) { return x.epoch + 2 > e; });
    safe.insert(safe.end(), r->limbo.begin(), end);
    r->limbo.erase(r->limbo.begin(), end);
  }
  for (const Retired& x : safe) x.deleter(x.p);
}

// The background reclaimer: a pass every few milliseconds, or sooner when a
// thread has piled up retirements. It frees what idle threads left behind.
void StartReclaimer() {
  Domain& d = TheDomain();
  std::call_once(d.started, [&d] {
    std::thread([&d] {
      for (;;) {
        {
          std::unique_lock lock(d.wake_mu);
          d.wake.wait_for(lock, kReclaimInterval);
        }
        ReclaimPass();
      }
    }).detach();
  });
}

struct ThreadState {
  Record* record = nullptr;
  unsigned nesting = 0;

  Record* Mine() {
    if (record == nullptr) record = AcquireRecord();
    return record;
  }

  ~ThreadState() {
    if (record == nullptr) return;
    record->state.store(0);
    record->in_use.store(false);
  }
};

thread_local ThreadState this_thread;

}  // namespace

EpochGuard::EpochGuard() {
  ThreadState& t = this_thread;
  if (t.nesting++ != 0) return;
  t.Mine()->state.store(TheDomain().epoch.load() << 1 | kActive);
}

EpochGuard::~EpochGuard() {
  ThreadState& t = this_thread;
  if (--t.nesting != 0) return;
  // Release is enough here: it orders the section's reads before the
  // withdrawal, and whoever sees the withdrawal (acquire) frees after them.
  t.record->state.store(t.record->state.load(std::memory_order_relaxed) & ~kActive, std::memory_order_release);
}

void Retire(void* p, void (*deleter)(void*)) {
  Record* r = this_thread.Mine();
  std::size_t waiting;
  {
    std::lock_guard lock(r->limbo_mu);
    r->limbo.push_back(Retired{p, deleter, TheDomain().epoch.load()});
    waiting = r->limbo.size();
  }
  StartReclaimer();
  if (waiting == kWakeAt) TheDomain().wake.notify_one();
}

void Reclaim() {
  // Two passes move the epoch two steps past the newest retirement, which
  // frees everything retired so far unless a reader still holds it back.
  ReclaimPass();
  ReclaimPass();
}

}  // namespace harlix::common::xsync
