/*
 * Finds the process behind a local address by walking the raw bytes of a kernel socket list. The
 * network picks the list and, with the kernel release, the record size; each record is then tested
 * by port, by address family and by address, and the process id of a match is turned into a path.
 * The walk keeps no state between calls and reaches the kernel only through the DarwinKernel it is
 * given.
 */
#include "Harlix/component/process/process_darwin.h"

#include <array>
#include <charconv>
#include <cstring>

#ifdef __APPLE__
#include <sys/syscall.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace harlix::component::process {
namespace {

// Byte positions inside one record. The furthest field ends at 172 + 4 = 176, within the smaller
// base size of 384, so a whole record needs no further length checks.
constexpr std::size_t kPortOffset = 18;
constexpr std::size_t kFlagOffset = 44;
constexpr std::size_t kIPv6Offset = 64;
constexpr std::size_t kIPv4Offset = 76;
constexpr std::size_t kPidOffset = 172;
constexpr std::uint8_t kFlagIPv4 = 1;
constexpr std::uint8_t kFlagIPv6 = 2;

// The record's local address when its family fits the source's, else unset.
netip::Addr RecordAddr(std::span<const std::uint8_t> rec, const netip::Addr& src) {
  const std::uint8_t flags = rec[kFlagOffset];
  if ((flags & kFlagIPv4) && src.Is4()) {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), rec.data() + kIPv4Offset, 4);
    return netip::Addr::From4(b);
  }
  if ((flags & kFlagIPv6) && !src.Is4()) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), rec.data() + kIPv6Offset, 16);
    return netip::Addr::From16(b).Unmap();
  }
  return {};
}

std::uint32_t RecordPid(std::span<const std::uint8_t> rec) {
  std::uint32_t pid;
  std::memcpy(&pid, rec.data() + kPidOffset, sizeof pid);  // host byte order
  return pid;
}

}  // namespace

std::size_t BaseRecordSize(std::string_view osrelease) {
  const std::string_view major = osrelease.substr(0, osrelease.find('.'));
  int v = 0;
  auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), v);
  // The whole major part must parse as a number: "21.6.0" gives 21, while "" and "x.1" end here.
  if (ec != std::errc() || end != major.data() + major.size() || major.empty()) return 384;
  return v < 22 ? 384 : 408;
}

Result<ProcessInfo> FindProcessNameDarwin(DarwinKernel& kernel, std::size_t base_size, std::string_view network,
                                          const netip::Addr& ip, std::uint16_t port) {
  std::string_view list_name;
  std::size_t size = base_size;
  const bool udp = network == "udp";
  if (network == "tcp") {
    list_name = "net.inet.tcp.pcblist_n";
    size += kTCPRecordExtra;
  } else if (udp) {
    list_name = "net.inet.udp.pcblist_n";
  } else {
    return Fail(ErrInvalidNetwork());
  }
  auto list = kernel.Sysctl(list_name);
  if (!list) return Fail(list.error());
  const std::span<const std::uint8_t> buf(*list);

  ProcessInfo fallback;
  // Stops after the last whole record. With a base of 408, TCP records are 408 + 208 = 616 bytes
  // apart and start at 24, 640 and 1256.
  for (std::size_t off = kSocketListHeader; off + size <= buf.size(); off += size) {
    const auto rec = buf.subspan(off, size);
    // The port is stored high byte first: 0xC3 and 0x50 give 50000.
    const std::uint16_t rec_port = static_cast<std::uint16_t>(rec[kPortOffset] << 8 | rec[kPortOffset + 1]);
    if (rec_port != port) continue;
    const netip::Addr addr = RecordAddr(rec, ip);
    if (!addr.IsValid()) continue;
    const std::uint32_t pid = RecordPid(rec);
    if (addr == ip) {
      // An exact address ends the walk, and a failed path lookup is returned as it is instead of
      // trying later records.
      auto path = kernel.PidPath(pid);
      if (!path) return Fail(path.error());
      return ProcessInfo{0, pid, std::move(*path)};
    }
    // A UDP wildcard is only set aside, because a later record may still match the address
    // exactly.
    if (udp && addr.IsUnspecified()) {
      auto path = kernel.PidPath(pid);
      fallback = ProcessInfo{0, pid, path ? std::move(*path) : std::string()};
    }
  }
  // The path is empty when no wildcard matched or when the path of the remembered one could not be
  // read.
  if (udp && !fallback.path.empty()) return fallback;
  return Fail(ErrNotFound());
}

#ifdef __APPLE__
namespace {

class SystemKernel : public DarwinKernel {
 public:
  Result<std::vector<std::uint8_t>> Sysctl(std::string_view name) override {
    const std::string n(name);
    std::size_t len = 0;
    // The first call passes no buffer and only asks for the size; the second fills the buffer and
    // sets the length really written.
    if (sysctlbyname(n.c_str(), nullptr, &len, nullptr, 0) != 0) return Fail(Error::FromErrno(errno));
    std::vector<std::uint8_t> buf(len);
    if (sysctlbyname(n.c_str(), buf.data(), &len, nullptr, 0) != 0) return Fail(Error::FromErrno(errno));
    buf.resize(len);
    return buf;
  }
  Result<std::string> PidPath(std::uint32_t pid) override {
    std::array<char, 1024> buf{};
    // proc_info(PROC_INFO_CALL_PIDINFO, pid, PROC_PIDPATHINFO, 0, buf, size)
    if (syscall(336, 2, pid, 11, 0, buf.data(), buf.size()) < 0) return Fail(Error::FromErrno(errno));
    return std::string(buf.data(), strnlen(buf.data(), buf.size()));
  }
};

}  // namespace

DarwinKernel& SystemDarwinKernel() {
  static SystemKernel kernel;
  return kernel;
}

Result<ProcessInfo> FindProcessNameBlocking(std::string_view network, const netip::Addr& ip, std::uint16_t port) {
  // Worked out on the first lookup and reused, as the release can't change while the process runs.
  // Passing c_str() cuts the text at its terminating zero byte.
  static const std::size_t base_size = [] {
    auto release = SystemDarwinKernel().Sysctl("kern.osrelease");
    if (!release) return BaseRecordSize("");
    std::string text(release->begin(), release->end());
    return BaseRecordSize(text.c_str());
  }();
  return FindProcessNameDarwin(SystemDarwinKernel(), base_size, network, ip, port);
}
#endif

}  // namespace harlix::component::process
