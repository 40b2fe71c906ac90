// Share links of proxies (VMess, VLESS, Shadowsocks, ShadowsocksR, Trojan,
// Hysteria 2, Hysteria, TUIC) turned into `proxies` entries of an engine
// configuration. Stateless; a link it cannot read gives no entry, never an
// error. Texts in the entries are always valid UTF-8: bytes of the link that
// are not are replaced.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/json_read.h"

namespace norvane::panel {

class ProxyLinkParser {
 public:
  // Every readable link's entry, in order, each with a name not taken by an
  // earlier one ("N", "N-2", "N-3" …; "fallback-<position>" for a blank name).
  static std::vector<Json> parseAll(const std::vector<std::string>& links);
  // One link's entry (keys in the engine's order), or none.
  static std::optional<Json> parse(std::string_view link);
};

}  // namespace norvane::panel
