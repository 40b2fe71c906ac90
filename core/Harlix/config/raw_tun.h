// The document's `tun` section as written, with its defaults (`RawTun`, the
// `tun` field of the raw configuration record). Prefixes and addresses are
// checked when the document is decoded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Harlix/common/netip/addr.h"
#include "Harlix/common/structure/structure.h"
#include "Harlix/constant/tun.h"

namespace harlix::structure {

// `stack` reads "gvisor", "system" or "mixed" in any letter case.
template <>
struct TextCodec<constant::TUNStack> {
  // Names the kind of value in decoding errors: `stack: kernel` is reported as "cannot parse
  // 'tun.stack' as tun stack: invalid tun stack". The specialization has to be declared before any
  // code that would instantiate TextCodec for this enumeration, so it stands above RawTun.
  static constexpr const char* kName = "tun stack";
  // Success is the empty Error; a refused text passes on ParseTUNStack's own error. For example,
  // "sYsTeM" decodes, "kernel" does not.
  static Error Parse(std::string_view text, constant::TUNStack& out) {
    auto v = constant::ParseTUNStack(text);
    if (!v) return v.error();
    // Written only after the parse succeeded, so a refused text leaves the caller's value as it
    // was.
    out = *v;
    return {};
  }
};

}  // namespace harlix::structure

