// Helpers the files of the VLESS encryption share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/transport/vless/encryption/encryption.h"

namespace harlix::transport::vless::encryption {

std::vector<std::string_view> Split(std::string_view s, char sep);
// A whole decimal number.
std::optional<std::int64_t> ParseDecimal(std::string_view s);
// Bytes as decimal numbers between blanks, in square brackets.
std::string ByteList(ByteView b);
// BLAKE3 key derivation with `context` as the context string.
void DeriveKey(ByteView context, ByteView material, std::span<std::uint8_t> out);
// The plain BLAKE3 digest, 32 bytes.
std::array<std::uint8_t, 32> Hash32(ByteView data);
const Error& ErrInvalidHeader();

// The hop section of a hello: per hop key 32 (X25519) or 1088 (ML-KEM-768)
// bytes of key material, and between hops the next hop's hash.
inline constexpr std::size_t kX25519Size = 32;
inline std::size_t RelayLength(const std::vector<std::size_t>& public_sizes) {
  std::size_t n = 0;
  for (auto s : public_sizes) n += s == kX25519Size ? 64 : 1120;
  return n - 32;
}

// 64 bytes of the key stream of (`secret`, `r`): its first half masks the
// next hop's hash, its second half the next hop's first 32 bytes.
std::array<std::uint8_t, 64> HopStream(ByteView secret, ByteView r);

Bytes Concat(ByteView a, ByteView b);
// Seals `plain` with `aead`'s next nonce and appends the result to `out`.
void SealTo(Aead& aead, ByteView plain, Bytes& out);
// Appends the sealed padding of `total` bytes: its sealed 2-byte length
// (total − 18) and total − 34 sealed zero bytes.
void AppendPadding(Aead& aead, std::int64_t total, Bytes& out);
// Writes `data` in the padding's pieces (the first `first` bytes go with the
// first piece), sleeping the padding's gaps between them.
Task<Error> SendInPieces(net::NetConn& conn, const Bytes& data, std::size_t first, const Padding& padding);

}  // namespace harlix::transport::vless::encryption
