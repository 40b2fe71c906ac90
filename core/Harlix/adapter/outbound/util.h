// Small helpers of the outbound adapters: the SOCKS5 address bytes of a
// destination, bandwidth texts, and the UDP address of a proxy server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/constant/dns.h"
#include "Harlix/constant/metadata.h"

namespace harlix::adapter::outbound {

// The destination as SOCKS5 address bytes: type, address (a host name with
// its length byte), big-endian port. A host name longer than 255 bytes does
// not fit its length byte and is refused.
Result<std::vector<std::byte>> SerializesSocksAddr(const constant::Metadata& metadata);

// A bandwidth text in bytes per second: "" → 0; a plain integer n is read as
// "n Mbps"; else "<digits>[ ]*[KMGT]?(B|b)ps" (b: bits, divided by 8);
// unreadable text → 0. A value that does not fit 64 bits is an error.
Result<std::uint64_t> StringToBps(std::string_view text);

// The UDP address of the proxy server `address` (host:port), its host
// resolved through the proxy-server resolver by `prefer`.
Task<Result<net::SocketAddr>> ResolveUDPAddr(ContextPtr ctx, std::string network, std::string address,
                                             constant::DNSPrefer prefer);

}  // namespace harlix::adapter::outbound
