// QUIC version 1 client Initial packets built by hand for tests and fuzz
// targets (RFC 9000 section 17.2.2, RFC 9001 section 5): any bytes as the
// CRYPTO stream, protected with the keys of the client's first destination
// connection ID, so that a server can be handed hellos no client library
// would send.
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace harlix::transport::quic::testing {

inline std::vector<std::uint8_t> Hmac256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(32);
  (void)gnutls_hmac_fast(GNUTLS_MAC_SHA256, key.data(), key.size(), data.data(), data.size(), out.data());
  return out;
}

// HKDF-Expand-Label of TLS 1.3 with SHA-256 and no context; one block
// covers every length used here.
inline std::vector<std::uint8_t> ExpandLabel(std::span<const std::uint8_t> secret, const std::string& label,
                                             size_t length) {
  const std::string full = "tls13 " + label;
  std::vector<std::uint8_t> info = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
                                    static_cast<std::uint8_t>(full.size())};
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  info.push_back(1);
  auto block = Hmac256(secret, info);
  block.resize(length);
  return block;
}

// The client's Initial packet protection for `dcid`.
struct InitialKeys {
  std::vector<std::uint8_t> key, iv, hp;

  explicit InitialKeys(std::span<const std::uint8_t> dcid) {
    static constexpr std::uint8_t kSalt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                             0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
    const auto initial = Hmac256(kSalt, dcid);
    const auto client = ExpandLabel(initial, "client in", 32);
    key = ExpandLabel(client, "quic key", 16);
    iv = ExpandLabel(client, "quic iv", 12);
    hp = ExpandLabel(client, "quic hp", 16);
  }

  // AES-ECB of one block, as CBC with a zero IV.
  std::array<std::uint8_t, 16> Mask(const std::uint8_t* sample) const {
    std::array<std::uint8_t, 16> zero{}, out{};
    gnutls_datum_t k{const_cast<std::uint8_t*>(hp.data()), static_cast<unsigned>(hp.size())};
    gnutls_datum_t iv_datum{zero.data(), static_cast<unsigned>(zero.size())};
    gnutls_cipher_hd_t h = nullptr;
    if (gnutls_cipher_init(&h, GNUTLS_CIPHER_AES_128_CBC, &k, &iv_datum) != 0) return out;
    (void)gnutls_cipher_encrypt2(h, sample, 16, out.data(), out.size());
    gnutls_cipher_deinit(h);
    return out;
  }
};

inline void PutVarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  if (v < 0x40) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 0x4000) {
    out.push_back(static_cast<std::uint8_t>(0x40 | v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  } else {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>((i == 3 ? 0x80 : 0) | (v >> (8 * i))));
  }
}

// One client Initial from `dcid`/`scid` with packet number `pn` whose
// CRYPTO frame carries `crypto` at `offset`, padded to a datagram of
// `size` bytes (a longer frame makes a longer packet).
inline std::vector<std::uint8_t> ClientInitial(std::span<const std::uint8_t> dcid, std::span<const std::uint8_t> scid,
                                               std::span<const std::uint8_t> crypto, std::uint64_t offset = 0,
                                               std::uint32_t pn = 0, size_t size = 1200) {
  constexpr size_t kPnLen = 2, kTag = 16;
  std::vector<std::uint8_t> payload = {0x06};
  PutVarint(payload, offset);
  PutVarint(payload, crypto.size());
  payload.insert(payload.end(), crypto.begin(), crypto.end());
  std::vector<std::uint8_t> header = {static_cast<std::uint8_t>(0xC0 | (kPnLen - 1)), 0, 0, 0, 1};
  header.push_back(static_cast<std::uint8_t>(dcid.size()));
  header.insert(header.end(), dcid.begin(), dcid.end());
  header.push_back(static_cast<std::uint8_t>(scid.size()));
  header.insert(header.end(), scid.begin(), scid.end());
  header.push_back(0);  // no token
  const size_t fixed = header.size() + 4 + kPnLen + kTag;
  if (payload.size() + fixed < size) payload.resize(size - fixed, 0);  // PADDING frames
  const std::uint64_t length = kPnLen + payload.size() + kTag;
  for (int i = 3; i >= 0; --i) header.push_back(static_cast<std::uint8_t>((i == 3 ? 0x80 : 0) | (length >> (8 * i))));
  const size_t pn_at = header.size();
  header.push_back(static_cast<std::uint8_t>(pn >> 8));
  header.push_back(static_cast<std::uint8_t>(pn));

  const InitialKeys keys(dcid);
  std::array<std::uint8_t, 12> nonce{};
  std::copy(keys.iv.begin(), keys.iv.end(), nonce.begin());
  for (size_t i = 0; i < 4; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  std::vector<std::uint8_t> packet = header;
  packet.resize(header.size() + payload.size() + kTag);
  gnutls_datum_t k{const_cast<std::uint8_t*>(keys.key.data()), static_cast<unsigned>(keys.key.size())};
  gnutls_aead_cipher_hd_t aead = nullptr;
  if (gnutls_aead_cipher_init(&aead, GNUTLS_CIPHER_AES_128_GCM, &k) != 0) return {};
  size_t sealed = packet.size() - header.size();
  (void)gnutls_aead_cipher_encrypt(aead, nonce.data(), nonce.size(), header.data(), header.size(), kTag, payload.data(),
                                   payload.size(), packet.data() + header.size(), &sealed);
  gnutls_aead_cipher_deinit(aead);
  const auto mask = keys.Mask(packet.data() + pn_at + 4);
  packet[0] ^= mask[0] & 0x0F;
  for (size_t i = 0; i < kPnLen; ++i) packet[pn_at + i] ^= mask[1 + i];
  return packet;
}

// The kinds of the long-header packets coalesced in `datagram`, in order
// (0 Initial, 1 0-RTT, 2 Handshake, 3 Retry), and 4 for a short-header
// packet; the type bits are not covered by header protection.
inline std::vector<int> PacketKinds(std::span<const std::uint8_t> d) {
  std::vector<int> kinds;
  size_t at = 0;
  auto varint = [&](std::uint64_t* v) {
    if (at >= d.size()) return false;
    const size_t n = size_t{1} << (d[at] >> 6);
    if (at + n > d.size()) return false;
    *v = d[at] & 0x3F;
    for (size_t i = 1; i < n; ++i) *v = *v << 8 | d[at + i];
    at += n;
    return true;
  };
  while (at < d.size()) {
    const std::uint8_t first = d[at];
    if (!(first & 0x80)) {
      kinds.push_back(4);
      break;
    }
    const int type = (first >> 4) & 0x03;
    kinds.push_back(type);
    at += 5;
    for (int i = 0; i < 2 && at < d.size(); ++i) at += 1 + d[at];  // the connection IDs
    std::uint64_t v = 0;
    if (type == 0) {
      if (!varint(&v)) break;
      at += v;
    }
    if (!varint(&v)) break;
    at += v;
  }
  return kinds;
}

}  // namespace harlix::transport::quic::testing
