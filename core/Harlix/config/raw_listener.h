// The document's `listeners` and `tunnels` lists as written (`RawListeners`,
// `RawTunnels`: the `listeners` and `tunnels` fields of the raw
// configuration record). A listener entry is an option map with a `type`; a
// tunnel entry is one text or a mapping, read by UnmarshalTunnel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Harlix/common/structure/structure.h"
#include "Harlix/listener/listener.h"
#include "Harlix/transport/kcptun/config.h"

namespace harlix::listener {

// The mapping form of a tunnel entry.
HARLIX_STRUCTURE(TunnelConfig, HARLIX_FIELD(network, R"(yaml:"network,omitempty")"),
                 HARLIX_FIELD(address, R"(yaml:"address,omitempty")"),
                 HARLIX_FIELD(target, R"(yaml:"target,omitempty")"), HARLIX_FIELD(proxy, R"(yaml:"proxy,omitempty")"))

}  // namespace harlix::listener

namespace harlix::config {

using RawListeners = std::vector<structure::Map>;
// Entries as written; each becomes a Tunnel through UnmarshalTunnel.
using RawTunnels = std::vector<structure::Value>;
// One fixed-target tunnel: networks, address, target and proxy.
using Tunnel = listener::TunnelConfig;

// The kcptun transport's settings: the `kcp-tun` keys of a Shadowsocks
// inbound server and the options of the Shadowsocks outbound's "kcptun"
// plug-in (FillDefaults completes them; there is no built-in key).
using KcptunConfig = transport::kcptun::Config;

}  // namespace harlix::config
