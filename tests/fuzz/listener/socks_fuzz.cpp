// Fuzz target of the SOCKS server handshakes and the SOCKS5 datagram header:
// the first byte picks SOCKS4 or SOCKS5 (with or without users), the rest is
// the client's bytes. A granted request names a destination the address
// codec reads back; a decoded datagram's parts lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/transport/socks4/socks4.h"
#include "Harlix/transport/socks5/script_conn.h"
#include "Harlix/transport/socks5/socks5.h"

namespace socks4 = harlix::transport::socks4;
namespace socks5 = harlix::transport::socks5;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const auto users = harlix::component::auth::NewAuthenticator({{"user", "pass"}, {"id", ""}});
  const auto auth = data[0] & 0x80 ? users : nullptr;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  socks5::ScriptConn conn(input);
  if ((data[0] & 0x7f) == 4) {
    auto req = harlix::BlockOn(socks4::ServerHandshake(conn, auth));
    if (req && socks5::ParseAddr(req->addr).empty() && req->addr.size() < 270) {
      // Only names the address form cannot carry may fail to convert.
      if (req->addr.find('\0') != std::string::npos) std::abort();
    }
  } else {
    auto req = harlix::BlockOn(socks5::ServerHandshake(conn, auth));
    if (req && socks5::SplitAddr(req->target).size() != req->target.size()) std::abort();
  }
  auto bytes = std::span(data, size);
  if (auto d = socks5::DecodeUDPPacket(bytes)) {
    if (d->addr.data() < data || d->payload.data() + d->payload.size() != data + size) std::abort();
    (void)socks5::AddrString(d->addr);
    (void)socks5::UDPAddr(d->addr);
  }
  return 0;
}
