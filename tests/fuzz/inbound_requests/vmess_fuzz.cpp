// Fuzz target of the VMess server's request reader. The input is the
// plaintext of a request header; the target seals it for a known user at a
// fixed time (as a client would), so the fuzzer reaches the header parser
// behind the authentication. Inputs that begin with 0xff are fed as they
// are instead, for the authentication and length checks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/transport/vmessclient/crypto.h"
#include "Harlix/transport/vmessclient/server.h"
#include "tests/fuzz/input_conn.h"

namespace {

using namespace harlix;
namespace vc = transport::vmessclient;

constexpr const char* kId = "b831381d-6324-4d53-ad4f-8cda48b30811";
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

std::vector<std::uint8_t> Seal(std::span<const std::uint8_t> header) {
  const vc::Bytes16 cmd_key = vc::CmdKeyOf(common::utils::UUIDMap(kId));
  std::array<std::uint8_t, 16> auth_id{};
  const std::uint64_t now = 1700000000;
  for (int i = 0; i < 8; ++i) auth_id[i] = static_cast<std::uint8_t>(now >> (56 - 8 * i));
  const std::uint32_t crc = vc::Crc32(std::span(auth_id).first(12));
  for (int i = 0; i < 4; ++i) auth_id[12 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  vc::Aes128EncryptBlock(vc::KDF16(cmd_key, {"AES Auth ID Encryption"}), auth_id);
  const std::array<std::uint8_t, 8> nonce{1, 2, 3, 4, 5, 6, 7, 8};
  const std::string_view aid(reinterpret_cast<const char*>(auth_id.data()), 16);
  const std::string_view cn(reinterpret_cast<const char*>(nonce.data()), 8);
  const size_t tag = vc::Aead::kTagSize;
  std::vector<std::uint8_t> out(16 + 2 + tag + 8 + header.size() + tag);
  std::memcpy(out.data(), auth_id.data(), 16);
  const std::uint8_t len[2] = {static_cast<std::uint8_t>(header.size() >> 8), static_cast<std::uint8_t>(header.size())};
  vc::Aead l(vc::Aead::Kind::kAes128Gcm, vc::KDF16(cmd_key, {"VMess Header AEAD Key_Length", aid, cn}));
  const vc::Bytes32 ln = vc::KDF(cmd_key, {"VMess Header AEAD Nonce_Length", aid, cn});
  l.Seal(std::span(ln).first<12>(), auth_id, len, out.data() + 16);
  std::memcpy(out.data() + 16 + 2 + tag, nonce.data(), 8);
  vc::Aead h(vc::Aead::Kind::kAes128Gcm, vc::KDF16(cmd_key, {"VMess Header AEAD Key", aid, cn}));
  const vc::Bytes32 hn = vc::KDF(cmd_key, {"VMess Header AEAD Nonce", aid, cn});
  h.Seal(std::span(hn).first<12>(), auth_id, header, out.data() + 16 + 2 + tag + 8);
  return out;
}

Task<void> Read(std::span<const std::uint8_t> input) {
  std::vector<std::uint8_t> wire;
  if (!input.empty() && input[0] == 0xff) {
    wire.assign(input.begin() + 1, input.end());
  } else {
    wire = Seal(input.first(std::min<size_t>(input.size(), 0xffff)));
  }
  // A fresh user set each time: the replay filter would refuse a repeat.
  vc::UserSet users({{"alice", kId, 0}}, [] { return kNow; });
  auto conn = std::make_shared<fuzz::InputConn>(std::as_bytes(std::span(wire)));
  auto req = co_await vc::ReadServerRequest(*conn, users);
  (void)req;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  harlix::BlockOn(Read(std::span(data, size)));
  return 0;
}
