/*
 * Builds and runs a TUN entry. New parses the common options and copies the rest into a
 * config::Tun, so a bad listen address, port or stack name fails before anything is opened. Listen
 * hands these settings with the tunnel to sing_tun::Listener and keeps the result in l_, to which
 * Address and Close pass their calls. AddFields lists the same options as JSON for comparing
 * records.
 */
#include "Harlix/listener/inbound/tun.h"

#include <nlohmann/json.hpp>

#include "Harlix/listener/sing_tun/tun.h"
#include "Harlix/log/log.h"

namespace harlix::listener::inbound {
namespace {

// Serves prefixes and addresses alike through their String(). The order is kept, so two records
// with the same prefixes in another order are not equal.
template <class T>
std::vector<std::string> Texts(const std::vector<T>& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.String());
  return out;
}

}  // namespace

// An option added to TunOption needs a line here and another in SettingsOf: without the first,
// Equal misses a changed value; without the second, the value never reaches the listener.
void TunOption::AddFields(nlohmann::ordered_json& j) const {
  j["Device"] = device;
  // Written as configured, not parsed: "System" and "system" select the same stack but make the
  // records differ.
  j["Stack"] = stack;
  j["DNSHijack"] = dns_hijack;
  j["AutoRoute"] = auto_route;
  j["AutoDetectInterface"] = auto_detect_interface;
  j["MTU"] = mtu;
  j["GSO"] = gso;
  j["GSOMaxSize"] = gso_max_size;
  j["Inet4Address"] = Texts(inet4_address);
  j["Inet6Address"] = Texts(inet6_address);
  j["IPRoute2TableIndex"] = iproute2_table_index;
  j["IPRoute2RuleIndex"] = iproute2_rule_index;
  j["AutoRedirect"] = auto_redirect;
  j["AutoRedirectInputMark"] = auto_redirect_input_mark;
  j["AutoRedirectOutputMark"] = auto_redirect_output_mark;
  j["LoopbackAddress"] = Texts(loopback_address);
  j["StrictRoute"] = strict_route;
  j["RouteAddress"] = Texts(route_address);
  j["RouteAddressSet"] = route_address_set;
  j["RouteExcludeAddress"] = Texts(route_exclude_address);
  j["RouteExcludeAddressSet"] = route_exclude_address_set;
  j["IncludeInterface"] = include_interface;
  j["ExcludeInterface"] = exclude_interface;
  j["IncludeUID"] = include_uid;
  j["IncludeUIDRange"] = include_uid_range;
  j["ExcludeUID"] = exclude_uid;
  j["ExcludeUIDRange"] = exclude_uid_range;
  j["ExcludeSrcPort"] = exclude_src_port;
  j["ExcludeSrcPortRange"] = exclude_src_port_range;
  j["ExcludeDstPort"] = exclude_dst_port;
  j["ExcludeDstPortRange"] = exclude_dst_port_range;
  j["IncludeAndroidUser"] = include_android_user;
  j["IncludePackage"] = include_package;
  j["ExcludePackage"] = exclude_package;
  j["EndpointIndependentNat"] = endpoint_independent_nat;
  j["UDPTimeout"] = udp_timeout;
  j["DisableICMPForwarding"] = disable_icmp_forwarding;
  j["FileDescriptor"] = file_descriptor;
  j["Inet4RouteAddress"] = Texts(inet4_route_address);
  j["Inet6RouteAddress"] = Texts(inet6_route_address);
  j["Inet4RouteExcludeAddress"] = Texts(inet4_route_exclude_address);
  j["Inet6RouteExcludeAddress"] = Texts(inet6_route_exclude_address);
  j["RecvMsgX"] = recvmsgx;
  j["SendMsgX"] = sendmsgx;
}

