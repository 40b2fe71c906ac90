#include "Harlix/component/iface/enumerate.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include "Harlix/component/iface/iface.h"

namespace harlix::component::iface {

namespace {

int MaskOnes(std::span<const std::uint8_t> mask) {
  int ones = 0;
  bool zero_seen = false;
  for (auto b : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      if (b & (1 << bit)) {
        if (zero_seen) return -1;
        ++ones;
      } else {
        zero_seen = true;
      }
    }
  }
  return ones;
}

netip::Addr FromBytes(std::span<const std::uint8_t> ip) {
  if (ip.size() == 4) return netip::Addr::From4({ip[0], ip[1], ip[2], ip[3]});
  if (ip.size() == 16) {
    std::array<std::uint8_t, 16> b;
    std::copy(ip.begin(), ip.end(), b.begin());
    return netip::Addr::From16(b);
  }
  return {};
}

std::uint32_t FlagsOf(unsigned int f) {
  std::uint32_t out = 0;
  if (f & IFF_UP) out |= kFlagUp;
  if (f & IFF_BROADCAST) out |= kFlagBroadcast;
  if (f & IFF_LOOPBACK) out |= kFlagLoopback;
  if (f & IFF_POINTOPOINT) out |= kFlagPointToPoint;
  if (f & IFF_MULTICAST) out |= kFlagMulticast;
  if (f & IFF_RUNNING) out |= kFlagRunning;
  return out;
}

int MtuOf(const char* name) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq req{};
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  int mtu = ::ioctl(fd, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : 0;
  ::close(fd);
  return mtu;
}

std::span<const std::uint8_t> IPBytes(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    return {reinterpret_cast<const std::uint8_t*>(&sin->sin_addr), 4};
  }
  auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
  return {reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr), 16};
}

}  // namespace

std::optional<netip::Prefix> PrefixFromIPMask(std::span<const std::uint8_t> ip,
                                              std::optional<std::span<const std::uint8_t>> mask) {
  netip::Addr addr = FromBytes(ip);
  if (!addr.IsValid()) return std::nullopt;
  if (!mask) {
    addr = addr.Unmap();
    return netip::Prefix(addr, addr.BitLen());
  }
  int ones = MaskOnes(*mask);
  if (ones < 0) ones = 0;
  if (mask->size() == 4 && MaskOnes(*mask) >= 0) addr = addr.Unmap();
  if (ones > addr.BitLen()) return std::nullopt;
  return netip::Prefix(addr, ones);
}

Result<std::vector<Interface>> Enumerate() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return Fail(Error::FromErrno(errno));
  std::map<int, Interface> by_index;
  for (ifaddrs* a = head; a; a = a->ifa_next) {
    int index = static_cast<int>(::if_nametoindex(a->ifa_name));
    if (index == 0) continue;
    auto [it, fresh] = by_index.try_emplace(index);
    Interface& rec = it->second;
    if (fresh) {
      rec.Index = index;
      rec.Name = a->ifa_name;
      rec.Flags = FlagsOf(a->ifa_flags);
      rec.MTU = MtuOf(a->ifa_name);
    }
    if (!a->ifa_addr) continue;
    int family = a->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      rec.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
      continue;
    }
    if (family != AF_INET && family != AF_INET6) continue;
    std::optional<std::span<const std::uint8_t>> mask;
    if (a->ifa_netmask) mask = IPBytes(a->ifa_netmask);
    if (auto p = PrefixFromIPMask(IPBytes(a->ifa_addr), mask)) rec.Addresses.push_back(*p);
  }
  ::freeifaddrs(head);
  std::vector<Interface> out;
  for (auto& [index, rec] : by_index) out.push_back(std::move(rec));
  return out;
}

}  // namespace harlix::component::iface
