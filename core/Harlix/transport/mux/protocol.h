// The wire form of a multiplexed session, whatever multiplexer carries it:
// the session request that starts the connection, the padding layer, the
// request and answer at the head of every stream, and the bandwidth
// exchange of the Brutal congestion control.
//
//   session request: version u8 (0, or 1 when a padding flag follows),
//                    protocol u8 (0 smux, 1 yamux, 2 h2mux), [padding u8]
//   stream request:  flags u16 BE (1 UDP, 2 per-packet addresses),
//                    destination (SOCKS address form)
//   stream answer:   status u8 (0 success; 1 error, then a uvarint length
//                    and the error text)
//   padded frames:   data length u16 BE, padding length u16 BE, data,
//                    zero padding; the first 16 frames of each direction
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/net/decorator.h"

namespace harlix::transport::mux {

// The destination a client dials (through its proxy) to ask the far end
// for a multiplexed session, and the one of the bandwidth exchange stream.
inline constexpr std::string_view kMarkerHost = "sp.mux.arpa";
inline constexpr std::uint16_t kMarkerPort = 444;
inline constexpr std::string_view kBrutalMarkerHost = "sp.brutal-bw.arpa";
inline constexpr std::uint16_t kBrutalMarkerPort = 444;

enum class Protocol : std::uint8_t { kSmux = 0, kYamux = 1, kH2Mux = 2 };

// "smux", "yamux", "h2mux"; empty means h2mux; any other name gives
// "unknown protocol: <name>".
Result<Protocol> ParseProtocol(std::string_view name);

struct SessionRequest {
  Protocol protocol = Protocol::kH2Mux;
  bool padding = false;
};
std::vector<std::byte> EncodeSessionRequest(const SessionRequest& r);
Task<Result<SessionRequest>> ReadSessionRequest(net::NetConn& c);

inline constexpr std::uint16_t kFlagUDP = 1;
inline constexpr std::uint16_t kFlagPacketAddr = 2;

struct StreamRequest {
  bool udp = false;
  bool packet_addr = false;
  net::SocketAddr destination;
};
std::vector<std::byte> EncodeStreamRequest(const StreamRequest& r);
Task<Result<StreamRequest>> ReadStreamRequest(net::NetConn& c);

// A nil `err` encodes success.
std::vector<std::byte> EncodeStreamAnswer(const Error& err);
// Nil for success; the far end's text as the error otherwise.
Task<Error> ReadStreamAnswer(net::NetConn& c);

inline constexpr int kPaddedFrames = 16;

// Pads the first frames of each direction of `inner` with 0 to 255 zero
// bytes each, then passes the bytes through.
class PaddingConn final : public net::PassThroughConn {
 public:
  explicit PaddingConn(net::NetConnPtr inner) : PassThroughConn(std::move(inner)) {}
  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  int frames_read_ = 0, frames_written_ = 0;
  size_t data_left_ = 0, pad_left_ = 0;
};

}  // namespace harlix::transport::mux
