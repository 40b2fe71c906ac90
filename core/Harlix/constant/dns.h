// Enumerations of the DNS side shared by the whole engine: how a connection's
// destination IP came about, the address-family preference of an outbound's
// resolution, and the mode of the fake-IP filter.
#pragma once

#include <string>
#include <string_view>

#include "Harlix/common/errors/error.h"
#include "Harlix/constant/enum_text.h"

namespace harlix::constant {

struct DNSMode : IntEnum<DNSMode> {
  enum Value : int { kNormal = 0, kFakeIP = 1, kMapping = 2, kHosts = 3 };
  using IntEnum::IntEnum;
  constexpr DNSMode(Value v = kNormal) : IntEnum<DNSMode>(v) {}
  // "normal", "fake-ip", "redir-host", "hosts"; others "unknown".
  std::string String() const;
};
// Reads "normal", "fake-ip" or "redir-host" in any letter case; everything
// else, "hosts" included, fails with "invalid mode".
Result<DNSMode> ParseDNSMode(std::string_view text);

struct DNSPrefer : IntEnum<DNSPrefer> {
  enum Value : int { kDualStack = 0, kIPv4Only = 1, kIPv6Only = 2, kIPv4Prefer = 3, kIPv6Prefer = 4 };
  using IntEnum::IntEnum;
  constexpr DNSPrefer(Value v = kDualStack) : IntEnum<DNSPrefer>(v) {}
  // "dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"; others "dual".
  std::string String() const;
};
// An exact, case-sensitive lookup of the five words; any other text gives dual.
DNSPrefer NewDNSPrefer(std::string_view ip_version);

struct FilterMode : IntEnum<FilterMode> {
  enum Value : int { kBlackList = 0, kWhiteList = 1 };
  using IntEnum::IntEnum;
  constexpr FilterMode(Value v = kBlackList) : IntEnum<FilterMode>(v) {}
  // "blacklist", "whitelist"; others "unknown".
  std::string String() const;
};
// Reads the two words in any letter case; else "invalid mode".
Result<FilterMode> ParseFilterMode(std::string_view text);

}  // namespace harlix::constant
