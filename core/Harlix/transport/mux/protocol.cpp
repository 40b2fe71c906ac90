/*
 * Turns session requests, stream requests and stream answers into bytes and back, and frames the
 * padded start of a connection. The encoders only build byte vectors and leave the sending to the
 * caller, while the readers pull fields off the connection in wire order and check each one before
 * going on. A session request comes first and decides whether PaddingConn is put over the
 * connection; stream requests and answers then travel inside the multiplexer's streams.
 * PaddingConn counts frames separately for reading and writing, so one direction can already pass
 * bytes through while the other is still framed.
 */
#include "Harlix/transport/mux/protocol.h"

#include <array>
#include <cstring>
#include <random>

#include "Harlix/common/errors/format.h"
#include "Harlix/transport/socks5/socks5.h"

namespace harlix::transport::mux {
namespace {

constexpr std::uint8_t kVersion0 = 0, kVersion1 = 1;
constexpr std::uint8_t kStatusSuccess = 0, kStatusError = 1;
// Bounds both sides: EncodeStreamAnswer cuts its text to this many bytes, and ReadStreamAnswer
// refuses a longer one before allocating for it.
constexpr size_t kMaxErrorText = 4096;

std::byte B(unsigned v) { return static_cast<std::byte>(v & 0xFF); }

// Both ends of the range are included, so the result always fits the limit of 255 that
// PaddingConn::Read enforces. Each thread has its own generator, which needs no lock.
size_t RandomPadding() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, 255)(rng);
}

}  // namespace

Result<Protocol> ParseProtocol(std::string_view name) {
  if (name.empty() || name == "h2mux") return Protocol::kH2Mux;
  if (name == "smux") return Protocol::kSmux;
  if (name == "yamux") return Protocol::kYamux;
  return Fail(Error::New("unknown protocol: " + std::string(name), ErrorKind::kInvalid));
}

// Without padding the version 0 form has no flag byte at all; h2mux with padding becomes the three
// bytes 1, 2, 1.
std::vector<std::byte> EncodeSessionRequest(const SessionRequest& r) {
  if (!r.padding) return {B(kVersion0), B(static_cast<unsigned>(r.protocol))};
  return {B(kVersion1), B(static_cast<unsigned>(r.protocol)), B(1)};
}

Task<Result<SessionRequest>> ReadSessionRequest(net::NetConn& c) {
  std::array<std::byte, 2> h{};
  if (Error e = co_await net::ReadFull(c, h)) co_return Fail(Errorf("read multiplex request: %w", e));
  const auto version = std::to_integer<std::uint8_t>(h[0]);
  const auto protocol = std::to_integer<std::uint8_t>(h[1]);
  if (version > kVersion1) {
    co_return Fail(Error::New("unsupported multiplex version: " + std::to_string(version), ErrorKind::kInvalid));
  }
  // Must come before the cast below, and relies on kH2Mux being the highest enumerator.
  if (protocol > static_cast<std::uint8_t>(Protocol::kH2Mux)) {
    co_return Fail(Error::New("unknown protocol: " + std::to_string(protocol), ErrorKind::kInvalid));
  }
  SessionRequest r{static_cast<Protocol>(protocol), false};
  // A version 0 request ends after two bytes, so reading a third would take the first byte of the
  // session itself.
  if (version == kVersion1) {
    std::array<std::byte, 1> p{};
    if (Error e = co_await net::ReadFull(c, p)) co_return Fail(Errorf("read multiplex request: %w", e));
    r.padding = p[0] != std::byte{0};
  }
  co_return r;
}

std::vector<std::byte> EncodeStreamRequest(const StreamRequest& r) {
  const std::uint16_t flags = (r.udp ? kFlagUDP : 0) | (r.packet_addr ? kFlagPacketAddr : 0);
  std::vector<std::byte> out{B(flags >> 8), B(flags)};
  for (std::uint8_t b : socks5::ParseAddrToSocksAddr(r.destination)) out.push_back(std::byte{b});
  return out;
}

Task<Result<StreamRequest>> ReadStreamRequest(net::NetConn& c) {
  std::array<std::byte, 2> h{};
  if (Error e = co_await net::ReadFull(c, h)) co_return Fail(Errorf("read stream request: %w", e));
  const unsigned flags = std::to_integer<unsigned>(h[0]) << 8 | std::to_integer<unsigned>(h[1]);
  auto addr = co_await socks5::ReadAddr(c);
  if (!addr.has_value()) co_return Fail(Errorf("read stream request: %w", addr.error()));
  StreamRequest r;
  r.udp = flags & kFlagUDP;
  r.packet_addr = flags & kFlagPacketAddr;
  const std::string text = socks5::AddrString(*addr);
  if (auto ip = socks5::UDPAddr(*addr)) {
    r.destination = net::SocketAddr(r.udp ? "udp" : "tcp", ip->AddrPort());
  } else {
    // The destination is no IP address here, so the text is split at its last colon:
    // "example.com:443" gives the host "example.com" and port 443.
    const size_t colon = text.rfind(':');
    r.destination = net::SocketAddr(r.udp ? "udp" : "tcp", text.substr(0, colon),
                                    static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1))));
  }
  co_return r;
}

