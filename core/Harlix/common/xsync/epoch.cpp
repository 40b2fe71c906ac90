#include "Harlix/common/xsync/epoch.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace harlix::common::xsync {
namespace {

// The argument in epoch.h needs the announcement of a section to be visible
// to the reclaimer before the section's first read of shared memory. Where
// the kernel offers membarrier, readers announce with a plain store and the
// reclaimer forces a full barrier on every running thread before it looks at
// the announcements (the heavy side of an asymmetric fence; a pass runs every
// few milliseconds, so it is cheap). Elsewhere readers announce with a
// sequentially consistent store. The other atomic accesses are sequentially
// consistent, but for leaving a section, so that announcements, the unlinks
// done by the map and the epoch reads fall into one total order.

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
  std::atomic<bool> sleeping{false};  // the reclaimer waits for a retirement
  std::once_flag started;
};

// Never destroyed: threads may still retire while statics are torn down.
Domain& TheDomain() {
  static Domain* domain = new Domain;
  return *domain;
}

// Whether the asymmetric fence is in use; decided once, before any section.
bool Asymmetric() {
  static const bool registered = syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  return registered;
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
  if (Asymmetric()) syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
  std::uint64_t e = d.epoch.load();
  for (Record* r = d.records.load(); r != nullptr; r = r->next) {
    std::uint64_t s = r->state.load();
    if ((s & kActive) != 0 && (s >> 1) != e) return;
  }
  d.epoch.compare_exchange_strong(e, e + 1);
}

bool AnyWaiting() {
  for (Record* r = TheDomain().records.load(); r != nullptr; r = r->next) {
    std::lock_guard lock(r->limbo_mu);
    if (!r->limbo.empty()) return true;
  }
  return false;
}

// One pass: advance if possible, then free every retirement two epochs old.
// Deleters run here, outside any map operation and any lock but reclaim_mu,
// so a destructor may use maps and take its own locks freely. Returns
// whether retirements are still waiting.
bool ReclaimPass() {
  Domain& d = TheDomain();
  std::lock_guard pass(d.reclaim_mu);
  TryAdvance();
  const std::uint64_t e = d.epoch.load();
  std::vector<Retired> safe;
  bool waiting = false;
  for (Record* r = d.records.load(); r != nullptr; r = r->next) {
    std::lock_guard lock(r->limbo_mu);
    auto end = std::find_if(r->limbo.begin(), r->limbo.end(), [e](const Retired& x) { return x.epoch + 2 > e; });
    safe.insert(safe.end(), r->limbo.begin(), end);
    r->limbo.erase(r->limbo.begin(), end);
    waiting = waiting || !r->limbo.empty();
  }
  for (const Retired& x : safe) x.deleter(x.p);
  return waiting;
}

// The background reclaimer: a pass every few milliseconds while retirements
// wait, sooner when a thread has piled up many. With nothing waiting it
// sleeps until the next retirement, so an idle process is not woken.
void StartReclaimer() {
  Domain& d = TheDomain();
  std::call_once(d.started, [&d] {
    std::thread([&d] {
      // Its own name: a thread takes its maker's by default, and a profile
      // would show it as the worker that happened to start it.
      pthread_setname_np(pthread_self(), "xsync-reclaim");
      for (;;) {
        const bool waiting = ReclaimPass();
        std::unique_lock lock(d.wake_mu);
        if (waiting) {
          d.wake.wait_for(lock, kReclaimInterval);
          continue;
        }
        // Announce the sleep before looking once more: a retirement either
        // lands before the look or sees the flag and wakes us.
        d.sleeping.store(true);
        if (AnyWaiting()) {
          d.sleeping.store(false);
          continue;
        }
        d.wake.wait(lock, [&d] { return !d.sleeping.load(); });
      }
    }).detach();
  });
}

// Plain thread-locals: reading them costs no initialisation check.
constinit thread_local Record* my_record = nullptr;
constinit thread_local bool my_asymmetric = false;
constinit thread_local unsigned my_nesting = 0;

// Hands the record back when the thread exits; what is still waiting in it
// is freed by later passes.
struct ReleaseRecordAtExit {
  ~ReleaseRecordAtExit() {
    my_record->state.store(0);
    my_record->in_use.store(false);
  }
};

Record* MyRecord() {
  if (my_record == nullptr) {
    my_asymmetric = Asymmetric();
    my_record = AcquireRecord();
    static thread_local ReleaseRecordAtExit release;
    (void)release;
  }
  return my_record;
}

}  // namespace

EpochGuard::EpochGuard() {
  if (my_nesting++ != 0) return;
  Record* r = MyRecord();
  const std::uint64_t announce = TheDomain().epoch.load() << 1 | kActive;
  if (my_asymmetric) {
    r->state.store(announce, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // no compiler reordering
  } else {
    r->state.store(announce);
  }
}

EpochGuard::~EpochGuard() {
  if (--my_nesting != 0) return;
  // Release is enough here: it orders the section's reads before the
  // withdrawal, and whoever sees the withdrawal (acquire) frees after them.
  my_record->state.store(my_record->state.load(std::memory_order_relaxed) & ~kActive, std::memory_order_release);
}

void Retire(void* p, void (*deleter)(void*)) {
  Record* r = MyRecord();
  std::size_t waiting;
  {
    std::lock_guard lock(r->limbo_mu);
    r->limbo.push_back(Retired{p, deleter, TheDomain().epoch.load()});
    waiting = r->limbo.size();
  }
  StartReclaimer();
  Domain& d = TheDomain();
  if (d.sleeping.load() && d.sleeping.exchange(false)) {
    std::lock_guard lock(d.wake_mu);
    d.wake.notify_one();
  } else if (waiting == kWakeAt) {
    d.wake.notify_one();
  }
}

void Reclaim() {
  // Two passes move the epoch two steps past the newest retirement, which
  // frees everything retired so far unless a reader still holds it back.
  ReclaimPass();
  ReclaimPass();
}

}  // namespace harlix::common::xsync
