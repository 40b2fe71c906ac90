/*
 * Turns an outbound kind into its display text, with the enum value as the index into one name
 * table.
 */
#include "Harlix/constant/adapter_type.h"

#include <array>
#include <string_view>

#include "Harlix/constant/enum_text.h"

namespace harlix::constant {
namespace {
// Entries follow the order of AdapterType::Value: kSelector is 7 and "Selector" sits at index 7,
// so both lists must change together.
constexpr std::array<std::string_view, 26> kAdapterTypeNames = {
    "Direct",  "Reject",      "RejectDrop",  "Compatible",   "Pass",  "Dns",    "Relay", "Selector", "Fallback",
    "URLTest", "LoadBalance", "Shadowsocks", "ShadowsocksR", "Snell", "Socks5", "Http",  "Vmess",    "Vless",
    "Trojan",  "Hysteria",    "Hysteria2",   "WireGuard",    "Tuic",  "Ssh",    "Mieru", "AnyTLS"};
}  // namespace

std::string AdapterType::String() const { return EnumName(kAdapterTypeNames, value, "Unknown"); }

}  // namespace harlix::constant
