// The protocol a sniffer recognises in a flow's first bytes.
#pragma once

#include <string>

#include "Harlix/constant/enum_text.h"

namespace harlix::constant::sniffer {

struct Type : IntEnum<Type> {
  enum Value : int { kTLS = 0, kHTTP = 1, kQUIC = 2 };
  using IntEnum::IntEnum;
  constexpr Type(Value v = kTLS) : IntEnum<Type>(v) {}
  // "TLS", "HTTP", "QUIC"; others "Unknown".
  std::string String() const;
};

}  // namespace harlix::constant::sniffer