namespace {

// Every key of the entry in a settings record, enabled.
Result<config::Tun> SettingsOf(const TunOption& o) {
  config::Tun t;
  t.Enable = true;
  t.Device = o.device;
  // An empty name skips the parser and leaves the stack that config::Tun starts with; a name the
  // parser refuses ends New with its error.
  if (!o.stack.empty()) {
    auto stack = constant::ParseTUNStack(o.stack);
    if (!stack) return Fail(stack.error());
    t.Stack = *stack;
  }
  t.DNSHijack = o.dns_hijack;
  t.AutoRoute = o.auto_route;
  t.AutoDetectInterface = o.auto_detect_interface;
  t.MTU = o.mtu;
  t.GSO = o.gso;
  t.GSOMaxSize = o.gso_max_size;
  t.Inet4Address = o.inet4_address;
  t.Inet6Address = o.inet6_address;
  t.IPRoute2TableIndex = o.iproute2_table_index;
  t.IPRoute2RuleIndex = o.iproute2_rule_index;
  t.AutoRedirect = o.auto_redirect;
  t.AutoRedirectInputMark = o.auto_redirect_input_mark;
  t.AutoRedirectOutputMark = o.auto_redirect_output_mark;
  t.LoopbackAddress = o.loopback_address;
  t.StrictRoute = o.strict_route;
  t.RouteAddress = o.route_address;
  t.RouteAddressSet = o.route_address_set;
  t.RouteExcludeAddress = o.route_exclude_address;
  t.RouteExcludeAddressSet = o.route_exclude_address_set;
  t.IncludeInterface = o.include_interface;
  t.ExcludeInterface = o.exclude_interface;
  t.IncludeUID = o.include_uid;
  t.IncludeUIDRange = o.include_uid_range;
  t.ExcludeUID = o.exclude_uid;
  t.ExcludeUIDRange = o.exclude_uid_range;
  t.ExcludeSrcPort = o.exclude_src_port;
  t.ExcludeSrcPortRange = o.exclude_src_port_range;
  t.ExcludeDstPort = o.exclude_dst_port;
  t.ExcludeDstPortRange = o.exclude_dst_port_range;
  t.IncludeAndroidUser = o.include_android_user;
  t.IncludePackage = o.include_package;
  t.ExcludePackage = o.exclude_package;
  t.EndpointIndependentNat = o.endpoint_independent_nat;
  t.UDPTimeout = o.udp_timeout;
  t.DisableICMPForwarding = o.disable_icmp_forwarding;
  t.FileDescriptor = o.file_descriptor;
  t.Inet4RouteAddress = o.inet4_route_address;
  t.Inet6RouteAddress = o.inet6_route_address;
  t.Inet4RouteExcludeAddress = o.inet4_route_exclude_address;
  t.Inet6RouteExcludeAddress = o.inet6_route_exclude_address;
  t.RecvMsgX = o.recvmsgx;
  t.SendMsgX = o.sendmsgx;
  return t;
}

}  // namespace

// Takes the finished settings, so that building them can fail in New, where an error can be
// returned.
Tun::Tun(TunOption option, Base base, config::Tun tun)
    : Entry(std::move(option), std::move(base)), tun_(std::move(tun)) {}

Result<std::shared_ptr<Tun>> Tun::New(TunOption option) {
  // Parsed although Listen uses neither the address nor the ports; they still show in RawAddress.
  // NewBase also writes the default address into option.
  auto base = NewBase(option.base);
  if (!base) return Fail(base.error());
  // Must come before option is moved below, since the move can leave the strings and lists that
  // SettingsOf reads empty.
  auto tun = SettingsOf(option);
  if (!tun) return Fail(tun.error());
  return std::make_shared<Tun>(std::move(option), std::move(*base), std::move(*tun));
}

// Defined here, where sing_tun::Listener is a complete type: the header only declares it, and
// destroying the unique_ptr needs the full class.
Tun::~Tun() { Close(); }

std::string Tun::Address() const { return l_ ? l_->Address() : ""; }

Error Tun::Listen(std::shared_ptr<constant::Tunnel> tunnel) {
  adapter::inbound::Additions additions = {adapter::inbound::WithInName(option_.base.name),
                                           adapter::inbound::WithSpecialRules(option_.base.rule),
                                           adapter::inbound::WithSpecialProxy(option_.base.proxy)};
  auto l = sing_tun::Listener::New(std::move(tunnel), std::move(additions), tun_);
  // On failure l_ stays as it was, so after a failed first Listen Address is empty and Close has
  // nothing to do.
  if (!l) return l.error();
  l_ = std::move(*l);
  log::Infoln("Tun[%s] proxy listening at: %s", option_.base.name, l_->Address());
  return {};
}

Error Tun::Close() {
  // The destructor also takes this way out when no Listen succeeded. Below, the closed listener is
  // kept in l_, so Address still asks it after Close.
  if (!l_) return {};
  return l_->Close();
}

}  // namespace harlix::listener::inbound
