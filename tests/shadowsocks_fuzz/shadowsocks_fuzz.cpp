// Fuzz target of what our Shadowsocks server reads from outside: the first
// byte picks the method (aes-128-gcm, chacha20-ietf-poly1305, aes-128-cfb
// or none, all with the password "fuzz") and whether the rest is a client
// stream (deciphered, its target address read, then read to its end) or a
// datagram (opened and its target address split off). With bit 3 set the
// rest is what a Shadowsocks 2022 client seals (2022-blake3-aes-128-gcm, or
// 2022-blake3-chacha20-poly1305 with bit 0), so the fuzzer reaches the
// parsers behind the authentication: the stream's variable header (address,
// padding, first payload; any bytes after it follow as chunks) or the
// datagram body after its type and time (padding, address, payload).
#include <cstddef>
#include <cstdint>
#include <string>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/transport/shadowsocks/method/method.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"
#include "Harlix/transport/shadowsocks/shadowaead_2022/cipher.h"
#include "Harlix/transport/socks5/socks5.h"

using namespace harlix;
namespace method = transport::shadowsocks::method;

namespace {

const method::MethodPtr& Method(int i) {
  static const method::MethodPtr methods[] = {
      *method::CreateMethod("aes-128-gcm", "fuzz"), *method::CreateMethod("chacha20-ietf-poly1305", "fuzz"),
      *method::CreateMethod("aes-128-cfb", "fuzz"), *method::CreateMethod("none", "fuzz")};
  return methods[i & 3];
}

Task<void> Stream(method::MethodPtr m, std::string input) {
  auto raw = std::make_shared<transport::shadowsocks::testing::RecordConn>(std::move(input), 97);
  auto conn = m->ServerConn(raw, [](std::span<const std::uint8_t>) { return true; });
  auto target = co_await transport::socks5::ReadAddr(*conn);
  if (!target.has_value()) co_return;
  std::vector<std::byte> buf(700);
  for (int i = 0; i < 1000; ++i) {
    if (!(co_await conn->Read(buf)).has_value()) break;
  }
}

namespace ss2022 = transport::shadowsocks::shadowaead_2022;

constexpr const char* kKey2022 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kKey2022Short = "AAECAwQFBgcICQoLDA0ODw==";

struct Pair2022 {
  method::MethodPtr method;
  ss2022::CipherPtr cipher;
};

const Pair2022& Method2022(int i) {
  static const Pair2022 pairs[] = {{*method::CreateMethod("2022-blake3-aes-128-gcm", kKey2022Short),
                                    *ss2022::Cipher::New("2022-blake3-aes-128-gcm", kKey2022Short)},
                                   {*method::CreateMethod("2022-blake3-chacha20-poly1305", kKey2022),
                                    *ss2022::Cipher::New("2022-blake3-chacha20-poly1305", kKey2022)}};
  return pairs[i & 1];
}

std::string Seal(transport::shadowsocks::shadowaead::Aead& aead, const std::uint8_t* nonce, const std::string& plain) {
  std::string out(plain.size() + transport::shadowsocks::shadowaead::kTagSize, '\0');
  aead.Seal(nonce, std::as_bytes(std::span(plain.data(), plain.size())), reinterpret_cast<std::byte*>(out.data()));
  return out;
}

// The client's stream: salt, fixed header, the input as variable header
// (at most 65,535 bytes), the rest unchanged.
std::string Stream2022(const ss2022::Cipher& c, const std::string& rest) {
  const std::string salt(c.KeySize(), '\x5a');
  auto aead = *c.SessionAead(std::span(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()));
  const size_t var = std::min<size_t>(rest.size(), 0xFFFF);
  std::string fixed(11, '\0');
  auto* f = reinterpret_cast<std::uint8_t*>(fixed.data());
  ss2022::PutU64(f + 1, std::uint64_t(c.Unix()));
  ss2022::PutU16(f + 9, std::uint16_t(var));
  std::uint8_t nonce[12] = {};
  std::string wire = salt + Seal(*aead, nonce, fixed);
  nonce[0] = 1;
  return wire + Seal(*aead, nonce, rest.substr(0, var)) + rest.substr(var);
}

// A client datagram whose body is type, time, then the input.
std::string Datagram2022(const ss2022::Cipher& c, const std::string& rest) {
  std::string body(9, '\0');
  ss2022::PutU64(reinterpret_cast<std::uint8_t*>(body.data()) + 1, std::uint64_t(c.Unix()));
  body += rest;
  std::uint8_t pair[16] = {1, 2, 3, 4, 5, 6, 7, 8};
  if (c.XChachaDatagrams()) {
    const std::uint8_t nonce[24] = {9};
    auto aead = *c.DatagramAead();
    return std::string(reinterpret_cast<const char*>(nonce), 24) +
           Seal(*aead, nonce, std::string(reinterpret_cast<const char*>(pair), 16) + body);
  }
  auto aead = *c.SessionAead(std::span(pair, 8));
  std::uint8_t header[16];
  c.EncryptHeader(pair, header);
  return std::string(reinterpret_cast<const char*>(header), 16) + Seal(*aead, pair + 4, body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (data[0] & 8) {
    const Pair2022& p = Method2022(data[0]);
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 4) {
      std::string pkt = Datagram2022(*p.cipher, rest);
      auto opened = p.method->OpenServerDatagram(std::as_writable_bytes(std::span(pkt.data(), pkt.size())));
      if (opened.has_value()) {
        (void)transport::socks5::SplitAddr(
            std::span(reinterpret_cast<const std::uint8_t*>(opened->plain.data()), opened->plain.size()));
      }
      return 0;
    }
    BlockOn(Stream(p.method, Stream2022(*p.cipher, rest)));
    return 0;
  }
  const method::MethodPtr& m = Method(data[0]);
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 4) {
    auto plain = m->Codec().Open(std::as_writable_bytes(std::span(rest.data(), rest.size())));
    if (plain.has_value()) {
      (void)transport::socks5::SplitAddr(
          std::span(reinterpret_cast<const std::uint8_t*>(plain->data()), plain->size()));
    }
    return 0;
  }
  BlockOn(Stream(m, std::move(rest)));
  return 0;
}
