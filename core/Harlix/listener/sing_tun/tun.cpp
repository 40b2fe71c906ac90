/*
 * Turns a config::Tun into a running listener and takes it down again. Listener::New first settles
 * the device name and parses the text settings while nothing is running yet, then builds the
 * handler, the monitors, the device and the stack, each step using the ones before it. What it
 * starts is stored in the Listener, so Close can undo a half-finished start as well as a complete
 * one. The interface finder of the dialer and the resolver's DNS blacklist are shared by the whole
 * process, so Close and OnReload change the finder only by compare and swap.
 */
#include "Harlix/listener/sing_tun/tun.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/utils/env.h"
#include "Harlix/component/iface/iface.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/log/log.h"

namespace harlix::listener::sing_tun {
namespace {

namespace tun = component::tun;
namespace dialer = component::dialer;

#if defined(__APPLE__)
// Used only in the warning text of checkTunName.
constexpr const char* kOSName = "darwin";
#else
constexpr const char* kOSName = "linux";
#endif

// "utun" followed by a signed decimal number that fits 16 bits.
std::optional<int> UtunNumber(const std::string& name) {
  if (name.size() <= 4 || name.compare(0, 4, "utun") != 0) return std::nullopt;
  const char* first = name.data() + 4;
  const char* last = name.data() + name.size();
  // std::from_chars takes a leading minus but no plus, so the plus is skipped by hand: "utun+5"
  // gives 5.
  if (*first == '+') ++first;
  std::int16_t n = 0;
  auto [p, ec] = std::from_chars(first, last, n);
  // The whole rest of the name must be used up: "utun3a" stops before the end and "utun32768"
  // overflows the 16 bits, so both are refused.
  if (ec != std::errc() || p != last || first == last) return std::nullopt;
  return n;
}

// An unsigned number of up to 32 bits in integer-literal syntax: decimal,
// or with the prefixes 0x, 0o, 0b or a leading 0 (octal); single
// underscores may separate digits (and follow a prefix).
Result<std::uint32_t> ParseUint32(const std::string& text) {
  auto syntax = [&] { return Fail(Errorf("parsing %q: invalid syntax", text)); };
  std::string s = text;
  int base = 10;
  bool prefixed = false;
  if (s.size() > 1 && s[0] == '0') {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    // A second character other than x, o or b means plain octal, where only the leading 0 is cut
    // off: "010" becomes "10" in base 8, which is 8, while "0x10" loses two characters and gives
    // 16.
    base = c == 'x' ? 16 : c == 'o' ? 8 : c == 'b' ? 2 : 8;
    s = s.substr(base == 8 && c != 'o' ? 1 : 2);
    prefixed = true;
  }
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') {
      digits += s[i];
      continue;
    }
    // An underscore needs a digit before it, or the prefix if it comes first, and may not end the
    // text: "1_000" and "0x_ff" pass, "1__0", "_1" and "1_" do not.
    const bool after_digit = i > 0 && s[i - 1] != '_';
    const bool after_prefix = i == 0 && prefixed;
    if ((!after_digit && !after_prefix) || i + 1 == s.size()) return syntax();
  }
  if (digits.empty()) return prefixed && base == 8 && s.empty() ? Result<std::uint32_t>(0u) : syntax();
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // Parsing into 64 bits lets values just past the limit be told apart from bad syntax:
  // "4294967296" parses but exceeds UINT32_MAX. Longer numbers overflow from_chars itself and end
  // in the same message.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && v > UINT32_MAX)) {
    return Fail(Errorf("parsing %q: value out of range", text));
  }
  // Catches characters that are no digit of the base, such as the 8 in "08" or the tail of "12a".
  // A minus sign fails too, because from_chars accepts none for an unsigned type.
  if (ec != std::errc() || p != digits.data() + digits.size()) return syntax();
  return static_cast<std::uint32_t>(v);
}

// Space-separated in brackets, for the address text of the listener; an empty list gives "[]".
std::string PrefixList(const std::vector<netip::Prefix>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + list[i].String();
  return out + "]";
}

