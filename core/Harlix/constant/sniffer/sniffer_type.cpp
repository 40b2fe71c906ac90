/*
 * Gives sniffer protocols their display names through a table indexed by the enum value.
 */
#include "Harlix/constant/sniffer/sniffer_type.h"

#include <array>
#include <string_view>

#include "Harlix/constant/enum_text.h"

namespace harlix::constant::sniffer {
namespace {
// Order must follow kTLS, kHTTP, kQUIC.
constexpr std::array<std::string_view, 3> kNames = {"TLS", "HTTP", "QUIC"};
}  // namespace

std::string Type::String() const { return EnumName(kNames, value, "Unknown"); }

}  // namespace harlix::constant::sniffer
