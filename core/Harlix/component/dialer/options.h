// The dial options of one dial (applied in order to a zero record), the
// pluggable dialer and interface-finder hooks, and the process-wide dial
// settings the control plane and the TUN change at run time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/component/resolver/resolver.h"

namespace harlix::component::dialer {

// Replaces the platform dialer for every single attempt (a user-space
// network stack, for example).
class NetDialer {
 public:
  virtual ~NetDialer() = default;
  virtual Task<Result<net::NetConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) = 0;
};

// Names the interface a destination is reached by (installed by the TUN).
class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  virtual std::string FindInterfaceName(const netip::Addr& destination) = 0;
};

// The options of one dial or listen.
struct option {
  std::string interfaceName;
  bool fallbackBind = false;
  bool addrReuse = false;
  std::int32_t routingMark = 0;
  int network = 0;  // 4 or 6: one family only
  int prefer = 0;   // 4 or 6: family preference of the race
  bool tfo = false;
  bool mpTcp = false;
  resolver::ResolverPtr resolver;
  std::shared_ptr<NetDialer> netDialer;
};

using Option = std::function<void(option&)>;

Option WithInterface(std::string name);
Option WithRoutingMark(std::int32_t mark);
Option WithAddrReuse(bool reuse);
Option WithOnlySingleStack(bool is_ipv4);
Option WithPreferIPv4();
Option WithPreferIPv6();
Option WithTFO(bool enabled);
Option WithMPTCP(bool enabled);
Option WithResolver(resolver::ResolverPtr r);
Option WithNetDialer(std::shared_ptr<NetDialer> d);
Option WithOption(option o);

option ApplyOptions(const std::vector<Option>& options);

// The default outbound interface (interface-name of the engine's current
// settings), and the process-wide finder and routing mark.
std::string DefaultInterfaceName();
std::shared_ptr<InterfaceFinder> ActiveInterfaceFinder();
// Installs `next` when the current finder is `expected` (compare and swap).
bool CompareAndSwapInterfaceFinder(const std::shared_ptr<InterfaceFinder>& expected,
                                   std::shared_ptr<InterfaceFinder> next);
std::int32_t DefaultRoutingMark();

}  // namespace harlix::component::dialer
