/*
 * Wraps a connection so that bytes written to it leave as Snappy framing chunks and bytes read
 * from it are unpacked again. Write cuts its input into blocks, compresses or stores each one with
 * a masked checksum, and sends them in one buffer after a stream identifier that goes out once.
 * Read fetches one chunk at a time, lets DecodeChunk verify it into out_, and serves callers from
 * there until it is used up. The two directions share no state beyond the inner connection.
 */
#include "Harlix/transport/kcptun/comp.h"

#include <snappy-c.h>

#include <array>
#include <cstring>

namespace harlix::transport::kcptun {
namespace {

constexpr size_t kMaxBlock = 65536;
// The explicit length is needed because the literal holds zero bytes. It is a chunk of its own:
// type 0xFF, then the length 6 in three little-endian bytes, then the six letters.
constexpr std::string_view kStreamId("\xff\x06\x00\x00sNaPpY", 10);

const std::array<std::uint32_t, 256>& CrcTable() {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // The polynomial is in bit-reflected form, so bits leave on the right. For i = 128, seven
      // shifts give 1 and the eighth step gives 0x82F63B78 itself.
      for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

const Error& ErrCorrupt() {
  static const Error e = Error::New("snappy: corrupt input", ErrorKind::kInvalid);
  return e;
}

}  // namespace

namespace {

std::uint32_t Crc32cTable(std::uint32_t c, std::span<const std::byte> b) {
  const auto& t = CrcTable();
  // The low byte of the running value picks the table entry, which stands for eight single-bit
  // steps.
  for (std::byte x : b) c = t[(c ^ std::to_integer<std::uint32_t>(x)) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
// The processor's CRC-32C instruction, eight bytes at a time.
__attribute__((target("sse4.2"))) std::uint32_t Crc32cHardware(std::uint32_t c, std::span<const std::byte> b) {
  std::uint64_t c64 = c;
  size_t i = 0;
  for (; i + 8 <= b.size(); i += 8) {
    std::uint64_t v;
    // memcpy because the input need not be aligned. x86 is little-endian, so the eight bytes enter
    // the checksum in stream order; for 13 bytes, one such step is followed by five single ones.
    std::memcpy(&v, b.data() + i, 8);
    c64 = __builtin_ia32_crc32di(c64, v);
  }
  c = static_cast<std::uint32_t>(c64);
  for (; i < b.size(); ++i) c = __builtin_ia32_crc32qi(c, std::to_integer<unsigned char>(b[i]));
  return c;
}
#endif

}  // namespace

std::uint32_t MaskedCrc32c(std::span<const std::byte> b) {
  std::uint32_t c = 0xFFFFFFFFu;
#if defined(__x86_64__)
  // Asked once per process; the hardware routine must not run on a processor without SSE4.2.
  static const bool hardware = __builtin_cpu_supports("sse4.2");
  c = hardware ? Crc32cHardware(c, b) : Crc32cTable(c, b);
#else
  c = Crc32cTable(c, b);
#endif
  c = ~c;
  // Rotates right by 15 bits and adds a constant modulo 2^32. Empty input has the checksum 0, so
  // its masked value is 0xA282EAD8.
  return ((c >> 15) | (c << 17)) + 0xA282EAD8u;
}

bool DecodeChunk(std::uint8_t type, std::span<const std::byte> body, std::vector<std::byte>& out) {
  if (type == 0xFF) return body.size() == 6 && std::memcmp(body.data(), "sNaPpY", 6) == 0;
  if (type >= 0x80) return true;  // padding and skippable chunks
  // Types 0x02 to 0x7F may not be skipped, so they fail the stream; data chunks need at least
  // their four checksum bytes.
  if (type > 0x01 || body.size() < 4) return false;
  const std::uint32_t want = std::to_integer<std::uint32_t>(body[0]) | std::to_integer<std::uint32_t>(body[1]) << 8 |
                             std::to_integer<std::uint32_t>(body[2]) << 16 |
                             std::to_integer<std::uint32_t>(body[3]) << 24;
  const auto data = body.subspan(4);
  // Marks where this chunk's output starts: the checksum covers only what follows, and a failure
  // cuts `out` back to here.
  const size_t at = out.size();
  if (type == 0x01) {
    if (data.size() > kMaxBlock) return false;
    out.resize(at + data.size());
    if (!data.empty()) std::memcpy(out.data() + at, data.data(), data.size());
  } else {
    size_t n = 0;
    const char* in = reinterpret_cast<const char*>(data.data());
    // The claimed size is checked before memory is set aside for it, so a small chunk can't demand
    // more than 64 KiB.
    if (snappy_uncompressed_length(in, data.size(), &n) != SNAPPY_OK || n > kMaxBlock) return false;
    out.resize(at + n);
    if (snappy_uncompress(in, data.size(), reinterpret_cast<char*>(out.data() + at), &n) != SNAPPY_OK) {
      out.resize(at);
      return false;
    }
    out.resize(at + n);
  }
  if (MaskedCrc32c(std::span(out).subspan(at)) != want) {
    out.resize(at);
    return false;
  }
  return true;
}

Task<Result<size_t>> CompStream::Write(std::span<const std::byte> b) {
  std::vector<std::byte> frame;
  if (!wrote_header_) {
    frame.resize(kStreamId.size());
    std::memcpy(frame.data(), kStreamId.data(), kStreamId.size());
    wrote_header_ = true;
  }
  for (size_t at = 0; at < b.size();) {
    const auto block = b.subspan(at, std::min(kMaxBlock, b.size() - at));
    at += block.size();
    const std::uint32_t crc = MaskedCrc32c(block);
    const size_t head = frame.size();
    // Reserves the worst case after 8 bytes of head (type, three length bytes, checksum); the
    // buffer is trimmed to the real size at the end of the loop.
    frame.resize(head + 8 + snappy_max_compressed_length(block.size()));
    size_t n = snappy_max_compressed_length(block.size());
    snappy_compress(reinterpret_cast<const char*>(block.data()), block.size(),
                    reinterpret_cast<char*>(frame.data() + head + 8), &n);
    std::uint8_t type = 0x00;
    // Compression must save more than an eighth: a full block of 65536 bytes is stored once its
    // compressed form reaches 57344.
    if (n >= block.size() - block.size() / 8) {
      // Not worth it: stored as it is.
      type = 0x01;
      n = block.size();
      std::memcpy(frame.data() + head + 8, block.data(), n);
    }
    // The length field counts the checksum too, but not the four bytes of type and length.
    const size_t len = n + 4;
    frame[head] = static_cast<std::byte>(type);
    frame[head + 1] = static_cast<std::byte>(len & 0xFF);
    frame[head + 2] = static_cast<std::byte>((len >> 8) & 0xFF);
    frame[head + 3] = static_cast<std::byte>((len >> 16) & 0xFF);
    for (int i = 0; i < 4; ++i) frame[head + 4 + i] = static_cast<std::byte>(crc >> (8 * i));
    frame.resize(head + 8 + n);
  }
  if (Error e = co_await net::WriteAll(*inner_, frame)) co_return Fail(e);
  co_return b.size();
}

Task<Result<size_t>> CompStream::Read(std::span<std::byte> b) {
  if (b.empty()) co_return 0;
  // Loops because identifiers, padding and empty chunks add no output, and returning 0 for them
  // would look like a read without data.
  while (out_at_ >= out_.size()) {
    out_.clear();
    out_at_ = 0;
    std::array<std::byte, 4> head{};
    if (Error e = co_await net::ReadFull(*inner_, head)) co_return Fail(e);
    const auto type = std::to_integer<std::uint8_t>(head[0]);
    const size_t len = std::to_integer<size_t>(head[1]) | std::to_integer<size_t>(head[2]) << 8 |
                       std::to_integer<size_t>(head[3]) << 16;
    // The first chunk must be a stream identifier; later ones are accepted as well.
    if (!read_header_ && type != 0xFF) co_return Fail(ErrCorrupt());
    // Refused before the body is allocated, as the 24-bit length could claim nearly 16 MiB.
    if (len > kMaxChunkBody) co_return Fail(ErrCorrupt());
    std::vector<std::byte> body(len);
    if (Error e = co_await net::ReadFull(*inner_, body)) co_return Fail(e);
    if (!DecodeChunk(type, body, out_)) co_return Fail(ErrCorrupt());
    if (type == 0xFF) read_header_ = true;
  }
  const size_t n = std::min(b.size(), out_.size() - out_at_);
  std::memcpy(b.data(), out_.data() + out_at_, n);
  out_at_ += n;
  co_return n;
}

}  // namespace harlix::transport::kcptun