// Turns single values into ranges of one, 80 into 80 to 80, so that they share a list with the
// parsed ranges.
template <class T>
std::vector<tun::Range> Singles(const std::vector<T>& values) {
  std::vector<tun::Range> out;
  for (T v : values) out.push_back({v, v});
  return out;
}

// The ranges when every bound is a port; a bound above 65535 is an error
// rather than cut to 16 bits by the routing rule.
Result<std::vector<tun::Range>> PortRanges(std::vector<tun::Range> ranges) {
  for (const auto& r : ranges) {
    if (r.start > 65535 || r.end > 65535)
      return Fail(Errorf("port out of range: %d:%d", static_cast<long long>(r.start), static_cast<long long>(r.end)));
  }
  return ranges;
}

}  // namespace

bool checkTunName(const std::string& name) {
  if (UtunNumber(name)) return true;
  log::Warnln("[TUN] Unsupported tunName(%s) in %s, force regenerate by ourselves.", name, kOSName);
  return false;
}

std::string CalculateInterfaceNameFrom(const std::vector<std::string>& names) {
  // Gaps are filled first: with utun0, utun1 and utun3 present the result is "utun2". Names of
  // another form are ignored, and negative numbers cannot collide because the search starts at 0.
  std::set<int> taken;
  for (const auto& n : names) {
    if (auto k = UtunNumber(n)) taken.insert(*k);
  }
  int next = 0;
  while (taken.contains(next)) ++next;
  return "utun" + std::to_string(next);
}

// The requested name is ignored; only the interfaces now present decide the result.
std::string CalculateInterfaceName(const std::string&) {
  auto list = component::iface::Enumerate();
  if (!list) return "utun";
  std::vector<std::string> names;
  for (const auto& i : *list) names.push_back(i.Name);
  return CalculateInterfaceNameFrom(names);
}

Result<std::vector<tun::Range>> parseRange(std::vector<tun::Range> ranges, const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    // Splits at the first colon, so "1:2:3" has the end "2:3", which ParseUint32 rejects. The
    // first bad text fails the whole call, and the ranges passed in come back in front of the
    // parsed ones.
    const auto colon = text.find(':');
    if (colon == std::string::npos) return Fail(Error::New("missing ':' in range: " + text));
    const std::string start = text.substr(0, colon), end = text.substr(colon + 1);
    if (start.empty()) return Fail(Error::New("missing range start: " + text));
    if (end.empty()) return Fail(Error::New("missing range end: " + text));
    auto s = ParseUint32(start);
    if (!s) return Fail(Errorf("parse range start: %w", s.error()));
    auto e = ParseUint32(end);
    if (!e) return Fail(Errorf("parse range end: %w", e.error()));
    ranges.push_back({*s, *e});
  }
  return ranges;
}

