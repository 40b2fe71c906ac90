// The macOS lookup: walks the kernel's TCP or UDP socket list ("pcblist_n")
// for the record that owns a source address and asks the kernel for the path
// of its process. The kernel calls sit behind DarwinKernel so the walk runs
// on recorded lists anywhere.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/component/process/process.h"

namespace harlix::component::process {

// The two kernel services the lookup uses.
class DarwinKernel {
 public:
  virtual ~DarwinKernel() = default;
  // The raw bytes of a sysctl by name; its error unchanged on failure.
  virtual Result<std::vector<std::uint8_t>> Sysctl(std::string_view name) = 0;
  // The executable path of a process id; the system error number on failure.
  virtual Result<std::string> PidPath(std::uint32_t pid) = 0;
};

// Record layout of the socket lists.
inline constexpr std::size_t kSocketListHeader = 24;
inline constexpr std::size_t kTCPRecordExtra = 208;

// The base record size for a kernel release text ("kern.osrelease"): 384 when
// the major number is below 22 or cannot be read, else 408.
std::size_t BaseRecordSize(std::string_view osrelease);

// The socket-list walk on `kernel` with the base record size `base_size`.
Result<ProcessInfo> FindProcessNameDarwin(DarwinKernel& kernel, std::size_t base_size, std::string_view network,
                                          const netip::Addr& ip, std::uint16_t port);

#ifdef __APPLE__
// The running kernel (sysctlbyname and the process-information call).
DarwinKernel& SystemDarwinKernel();
#endif

}  // namespace harlix::component::process
