// The memory figure of a process: its resident and virtual size in bytes.
#pragma once

#include <cstdint>

#include "Harlix/common/errors/error.h"

namespace harlix::component::memory {

struct MemoryInfoStat {
  std::uint64_t rss = 0;  // JSON "rss"
  std::uint64_t vms = 0;  // JSON "vms"
};

// Reads the memory figures of process `pid` from the system.
Result<MemoryInfoStat> GetMemoryInfo(std::int32_t pid);

}  // namespace harlix::component::memory