Result<std::unique_ptr<Listener>> Listener::New(std::shared_ptr<constant::Tunnel> tunnel,
                                                adapter::inbound::Additions additions, config::Tun options) {
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName("DEFAULT-TUN"), adapter::inbound::WithSpecialRules("")};
  }
  if (options.GSOMaxSize == 0) options.GSOMaxSize = 65536;
  options.AutoRedirect = false;  // no redirect engine on this platform
  // With a file descriptor the configured name is kept unchecked, since the device already exists.
  // Otherwise an empty or unsuitable name is replaced; the empty test comes first, so a missing
  // name logs no warning.
  if (options.FileDescriptor == 0 && (options.Device.empty() || !checkTunName(options.Device))) {
    options.Device = CalculateInterfaceName(options.Device);
  }
  const std::string tun_name = options.Device;

  tun::Options dev;
  // Sorts by the address family of each prefix, not by the option it came from: an IPv4 prefix
  // listed under Inet6RouteAddress still lands in the v4 list. It reads exactly three lists, so
  // each call must pass three.
  auto split = [](const std::vector<std::vector<netip::Prefix>>& lists, std::vector<netip::Prefix>& v4,
                  std::vector<netip::Prefix>& v6) {
    for (const auto* l : {&lists[0], &lists[1], &lists[2]}) {
      for (const auto& p : *l) (p.addr().Is4() ? v4 : v6).push_back(p);
    }
  };
  split({options.RouteAddress, options.Inet4RouteAddress, options.Inet6RouteAddress}, dev.inet4_route_address,
        dev.inet6_route_address);
  split({options.RouteExcludeAddress, options.Inet4RouteExcludeAddress, options.Inet6RouteExcludeAddress},
        dev.inet4_route_exclude_address, dev.inet6_route_exclude_address);

  // Parsed before any monitor or device is started, so a bad range can return directly with
  // nothing to close.
  auto include_uid = parseRange(Singles(options.IncludeUID), options.IncludeUIDRange);
  if (!include_uid) return Fail(Errorf("parse include_uid_range: %w", include_uid.error()));
  auto exclude_uid = parseRange(Singles(options.ExcludeUID), options.ExcludeUIDRange);
  if (!exclude_uid) return Fail(Errorf("parse exclude_uid_range: %w", exclude_uid.error()));
  auto exclude_src = parseRange(Singles(options.ExcludeSrcPort), options.ExcludeSrcPortRange);
  // The result replaces exclude_src, so a malformed range and a port above 65535 leave through the
  // same wrapped error below. Single ports go through this check as well.
  if (exclude_src) exclude_src = PortRanges(std::move(*exclude_src));
  if (!exclude_src) return Fail(Errorf("parse exclude_src_port_range: %w", exclude_src.error()));
  auto exclude_dst = parseRange(Singles(options.ExcludeDstPort), options.ExcludeDstPortRange);
  if (exclude_dst) exclude_dst = PortRanges(std::move(*exclude_dst));
  if (!exclude_dst) return Fail(Errorf("parse exclude_dst_port_range: %w", exclude_dst.error()));

  std::vector<netip::AddrPort> dns_adds;
  for (const auto& entry : options.DNSHijack) {
    std::string text = entry;
    if (auto at = text.find("://"); at != std::string::npos) text = text.substr(at + 3);
    if (auto at = text.find("any"); at != std::string::npos) text.replace(at, 3, "0.0.0.0");
    auto ap = netip::AddrPort::Parse(text);
    if (!ap) return Fail(Errorf("parse dns-hijack url error: %w", ap.error()));
    dns_adds.push_back(*ap);
  }
  std::vector<std::string> dns_server_ip;
  for (const auto* list : {&options.Inet4Address, &options.Inet6Address}) {
    for (const auto& p : *list) {
      const netip::Addr next = p.addr().Next();
      dns_adds.emplace_back(next, 53);
      dns_server_ip.push_back(next.String());
    }
  }

  auto bridge = sing::ListenerHandler::New(
      sing::ListenerConfig{.tunnel = tunnel, .type = constant::Type::kTUN, .additions = additions});
  if (!bridge) return Fail(bridge.error());
  // The constructor is private, which rules out std::make_unique here.
  std::unique_ptr<Listener> l(new Listener());
  // Copied once the device name and GSO size are settled. The substitutes for zero values chosen
  // further down go into dev only, so this copy still shows those fields as 0.
  l->options = options;
  l->handler = std::make_shared<ListenerHandler>(*bridge, std::move(dns_adds), options.DisableICMPForwarding);
  l->tunName = tun_name;
  // From here on a failure closes what was started.
  auto fail = [&l](Error e) -> Result<std::unique_ptr<Listener>> {
    l->Close();
    return Fail(std::move(e));
  };

  // Either option needs both monitors, but only AutoDetectInterface installs the finder for
  // outgoing connections. The network monitor comes first because the default interface monitor is
  // built on it.
  if (options.AutoRoute || options.AutoDetectInterface) {
    auto network = tun::NetworkUpdateMonitor::New();
    if (!network) return fail(Errorf("start NetworkUpdateMonitor: %w", network.error()));
    // Stored before Start, so that a failed start is closed through the listener too.
    l->networkUpdateMonitor = *network;
    if (Error e = l->networkUpdateMonitor->Start()) return fail(Errorf("start NetworkUpdateMonitor: %w", e));
    // Read for the Android form of the monitor; it has no meaning here.
    [[maybe_unused]] const bool override_android_vpn = !common::utils::EnvBool("DISABLE_OVERRIDE_ANDROID_VPN");
    l->defaultInterfaceMonitor =
        std::make_shared<tun::DefaultInterfaceMonitor>(l->networkUpdateMonitor, DefaultInterfaceFinder());
    // Registered before Start so that no change reported by the running monitor is missed. The
    // interface cache and the resolver's connections are reset on a loss as well as on a change,
    // since both may refer to the old interface.
    l->defaultInterfaceMonitor->RegisterCallback([](const component::iface::InterfacePtr& now) {
      if (now) {
        log::Warnln("[TUN] default interface changed by monitor, => %s", now->Name);
      } else {
        log::Errorln("[TUN] default interface lost by monitor");
      }
      component::iface::FlushCache();
      component::resolver::ResetConnection();
    });
    if (Error e = l->defaultInterfaceMonitor->Start()) return fail(Errorf("start DefaultInterfaceMonitor: %w", e));
    if (options.AutoDetectInterface) {
      auto finder = std::make_shared<sing_tun::cDialerInterfaceFinder>(tun_name, l->defaultInterfaceMonitor);
      // The swap succeeds only while no finder is installed, so one TUN at a time can use
      // auto-detection. The field is set after success only; a listener refused here has no finder
      // of its own to remove in Close.
      if (!dialer::CompareAndSwapInterfaceFinder(nullptr, finder)) {
        return fail(Error::New("not allowed two tun listener using auto-detect-interface"));
      }
      l->cDialerFinder = finder;
    }
  }

  for (const auto& a : options.LoopbackAddress) {
    (a.Is4() ? dev.inet4_loopback_address : dev.inet6_loopback_address).push_back(a);
  }
  dev.name = tun_name;
  dev.inet4_address = options.Inet4Address;
  dev.inet6_address = options.Inet6Address;
  // Zero means unset here and in the index and mark fields below, so each gets a fixed substitute;
  // an MTU of 1500 is passed on, 0 becomes 9000.
  dev.mtu = options.MTU == 0 ? 9000 : options.MTU;
  dev.gso = options.GSO;
  dev.auto_route = options.AutoRoute;
  dev.iproute2_table_index = options.IPRoute2TableIndex == 0 ? 2022 : static_cast<int>(options.IPRoute2TableIndex);
  dev.iproute2_rule_index = options.IPRoute2RuleIndex == 0 ? 9000 : static_cast<int>(options.IPRoute2RuleIndex);
  dev.auto_redirect_input_mark = options.AutoRedirectInputMark == 0 ? 8227 : options.AutoRedirectInputMark;
  dev.auto_redirect_output_mark = options.AutoRedirectOutputMark == 0 ? 8228 : options.AutoRedirectOutputMark;
  dev.strict_route = options.StrictRoute;
  dev.include_interface = options.IncludeInterface;
  dev.exclude_interface = options.ExcludeInterface;
  dev.include_uid = std::move(*include_uid);
  dev.exclude_uid = std::move(*exclude_uid);
  dev.exclude_src_port = std::move(*exclude_src);
  dev.exclude_dst_port = std::move(*exclude_dst);
  dev.include_android_user = options.IncludeAndroidUser;
  dev.include_package = options.IncludePackage;
  dev.exclude_package = options.ExcludePackage;
  dev.interface_monitor = l->defaultInterfaceMonitor;
  dev.file_descriptor = static_cast<int>(options.FileDescriptor);
  dev.recvmsgx = options.RecvMsgX;
  dev.sendmsgx = options.SendMsgX;

  auto device = tun::Open(dev);
  if (!device) return fail(Errorf("configure tun interface: %w", device.error()));
  // Recorded together with the blacklist entry, because Close removes exactly the addresses in
  // dnsServerIp. A failure before this point leaves that list empty.
  l->dnsServerIp = dns_server_ip;
  component::resolver::AddSystemDnsBlacklist(dns_server_ip);
  // The index is known only once the device is open, so the monitor, already running, is told
  // afterwards.
  if (l->defaultInterfaceMonitor) l->defaultInterfaceMonitor->SetSkipIndex((*device)->Index());

  tun::StackOptions stack_options;
  stack_options.device = *device;
  stack_options.device_options = dev;
  stack_options.endpoint_independent_nat = options.EndpointIndependentNat;
  stack_options.udp_timeout = std::chrono::seconds(options.UDPTimeout == 0 ? 300 : options.UDPTimeout);
  stack_options.handler = l->handler;
  stack_options.interface_finder = DefaultInterfaceFinder();
  // For a device handed in by descriptor the name it reports replaces the configured one, which
  // was not checked and may be empty. A device without a name leaves the options as they are.
  if (options.FileDescriptor > 0 && !(*device)->Name().empty()) {
    stack_options.device_options.name = (*device)->Name();
    stack_options.forwarder_bind_interface = true;
  }
  l->tunIf = *device;
  std::string stack_name = options.Stack.String();
  std::transform(stack_name.begin(), stack_name.end(), stack_name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto stack = tun::NewStack(stack_name, std::move(stack_options));
  if (!stack) return fail(stack.error());
  if (Error e = (*stack)->Start()) {
    // Handed to the listener first, so that Close shuts the stack before the device. Left in the
    // local variable, it would be destroyed only after its device had been closed.
    l->tunStack = std::move(*stack);
    return fail(e);
  }
  l->tunStack = std::move(*stack);

  // With auto-detection this reset is left to the monitor callback.
  if (!options.AutoDetectInterface) component::resolver::ResetConnection();

  std::string name = tun_name;
  if (options.FileDescriptor != 0) name = Sprintf("%s(fd=%d)", tun_name, options.FileDescriptor);
  l->addrStr = Sprintf("%s(%s,%s), mtu: %d, auto route: %v, auto redir: %v, ip stack: %s", name,
                       PrefixList(options.Inet4Address), PrefixList(options.Inet6Address), dev.mtu, options.AutoRoute,
                       options.AutoRedirect, options.Stack.String());
  return l;
}

