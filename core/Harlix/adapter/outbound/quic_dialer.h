// What the QUIC-based outbounds (Hysteria, Hysteria2) share: the packet
// dialer their clients reach the network through, and the check of the TLS
// options their QUIC client does not offer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Harlix/adapter/outbound/ech_options.h"
#include "Harlix/component/dialer/options.h"
#include "Harlix/constant/dns.h"
#include "Harlix/transport/hysteria/packet_dialer.h"
#include "Harlix/transport/quic/config.h"

namespace harlix::adapter::outbound {

// Sockets through `options` (and the proxy named `dialer_proxy`), server
// addresses through the proxy-server resolver by `prefer`.
transport::hysteria::PacketDialerPtr NewQUICPacketDialer(std::vector<component::dialer::Option> options,
                                                         std::string dialer_proxy, constant::DNSPrefer prefer);

// The QUIC client verifies the server against the system's roots (or not at
// all): a pinned fingerprint, a client certificate or ECH (where `ech` is
// given: the caller does not take it) is refused ("<kind>: fingerprint is
// not supported" ...) rather than silently left out.
Error CheckQUICTLSOptions(const std::string& kind, const std::string& fingerprint, const std::string& certificate,
                          const std::string& private_key, const std::optional<ECHOptions>& ech);

// The ECH settings of a QUIC client from `ech`: the list given inline, or
// looked up from the server name's HTTPS record at each dial; nothing when
// ECH is off. The engine's own TLS then runs the handshake.
Error SetQUICECH(const std::optional<ECHOptions>& ech, transport::quic::ClientTls& tls);

}  // namespace harlix::adapter::outbound
