// The WebSocket frame codec of the transport: header encoding into a
// buffer's headroom, and an incremental frame-header decoder that the frame
// connection and the fuzz target share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace harlix::transport::vmess {

inline constexpr std::uint8_t kOpContinuation = 0x0;
inline constexpr std::uint8_t kOpText = 0x1;
inline constexpr std::uint8_t kOpBinary = 0x2;
inline constexpr std::uint8_t kOpClose = 0x8;
inline constexpr std::uint8_t kOpPing = 0x9;
inline constexpr std::uint8_t kOpPong = 0xA;

struct FrameHeader {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint32_t mask_key = 0;  // first mask byte in the low byte, as MaskWebSocket takes it
  std::uint64_t length = 0;
};

// Size of the header for a payload of `n` bytes: 2, 4 or 10, plus 4 masked.
size_t FrameHeaderSize(std::uint64_t n, bool masked);

// Writes the header of a final frame into `out` (FrameHeaderSize bytes).
void EncodeFrameHeader(std::span<std::byte> out, std::uint8_t opcode, std::uint64_t n, bool masked,
                       std::uint32_t mask_key);

// Decodes a header from the front of `in`: the header and its size, or
// nothing when `in` is too short yet. Reserved bits and opcodes are not
// validated (the transport accepts what its peer sends).
std::optional<std::pair<FrameHeader, size_t>> DecodeFrameHeader(std::span<const std::byte> in);

}  // namespace harlix::transport::vmess