// Closes a listener its owner did not close; an error has nowhere to go and is dropped.
Listener::~Listener() { Close(); }

Error Listener::Close() {
  // A failed New closes the listener and then destroys it, which calls Close again; the flag turns
  // that second call into a no-op without an error.
  if (closed) return {};
  closed = true;
  component::resolver::RemoveSystemDnsBlacklist(dnsServerIp);
  if (autoRedirectOutputMark != 0) component::settings::Engine().CompareAndSwapRoutingMark(autoRedirectOutputMark, 0);
  // Clears the finder only if it is still this listener's own, so one installed later by another
  // TUN stays.
  if (cDialerFinder) dialer::CompareAndSwapInterfaceFinder(cDialerFinder, nullptr);
  Error last;
  // Users go before what they use: the stack before its device, the default interface monitor
  // before the network monitor under it. A failure does not stop the rest, and a later error
  // replaces an earlier one.
  if (tunStack) {
    if (Error e = tunStack->Close()) last = e;
  }
  if (tunIf) {
    if (Error e = tunIf->Close()) last = e;
  }
  if (defaultInterfaceMonitor) {
    if (Error e = defaultInterfaceMonitor->Close()) last = e;
  }
  if (networkUpdateMonitor) {
    if (Error e = networkUpdateMonitor->Close()) last = e;
  }
  return last;
}

void Listener::OnReload() {
  if (autoRedirectOutputMark != 0 && dialer::DefaultRoutingMark() == 0) {
    component::settings::Engine().CompareAndSwapRoutingMark(0, autoRedirectOutputMark);
  }
  // The test skips needless swaps; the swap from null decides, so a finder installed in between is
  // not overwritten.
  if (cDialerFinder && !dialer::ActiveInterfaceFinder()) {
    dialer::CompareAndSwapInterfaceFinder(nullptr, cDialerFinder);
  }
}

}  // namespace harlix::listener::sing_tun
