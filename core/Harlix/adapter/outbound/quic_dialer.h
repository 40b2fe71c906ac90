// What the QUIC-based outbounds (Hysteria, Hysteria2, TUIC) share: the
// packet dialer their clients reach the network through, and their TLS
// options (pin, client certificate, ECH).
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

// The pin and the client certificate of a QUIC client's TLS, completed as
// every TLS client's are: a `fingerprint` replaces the chain check by the
// pin's (the server is then accepted by its certificate alone), and
// `certificate`/`private-key` (PEM texts or files) are offered when the
// server asks. Called after the verification switch is set; the errors are
// those of the TLS settings.
Error SetQUICTLSOptions(const std::string& fingerprint, const std::string& certificate, const std::string& private_key,
                        transport::quic::ClientTls& tls);

// The ECH settings of a QUIC client from `ech`: the list given inline, or
// looked up from the server name's HTTPS record at each dial; nothing when
// ECH is off. The engine's own TLS then runs the handshake.
Error SetQUICECH(const std::optional<ECHOptions>& ech, transport::quic::ClientTls& tls);

}  // namespace harlix::adapter::outbound
