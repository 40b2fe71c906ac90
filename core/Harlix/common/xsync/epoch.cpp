#include "Harlix/common/xsync/epoch.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace harlix::common::xsync {
namespace {

// Every atomic access below is sequentially consistent on purpose: the
// argument in epoch.h relies on one total order of the announcements, the
// unlinks done by the map (also sequentially consistent) and the epoch reads.

constexpr std::uint64_t kActive = 1;
constexpr std::size_t kCollectBatch = 64;

// One per thread that ever entered a section; never freed, reused after the
// thread exits.
struct alignas(64) Record {
  std::atomic<std::uint64_t> state{0};  // epoch << 1 | kActive while inside a section
  std::atomic<bool> in_use{false};
  Record* next = nullptr;
};

struct Retired {
  void* p;
  void (*deleter)(void*);
  std::uint64_t epoch;
};

struct Domain {
  std::atomic<std::uint64_t> epoch{1};
  std::atomic<Record*> records{nullptr};
  std::mutex orphans_mu;
  std::vector<Retired> orphans;  // left by exited threads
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

// Removes from list the entries that are safe to free and returns them.
std::vector<Retired> TakeSafe(std::vector<Retired>& list) {
  std::uint64_t e = TheDomain().epoch.load();
  auto split = std::partition(list.begin(), list.end(), [e](const Retired& r) { return r.epoch + 2 > e; });
  std::vector<Retired> safe(split, list.end());
  list.erase(split, list.end());
  return safe;
}

void Free(const std::vector<Retired>& list) {
  for (const Retired& r : list) r.deleter(r.p);
}

struct ThreadState {
  Record* record = nullptr;
  unsigned nesting = 0;
  std::vector<Retired> limbo;
  std::size_t collect_at = kCollectBatch;

  ~ThreadState() {
    if (!limbo.empty()) {
      Domain& d = TheDomain();
      std::lock_guard lock(d.orphans_mu);
      d.orphans.insert(d.orphans.end(), limbo.begin(), limbo.end());
    }
    if (record != nullptr) {
      record->state.store(0);
      record->in_use.store(false);
    }
  }

  // Frees what is safe among this thread's and the orphaned retirements.
  // Deleters run after the lists are updated, so a deleter may retire again.
  void Collect() {
    TryAdvance();
    std::vector<Retired> safe = TakeSafe(limbo);
    Domain& d = TheDomain();
    if (std::unique_lock lock(d.orphans_mu, std::try_to_lock); lock.owns_lock()) {
      std::vector<Retired> orphans = TakeSafe(d.orphans);
      safe.insert(safe.end(), orphans.begin(), orphans.end());
    }
    // Grow the batch while readers hold back reclamation, so that a long
    // section does not turn every retirement into a full scan.
    collect_at = std::max(kCollectBatch, 2 * limbo.size());
    Free(safe);
  }
};

thread_local ThreadState this_thread;

}  // namespace

EpochGuard::EpochGuard() {
  ThreadState& t = this_thread;
  if (t.nesting++ != 0) return;
  if (t.record == nullptr) t.record = AcquireRecord();
  t.record->state.store(TheDomain().epoch.load() << 1 | kActive);
}

EpochGuard::~EpochGuard() {
  ThreadState& t = this_thread;
  if (--t.nesting != 0) return;
  t.record->state.store(t.record->state.load() & ~kActive);
}

void Retire(void* p, void (*deleter)(void*)) {
  ThreadState& t = this_thread;
  t.limbo.push_back(Retired{p, deleter, TheDomain().epoch.load()});
  if (t.limbo.size() >= t.collect_at) t.Collect();
}

void Reclaim() {
  // Two steps past the newest retirement make everything retired so far
  // free-able, unless a reader still holds it back.
  TryAdvance();
  TryAdvance();
  this_thread.Collect();
}

}  // namespace harlix::common::xsync
