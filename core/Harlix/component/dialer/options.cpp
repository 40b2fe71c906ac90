/*
 * Builds the settings of a dial from small closures and answers for process-wide defaults. Each
 * With function captures its argument in a closure that writes to a record; ApplyOptions runs the
 * closures in list order, so a later write to the same field wins. Interface name and routing mark
 * are read from the current settings on every call, while the finder lives in a shared slot.
 */
#include "Harlix/component/dialer/options.h"

#include <atomic>

#include "Harlix/common/atomic/spread_slot.h"
#include "Harlix/component/settings/settings.h"

namespace harlix::component::dialer {

namespace {
// Asked on each dial without an interface, by every worker.
common::atomic::SpreadSlot<InterfaceFinder> g_finder;
}  // namespace

Option WithInterface(std::string name) {
  return [name = std::move(name)](option& o) { o.interfaceName = name; };
}
Option WithRoutingMark(std::int32_t mark) {
  return [mark](option& o) { o.routingMark = mark; };
}
Option WithAddrReuse(bool reuse) {
  return [reuse](option& o) { o.addrReuse = reuse; };
}
Option WithOnlySingleStack(bool is_ipv4) {
  // False selects IPv6 only; it does not lift the restriction.
  return [is_ipv4](option& o) { o.network = is_ipv4 ? 4 : 6; };
}
Option WithPreferIPv4() {
  return [](option& o) { o.prefer = 4; };
}
Option WithPreferIPv6() {
  return [](option& o) { o.prefer = 6; };
}
Option WithTFO(bool enabled) {
  return [enabled](option& o) { o.tfo = enabled; };
}
Option WithMPTCP(bool enabled) {
  return [enabled](option& o) { o.mpTcp = enabled; };
}
Option WithResolver(resolver::ResolverPtr r) {
  return [r = std::move(r)](option& o) { o.resolver = r; };
}
Option WithNetDialer(std::shared_ptr<NetDialer> d) {
  return [d = std::move(d)](option& o) { o.netDialer = d; };
}
Option WithOption(option rec) {
  // Replaces the whole record, dropping what earlier options set: WithTFO(true) followed by this
  // ends with the `tfo` of `rec`.
  return [rec = std::move(rec)](option& o) { o = rec; };
}

option ApplyOptions(const std::vector<Option>& options) {
  option o;
  for (const auto& f : options) {
    // Calling an empty std::function would throw, so empty entries are skipped.
    if (f) f(o);
  }
  return o;
}

std::string DefaultInterfaceName() { return settings::Current()->Interface; }

std::shared_ptr<InterfaceFinder> ActiveInterfaceFinder() { return g_finder.load(); }
bool CompareAndSwapInterfaceFinder(const std::shared_ptr<InterfaceFinder>& expected,
                                   std::shared_ptr<InterfaceFinder> next) {
  // Compares pointers, not contents; a null `expected` matches only while no finder is set.
  return g_finder.replace_if([&](const std::shared_ptr<InterfaceFinder>& now) { return now == expected; },
                             std::move(next));
}

std::int32_t DefaultRoutingMark() { return settings::Current()->RoutingMark; }

}  // namespace harlix::component::dialer
