// The shard of per-thread state the calling thread writes to: one shard per
// worker and one shared by every other thread (start-up, the control plane,
// tests), so that connections on different workers never meet at a lock or
// a cache line. Readers visit every shard and add up.
#pragma once

#include "Harlix/common/runtime/runtime.h"

namespace harlix {

// In [0, shards): 0 outside the workers, 1 + the worker's index otherwise
// (workers beyond shards - 1 share shards).
inline unsigned WorkerShard(unsigned shards) {
  const int w = Runtime::CurrentWorker();
  return w < 0 ? 0 : 1 + static_cast<unsigned>(w) % (shards - 1);
}

}  // namespace harlix
