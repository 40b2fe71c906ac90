// Fuzz target of what our Shadowsocks server reads from outside: the first
// byte picks the method (aes-128-gcm, chacha20-ietf-poly1305, aes-128-cfb
// or none, all with the password "fuzz") and whether the rest is a client
// stream (deciphered, its target address read, then read to its end) or a
// datagram (opened and its target address split off).
#include <cstddef>
#include <cstdint>
#include <string>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/transport/shadowsocks/method/method.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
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
