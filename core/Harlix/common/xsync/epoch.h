// Epoch-based reclamation: memory that lock-free readers may still reach is
// retired instead of freed, and freed once every reader that could have seen
// it has left its read section.
//
// A reader wraps each lock-free read section in an EpochGuard. A writer that
// unlinks a node calls Retire after unlinking it. Sections are short and
// synchronous: a guard must never be held across a co_await, because it is
// bound to the thread that made it.
//
// Why it is safe: a retired node is tagged with the global epoch E read after
// it was unlinked. Any reader that can still hold a reference entered its
// section before the unlink and announced an epoch of at most E. The global
// epoch only moves from e to e + 1 when every thread inside a section has
// announced e, so it cannot reach E + 2 before all such readers have left.
// Nodes are therefore freed only when the global epoch is at least E + 2.
#pragma once

#include <cstdint>

namespace harlix::common::xsync {

// Marks the calling thread as inside a read section for its lifetime.
// Guards nest; only the outermost one announces and withdraws the epoch.
class EpochGuard {
 public:
  EpochGuard();
  ~EpochGuard();
  EpochGuard(const EpochGuard&) = delete;
  EpochGuard& operator=(const EpochGuard&) = delete;
};

// Hands p to the reclaimer: deleter(p) runs once no reader can reach p.
// The caller must already have made p unreachable for new readers.
void Retire(void* p, void (*deleter)(void*));

// Typed form of Retire that deletes p with `delete`.
template <class T>
void RetireObject(T* p) {
  Retire(p, [](void* q) { delete static_cast<T*>(q); });
}

// Retired memory is freed by a background thread that makes a pass every
// few milliseconds while retirements wait (and sleeps otherwise). Deleters
// thus never run inside the caller's operation (a destructor may take locks
// the caller holds), and nothing lingers on a thread that went idle.
// Reclaim runs the same work on the calling thread and returns once all that
// was safe to free has been freed; tests use it to check what is alive.
void Reclaim();

}  // namespace harlix::common::xsync
