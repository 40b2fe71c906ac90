// Subscription texts to proxy entries: a text of share links, one per line
// and optionally base64 as a whole, read into the option maps that a
// `proxies` entry of the configuration holds (ports as texts), ready for the
// proxy parser.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/structure/value.h"

namespace harlix::common::convert {

// One map per readable link, in line order. Links of the schemes ss, ssr,
// vmess, vless, trojan, hysteria, hysteria2/hy2, tuic, anytls, http, https,
// socks, socks5 and socks5h are read; other lines and unreadable links are
// skipped (an unreadable vless or vmess URL with a warning in the log).
// "convert v2ray subscribe error: format invalid" when no line gave a proxy.
Result<std::vector<structure::Map>> ConvertsV2Ray(std::span<const std::uint8_t> buf);
Result<std::vector<structure::Map>> ConvertsV2Ray(std::string_view text);

// True when the Shadowsocks outbound accepts the cipher with the password.
bool VerifyMethod(std::string_view cipher, std::string_view password);

}  // namespace harlix::common::convert
