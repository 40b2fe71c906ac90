// A process-wide snapshot of the system's network interfaces, rebuilt at most
// every 20 seconds: lookups by name and by address, whether an address is
// local, and which of an interface's addresses a socket should use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/netip/addr.h"

namespace harlix::component::iface {

enum Flags : std::uint32_t {
  kFlagUp = 1 << 0,
  kFlagBroadcast = 1 << 1,
  kFlagLoopback = 1 << 2,
  kFlagPointToPoint = 1 << 3,
  kFlagMulticast = 1 << 4,
  kFlagRunning = 1 << 5,
};

struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<std::uint8_t> HardwareAddr;
  std::uint32_t Flags = 0;
  std::vector<netip::Prefix> Addresses;

  // The first IPv4 address (not link-local) or the one containing `destination`.
  Result<netip::Prefix> PickIPv4Addr(const netip::Addr& destination) const;
  Result<netip::Prefix> PickIPv6Addr(const netip::Addr& destination) const;
};
using InterfacePtr = std::shared_ptr<const Interface>;

const Error& ErrIfaceNotFound();  // "interface not found"
const Error& ErrAddrNotFound();   // "addr not found"

// One immutable snapshot.
class Cache {
 public:
  explicit Cache(const std::vector<Interface>& interfaces);
  Result<InterfacePtr> ByName(const std::string& name) const;
  Result<InterfacePtr> ByAddr(const netip::Addr& ip) const;
  bool IsLocal(const netip::Addr& ip) const { return by_addr_.contains(ip); }
  const std::unordered_map<std::string, InterfacePtr>& All() const { return by_name_; }

 private:
  struct AddrHash {
    size_t operator()(const netip::Addr& a) const;
  };
  std::unordered_map<std::string, InterfacePtr> by_name_;
  std::unordered_map<netip::Addr, InterfacePtr, AddrHash> by_addr_;
  // Longest prefix first.
  std::vector<std::pair<netip::Prefix, InterfacePtr>> table_;
};

// The system's interfaces as the operating system lists them.
Result<std::vector<Interface>> Enumerate();

Result<std::shared_ptr<const Cache>> GetCache();
Result<InterfacePtr> ResolveInterface(const std::string& name);
Result<InterfacePtr> ResolveInterfaceByAddr(const netip::Addr& ip);
Result<bool> IsLocalIp(const netip::Addr& ip);
// Forgets the snapshot; the next lookup enumerates again.
void FlushCache();

}  // namespace harlix::component::iface
