/*
 * Converts the DNS enumerations to and from their configuration words through tables indexed by
 * enum value. The two Parse functions report an unknown word as an error, whereas NewDNSPrefer
 * quietly falls back to dual stack.
 */
#include "Harlix/constant/dns.h"

#include <array>

#include "Harlix/constant/enum_text.h"

namespace harlix::constant {
namespace {

constexpr std::array<std::string_view, 4> kDNSModeNames = {"normal", "fake-ip", "redir-host", "hosts"};
// What text reading accepts: "hosts" is a state the tunnel sets, never a setting.
constexpr std::array<std::string_view, 3> kDNSModeParsable = {"normal", "fake-ip", "redir-host"};
constexpr std::array<std::string_view, 5> kDNSPreferNames = {"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"};
constexpr std::array<std::string_view, 2> kFilterModeNames = {"blacklist", "whitelist"};

// Built on the first failure and then shared by both parsers, which return copies of the same
// error.
Error InvalidMode() {
  static const Error err = Error::New("invalid mode", ErrorKind::kInvalid);
  return err;
}

}  // namespace

std::string DNSMode::String() const { return EnumName(kDNSModeNames, value, "unknown"); }

Result<DNSMode> ParseDNSMode(std::string_view text) {
  // The index found is used directly as the mode, so the parsable table must stay a prefix of the
  // full one: "redir-host" is at index 2 in both, which is kMapping.
  if (auto v = EnumValue(kDNSModeParsable, text, true)) return DNSMode(*v);
  return Fail(InvalidMode());
}

std::string DNSPrefer::String() const { return EnumName(kDNSPreferNames, value, "dual"); }

DNSPrefer NewDNSPrefer(std::string_view ip_version) {
  // The false flag keeps letter case significant, so "IPv4" matches nothing and gives kDualStack.
  return DNSPrefer(EnumValue(kDNSPreferNames, ip_version, false).value_or(DNSPrefer::kDualStack));
}

std::string FilterMode::String() const { return EnumName(kFilterModeNames, value, "unknown"); }

Result<FilterMode> ParseFilterMode(std::string_view text) {
  if (auto v = EnumValue(kFilterModeNames, text, true)) return FilterMode(*v);
  return Fail(InvalidMode());
}

}  // namespace harlix::constant
