/*
 * Turns the fields of a WebSocket frame header into wire bytes and back. FrameHeaderSize gives the
 * room that EncodeFrameHeader needs in `out`, so a caller asks for it first. DecodeFrameHeader
 * keeps no state: on a short input the caller retries with more bytes, and on success the returned
 * size is the offset of the payload.
 */
#include "Harlix/transport/vmess/websocket_frame.h"

#include <cstring>

namespace harlix::transport::vmess {

size_t FrameHeaderSize(std::uint64_t n, bool masked) {
  // Codes 126 and 127 announce a longer length field, so 125 is the last length that fits in the
  // second byte; 300 masked bytes take 4 + 4 = 8.
  size_t size = n <= 125 ? 2 : (n <= 0xFFFF ? 4 : 10);
  return masked ? size + 4 : size;
}

void EncodeFrameHeader(std::span<std::byte> out, std::uint8_t opcode, std::uint64_t n, bool masked,
                       std::uint32_t mask_key) {
  out[0] = static_cast<std::byte>(0x80 | opcode);
  const std::byte mask_bit{static_cast<std::uint8_t>(masked ? 0x80 : 0)};
  size_t pos = 2;
  if (n <= 125) {
    out[1] = mask_bit | static_cast<std::byte>(n);
  } else if (n <= 0xFFFF) {
    out[1] = mask_bit | std::byte{126};
    out[2] = static_cast<std::byte>(n >> 8);
    out[3] = static_cast<std::byte>(n);
    pos = 4;
  } else {
    out[1] = mask_bit | std::byte{127};
    // Network order, top byte first: 65536 becomes 00 00 00 00 00 01 00 00.
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::byte>(n >> (56 - 8 * i));
    pos = 10;
  }
  if (masked) std::memcpy(out.data() + pos, &mask_key, 4);  // low byte first, as MaskWebSocket reads it
}

std::optional<std::pair<FrameHeader, size_t>> DecodeFrameHeader(std::span<const std::byte> in) {
  if (in.size() < 2) return std::nullopt;
  FrameHeader h;
  const auto b0 = std::to_integer<std::uint8_t>(in[0]);
  const auto b1 = std::to_integer<std::uint8_t>(in[1]);
  h.fin = (b0 & 0x80) != 0;
  h.opcode = b0 & 0x0F;
  h.masked = (b1 & 0x80) != 0;
  size_t pos = 2;
  const std::uint8_t code = b1 & 0x7F;
  if (code == 126) {
    if (in.size() < 4) return std::nullopt;
    h.length = std::to_integer<std::uint64_t>(in[2]) << 8 | std::to_integer<std::uint64_t>(in[3]);
    pos = 4;
  } else if (code == 127) {
    if (in.size() < 10) return std::nullopt;
    for (int i = 0; i < 8; ++i) h.length = h.length << 8 | std::to_integer<std::uint64_t>(in[2 + i]);
    pos = 10;
  } else {
    h.length = code;
  }
  if (h.masked) {
    if (in.size() < pos + 4) return std::nullopt;
    std::memcpy(&h.mask_key, in.data() + pos, 4);
    pos += 4;
  }
  return std::make_pair(h, pos);
}

}  // namespace harlix::transport::vmess
