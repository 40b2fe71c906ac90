// Fuzz target of VLESS encryption's readers: the first input byte picks the
// side, the rest is what the peer sends on one connection. 0: a server with
// a fixed X25519 hop key runs its handshake (full or resumption) and then
// reads records; 1: a client of that server runs its full handshake and
// reads records; 2: the record layer in the random mode, with fixed keys,
// reads records into short and long buffers. Nothing may crash or read out
// of bounds. Seeds: a client's full and resumption hellos with a record, a
// server's answer, and records sealed under the fixed keys.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/transport/vless/encryption/encryption.h"
#include "Harlix/transport/vmess/base64.h"
#include "tests/fuzz/input_conn.h"

namespace {

using namespace harlix;
namespace enc = transport::vless::encryption;

const enc::Bytes kPrivate(32, 0x42);
const enc::Bytes kUnitedKey(96, 0x07);
const enc::Bytes kPeerOpening(16, 0x01);
const enc::Bytes kPeerIv(16, 0x02);

std::string Key(const enc::Bytes& b) { return transport::vmess::Base64RawURL(std::as_bytes(std::span(b))); }

Task<void> ReadRecords(net::NetConn& c) {
  std::vector<std::byte> small(10), large(20000);
  for (int i = 0; i < 64; ++i) {
    if (!co_await c.Read(i % 2 == 0 ? std::span(small) : std::span(large))) break;
  }
}

Task<void> Run(std::vector<std::byte> input, std::uint8_t side) {
  auto conn = std::make_shared<fuzz::InputConn>(input);
  if (side == 0) {
    static const auto server = *enc::NewServer("mlkem768x25519plus.native.600s." + Key(kPrivate) + ".100-35-35");
    auto c = co_await server->Handshake(conn);
    if (c) co_await ReadRecords(**c);
  } else if (side == 1) {
    static const auto client = [] {
      enc::Bytes base(32, 0);
      base[0] = 9;
      return *enc::NewClient("mlkem768x25519plus.random.1rtt." + Key(*component::tls::X25519(kPrivate, base)) +
                             ".100-35-35");
    }();
    auto c = co_await client->Handshake(conn);
    if (c) co_await ReadRecords(**c);
  } else {
    auto x = std::make_shared<enc::XorConn>(conn, std::make_unique<enc::Ctr>(kUnitedKey, kPeerIv),
                                            std::make_unique<enc::Ctr>(kUnitedKey, kPeerIv), 0, 0);
    enc::CommonConn c(x, true);
    c.xor_ = x.get();
    c.united_key_ = kUnitedKey;
    c.peer_aead_ = std::make_unique<enc::Aead>(kPeerOpening, kUnitedKey, true);
    co_await ReadRecords(c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto* p = reinterpret_cast<const std::byte*>(data);
  BlockOnVoid(Run(std::vector<std::byte>(p + 1, p + size), data[0] % 3));
  return 0;
}
