// Fuzz target of the QUIC sniffer. The first byte picks the mode:
//  'P': the rest is the plaintext of one Initial packet (frames); the target
//       protects it as a client would (RFC 9001 Initial keys for a fixed
//       connection ID) so that the frame walk and the reassembly are reached;
//  else: the rest is a list of packets, each preceded by its 16-bit length.
// Every packet must reach the wrapped sender unchanged, and the sender's
// state must stay consistent whatever arrives.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "Harlix/component/sniffer/quic_sniffer.h"
#include "Harlix/component/sniffer/sniffer_testing.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Hmac(const Bytes& key, const Bytes& data) {
  Bytes out(32);
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}

Bytes Label(const Bytes& secret, std::string_view label, std::uint8_t len) {
  Bytes info = {0, len, static_cast<std::uint8_t>(6 + label.size()), 't', 'l', 's', '1', '3', ' '};
  info.insert(info.end(), label.begin(), label.end());
  info.insert(info.end(), {0, 1});
  Bytes out = Hmac(secret, info);
  out.resize(len);
  return out;
}

Bytes Protect(const Bytes& plain_in) {
  const Bytes dcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  const Bytes salt = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
  const Bytes client = Label(Hmac(salt, dcid), "client in", 32);
  const Bytes key = Label(client, "quic key", 16), iv = Label(client, "quic iv", 12), hp = Label(client, "quic hp", 16);
  Bytes plain = plain_in;
  if (plain.size() < 20) plain.resize(20, 0);
  if (plain.size() > 1100) plain.resize(1100);
  const std::size_t length = 2 + plain.size() + 16;
  Bytes packet = {0xc1, 0, 0, 0, 1, 8};
  packet.insert(packet.end(), dcid.begin(), dcid.end());
  packet.insert(packet.end(),
                {0, 0, static_cast<std::uint8_t>(0x40 | (length >> 8)), static_cast<std::uint8_t>(length)});
  const std::size_t pn_offset = packet.size();
  packet.insert(packet.end(), {0, 0});
  Bytes sealed(plain.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data());  // packet number 0: the nonce is the IV
  EVP_EncryptUpdate(ctx, nullptr, &n, packet.data(), static_cast<int>(packet.size()));
  EVP_EncryptUpdate(ctx, sealed.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, sealed.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  packet.insert(packet.end(), sealed.begin(), sealed.end());
  std::array<std::uint8_t, 32> mask{};
  ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, hp.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, mask.data(), &n, packet.data() + pn_offset + 4, 16);
  EVP_CIPHER_CTX_free(ctx);
  packet[0] ^= mask[0] & 0x0f;
  packet[pn_offset] ^= mask[1];
  packet[pn_offset + 1] ^= mask[2];
  return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace harlix::component::sniffer;
  if (size == 0) return 0;
  std::vector<Bytes> packets;
  if (data[0] == 'P') {
    packets.push_back(Protect(Bytes(data + 1, data + size)));
  } else {
    for (std::size_t at = 1; at + 2 <= size;) {
      const std::size_t n = std::min<std::size_t>((std::size_t{data[at]} << 8) | data[at + 1], size - at - 2);
      packets.emplace_back(data + at + 2, data + at + 2 + n);
      at += 2 + n;
    }
  }
  auto inner = std::make_shared<sniffertest::RecordingSender>();
  QuicPacketSender sender(inner, nullptr);
  for (const auto& p : packets) sender.Send(sniffertest::Packet(p, nullptr));
  if (inner->sent != packets) std::abort();
  if (!sender.Result().empty() && !sender.Ended()) std::abort();
  sender.Close();
  return 0;
}