namespace harlix::config {

// The member initialisers are the section's defaults, and decoding writes over them only for keys
// that are given. A new field also needs an entry in the HARLIX_STRUCTURE list below, which ties
// it to its document key.
struct RawTun {
  bool Enable = false;
  std::string Device;
  constant::TUNStack Stack = constant::TUNStack::kGvisor;
  std::vector<std::string> DNSHijack = {"0.0.0.0:53"};
  bool AutoRoute = true;
  bool AutoDetectInterface = true;
  // Zero is left out of the JSON form, so a given 0 and an absent key look alike there.
  std::uint32_t MTU = 0;
  bool GSO = false;
  std::uint32_t GSOMaxSize = 0;
  // The parse result is dereferenced without a check, so the literal must remain a valid prefix.
  // Its /126 leaves two host bits, a block of four addresses from ::0 to ::3 under fdfe:dcba:9876,
  // of which ::1 is the one written.
  std::vector<netip::Prefix> Inet6Address = {*netip::Prefix::Parse("fdfe:dcba:9876::1/126")};
  std::int64_t IPRoute2TableIndex = 0;
  std::int64_t IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  std::uint32_t AutoRedirectInputMark = 0;
  std::uint32_t AutoRedirectOutputMark = 0;
  // Single addresses, with no prefix length, unlike the route lists.
  std::vector<netip::Addr> LoopbackAddress;
  bool StrictRoute = false;
  std::vector<netip::Prefix> RouteAddress;
  // Plain texts, taken as written; decoding does not check them as prefixes.
  std::vector<std::string> RouteAddressSet;
  std::vector<netip::Prefix> RouteExcludeAddress;
  std::vector<std::string> RouteExcludeAddressSet;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  // Single ids are numbers, whereas the matching range list holds texts. Code that wants the full
  // selection has to read both lists and parse the ranges itself.
  std::vector<std::uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<std::uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  // Sixteen unsigned bits cover exactly the port numbers 0 to 65535. Ranges go in the text list
  // that follows, as with the user ids.
  std::vector<std::uint16_t> ExcludeSrcPort;
  std::vector<std::string> ExcludeSrcPortRange;
  std::vector<std::uint16_t> ExcludeDstPort;
  std::vector<std::string> ExcludeDstPortRange;
  std::vector<std::int64_t> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  bool EndpointIndependentNat = false;
  std::int64_t UDPTimeout = 0;
  bool DisableICMPForwarding = false;
  // This key carries no "omitempty", so the default 0 is still written to the JSON form, unlike
  // the zero of UDPTimeout.
  std::int64_t FileDescriptor = 0;
  // The four lists from here on use the same element type for both address families; the split
  // between IPv4 and IPv6 lies in the field and key names, not in the type.
  std::vector<netip::Prefix> Inet4RouteAddress;
  std::vector<netip::Prefix> Inet6RouteAddress;
  std::vector<netip::Prefix> Inet4RouteExcludeAddress;
  std::vector<netip::Prefix> Inet6RouteExcludeAddress;
  // The default is true while the key is marked "omitempty", so a missing `recvmsgx` means
  // different things: true in a document, but false in the JSON form, where only a true value is
  // written.
  bool RecvMsgX = true;
  // Here the default is the zero value, so a missing key means false in both forms.
  bool SendMsgX = false;
};

// The document keys (tag key "yaml"); "omitempty" marks what the JSON form
// leaves out when empty or zero.
HARLIX_STRUCTURE(RawTun, HARLIX_FIELD(Enable, R"(yaml:"enable")"), HARLIX_FIELD(Device, R"(yaml:"device")"),
                 HARLIX_FIELD(Stack, R"(yaml:"stack")"), HARLIX_FIELD(DNSHijack, R"(yaml:"dns-hijack")"),
                 HARLIX_FIELD(AutoRoute, R"(yaml:"auto-route")"),
                 HARLIX_FIELD(AutoDetectInterface, R"(yaml:"auto-detect-interface")"),
                 HARLIX_FIELD(MTU, R"(yaml:"mtu,omitempty")"), HARLIX_FIELD(GSO, R"(yaml:"gso,omitempty")"),
                 HARLIX_FIELD(GSOMaxSize, R"(yaml:"gso-max-size,omitempty")"),
                 HARLIX_FIELD(Inet6Address, R"(yaml:"inet6-address,omitempty")"),
                 HARLIX_FIELD(IPRoute2TableIndex, R"(yaml:"iproute2-table-index,omitempty")"),
                 HARLIX_FIELD(IPRoute2RuleIndex, R"(yaml:"iproute2-rule-index,omitempty")"),
                 HARLIX_FIELD(AutoRedirect, R"(yaml:"auto-redirect,omitempty")"),
                 HARLIX_FIELD(AutoRedirectInputMark, R"(yaml:"auto-redirect-input-mark,omitempty")"),
                 HARLIX_FIELD(AutoRedirectOutputMark, R"(yaml:"auto-redirect-output-mark,omitempty")"),
                 HARLIX_FIELD(LoopbackAddress, R"(yaml:"loopback-address,omitempty")"),
                 HARLIX_FIELD(StrictRoute, R"(yaml:"strict-route,omitempty")"),
                 HARLIX_FIELD(RouteAddress, R"(yaml:"route-address,omitempty")"),
                 HARLIX_FIELD(RouteAddressSet, R"(yaml:"route-address-set,omitempty")"),
                 HARLIX_FIELD(RouteExcludeAddress, R"(yaml:"route-exclude-address,omitempty")"),
                 HARLIX_FIELD(RouteExcludeAddressSet, R"(yaml:"route-exclude-address-set,omitempty")"),
                 HARLIX_FIELD(IncludeInterface, R"(yaml:"include-interface,omitempty")"),
                 HARLIX_FIELD(ExcludeInterface, R"(yaml:"exclude-interface,omitempty")"),
                 HARLIX_FIELD(IncludeUID, R"(yaml:"include-uid,omitempty")"),
                 HARLIX_FIELD(IncludeUIDRange, R"(yaml:"include-uid-range,omitempty")"),
                 HARLIX_FIELD(ExcludeUID, R"(yaml:"exclude-uid,omitempty")"),
                 HARLIX_FIELD(ExcludeUIDRange, R"(yaml:"exclude-uid-range,omitempty")"),
                 HARLIX_FIELD(ExcludeSrcPort, R"(yaml:"exclude-src-port,omitempty")"),
                 HARLIX_FIELD(ExcludeSrcPortRange, R"(yaml:"exclude-src-port-range,omitempty")"),
                 HARLIX_FIELD(ExcludeDstPort, R"(yaml:"exclude-dst-port,omitempty")"),
                 HARLIX_FIELD(ExcludeDstPortRange, R"(yaml:"exclude-dst-port-range,omitempty")"),
                 HARLIX_FIELD(IncludeAndroidUser, R"(yaml:"include-android-user,omitempty")"),
                 HARLIX_FIELD(IncludePackage, R"(yaml:"include-package,omitempty")"),
                 HARLIX_FIELD(ExcludePackage, R"(yaml:"exclude-package,omitempty")"),
                 HARLIX_FIELD(EndpointIndependentNat, R"(yaml:"endpoint-independent-nat,omitempty")"),
                 HARLIX_FIELD(UDPTimeout, R"(yaml:"udp-timeout,omitempty")"),
                 HARLIX_FIELD(DisableICMPForwarding, R"(yaml:"disable-icmp-forwarding,omitempty")"),
                 HARLIX_FIELD(FileDescriptor, R"(yaml:"file-descriptor")"),
                 HARLIX_FIELD(Inet4RouteAddress, R"(yaml:"inet4-route-address,omitempty")"),
                 HARLIX_FIELD(Inet6RouteAddress, R"(yaml:"inet6-route-address,omitempty")"),
                 HARLIX_FIELD(Inet4RouteExcludeAddress, R"(yaml:"inet4-route-exclude-address,omitempty")"),
                 HARLIX_FIELD(Inet6RouteExcludeAddress, R"(yaml:"inet6-route-exclude-address,omitempty")"),
                 HARLIX_FIELD(RecvMsgX, R"(yaml:"recvmsgx,omitempty")"),
                 HARLIX_FIELD(SendMsgX, R"(yaml:"sendmsgx,omitempty")"))

}  // namespace harlix::config
