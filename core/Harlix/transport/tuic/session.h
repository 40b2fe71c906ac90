// What the TUIC client and server share on one QUIC connection: the stream
// connection with its close action, the version-5 token, the congestion
// controller chosen by keyword, one-command unidirectional streams, and the
// packet connection of a UDP association (UdpConn).
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Harlix/common/net/decorator.h"
#include "Harlix/common/net/packet/packet.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/utils/uuid.h"
#include "Harlix/transport/quic/connection.h"
#include "Harlix/transport/tuic/defrag.h"
#include "Harlix/transport/tuic/protocol.h"

namespace harlix::transport::tuic {

// Application close codes.
inline constexpr std::uint64_t kCodeClientClosed = 0xFFFFFFF0;
inline constexpr std::uint64_t kCodeAuthFailed = 0xFFFFFFF1;
inline constexpr std::uint64_t kCodeAuthTimeout = 0xFFFFFFF2;

// The largest command a unidirectional stream carries (a Packet with a full
// payload and the longest address).
inline constexpr size_t kMaxUniCommand = 65535 + 300;

// The version-5 token: 32 bytes of the connection's TLS exporter with the
// 16 raw UUID bytes as label and the password as context.
Result<std::array<std::uint8_t, 32>> GenToken(quic::Connection& conn, const common::utils::UUID& uuid,
                                              std::string_view password);

// Installs the sender a keyword names ("bbr", "bbr_harlix_v2", "bbr_harlix_v1",
// "cubic", "new_reno"; anything else keeps the transport's own); `cwnd` in
// packets, 0 meaning 32. Returns the initial window installed (0: none).
std::uint64_t SetCongestionController(quic::Connection& conn, std::string_view keyword, int cwnd);

// Idle and handshake time-outs, stateless resets and socket failures; not a
// close by the peer with a code, nor a malformed command.
bool IsNetworkError(const Error& e);

// True when the peer closed the connection with `code`.
bool IsClosedWithCode(const Error& e, std::uint64_t code);

// A stream as a connection; Close (once) stops reading, finishes writing and
// then runs the close action.
class StreamConn final : public net::PassThroughConn {
 public:
  StreamConn(quic::StreamPtr s, std::function<void()> on_close)
      : PassThroughConn(s), stream_(std::move(s)), on_close_(std::move(on_close)) {}
  ~StreamConn() override { Close(); }
  Error Close() override;

 private:
  quic::StreamPtr stream_;
  std::function<void()> on_close_;
  std::once_flag once_;
  Error result_;
};

// Writes `bytes` on a new unidirectional stream and finishes it.
Task<Error> SendUni(quic::Connection& conn, std::span<const std::byte> bytes);
// Reads a peer's unidirectional stream to its end (at most kMaxUniCommand
// bytes), then stops reading it.
Task<Result<std::vector<std::byte>>> ReadUni(quic::Stream& s);

// The packet connection of one UDP association. On the client it reads the
// association's Packets from `input` (filled by the client's receivers) and
// sends a Dissociate on Close; on the server it only writes replies, and
// refuses them once the client dissociated (`write_closed`).
class UdpConn final : public net::packet::EnhancePacketConn {
 public:
  struct Options {
    std::uint32_t assoc_id = 0;
    std::uint8_t ver = kVer5;
    bool native = true;
    size_t max_relay_packet_size = 1252;
    std::shared_ptr<Chan<Packet>> input;              // client
    std::function<void(const Error&)> on_error;       // client: the error path
    std::function<void()> on_close;                   // client: the close action
    std::shared_ptr<std::atomic<bool>> write_closed;  // server
  };
  UdpConn(quic::ConnectionPtr conn, Options o) : conn_(std::move(conn)), o_(std::move(o)) {}
  ~UdpConn() override { Close(); }

  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<net::packet::WaitReadResult> WaitReadFrom() override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override;
  Error Close() override;
  net::SocketAddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return SetReadDeadline(t); }
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint) override { return {}; }

 private:
  // The next whole datagram from the input.
  Task<Result<Packet>> Next();
  Task<Error> Send(Packet p, std::span<const std::byte> payload);
  Error SendFragments(const Packet& head, std::span<const std::byte> payload, size_t frag_size);

  const quic::ConnectionPtr conn_;
  const Options o_;
  Defragger defrag_;
  std::atomic<bool> closed_{false};
  std::atomic<TimePoint::rep> read_deadline_{kNoDeadline.time_since_epoch().count()};
  std::once_flag close_once_;
  Error close_result_;
  // The Dissociate sent on Close.
  TaskGroup tasks_;
};

}  // namespace harlix::transport::tuic
