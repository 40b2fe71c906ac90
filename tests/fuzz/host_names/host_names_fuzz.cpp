// Fuzz target of the readers of a peer's destination host: the input is read
// as a "host:port" text (SOCKS4a names, tunnel targets, HTTP hosts), as a
// SOCKS address in wire form and as a CONNECT target. Whatever they take is
// a host name without control bytes, spaces or delimiters, so no outbound
// that writes it into a request line can be made to write another line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Harlix/adapter/inbound/builder.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/common/netip/host.h"
#include "Harlix/transport/socks5/script_conn.h"
#include "Harlix/transport/socks5/socks5.h"

namespace {

using namespace harlix;
namespace socks5 = transport::socks5;

void CheckHost(const constant::Metadata& m) {
  if (!m.host.empty() && !netip::IsValidHost(m.host)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const socks5::ScriptConn conn("");

  const socks5::Addr addr = socks5::ParseAddr(text);
  if (!addr.empty() && addr[0] == socks5::kAtypDomainName &&
      !netip::IsValidHost(std::string_view(reinterpret_cast<const char*>(addr.data() + 2), addr[1]))) {
    std::abort();
  }
  for (const auto& target : {addr, socks5::Addr(data, data + size)}) {
    constant::Metadata m;
    adapter::inbound::ParseSocksAddr(target, m);
    CheckHost(m);
  }
  if (auto m = adapter::inbound::NewHTTPS(text, conn, {})) {
    CheckHost(*m);
  }
  return 0;
}
