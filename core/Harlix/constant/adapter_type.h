// The kind of an outbound: a built-in outbound, a group or a protocol.
#pragma once

#include <string>

#include "Harlix/constant/enum_text.h"

namespace harlix::constant {

struct AdapterType : IntEnum<AdapterType> {
  enum Value : int {
    kDirect = 0,
    kReject,
    kRejectDrop,
    kCompatible,
    kPass,
    kDns,
    kRelay,
    kSelector,
    kFallback,
    kURLTest,
    kLoadBalance,
    kShadowsocks,
    kShadowsocksR,
    kSnell,
    kSocks5,
    kHttp,
    kVmess,
    kVless,
    kTrojan,
    kHysteria,
    kHysteria2,
    kWireGuard,
    kTuic,
    kSsh,
    kMieru,
    kAnyTLS,
  };
  using IntEnum::IntEnum;
  constexpr AdapterType(Value v = kDirect) : IntEnum<AdapterType>(v) {}
  // "Direct", "Reject", ... "AnyTLS"; others "Unknown".
  std::string String() const;
};

}  // namespace harlix::constant