std::vector<std::byte> EncodeStreamAnswer(const Error& err) {
  if (!err) return {B(kStatusSuccess)};
  std::string text(err.Text().substr(0, kMaxErrorText));
  std::vector<std::byte> out{B(kStatusError)};
  // The length goes out in groups of seven bits, lowest first, with the high bit set on all but
  // the last byte: 300 becomes 0xAC 0x02. A length of zero still writes one byte.
  for (size_t n = text.size();; n >>= 7) {
    if (n < 0x80) {
      out.push_back(B(n));
      break;
    }
    out.push_back(B((n & 0x7F) | 0x80));
  }
  for (char ch : text) out.push_back(static_cast<std::byte>(ch));
  return out;
}

Task<Error> ReadStreamAnswer(net::NetConn& c) {
  std::array<std::byte, 1> b{};
  if (Error e = co_await net::ReadFull(c, b)) co_return Errorf("read stream answer: %w", e);
  const auto status = std::to_integer<std::uint8_t>(b[0]);
  if (status == kStatusSuccess) co_return Error();
  if (status != kStatusError) co_return Error::New("unknown stream answer: " + std::to_string(status));
  size_t n = 0;
  for (int shift = 0;; shift += 7) {
    if (Error e = co_await net::ReadFull(c, b)) co_return Errorf("read stream answer: %w", e);
    n |= static_cast<size_t>(std::to_integer<unsigned>(b[0]) & 0x7F) << shift;
    if ((std::to_integer<unsigned>(b[0]) & 0x80) == 0) break;
    // Checked only when another byte would follow, so the length may take four bytes (shifts 0, 7,
    // 14 and 21) and the shift stays far below the width of size_t.
    if (shift >= 21) co_return Error::New("stream answer too long");
  }
  if (n > kMaxErrorText) co_return Error::New("stream answer too long");
  std::string text(n, '\0');
  if (Error e = co_await net::ReadFull(c, std::as_writable_bytes(std::span(text)))) {
    co_return Errorf("read stream answer: %w", e);
  }
  co_return Error::New(text);
}

// Returns data from at most one frame per call. A frame with 5 data and 3 padding bytes sets
// data_left_ to 5 and pad_left_ to 3; the data is handed out first, and the padding is skipped by
// the next call, so a caller never waits for padding once it has data.
Task<Result<size_t>> PaddingConn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return 0;
  while (data_left_ == 0 && frames_read_ < kPaddedFrames) {
    if (pad_left_ > 0) {
      std::array<std::byte, 256> skip{};
      if (Error e = co_await net::ReadFull(*inner_, std::span(skip).first(pad_left_))) co_return Fail(e);
      pad_left_ = 0;
      ++frames_read_;
      continue;
    }
    std::array<std::byte, 4> h{};
    if (Error e = co_await net::ReadFull(*inner_, h)) co_return Fail(e);
    data_left_ = std::to_integer<size_t>(h[0]) << 8 | std::to_integer<size_t>(h[1]);
    pad_left_ = std::to_integer<size_t>(h[2]) << 8 | std::to_integer<size_t>(h[3]);
    if (pad_left_ > 255) co_return Fail(Error::New("mux: bad padding length", ErrorKind::kInvalid));
    // An empty frame without padding still counts, as the peer counted it when writing.
    if (data_left_ == 0 && pad_left_ == 0) ++frames_read_;
  }
  // The loop leaves data_left_ at zero only once all padded frames are used up, so from here on
  // the bytes are unframed.
  if (data_left_ == 0) co_return co_await inner_->Read(buf);
  // Capped at the frame's data, or the read would run into its padding or the next header.
  auto n = co_await inner_->Read(buf.first(std::min(buf.size(), data_left_)));
  if (!n.has_value()) co_return n;
  data_left_ -= *n;
  // With padding still to skip, the frame is counted in the loop above instead.
  if (data_left_ == 0 && pad_left_ == 0) ++frames_read_;
  co_return n;
}

// Splits the input to fit the 16-bit length: 70000 bytes give frames of 65535 and 4465. If the
// padded frames run out midway, the rest goes to the inner connection in a single plain Write,
// whose count is added to what was framed. An empty buffer uses up no frame.
Task<Result<size_t>> PaddingConn::Write(std::span<const std::byte> buf) {
  size_t sent = 0;
  while (frames_written_ < kPaddedFrames && sent < buf.size()) {
    const size_t n = std::min<size_t>(buf.size() - sent, 65535);
    const size_t pad = RandomPadding();
    std::vector<std::byte> frame(4 + n + pad);
    frame[0] = B(n >> 8);
    frame[1] = B(n);
    frame[2] = B(pad >> 8);
    frame[3] = B(pad);
    std::memcpy(frame.data() + 4, buf.data() + sent, n);
    ++frames_written_;
    if (Error e = co_await net::WriteAll(*inner_, frame)) co_return Fail(e);
    sent += n;
  }
  if (sent == buf.size()) co_return sent;
  auto w = co_await inner_->Write(buf.subspan(sent));
  if (!w.has_value()) co_return w;
  co_return sent + *w;
}

}  // namespace harlix::transport::mux
