// Fuzz target of the DHCP offer reader: any datagram, read for the
// transaction and hardware address it carries itself (so that offers get
// past those checks); the servers it yields are IPv4 addresses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "Harlix/component/dhcp/dhcp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dhcp = harlix::component::dhcp;
  if (size < 34) return 0;
  const std::uint32_t xid =
      std::uint32_t{data[4]} << 24 | std::uint32_t{data[5]} << 16 | std::uint32_t{data[6]} << 8 | data[7];
  const std::span<const std::uint8_t> mac(data + 28, 6);
  auto offer = dhcp::ParseOffer(std::as_bytes(std::span(data, size)), xid, mac);
  if (offer) {
    for (const auto& a : *offer) {
      if (!a.Is4()) std::abort();
    }
  }
  return 0;
}
