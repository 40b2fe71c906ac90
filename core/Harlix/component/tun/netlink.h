// The few route-netlink requests the Linux device needs: bring a link up
// with its MTU and addresses, add and delete routes of one table and policy
// rules of given priorities, list them, and find the interface of the main
// table's default route. Synchronous: each call waits for the kernel's
// acknowledgement (they are quick and run only when a device opens/closes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/netip/addr.h"

namespace harlix::component::tun::netlink {

Error SetLinkUp(int index, std::uint32_t mtu);
Error AddAddress(int index, const netip::Prefix& prefix);

// kLocal: the destination is this host's own (delivered to its sockets
// through `oif`, the loopback device); such routes carry a protocol mark of
// this library, so only they are ever deleted, never the host's own.
enum class RouteType { kUnicast, kThrow, kLocal };
// A local route that already exists (the host's own) is left alone and the
// call fails.
Error AddRoute(int table, const netip::Prefix& dst, int oif, RouteType type);
// Deletes one route added by AddRoute (a local one only when it is ours).
Error DeleteRoute(int table, const netip::Prefix& dst, int oif, RouteType type);
// Deletes every route of `table` in `family` (4 or 6).
Error FlushTable(int family, int table);
// The destinations of the routes in `table` (for tests and checks).
Result<std::vector<netip::Prefix>> ListRoutes(int family, int table);

// One policy rule; unset selectors match everything.
struct Rule {
  int family = 4;
  std::uint32_t priority = 0;
  std::uint32_t table = 0;  // looked up when `unreachable` is false
  bool unreachable = false;
  std::string iif;
  bool has_uid = false;
  std::uint32_t uid_start = 0, uid_end = 0;
  bool has_sport = false, has_dport = false;
  std::uint16_t port_start = 0, port_end = 0;
};
Error AddRule(const Rule& rule);
// Deletes every rule of `family` whose priority lies in [first, last].
Error DeleteRules(int family, std::uint32_t first, std::uint32_t last);
// The priorities of the rules of `family`, in the kernel's order.
Result<std::vector<std::uint32_t>> ListRulePriorities(int family);

// The interface index of the main table's default route in `family` with
// the lowest metric, skipping `skip_index`; 0 when there is none.
Result<int> DefaultRouteInterface(int family, int skip_index);

}  // namespace harlix::component::tun::netlink
