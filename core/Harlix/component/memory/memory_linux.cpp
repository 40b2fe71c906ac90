/*
 * Turns the page counts the kernel reports for a process into byte sizes.
 */
#include <unistd.h>

#include <fstream>
#include <string>

#include "Harlix/common/errors/format.h"
#include "Harlix/component/memory/memory.h"

namespace harlix::component::memory {

// /proc/<pid>/statm gives the sizes in pages: total program size, then resident.
Result<MemoryInfoStat> GetMemoryInfo(std::int32_t pid) {
  const std::string path = Sprintf("/proc/%d/statm", pid);
  std::ifstream in(path);
  std::uint64_t size_pages = 0;
  std::uint64_t resident_pages = 0;
  // Without such a process the file does not open, so the extraction fails and the caller gets an
  // error, not zeros.
  if (!(in >> size_pages >> resident_pages)) return Fail(Errorf("read %s failed", path.c_str()));
  // With 4096-byte pages, 250 resident pages give an rss of 1,024,000 bytes.
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  return MemoryInfoStat{.rss = resident_pages * page, .vms = size_pages * page};
}

}  // namespace harlix::component::memory
